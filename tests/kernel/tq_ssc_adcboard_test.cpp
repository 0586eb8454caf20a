// The tq_ssc_adcboard module on the kernel stand-in and the SoC model's SSC:
// golden register traces, control texts, reads at their edges, the stream
// of frame indices through the DMA ring, the mended faults, and load/unload
// with every fallible step failed in turn.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/tq_ssc_adcboard/tqssc_ioctl.h"
#include "tests/kernel/kernel_test_support.h"
#include "sim/kstandin/kstandin.h"
#include "sim/socmodel/socmodel.h"
#include "sim/socmodel/socmodel_ssc.h"

// The stand-in's interrupt masks, as kernel code holds them: the Linux one
// (local_irq_save) and the hard one (rtdm_lock_get_irqsave).
extern "C" unsigned long kstandin_irq_save(void);
extern "C" void kstandin_irq_restore(unsigned long flags);
extern "C" unsigned long kstandin_hard_irq_save(void);
extern "C" void kstandin_hard_irq_restore(unsigned long flags);

namespace {

using kerneltest::expectGolden;
using kerneltest::faults;
using kerneltest::trace;

const std::string kModule = std::string(DFW_KMOD_DIR) + "/libtq_ssc_adcboard.so";
constexpr uint32_t kSsc = 0xFFFBC000u;

// The board sends its frame count: a 32-bit frame carries the index, a
// 16-bit one its low half (the board adds 0x8000 to each signed sample).
void frameIndexSource(void*, uint64_t first, uint32_t frames, uint32_t channels, double, int16_t* samples) {
  for (uint32_t i = 0; i < frames; ++i) {
    uint64_t f = first + i;
    samples[i * channels] = static_cast<int16_t>(static_cast<uint16_t>(f) ^ 0x8000u);
    if (channels == 2) samples[i * channels + 1] = static_cast<int16_t>(static_cast<uint16_t>(f >> 16) ^ 0x8000u);
  }
}

// The caller's memory: one mapped buffer for samples, one for texts.
std::vector<uint32_t>& userBuffer() {
  static std::vector<uint32_t> buf(1 << 18);  // 1 MiB
  return buf;
}
char* textBuffer() {
  static char text[256];
  return text;
}
ssize_t writeText(int fd, const std::string& text) {
  std::memcpy(textBuffer(), text.data(), text.size());
  return kstandin_rt_write(fd, textBuffer(), text.size());
}

class Ssc : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kstandin_reset(), 0);
    socmodel_ssc_set_source(frameIndexSource, nullptr);
    kstandin_user_map(user(), bytes());
    kstandin_user_map(textBuffer(), 256);
    ASSERT_EQ(kstandin_module_load(kModule.c_str(), nullptr, &module), 0) << trace(SOC_EV_LOG | SOC_EV_FAULT);
    kstandin_set_primary(1);
    fd = kstandin_rt_open(TQSSC_DEVICE_NAME, 0);
    ASSERT_GE(fd, 0);
    socmodel_log_clear();
  }
  void TearDown() override {
    if (fd >= 0) {
      EXPECT_EQ(kstandin_rt_close(fd), 0);
    }
    if (module) kstandin_module_unload(module);
    kstandin_set_primary(0);
    char ledger[4096];
    kstandin_ledger_text(ledger, sizeof ledger);
    EXPECT_EQ(kstandin_live_resources(), 0u) << ledger;
    EXPECT_EQ(kstandin_violations(), 0u) << trace(SOC_EV_FAULT);
    kstandin_user_unmap_all();
    socmodel_ssc_set_source(nullptr, nullptr);
  }

  static uint32_t* user() { return userBuffer().data(); }
  static size_t bytes() { return userBuffer().size() * 4; }
  ssize_t write(const std::string& text) { return writeText(fd, text); }
  ssize_t read(size_t n) { return kstandin_rt_read(fd, user(), n); }
  int ioctl(unsigned request, uintptr_t arg = 0) { return kstandin_rt_ioctl(fd, request, arg); }
  int32_t validSamples() {
    EXPECT_EQ(ioctl(TQSSC_IOC_VALID_SAMPLES, reinterpret_cast<uintptr_t>(user())), 0);
    return static_cast<int32_t>(user()[0]);
  }
  // Reads in pieces of `piece` bytes until the end; answers the bytes read.
  uint64_t drain(size_t piece = 1 << 20) {
    uint64_t total = 0;
    for (int i = 0; i < 100000; ++i) {
      ssize_t r = read(piece);
      EXPECT_GE(r, 0);
      if (r <= 0) return total;
      total += static_cast<uint64_t>(r);
    }
    ADD_FAILURE() << "no end";
    return total;
  }
  void reopen() {
    ASSERT_EQ(kstandin_rt_close(fd), 0);
    fd = kstandin_rt_open(TQSSC_DEVICE_NAME, 0);
    ASSERT_GE(fd, 0);
  }

  kstandin_module* module = nullptr;
  int fd = -1;
};

