// VXI-11 server against real RPC clients on loopback: the server thread on
// ephemeral ports (no portmapper), a running executor thread with a stand-in
// parser, and clients made with clnttcp_create on the explicit ports.
//
// The stand-in parser answers "*IDN?" with kIdn and "REP? <c> <n>" with n
// copies of c, runs "HOLD" as a measurement that lasts until it is asked to
// stop (frame/tqstop.h), and records every unit it is handed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/tqstop.h"
#include "links/tq_device_core_svc.h"
#include "links/tq_vxi_links.h"
#include "links/tq_event_handling.h"
#include "links/vxi11.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

namespace {

constexpr char kIdn[] = "TQ,PN9000,000000,1.0";
constexpr long kLidNone = 4294967295L;  // -1 as a 32-bit ID
constexpr uint32_t kHoldUs = 60000000;   // a run far longer than any test

std::mutex recordMutex;
std::vector<std::string> units;
std::vector<std::pair<scpi_link_record*, int32_t>> events;

int32_t standInParser(scpi_link_record* /*link*/, char* unit, char* answer, int32_t room, int32_t /*partial*/,
                      int32_t /*ignoreErrors*/) {
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    units.emplace_back(unit);
  }
  char c = 0;
  int count = 0;
  int32_t n = 0;
  if (std::strcmp(unit, "*IDN?") == 0) {
    n = static_cast<int32_t>(sizeof kIdn - 1);
    if (n > room - 1) n = room - 1;
    std::memcpy(answer, kIdn, static_cast<size_t>(n));
  } else if (std::strcmp(unit, "HOLD") == 0) {
    TqStopRun run;
    tqstop_waitUs(kHoldUs);
  } else if (std::sscanf(unit, "REP? %c %d", &c, &count) == 2) {
    n = count < room - 1 ? count : room - 1;
    std::memset(answer, c, static_cast<size_t>(n));
  }
  return n;
}

void recordEvent(scpi_link_record* link, int32_t code) {
  std::lock_guard<std::mutex> lock(recordMutex);
  events.emplace_back(link, code);
}

std::vector<std::string> takeUnits() {
  std::lock_guard<std::mutex> lock(recordMutex);
  std::vector<std::string> seen;
  seen.swap(units);
  return seen;
}

template <typename T>
xdrproc_t xdr(bool_t (*f)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(f);
}

