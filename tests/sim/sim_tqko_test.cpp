/*
 * Drives the simulated tqko through the same open, ioctl and close calls as the firmware, then
 * compares results, error codes and the event log with what is expected. Sends and receives
 * reverse the caller's buffer, so the log and the responders see bytes in wire order while the
 * tests' buffers hold them the other way round. The simulation's state is shared by the whole
 * process, which is why each fixture test installs and opens the device afresh and removes it
 * afterwards. The decoder tests at the end need no device: they pass wire-order bytes straight to
 * the decoding functions.
 */
#include "sim/sim_tqko.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "platform/rtdm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The device installed and opened as the firmware does, for one test.
class SimTqko : public ::testing::Test {
 protected:
  // The install has to come first, since opening without an installed device gives -ENODEV.
  void SetUp() override {
    ASSERT_EQ(sim_tqko_install(), 0);
    fd = rt_dev_open("tqko", O_RDWR);
    ASSERT_GE(fd, 0);
  }
  // Runs even when SetUp fails, so a negative fd (never opened, or already closed by the test) is
  // skipped while the uninstall still takes place.
  void TearDown() override {
    if (fd >= 0) rt_dev_close(fd);
    sim_tqko_uninstall();
  }
  // Takes the bytes by value because the record needs a mutable pointer; the copy lives until the
  // ioctl returns. An empty list gives length 0.
  int send(uint32_t address, uint32_t flags, Bytes data, uint32_t board = 0) {
    TqkoSpiTransfer t{address, int32_t(data.size()), flags, board, data.data()};
    return rt_dev_ioctl(fd, TQKO_IOC_SPI1SEND_C, &t);
  }
  // The request is a parameter so that both buses can be read. The length is passed on unchecked,
  // which lets a test offer -1 or 513.
  int recv(unsigned request, uint32_t address, uint32_t board, int32_t length, uint8_t* buffer) {
    TqkoSpiTransfer t{address, length, 0, board, buffer};
    return rt_dev_ioctl(fd, request, &t);
  }
  // Negative means there is nothing to close; a test that closes the device for good must set it
  // back to -1.
  int fd = -1;
};

TEST_F(SimTqko, OneOpenAtATime) {
  EXPECT_EQ(rt_dev_open("tqko", O_RDWR), -EBUSY);
  EXPECT_EQ(rt_dev_close(fd), 0);
  fd = rt_dev_open("tqko", O_RDWR);
  EXPECT_GE(fd, 0);
  // The open in SetUp and the reopen count; the attempt refused with -EBUSY does not.
  EXPECT_EQ(sim_tqko_stats().opens, 2u);
}

TEST_F(SimTqko, SendGoesOutFromTheLastByte) {
  ASSERT_EQ(send(0x35, TQKO_SPI_FLAG_CPOL_LOW, {0x12, 0x34, 0x56}, 7), 0);
  auto log = sim_tqko_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, SimTqkoEventKind::SpiSend);
  EXPECT_EQ(log[0].bus, 1);
  EXPECT_EQ(log[0].address, 0x35u);
  EXPECT_EQ(log[0].board, 7u);
  EXPECT_EQ(log[0].flags, uint32_t{TQKO_SPI_FLAG_CPOL_LOW});
  // Memory order 12 34 56 leaves as 56 34 12, and the log keeps the wire order.
  EXPECT_EQ(log[0].bytes, (Bytes{0x56, 0x34, 0x12}));
  EXPECT_FALSE(log[0].fromCapture);
}

// A zero length is accepted with result 0 but leaves no event, so a log count cannot be used to
// count such calls.
TEST_F(SimTqko, ZeroLengthSendClocksNothing) {
  EXPECT_EQ(send(0x35, 0, {}), 0);
  EXPECT_EQ(sim_tqko_log_size(), 0u);
}