// ---- golden traces ----

TEST(SscLoad, LoadOpenAndStartRegisters) {
  ASSERT_EQ(kstandin_reset(), 0);
  kstandin_module* m = nullptr;
  ASSERT_EQ(kstandin_module_load(kModule.c_str(), nullptr, &m), 0);
  EXPECT_TRUE(kstandin_class_exists(TQSSC_DEVICE_NAME));
  EXPECT_TRUE(kstandin_device_exists(TQSSC_DEVICE_NAME));
  kstandin_user_map(textBuffer(), 256);
  kstandin_set_primary(1);
  int fd = kstandin_rt_open(TQSSC_DEVICE_NAME, 0);
  ASSERT_GE(fd, 0);
  expectGolden("tq_ssc_adcboard_load_open.txt", trace(SOC_EV_ALL));
  const std::string texts[] = {"1000,16,12,0\n", "100,0,2,0\n"};
  const char* golden[] = {"tq_ssc_adcboard_start_traditional.txt", "tq_ssc_adcboard_start_fpga.txt"};
  for (int k = 0; k < 2; ++k) {
    socmodel_log_clear();
    EXPECT_EQ(writeText(fd, texts[k]), static_cast<ssize_t>(texts[k].size()));
    EXPECT_EQ(kstandin_rt_read(fd, nullptr, 0), 0);  // starts the acquisition
    expectGolden(golden[k], trace(SOC_EV_ALL));
    EXPECT_EQ(kstandin_rt_ioctl(fd, TQSSC_IOC_CANCEL, 0), 0);
    EXPECT_EQ(kstandin_rt_close(fd), 0);
    fd = kstandin_rt_open(TQSSC_DEVICE_NAME, 0);
    ASSERT_GE(fd, 0);
  }
  EXPECT_EQ(kstandin_rt_close(fd), 0);
  kstandin_set_primary(0);
  socmodel_log_clear();
  kstandin_module_unload(m);
  EXPECT_EQ(trace(SOC_EV_LOG), "<2>tqssc_unload_drv(): Freed DMA buffer!\n");
  EXPECT_FALSE(kstandin_class_exists(TQSSC_DEVICE_NAME));
  EXPECT_EQ(kstandin_live_resources(), 0u);
  EXPECT_EQ(kstandin_violations(), 0u) << trace(SOC_EV_FAULT);
  kstandin_user_unmap_all();
}

// ---- control texts ----