// One RPC client connection to a program of the server on loopback.
class Client {
 public:
  Client(uint16_t port, u_long program) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = RPC_ANYSOCK;
    clnt_ = clnttcp_create(&to, program, 1, &sock, 0, 0);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return clnt_ != nullptr; }
  // Closes the connection without a word to the server.
  void close() {
    if (clnt_) clnt_destroy(clnt_);
    clnt_ = nullptr;
  }

  template <typename A, typename R>
  clnt_stat call(u_long procedure, bool_t (*encode)(XDR*, A*), A* args, bool_t (*decode)(XDR*, R*), R* result) {
    timeval timeout{10, 0};
    return clnt_call(clnt_, procedure, xdr(encode), reinterpret_cast<caddr_t>(args), xdr(decode),
                     reinterpret_cast<caddr_t>(result), timeout);
  }
  clnt_stat nullCall() {
    timeval timeout{10, 0};
    return clnt_call(clnt_, NULLPROC, tq_vxi_xdrVoid(), nullptr,
                     tq_vxi_xdrVoid(), nullptr, timeout);
  }

  Create_LinkResp createLink(const char* device) {
    Create_LinkParms p{};
    p.device = const_cast<char*>(device);
    Create_LinkResp r{};
    r.error = -1;
    EXPECT_EQ(RPC_SUCCESS, call(create_link, xdr_Create_LinkParms, &p, xdr_Create_LinkResp, &r));
    return r;
  }
  Device_WriteResp write(long lid, const std::string& data, bool end) {
    Device_WriteParms p{};
    p.lid = lid;
    p.flags = end ? VXI11_FLAG_END : 0;
    p.data.data_len = static_cast<u_int>(data.size());
    p.data.data_val = const_cast<char*>(data.data());
    Device_WriteResp r{};
    r.error = -1;
    EXPECT_EQ(RPC_SUCCESS, call(device_write, xdr_Device_WriteParms, &p, xdr_Device_WriteResp, &r));
    return r;
  }
  struct Read {
    long error;
    long reason;
    std::string data;
  };
  Read read(long lid, u_long requestSize) {
    Device_ReadParms p{};
    p.lid = lid;
    p.requestSize = requestSize;
    Device_ReadResp r{};
    r.error = -1;
    EXPECT_EQ(RPC_SUCCESS, call(device_read, xdr_Device_ReadParms, &p, xdr_Device_ReadResp, &r));
    Read out{r.error, r.reason, std::string(r.data.data_val ? r.data.data_val : "", r.data.data_len)};
    clnt_freeres(clnt_, xdr(xdr_Device_ReadResp), reinterpret_cast<caddr_t>(&r));
    return out;
  }
  long linkCall(u_long procedure, long lid) {
    Device_Link l = lid;
    Device_Error r{-1};
    EXPECT_EQ(RPC_SUCCESS, call(procedure, xdr_Device_Link, &l, xdr_Device_Error, &r));
    return r.error;
  }
  long createIntr(uint32_t address, uint16_t port, u_long program, u_long version, int32_t family) {
    Device_RemoteFunc p{};
    p.hostAddr = address;
    p.hostPort = port;
    p.progNum = program;
    p.progVers = version;
    std::memcpy(&p.progFamily, &family, sizeof family);  // any value, not only the enumerators
    Device_Error r{-1};
    EXPECT_EQ(RPC_SUCCESS, call(create_intr_chan, xdr_Device_RemoteFunc, &p, xdr_Device_Error, &r));
    return r.error;
  }
  long destroyIntr() {
    Device_Error r{-1};
    timeval timeout{10, 0};
    EXPECT_EQ(RPC_SUCCESS, clnt_call(clnt_, destroy_intr_chan, tq_vxi_xdrVoid(), nullptr,
                                     xdr(xdr_Device_Error), reinterpret_cast<caddr_t>(&r), timeout));
    return r.error;
  }

 private:
  CLIENT* clnt_ = nullptr;
};

// A TCP socket listening on loopback on a free port (the controller's
// interrupt service as far as a connect goes).
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  uint16_t port;
};

// Both channels' links (command buffer 128, answer buffer 64 bytes) served
// by an executor thread, and the server on ephemeral loopback ports.
class Vxi11 : public ::testing::Test {
 protected:
  void SetUp() override {
    scpi_link_initAll(&list_);
    scpi_execute_resetPeriod();
    ASSERT_EQ(0, scpi_link_init(&list_, &linkA_, 128, 64, "VXI-11 Channel A"));
    ASSERT_EQ(0, scpi_link_init(&list_, &linkB_, 128, 64, "VXI-11 Channel B"));
    takeUnits();
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      events.clear();
    }
    scpi_execute_hooks.parser = standInParser;
    scpi_execute_hooks.event = recordEvent;
    executor_ = std::thread([this] {
      while (!stop_.load()) scpi_execute(list_, nullptr, 50);
    });
    tq_vxi_link_init(&linkA_, &linkB_);
    tq_vxi_options options{INADDR_LOOPBACK, 0, 0, 0};
    ASSERT_EQ(0, tq_vxi_link_start(&options));
    core_ = tq_vxi_link_corePort();
    abort_ = tq_vxi_link_abortPort();
    ASSERT_NE(0, core_);
    ASSERT_NE(0, abort_);
  }
  void TearDown() override {
    EXPECT_EQ(0, tq_vxi_link_stop());
    stop_.store(true);
    scpi_link_doHandle(nullptr);
    if (executor_.joinable()) executor_.join();
    scpi_execute_hooks.parser = nullptr;
    scpi_execute_hooks.event = nullptr;
    scpi_link_destroy(&linkA_);
    scpi_link_destroy(&linkB_);
  }

  // Reads until END (at most `maxReads` reads); answers the pieces.
  std::vector<Client::Read> readAll(Client& c, long lid, u_long requestSize, int maxReads = 20) {
    std::vector<Client::Read> pieces;
    for (int i = 0; i < maxReads; ++i) {
      pieces.push_back(c.read(lid, requestSize));
      if (pieces.back().error != 0 || (pieces.back().reason & VXI11_REASON_END)) break;
    }
    return pieces;
  }

  scpi_link_record* list_ = nullptr;
  scpi_link_record linkA_{};
  scpi_link_record linkB_{};
  std::atomic<bool> stop_{false};
  std::thread executor_;
  uint16_t core_ = 0;
  uint16_t abort_ = 0;
};

