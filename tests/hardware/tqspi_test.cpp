/*
 * Drives the tqspi layer against a simulated device and checks what reached the device, what the
 * caller got back and, in places, the debug text printed. A typical test calls a tqspi function
 * and then reads the simulation's event log or its running request counter. Failures are armed
 * beforehand with sim_tqko_fail_next() and used up by the requests that follow. The layer's state
 * is global (the descriptor tqkono, the locks, the capture state, the replacement functions), so a
 * test has to bring it back to rest or the next one starts from its leftovers. The capture tests
 * also decode the list in memory, word by word.
 */
#include "hardware/tqspi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "platform/rtdm.h"
#include "sim/sim_tqko.h"
#include "platform/xenomai.h"

#include "tests/support/debug_output.h"
namespace {

using dfwtest::debugOutput;

using Bytes = std::vector<uint8_t>;

// The simulated device installed and opened through the layer; the log starts
// empty after the open's own bit-rate setting.
class Tqspi : public ::testing::Test {
 protected:
  void SetUp() override {
    tqdebug_disable();
    // A fatal failure in SetUp() keeps the test body from running, but TearDown() still runs, and
    // then meets a device that was never installed or opened.
    ASSERT_EQ(sim_tqko_install(), 0);
    ASSERT_EQ(tqspiOpen(), 0);
    sim_tqko_clear_log();
  }
  void TearDown() override {
    tqdebug_disable();
    // Some tests end with the device already closed, so this can be a second close in a row. It
    // comes before the uninstall so that the descriptor is given up while the simulated device
    // still exists.
    tqspiClose();
    sim_tqko_uninstall();
  }
};

TEST(TqspiOpen, OpensLocksAndSetsTheBitRate) {
  // The fixture is not used here because the open itself is under test: its debug line and its
  // bit-rate request must still be there to look at.
  SimTqkoScope scope;
  std::string out = debugOutput(true, [] { EXPECT_EQ(tqspiOpen(), 0); });
  EXPECT_GE(tqkono, 0);
  EXPECT_EQ(out, "tqspiSetBitrateDivider( 40 )\n");
  auto log = sim_tqko_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request, TQKO_IOC_SPI1_BITRATE);
  EXPECT_EQ(log[0].value, 40);

  // A second open fails (the device is exclusive) and keeps the descriptor.
  int32_t fd = tqkono;
  out = debugOutput(true, [] { EXPECT_EQ(tqspiOpen(), -1); });
  EXPECT_EQ(out, "tqspiOpen(): could not open the SPI/GPIO kernel module device node\n");
  EXPECT_EQ(tqkono, fd);
  uint8_t b[1] = {1};
  // The send goes through the first open's descriptor, which shows that the refused second open
  // neither closed nor replaced it.
  EXPECT_EQ(tqspiSend(1, 1, 0, b), 0);

  EXPECT_EQ(tqspiClose(), 0);
  EXPECT_EQ(tqkono, -1);
  EXPECT_EQ(tqspiSend(1, 1, 0, b), -1);
}

// No simulated device is installed in this test, so the open fails at the device node. Each
// transfer and pin read after it must then answer -1 by itself instead of using the descriptor -1.
TEST(TqspiOpen, MissingDevice) {
  std::string out = debugOutput(true, [] { EXPECT_EQ(tqspiOpen(), -1); });
  EXPECT_EQ(out, "tqspiOpen(): could not open the SPI/GPIO kernel module device node\n");
  EXPECT_EQ(tqkono, -1);
  uint8_t b[2] = {};
  EXPECT_EQ(tqspiSend(1, 2, 0, b), -1);
  EXPECT_EQ(tqspiRecv(1, 0, 2, 0, b), -1);
  EXPECT_EQ(tqspiModule0Recv(2, b), -1);
  EXPECT_EQ(tqspiReadPinState(TQKO_IOC_RECV_STATUS), -1);
}

// Another holder of the device's lock: the open succeeds, the lock does not;
// the descriptor stays open and usable, the bit rate is left alone.
TEST(TqspiOpen, LockHeldElsewhere) {
  SimTqkoScope scope;
  int fd = rt_dev_open("tqko", O_RDWR);
  ASSERT_GE(fd, 0);
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  // flock() locks belong to an open file description, not to a process. Opening the /proc path
  // makes a second description of the same file, so its lock conflicts with the layer's even
  // inside one process; a dup() of fd would share the lock and prove nothing.
  int holder = ::open(self, O_RDWR);  // a description of the same device file
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  // Must happen before tqspiOpen(): the device is exclusive, so with fd still open the call would
  // stop at opening the node and never reach the lock. The lock stays in place because it belongs
  // to holder.
  rt_dev_close(fd);

  std::string out = debugOutput(true, [] { EXPECT_EQ(tqspiOpen(), -1); });
  EXPECT_EQ(out,
            "tqspiOpen(): could not get exclusive access to the SPI/GPIO kernel module,\n"
            "terminate all processes accessing SPI/GPIO\n");
  EXPECT_GE(tqkono, 0);
  uint8_t b[2] = {1, 2};
  EXPECT_EQ(tqspiSend(0x10, 2, 0, b), 0);
  auto log = sim_tqko_log();
  // One event in all, the send: a bit-rate request from the open would have made it two.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, SimTqkoEventKind::SpiSend);
  tqspiClose();
  ::close(holder);
}