TEST_F(Ssc, ControlTexts) {
  struct Row {
    const char* before;  // text of an earlier acquisition ("" none)
    const char* text;
    uint64_t bytes;      // delivered
    uint64_t frames;     // the DMA took (dropped ones included)
    int32_t valid;
    uint32_t rcmr;       // receive clock while running
  };
  const Row rows[] = {
      {"", "100,0,2,0\n", 100, 25, 100, 0x02},                                          // FPGA: samples / 4, delay 1
      {"", "100,0,1,0\n", 100, 25, 100, 0x02},                                          // FPGA: always two channels
      {"", "100,0,5,0\n", 100, 25, 100, 0x02},                                          // ... whatever the text says
      {"", "100,0,7,0\n", 100, 25, 100, 0x02},
      {"", "1000,16,12,0\n", 4000, 2000 + 100, 1000, 0x400 | 0x4 | 7u << 21 | 0x20},    // divider 16: SSC /8, read keeps 1 of 2
      {"1000,16,12,0\n", "5", 20, 10 + 100, 5, 0x400 | 0x4 | 7u << 21 | 0x20},         // one number: the rest kept
      {"", "10,3,2,1\n", 40, 10 + 100, 10, 0x400 | 0x4 | 1u << 21},                     // divider 3 -> 2
      {"", "4,20000,2,1\n", 16, 4096 + 100, 4, 0x400 | 0x4 | 7u << 21},                 // 8192: keeps 1 of 1024
      {"", "8,1,11,5\n", 16, 8 + 100, 8, 0x400 | 0x4 | 0x20},                           // one channel; delay 5 -> 0
      {"", "7,1,1,1\n", 12, 7 + 100, 7, 0x400 | 0x4},                                   // 14 ring bytes: the last 2 dropped
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    if (*r.before) {
      ASSERT_GT(write(r.before), 0);
      EXPECT_EQ(read(0), 0);
      drain();
      reopen();
    }
    uint64_t framesBefore = socmodel_ssc_frames();
    ASSERT_EQ(write(r.text), static_cast<ssize_t>(std::strlen(r.text)));
    EXPECT_EQ(read(0), 0);
    EXPECT_EQ(socmodel_read32(kSsc + 0x10), r.rcmr);
    EXPECT_EQ(drain(), r.bytes);
    EXPECT_EQ(read(64), 0);  // the end stays
    EXPECT_EQ(socmodel_ssc_frames() - framesBefore, r.frames);
    EXPECT_EQ(validSamples(), r.valid);
    reopen();
  }
}

TEST_F(Ssc, SampleCountsOutOfRangeMeanTheLongest) {
  for (const char* text : {"0,1,2,1", "-1,1,2,1", "500000001,1,2,1", "0,0,2,1"}) {
    SCOPED_TRACE(text);
    ASSERT_GT(write(text), 0);
    EXPECT_EQ(read(8), 8);
    EXPECT_EQ(ioctl(TQSSC_IOC_CANCEL), 0);
    EXPECT_EQ(read(8), 0);
    // nothing overran: every frame of the (cancelled) acquisition counts
    EXPECT_EQ(validSamples(), std::string(text) == "0,0,2,1" ? 4 * TQSSC_SAMPLES_MAX : TQSSC_SAMPLES_MAX);
    reopen();
  }
}

TEST_F(Ssc, ChannelValuesOtherThan1_2_11_12AreRefused) {
  for (const char* text : {"100,1,0,0", "100,1,3,0", "100,1,13,0", "100,1,-1,0", "100,2,7,0"}) {
    SCOPED_TRACE(text);
    ASSERT_GT(write(text), 0);
    socmodel_log_clear();
    EXPECT_EQ(read(64), -EINVAL);
    EXPECT_EQ(socmodel_log_count(SOC_EV_REG), 0u) << "no register touched";
  }
  // a good text afterwards starts normally
  ASSERT_GT(write("3,1,2,1"), 0);
  EXPECT_EQ(drain(), 12u);
}

// ---- reads at their edges ----

TEST_F(Ssc, ShortReads) {
  ASSERT_GT(write("10,1,2,1"), 0);
  struct Step {
    size_t count;
    ssize_t result;
  };
  const Step steps[] = {{6, 4}, {3, 0}, {0, 0}, {7, 4}, {1 << 20, 32}, {4, 0}};
  for (const Step& s : steps) EXPECT_EQ(read(s.count), s.result) << s.count;
  EXPECT_EQ(validSamples(), 10);
}

