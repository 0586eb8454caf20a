// GPIB link over the simulated /dev/gpib, with a real executor thread.
#include "links/tqgpib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "links/tq_event_handling.h"
#include "tests/links/chardev_link_fixture.h"

using namespace chardevtest;

namespace {

constexpr int kWaitMs = 10000;

// The controller's reads end at the device's END; the answer read must be
// the whole answer, so END came with its last byte and not before.
TEST(TqgpibLink, EndEndsAProgramMessage) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, bool>> sends;  // bytes, END on the last
    std::string answer;
  };
  const Row rows[] = {
      {"END without LF", {{"*IDN?", true}}, std::string(kIdn) + "\n"},
      {"message across two sends", {{"A?;", false}, {"B?", true}}, "<A?>;<B?>\n"},
      {"LF without END", {{"A?\n", false}}, "<A?>\n"},
      {"END on the final LF", {{"A?\n", true}}, "<A?>\n"},
      {"two messages, END on the second", {{"A?\nB?", true}}, "<A?>\n<B?>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GpibRig rig;
    ASSERT_TRUE(rig.ok);
    for (const auto& [bytes, end] : row.sends) ASSERT_TRUE(rig.dev.send(bytes, end));
    EXPECT_EQ(rig.dev.readMessage(kWaitMs), row.answer);
    for (const SimGpibReadCall& call : rig.dev.reads()) EXPECT_TRUE(call.count & GPIB_FLAG_END);
  }
}

TEST(TqgpibLink, LongAnswerCarriesEndOnItsLastByteOnly) {
  GpibRig rig(64, 32);
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.dev.send("R?20;R?20;R?20", true));
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    if (i) expected += ';';
    for (int j = 0; j < 20; ++j) expected += static_cast<char>('a' + j);
  }
  expected += '\n';
  // Read once the link has written all of it: the device sends END only
  // when its buffer drains.
  ASSERT_TRUE(rig.dev.waitAnswer(expected.size(), kWaitMs));
  std::optional<SimGpibRead> read = rig.dev.read(4096, kWaitMs);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, expected);
  EXPECT_TRUE(read->end);
}

TEST(TqgpibLink, DeviceClearEmptiesTheLink) {
  struct Row {
    const char* name;
    const char* before;
    bool end;
  };
  const Row rows[] = {
      {"half a command", "PART", false},
      {"an unread answer", "R?20", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GpibRig rig;
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.dev.send(row.before, row.end));
    ASSERT_TRUE(rig.dev.waitReaderIdle(kWaitMs));
    if (row.end) {
      ASSERT_TRUE(rig.dev.waitAnswer(21, kWaitMs));
    }
    rig.dev.clear();
    ASSERT_TRUE(waitFor([&] {
      std::vector<int32_t> codes = rig.tree.eventCodes();
      return std::count(codes.begin(), codes.end(), LINK_EVENT_DEVICE_CLEAR) > 0;
    }));
    ASSERT_TRUE(rig.dev.send("Q?", true));
    EXPECT_EQ(rig.dev.readMessage(kWaitMs), "<Q?>\n");
    EXPECT_EQ(rig.tree.eventCodes(), (std::vector<int32_t>{LINK_EVENT_GPIB_CONNECT, LINK_EVENT_DEVICE_CLEAR}));
    for (const std::string& unit : rig.tree.units()) EXPECT_EQ(unit.find("PART"), std::string::npos) << unit;
  }
}

// Every way out of one pass: the buffer lock is free afterwards, a failed
// read leaves the command buffer as it was, and the errno decides the rest.
TEST(TqgpibLink, PassOutcomes) {
  struct Row {
    const char* name;
    int readError;     // the read fails with it (0: the controller sends "B?" with END)
    bool endPending;   // the command buffer holds "A?" whose END the executor has not seen
    int32_t result;
    bool cleared;
    int32_t fill;      // command bytes left
    const char* answer;
  };
  const Row rows[] = {
      {"read fails", EIO, false, 0, false, 3, nullptr},
      {"read interrupted", EINTR, false, 0, false, 3, nullptr},
      {"device clear", ECANCELED, false, 0, true, 0, nullptr},
      {"device fault", EFAULT, false, -1, false, 3, nullptr},
      {"answered", 0, false, 0, false, 0, "<B?>\n"},
      {"END mark pending: no read, the pass runs it", 0, true, 0, false, 0, "<A?>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GpibRig rig(64, 64, false, /*threaded=*/false);
    ASSERT_TRUE(rig.ok);
    char* at = nullptr;
    ASSERT_GE(tqcommOpenCmd(&rig.link.rec, &at), 3);
    std::memcpy(at, row.endPending ? "A?" : "AB;", row.endPending ? 2 : 3);
    if (row.endPending) tqcommEndCmd(&rig.link.rec, 2);
    tqcommCloseCmd(&rig.link.rec, row.endPending ? 2 : 3);
    if (row.readError) rig.dev.failReads(row.readError, 1);
    if (!row.readError && !row.endPending) {
      ASSERT_TRUE(rig.dev.send("B?", true));
    }

    EXPECT_EQ(tqgpib_handle(&rig.state, &rig.link.rec), row.result);
    EXPECT_TRUE(rig.link.bufferLockFree());
    EXPECT_EQ(rig.link.rec.cmdFill, row.fill);
    std::vector<int32_t> codes = rig.tree.eventCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), LINK_EVENT_DEVICE_CLEAR), row.cleared ? 1 : 0);
    EXPECT_EQ(rig.dev.readCalls(), row.endPending ? 0u : 1u);
    if (row.answer)
      EXPECT_EQ(rig.dev.readMessage(kWaitMs), row.answer);
    else
      EXPECT_EQ(rig.dev.pendingAnswer(), 0u);
  }
}

// The GPIB thread calls its pass again whatever it answered; a device whose
// reads keep failing (even with EFAULT) must not make that a spin.
TEST(TqgpibLink, FailingReadsBackOff) {
  for (int error : {EIO, EFAULT}) {
    SCOPED_TRACE(error);
    GpibRig rig;
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.dev.waitReaderIdle(kWaitMs));
    rig.dev.failReads(error, -1);
    const uint32_t before = rig.dev.readCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(rig.dev.readCalls() - before, 10u);
    rig.dev.failReads(0, 0);
    ASSERT_TRUE(rig.dev.send("*IDN?", true));
    EXPECT_EQ(rig.dev.readMessage(kWaitMs), std::string(kIdn) + "\n");
  }
}

TEST(TqgpibLink, OpenFailsWithoutTheDevice) {
  tqchardev_link state = TQCHARDEV_LINK_INITIALIZER;
  state.connected = 1;
  EXPECT_EQ(tqgpib_open(&state, "/dev/gpib"), -1);
  EXPECT_EQ(state.fd, -1);
  EXPECT_EQ(state.connected, 0);
  destroyState(&state);
}

}  // namespace