TEST_F(Vxi11, CreateLinkServesInst0Only) {
  struct Row {
    const char* device;
    long error;
  };
  const Row rows[] = {{"inst1", 3}, {"", 3}, {"gpib0,5", 3}, {"inst0 ", 3}, {"inst0", 0}};
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    Create_LinkResp r = c.createLink(row.device);
    EXPECT_EQ(row.error, r.error);
    if (row.error == 0) {
      EXPECT_EQ(1, r.lid);
      EXPECT_EQ(abort_, r.abortPort);
      EXPECT_GE(r.maxRecvSize, 1024u);
    }
  }
}

TEST_F(Vxi11, TwoChannelsThenOutOfResourcesAndIdsMoveOn) {
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(1, c.createLink("inst0").lid);
  EXPECT_EQ(2, c.createLink("inst0").lid);
  EXPECT_EQ(9, c.createLink("inst0").error);
  EXPECT_EQ(0, c.linkCall(destroy_link, 1));
  EXPECT_EQ(4, c.linkCall(destroy_link, 1));
  Create_LinkResp again = c.createLink("inst0");
  EXPECT_EQ(0, again.error);
  EXPECT_EQ(3, again.lid);
  // Channel A holds ID 3 now: it answers on the first link.
  EXPECT_EQ(0, c.write(3, "*IDN?\n", true).error);
  EXPECT_EQ(std::string(kIdn) + "\n", c.read(3, 1024).data);
}

TEST_F(Vxi11, UnknownLinkIdsAnswerError4) {
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  // No channel is linked: a free channel matches no ID, -1 included.
  for (long lid : {1L, 12345L, kLidNone}) {
    SCOPED_TRACE(lid);
    EXPECT_EQ(4, c.write(lid, "*IDN?\n", true).error);
    EXPECT_EQ(4, c.read(lid, 1024).error);
    EXPECT_EQ(4, c.linkCall(destroy_link, lid));
  }
  EXPECT_EQ(0, c.createLink("inst0").error);
  EXPECT_EQ(4, c.write(kLidNone, "*IDN?\n", true).error);
  EXPECT_TRUE(takeUnits().empty());
}

