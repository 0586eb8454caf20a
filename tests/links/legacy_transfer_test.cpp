// The legacy file transfers end to end: the raw socket on an ephemeral
// loopback port, a real executor thread and the instrument's command tree,
// a client that speaks the slash-framed transfers, and fake loaders that
// judge the file they find in place when they run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/staged_file.h"
#include "links/tqsocket.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_parser.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kCalibration[] = "/tolvane/dev/calibration.csv";
constexpr char kLut[] = "/tolvane/dev/tqsg2040_dds_lut.csv";

bool waitFor(const std::function<bool()>& pred, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- fake loaders: record what the file held when they ran ----

dfwtest::TempRoot* currentRoot = nullptr;
std::mutex loadsLock;
std::vector<std::string> loads;

void noteLoad(const char* path) {
  std::lock_guard<std::mutex> lock(loadsLock);
  loads.push_back(currentRoot->read(path));
}
std::vector<std::string> loadsSeen() {
  std::lock_guard<std::mutex> lock(loadsLock);
  return loads;
}

// A file holding "bad" is invalid.
int32_t loadCalibration(DeviceRecord*) {
  noteLoad(kCalibration);
  return currentRoot->read(kCalibration).find("bad") == std::string::npos ? 0 : -100;
}
int32_t loadLut(DeviceRecord*, uint32_t* count) {
  noteLoad(kLut);
  const std::string text = currentRoot->read(kLut);
  uint32_t rows = 0;
  for (char c : text) rows += c == '\n' ? 1 : 0;
  if (count != nullptr) *count = rows;
  return text.find("bad") == std::string::npos ? 0 : -100;
}
// The device's own loader, on a record of its own (the parser here has none).
int32_t loadCalibrationForReal(DeviceRecord*) {
  noteLoad(kCalibration);
  return Device_loadCalibrationDataFile(Device_create());
}
const char* lutName = kLut;
const char* lutFilename(DeviceRecord*) { return lutName; }
int32_t rfEnabled(DeviceRecord*) { return 1; }

// ---- client ----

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
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until the text received ends with `end` (or EOF, an error, the
// receive time-out).
std::string readUntil(int fd, const std::string& end) {
  std::string out;
  char c;
  while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

class LegacyTransfer : public testing::Test {
 protected:
  void SetUp() override {
    currentRoot = &root_;
    loads.clear();
    scpi_link_initAll(&list_);
    ASSERT_EQ(scpi_link_init(&list_, &link_, 1024, 1024, "Socket Port 18"), 0);
    savedParser_ = parser;
    savedHooks_ = scpi_execute_hooks;
    savedSocket_ = link_socket;
    link_socket = &link_;
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
    set(Device_loadCalibrationData, loadCalibration);
    set(Device_loadSynthesizerLut, loadLut);
    set(Device_getSynthesizerLutFilename, lutFilename);
    set(Device_isRfEnabled, rfEnabled);
    root_.write(kCalibration, "old\n");
    root_.write(kLut, "old\n");

    tqsocket.bindAddress = INADDR_LOOPBACK;
    tqsocket.retryPauseMs = 20;
    tqsocket.legacyTimeoutMs = 300;
    ASSERT_EQ(Tqsocket_open(&tqsocket, 0), 0);
    // The socket thread rewrites the port when it listens again: read it once.
    port_ = tqsocket.port;
    executor_ = std::thread([this] {
      while (!stopExecutor_.load()) scpi_execute(list_, nullptr, 50);
    });
    ASSERT_EQ(Tqsocket_start(&tqsocket, &link_), 0);
  }

  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    EXPECT_EQ(Tqsocket_stop(&tqsocket), 0);
    stopExecutor_.store(true);
    scpi_link_doHandle(nullptr);
    if (executor_.joinable()) executor_.join();
    tqsocket.legacyTimeoutMs = 10000;
    for (auto it = restore_.rbegin(); it != restore_.rend(); ++it) (*it)();
    link_socket = savedSocket_;
    parser = savedParser_;
    scpi_execute_hooks = savedHooks_;
    scpi_link_destroy(&link_);
    currentRoot = nullptr;
  }

  template <class F>
  void set(DeviceHook<F>& slot, DeviceHook<F> value) {
    DeviceHook<F> old = slot;
    restore_.push_back([&slot, old] { slot = old; });
    slot = value;
  }

  void connect() {
    ASSERT_TRUE(waitFor([&] { return (fd_ = connectTo(port_)) >= 0; }));
  }

  // Sends the command and waits until the receive has opened its staging
  // file, so the file's text comes over the connection.
  void startReceive(const char* command, const char* path) {
    ASSERT_TRUE(sendText(fd_, command));
    const std::string part = std::string(path) + STAGED_FILE_SUFFIX;
    ASSERT_TRUE(waitFor([&] { return root_.exists(part); })) << part;
  }

  // The executor is free again when a query is answered.
  void expectServing() {
    ASSERT_TRUE(sendText(fd_, "mrf/\n"));
    EXPECT_EQ(readUntil(fd_, "\n"), "rf on\n");
  }

  std::string errors() {
    EXPECT_TRUE(sendText(fd_, "SYST:ERR:ALL?\n"));
    return readUntil(fd_, "\n");
  }

  void expectNoLeftovers(const char* path) {
    for (const char* suffix : {STAGED_FILE_SUFFIX, STAGED_FILE_KEPT_SUFFIX}) {
      EXPECT_FALSE(root_.exists(std::string(path) + suffix)) << path << suffix;
    }
  }

  dfwtest::TempRoot root_;
  scpi_link_record link_{};
  scpi_link_record* list_ = nullptr;
  scpi_parser_context context_{};
  int fd_ = -1;
  int32_t port_ = 0;

 private:
  scpi_parser_context* savedParser_ = nullptr;
  scpi_execute_hooks_record savedHooks_{};
  scpi_link_record* savedSocket_ = nullptr;
  std::vector<std::function<void()>> restore_;
  std::atomic<bool> stopExecutor_{false};
  std::thread executor_;
};

TEST_F(LegacyTransfer, TcgSendsTheCalibrationFile) {
  root_.write(kCalibration, "1;2\n3;4\n");
  connect();
  ASSERT_TRUE(sendText(fd_, "tcg/\n"));
  EXPECT_EQ(readUntil(fd_, "/\n"), "1;2\n3;4/\n");
  expectServing();
}

TEST_F(LegacyTransfer, FlutrdSendsTheLookUpTable) {
  root_.write(kLut, "a;b\n");
  connect();
  ASSERT_TRUE(sendText(fd_, "FLUTRD/\n"));
  EXPECT_EQ(readUntil(fd_, "/\n"), "a;b/\n");
  expectServing();
}

struct ReceiveRow {
  const char* name;
  const char* command;
  const char* path;
  std::string text;     // sent after the command, in one chunk
  std::string reply;    // after the acknowledgement
  std::string stored;   // the file afterwards
  std::vector<std::string> loads;
  std::string errors;   // SYST:ERR:ALL? afterwards
};

TEST_F(LegacyTransfer, ReceivedFilesReplaceTheOldOnlyWhenValid) {
  const ReceiveRow rows[] = {
      {"tcs/ valid", "tcs/\n", kCalibration, "x;y/", "Reduru: calibration table updated\n", "x;y\n", {"x;y\n"},
       "0,\"No error\"\n"},
      {"tcs/ invalid: old file back and loaded again", "tcs/\n", kCalibration, "bad/",
       "Reduru: invalid calibration data file\n", "old\n", {"bad\n", "old\n"}, "-100,\"Command error\"\n"},
      {"flutwr/ valid", "flutwr/\n", kLut, "1;2\n3;4/", "Reduru: synth_lut updated, new len = 2\n", "1;2\n3;4\n",
       {"1;2\n3;4\n"}, "0,\"No error\"\n"},
      {"flutwr/ invalid", "flutwr/\n", kLut, "bad/", "Reduru: synth_lut updated, new len = 1\n", "old\n",
       {"bad\n", "old\n"}, "-100,\"Command error\"\n"},
  };
  connect();
  for (const auto& row : rows) {
    root_.write(row.path, "old\n");
    {
      std::lock_guard<std::mutex> lock(loadsLock);
      loads.clear();
    }
    startReceive(row.command, row.path);
    ASSERT_TRUE(sendText(fd_, row.text)) << row.name;
    EXPECT_EQ(readUntil(fd_, "\n"), "/\n") << row.name;
    EXPECT_EQ(readUntil(fd_, "\n"), row.reply) << row.name;
    EXPECT_EQ(root_.read(row.path), row.stored) << row.name;
    EXPECT_EQ(loadsSeen(), row.loads) << row.name;
    EXPECT_EQ(errors(), row.errors) << row.name;
    expectNoLeftovers(row.path);
  }
}

// A file the device's reader stops in (a cell longer than its line room)
// is refused like any invalid table: the old file back, loaded again.
TEST_F(LegacyTransfer, TcsKeepsNoCalibrationReadOnlyInPart) {
  set(Device_loadCalibrationData, loadCalibrationForReal);
  root_.write(kCalibration, "33001;1\n");
  const std::string cut = std::string(40000, '7') + ";1";  // the transfer ends it with LF
  connect();
  startReceive("tcs/\n", kCalibration);
  ASSERT_TRUE(sendText(fd_, cut + "/"));
  // One acknowledgement per chunk of the text, then the verdict.
  const std::string verdict = "Reduru: invalid calibration data file\n";
  const std::string reply = readUntil(fd_, verdict);
  ASSERT_GE(reply.size(), verdict.size() + 2);
  EXPECT_EQ(reply.substr(reply.size() - verdict.size() - 2), "/\n" + verdict);
  EXPECT_EQ(root_.read(kCalibration), "33001;1\n");
  EXPECT_EQ(loadsSeen(), (std::vector<std::string>{cut + "\n", "33001;1\n"}));
  EXPECT_EQ(errors(), "-200,\"Execution error\"\n");
  expectNoLeftovers(kCalibration);
}

// Without a usable table name the framing still holds: flutrd/ sends the
// empty file's "/" (-200 without a name; a name outside the device directory
// reads as a missing file), flutwr/ takes its text off the connection, never
// to run, and answers -200.
TEST_F(LegacyTransfer, TableCommandsWithoutAUsableNameKeepTheFraming) {
  connect();
  for (const char* name : {static_cast<const char*>(nullptr), "/etc/table.csv"}) {
    lutName = name;
    ASSERT_TRUE(sendText(fd_, "flutrd/\n"));
    EXPECT_EQ(readUntil(fd_, "\n"), "/\n") << (name ? name : "none");
    ASSERT_TRUE(sendText(fd_, "flutwr/\n"));
    ASSERT_TRUE(sendText(fd_, "*ESE 7\n/"));
    EXPECT_EQ(readUntil(fd_, "\n"), "/\n") << (name ? name : "none");
    // A command of the text that ran would add its own error (-113 here).
    EXPECT_EQ(errors(), name ? "-200,\"Execution error\"\n" : "-200,\"Execution error\",-200,\"Execution error\"\n")
        << (name ? name : "none");
  }
  lutName = kLut;
  EXPECT_EQ(root_.read(kLut), "old\n");
  EXPECT_TRUE(loadsSeen().empty());
}

TEST_F(LegacyTransfer, WithoutALoaderTheFileIsDroppedAndTheOldStays) {
  set(Device_loadCalibrationData, Device_unregisteredHook<int32_t(DeviceRecord*)>);
  connect();
  // Nothing is staged for a file that has nowhere to go.
  ASSERT_TRUE(sendText(fd_, "tcs/\n"));
  ASSERT_TRUE(sendText(fd_, "new/"));
  EXPECT_EQ(readUntil(fd_, "\n"), "/\n");
  EXPECT_EQ(errors(), "-113,\"Undefined header\"\n");
  EXPECT_EQ(root_.read(kCalibration), "old\n");
  expectNoLeftovers(kCalibration);
}

TEST_F(LegacyTransfer, SilentPeerTimesOutAndLeavesTheOldFile) {
  connect();
  startReceive("tcs/\n", kCalibration);
  ASSERT_TRUE(sendText(fd_, "half"));
  // The chunk's acknowledgement, then the one that ends the broken transfer.
  EXPECT_EQ(readUntil(fd_, "/\n/\n"), "/\n/\n");
  EXPECT_EQ(errors(), "-200,\"Execution error\"\n");
  EXPECT_EQ(root_.read(kCalibration), "old\n");
  EXPECT_TRUE(loadsSeen().empty());
  expectNoLeftovers(kCalibration);
  expectServing();
}

TEST_F(LegacyTransfer, PeerClosingMidTransferLeavesTheOldFileAndFreesTheExecutor) {
  connect();
  startReceive("flutwr/\n", kLut);
  ASSERT_TRUE(sendText(fd_, "1;2\n"));
  EXPECT_EQ(readUntil(fd_, "/\n"), "/\n");
  ::close(fd_);
  fd_ = -1;
  // The next client is served once the broken transfer has ended.
  connect();
  expectServing();
  EXPECT_EQ(root_.read(kLut), "old\n");
  EXPECT_TRUE(loadsSeen().empty());
  expectNoLeftovers(kLut);
}

}  // namespace