TEST_F(SimTqko, ReceiveStoresTheFirstWireByteLast) {
  std::vector<SimTqkoSpiCall> calls;
  // The responder writes its answer in wire order: A0 goes first and therefore ends up in the last
  // byte of the caller's buffer. It refers to locals of this test, so it must not be called after
  // the test has returned.
  sim_tqko_set_responder(0x21, [&](const SimTqkoSpiCall& c, std::span<const uint8_t> sent, std::span<uint8_t> answer) {
    calls.push_back(c);
    EXPECT_TRUE(sent.empty());
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = uint8_t(0xA0 + i);
  });
  uint8_t buffer[3] = {};
  ASSERT_EQ(recv(TQKO_IOC_SPI1RECV_C, 0x21, 4, 3, buffer), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xA2, 0xA1, 0xA0}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].receive);
  EXPECT_EQ(calls[0].board, 4u);
  auto log = sim_tqko_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, SimTqkoEventKind::SpiRecv);
  EXPECT_EQ(log[0].bytes, (Bytes{0xA0, 0xA1, 0xA2}));  // wire order
  EXPECT_EQ(log[0].board, 4u);

  // An address without a model answers zeros.
  uint8_t other[2] = {0xFF, 0xFF};
  // The buffer starts as FF FF, so the zeros prove that the receive really wrote to it.
  ASSERT_EQ(recv(TQKO_IOC_SPI1RECV_C, 0x22, 0, 2, other), 0);
  EXPECT_EQ(Bytes(other, other + 2), (Bytes{0, 0}));
}

TEST_F(SimTqko, ResponderSeesSentBytesInWireOrder) {
  Bytes seen;
  sim_tqko_set_responder(0x40, [&](const SimTqkoSpiCall& c, std::span<const uint8_t> sent, std::span<uint8_t> answer) {
    EXPECT_FALSE(c.receive);
    EXPECT_TRUE(answer.empty());
    seen.assign(sent.begin(), sent.end());
  });
  // The mirror of the receive case: the responder gets the sent bytes already reversed, 3 2 1 for
  // a buffer of 1 2 3, and an empty answer span.
  ASSERT_EQ(send(0x40, 0, {1, 2, 3}), 0);
  EXPECT_EQ(seen, (Bytes{3, 2, 1}));
}

// One receive call with its expected result and log. A row can expect a transfer, a message, or
// both.
struct RecvLimitRow {
  unsigned request;
  int32_t length;
  bool nullData;
  int result;
  const char* message;  // the module's log line, or null
  bool clocked;         // the receive was clocked before the refusal (a null buffer passes access_ok)
};

TEST_F(SimTqko, ReceiveChecksOnTheCallersRecord) {
  const RecvLimitRow rows[] = {
      {TQKO_IOC_SPI1RECV_C, 512, false, 0, nullptr, true},
      {TQKO_IOC_SPI1RECV_C, 513, false, -EFAULT, "<2>TQKO_IOC_SPI1RECV_C spi.len is too large (513/512)\n", false},
      {TQKO_IOC_SPI1RECV_C, -1, false, -EFAULT, "<2>TQKO_IOC_SPI1RECV_C access_ok() on data failed\n", false},
      {TQKO_IOC_SPI1RECV_C, 4, true, -EFAULT, "<2>TQKO_IOC_SPI1RECV_C copy_to_user() on data failed\n", true},
      {TQKO_IOC_SPI0RECV_C, 513, false, -EFAULT, "<2>TQKO_IOC_SPI0RECV_C spi.len is too large (513/512)\n", false},
      {TQKO_IOC_SPI0RECV_C, 512, false, 0, nullptr, true},
  };
  // Larger than the longest length in the table, so the 513-byte row stays inside the buffer even
  // if the limit check were lost.
  static uint8_t buffer[600];
  for (const RecvLimitRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.request << std::dec << " length " << row.length);
    // Without this, log[0] would belong to an earlier row.
    sim_tqko_clear_log();
    EXPECT_EQ(recv(row.request, 0x10, 0, row.length, row.nullData ? nullptr : buffer), row.result);
    auto log = sim_tqko_log();
    // Each flag adds one event. The null-buffer row expects two, the transfer and then the
    // message, because the copy fails after the clocking; the 513 and -1 rows expect the message
    // alone.
    ASSERT_EQ(log.size(), size_t(row.clocked) + (row.message != nullptr));
    if (row.clocked) {
      EXPECT_EQ(log[0].kind, SimTqkoEventKind::SpiRecv);
      EXPECT_EQ(log[0].bytes.size(), size_t(row.length));
    }
    if (row.message) {
      EXPECT_EQ(log.back().kind, SimTqkoEventKind::Message);
      EXPECT_EQ(log.back().text, row.message);
    }
  }
  // Here the record itself is null, not the data pointer inside it. The cast gives the argument a
  // pointer type.
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1SEND_C, static_cast<void*>(nullptr)), -EFAULT);
}

