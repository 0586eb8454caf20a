// USB link over the simulated /dev/usbtmc, with a real executor thread.
#include "links/tqusb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/device_fptrs.h"
#include "links/tq_event_handling.h"
#include "scpi/scpi_execute.h"
#include "tests/links/chardev_link_fixture.h"

using namespace chardevtest;

namespace {

constexpr int kWaitMs = 10000;

// The fake tree's reply to "R?<n>".
std::string letters(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// "R?<n>" units joined by ';' and the one answer they give.
struct Query {
  std::string message;
  std::string answer;
};
Query repliesOf(int units, int length) {
  Query q;
  for (int i = 0; i < units; ++i) {
    q.message += (i ? ";R?" : "R?") + std::to_string(length);
    q.answer += (i ? ";" : "") + letters(length);
  }
  q.message += "\n";
  q.answer += "\n";
  return q;
}

TEST(TqusbLink, IdnQueryIsAnsweredAsOneMessage) {
  UsbRig rig;
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.dev.send("*IDN?\n"));
  std::vector<SimUsbtmcTransfer> transfers;
  EXPECT_EQ(rig.dev.readMessage(kWaitMs, &transfers), std::string(kIdn) + "\n");
  ASSERT_EQ(transfers.size(), 1u);
  ASSERT_EQ(rig.dev.writes().size(), 1u);
  EXPECT_FALSE(rig.dev.writes()[0].more);
}

struct LongRow {
  const char* name;
  int32_t cmdCapacity;
  int32_t ansCapacity;
  int units;
  int length;
  size_t writeLimit;  // 0: the device takes whole writes
};

// An answer longer than the link's answer buffer leaves in chunks; the host
// must still see one message, EOM only on its last transfer. Every write
// carries MORE but those of the last chunk (when the device takes less than
// asked, the module keeps the message open by itself).
TEST(TqusbLink, LongAnswerArrivesAsOneMessage) {
  const LongRow rows[] = {
      {"small link buffer", 64, 32, 5, 20, 0},
      {"beyond the device's 2048-byte buffer", 1024, 1024, 3, 1000, 0},
      {"partial writes", 64, 32, 3, 20, 7},
  };
  for (const LongRow& row : rows) {
    SCOPED_TRACE(row.name);
    UsbRig rig(row.cmdCapacity, row.ansCapacity);
    ASSERT_TRUE(rig.ok);
    rig.dev.limitWrites(row.writeLimit);
    Query q = repliesOf(row.units, row.length);
    ASSERT_TRUE(rig.dev.send(q.message));
    std::vector<SimUsbtmcTransfer> transfers;
    std::optional<std::string> message = rig.dev.readMessage(kWaitMs, &transfers, 512);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, q.answer);
    for (size_t i = 0; i + 1 < transfers.size(); ++i) EXPECT_FALSE(transfers[i].eom) << "transfer " << i;

    // The host may hold the last bytes before the firmware's write returns.
    std::vector<SimUsbtmcWrite> writes;
    waitFor([&] {
      writes = rig.dev.writes();
      ssize_t taken = 0;
      for (const SimUsbtmcWrite& w : writes) taken += w.result;
      return taken == static_cast<ssize_t>(q.answer.size());
    });
    ASSERT_GE(writes.size(), 2u);
    size_t firstPlain = 0;
    while (firstPlain < writes.size() && writes[firstPlain].more) ++firstPlain;
    ASSERT_LT(firstPlain, writes.size());
    ASSERT_GT(firstPlain, 0u) << "the first chunk must carry MORE";
    for (size_t i = firstPlain; i < writes.size(); ++i) EXPECT_FALSE(writes[i].more) << "write " << i;
    // The plain writes are the last chunk alone (split where the device took
    // less than asked).
    ssize_t lastChunk = 0;
    for (size_t i = firstPlain; i < writes.size(); ++i) lastChunk += writes[i].result;
    EXPECT_EQ(lastChunk, static_cast<ssize_t>(writes[firstPlain].count));
    ssize_t taken = 0;
    for (const SimUsbtmcWrite& w : writes) taken += w.result;
    EXPECT_EQ(taken, static_cast<ssize_t>(q.answer.size()));
  }
}

int clearCalls = 0;  // under the device access lock only
int32_t countClear(DeviceRecord*) {
  ++clearCalls;
  return 0;
}