TEST_F(Ssc, AnAcquisitionOf4GiBOfRingIsNotCutShort) {
  // 1,048,576 frames of two channels, each kept 1 of 1,024: 2^32 ring bytes
  ASSERT_GT(write("1048576,8192,2,1"), 0);
  EXPECT_EQ(read(4096), 252);  // a chunk of 65,534 frames
  EXPECT_EQ(read(4096), 256);
  EXPECT_EQ(ioctl(TQSSC_IOC_CANCEL), 0);
  EXPECT_EQ(read(4096), 0);
}

TEST_F(Ssc, TimeOutEndsAReadButNotTheAcquisition) {
  socmodel_ssc_set_board_clock(0);  // a silent board
  EXPECT_EQ(ioctl(TQSSC_IOC_SET_READ_TIMEOUT, 1000), 0);
  ASSERT_GT(write("3,1,2,1"), 0);
  uint64_t t0 = kstandin_now_ns();
  EXPECT_EQ(read(64), -110);
  EXPECT_GE(kstandin_now_ns() - t0, 1000000u);
  EXPECT_LT(kstandin_now_ns() - t0, 1100000u);
  socmodel_ssc_set_board_clock(SOC_SSC_BOARD_CLOCK_HZ);
  EXPECT_EQ(drain(), 12u);
  EXPECT_EQ(validSamples(), 3);
}

TEST_F(Ssc, CancelWakesAWaitingReaderAndEveryLaterRead) {
  socmodel_ssc_set_board_clock(0);
  ASSERT_GT(write("100,1,2,1"), 0);
  // bounds the test: a reader the cancel misses ends with -ETIMEDOUT
  EXPECT_EQ(ioctl(TQSSC_IOC_SET_READ_TIMEOUT, 1000000), 0);
  std::atomic<ssize_t> result{1};
  std::thread reader([&] {
    kstandin_set_primary(1);
    result = kstandin_rt_read(fd, user(), 64);
  });
  EXPECT_EQ(ioctl(TQSSC_IOC_CANCEL), 0);
  // time passes until the reader is back (its time-out falls within the bound)
  for (int i = 0; i < 1000000 && result == 1; ++i) {
    kstandin_run_for(1000000);
    std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read(64), 0);
  EXPECT_EQ(validSamples(), 100);
  EXPECT_EQ(socmodel_read32(kSsc + 0x40) & (1u << 17), 0u) << "receiver stopped";
}

TEST_F(Ssc, CancelBeforeTheFirstReadIsKept) {
  ASSERT_GT(write("100,1,2,1"), 0);
  EXPECT_EQ(ioctl(TQSSC_IOC_CANCEL), 0);
  socmodel_log_clear();
  EXPECT_EQ(read(64), 0);
  EXPECT_EQ(read(64), 0);
  EXPECT_EQ(socmodel_ssc_frames(), 0u);
  EXPECT_EQ(trace(SOC_EV_SSC), "") << "the receiver never ran";
  EXPECT_EQ(validSamples(), 100);
  // the next open starts afresh
  reopen();
  EXPECT_EQ(drain(), 400u);
}

TEST_F(Ssc, ReaderOvertakenByTheDma) {
  struct Row {
    uint32_t consumedFirst;  // bytes read before the reader stalls
    int32_t valid;
  };
  const Row rows[] = {{0, 2000000}, {4000, 1000}, {TQSSC_RING_BYTES / 2, TQSSC_RING_BYTES / 8}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.consumedFirst);
    ASSERT_GT(write("2000000,1,2,1"), 0);
    EXPECT_EQ(read(0), 0);
    uint32_t got = 0;
    while (got < r.consumedFirst) {
      ssize_t n = read(std::min<size_t>(r.consumedFirst - got, bytes()));
      ASSERT_GT(n, 0);
      got += static_cast<uint32_t>(n);
    }
    kstandin_run_for(2000000000ull);  // the whole acquisition arrives meanwhile
    EXPECT_EQ(drain(), 8000000u - r.consumedFirst);
    EXPECT_EQ(validSamples(), r.valid);
    reopen();
  }
}