TEST_F(SimTqko, SecondBusHasItsOwnModel) {
  sim_tqko_set_spi0_responder([](const SimTqkoSpiCall& c, std::span<const uint8_t>, std::span<uint8_t> answer) {
    EXPECT_EQ(c.bus, 0);
    answer[0] = 0x11;
    answer[1] = 0x22;
  });
  uint8_t buffer[2] = {};
  // Address 0x55 is passed on purpose: the log must show 0 in its place, since this bus ignores
  // it.
  ASSERT_EQ(recv(TQKO_IOC_SPI0RECV_C, 0x55, 0, 2, buffer), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x22, 0x11}));
  auto log = sim_tqko_transfers();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].bus, 0);
  EXPECT_EQ(log[0].address, 0u);  // the second bus has no peripheral address
}

// An update is framed when the argument's low word is non-zero and bit 0 of the trigger output is
// set. Values 1 and 3 therefore frame it, while 2 does not.
struct IoUpdateRow {
  uint32_t triggerOutput;
  uintptr_t argument;
  bool framed;
};

TEST_F(SimTqko, IoUpdateFramedOnlyWhenAskedAndEnabled) {
  std::vector<IoUpdateRow> rows = {{0, 1, false}, {1, 0, false}, {1, 1, true}, {3, 1, true}, {2, 1, false}};
#if UINTPTR_MAX > 0xFFFFFFFF
  // Compiled for wide pointers alone, because shifting a 32-bit value by 32 is undefined. The low
  // word of this argument is zero, so the update stays unframed.
  rows.push_back({1, uintptr_t{1} << 32, false});  // only the low word is the argument, as on the target
#endif
  for (const IoUpdateRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << "trigger_output " << row.triggerOutput << " arg " << row.argument);
    sim_tqko_clear_log();
    uint32_t t = row.triggerOutput;
    ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SET_TRIGGER_OUTPUT, &t), 0);
    ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_IOUPDATE, row.argument), 0);
    auto log = sim_tqko_log();
    // One event for the setting and one for the update. The update also records the trigger output
    // in force in its flags.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, SimTqkoEventKind::Setting);
    EXPECT_EQ(log[0].value, int32_t(row.triggerOutput));
    EXPECT_EQ(log[1].kind, SimTqkoEventKind::IoUpdate);
    EXPECT_EQ(log[1].trigger, row.framed);
    EXPECT_EQ(log[1].flags, row.triggerOutput);
  }
  // Clearing the log leaves the setting alone, so the last row's value is still in place.
  EXPECT_EQ(sim_tqko_stats().triggerOutput, rows.back().triggerOutput);
}

TEST_F(SimTqko, PinReadsAnswerTheSetLevels) {
  sim_tqko_set_pin(SimTqkoPin::PB11, 1);
  sim_tqko_set_pin(SimTqkoPin::PB13, 0);
  sim_tqko_set_pin(SimTqkoPin::PB31, 1);
  const struct {
    unsigned request;
    SimTqkoPin pin;
    int32_t level;
  } rows[] = {
      {TQKO_IOC_RECV_STATUS, SimTqkoPin::PB11, 1},
      {TQKO_IOC_READ_REF_LD, SimTqkoPin::PB11, 1},  // the same pin
      {TQKO_IOC_READ_REF_LD_FILT, SimTqkoPin::PB13, 0},
      {TQKO_IOC_READ_PHSTATUS, SimTqkoPin::PB31, 1},
  };
  for (const auto& row : rows) {
    // A start value that is neither 0 nor 1 shows that the request wrote its answer.
    int32_t v = -7;
    EXPECT_EQ(rt_dev_ioctl(fd, row.request, &v), 0);
    EXPECT_EQ(v, row.level) << std::hex << row.request;
    auto last = sim_tqko_log().back();
    EXPECT_EQ(last.kind, SimTqkoEventKind::PinRead);
    EXPECT_EQ(last.pin, row.pin);
    EXPECT_EQ(last.value, row.level);
  }
  sim_tqko_set_pin(SimTqkoPin::PB13, 5);  // any non-zero level reads 1
  int32_t v = -7;
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_READ_REF_LD_FILT, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_RECV_STATUS, static_cast<void*>(nullptr)), -EFAULT);
}