// A device clear from the host (the link's read fails with ECANCELED) empties
// the link: a half-received command and an answer the host never fetched are
// both gone, and the device's clear operation runs.
TEST(TqusbLink, DeviceClearEmptiesTheLink) {
  struct Row {
    const char* name;
    const char* before;  // sent before the clear
    bool answered;       // the clear comes once the answer is written
  };
  const Row rows[] = {
      {"half a command", "PART", false},
      {"an unread answer", "R?20\n", true},
  };
  auto savedClear = Device_clear;
  Device_clear = countClear;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clearCalls = 0;
    UsbRig rig(1024, 1024, /*realEvents=*/true);
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.dev.send(row.before));
    ASSERT_TRUE(rig.dev.waitReaderIdle(kWaitMs));
    // The reader may wait again before the executor has answered.
    if (row.answered) {
      ASSERT_TRUE(waitFor([&] {
        const std::vector<SimUsbtmcWrite> w = rig.dev.writes();
        return !w.empty() && w.back().result > 0;
      }));
    }
    rig.dev.clear();
    ASSERT_TRUE(waitFor([&] {
      std::vector<int32_t> codes = rig.tree.eventCodes();
      return std::count(codes.begin(), codes.end(), LINK_EVENT_DEVICE_CLEAR) > 0;
    }));
    ASSERT_TRUE(rig.dev.send("Q?\n"));
    EXPECT_EQ(rig.dev.readMessage(kWaitMs), "<Q?>\n");
    EXPECT_EQ(rig.tree.eventCodes(), (std::vector<int32_t>{LINK_EVENT_USB_CONNECT, LINK_EVENT_DEVICE_CLEAR}));
    openSynchronousDeviceAccess();
    EXPECT_EQ(clearCalls, 1);
    global_activeLinks = 0;
    closeSynchronousDeviceAccess();
    for (const std::string& unit : rig.tree.units()) EXPECT_EQ(unit.find("PART"), std::string::npos) << unit;
  }
  Device_clear = savedClear;
}

// Every way out of one pass: the buffer lock is free afterwards and the
// command bytes are as the outcome says.
TEST(TqusbLink, PassOutcomes) {
  struct Row {
    const char* name;
    int readError;   // the read fails with it (0: the host's "A?\n" is read)
    int writeError;  // the answer's write fails with it
    int32_t result;
    bool cleared;    // a device clear ran
  };
  const Row rows[] = {
      {"read fails", EIO, 0, 0, false},
      {"read interrupted", EINTR, 0, 0, false},
      {"device clear on read", ECANCELED, 0, 0, true},
      {"device fault halts", EFAULT, 0, -1, false},
      {"answered", 0, 0, 0, false},
      {"device clear on write", 0, ECANCELED, 0, true},
      {"write fails", 0, EIO, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UsbRig rig(64, 64, false, /*threaded=*/false);
    ASSERT_TRUE(rig.ok);
    ASSERT_EQ(tqcommWriteCmd(&rig.link.rec, "AB", 2), 2);  // half a command waiting
    if (row.readError)
      rig.dev.failReads(row.readError, 1);
    else
      ASSERT_TRUE(rig.dev.send(";A?\n"));
    if (row.writeError) rig.dev.failWrites(row.writeError, 1);

    EXPECT_EQ(tqusb_handle(&rig.state, &rig.link.rec), row.result);
    EXPECT_TRUE(rig.link.bufferLockFree());
    std::vector<int32_t> codes = rig.tree.eventCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), LINK_EVENT_DEVICE_CLEAR), row.cleared ? 1 : 0);
    if (row.readError) {
      EXPECT_EQ(rig.link.rec.cmdFill, row.cleared ? 0 : 2);
      EXPECT_EQ(rig.dev.writes().size(), 0u);
    } else {
      EXPECT_EQ(rig.link.rec.cmdFill, 0);
      if (!row.writeError) {
        EXPECT_EQ(rig.dev.readMessage(kWaitMs), "<A?>\n");
      }
    }
  }
}

// A device whose reads keep failing must not keep the thread spinning: it
// backs off between attempts (an upper bound only, so a slow machine cannot
// fail it), and serves the host again once the device recovers.
TEST(TqusbLink, FailingReadsBackOff) {
  UsbRig rig;
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.dev.waitReaderIdle(kWaitMs));
  rig.dev.failReads(EIO, -1);
  const uint32_t before = rig.dev.readCalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(rig.dev.readCalls() - before, 10u);
  rig.dev.failReads(0, 0);
  ASSERT_TRUE(rig.dev.send("*IDN?\n"));
  EXPECT_EQ(rig.dev.readMessage(kWaitMs), std::string(kIdn) + "\n");
}

TEST(TqusbLink, DeviceFaultHaltsTheThread) {
  UsbRig rig;
  ASSERT_TRUE(rig.ok);
  rig.dev.failReads(EFAULT, 1);
  rig.dev.send("*IDN?\n");
  ASSERT_TRUE(waitFor([&] { return threadDone(&rig.state); }));
  EXPECT_FALSE(rig.dev.request(64, 200).has_value());
}

TEST(TqusbLink, OpenFailsWithoutTheDevice) {
  tqchardev_link state = TQCHARDEV_LINK_INITIALIZER;
  state.activityCountdown = 2;
  state.connected = 1;
  EXPECT_EQ(tqusb_open(&state, "/dev/usbtmc"), -1);
  EXPECT_EQ(state.fd, -1);
  EXPECT_EQ(state.connected, 0);
  EXPECT_EQ(state.activityCountdown, 0);
  char byte;
  EXPECT_EQ(tqusb_read(&state, 1, &byte), -1);
  destroyState(&state);
}

}  // namespace