// How a write ends its program message: END alone, END on a final LF (the
// LF is the terminator, not part of the unit), an LF without END.
TEST_F(Vxi11, WriteEndsProgramMessages) {
  struct Row {
    const char* data;
    bool end;
    std::vector<std::string> units;
    std::string answer;
  };
  const std::string idn = kIdn;
  const Row rows[] = {
      {"*IDN?", true, {"*IDN?"}, idn + "\n"},
      {"*IDN?\n", true, {"*IDN?"}, idn + "\n"},
      {"*IDN?\n", false, {"*IDN?"}, idn + "\n"},
      {"*IDN?;*IDN?", true, {"*IDN?", "*IDN?"}, idn + ";" + idn + "\n"},
      {"REP? x 3", true, {"REP? x 3"}, "xxx\n"},
  };
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  const long lid = c.createLink("inst0").lid;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.data) + (row.end ? " +END" : ""));
    Device_WriteResp w = c.write(lid, row.data, row.end);
    EXPECT_EQ(0, w.error);
    EXPECT_EQ(std::strlen(row.data), w.size);
    Client::Read r = c.read(lid, 1024);
    EXPECT_EQ(0, r.error);
    EXPECT_EQ(row.answer, r.data);
    EXPECT_EQ(VXI11_REASON_END, r.reason);
    EXPECT_EQ(row.units, takeUnits());
  }
  // Without END and LF the message waits for its end.
  EXPECT_EQ(0, c.write(lid, "*IDN?", false).error);
  Client::Read none = c.read(lid, 1024);
  EXPECT_EQ("", none.data);
  EXPECT_EQ(VXI11_REASON_END, none.reason);
  EXPECT_TRUE(takeUnits().empty());
  EXPECT_EQ(0, c.write(lid, "\n", true).error);
  EXPECT_EQ(idn + "\n", c.read(lid, 1024).data);
  EXPECT_EQ(std::vector<std::string>{"*IDN?"}, takeUnits());
}

TEST_F(Vxi11, ReadStopsAtRequestSize) {
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  const long lid = c.createLink("inst0").lid;
  Client::Read empty = c.read(lid, 1024);
  EXPECT_EQ("", empty.data);
  EXPECT_EQ(VXI11_REASON_END, empty.reason);
  ASSERT_EQ(0, c.write(lid, "*IDN?\n", true).error);
  Client::Read head = c.read(lid, 5);
  EXPECT_EQ(std::string(kIdn, 5), head.data);
  EXPECT_EQ(VXI11_REASON_REQCNT, head.reason);
  Client::Read rest = c.read(lid, 1024);
  EXPECT_EQ(std::string(kIdn + 5) + "\n", rest.data);
  EXPECT_EQ(VXI11_REASON_END, rest.reason);
}

// A response of 153 bytes through a 64-byte answer buffer: several reads,
// END only on the last, nothing lost or reordered.
TEST_F(Vxi11, ResponseLongerThanTheAnswerBuffer) {
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  const long lid = c.createLink("inst0").lid;
  ASSERT_EQ(0, c.write(lid, "REP? a 50;REP? b 50;REP? c 50\n", true).error);
  std::vector<Client::Read> pieces = readAll(c, lid, 1024);
  ASSERT_GE(pieces.size(), 3u);
  std::string all;
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, pieces[i].error);
    EXPECT_LE(pieces[i].data.size(), 64u);
    EXPECT_EQ(i + 1 == pieces.size() ? VXI11_REASON_END : 0, pieces[i].reason);
    all += pieces[i].data;
  }
  EXPECT_EQ(std::string(50, 'a') + ";" + std::string(50, 'b') + ";" + std::string(50, 'c') + "\n", all);
}

// A write while the link is held by an answer nobody reads: the command
// buffer fills and stays full, so the write stops with 17 and the size taken.
TEST_F(Vxi11, WriteWithoutProgressAnswers17) {
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  const long lid = c.createLink("inst0").lid;
  ASSERT_EQ(0, c.write(lid, "REP? a 60;REP? b 60\n", true).error);
  Device_WriteResp w = c.write(lid, std::string(300, 'x'), true);
  EXPECT_EQ(17, w.error);
  EXPECT_EQ(128u, w.size);  // the whole command buffer, and not a byte more
}

TEST_F(Vxi11, DestroyLinkFreesTheChannel) {
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  const long first = c.createLink("inst0").lid;
  const long second = c.createLink("inst0").lid;
  EXPECT_EQ(9, c.createLink("inst0").error);
  EXPECT_EQ(0, c.linkCall(destroy_link, second));
  Create_LinkResp third = c.createLink("inst0");
  EXPECT_EQ(0, third.error);
  EXPECT_NE(first, third.lid);
  EXPECT_EQ(4, c.write(second, "*IDN?\n", true).error);
}