TEST_F(SimTqko, UnknownRequestsAreRefused) {
  // Refused requests return -ENOTTY and leave no event. TQKO_IOC0, by contrast, is a known request
  // and succeeds.
  for (int request : {0xE001, 0xE00F, 0xE012, 0xE014, 0xE031, 0xE0FF})
    EXPECT_EQ(rt_dev_ioctl(fd, request, uintptr_t{0}), -ENOTTY) << std::hex << request;
  EXPECT_EQ(sim_tqko_log_size(), 0u);
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC0, uintptr_t{0}), 0);
}

// The register holds the delay in bits 16 to 23 and the divider in bits 8 to 15: 0x46 is 70 and
// 0x28 is 40. Each setting replaces its own byte and leaves the rest, including the low byte 09,
// as it was.
TEST_F(SimTqko, SettingsChangeTheChipSelectRegister) {
  EXPECT_EQ(sim_tqko_stats().spi1csr, 0x462809u);  // divider 40, delay 70 at load
  ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1_BITRATE, uintptr_t{300}), 0);
  EXPECT_EQ(sim_tqko_stats().spi1csr, 0x462C09u);  // 300 & 0xFF = 44
  ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1_CSDELAY, uintptr_t{3}), 0);
  EXPECT_EQ(sim_tqko_stats().spi1csr, 0x032C09u);
  // The log keeps the argument as passed, 300, although the register took just its low byte, 44.
  auto log = sim_tqko_log({.kind = SimTqkoEventKind::Setting});
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, TQKO_IOC_SPI1_BITRATE);
  EXPECT_EQ(log[0].value, 300);
  EXPECT_EQ(log[1].request, TQKO_IOC_SPI1_CSDELAY);
}

// Appends one capture entry to a list under construction.
void entry(Bytes& list, int32_t code, int32_t length, int32_t argument, Bytes data = {}) {
  // Kept as an offset, because the resize may move the list and would leave a pointer dangling.
  size_t at = list.size();
  // The size macro sets the distance to the next entry. Bytes not filled below stay zero, since
  // resize clears what it adds.
  list.resize(at + TQKO_CAPTURE_ENTRY_SIZE(size_t(length)));
  TqkoCaptureRecord r{code, length, argument};
  // Copied bytewise because an entry can start at any offset in a byte vector. The data follows
  // the three 32-bit header fields, hence offset 12.
  std::memcpy(list.data() + at, &r, sizeof r);
  if (!data.empty()) std::memcpy(list.data() + at + 12, data.data(), data.size());
}