// One row of the clamp test: the setter, the value passed in, the request code expected at the
// device and the value expected to arrive with it.
struct ClampRow {
  int (*set)(uint32_t);
  uint32_t requested;
  unsigned request;
  int32_t sent;
};

// The divider is held to 1..255 and the chip-select delay to 0..255, so 0 becomes 1 for the first
// and stays 0 for the second, while 300 becomes 255 for both.
TEST_F(Tqspi, BusSettingsAreClamped) {
  const ClampRow rows[] = {
      {tqspiSetBitrateDivider, 0, TQKO_IOC_SPI1_BITRATE, 1},
      {tqspiSetBitrateDivider, 1, TQKO_IOC_SPI1_BITRATE, 1},
      {tqspiSetBitrateDivider, 254, TQKO_IOC_SPI1_BITRATE, 254},
      {tqspiSetBitrateDivider, 255, TQKO_IOC_SPI1_BITRATE, 255},
      {tqspiSetBitrateDivider, 300, TQKO_IOC_SPI1_BITRATE, 255},
      {tqspiSetBitrateDivider, 0xFFFFFFFF, TQKO_IOC_SPI1_BITRATE, 255},  // -1 from a caller: unsigned
      {tqspiSetChipSelectDelay, 0, TQKO_IOC_SPI1_CSDELAY, 0},
      {tqspiSetChipSelectDelay, 70, TQKO_IOC_SPI1_CSDELAY, 70},
      {tqspiSetChipSelectDelay, 300, TQKO_IOC_SPI1_CSDELAY, 255},
  };
  for (const ClampRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.request << std::dec << " " << row.requested);
    sim_tqko_clear_log();
    EXPECT_EQ(row.set(row.requested), 0);
    auto log = sim_tqko_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, row.request);
    EXPECT_EQ(log[0].value, row.sent);
  }
  // The device's answer is not looked at.
  sim_tqko_fail_next(1, -EIO);
  // The armed failure hits this request and the setter still answers 0, so a caller cannot learn
  // from the result whether the device took the setting.
  EXPECT_EQ(tqspiSetBitrateDivider(10), 0);

  tqspiClose();
  sim_tqko_clear_log();
  // The log and the request counter are both checked after the close. The counter also rises for
  // requests that fail and leave no log entry, so it catches an attempt the log would miss.
  uint32_t before = sim_tqko_stats().requests;
  EXPECT_EQ(tqspiSetBitrateDivider(300), -1);
  EXPECT_EQ(tqspiSetChipSelectDelay(300), -1);
  EXPECT_EQ(sim_tqko_log_size(), 0u);
  EXPECT_EQ(sim_tqko_stats().requests, before);
}

// The debug line shows the argument before clamping: 300 is printed although 255 is what reaches
// the device.
TEST_F(Tqspi, SettingsPrintTheRequestedValue) {
  std::string out = debugOutput(true, [] {
    tqspiSetBitrateDivider(300);
    tqspiSetChipSelectDelay(0);
  });
  EXPECT_EQ(out, "tqspiSetBitrateDivider( 300 )\ntqspiSetChipSelectDelay( 0 )\n");
}

TEST_F(Tqspi, SendGoesOutMostSignificantByteFirst) {
  uint32_t word = 0x00B00063;  // a register word kept least significant byte first
  ASSERT_EQ(tqspiSend(0x35, 3, TQKO_SPI_FLAG_CPOL_LOW, &word), 0);
  auto log = sim_tqko_sends(0x35);
  ASSERT_EQ(log.size(), 1u);
  // On a little-endian processor 0x00B00063 lies in memory as 63 00 B0 00. A count of 3 takes 63
  // 00 B0 and sends it from the highest index down, giving B0 00 63; the top byte of the word is
  // never sent.
  EXPECT_EQ(log[0].bytes, (Bytes{0xB0, 0x00, 0x63}));
  EXPECT_EQ(log[0].flags, uint32_t{TQKO_SPI_FLAG_CPOL_LOW});
  EXPECT_EQ(log[0].board, 0u);  // sends carry 0 in the reserved word
}

TEST_F(Tqspi, ReceiveReadsBackAsTheChipSent) {
  sim_tqko_set_responder(0x2A, [](const SimTqkoSpiCall& c, std::span<const uint8_t>, std::span<uint8_t> answer) {
    EXPECT_EQ(c.board, 3u);
    EXPECT_EQ(c.flags, 1u);
    answer[0] = 0x0C;  // first on the wire: most significant
    answer[1] = 0x87;
  });
  // The answer is stored in reverse, the last byte on the wire at the lowest address. The wire's
  // 0C 87 lies in memory as 87 0C, which a little-endian processor reads as 0x0C87, so callers can
  // receive straight into an integer.
  uint16_t frame = 0;
  ASSERT_EQ(tqspiRecv(0x2A, 3, 2, 1, &frame), 0);
  EXPECT_EQ(frame, 0x0C87);
  auto log = sim_tqko_transfers();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].board, 3u);
}

