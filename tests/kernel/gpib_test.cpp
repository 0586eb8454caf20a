// The gpib module on the kernel stand-in, the NAT9914 model and its GPIB bus:
// the chip's initialisation on the wire, the END bit, the buffers and the
// handshake, device clear, the address parameter, unload and failed loads.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/gpib/gpib_ioctl.h"
#include "tests/kernel/kernel_test_support.h"
#include "sim/kstandin/kstandin.h"
#include "sim/kstandin/kstandin_gpib.h"
#include "sim/socmodel/socmodel.h"
#include "sim/socmodel/socmodel_nat9914.h"

namespace {

using kerneltest::expectGolden;
using kerneltest::faults;
using kerneltest::trace;

const std::string kModule = std::string(DFW_KMOD_DIR) + "/libgpib.so";
constexpr unsigned kAddress = 5;
constexpr uint64_t kTimeout = 100'000'000; // ns on the virtual clock

void expectNothingHeld() {
  char ledger[4096];
  kstandin_ledger_text(ledger, sizeof ledger);
  EXPECT_EQ(kstandin_live_resources(), 0u) << ledger;
  EXPECT_EQ(kstandin_violations(), 0u) << faults();
}

// What the controller read: the bytes and whether the last carried END.
struct BusRead {
  std::string bytes;
  bool end;
  bool operator==(const BusRead&) const = default;
};

long busSend(const std::string& bytes, bool end = true) {
  return kstandin_gpib_send(kAddress, bytes.data(), bytes.size(), end, kTimeout);
}

BusRead busRead(size_t max = 8192) {
  std::string b(max, '\0');
  int end = 0;
  long n = kstandin_gpib_read(kAddress, b.data(), max, &end, kTimeout);
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return {b, end != 0};
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

class Gpib : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kstandin_reset(), 0);
    kstandin_user_map(user, sizeof user);
    ASSERT_EQ(kstandin_module_load(kModule.c_str(), "address=5", &module), 0) << faults();
    major = kstandin_chr_major("gpib");
    ASSERT_GT(major, 0);
    fd = open(O_NONBLOCK);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) {
      EXPECT_EQ(kstandin_chr_close(fd), 0);
    }
    if (module) kstandin_module_unload(module);
    expectNothingHeld();
    kstandin_user_unmap_all();
  }

  int open(int flags) { return kstandin_chr_open(static_cast<unsigned>(major), 0, flags); }
  // Reopens the device for calls that wait.
  void reopenBlocking() {
    ASSERT_EQ(kstandin_chr_close(fd), 0);
    fd = open(0);
    ASSERT_GE(fd, 0);
  }
  ssize_t write(const std::string& text) {
    std::memcpy(user, text.data(), text.size());
    return kstandin_chr_write(fd, user, text.size());
  }
  // A read's bytes and its result word (count and flags, or -errno).
  std::pair<std::string, ssize_t> read(uint32_t count) {
    ssize_t r = kstandin_chr_read(fd, user, count);
    size_t n = r > 0 ? static_cast<size_t>(r) & GPIB_COUNT_MASK : 0;
    return {std::string(reinterpret_cast<char*>(user), n), r};
  }

  alignas(8) static inline uint8_t user[16384];
  kstandin_module* module = nullptr;
  int major = 0;
  int fd = -1;
};

// ---- the wire ----

