// The sampler's device as the firmware sees it, the tq_ssc_adcboard module
// fed by the board and the world: control texts, reads, requests, time-out,
// cancel and the exclusive open, through the firmware's RTDM calls.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtdm.h"
#include "sim/sim_adc.h"
#include "sim/sim_adc_source.h"
#include "sim/sim_instrument.h"
#include "platform/xenomai.h"

namespace {

// Reads as the firmware does: in primary mode of a shadowed task.
ssize_t rtRead(int fd, void* buffer, size_t count) {
  rt_task_shadow(nullptr, nullptr, 0, T_JOINABLE);
  rt_task_set_mode(0, T_WARNSW | T_PRIMARY, nullptr);
  const ssize_t n = rt_dev_read(fd, buffer, count);
  rt_task_set_mode(T_WARNSW | T_PRIMARY, 0, nullptr);
  return n;
}

class SimAdc : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_instrument_reset();
    ASSERT_EQ(sim_adc_install(), 0);
    sim_adc_set_source(sim_adc_ramp_source, nullptr);
  }
  void TearDown() override {
    if (fd_ >= 0) rt_dev_close(fd_);
    sim_adc_set_source(nullptr, nullptr);
    sim_adc_uninstall();
  }
  // Opens and writes a control text.
  void start(const char* control) {
    if (fd_ >= 0) rt_dev_close(fd_);
    fd_ = rt_dev_open(TQSSC_DEVICE_NAME, O_RDWR);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(rt_dev_write(fd_, control, std::strlen(control)), static_cast<ssize_t>(std::strlen(control)));
  }
  // Reads the whole acquisition in pieces of `piece` bytes.
  std::vector<uint16_t> drain(size_t piece = 1000) {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(piece);
    ssize_t n;
    while ((n = rtRead(fd_, buffer.data(), piece)) > 0) bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    EXPECT_EQ(n, 0);
    std::vector<uint16_t> words(bytes.size() / 2);
    std::memcpy(words.data(), bytes.data(), words.size() * 2);
    return words;
  }
  int32_t valid() {
    int32_t v = -1;
    EXPECT_EQ(rt_dev_ioctl(fd_, TQSSC_IOC_VALID_SAMPLES, &v), 0);
    return v;
  }
  int fd_ = -1;
};

struct ControlRow {
  const char* control;
  size_t bytes;   // delivered
  int32_t valid;  // what 0xE001 answers
};

TEST_F(SimAdc, ControlTextsAndDeliveredBytes) {
  const ControlRow rows[] = {
      {"100,0,2,0", 100, 100},   // FPGA mode: 25 frames of four samples
      {"1000,16,12,0", 4000, 1000},
      {"5", 20, 5},              // the other fields as left
      {"10,3,11,1\n", 20, 10},
      {"10,20000,2,7", 40, 10},  // divider clamped to 8192
      {"7,1,1,1", 12, 7},        // the odd last sample is not delivered
  };
  for (const ControlRow& r : rows) {
    SCOPED_TRACE(r.control);
    start(r.control);
    EXPECT_EQ(drain().size() * 2, r.bytes);
    EXPECT_EQ(valid(), r.valid);
  }
}

TEST_F(SimAdc, ReadSizesAndRampContent) {
  start("50,1,2,1");
  uint8_t b[8];
  EXPECT_EQ(rtRead(fd_, b, 0), 0);  // starts the acquisition
  EXPECT_EQ(sim_adc_stats().acquisitions, 1u);
  EXPECT_EQ(rtRead(fd_, b, 2), 0);
  EXPECT_EQ(rtRead(fd_, b, 6), 4);
  uint16_t first[2];
  std::memcpy(first, b, 4);
  EXPECT_EQ(static_cast<uint16_t>(first[1] - first[0]), 1);
  // The stream continues word by word.
  std::vector<uint16_t> rest = drain(12);
  ASSERT_EQ(rest.size(), 98u);
  for (size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], static_cast<uint16_t>(first[0] + 2 + i)) << i;
}

TEST_F(SimAdc, DriverDecimationKeepsOneWordOfEach) {
  // Read divider 2: with two channels every second frame; with one channel
  // every second pair of samples.
  for (auto [control, words] : {std::pair{"8,16,2,1", 16u}, {"8,16,1,1", 8u}}) {
    SCOPED_TRACE(control);
    start(control);
    std::vector<uint16_t> w = drain(4);
    ASSERT_EQ(w.size(), words);
    for (size_t i = 2; i < w.size(); i += 2) {
      EXPECT_EQ(static_cast<uint16_t>(w[i] - w[i - 2]), 4);
      EXPECT_EQ(static_cast<uint16_t>(w[i + 1] - w[i]), 1);
    }
  }
}