// 512 bytes is the largest receive on either bus and 513 is the first refused. The unchanged
// counter shows that the refusal comes before the device is asked; 0xFFFFFFFF covers a negative
// length turned unsigned.
TEST_F(Tqspi, ReceiveLimitIsCheckedBeforeAnyRequest) {
  static uint8_t buffer[600];
  uint32_t before = sim_tqko_stats().requests;
  EXPECT_EQ(tqspiRecv(0x10, 0, 513, 0, buffer), -1);
  EXPECT_EQ(tqspiRecv(0x10, 0, 0xFFFFFFFF, 0, buffer), -1);
  EXPECT_EQ(tqspiModule0Recv(513, buffer), -1);
  EXPECT_EQ(sim_tqko_stats().requests, before);
  EXPECT_EQ(tqspiRecv(0x10, 0, 512, 0, buffer), 0);
  EXPECT_EQ(tqspiModule0Recv(512, buffer), 0);
  EXPECT_EQ(sim_tqko_transfers().size(), 2u);
}

// Refused calls must leave the SPI mutex free for every other thread.
TEST_F(Tqspi, RefusedTransfersReleaseTheMutex) {
  // Static so that the lambdas below can name it without a capture; only captureless lambdas
  // convert to the plain function pointer in Row.
  static uint8_t buffer[600];
  struct Row {
    const char* what;
    int (*call)();
  } rows[] = {
      {"send null", [] { return tqspiSend(0x10, 2, 0, nullptr); }},
      {"recv null", [] { return tqspiRecv(0x10, 0, 2, 0, nullptr); }},
      {"module0 null", [] { return tqspiModule0Recv(2, nullptr); }},
      {"send failing twice",
       [] {
         // Two failures cover the first attempt and its single retry. With only one armed, the
         // retry would succeed and the row would not be a refused call.
         sim_tqko_fail_next(2, -EIO);
         return tqspiSend(0x10, 1, 0, buffer);
       }},
      {"recv failing twice",
       [] {
         sim_tqko_fail_next(2, -EIO);
         return tqspiRecv(0x10, 0, 1, 0, buffer);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_NE(row.call(), 0);
    std::atomic<int> accessible{-1};
    // The check needs another thread. The thread that holds the SPI mutex may go on using the bus,
    // so a hold left behind by the refused call would not show from this one.
    std::thread([&] { accessible = tqspiAccessibleByThread(); }).join();
    // Fatal on purpose of order: if the mutex were still held, the send below could only repeat
    // the same failure.
    ASSERT_EQ(accessible, 1);  // never blocks: a try-lock
    std::atomic<int> sent{-1};
    std::thread([&] {
      uint8_t b[2] = {0xAB, 0xCD};
      sent = tqspiSend(0x11, 2, 0, b);
    }).join();
    EXPECT_EQ(sent, 0);
  }
  EXPECT_EQ(sim_tqko_sends(0x10).size(), 0u);
  EXPECT_EQ(sim_tqko_sends(0x11).size(), std::size(rows));
}

// One row of the retry test: how many failures to arm, the expected result, the number of
// transfers that reach the log, the request code that is to fail, the call, and the text printed
// with debug on.
struct RetryRow {
  const char* what;
  int failures;
  int result;
  size_t transfers;
  unsigned request;
  int (*call)();
  const char* message;
};

int sendOne() {
  static uint8_t b[2] = {1, 2};
  return tqspiSend(0x20, 2, 0, b);
}
int recvOne() {
  static uint8_t b[2];
  return tqspiRecv(0x20, 0, 2, 0, b);
}
// Builds a list by hand with one entry: a 12-byte record (address 0x20, 2 bytes, flags 0), the
// data at offsets 12 and 13, padding up to the next multiple of 4, and the end code at 16. It is
// rebuilt for each call because sending empties the list.
int captureOne() {
  static uint8_t list[32];
  TqkoCaptureRecord r{0x20, 2, 0};
  std::memcpy(list, &r, sizeof r);
  list[12] = 1;
  list[13] = 2;
  int32_t end = TQKO_CAPTURE_END;
  std::memcpy(list + 16, &end, 4);
  return tqspi_sendCapture(list);
}

TEST_F(Tqspi, OneRetryThenTheSecondAnswerDecides) {
  const RetryRow rows[] = {
      {"send", 1, 0, 1, TQKO_IOC_SPI1SEND_C, sendOne,
       "tqspiSend() error: Data could not be transferred from/to kernel space, retrying...\n"},
      {"send", 2, -1, 0, TQKO_IOC_SPI1SEND_C, sendOne,
       "tqspiSend() error: Data could not be transferred from/to kernel space, retrying...\n"},
      {"recv", 1, 0, 1, TQKO_IOC_SPI1RECV_C, recvOne,
       "tqspiRecv() error: Data could not be transferred from/to kernel space, retrying...\n"},
      {"recv", 2, -1, 0, TQKO_IOC_SPI1RECV_C, recvOne,
       "tqspiRecv() error: Data could not be transferred from/to kernel space, retrying...\n"},
      {"capture list", 1, 0, 1, TQKO_IOC_SENDCAPTURE, captureOne,
       "tqspi_sendCapture() error: Data could not be transferred from/to kernel space, retrying...\n"},
      {"capture list", 2, -1, 0, TQKO_IOC_SENDCAPTURE, captureOne,
       "tqspi_sendCapture() error: Data could not be transferred from/to kernel space, retrying...\n"},
  };
  for (const RetryRow& row : rows) {
    for (bool debug : {false, true}) {
      SCOPED_TRACE(::testing::Message() << row.what << ", " << row.failures << " failures, debug " << debug);
      sim_tqko_clear_log();
      // Only the row's own request code is made to fail, so a different request issued on the way
      // would not use up the armed failures.
      sim_tqko_fail_next(row.failures, -EIO, int(row.request));
      uint32_t before = sim_tqko_stats().requests;
      // Neither expected result is 99, so a call that never ran cannot pass.
      int result = 99;
      std::string out = debugOutput(debug, [&] { result = row.call(); });
      EXPECT_EQ(result, row.result);
      // Both cases take two requests. With one failure armed the second attempt succeeds and logs
      // one transfer; with two armed both fail, nothing is logged and the answer is -1.
      EXPECT_EQ(sim_tqko_stats().requests - before, 2u);  // exactly one retry
      EXPECT_EQ(sim_tqko_transfers().size(), row.transfers);
      EXPECT_EQ(out, debug ? row.message : "");
    }
  }
  // No retry after a success.
  uint32_t before = sim_tqko_stats().requests;
  EXPECT_EQ(sendOne(), 0);
  EXPECT_EQ(sim_tqko_stats().requests - before, 1u);
}

TEST_F(Tqspi, SlaveNameTable) {
  const char* forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
  ASSERT_EQ(std::strlen(forty), 40u);
  tqspi_addSlave(0x10, forty);
  // A name keeps at most 31 characters: the 26 capitals and "abcde" remain of the 40.
  EXPECT_STREQ(tqspi_getSlaveName(0x10), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde");
  // Addresses 0x11 to 0x2F join 0x10, which makes 32 entries and fills the table.
  for (uint32_t a = 1; a < 32; ++a) tqspi_addSlave(0x10 + a, "AD9910");
  tqspi_addSlave(0x99, "dropped");  // the 33rd
  EXPECT_STREQ(tqspi_getSlaveName(0x99), "(unknown)");
  EXPECT_STREQ(tqspi_getSlaveName(0x10 + 31), "AD9910");
  EXPECT_STREQ(tqspi_getSlaveName(0x7F), "(unknown)");
  EXPECT_STREQ(tqspi_getSlaveName(0xFFFFFFFF), "(unknown)");  // the free-entry mark
  tqspi_addSlave(0x10, "second");  // table full: the first name stays
  EXPECT_STREQ(tqspi_getSlaveName(0x10), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde");

  // Every open empties the table.
  tqspiClose();
  // Re-opening is what makes room again; the lookup below finds the old name gone.
  ASSERT_EQ(tqspiOpen(), 0);
  EXPECT_STREQ(tqspi_getSlaveName(0x10), "(unknown)");
  tqspi_addSlave(0x44, "HMC624");
  tqspi_addSlave(0x44, "HMC624 inv LE");
  EXPECT_STREQ(tqspi_getSlaveName(0x44), "HMC624");  // the first entry wins
}

// Several threads send multi-byte transfers at once: every logged transfer
// is one whole buffer, in each thread's order, and no two requests were ever
// inside the device together (the module itself takes no lock).
TEST_F(Tqspi, ConcurrentSendersStayContiguous) {
  constexpr int kThreads = 4;
  constexpr int kSends = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kSends; ++i) {
        uint8_t b[16];
        // Lengths run from 3 to 16, so b is just large enough, and they differ between threads so
        // that a mixed-up transfer would show in its size as well as in its bytes.
        size_t n = 3 + (i + t) % 14;
        // The top two bits carry the thread and the low six a running value. For t = 1, i = 2 the
        // length is 6 and the buffer 42 43 44 45 46 02, which goes out as 02 46 45 44 43 42.
        for (size_t k = 0; k < n; ++k) b[k] = uint8_t(t << 6 | ((i + int(k)) & 0x3F));
        b[n - 1] = uint8_t(i);  // first on the wire: the sequence number
        // Failures are tallied in an atomic and checked once after the join, so one bad run does
        // not flood the output from several threads.
        if (tqspiSend(0x10 + uint32_t(t), uint32_t(n), 0, b) != 0) ++failures;
      }
    });
  }
  // The second bus's receive and IO updates run meanwhile.
  threads.emplace_back([&failures] {
    for (int i = 0; i < 50; ++i) {
      uint8_t b[4];
      if (tqspiModule0Recv(4, b) != 0) ++failures;
      // This request goes directly to the descriptor and not through a tqspi function, so the
      // overlap count below also covers callers that use the device that way.
      rt_dev_ioctl(tqkono, TQKO_IOC_IOUPDATE, uintptr_t{0});
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sim_tqko_stats().overlaps, 0u);

  for (int t = 0; t < kThreads; ++t) {
    auto log = sim_tqko_sends(0x10 + uint32_t(t));
    ASSERT_EQ(log.size(), size_t(kSends));
    for (int i = 0; i < kSends; ++i) {
      size_t n = 3 + (i + t) % 14;
      Bytes want(n);
      // Rebuilds the sender's buffer back to front, as the wire saw it; index 0 is then replaced
      // by the sequence number, matching b[n - 1] above.
      for (size_t k = 0; k < n; ++k) want[n - 1 - k] = uint8_t(t << 6 | ((i + int(k)) & 0x3F));
      want[0] = uint8_t(i);
      ASSERT_EQ(log[size_t(i)].bytes, want) << "thread " << t << " send " << i;
    }
  }
  SimTqkoFilter spi0;
  spi0.kind = SimTqkoEventKind::SpiRecv;
  spi0.bus = 0;
  EXPECT_EQ(sim_tqko_log(spi0).size(), 50u);
}

TEST_F(Tqspi, PinReads) {
  sim_tqko_set_pin(SimTqkoPin::PB11, 1);
  sim_tqko_set_pin(SimTqkoPin::PB31, 1);
  EXPECT_EQ(tqspiReadPinState(TQKO_IOC_RECV_STATUS), 1);
  EXPECT_EQ(tqspiReadPinState(TQKO_IOC_READ_REF_LD), 1);
  EXPECT_EQ(tqspiReadPinState(TQKO_IOC_READ_REF_LD_FILT), 0);
  EXPECT_EQ(tqspiReadPinState(TQKO_IOC_READ_PHSTATUS), 1);
  // A failed request answers -1, never an unwritten value.
  sim_tqko_fail_next(1, -EIO);
  EXPECT_EQ(tqspiReadPinState(TQKO_IOC_READ_PHSTATUS), -1);
  EXPECT_EQ(tqspiReadPinState(0xE001), -1);
  // Four reads succeeded; the failed request and the unknown code 0xE001 leave no pin event.
  EXPECT_EQ(sim_tqko_log({.kind = SimTqkoEventKind::PinRead}).size(), 4u);
}

TEST_F(Tqspi, SecondBusReceive) {
  sim_tqko_set_spi0_responder([](const SimTqkoSpiCall&, std::span<const uint8_t>, std::span<uint8_t> answer) {
    answer[0] = 0x12;
    answer[1] = 0x34;
  });
  uint16_t v = 0;
  EXPECT_EQ(tqspiModule0Recv(2, &v), 0);
  EXPECT_EQ(v, 0x1234);
  sim_tqko_fail_next(1, -EIO);
  // Unlike tqspiRecv(), which retries once and then answers -1, this receive passes the device's
  // error through, so callers must test for nonzero or negative, not for -1.
  EXPECT_EQ(tqspiModule0Recv(2, &v), -EIO);  // the request's own result, no retry
}

TEST_F(Tqspi, LockControl) {
  uint8_t b[1] = {7};
  // This lock is separate from the per-thread one further down: it refuses even the thread that
  // set it, and tqspiAccessibleByThread() answers 0 to that thread too.
  tqspiLock();
  std::string out = debugOutput(true, [&] {
    EXPECT_EQ(tqspiSend(1, 1, 0, b), -1);
    EXPECT_EQ(tqspiRecv(1, 0, 1, 0, b), -1);
  });
  EXPECT_EQ(out, "tqspiSend(): Error: SPI is locked!\ntqspiRecv(): Error: SPI is locked!\n");
  EXPECT_EQ(tqspiAccessibleByThread(), 0);
  tqspiUnlock();
  EXPECT_EQ(tqspiAccessibleByThread(), 1);

  // This thread holds the bus for a series; others are refused, not blocked.
  ASSERT_EQ(tqspiLockForThread(), 0);
  EXPECT_EQ(tqspiSend(2, 1, 0, b), 0);
  // The holder itself still counts as having access, and its send above went through while it held
  // the bus.
  EXPECT_EQ(tqspiAccessibleByThread(), 1);
  int other = 99, accessible = 99;
  std::string otherOut;
  std::thread([&] {
    otherOut = debugOutput(true, [&] { other = tqspiSend(3, 1, 0, b); });
    accessible = tqspiAccessibleByThread();
  }).join();
  EXPECT_EQ(other, -1);
  EXPECT_EQ(accessible, 0);
  EXPECT_EQ(otherOut, "tqspiSend() error: SPI mutex is locked by another thread\n");
  EXPECT_EQ(tqspiMutexLockFailed(), 1);
  EXPECT_EQ(tqspiMutexLockFailed(), 0);  // read clears it

  // A pause lets other threads in without ending the series; the send to address 4 succeeds here
  // although the one to address 3 was refused. Resume comes before the final unlock to keep the
  // calls paired.
  tqspiPauseLockForThread();
  std::thread([&] { other = tqspiSend(4, 1, 0, b); }).join();
  EXPECT_EQ(other, 0);
  tqspiResumeLockForThread();
  tqspiUnlockForThread();
  std::thread([&] { other = tqspiSend(5, 1, 0, b); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(sim_tqko_sends(2).size(), 1u);
  EXPECT_EQ(sim_tqko_sends(3).size(), 0u);
  EXPECT_EQ(sim_tqko_sends(4).size(), 1u);
  EXPECT_EQ(sim_tqko_sends(5).size(), 1u);
}

// The replacements are plain function pointers and cannot carry state, so their calls are counted
// in a variable at namespace scope, which the test sets to zero first.
int altCalls = 0;
int altSend(uint32_t, uint32_t, uint32_t, const void*) { return ++altCalls, 0; }
int altRecv(uint32_t, uint32_t, uint32_t, uint32_t, void*) { return ++altCalls, 0; }

TEST_F(Tqspi, ReplacementTransferFunctions) {
  altCalls = 0;
  std::string out = debugOutput(true, [] {
    tqspiRegisterSendFunction(altSend);
    tqspiRegisterRecvFunction(altRecv);
  });
  EXPECT_EQ(out, "tqspiRegisterSendFunction()\ntqspiRegisterRecvFunction()\n");
  uint8_t b[2] = {};
  EXPECT_EQ(tqspiSend(1, 2, 0, b), 0);
  EXPECT_EQ(tqspiRecv(1, 0, 2, 0, b), 0);
  EXPECT_EQ(altCalls, 2);
  // A registered function takes the place of the device transfer entirely: both calls succeed and
  // the device sees nothing.
  EXPECT_EQ(sim_tqko_transfers().size(), 0u);
  tqspiClose();
  ASSERT_EQ(tqspiOpen(), 0);  // the open clears them
  EXPECT_EQ(tqspiSend(1, 2, 0, b), 0);
  EXPECT_EQ(altCalls, 2);
  EXPECT_EQ(sim_tqko_transfers().size(), 1u);
}

TEST_F(Tqspi, SelectAndDeselect) {
  EXPECT_EQ(tqspiSelectChip(0x35), 0);
  EXPECT_EQ(tqspiDeselectChip(), 0);
  auto log = sim_tqko_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, SimTqkoEventKind::Select);
  EXPECT_EQ(log[0].address, 0x35u);
  EXPECT_EQ(log[1].kind, SimTqkoEventKind::Deselect);
}

// ---- capture ----

int32_t word(const uint8_t* list, size_t at) {
  int32_t v;
  std::memcpy(&v, list + at, 4);
  return v;
}

// With no capture running the delay is really waited out. The virtual clock lets 3000 microseconds
// pass as 3,000,000 ns without slowing the test, and is switched off again for the tests that
// follow.
TEST_F(Tqspi, SpiDelayWaitsWhenNoCaptureTakesIt) {
  xeno_sim_useVirtualClock(1);
  tq_abstime before = tq_abstime_now();
  EXPECT_EQ(tqstuff_delay_us_spi(3000), 0);
  EXPECT_GE(tq_abstime_now() - before, 3000000u);
  xeno_sim_useVirtualClock(0);
}

TEST_F(Tqspi, NothingCapturedGivesZeroMaximum) {
  EXPECT_EQ(tqspi_getMaximumCaptureSize(), 0u);
  EXPECT_EQ(tqspi_getMaximumCaptureSize(), 0u);
  EXPECT_EQ(tqspi_doCapture(0x10, 4, 0, "abcd"), 0);  // no capture running
}

// The third argument of tqspi_startCapture(), 1 here, means that entries are stored and not sent.
// An entry is a 12-byte record plus its data rounded up to a multiple of 4.
TEST_F(Tqspi, CaptureOnlyStoresEntriesAndSendsWhatCanNeverFit) {
  alignas(4) uint8_t list[64];
  // The filler makes sure that the end code found at offset 0 was written by the start and was not
  // there by chance.
  std::memset(list, 0xEE, sizeof list);
  ASSERT_EQ(tqspi_startCapture(list, sizeof list, 1), 0);
  EXPECT_EQ(word(list, 0), TQKO_CAPTURE_END);
  // The reported size includes 12 bytes for the end even though the end code itself takes 4: an
  // empty list counts 12, and the 16-byte entry below brings it to 28.
  EXPECT_EQ(tqspi_getCaptureSize(), 12u);

  const uint8_t four[4] = {1, 2, 3, 4};
  EXPECT_EQ(tqspiSend(0x12, 4, TQKO_SPI_FLAG_CPOL_LOW, four), 0);
  EXPECT_EQ(sim_tqko_log_size(), 0u);  // captured, not sent
  EXPECT_EQ(word(list, 0), 0x12);
  EXPECT_EQ(word(list, 4), 4);
  EXPECT_EQ(word(list, 8), TQKO_SPI_FLAG_CPOL_LOW);
  EXPECT_EQ(Bytes(list + 12, list + 16), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(word(list, 16), TQKO_CAPTURE_END);  // a 16-byte entry, then the end code
  EXPECT_EQ(tqspi_getCaptureSize(), 28u);

  uint8_t sixty[60];
  for (int i = 0; i < 60; ++i) sixty[i] = uint8_t(i);
  // The entry would take 12 + 60 = 72 bytes, more than the whole 64-byte list. The stored entry is
  // flushed before this transfer goes out, which keeps the chips' order of writes.
  EXPECT_EQ(tqspiSend(0x13, 60, 0, sixty), 0);
  auto log = sim_tqko_transfers();
  ASSERT_EQ(log.size(), 2u);
  // The list goes first, then the transfer that can never fit.
  EXPECT_TRUE(log[0].fromCapture);
  EXPECT_EQ(log[0].address, 0x12u);
  EXPECT_EQ(log[0].bytes, (Bytes{4, 3, 2, 1}));
  EXPECT_FALSE(log[1].fromCapture);
  EXPECT_EQ(log[1].address, 0x13u);
  EXPECT_EQ(log[1].bytes.size(), 60u);
  EXPECT_EQ(log[1].bytes.front(), 59);
  EXPECT_EQ(word(list, 0), TQKO_CAPTURE_END);
  EXPECT_EQ(tqspi_getCaptureSize(), 12u);

  EXPECT_EQ(tqspi_stopCapture(), 0);
  // The maximum is a high-water mark: it still holds 28 although the flush brought the current
  // size down to 12. Reading it sets it back to 0.
  EXPECT_EQ(tqspi_getMaximumCaptureSize(), 28u);
  EXPECT_EQ(tqspi_getMaximumCaptureSize(), 0u);
}

TEST_F(Tqspi, FullListIsFlushedBeforeTheNextEntry) {
  alignas(4) uint8_t list[64];
  ASSERT_EQ(tqspi_startCapture(list, sizeof list, 1), 0);
  uint8_t data[20] = {};
  data[0] = 0xA1;
  EXPECT_EQ(tqspiSend(0x21, 20, 0, data), 0);  // 32-byte entry
  data[0] = 0xA2;
  // Each entry takes 12 + 20 = 32 bytes. Two of them would fill all 64 and leave no room for the
  // end code, so the first is sent and the second starts again at offset 0.
  EXPECT_EQ(tqspiSend(0x22, 20, 0, data), 0);  // does not fit behind it: flush first
  auto log = sim_tqko_transfers();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].address, 0x21u);
  EXPECT_EQ(word(list, 0), 0x22);
  EXPECT_EQ(tqspi_stopCapture(), 0);
  EXPECT_EQ(tqspi_sendCapture(list), 0);
  log = sim_tqko_transfers();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].address, 0x22u);
  EXPECT_EQ(log[1].bytes.back(), 0xA2);
  EXPECT_EQ(word(list, 0), TQKO_CAPTURE_END);
  // 32 bytes of entry plus 12 for the end; the flush kept the two entries from adding up.
  EXPECT_EQ(tqspi_getMaximumCaptureSize(), 44u);
}