// An interrupt point: the SSC's next buffer completes now, inside the
// section that just masked interrupts.
void sscBufferCompletesNow(void*) {
  uint64_t next = socmodel_ssc_next_event();
  if (next != UINT64_MAX && next > socmodel_now()) socmodel_advance(next - socmodel_now());
}

// The receive interrupt is a real-time one: local_irq_save does not hold it
// off, the RTDM lock does. The reader's counter sections take the RTDM lock,
// so the interrupt never lands between the halves of a 64-bit count.
TEST_F(Ssc, RealTimeInterruptInsideInterruptOffSections) {
  ASSERT_GT(write("800000,0,2,1"), 0);  // FPGA mode: 200,000 frames in 4 chunks
  EXPECT_EQ(read(0), 0);
  struct Row {
    bool hard;
    size_t handlersInside;  // the handler ran before the section ended
    unsigned insideIrqSave;
  } rows[] = {{false, 1, 1}, {true, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hard ? "rtdm_lock_get_irqsave" : "local_irq_save");
    static struct {
      bool hard;
      size_t inside;
    } probe;
    probe.hard = r.hard;
    unsigned before = kstandin_rt_irqs_inside_irq_save();
    socmodel_log_clear();
    kstandin_set_irq_point(sscBufferCompletesNow, nullptr);
    kstandin_call(
        [](void*) {
          unsigned long f = probe.hard ? kstandin_hard_irq_save() : kstandin_irq_save();
          probe.inside = socmodel_log_count(SOC_EV_IRQ);
          probe.hard ? kstandin_hard_irq_restore(f) : kstandin_irq_restore(f);
        },
        nullptr);
    kstandin_set_irq_point(nullptr, nullptr);
    EXPECT_EQ(probe.inside, r.handlersInside);
    EXPECT_EQ(socmodel_log_count(SOC_EV_IRQ), 1u) << "delivered once the section ended";
    EXPECT_EQ(kstandin_rt_irqs_inside_irq_save() - before, r.insideIrqSave);
  }
  // A buffer completes inside every section the reading opens: none of them
  // lets the handler in, and every frame is counted once.
  unsigned before = kstandin_rt_irqs_inside_irq_save();
  kstandin_set_irq_point(sscBufferCompletesNow, nullptr);
  uint64_t total = drain(4096);
  kstandin_set_irq_point(nullptr, nullptr);
  EXPECT_EQ(kstandin_rt_irqs_inside_irq_save(), before);
  EXPECT_EQ(total, 800000u);
  EXPECT_EQ(validSamples(), 800000);
}

TEST_F(Ssc, InterruptsHeldOffTooLongLoseFrames) {
  ASSERT_GT(write("800000,0,2,1"), 0);  // 200,000 frames, FPGA mode: two chunks programmed at the start
  EXPECT_EQ(read(0), 0);
  // both PDC buffers fill while the interrupt waits: the receiver overruns
  unsigned long flags = kstandin_hard_irq_save();
  kstandin_run_for(80000000);
  kstandin_hard_irq_restore(flags);
  EXPECT_NE(trace(SOC_EV_SSC).find("ssc overrun frame 131068\n"), std::string::npos) << trace(SOC_EV_SSC);
  EXPECT_NE(trace(SOC_EV_LOG).find("tqssc_rxinterrupt(): missed sample 65534\n"), std::string::npos);
  EXPECT_EQ(ioctl(TQSSC_IOC_CANCEL), 0);
  drain();
}

// ---- the stream ----