// A controller that goes away without destroy_link: its channel is freed and
// its link emptied, so the next controller neither runs out of channels nor
// reads the old answer; the device is not cleared (no event).
TEST_F(Vxi11, LostConnectionFreesItsChannel) {
  Client gone(core_, DEVICE_CORE);
  Client stays(core_, DEVICE_CORE);
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(stays.ok());
  const long lost = gone.createLink("inst0").lid;
  ASSERT_EQ(0, stays.createLink("inst0").error);
  ASSERT_EQ(0, gone.write(lost, "*IDN?\n", true).error);  // its answer is never read
  gone.close();

  Client next(core_, DEVICE_CORE);
  ASSERT_TRUE(next.ok());
  Create_LinkResp r{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    r = next.createLink("inst0");
    if (r.error == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(0, r.error);
  EXPECT_NE(lost, r.lid);
  Client::Read old = next.read(r.lid, 1024);
  EXPECT_EQ("", old.data);
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), std::make_pair(&linkA_, LINK_EVENT_DEVICE_CLEAR)));
  }
  EXPECT_EQ(4, next.write(lost, "*IDN?\n", true).error);
}

TEST_F(Vxi11, OperationsWithoutEffect) {
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  const long lid = c.createLink("inst0").lid;
  EXPECT_EQ(RPC_SUCCESS, c.nullCall());

  Device_DocmdParms docmd{};
  docmd.lid = lid;
  docmd.cmd = 0x20000;
  char in[4] = {1, 2, 3, 4};
  docmd.data_in.data_in_len = sizeof in;
  docmd.data_in.data_in_val = in;
  Device_DocmdResp docmdResult{};
  docmdResult.error = -1;
  ASSERT_EQ(RPC_SUCCESS, c.call(device_docmd, xdr_Device_DocmdParms, &docmd, xdr_Device_DocmdResp, &docmdResult));
  EXPECT_EQ(8, docmdResult.error);
  EXPECT_EQ(0u, docmdResult.data_out.data_out_len);

  Device_GenericParms generic{};
  generic.lid = lid;
  for (u_long procedure : {device_trigger, device_clear, device_remote, device_local}) {
    Device_Error e{-1};
    ASSERT_EQ(RPC_SUCCESS, c.call(procedure, xdr_Device_GenericParms, &generic, xdr_Device_Error, &e));
    EXPECT_EQ(0, e.error) << procedure;
  }
  Device_ReadStbResp stb{-1, 0xFF};
  ASSERT_EQ(RPC_SUCCESS, c.call(device_readstb, xdr_Device_GenericParms, &generic, xdr_Device_ReadStbResp, &stb));
  EXPECT_EQ(0, stb.error);
  EXPECT_EQ(0, stb.stb);
  EXPECT_TRUE(takeUnits().empty());
}

TEST_F(Vxi11, AbortChannel) {
  Client core(core_, DEVICE_CORE);
  Client abortChannel(abort_, DEVICE_ASYNC);
  ASSERT_TRUE(core.ok());
  ASSERT_TRUE(abortChannel.ok());
  const long lid = core.createLink("inst0").lid;
  EXPECT_EQ(RPC_SUCCESS, abortChannel.nullCall());
  EXPECT_EQ(0, abortChannel.linkCall(device_abort, lid));
  // The link is untouched.
  EXPECT_EQ(0, core.write(lid, "*IDN?\n", true).error);
  EXPECT_EQ(std::string(kIdn) + "\n", core.read(lid, 1024).data);
}