TEST(GpibLoad, InitialisationAndUnloadOnTheWire) {
  ASSERT_EQ(kstandin_reset(), 0);
  kstandin_module* m = nullptr;
  ASSERT_EQ(kstandin_module_load(kModule.c_str(), "address=5", &m), 0) << faults();
  expectGolden("gpib_load.txt", trace(SOC_EV_REG | SOC_EV_PIN | SOC_EV_LOG | SOC_EV_IRQ | SOC_EV_FAULT));
  soc_gpib_state chip;
  socmodel_gpib_state(&chip);
  EXPECT_FALSE(chip.held_in_reset);
  EXPECT_FALSE(chip.software_reset);
  EXPECT_EQ(chip.address, 5u);
  EXPECT_EQ(chip.imr0, 0x30);
  EXPECT_EQ(chip.imr1, 0x48);
  EXPECT_EQ(chip.imr2, 0x80);
  socmodel_log_clear();
  kstandin_module_unload(m);
  expectGolden("gpib_unload.txt", trace(SOC_EV_REG | SOC_EV_PIN | SOC_EV_LOG | SOC_EV_IRQ | SOC_EV_FAULT));
  socmodel_gpib_state(&chip);
  EXPECT_TRUE(chip.held_in_reset);
  EXPECT_FALSE(kstandin_class_exists("gpib"));
  expectNothingHeld();
}

// Each answer byte crosses the bit-reversed data bus: the processor writes
// the mirror image, the chip and the controller see the byte itself.
TEST_F(Gpib, AnswerBytesCrossTheReversedBus) {
  const std::pair<uint8_t, uint8_t> rows[] = {{0x01, 0x80}, {0x80, 0x01}, {0x0F, 0xF0}, {0xA5, 0xA5}, {0x3C, 0x3C},
                                              {0x12, 0x48}};
  for (const auto& [chip, bus] : rows) {
    socmodel_log_clear();
    ASSERT_EQ(write(std::string(1, static_cast<char>(chip))), 1);
    EXPECT_EQ(busRead(), (BusRead{std::string(1, static_cast<char>(chip)), true}));
    char line[64];
    std::snprintf(line, sizeof line, "w GPIB_7 0x%02x CDOR 0x%02x\n", bus, chip);
    EXPECT_NE(trace(SOC_EV_REG).find(line), std::string::npos) << line << trace(SOC_EV_REG);
  }
}

// ---- the END bit ----