TEST_F(Ssc, DeliversTheFrameIndicesAcrossReadsPhasesAndTheRingWrap) {
  struct Row {
    const char* text;
    uint64_t words;     // 32-bit words delivered
    uint64_t first;     // frame of the first word
    uint64_t stride;    // frames from one word to the next
    int channels;
  };
  const Row rows[] = {
      {"1100000,1,2,1", 1100000, 100, 1, 2},    // ring wraps once
      {"600000,16,2,1", 600000, 100, 2, 2},     // keeps 1 of 2, wraps
      {"17000,512,2,1", 17000, 100, 64, 2},     // keeps 1 of 64: the wrap falls inside a stride
      {"600000,32,1,1", 300000, 100, 8, 1},     // one channel: a word holds two frames
      {"400000,0,2,1", 100000, 0, 1, 2},        // FPGA: no frame dropped
  };
  const size_t pieces[] = {4, 65540, 12, 1 << 20, 4096 + 8};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const uint64_t base = socmodel_ssc_frames();
    ASSERT_GT(write(r.text), 0);
    uint64_t word = 0;
    bool same = true;
    for (int i = 0; word < r.words + 1 && i < 10000; ++i) {
      ssize_t n = read(pieces[i % 5]);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      for (ssize_t k = 0; k < n / 4 && same; ++k, ++word) {
        uint64_t f = base + r.first + word * r.stride;
        uint32_t want = r.channels == 2 ? static_cast<uint32_t>(f)
                                        : (static_cast<uint32_t>(f & 0xFFFF) | static_cast<uint32_t>((f + 1) & 0xFFFF) << 16);
        if (user()[k] != want) {
          ADD_FAILURE() << "word " << word << ": " << user()[k] << ", want " << want;
          same = false;
        }
      }
      if (!same) break;
    }
    EXPECT_EQ(word, r.words);
    EXPECT_EQ(validSamples(), std::atoi(r.text));
    reopen();
  }
}

// ---- requests, opens and closes ----

TEST_F(Ssc, Requests) {
  struct Row {
    const char* text;  // parsed before the request ("" none: as opened, FPGA form)
    unsigned request;
    int result;
    uint32_t rcmr;  // afterwards
  };
  const Row rows[] = {
      {"", TQSSC_IOC_RXCLOCK_ON, 0, 0x22},
      {"", TQSSC_IOC_RXCLOCK_OFF, 0, 0x22},
      {"", 0xE006, -ENOTTY, 0x22},
      {"", 0xE000, -ENOTTY, 0x22},
      {"10,64,2,0", TQSSC_IOC_RXCLOCK_ON, 0, 0x400 | 0x4 | 0x20},   // ad divider argument 1
      {"10,64,2,1", TQSSC_IOC_RXCLOCK_OFF, 0, 0x400 | 0x8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.request);
    if (*r.text) {
      ASSERT_GT(write(r.text), 0);
      drain();
    }
    EXPECT_EQ(ioctl(r.request), r.result);
    EXPECT_EQ(socmodel_read32(kSsc + 0x10), r.rcmr);
    reopen();
  }
  EXPECT_EQ(ioctl(TQSSC_IOC_VALID_SAMPLES, 0x10), -EFAULT);
  EXPECT_EQ(ioctl(TQSSC_IOC_SET_READ_TIMEOUT, 0), 0);
}

TEST_F(Ssc, OpenIsExclusiveAndNonRealTimeReadsFail) {
  EXPECT_EQ(kstandin_rt_open(TQSSC_DEVICE_NAME, 0), -EBUSY);
  kstandin_set_primary(0);
  EXPECT_EQ(read(64), -ENOSYS);
  EXPECT_EQ(read(64), -ENOSYS);
  EXPECT_EQ(trace(SOC_EV_LOG), "<2>TQ_SSC_AD: non-RT read calls not supported!\n");
}

TEST_F(Ssc, WriteKeepsAHundredBytesAcrossOpens) {
  std::string longText = "3,1,2,1" + std::string(200, ' ');
  EXPECT_EQ(write(longText), 207);
  reopen();
  EXPECT_EQ(drain(), 12u);
}