// A write whose run holds the executor leaves the server serving: null
// calls, create_link, a call of the same channel from another connection
// (which waits its turn) and the stop. device_abort ends the write with 23,
// a device clear of the other channel with 0; the run stops either way.
TEST_F(Vxi11, StopEndsACallThatHoldsTheExecutor) {
  struct Row {
    const char* stop;
    long writeError;
  };
  for (const Row& row : {Row{"device_abort", 23}, Row{"device_clear of channel B", 0}}) {
    SCOPED_TRACE(row.stop);
    Client a(core_, DEVICE_CORE);
    Client sameChannel(core_, DEVICE_CORE);
    Client b(core_, DEVICE_CORE);
    Client abortChannel(abort_, DEVICE_ASYNC);
    ASSERT_TRUE(a.ok() && sameChannel.ok() && b.ok() && abortChannel.ok());
    const long lid = a.createLink("inst0").lid;
    takeUnits();
    Device_WriteResp held{};
    std::thread run([&] { held = a.write(lid, "HOLD\n", true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!tqstop_active() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(tqstop_active());
    Client::Read waited{};
    std::thread turn([&] { waited = sameChannel.read(lid, 1024); });

    EXPECT_EQ(RPC_SUCCESS, b.nullCall());
    const long lidB = b.createLink("inst0").lid;
    EXPECT_EQ(9, b.createLink("inst0").error);
    const auto stopped = std::chrono::steady_clock::now();
    if (row.writeError == 23) {
      EXPECT_EQ(0, abortChannel.linkCall(device_abort, lid));
    } else {
      Device_GenericParms generic{};
      generic.lid = lidB;
      Device_Error e{-1};
      EXPECT_EQ(RPC_SUCCESS, b.call(device_clear, xdr_Device_GenericParms, &generic, xdr_Device_Error, &e));
      EXPECT_EQ(0, e.error);
    }
    run.join();
    turn.join();
    // Far below the run's own length: the stop ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
    EXPECT_EQ(row.writeError, held.error);
    EXPECT_EQ(5u, held.size);
    EXPECT_EQ(0, waited.error);
    EXPECT_EQ(VXI11_REASON_END, waited.reason);
    EXPECT_EQ(std::vector<std::string>{"HOLD"}, takeUnits());
    // Both channels go on, and an abort with no call running touches nothing.
    EXPECT_EQ(0, abortChannel.linkCall(device_abort, lid));
    for (long l : {lid, lidB}) {
      EXPECT_EQ(0, a.write(l, "*IDN?\n", true).error);
      EXPECT_EQ(std::string(kIdn) + "\n", a.read(l, 1024).data);
      EXPECT_EQ(0, a.linkCall(destroy_link, l));
    }
  }
}

// The interrupt channel connects only back to the controller that asks.
TEST_F(Vxi11, InterruptChannel) {
  Listener controller;
  const uint32_t self = INADDR_LOOPBACK;
  const uint32_t other = INADDR_LOOPBACK + 1;  // 127.0.0.2: reachable, but not the caller
  struct Row {
    const char* what;
    uint32_t address;
    uint16_t port;
    u_long program;
    u_long version;
    int family;
    long create;   // create_intr_chan's answer
    long destroy;  // then destroy_intr_chan's (0 when one was made)
  };
  const Row rows[] = {
      {"family 2", self, controller.port, DEVICE_INTR, 1, 2, 8, 6},
      {"other program", self, controller.port, DEVICE_CORE, 1, DEVICE_TCP, 8, 6},
      {"version 2", self, controller.port, DEVICE_INTR, 2, DEVICE_TCP, 8, 6},
      {"another host", other, controller.port, DEVICE_INTR, 1, DEVICE_TCP, 6, 6},
      {"another host, UDP (nothing to connect)", other, controller.port, DEVICE_INTR, 1, DEVICE_UDP, 6, 6},
      {"port 0", self, 0, DEVICE_INTR, 1, DEVICE_TCP, 6, 6},
      {"TCP back to the caller", self, controller.port, DEVICE_INTR, 1, DEVICE_TCP, 0, 0},
      {"UDP back to the caller", self, controller.port, DEVICE_INTR, 1, DEVICE_UDP, 0, 0},
  };
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.create, c.createIntr(row.address, row.port, row.program, row.version, row.family));
    EXPECT_EQ(row.destroy, c.destroyIntr());
  }
  EXPECT_EQ(0, c.createIntr(self, controller.port, DEVICE_INTR, 1, DEVICE_TCP));
  EXPECT_EQ(29, c.createIntr(self, controller.port, DEVICE_INTR, 1, DEVICE_TCP));
  // Its controller goes away: the next one may make its own.
  c.close();
  Client next(core_, DEVICE_CORE);
  ASSERT_TRUE(next.ok());
  long made = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    made = next.createIntr(self, controller.port, DEVICE_INTR, 1, DEVICE_TCP);
    if (made == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(0, made);
  EXPECT_EQ(0, next.destroyIntr());
  EXPECT_EQ(6, next.destroyIntr());
}

// A device_write encoded without the data bound, as a careless client
// would send it.
bool_t xdrUnboundedWrite(XDR* x, Device_WriteParms* p) {
  return xdr_long(x, &p->lid) && xdr_u_long(x, &p->io_timeout) && xdr_u_long(x, &p->lock_timeout) &&
         xdr_long(x, &p->flags) && xdr_bytes(x, &p->data.data_val, &p->data.data_len, ~0u);
}

TEST_F(Vxi11, UnknownProcedureAndOversizedDataAreRefused) {
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  const long lid = c.createLink("inst0").lid;
  Device_Error e{-1};
  Device_Link l = lid;
  EXPECT_EQ(RPC_PROCUNAVAIL, c.call(21, xdr_Device_Link, &l, xdr_Device_Error, &e));
  Device_WriteParms p{};
  p.lid = lid;
  p.flags = VXI11_FLAG_END;
  std::string big(VXI11_MAX_DATA + 1, 'x');
  big.back() = '\n';
  p.data.data_len = static_cast<u_int>(big.size());
  p.data.data_val = big.data();
  Device_WriteResp w{};
  EXPECT_EQ(RPC_CANTDECODEARGS, c.call(device_write, xdrUnboundedWrite, &p, xdr_Device_WriteResp, &w));
  EXPECT_TRUE(takeUnits().empty());
  // The connection and the link go on.
  EXPECT_EQ(0, c.write(lid, "*IDN?\n", true).error);
  EXPECT_EQ(std::string(kIdn) + "\n", c.read(lid, 1024).data);
}

// Device clear and destroy_link clear the link (block transfers and list
// streaming end with it): a pending answer is gone. Only the device clear
// raises the event that reaches the device; destroy_link empties the link.
TEST_F(Vxi11, DeviceClearAndDestroyLinkClearTheLink) {
  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  for (u_long procedure : {device_clear, destroy_link}) {
    SCOPED_TRACE(procedure);
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      events.clear();
    }
    const long lid = c.createLink("inst0").lid;
    ASSERT_EQ(0, c.write(lid, "*IDN?\n", true).error);
    if (procedure == device_clear) {
      Device_GenericParms generic{};
      generic.lid = lid;
      Device_Error e{-1};
      ASSERT_EQ(RPC_SUCCESS, c.call(device_clear, xdr_Device_GenericParms, &generic, xdr_Device_Error, &e));
      EXPECT_EQ(0, e.error);
      EXPECT_EQ("", c.read(lid, 1024).data);
    } else {
      EXPECT_EQ(0, c.linkCall(destroy_link, lid));
      const long next = c.createLink("inst0").lid;
      EXPECT_EQ("", c.read(next, 1024).data);
    }
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      const bool raised =
          events.end() != std::find(events.begin(), events.end(), std::make_pair(&linkA_, LINK_EVENT_DEVICE_CLEAR));
      EXPECT_EQ(procedure == device_clear, raised);
    }
    c.linkCall(destroy_link, procedure == device_clear ? lid : lid + 1);  // channel A free again
  }
}