// Nine entries give five events: the empty send and the unknown code leave none, and the end code
// stops the run before the last entry. A wrong step over any entry would make everything after it
// decode as garbage.
TEST_F(SimTqko, CaptureListRunsEntryByEntry) {
  Bytes list;
  entry(list, 0x05, 2, TQKO_SPI_FLAG_CPOL_LOW, {0x01, 0x02});
  entry(list, 0x06, 0, 0);                 // nothing to send; the next entry 12 bytes on
  entry(list, 300, 3, 0, {9, 9, 9});       // unknown code: skipped by its length
  entry(list, TQKO_CAPTURE_IOUPDATE, 0, 0);
  entry(list, TQKO_CAPTURE_IOUPDATE_TRIGGER, 0, 0);
  entry(list, TQKO_CAPTURE_DELAY, 0, 10);
  entry(list, 0x07, 5, 0, {1, 2, 3, 4, 5});
  entry(list, TQKO_CAPTURE_END, 0, 0);
  entry(list, 0x08, 1, 0, {0xEE});  // after the end: never reached
  // The triggered update in the list is framed only while this output is enabled. The log is
  // cleared afterwards so that the setting's own event does not shift the indices below.
  uint32_t trigger = TQKO_TRIGGER_OUTPUT_ENABLE;
  ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SET_TRIGGER_OUTPUT, &trigger), 0);
  sim_tqko_clear_log();

  ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SENDCAPTURE, list.data()), 0);
  auto log = sim_tqko_log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].kind, SimTqkoEventKind::SpiSend);
  EXPECT_EQ(log[0].address, 5u);
  EXPECT_EQ(log[0].flags, uint32_t{TQKO_SPI_FLAG_CPOL_LOW});
  // Sends from a list are reversed just like single ones.
  EXPECT_EQ(log[0].bytes, (Bytes{0x02, 0x01}));
  EXPECT_EQ(log[1].kind, SimTqkoEventKind::IoUpdate);
  EXPECT_FALSE(log[1].trigger);
  EXPECT_EQ(log[2].kind, SimTqkoEventKind::IoUpdate);
  EXPECT_TRUE(log[2].trigger);
  EXPECT_EQ(log[3].kind, SimTqkoEventKind::Delay);
  EXPECT_EQ(log[3].value, 10);
  EXPECT_EQ(log[4].address, 7u);
  EXPECT_EQ(log[4].bytes, (Bytes{5, 4, 3, 2, 1}));
  // Each event carries the request of the whole list, and fromCapture tells it apart from a direct
  // send.
  for (const auto& e : log) {
    EXPECT_TRUE(e.fromCapture);
    EXPECT_EQ(e.request, TQKO_IOC_SENDCAPTURE);
  }

  Bytes empty;
  // A list holding nothing but the end code is valid: it succeeds and logs nothing.
  entry(empty, TQKO_CAPTURE_END, 0, 0);
  sim_tqko_clear_log();
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SENDCAPTURE, empty.data()), 0);
  EXPECT_EQ(sim_tqko_log_size(), 0u);
}

TEST_F(SimTqko, InjectedFailuresHitOnlyTheirRequest) {
  // The next two sends fail. The pin read in between succeeds and does not use up either failure.
  sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1SEND_C);
  int32_t level = -1;
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_RECV_STATUS, &level), 0);
  EXPECT_EQ(send(1, 0, {1}), -EIO);
  EXPECT_EQ(send(1, 0, {2}), -EIO);
  EXPECT_EQ(send(1, 0, {3}), 0);
  // A failed send never reaches the log, so the third one is the sole entry for address 1.
  auto sends = sim_tqko_sends(1);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].bytes, Bytes{3});
  EXPECT_EQ(sim_tqko_stats().injectedFailures, 2u);

  // Without a request code the failure hits whichever request comes next, once.
  sim_tqko_fail_next(1, -EAGAIN);  // any request
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_IOUPDATE, uintptr_t{0}), -EAGAIN);
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_IOUPDATE, uintptr_t{0}), 0);
}

