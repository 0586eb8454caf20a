// Console link on pipes standing in for standard input and output, with a
// real executor thread.
#include "links/tqconsole.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "scpi/scpi_parser.h"
#include "tests/links/chardev_link_fixture.h"

using namespace chardevtest;

namespace {

constexpr int kWaitMs = 10000;

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// What arrives on fd within timeoutMs, up to n bytes.
std::string readUpTo(int fd, size_t n, int timeoutMs) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// One line (up to its LF) from fd, within timeoutMs.
std::string readLine(int fd, int timeoutMs) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    std::string byte = readUpTo(fd, 1, timeoutMs);
    if (byte.empty()) break;
    line += byte;
  }
  return line;
}

// The console thread on the pipes; stopped (and the real descriptors put
// back) before the executor ends. `realTree`: the command tree instead of the
// fake.
struct ConsoleRig {
  explicit ConsoleRig(bool noInput = false, bool realTree = false) {
    if (realTree) scpi_parser_installIntoExecutor();
    tqconsole_setDescriptors(noInput ? -1 : in.r, out.w);
    executor.emplace(link.list);
    ok = tqconsole_start(&link.rec) == 0;
  }
  ~ConsoleRig() {
    EXPECT_EQ(tqconsole_stop(), 0);
    executor.reset();
    tqconsole_setDescriptors(STDIN_FILENO, STDOUT_FILENO);
  }
  bool say(const std::string& text) { return write(in.w, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }
  FakeTree tree;
  TestLink link{1024, 1024, "Console"};
  Pipe in;
  Pipe out;
  std::optional<ExecutorThread> executor;
  bool ok = false;
};

TEST(TqconsoleLink, AnswersOnStandardOutput) {
  struct Row {
    const char* input;
    std::string output;
  };
  const Row rows[] = {
      {"*IDN?\n", std::string(kIdn) + "\n"},
      {"A?\nB?\n", "<A?>\n<B?>\n"},
      {"A?;B?\n", "<A?>;<B?>\n"},
  };
  ConsoleRig rig;
  ASSERT_TRUE(rig.ok);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    ASSERT_TRUE(rig.say(row.input));
    EXPECT_EQ(readUpTo(rig.out.r, row.output.size(), kWaitMs), row.output);
  }
}

TEST(TqconsoleLink, IdnThroughTheCommandTree) {
  auto savedName = Device_getName;
  auto savedRegisters = Device_getStatusRegisters;
  scpi_parser_context* savedParser = parser;
  scpi_parser_context context{};
  context.device = Device_create();
  Device_init(context.device);
  scpi_parser_init(&context);
  {
    ConsoleRig rig(false, /*realTree=*/true);
    ASSERT_TRUE(rig.ok);
    ASSERT_TRUE(rig.say("*IDN?\n"));
    std::string answer = readLine(rig.out.r, kWaitMs);
    EXPECT_EQ(answer.rfind("Tolvane AG,TQPN3000", 0), 0u) << answer;
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back(), '\n');
    EXPECT_EQ(std::count(answer.begin(), answer.end(), ','), 3) << answer;
  }
  parser = savedParser;
  Device_getName = savedName;
  Device_getStatusRegisters = savedRegisters;
}

// Without standard input (at its end, or none at all, as under CI) the
// console thread parks: it makes no further read, answers nothing more, and
// still stops on request.
TEST(TqconsoleLink, EndOfInputParksTheThread) {
  for (bool noInput : {false, true}) {
    SCOPED_TRACE(noInput ? "no standard input" : "end of file");
    ConsoleRig rig(noInput);
    ASSERT_TRUE(rig.ok);
    if (!noInput) {
      ASSERT_TRUE(rig.say("*IDN?\nX?"));  // a last line without LF does not run
      rig.in.closeWrite();
      EXPECT_EQ(readUpTo(rig.out.r, std::string(kIdn).size() + 1, kWaitMs), std::string(kIdn) + "\n");
    }
    ASSERT_TRUE(waitFor([] { return tqconsole_ended() != 0; }));
    const uint32_t reads = tqconsole_reads();
    EXPECT_GE(reads, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(tqconsole_reads(), reads);
    EXPECT_EQ(readUpTo(rig.out.r, 1, 100), "");
  }
}

TEST(TqconsoleLink, StopsWhileWaitingForInput) {
  ConsoleRig rig;
  ASSERT_TRUE(rig.ok);
  EXPECT_EQ(tqconsole_stop(), 0);
  EXPECT_EQ(tqconsole_reads(), 0u);
  EXPECT_EQ(tqconsole_ended(), 0);
}

}  // namespace