TEST_F(Tqspi, CaptureAndSendDoesBoth) {
  alignas(4) uint8_t list[64];
  ASSERT_EQ(tqspi_startCapture(list, sizeof list, 0), 0);
  uint8_t b[2] = {1, 2};
  EXPECT_EQ(tqspiSend(0x30, 2, 0, b), 0);
  EXPECT_EQ(sim_tqko_transfers().size(), 1u);
  EXPECT_EQ(word(list, 0), 0x30);
  EXPECT_EQ(tqspi_doCapture(TQKO_CAPTURE_IOUPDATE, 0, 0, nullptr), 0);  // caller performs it too
  // The first entry holds 2 data bytes, 14 in all, and is padded to 16, so the next record starts
  // there.
  EXPECT_EQ(word(list, 16), TQKO_CAPTURE_IOUPDATE);
  EXPECT_EQ(tqspi_stopCapture(), 0);
  // Read only to clear the high-water mark, which would otherwise carry over into a later test.
  tqspi_getMaximumCaptureSize();
}

// A send that can never fit goes out directly; its failure is reported. An
// IO update or delay that can never fit is left to the caller, never sent as
// a transfer.
TEST_F(Tqspi, CaptureDirectPathsReportTheirOutcome) {
  // With 16 bytes even a record without data has no room once 12 are counted for the end, so
  // nothing can be captured in this list.
  alignas(4) uint8_t list[16];
  ASSERT_EQ(tqspi_startCapture(list, sizeof list, 1), 0);
  uint8_t b[8] = {};
  sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1SEND_C);
  EXPECT_EQ(tqspiSend(0x40, 8, 0, b), -1);
  EXPECT_EQ(tqspiSend(0x40, 8, 0, b), 0);
  EXPECT_EQ(tqspi_doCapture(TQKO_CAPTURE_IOUPDATE, 0, 0, nullptr), 0);
  EXPECT_EQ(tqspi_doCapture(TQKO_CAPTURE_DELAY, 0, 100, nullptr), 0);
  auto log = sim_tqko_transfers();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].address, 0x40u);
  EXPECT_EQ(tqspi_stopCapture(), 0);
  tqspi_getMaximumCaptureSize();
  EXPECT_EQ(tqspi_startCapture(list, 3, 1), -200);  // no room for the end code
  EXPECT_EQ(tqspi_startCapture(nullptr, 64, 1), -200);
  // Both refused starts left no capture running, so the answer is 0 and the transfer stays with
  // the caller.
  EXPECT_EQ(tqspi_doCapture(0x40, 1, 0, b), 0);
}