TEST_F(SimTqko, TimerRequestsAreAcceptedAndLogged) {
  // A start before the initialisation still returns 0; the message in the log is the one sign that
  // it had no effect.
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_TIMER_START, uintptr_t{0}), 0);  // not initialised: logged only
  EXPECT_EQ(sim_tqko_log().back().kind, SimTqkoEventKind::Message);
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_TIMER_INIT, uintptr_t{0}), 0);
  uint32_t alloc[3] = {80, 0, 0};  // ten slots
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_TIMER_ALLOCMEM, alloc), 0);
  uint16_t samples[20] = {};  // the largest count a row asks for
  // The write is cut to the slots left, and the count is written back into the record. With ten
  // slots, 5 at index 8 becomes 2, 5 at index 10 becomes 0, and 20 at index 0 becomes 10.
  const struct {
    uint32_t count, index, limited;
  } rows[] = {{5, 8, 2}, {5, 10, 0}, {5, 0, 5}, {20, 0, 10}};
  for (const auto& row : rows) {
    TqkoTimerWriteRecord w{row.count, row.index, samples};
    EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_TIMER_WRITEMEM, &w), 0);
    EXPECT_EQ(w.count, row.limited) << row.count << " at " << row.index;
  }
  // The first field, 5, comes back as the event's address and the seventh, 10, as its value. The
  // event also keeps the whole record byte for byte.
  TqkoTimerStartRecord start{0x05, 2, 1, 0, 0, 0, 10, 1000, 78};
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_TIMER_START, &start), 0);
  EXPECT_TRUE(sim_tqko_stats().timerActive);
  auto last = sim_tqko_log().back();
  EXPECT_EQ(last.kind, SimTqkoEventKind::Timer);
  EXPECT_EQ(last.address, 5u);
  EXPECT_EQ(last.value, 10);
  ASSERT_EQ(last.bytes.size(), sizeof start);
  EXPECT_EQ(std::memcmp(last.bytes.data(), &start, sizeof start), 0);
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_TIMER_STOP, uintptr_t{0}), 0);
  EXPECT_FALSE(sim_tqko_stats().timerActive);
  EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_TIMER_START, &start), 0);
  EXPECT_EQ(rt_dev_close(fd), 0);  // closing stops and releases the timed output
  // Keeps TearDown from closing the descriptor a second time. The close has cleared the
  // initialised state as well as the active one, whereas the stop request is checked for the
  // active one alone.
  fd = -1;
  EXPECT_FALSE(sim_tqko_stats().timerActive);
  EXPECT_FALSE(sim_tqko_stats().timerInitialised);
}

// A full log keeps the newest events, each with its own bytes.
TEST_F(SimTqko, FullLogDropsTheOldest) {
  const uint32_t n = 70000;
  // The running number is spread over three bytes because 70000 does not fit in two. Number 69999
  // (0x01116F) is sent as 6F 11 01 and logged as 01 11 6F.
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(send(0x10, 0, {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)}), 0);
  uint64_t dropped = sim_tqko_log_dropped();
  EXPECT_GT(dropped, 0u);
  auto log = sim_tqko_log();
  // Kept and dropped events must add up to the number sent, so the test does not depend on the
  // log's capacity.
  ASSERT_EQ(log.size() + dropped, n);
  for (size_t k = 0; k < log.size(); ++k) {
    // The oldest event kept has the number of dropped events as its own number, and the order has
    // no gaps after it.
    uint32_t i = uint32_t(dropped + k);
    ASSERT_EQ(log[k].bytes, (Bytes{uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)})) << k;
  }
}

// Uses no fixture because it starts from a process without the device; it relies on earlier tests
// having uninstalled theirs.
TEST(SimTqkoInstall, MissingDeviceAndReinstall) {
  EXPECT_EQ(rt_dev_open("tqko", O_RDWR), -ENODEV);
  {
    SimTqkoScope scope;
    EXPECT_TRUE(sim_tqko_stats().installed);
    EXPECT_EQ(sim_tqko_install(), 0);  // again: state reset, still installed
    int fd = rt_dev_open("tqko", O_RDWR);
    ASSERT_GE(fd, 0);
    // Uninstalling under an open descriptor makes later requests on it fail with -EBADF.
    sim_tqko_uninstall();
    EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_IOUPDATE, uintptr_t{0}), -EBADF);
    rt_dev_close(fd);
    // The earlier open must not survive into the new installation, or the next open would give
    // -EBUSY.
    ASSERT_EQ(sim_tqko_install(), 0);  // a fresh device is not busy
    fd = rt_dev_open("tqko", O_RDWR);
    EXPECT_GE(fd, 0);
    rt_dev_close(fd);
  }
  // Leaving the block destroys the scope object, which uninstalls the device.
  EXPECT_FALSE(sim_tqko_stats().installed);
  EXPECT_EQ(rt_dev_open("tqko", O_RDWR), -ENODEV);
}

// ---- decoders ----