// A close while a read waits: the close handler wakes the reader, and the
// context goes only once the read has returned.
TEST_F(Ssc, CloseWaitsForTheReadRunningOnTheContext) {
  socmodel_ssc_set_board_clock(0);
  ASSERT_GT(write("100,1,2,1"), 0);
  EXPECT_EQ(ioctl(TQSSC_IOC_SET_READ_TIMEOUT, 1000000), 0);  // bounds the test
  std::atomic<ssize_t> result{1};
  std::thread reader([&] {
    kstandin_set_primary(1);
    result = kstandin_rt_read(fd, user(), 64);
  });
  while (!kstandin_thread_sleeping(reader.native_handle())) std::this_thread::yield();
  EXPECT_EQ(kstandin_rt_calls_running(), 1u);
  EXPECT_EQ(kstandin_rt_close(fd), 0);
  EXPECT_EQ(kstandin_rt_calls_running(), 0u) << "the close returned while the read still ran";
  reader.join();
  EXPECT_EQ(result, -EIDRM);
  EXPECT_EQ(kstandin_rt_read(fd, user(), 64), -EBADF);
  fd = -1;
}

TEST_F(Ssc, CloseStopsTheReceiverAndItsDma) {
  ASSERT_GT(write("0,1,2,1"), 0);
  EXPECT_EQ(read(64), 64);
  ASSERT_EQ(kstandin_rt_close(fd), 0);
  fd = -1;
  uint64_t frames = socmodel_ssc_frames();
  kstandin_run_for(10000000);
  EXPECT_EQ(socmodel_ssc_frames(), frames);
  EXPECT_NE(trace(SOC_EV_SSC).find("ssc rx off"), std::string::npos);
}

TEST_F(Ssc, FailedOpenLeavesTheDeviceOpenable) {
  ASSERT_EQ(kstandin_rt_close(fd), 0);
  fd = -1;
  // the open's fallible steps: region, mapping, interrupt
  for (unsigned step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    unsigned held = kstandin_live_resources();
    kstandin_fail_step(step);
    EXPECT_EQ(kstandin_rt_open(TQSSC_DEVICE_NAME, 0), -1);
    EXPECT_EQ(kstandin_live_resources(), held);
    fd = kstandin_rt_open(TQSSC_DEVICE_NAME, 0);
    ASSERT_GE(fd, 0);
    ASSERT_GT(write("2,1,2,1"), 0);
    EXPECT_EQ(drain(), 8u);
    ASSERT_EQ(kstandin_rt_close(fd), 0);
    fd = -1;
  }
  EXPECT_EQ(trace(SOC_EV_LOG).find("multiple"), std::string::npos);
}

// ---- the SSC model on its own ----

