// Front-panel link over the simulated /dev/tqhc: the identification in both
// panel forms and without a panel, request service with the port routing of
// the touch panel, answers longer than the link's buffer, the device's end,
// and notices written while requests are served.
#include "links/tqhc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_tqhc.h"
#include "tests/links/chardev_link_fixture.h"

using namespace chardevtest;

void PrintTo(const SimTqhcLine& line, std::ostream* os) {
  *os << (line.port ? line.port : '0') << ":\"" << line.text << '"';
}

namespace {

constexpr int kWaitMs = 10000;

// A heap record: its locks never share an address with an earlier test's.
struct State {
  State() { Tqhc_init(state.get()); }
  ~State() {
    pthread_mutex_destroy(&state->mutex);
    pthread_mutex_destroy(&state->threadLock);
    pthread_cond_destroy(&state->threadCond);
  }
  tqhc_state* operator->() { return state.get(); }
  tqhc_state* get() { return state.get(); }
  std::unique_ptr<tqhc_state> state = std::make_unique<tqhc_state>();
};

// The panel link "HC Front Panel" (256, 256) with the fake tree, its
// executor and, once opened, the front-panel thread.
struct PanelRig {
  explicit PanelRig(SimTqhcKind kind, char idnPort = '1') : link(256, 256, "HC Front Panel") {
    panel.setKind(kind);
    panel.setIdentificationPort(idnPort);
    if (panel.install("/dev/tqhc") != 0) return;
    executor.emplace(link.list);
    if (Tqhc_open(state.get(), "/dev/tqhc", 0) != 0) return;
    panel.clearLog();
    ok = Tqhc_start(state.get(), &link.rec) == 0;
  }
  ~PanelRig() {
    EXPECT_EQ(Tqhc_stop(state.get()), 0);
    executor.reset();
    Tqhc_close(state.get());
    panel.uninstall();
  }
  // The panel sends `request` from `port` and waits for `lines` more lines.
  bool ask(char port, const std::string& request, size_t lines = 1) {
    const size_t before = panel.lines().size();
    panel.inject(port, request);
    return panel.waitLines(before + lines, kWaitMs);
  }
  FakeTree tree;
  SimTqhc panel;
  TestLink link;
  State state;
  std::optional<ExecutorThread> executor;
  bool ok = false;
};

std::string entryText(const SimTqhcEntry& e) {
  if (e.ioctl) {
    char text[16];
    std::snprintf(text, sizeof text, "ioctl %X", e.request);
    return text;
  }
  return std::string("write ") + (e.port ? e.port : '0') + " " + e.bytes;
}

std::vector<std::string> logText(const SimTqhc& panel) {
  std::vector<std::string> out;
  for (const SimTqhcEntry& e : panel.log()) out.push_back(entryText(e));
  return out;
}

TEST(TqhcOpen, IdentifiesThePanelForm) {
  struct Row {
    const char* name;
    SimTqhcKind kind;
    char idnPort;
    const char* reply;  // replaces the panel's own when given
    char port;
    std::vector<std::string> log;
  };
  const Row rows[] = {
      {"plain panel", SimTqhcKind::Plain, '1', nullptr, 0, {"ioctl E006", "write 0 *IDN?\n", "ioctl E003"}},
      {"touch panel on port 2", SimTqhcKind::Touch, '2', nullptr, '2',
       {"ioctl E006", "write 0 *IDN?\n", "ioctl E005"}},
      // 14 characters: the cut after 13 drops the line feed.
      {"touch panel on port 1", SimTqhcKind::Touch, '1', nullptr, '2',
       {"ioctl E006", "write 0 *IDN?\n", "ioctl E005"}},
      {"port byte without line feed", SimTqhcKind::Plain, '1', "2HC0000000000", '2',
       {"ioctl E006", "write 0 *IDN?\n", "ioctl E005"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimTqhc panel;
    panel.setKind(row.kind);
    panel.setIdentificationPort(row.idnPort);
    if (row.reply) panel.setIdentificationReply(row.reply);
    ASSERT_EQ(panel.install("/dev/tqhc"), 0);
    State state;
    ASSERT_EQ(Tqhc_open(state.get(), "/dev/tqhc", 0), 0);
    EXPECT_EQ(state->port, row.port);
    EXPECT_EQ(Tqhc_connected(state.get()), 1);
    EXPECT_EQ(panel.openCount(), 2);  // write-only and read-only
    EXPECT_EQ(logText(panel), row.log);
    Tqhc_close(state.get());
    EXPECT_EQ(panel.openCount(), 0);
    EXPECT_EQ(Tqhc_connected(state.get()), 0);
  }
}

// No panel, a silent panel (the identification read times out) and a wrong
// answer: one attempt each, the link closed, and nothing goes out on it.
TEST(TqhcOpen, WithoutAnAnsweringPanelTheLinkStaysClosed) {
  struct Row {
    const char* name;
    bool installed;
    SimTqhcKind kind;
    const char* reply;
    size_t idnQueries;
  };
  const Row rows[] = {
      {"silent panel", true, SimTqhcKind::Silent, nullptr, 1},
      {"wrong identification", true, SimTqhcKind::Plain, "HC0000000001\n", 1},
      {"no device", false, SimTqhcKind::Plain, nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimTqhc panel;
    panel.setKind(row.kind);
    if (row.reply) panel.setIdentificationReply(row.reply);
    if (row.installed) {
      ASSERT_EQ(panel.install("/dev/tqhc"), 0);
    }
    State state;
    EXPECT_EQ(Tqhc_open(state.get(), "/dev/tqhc", 0), -1);
    EXPECT_EQ(Tqhc_connected(state.get()), 0);
    EXPECT_EQ(state->readFd, -1);
    EXPECT_EQ(state->writeFd, -1);
    EXPECT_EQ(panel.openCount(), 0);
    EXPECT_EQ(panel.lines().size(), row.idnQueries);

    panel.clearLog();
    char byte = 0;
    TestLink link(256, 256, "HC Front Panel");
    EXPECT_EQ(Tqhc_writeAsync(state.get(), 2, "X\n"), -1);
    EXPECT_EQ(Tqhc_read(state.get(), 1, &byte), -1);
    EXPECT_EQ(Tqhc_handle(state.get(), &link.rec), -1);
    EXPECT_TRUE(panel.log().empty());
  }
}

TEST(TqhcOpen, NegativeRetryCountOpensNothing) {
  SimTqhc panel;
  ASSERT_EQ(panel.install("/dev/tqhc"), 0);
  State state;
  EXPECT_EQ(Tqhc_open(state.get(), "/dev/tqhc", -1), -1);
  EXPECT_TRUE(panel.log().empty());
  EXPECT_EQ(panel.openCount(), 0);
}

TEST(TqhcHandle, PlainPanelGetsItsAnswersWithoutPortRequests) {
  PanelRig rig(SimTqhcKind::Plain);
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.ask(0, "*IDN?\n"));
  ASSERT_TRUE(rig.ask(0, "A?;B?\n"));
  ASSERT_EQ(Tqhc_writeAsync(rig.state.get(), 2, "N\n"), 0);
  const std::vector<SimTqhcLine> expected = {{0, kIdn}, {0, "<A?>;<B?>"}, {0, "N"}};
  EXPECT_EQ(rig.panel.lines(), expected);
  for (const SimTqhcEntry& e : rig.panel.log()) EXPECT_FALSE(e.ioctl) << e.request;
}

// Answers go back to the port of their request, notices to port '1'; a port
// request only when the port changes, each before its write.
TEST(TqhcHandle, TouchPanelRoutesAnswersAndNoticesByPort) {
  PanelRig rig(SimTqhcKind::Touch, '2');
  ASSERT_TRUE(rig.ok);
  ASSERT_EQ(rig.state->port, '2');
  struct Step {
    char port;  // 0: a notice
    const char* bytes;
    std::vector<std::string> log;  // what the step adds to the device log
  };
  const Step steps[] = {
      {'2', "A?\n", {"ioctl E007", "write 2 <A?>\n"}},
      {0, "N1\n", {"ioctl E004", "write 1 N1\n"}},
      {'2', "B?\n", {"ioctl E007", "ioctl E005", "write 2 <B?>\n"}},
      {'1', "C?\n", {"ioctl E007", "ioctl E004", "write 1 <C?>\n"}},
      {'1', "D?\n", {"ioctl E007", "write 1 <D?>\n"}},
      {0, "N2\n", {"write 1 N2\n"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bytes);
    rig.panel.clearLog();
    if (step.port == 0) {
      ASSERT_EQ(Tqhc_writeAsync(rig.state.get(), static_cast<int32_t>(std::strlen(step.bytes)), step.bytes), 0);
    } else {
      ASSERT_TRUE(rig.ask(step.port, step.bytes));
    }
    EXPECT_EQ(logText(rig.panel), step.log);
  }
}

TEST(TqhcHandle, LongAnswerGoesOutInSeveralWritesToOnePort) {
  PanelRig rig(SimTqhcKind::Touch, '2');
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.ask('1', "R?200;R?200;R?200\n"));
  std::string one;
  for (int i = 0; i < 200; ++i) one.push_back(static_cast<char>('a' + i % 26));
  const std::string expected = one + ";" + one + ";" + one;
  const std::vector<SimTqhcLine> lines = {{'1', expected}};
  EXPECT_EQ(rig.panel.lines(), lines);
  size_t writes = 0;
  for (const SimTqhcEntry& e : rig.panel.log()) {
    if (e.ioctl) continue;
    ++writes;
    EXPECT_EQ(e.port, '1');
  }
  EXPECT_GE(writes, 3u);  // 603 bytes through a 256-byte answer buffer
}

// The device's end (a read of 0) ends the thread and closes the link instead
// of spinning through the executor.
TEST(TqhcHandle, DeviceEndClosesTheLink) {
  PanelRig rig(SimTqhcKind::Plain);
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(rig.ask(0, "A?\n"));
  rig.panel.hangUp();
  ASSERT_TRUE(waitFor([&] { return Tqhc_connected(rig.state.get()) == 0; }, kWaitMs));
  EXPECT_EQ(rig.panel.openCount(), 0);
  EXPECT_EQ(rig.tree.units(), std::vector<std::string>{"A?"});
  EXPECT_EQ(Tqhc_writeAsync(rig.state.get(), 2, "N\n"), -1);
}

// Notices from another thread while the panel's requests are served: every
// line whole and on its port, answers in order; after the link closed no
// notice is written.
TEST(TqhcHandle, NoticesNeverMixWithAnswers) {
  PanelRig rig(SimTqhcKind::Touch, '2');
  ASSERT_TRUE(rig.ok);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread notices([&] {
    // Below the panel log's limit.
    while (!stop.load() && sent.load() < 1000) {
      if (Tqhc_writeAsync(rig.state.get(), 7, "NOTICE\n") == 0) sent.fetch_add(1);
      std::this_thread::yield();
    }
  });
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    const std::string request = "Q" + std::to_string(i) + "?\n";
    rig.panel.inject(i % 3 == 0 ? '1' : '2', request);
    ASSERT_TRUE(waitFor(
        [&] {
          for (const SimTqhcLine& l : rig.panel.lines())
            if (l.text == "<Q" + std::to_string(i) + "?>") return true;
          return false;
        },
        kWaitMs));
  }
  ASSERT_EQ(Tqhc_stop(rig.state.get()), 0);  // closes the link
  stop.store(true);
  notices.join();

  int answers = 0;
  int noticeLines = 0;
  for (const SimTqhcLine& l : rig.panel.lines()) {
    if (l.text == "NOTICE") {
      EXPECT_EQ(l.port, '1');
      ++noticeLines;
      continue;
    }
    ASSERT_EQ(l.text, "<Q" + std::to_string(answers) + "?>");
    EXPECT_EQ(l.port, answers % 3 == 0 ? '1' : '2') << l.text;
    ++answers;
  }
  EXPECT_EQ(answers, kRequests);
  EXPECT_EQ(noticeLines, sent.load());
  EXPECT_EQ(Tqhc_writeAsync(rig.state.get(), 7, "NOTICE\n"), -1);
}

}  // namespace