TEST(SimTqkoDecode, DdsInstructions) {
  // The first two bytes are the instruction: bit 15 is read, bits 14 and 13 the count code, the
  // lower 13 bits the address. 0x61AB gives a write, code 3 and address 0x1AB. The data follows
  // with the highest byte first, so 40 and five zero bytes make 2^46.
  const Bytes ftw9912{0x61, 0xAB, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00};
  SimDdsFrame f = sim_decode_ad9912(ftw9912);
  EXPECT_TRUE(f.ok);
  EXPECT_FALSE(f.read);
  EXPECT_EQ(f.countCode, 3);  // streaming
  EXPECT_EQ(f.address, 0x1ABu);
  EXPECT_EQ(f.data.size(), 6u);
  EXPECT_EQ(f.value, uint64_t{1} << 46);
  f = sim_decode_ad9912(Bytes{0x24, 0x0C, 0x01, 0x23});
  EXPECT_EQ(f.countCode, 1);
  EXPECT_EQ(f.address, 0x40Cu);
  EXPECT_EQ(f.value, 0x123u);
  f = sim_decode_ad9912(Bytes{0x80, 0x10});
  EXPECT_TRUE(f.read);
  EXPECT_EQ(f.address, 0x10u);
  // One byte is too short for the two-byte instruction.
  EXPECT_FALSE(sim_decode_ad9912(Bytes{0x61}).ok);

  // This chip's instruction is a single byte with read in bit 7, so 0x8E is a read of address
  // 0x0E.
  f = sim_decode_ad9910(Bytes{0x07, 0x19, 0x99, 0x99, 0x99});
  EXPECT_TRUE(f.ok);
  EXPECT_FALSE(f.read);
  EXPECT_EQ(f.address, 7u);
  EXPECT_EQ(f.value, 0x19999999u);
  f = sim_decode_ad9910(Bytes{0x8E});
  EXPECT_TRUE(f.read);
  EXPECT_EQ(f.address, 0x0Eu);
  EXPECT_TRUE(f.data.empty());
  EXPECT_FALSE(sim_decode_ad9910(Bytes{}).ok);
}

TEST(SimTqkoDecode, Ad5932Words) {
  // Every two bytes form one word, with the command in the top four bits and the data in the lower
  // twelve: C666 gives command C and data 666.
  auto words = sim_decode_ad5932(Bytes{0xC6, 0x66, 0xD1, 0x99, 0x0E, 0xFB});
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].command, 0xC);
  EXPECT_EQ(words[0].data, 0x666);
  EXPECT_EQ(words[1].command, 0xD);
  EXPECT_EQ(words[1].data, 0x199);
  EXPECT_EQ(words[2].word, 0x0EFB);
  EXPECT_EQ(words[2].command, 0);
}

TEST(SimTqkoDecode, PllLatches) {
  // The lowest two bits pick the latch. In 0x000C11 they are 01, the N counter; the bits above
  // them give A = 4 and the next byte up gives B = 12. In the R latch the value starts at bit 2,
  // so 0x000004 reads 1.
  auto a = sim_decode_adf4106(Bytes{0x00, 0x0C, 0x11});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.latch, SimAdf4xxxLatch::NCounter);
  EXPECT_EQ(a.b, 12u);
  EXPECT_EQ(a.a, 4u);
  a = sim_decode_adf4106(Bytes{0xDF, 0x80, 0x02});  // function latch, prescaler 3
  EXPECT_EQ(a.latch, SimAdf4xxxLatch::Function);
  EXPECT_EQ(a.prescaler, 3u);
  a = sim_decode_adf4106(Bytes{0x00, 0x00, 0x04});
  EXPECT_EQ(a.latch, SimAdf4xxxLatch::RCounter);
  EXPECT_EQ(a.r, 1u);

  // The same latch selection, but without an A counter: 0x14 in the middle byte gives N = 20.
  auto b = sim_decode_adf4002(Bytes{0x00, 0x14, 0x01});
  EXPECT_EQ(b.latch, SimAdf4xxxLatch::NCounter);
  EXPECT_EQ(b.n, 20u);
  b = sim_decode_adf4002(Bytes{0x00, 0x00, 0x08});
  EXPECT_EQ(b.latch, SimAdf4xxxLatch::RCounter);
  EXPECT_EQ(b.r, 2u);
  EXPECT_FALSE(sim_decode_adf4002(Bytes{0x00, 0x08}).ok);

  // INT 90, FRAC 0 in the N register; MOD 20, R 10, MUXOUT 1 in the R register.
  auto c = sim_decode_adf4153(Bytes{0x16, 0x80, 0x00});
  // INT starts at bit 14: 0x168000 shifted right by 14 is 90.
  EXPECT_EQ(c.reg, SimAdf4153Register::N);
  EXPECT_EQ(c.intValue, 90u);
  EXPECT_EQ(c.frac, 0u);
  // MOD starts at bit 2 (0x51 shifted by 2 is 20), R is the four bits from bit 14 (10), and MUXOUT
  // starts at bit 20 (1).
  c = sim_decode_adf4153(Bytes{0x12, 0x80, 0x51});
  EXPECT_EQ(c.reg, SimAdf4153Register::R);
  EXPECT_EQ(c.mod, 20u);
  EXPECT_EQ(c.r, 10u);
  EXPECT_EQ(c.muxout, 1u);
  c = sim_decode_adf4153(Bytes{0x00, 0x1B, 0x82});
  EXPECT_EQ(c.reg, SimAdf4153Register::Control);
  EXPECT_EQ(c.doubler, 1u);
}

