// The raw SCPI socket on loopback with a real executor thread and a stand-in
// command tree (the instrument's tree for the error queue); the legacy
// transfers over a socket pair; the own address.
#include "links/tqsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/staged_file.h"
#include "frame/tqstuff.h"
#include "links/tq_event_handling.h"
#include "platform/netif.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_parser.h"
#include "tests/support/test_support.h"

namespace {

bool waitFor(const std::function<bool()>& pred, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- stand-in command tree (runs in the executor thread) ----

std::mutex eventsLock;
std::vector<int32_t> eventLog;
std::vector<int32_t> errorLog;  // executor thread only
tqsocket_state* serving = nullptr; // the server under test, for RESET?
std::vector<uint8_t> sendPayload(1 << 20, 'z');
std::atomic<size_t> receivesStarted{0};

void recordEvent(scpi_link_record* /*link*/, int32_t code) {
  std::lock_guard<std::mutex> lock(eventsLock);
  eventLog.push_back(code);
}

std::vector<int32_t> events() {
  std::lock_guard<std::mutex> lock(eventsLock);
  return eventLog;
}

size_t countEvents(int32_t code) {
  size_t n = 0;
  for (int32_t e : events()) n += e == code ? 1 : 0;
  return n;
}

void pushError(int32_t code) {
  if (code) errorLog.push_back(code);
}

// A list that never ends: chunks of "1,1,1..." until the link is cleared.
int32_t endlessList(scpi_link_record* /*link*/, char* /*unit*/, char* answer, int32_t room, int32_t, int32_t) {
  int32_t n = 0;
  while (n + 2 <= room) {
    answer[n++] = '1';
    answer[n++] = ',';
  }
  return n;
}

int32_t reply(char* answer, int32_t room, const std::string& text) {
  int32_t n = static_cast<int32_t>(text.size()) < room ? static_cast<int32_t>(text.size()) : room;
  std::memcpy(answer, text.data(), static_cast<size_t>(n));
  answer[n] = 0;
  return n;
}

// "X?" answers "<X?>"; "RESET?" asks the server to drop its client while the
// executor works on the link; "REC #..", "SEND?" and "LIST?" start a block
// receive, a 1 MiB block send and an endless list; "BIG?" answers 1000 bytes,
// "FILE?" sends a file the legacy way; settings answer nothing.
int32_t standInTree(scpi_link_record* link, char* unit, char* answer, int32_t room, int32_t partial, int32_t ignore) {
  if (link->listHook) return link->listHook(link, unit, answer, room, partial, ignore);
  while (*unit == ' ') ++unit;
  std::string u(unit);
  while (!u.empty() && u.back() == ' ') u.pop_back();
  if (u.empty()) return 0;
  if (u == "RESET?") Tqsocket_reset(serving);
  if (u.rfind("REC ", 0) == 0) {
    pushError(scpi_exec_startBdReceive_file(link, "/tolvane/temp/rec", nullptr, nullptr, std::strchr(unit, '#')));
    receivesStarted.fetch_add(1);
    return 0;
  }
  if (u == "SEND?") {
    pushError(scpi_exec_startBdSend_memory(link, static_cast<uint32_t>(sendPayload.size()), sendPayload.data(), nullptr,
                                           nullptr));
    return 0;
  }
  if (u == "LIST?") {
    link->listHook = endlessList;
    return endlessList(link, unit, answer, room, partial, ignore);
  }
  if (u == "BIG?") return reply(answer, room, std::string(1000, 'b'));
  if (u == "FILE?") {
    link->fileOps.sendFile(link->fileOps.context, "/tolvane/temp/file");
    return 0;
  }
  if (u.back() != '?') return 0;
  return reply(answer, room, "<" + u + ">");
}

// ---- a TCP client with bounded reads ----

int connectTo(int32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Connects, retrying while the server has no listening socket yet.
int connectRetry(int32_t port) {
  int fd = -1;
  waitFor([&] { return (fd = connectTo(port)) >= 0; });
  return fd;
}

bool sendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until `lines` LFs have arrived (or EOF, an error, the time-out).
std::string readLines(int fd, int lines) {
  std::string out;
  char buf[256];
  while (lines > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines -= buf[i] == '\n' ? 1 : 0;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the server ended the connection (EOF or reset), reading and
// dropping whatever came before.
bool endedByServer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

class TqsocketServer : public testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(eventsLock);
      eventLog.clear();
    }
    errorLog.clear();
    receivesStarted.store(0);
    scpi_link_initAll(&list_);
    ASSERT_EQ(scpi_link_init(&list_, &link_, 1024, 1024, "Socket Port 18"), 0);
    savedParser_ = parser;
    savedHooks_ = scpi_execute_hooks;
    scpi_execute_hooks.parser = standInTree;
    scpi_execute_hooks.parserError = pushError;
    scpi_execute_hooks.event = recordEvent;
    serving = &server_;
  }

  // The instrument's command tree instead of the stand-in (before start).
  void useCommandTree() {
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
  }

  void TearDown() override {
    EXPECT_EQ(Tqsocket_stop(&server_), 0);
    stopExecutor_.store(true);
    scpi_link_doHandle(nullptr);
    if (executor_.joinable()) executor_.join();
    parser = savedParser_;
    scpi_execute_hooks = savedHooks_;
    if (scpi_exec_receivingBlockData(&link_)) scpi_exec_cancelBlockDataReceive(&link_);
    if (scpi_exec_sendingBlockData(&link_)) scpi_exec_cancelBlockDataSend(&link_);
    scpi_link_destroy(&link_);
    serving = nullptr;
  }

  // Serves `port` (0: any) on loopback; port_ is the port served. Whether
  // the listening socket opened is checked before the thread owns it.
  void start(int32_t port = 0, bool listening = true) {
    server_.bindAddress = INADDR_LOOPBACK;
    server_.retryPauseMs = 20;
    ASSERT_EQ(Tqsocket_open(&server_, port), listening ? 0 : -1);
    ASSERT_EQ(server_.listenFd >= 0, listening);
    port_ = server_.port;
    executor_ = std::thread([this] {
      while (!stopExecutor_.load()) scpi_execute(list_, nullptr, 50);
    });
    ASSERT_EQ(Tqsocket_start(&server_, &link_), 0);
  }

  dfwtest::TempRoot root_;
  scpi_link_record link_{};
  scpi_link_record* list_ = nullptr;
  tqsocket_state server_;
  int32_t port_ = 0;
  scpi_parser_context context_{};
  scpi_parser_context* savedParser_ = nullptr;
  scpi_execute_hooks_record savedHooks_{};
  std::atomic<bool> stopExecutor_{false};
  std::thread executor_;
};

struct ExchangeRow {
  const char* name;
  std::vector<std::string> segments;  // sent one after the other
  int lines;
  std::string expected;
};

std::string queries(int n, const char* prefix, const char* suffix) {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + suffix;
  return out;
}

TEST_F(TqsocketServer, AnswersEveryMessageInOrder) {
  const ExchangeRow rows[] = {
      {"150 messages in one segment, read in pieces", {queries(150, "Q", "?\n")}, 150, queries(150, "<Q", "?>\n")},
      {"two messages in one segment", {"A?\nB?\n"}, 2, "<A?>\n<B?>\n"},
      {"one message in two segments", {"C?;", "D?\n"}, 1, "<C?>;<D?>\n"},
  };
  start();
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  for (const auto& row : rows) {
    for (const auto& s : row.segments) ASSERT_TRUE(sendText(fd, s)) << row.name;
    EXPECT_EQ(readLines(fd, row.lines), row.expected) << row.name;
  }
  ::close(fd);
}

// Reads exactly n bytes (fewer on EOF, an error, the time-out).
std::string readBytes(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Answers longer than a pass's room are gathered and written together; what
// the client receives, and its order, stays the same: also around a legacy
// transfer, which writes the answers of the passes before it first.
TEST_F(TqsocketServer, LongAnswersArriveWholeAndInOrder) {
  const std::string big(1000, 'b');
  const std::string twoBig = big + ";" + big + "\n";
  const std::string block = std::string("\0\0\0\0\0\0\x10\0", 8) + std::string(sendPayload.begin(), sendPayload.end());
  struct Row {
    const char* name;
    std::string send;
    std::string expected;
  };
  const Row rows[] = {
      {"eight 1000-byte replies in one message", "BIG?;BIG?;BIG?;BIG?;BIG?;BIG?;BIG?;BIG?\nA?\n",
       big + ";" + big + ";" + big + ";" + big + ";" + big + ";" + big + ";" + big + ";" + big + "\n<A?>\n"},
      {"a 1 MiB block (binary framing: no LF), more than one write holds", "SEND?\nA?\n", block + "<A?>\n"},
      {"a legacy transfer behind the first pass of a long reply", "BIG?;BIG?;FILE?\nA?\n",
       twoBig.substr(0, 1024) + "file text/\n" + twoBig.substr(1024) + "<A?>\n"},
  };
  root_.write("/tolvane/temp/file", "file text\n");
  start();
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  for (const auto& row : rows) {
    ASSERT_TRUE(sendText(fd, row.send)) << row.name;
    const std::string got = readBytes(fd, row.expected.size());
    EXPECT_EQ(got.size(), row.expected.size()) << row.name;
    EXPECT_TRUE(got == row.expected) << row.name;
  }
  ::close(fd);
}

TEST_F(TqsocketServer, ErrorQueueOfTheCommandTree) {
  useCommandTree();
  start();
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendText(fd, "FOO:BAR\nSYST:ERR?\nSYST:ERR?\n"));
  EXPECT_EQ(readLines(fd, 2), "-113,\"Undefined header\"\n0,\"No error\"\n");
  ::close(fd);
}

// A client that connects while another is served waits, unserved and never
// reset, and is served once the first has gone.
TEST_F(TqsocketServer, OneClientAtATime) {
  start();
  int first = connectTo(port_);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(sendText(first, "A?\n"));
  ASSERT_EQ(readLines(first, 1), "<A?>\n");
  int next = connectTo(port_);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(sendText(next, "B?\n"));
  // The first client is still the one served, and B? was not taken.
  ASSERT_TRUE(sendText(first, "C?\n"));
  ASSERT_EQ(readLines(first, 1), "<C?>\n");
  EXPECT_EQ(countEvents(LINK_EVENT_LAN_CONNECT), 1);

  ::close(first);
  EXPECT_EQ(readLines(next, 1), "<B?>\n");
  ASSERT_TRUE(waitFor([] { return countEvents(LINK_EVENT_LAN_CONNECT) == 2; }));
  EXPECT_EQ(events(), (std::vector<int32_t>{LINK_EVENT_LAN_CONNECT, LINK_EVENT_LAN_DISCONNECT,
                                            LINK_EVENT_LAN_CONNECT}));
  ::close(next);
}

// Clients that connect the moment the previous one closed (before the server
// has read that close) are each served.
TEST_F(TqsocketServer, SequentialClientsAreEachServed) {
  start();
  for (int i = 0; i < 50; ++i) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0) << "cycle " << i;
    const std::string q = "Q" + std::to_string(i) + "?\n";
    ASSERT_TRUE(sendText(fd, q));
    ASSERT_EQ(readLines(fd, 1), "<" + q.substr(0, q.size() - 1) + ">\n") << "cycle " << i;
    ::close(fd);
  }
}