// A raw TCP connection to the server.
int rawConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A record: its mark, then a null call of program DEVICE_CORE (AUTH_NONE)
// and `extra` bytes.
std::vector<uint8_t> nullCallRecord(uint32_t xid, size_t extra, uint32_t markedLength = 0) {
  const uint32_t words[] = {xid, 0, 2, DEVICE_CORE, 1, 0, 0, 0, 0, 0};
  std::vector<uint8_t> body;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(w >> shift));
  body.resize(body.size() + extra, 0);
  const uint32_t length = markedLength ? markedLength : static_cast<uint32_t>(body.size());
  std::vector<uint8_t> record;
  for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>((0x80000000u | length) >> shift));
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

bool sendBytes(int fd, const std::vector<uint8_t>& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the server closed the connection (rather than answering).
bool closedByServer(int fd) {
  char sink[256];
  ssize_t n;
  while ((n = recv(fd, sink, sizeof sink, 0)) > 0) {
  }
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// No peer holds the server up, nor locks a controller out: one that stops
// in the middle of a record, one that never reads its replies, silent
// connections beyond the connection limit. Records that cannot be requests
// close their connection; the others go on.
TEST_F(Vxi11, NoPeerStallsAnother) {
  std::vector<int> held;
  // A record mark alone, then half a record.
  for (size_t cut : {size_t{4}, size_t{22}}) {
    std::vector<uint8_t> part = nullCallRecord(static_cast<uint32_t>(cut), 0);
    part.resize(cut);
    held.push_back(rawConnect(core_));
    ASSERT_TRUE(sendBytes(held.back(), part));
  }
  // A peer that pipelines requests and reads nothing.
  held.push_back(rawConnect(core_));
  {
    int small = 4096;
    setsockopt(held.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<uint8_t> burst;
    for (int i = 0; i < 4096; ++i) {
      const std::vector<uint8_t> r = nullCallRecord(static_cast<uint32_t>(i), 0);
      burst.insert(burst.end(), r.begin(), r.end());
    }
    const int fd = held.back();
    for (int i = 0; i < 16; ++i)
      if (send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
  }
  // More silent connections than the server serves at once, on both channels.
  for (int i = 0; i < VXI_MAX_CONNECTIONS; ++i) {
    held.push_back(rawConnect(core_));
    held.push_back(rawConnect(abort_));
  }
  for (int fd : held) ASSERT_GE(fd, 0);

  Client c(core_, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(RPC_SUCCESS, c.nullCall());
  const long lid = c.createLink("inst0").lid;
  EXPECT_EQ(0, c.write(lid, "*IDN?\n", true).error);
  EXPECT_EQ(std::string(kIdn) + "\n", c.read(lid, 1024).data);
  for (int fd : held) close(fd);

  // A record of no whole 4-byte units (a stray byte after a null call), and
  // one beyond the largest request: the connection is closed.
  for (const std::vector<uint8_t>& bad : {nullCallRecord(3, 1), nullCallRecord(4, 0, VXI_MAX_RECORD + 1)}) {
    int fd = rawConnect(core_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendBytes(fd, bad));
    ASSERT_TRUE(sendBytes(fd, nullCallRecord(5, 0)));
    EXPECT_TRUE(closedByServer(fd));
    close(fd);
  }
  EXPECT_EQ(RPC_SUCCESS, c.nullCall());
}

// Start refuses a second server and a taken port, and leaves nothing behind
// that would stop the next start.
TEST(Vxi11Start, RefusesATakenPortAndASecondServer) {
  Listener taken;
  tq_vxi_options options{INADDR_LOOPBACK, taken.port, 0, 0};
  EXPECT_EQ(-1, tq_vxi_link_start(&options));
  EXPECT_EQ(0, tq_vxi_link_corePort());
  options.corePort = 0;
  ASSERT_EQ(0, tq_vxi_link_start(&options));
  EXPECT_EQ(-1, tq_vxi_link_start(&options));
  const uint16_t port = tq_vxi_link_corePort();
  EXPECT_NE(0, port);
  Client c(port, DEVICE_CORE);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(RPC_SUCCESS, c.nullCall());
  c.close();
  EXPECT_EQ(0, tq_vxi_link_stop());
  EXPECT_EQ(0, tq_vxi_link_corePort());
}

}  // namespace