TEST(SimTqkoDecode, PotentiometersDacsAndAttenuator) {
  // The first byte holds the command in its high half and the wiper number in its low half; the
  // code follows, here 0x63 = 99. The largest code is 0x3FF = 1023.
  auto p = sim_decode_ad5235(Bytes{0xB0, 0x00, 0x63});
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.command, 0xB);
  EXPECT_EQ(p.rdac, 0);
  EXPECT_EQ(p.code, 99);
  EXPECT_EQ(sim_decode_ad5235(Bytes{0xB1, 0x03, 0xFF}).rdac, 1);
  EXPECT_EQ(sim_decode_ad5235(Bytes{0xB1, 0x03, 0xFF}).code, 1023);

  auto q = sim_decode_ad5262(Bytes{0x01, 0x07});
  EXPECT_EQ(q.channel, 1);
  EXPECT_EQ(q.code, 7);
  q = sim_decode_ad8402(Bytes{0x01, 0xFF});
  EXPECT_EQ(q.channel, 1);
  EXPECT_EQ(q.code, 255);
  EXPECT_EQ(sim_decode_ad5290(Bytes{251}).code, 251);
  EXPECT_FALSE(sim_decode_ad5290(Bytes{1, 2}).ok);

  // The ten-bit code sits above two unused low bits: 0x1FFC gives control 1, and FFC shifted right
  // by 2 gives 1023.
  auto d = sim_decode_ad5432(Bytes{0x1F, 0xFC});
  EXPECT_EQ(d.control, 1);
  EXPECT_EQ(d.code, 1023u);
  // Two control bits sit on top of a 14-bit code.
  d = sim_decode_ad5640(Bytes{0xFF, 0xFF});
  EXPECT_EQ(d.control, 3);
  EXPECT_EQ(d.code, 0x3FFFu);
  // A 24-bit word with the code in its lower 16 bits, so a two-byte input is refused.
  d = sim_decode_ad5660(Bytes{0x00, 0xFF, 0xFC});
  EXPECT_EQ(d.control, 0);
  EXPECT_EQ(d.code, 0xFFFCu);
  EXPECT_FALSE(sim_decode_ad5660(Bytes{0xFF, 0xFC}).ok);

  // The step bits are active low: steps = 63 minus the lower six bits. C0 has them all clear and
  // gives 63, FF gives 0, FE gives 1.
  EXPECT_EQ(sim_decode_hmc624(Bytes{0xC0}).steps, 63);
  EXPECT_EQ(sim_decode_hmc624(Bytes{0xFF}).steps, 0);
  EXPECT_EQ(sim_decode_hmc624(Bytes{0xFE}).steps, 1);
}

}  // namespace