TEST_F(TqsocketServer, ReadOfZeroEndsTheConnection) {
  start();
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendText(fd, "A?\n"));
  ASSERT_EQ(readLines(fd, 1), "<A?>\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(endedByServer(fd));
  ::close(fd);
  ASSERT_TRUE(waitFor([] { return countEvents(LINK_EVENT_LAN_DISCONNECT) == 1; }));

  int next = connectRetry(port_);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(sendText(next, "B?\n"));
  EXPECT_EQ(readLines(next, 1), "<B?>\n");
  ::close(next);
}

// A client that leaves in the middle of a transfer: its link is emptied
// before the next client is served, so that client's commands run normally
// instead of feeding (or waiting behind) the old transfer. The device is not
// cleared (no event): other clients' work goes on.
TEST_F(TqsocketServer, LostClientEmptiesItsLinkOnly) {
  struct Row {
    const char* name;
    const char* input;
    size_t readFirst;  // answer bytes the client takes before it leaves
  };
  const Row rows[] = {
      {"block receive", "REC #15ab", 0},
      {"block send", "SEND?\n", 4096},
      {"list streaming", "LIST?\n", 4096},
  };
  start();
  size_t disconnects = 0;
  for (const auto& row : rows) {
    int fd = connectRetry(port_);
    ASSERT_GE(fd, 0) << row.name;
    ASSERT_TRUE(sendText(fd, row.input)) << row.name;
    std::string got;
    char buf[1024];
    while (got.size() < row.readFirst) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << row.name;
      got.append(buf, static_cast<size_t>(n));
    }
    if (row.readFirst == 0) {
      ASSERT_TRUE(waitFor([&] { return receivesStarted.load() == 1; })) << row.name;
    }
    ::close(fd);
    ++disconnects;
    ASSERT_TRUE(waitFor([&] { return countEvents(LINK_EVENT_LAN_DISCONNECT) == disconnects; })) << row.name;
    EXPECT_EQ(countEvents(LINK_EVENT_DEVICE_CLEAR), 0u) << row.name;

    int next = connectRetry(port_);
    ASSERT_GE(next, 0) << row.name;
    ASSERT_TRUE(sendText(next, "A?\n")) << row.name;
    EXPECT_EQ(readLines(next, 1), "<A?>\n") << row.name;
    ::close(next);
    ++disconnects;
    ASSERT_TRUE(waitFor([&] { return countEvents(LINK_EVENT_LAN_DISCONNECT) == disconnects; })) << row.name;
  }
  EXPECT_FALSE(root_.exists("/tolvane/temp/rec"));
}