TEST_F(SimAdc, SourceSeesBoardDividerInItsFrameRate) {
  for (auto [board, control, rate] : {std::tuple{0u, "4,1,2,1", 2064000.0}, {0u, "4,1,1,1", 4128000.0},
                                      {8u, "4,1,12,1", 516000.0}, {2u, "4,2,12,1", 1032000.0}}) {
    sim_instrument_update([&](SimInstrumentState& st) {
      st.sampler.configured = board != 0;
      st.sampler.boardDivider = board;
    });
    start(control);
    drain();
    EXPECT_EQ(sim_adc_stats().frameRateHz, rate) << control;
  }
}

TEST_F(SimAdc, RequestsAndExclusiveOpen) {
  start("10,1,2,1");
  EXPECT_EQ(rt_dev_open(TQSSC_DEVICE_NAME, O_RDWR), -EBUSY);
  EXPECT_EQ(sim_adc_stats().refusedOpens, 1u);
  EXPECT_EQ(rt_dev_ioctl(fd_, TQSSC_IOC_RXCLOCK_ON), 0);
  EXPECT_TRUE(sim_adc_stats().clockOn);
  EXPECT_EQ(rt_dev_ioctl(fd_, TQSSC_IOC_RXCLOCK_OFF), 0);
  EXPECT_FALSE(sim_adc_stats().clockOn);
  EXPECT_EQ(rt_dev_ioctl(fd_, TQSSC_IOC_SET_READ_TIMEOUT, uintptr_t{1000}), 0);
  EXPECT_EQ(sim_adc_stats().readTimeoutNs, 1000000u);
  EXPECT_EQ(rt_dev_ioctl(fd_, TQSSC_IOC_VALID_SAMPLES, uintptr_t{0}), -EFAULT);
  EXPECT_EQ(rt_dev_ioctl(fd_, 0xE006), -ENOTTY);
  // A read outside primary mode is refused.
  uint8_t b[4];
  EXPECT_EQ(rt_dev_read(fd_, b, 4), -ENOSYS);
  EXPECT_EQ(sim_adc_stats().message, "TQ_SSC_AD: non-RT read calls not supported!");
  rt_dev_close(fd_);
  fd_ = -1;
  // The text survives close and open.
  fd_ = rt_dev_open(TQSSC_DEVICE_NAME, O_RDWR);
  EXPECT_EQ(drain().size(), 20u);
  EXPECT_EQ(sim_adc_stats().control, "10,1,2,1");
}

TEST_F(SimAdc, SilentAdcTimesOutAndCancelWakesAReader) {
  sim_adc_set_silent(true);
  start("10,1,2,1");
  ASSERT_EQ(rt_dev_ioctl(fd_, TQSSC_IOC_SET_READ_TIMEOUT, uintptr_t{1000}), 0);
  uint8_t b[8];
  EXPECT_EQ(rtRead(fd_, b, 8), -ETIMEDOUT);
  EXPECT_EQ(sim_adc_stats().timeouts, 1u);
  // Without a limit the reader waits until a cancel from another thread.
  ASSERT_EQ(rt_dev_ioctl(fd_, TQSSC_IOC_SET_READ_TIMEOUT, uintptr_t{0}), 0);
  ssize_t woke = 1;
  std::thread reader([&] { woke = rtRead(fd_, b, 8); });
  while (sim_adc_stats().cancels == 0) {
    std::this_thread::yield();
    rt_dev_ioctl(fd_, TQSSC_IOC_CANCEL);
  }
  reader.join();
  EXPECT_EQ(woke, 0);
  EXPECT_EQ(rtRead(fd_, b, 8), 0);
  EXPECT_EQ(valid(), 10);
}

TEST_F(SimAdc, CancelBeforeTheFirstReadHoldsUntilTheNextOpen) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "sampling");
    sim_adc_set_silent(silent);
    start("10,1,2,1");
    ASSERT_EQ(rt_dev_ioctl(fd_, TQSSC_IOC_SET_READ_TIMEOUT, uintptr_t{0}), 0);  // a lost cancel hangs
    ASSERT_EQ(rt_dev_ioctl(fd_, TQSSC_IOC_CANCEL), 0);
    uint8_t b[8];
    EXPECT_EQ(rtRead(fd_, b, 8), 0);
    EXPECT_EQ(rtRead(fd_, b, 8), 0);
    EXPECT_EQ(valid(), 10);
    // The next open ends it (a device clear opens, cancels and closes).
    sim_adc_set_silent(false);
    start("10,1,2,1");
    EXPECT_EQ(drain().size(), 20u);
  }
}

}  // namespace