TEST_F(Tqspi, CaptureNestingAndBreaks) {
  alignas(4) uint8_t list[64];
  uint8_t b[1] = {9};
  ASSERT_EQ(tqspi_startCapture(list, sizeof list, 1), 0);
  ASSERT_EQ(tqspi_startCapture(list, sizeof list, 1), 0);  // nested: counted
  EXPECT_EQ(tqspi_stopCapture(), 0);
  EXPECT_EQ(tqspiSend(0x50, 1, 0, b), 0);
  EXPECT_EQ(sim_tqko_transfers().size(), 0u);  // still capturing

  EXPECT_EQ(tqspi_breakCapture(), 0);  // sends the list
  EXPECT_EQ(sim_tqko_transfers().size(), 1u);
  EXPECT_EQ(tqspi_breakCapture(), 0);
  // Answers 0 but is not counted: after the resumes a single stop ends the capture, and the next
  // stop is already one too many.
  EXPECT_EQ(tqspi_startCapture(list, sizeof list, 1), 0);  // refused in a break
  std::string out = debugOutput(true, [] { EXPECT_EQ(tqspi_stopCapture(), -200); });
  EXPECT_EQ(out, "tqspi_stopCapture() error: can't stop capture while in break mode\n");
  EXPECT_EQ(tqspiSend(0x51, 1, 0, b), 0);  // in a break: straight to the device
  EXPECT_EQ(sim_tqko_transfers().size(), 2u);
  EXPECT_EQ(tqspi_resumeCapture(), 0);
  // Breaks are counted like starts, so two breaks need two resumes before entries are captured
  // again.
  EXPECT_EQ(tqspi_resumeCapture(), 0);
  out = debugOutput(true, [] { EXPECT_EQ(tqspi_resumeCapture(), -200); });
  EXPECT_EQ(out, "tqspi_resumeCapture() error: resume exceeds break\n");

  EXPECT_EQ(tqspiSend(0x52, 1, 0, b), 0);  // captured again
  EXPECT_EQ(sim_tqko_transfers().size(), 2u);
  EXPECT_EQ(tqspi_stopCapture(), 0);
  out = debugOutput(true, [] { EXPECT_EQ(tqspi_stopCapture(), -200); });
  EXPECT_EQ(out, "tqspi_stopCapture() error: stop exceeds start\n");
  EXPECT_EQ(word(list, 0), 0x52);  // stopping does not send
  EXPECT_EQ(tqspi_sendCapture(list), 0);
  EXPECT_EQ(sim_tqko_transfers().size(), 3u);
  tqspi_getMaximumCaptureSize();
}