TEST_F(TqsocketServer, ResetDropsTheClient) {
  struct Row {
    const char* name;
    const char* input;  // empty: the client stays idle and the test resets
  };
  const Row rows[] = {
      {"idle client", ""},
      {"reset while the executor works on the link", "RESET?\n"},
  };
  start();
  for (const auto& row : rows) {
    int fd = connectRetry(port_);
    ASSERT_GE(fd, 0) << row.name;
    ASSERT_TRUE(sendText(fd, "A?\n"));
    ASSERT_EQ(readLines(fd, 1), "<A?>\n") << row.name;
    if (*row.input) {
      ASSERT_TRUE(sendText(fd, row.input));
    } else {
      Tqsocket_reset(&server_);
    }
    EXPECT_TRUE(endedByServer(fd)) << row.name;
    ::close(fd);
  }
  int fd = connectRetry(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendText(fd, "B?\n"));
  EXPECT_EQ(readLines(fd, 1), "<B?>\n");
  ::close(fd);
}

// A listening socket on loopback that holds `port` (0: any) until closed.
int holdPort(int32_t port, int32_t* bound = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

TEST_F(TqsocketServer, BindFailureLeavesTheSocketClosedAndRetries) {
  int32_t port = 0;
  int blocker = holdPort(0, &port);
  ASSERT_GE(blocker, 0);
  start(port, false);
  EXPECT_EQ(port_, port);
  ::close(blocker);
  int fd = connectRetry(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendText(fd, "A?\n"));
  EXPECT_EQ(readLines(fd, 1), "<A?>\n");
  ::close(fd);
}

TEST_F(TqsocketServer, PrivilegedPortFallsBackWithARedirect) {
  // A port below 1024 that this process cannot bind (held by a blocker when
  // running as root), whose fallback port is free.
  int32_t low = -1;
  int blocker = -1;
  for (int32_t p = 1000; p > 900 && low < 0; --p) {
    int probe = holdPort(p + 2000);
    if (probe < 0) continue;
    ::close(probe);
    blocker = holdPort(p);
    if (blocker >= 0 || errno == EACCES) low = p;
  }
  ASSERT_GT(low, 0);
  server_.bindAddress = INADDR_LOOPBACK;
  EXPECT_EQ(Tqsocket_open(&server_, low), 0);
  EXPECT_EQ(server_.port, low + 2000);
  EXPECT_GE(server_.listenFd, 0);
  const std::string redirect = "iptables -t nat -A PREROUTING -p tcp --dport " + std::to_string(low) +
                               " -j REDIRECT --to-ports " + std::to_string(low + 2000) + "\n";
  EXPECT_EQ(root_.commands(), redirect);
  if (blocker >= 0) ::close(blocker);
}

// ---- legacy transfers over a socket pair ----

class TqsocketLegacy : public testing::Test {
 protected:
  void SetUp() override {
    openPair();
    state_.legacyTimeoutMs = 200;
  }
  void openPair() {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    timeval tv{10, 0};
    ::setsockopt(pair_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    state_.connFd = pair_[0];
  }
  void TearDown() override {
    ::close(pair_[0]);
    if (pair_[1] >= 0) ::close(pair_[1]);
  }
  // Everything the peer has received so far.
  std::string peerReceived() {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(pair_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // A receive into the calibration file as the legacy commands run it: staged
  // beside it, committed when complete.
  int32_t receiveCalibration(bool drop = false) {
    staged_file f;
    staged_file_init(&f);
    tqstuffWriteTq();
    if (!drop) {
      EXPECT_EQ(staged_file_begin(&f, "/tolvane/dev/calibration.csv"), 0);
    }
    int32_t result = Tqsocket_rcmReceiveFile(&state_, drop ? nullptr : &f);
    if (result == 0)
      result = staged_file_commit(&f, nullptr, nullptr);
    else
      staged_file_rollback(&f);
    tqstuffProtectTq();
    return result;
  }

  dfwtest::TempRoot root_;
  tqsocket_state state_;
  int pair_[2] = {-1, -1};
};

std::string pattern(size_t n, size_t lineFeedAt = std::string::npos) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  if (lineFeedAt < n) s[lineFeedAt] = '\n';
  return s;
}

TEST_F(TqsocketLegacy, SendFile) {
  struct Row {
    const char* name;
    bool present;
    std::string content;
    std::string expected;
  };
  const Row rows[] = {
      {"final line feed dropped", true, "a;b\n", "a;b/\n"},
      {"last byte kept", true, "a;b", "a;b/\n"},
      {"300 bytes in order", true, pattern(300), pattern(300) + "/\n"},
      {"line feed at the end of the first chunk", true, pattern(129, 127), pattern(129, 127) + "/\n"},
      {"final line feed on a chunk boundary", true, pattern(256, 255), pattern(255) + "/\n"},
      {"inner line feeds kept", true, "x\n\ny\n", "x\n\ny/\n"},
      {"empty file", true, "", "/\n"},
      {"missing file", false, "", "/\n"},
  };
  for (const auto& row : rows) {
    root_.remove("/tolvane/dev/calibration.csv");
    if (row.present) root_.write("/tolvane/dev/calibration.csv", row.content);
    EXPECT_EQ(Tqsocket_rcmSendFile(&state_, "/tolvane/dev/calibration.csv"), 0) << row.name;
    EXPECT_EQ(peerReceived(), row.expected) << row.name;
  }
  EXPECT_EQ(Tqsocket_rcmSendFile(&state_, nullptr), 0) << "no file named";
  EXPECT_EQ(peerReceived(), "/\n") << "no file named";
}

TEST_F(TqsocketLegacy, ReceiveFile) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;  // each sent after the previous one was acknowledged
    enum { Nothing, CloseWrite, Silence } then;
    bool drop;  // no file: the text is consumed and dropped
    int32_t result;
    std::string stored;  // the file afterwards
    int acks;            // "/\n" the peer receives in all
  };
  const Row rows[] = {
      {"slash ends the transfer, the rest is dropped", {"x;y/more"}, Row::Nothing, false, 0, "x;y\n", 1},
      {"chunks joined", {"abc", "def/"}, Row::Nothing, false, 0, "abcdef\n", 2},
      {"301 bytes read in chunks of 128", {pattern(300) + "/"}, Row::Nothing, false, 0, pattern(300) + "\n", 3},
      {"peer closes: old file kept", {"abc"}, Row::CloseWrite, false, -1, "old\n", 2},
      {"peer silent: time-out, old file kept", {"abc"}, Row::Silence, false, -1, "old\n", 2},
      {"no file: the text is taken and dropped", {"abc", "def/"}, Row::Nothing, true, -1, "old\n", 2},
  };
  for (const auto& row : rows) {
    root_.write("/tolvane/dev/calibration.csv", "old\n");
    std::string acks;  // taken by the peer while it sends
    std::thread peer([&] {
      for (const auto& c : row.chunks) {
        if (!sendText(pair_[1], c)) return;
        char ack[2];
        if (::recv(pair_[1], ack, 2, MSG_WAITALL) != 2) return;
        acks.append(ack, 2);
      }
      if (row.then == Row::CloseWrite) ::shutdown(pair_[1], SHUT_WR);
    });
    const int32_t result = receiveCalibration(row.drop);
    peer.join();
    EXPECT_EQ(result, row.result) << row.name;
    EXPECT_EQ(root_.read("/tolvane/dev/calibration.csv"), row.stored) << row.name;
    EXPECT_FALSE(root_.exists("/tolvane/dev/calibration.csv.part")) << row.name;
    std::string expected;
    for (int i = 0; i < row.acks; ++i) expected += "/\n";
    EXPECT_EQ(acks + peerReceived(), expected) << row.name;
    if (row.then == Row::CloseWrite) {
      // A fresh pair for the next row.
      ::close(pair_[0]);
      ::close(pair_[1]);
      openPair();
    }
  }
}

TEST_F(TqsocketLegacy, ReceivedFileMode) {
  ASSERT_TRUE(sendText(pair_[1], "1;2/"));
  ASSERT_EQ(receiveCalibration(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(root_.host("/tolvane/dev/calibration.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(TqsocketLegacy, NoConnection) {
  state_.connFd = -1;
  EXPECT_EQ(Tqsocket_rcmSendFile(&state_, "/tolvane/dev/calibration.csv"), -1);
  EXPECT_EQ(Tqsocket_rcmReceiveFile(&state_, nullptr), -1);
  EXPECT_EQ(root_.commands(), "");
}

// ---- own address ----

// The own address comes from the interface layer: the avahi alias first,
// then eth0, else "0.0.0.0" and -1; the watchdog's change test stores it.
TEST(TqsocketAddress, OwnAddressOfEth0) {
  struct Row {
    const char* name;
    const char* eth0;
    const char* avahi;
    const char* expected;
  };
  const Row rows[] = {
      {"alias first", "10.0.0.2", "169.254.7.8", "169.254.7.8"},
      {"eth0 alone", "10.0.0.2", nullptr, "10.0.0.2"},
      {"no address", nullptr, nullptr, "0.0.0.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NetifFake fake;
    fake.setInterface("lo", "127.0.0.1", "255.0.0.0");
    if (row.eth0) fake.setInterface("eth0", row.eth0, "255.255.255.0");
    if (row.avahi) fake.setInterface("eth0:avahi", row.avahi, "255.255.0.0");
    const bool none = std::strcmp(row.expected, "0.0.0.0") == 0;
    char text[16];
    EXPECT_EQ(TqsocketGetMyAddr(text), none ? -1 : 0);
    EXPECT_STREQ(text, row.expected);

    std::strcpy(currentIpAddress, "0.0.0.0");
    EXPECT_EQ(Tqsocket_hasAddressChanged(text), none ? 0 : 1);
    EXPECT_EQ(Tqsocket_hasAddressChanged(text), 0);
    EXPECT_STREQ(currentIpAddress, row.expected);
  }
}

}  // namespace