TEST_F(Gpib, EndStopsAReadOnlyWhenAskedFor) {
  struct Row {
    const char* what;
    std::vector<uint32_t> counts;
    std::vector<std::pair<std::string, ssize_t>> results;
  };
  const Row rows[] = {
      {"stop at END", {10 | GPIB_FLAG_END, 10 | GPIB_FLAG_END}, {{"AB", 2 | GPIB_FLAG_END}, {"C", 1}}},
      {"no stop", {10}, {{"ABC", 3}}},
      {"count below END", {1 | GPIB_FLAG_END, 10 | GPIB_FLAG_END}, {{"A", 1}, {"B", 1 | GPIB_FLAG_END}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(busSend("AB", true), 2);
    ASSERT_EQ(busSend("C", false), 1);
    for (size_t i = 0; i < row.counts.size(); i++) EXPECT_EQ(read(row.counts[i]), row.results[i]) << i;
    read(1024); // what a row leaves
    EXPECT_EQ(read(10).second, -EAGAIN);
  }
}

TEST_F(Gpib, AnswerCarriesEndOnItsLastByteOnly) {
  ASSERT_EQ(write("AB"), 2);
  ASSERT_EQ(write("CD\n"), 3);
  socmodel_log_clear();
  EXPECT_EQ(busRead(), (BusRead{"ABCD\n", true}));
  EXPECT_EQ(trace(SOC_EV_GPIB), "gpib UNL MTA 5\ngpib read 0x41\ngpib read 0x42\ngpib read 0x43\ngpib read 0x44\n"
                                "gpib read 0x0a END\n");
  // 5000 bytes into the empty buffer: 4096 taken and sent without END (the
  // write did not take all its bytes: more follows), END with the rest.
  const std::string big = pattern(5000);
  ASSERT_EQ(kstandin_chr_write(fd, [&] { std::memcpy(user, big.data(), big.size()); return user; }(), 5000), 4096);
  EXPECT_EQ(busRead(), (BusRead{big.substr(0, 4096), false}));
  EXPECT_EQ(write(big.substr(4096)), 904);
  EXPECT_EQ(busRead(), (BusRead{big.substr(4096), true}));
  EXPECT_EQ(busRead(), (BusRead{"", false})); // nothing more: the controller times out
}

// ---- buffers and the handshake ----

TEST_F(Gpib, FullReceiveBufferHoldsTheHandshakeAndResumes) {
  const std::string bytes = pattern(1500);
  // 1024 bytes fill the buffer, the next waits in the chip and holds the bus.
  long taken = busSend(bytes);
  EXPECT_EQ(taken, 1025);
  soc_gpib_state chip;
  socmodel_gpib_state(&chip);
  EXPECT_TRUE(chip.byte_held);
  EXPECT_EQ(read(2000), (std::pair<std::string, ssize_t>{bytes.substr(0, 1024), 1024}));
  // The controller goes on where the handshake stopped it.
  EXPECT_EQ(busSend(bytes.substr(static_cast<size_t>(taken))), 1500 - taken);
  EXPECT_EQ(read(2000 | GPIB_FLAG_END),
            (std::pair<std::string, ssize_t>{bytes.substr(1024), (1500 - 1024) | GPIB_FLAG_END}));
}

TEST_F(Gpib, OneUserAtATimeAndOpenEmptiesTheReceiveBuffer) {
  EXPECT_EQ(open(O_NONBLOCK), -EBUSY);
  ASSERT_EQ(busSend("stale", false), 5);  // without END: no message waits that would interrupt the answer
  ASSERT_EQ(write("kept"), 4);
  ASSERT_EQ(kstandin_chr_close(fd), 0);
  fd = open(O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(64).second, -EAGAIN);
  EXPECT_EQ(busRead(), (BusRead{"kept", true})); // the send buffer survives
}

TEST_F(Gpib, TwoOpensRacingOneWins) {
  ASSERT_EQ(kstandin_chr_close(fd), 0);
  fd = -1;
  for (int round = 0; round < 200; round++) {
    std::atomic<int> ready{0};
    int results[2] = {0, 0};
    auto opener = [&](int k) {
      ready++;
      while (ready < 2) std::this_thread::yield();
      results[k] = open(O_NONBLOCK);
    };
    std::thread a(opener, 0), b(opener, 1);
    a.join();
    b.join();
    ASSERT_EQ((results[0] >= 0) + (results[1] >= 0), 1) << "round " << round;
    EXPECT_EQ(std::min(results[0], results[1]), -EBUSY);
    ASSERT_EQ(kstandin_chr_close(std::max(results[0], results[1])), 0);
  }
}

TEST_F(Gpib, CallerMemoryFaultsAndNoRequests) {
  uint8_t outside[16] = {};
  EXPECT_EQ(kstandin_chr_write(fd, outside, sizeof outside), -EFAULT);
  ASSERT_EQ(busSend("abc"), 3);
  EXPECT_EQ(kstandin_chr_read(fd, outside, sizeof outside), -EFAULT);
  EXPECT_EQ(read(64), (std::pair<std::string, ssize_t>{"abc", 3})); // nothing taken by the failed read
  EXPECT_EQ(kstandin_chr_ioctl(fd, 1, 0), -ENOTTY);
  uint8_t status = 0xFF;
  EXPECT_EQ(kstandin_gpib_serial_poll(kAddress, &status), 0);
  EXPECT_EQ(status, 0);
}

// END goes with the answer's last byte only: bytes of a write announcing
// more get none even when the bus drains the buffer before the rest comes.
TEST_F(Gpib, EndWaitsForTheWriteWithoutMore) {
  ASSERT_EQ(busSend("", false), 0);  // the chip listens: an answer stays buffered
  std::memcpy(user, "part one,", 9);
  EXPECT_EQ(kstandin_chr_write(fd, user, 9 | GPIB_FLAG_MORE), 9);
  EXPECT_EQ(busRead(9), (BusRead{"part one,", false}));
  EXPECT_EQ(write("two\n"), 4);
  EXPECT_EQ(busRead(), (BusRead{"two\n", true}));
}

// ---- device clear ----

TEST_F(Gpib, DeviceClearCancelsTheWaitingCallOnce) {
  struct Row {
    const char* what;
    bool writer; // else a reader waits
    int clearAddress;
  };
  const Row rows[] = {{"reader, selected clear", false, kAddress}, {"writer, universal clear", true, -1}};
  reopenBlocking();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(busSend("", false), 0); // the chip listens: an answer stays buffered
    if (row.writer) {
      ASSERT_EQ(write(pattern(4096)), 4096);
    }
    ssize_t result = 0;
    std::atomic<bool> started{false}, done{false};
    std::thread caller([&] {
      kstandin_live_resources(); // known to the stand-in from here on
      started = true;
      result = row.writer ? kstandin_chr_write(fd, user, 10) : kstandin_chr_read(fd, user, 64);
      done = true;
    });
    for (long spins = 0; !started && spins < 100'000'000; spins++) std::this_thread::yield();
    kstandin_idle(1000); // until the call waits in the device
    EXPECT_EQ(kstandin_gpib_clear(row.clearAddress, kTimeout), 0);
    kstandin_idle(1000);
    if (!done) { // not cancelled: give the call what it waits for, so the test ends
      ADD_FAILURE() << "the waiting call was not ended by the clear";
      row.writer ? (void)busRead(1) : (void)busSend("!");
    }
    caller.join();
    EXPECT_EQ(result, -ECANCELED);
    // Once: the next calls go through, and the unsent answer is gone.
    EXPECT_EQ(busRead(), (BusRead{"", false}));
    ASSERT_EQ(busSend("*CLS\n"), 5);
    EXPECT_EQ(read(64 | GPIB_FLAG_END), (std::pair<std::string, ssize_t>{"*CLS\n", 5 | GPIB_FLAG_END}));
    EXPECT_EQ(write("1\n"), 2);
    EXPECT_EQ(busRead(), (BusRead{"1\n", true}));
  }
}

// An owner's clear drops the byte the chip held for the full buffer (it
// would begin the next message); a released owner lets clears end at once.
TEST_F(Gpib, OwnedClearDropsTheHeldByteAndReleaseEndsIt) {
  ASSERT_EQ(kstandin_chr_ioctl(fd, GPIB_IOC_CLEAR_DONE, 0), 0);  // the owner
  EXPECT_EQ(busSend(pattern(1500), false), 1025);
  EXPECT_EQ(kstandin_gpib_clear(kAddress, kTimeout), -ETIMEDOUT);  // held for the owner
  EXPECT_EQ(read(64).second, -ECANCELED);
  EXPECT_EQ(write("late"), -ECANCELED);
  ASSERT_EQ(kstandin_chr_ioctl(fd, GPIB_IOC_CLEAR_RELEASE, 0), 0);
  soc_gpib_state chip;
  socmodel_gpib_state(&chip);
  EXPECT_FALSE(chip.byte_held);
  EXPECT_FALSE(chip.dac_holdoff);
  EXPECT_EQ(read(64).second, -ECANCELED);  // once, as without an owner
  ASSERT_EQ(busSend("*CLS\n"), 5);
  EXPECT_EQ(read(64 | GPIB_FLAG_END), (std::pair<std::string, ssize_t>{"*CLS\n", 5 | GPIB_FLAG_END}));
  // No owner now: the next clear is released at once.
  EXPECT_EQ(kstandin_gpib_clear(kAddress, kTimeout), 0);
}

// The controller talks while an answer waits for it: the answer goes, writes
// fail until the reader has taken the news, once.
TEST_F(Gpib, NewMessageInterruptsAnUnreadAnswer) {
  ASSERT_EQ(busSend("", false), 0);
  ASSERT_EQ(write("old answer\n"), 11);
  ASSERT_EQ(busSend("*IDN?\n"), 6);
  EXPECT_EQ(write("more"), -EPIPE);
  EXPECT_EQ(kstandin_chr_ioctl(fd, GPIB_IOC_DROP_ANSWER, 0), 1);
  EXPECT_EQ(kstandin_chr_ioctl(fd, GPIB_IOC_DROP_ANSWER, 0), 0);
  EXPECT_EQ(read(64 | GPIB_FLAG_END), (std::pair<std::string, ssize_t>{"*IDN?\n", 6 | GPIB_FLAG_END}));
  EXPECT_EQ(write("new\n"), 4);
  EXPECT_EQ(busRead(), (BusRead{"new\n", true}));
}

// ---- load and unload ----

TEST(GpibLifecycle, AddressParameter) {
  struct Row {
    const char* params;
    int result;
  };
  const Row rows[] = {{"address=37", -EINVAL}, {"address=31", -EINVAL}, {"address=-1", -EINVAL},
                      {"address=30", 0},       {"address=0", 0},        {nullptr, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params ? row.params : "default");
    ASSERT_EQ(kstandin_reset(), 0);
    kstandin_module* m = nullptr;
    ASSERT_EQ(kstandin_module_load(kModule.c_str(), row.params, &m), row.result);
    if (row.result == 0) {
      unsigned at = row.params ? static_cast<unsigned>(std::atoi(row.params + 8)) : 0;
      EXPECT_EQ(kstandin_gpib_send(at, "x", 1, 1, kTimeout), 1);
      EXPECT_EQ(kstandin_gpib_send((at + 1) % 31, "x", 1, 1, kTimeout), -ENXIO);
      kstandin_module_unload(m);
    } else {
      EXPECT_FALSE(kstandin_class_exists("gpib"));
    }
    expectNothingHeld();
  }
}

// The threads stop when asked, with bytes waiting on both sides: unload
// returns at once on the virtual clock.
TEST(GpibLifecycle, UnloadWithBusyThreadsReturns) {
  ASSERT_EQ(kstandin_reset(), 0);
  kstandin_module* m = nullptr;
  ASSERT_EQ(kstandin_module_load(kModule.c_str(), "address=5", &m), 0);
  alignas(8) static uint8_t answer[100];
  kstandin_user_map(answer, sizeof answer);
  int fd = kstandin_chr_open(static_cast<unsigned>(kstandin_chr_major("gpib")), 0, O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kstandin_chr_write(fd, answer, sizeof answer), 100);
  ASSERT_EQ(busSend(pattern(1100)), 1025); // receive buffer full, a byte held
  ASSERT_EQ(kstandin_chr_close(fd), 0);
  uint64_t before = kstandin_now_ns();
  kstandin_module_unload(m);
  EXPECT_LT(kstandin_now_ns() - before, 10'000u);
  EXPECT_EQ(busSend("x"), -ENXIO); // chip held in reset
  kstandin_user_unmap_all();
  expectNothingHeld();
}

TEST(GpibLifecycle, EveryFailedStepIsUndone) {
  ASSERT_EQ(kstandin_reset(), 0);
  unsigned before = kstandin_steps();
  kstandin_module* m = nullptr;
  ASSERT_EQ(kstandin_module_load(kModule.c_str(), "address=5", &m), 0);
  kstandin_module_unload(m);
  unsigned steps = kstandin_steps() - before;
  ASSERT_GE(steps, 9u);
  unsigned failedLoads = 0;
  for (unsigned i = 1; i <= steps; i++) {
    SCOPED_TRACE(i);
    kstandin_fail_step(i);
    int r = kstandin_module_load(kModule.c_str(), "address=5", &m);
    kstandin_fail_step(0);
    if (r != 0) {
      failedLoads++;
      EXPECT_FALSE(kstandin_class_exists("gpib"));
      EXPECT_EQ(kstandin_chr_major("gpib"), -ENOENT);
    } else {
      // Only the interrupt may fail without failing the load.
      std::string log = trace(SOC_EV_LOG);
      EXPECT_NE(log.find("requesting IRQ failed"), std::string::npos) << log;
      kstandin_module_unload(m);
    }
    expectNothingHeld();
    socmodel_log_clear();
  }
  EXPECT_EQ(failedLoads, steps - 1);
}

}  // namespace