TEST(SscModel, FrameRateFromClockAndFrameAndOverrunWhenDry) {
  struct Row {
    double board;  // board clock
    uint32_t rcmr, rfmr;
    uint64_t framesPerMs;
  };
  const Row rows[] = {
      {SOC_SSC_BOARD_CLOCK_HZ, 0x400, 0x9F, 2064},            // 32-bit frames undivided: the line's limit
      {SOC_SSC_BOARD_CLOCK_HZ, 0x400 | 1u << 21, 0x9F, 2064}, // divided by 2
      {SOC_SSC_BOARD_CLOCK_HZ, 0x400 | 7u << 21, 0x9F, 516},
      {SOC_SSC_BOARD_CLOCK_HZ, 0x400 | 7u << 21, 0x8F, 516},
      {SOC_SSC_BOARD_CLOCK_HZ, 0x400, 0x8F, 4128},            // 16-bit frames fit the line
      {SOC_SSC_BOARD_CLOCK_HZ, 0x02, 0x9F, 2064},             // clock from the board
      {SOC_SSC_BOARD_CLOCK_HZ / 2, 0x400, 0x9F, 2064},        // a board divider of 2: under the limit
      {SOC_SSC_BOARD_CLOCK_HZ / 4, 0x400, 0x9F, 1032},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(kstandin_reset(), 0);
    socmodel_ssc_set_board_clock(r.board);
    socmodel_write32(0xFFFFFC10u, 1u << SOC_IRQ_SSC);
    socmodel_write32(kSsc + 0x10, r.rcmr);
    socmodel_write32(kSsc + 0x14, r.rfmr);
    socmodel_write32(kSsc + 0x00, 1);
    socmodel_advance(1000100);
    EXPECT_EQ(socmodel_ssc_frames(), r.framesPerMs) << r.rcmr;
    // nothing serviced the holding register: the second frame overran it
    uint32_t sr = socmodel_read32(kSsc + 0x40);
    EXPECT_EQ(sr & 0xF0u, 0xF0u) << "RXRDY, OVRUN, and ENDRX, RXBUFF: no buffer";
    EXPECT_EQ(socmodel_read32(kSsc + 0x40) & 0x20u, 0u) << "read clears OVRUN";
    EXPECT_NE(trace(SOC_EV_SSC).find("ssc overrun frame 0\n"), std::string::npos);
    EXPECT_EQ(socmodel_faults(), 0u);
  }
}

// ---- load and unload under failures ----

TEST(SscLifecycle, EveryFailedStepIsUndone) {
  ASSERT_EQ(kstandin_reset(), 0);
  socmodel_ssc_set_source(frameIndexSource, nullptr);
  alignas(8) static uint32_t user[64];
  kstandin_user_map(user, sizeof user);
  // One cycle: load, open, an acquisition read partly, close, unload.
  auto cycle = [&](unsigned failAt) -> int {
    kstandin_fail_step(failAt);
    kstandin_module* m = nullptr;
    int r = kstandin_module_load(kModule.c_str(), nullptr, &m);
    if (r != 0) {
      EXPECT_EQ(r, -1);
      EXPECT_FALSE(kstandin_class_exists(TQSSC_DEVICE_NAME));
      EXPECT_EQ(kstandin_rt_open(TQSSC_DEVICE_NAME, 0), -ENODEV);
      return r;
    }
    int fd = kstandin_rt_open(TQSSC_DEVICE_NAME, 0);
    if (fd >= 0) {
      std::memcpy(user, "200,1,2,1", 9);
      EXPECT_EQ(kstandin_rt_write(fd, user, 9), 9);
      kstandin_set_primary(1);
      EXPECT_EQ(kstandin_rt_read(fd, user, sizeof user), static_cast<ssize_t>(sizeof user));
      kstandin_set_primary(0);
      EXPECT_EQ(kstandin_rt_close(fd), 0);
    } else {
      EXPECT_EQ(fd, -1);
    }
    kstandin_module_unload(m);
    return 0;
  };
  unsigned before = kstandin_steps();
  ASSERT_EQ(cycle(0), 0);
  ASSERT_EQ(kstandin_violations(), 0u) << trace(SOC_EV_FAULT);
  unsigned steps = kstandin_steps() - before;
  ASSERT_EQ(steps, 7u);  // class, device, ring, registration; region, mapping, interrupt
  unsigned failedLoads = 0;
  for (unsigned i = 0; i < 1000; i++) {
    socmodel_log_clear();
    if (cycle(1 + i % (steps + 1)) != 0) failedLoads++;
    char ledger[2048];
    kstandin_ledger_text(ledger, sizeof ledger);
    ASSERT_EQ(kstandin_live_resources(), 0u) << "cycle " << i << " failing step " << 1 + i % (steps + 1) << "\n"
                                             << ledger;
    ASSERT_EQ(kstandin_violations(), 0u) << trace(SOC_EV_FAULT);
  }
  EXPECT_EQ(failedLoads, 4u * 1000u / (steps + 1));
  kstandin_user_unmap_all();
  socmodel_ssc_set_source(nullptr, nullptr);
}

}  // namespace