// The list is emptied even when nothing could be sent, so a caller that wants to try again must
// keep its own copy.
TEST_F(Tqspi, SendCaptureEmptiesTheListOnEveryPath) {
  alignas(4) uint8_t list[32];
  auto fill = [&] {
    TqkoCaptureRecord r{0x60, 1, 0};
    std::memcpy(list, &r, sizeof r);
    list[12] = 0x5A;
    int32_t end = TQKO_CAPTURE_END;
    std::memcpy(list + 16, &end, 4);
  };
  fill();
  tqspiLock();
  EXPECT_EQ(tqspi_sendCapture(list), -1);
  tqspiUnlock();
  EXPECT_EQ(word(list, 0), TQKO_CAPTURE_END);
  fill();
  tqspiClose();
  EXPECT_EQ(tqspi_sendCapture(list), -1);
  EXPECT_EQ(word(list, 0), TQKO_CAPTURE_END);
  // An empty list answers 0 even with the device closed, because there is nothing to send.
  EXPECT_EQ(tqspi_sendCapture(list), 0);  // empty list: nothing to do
  EXPECT_EQ(sim_tqko_transfers().size(), 0u);
}

TEST_F(Tqspi, TimerWrappers) {
  EXPECT_EQ(tqspi_spiTimerInit(), 0);
  EXPECT_EQ(tqspi_spiTimerAllocmem(80), 0);
  uint16_t samples[4] = {1, 2, 3, 4};
  EXPECT_EQ(tqspi_spiTimerWritemem(4, 0, samples), 0);
  EXPECT_EQ(tqspi_spiTimerStart(0x05, 2, 1, 0x1234, 4, 1000), 0);
  EXPECT_EQ(tqspi_spiTimerStop(), 0);
  EXPECT_EQ(tqspi_spiTimerFreemem(), 0);
  EXPECT_EQ(tqspi_spiTimerRelease(), 0);
  auto log = sim_tqko_log({.kind = SimTqkoEventKind::Timer});
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[1].value, 80);
  TqkoTimerStartRecord start;
  ASSERT_EQ(log[3].bytes.size(), sizeof start);
  std::memcpy(&start, log[3].bytes.data(), sizeof start);
  // The six arguments do not fill the record in one run: two zero words stand between the third
  // and the fourth argument, and 78 follows the last.
  const uint32_t words[9] = {0x05, 2, 1, 0, 0, 0x1234, 4, 1000, 78};
  EXPECT_EQ(std::memcmp(&start, words, sizeof words), 0);

  // One failure for each of the four calls below. Start and stop use theirs up without reporting
  // it.
  sim_tqko_fail_next(4, -EIO);
  EXPECT_EQ(tqspi_spiTimerInit(), -200);
  EXPECT_EQ(tqspi_spiTimerAllocmem(8), -200);
  EXPECT_EQ(tqspi_spiTimerStart(0x05, 2, 1, 0, 4, 1000), 0);  // start and stop answer 0
  EXPECT_EQ(tqspi_spiTimerStop(), 0);
}

}  // namespace
