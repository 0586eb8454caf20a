// The UDP finder on a loopback port: the 111-byte answer to a zero-length
// datagram, and no answer to anything else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "links/tqsocket.h"
#include "tests/support/test_support.h"

namespace {

// At 36 characters this is longer than the 29 the model field shows, so the cut must fall after
// "Z012" (26 letters and 3 digits).
const char* longName(DeviceRecord*) { return "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"; }
const char* shortName(DeviceRecord*) { return "TQPN18G"; }
const char* noName(DeviceRecord*) { return nullptr; }

// The receive timeout of ten seconds turns a missing answer into an empty result from
// receiveDatagram, so a test fails instead of hanging.
int udpClient() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A length of 0 still sends a real, empty UDP datagram. A failed ASSERT here returns from this
// helper only; the calling test runs on.
void sendDatagram(int fd, int32_t port, size_t length) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string payload(length, 'x');
  ASSERT_EQ(::sendto(fd, payload.data(), length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(length));
}

// The buffer is far larger than the reply, so an overlong answer shows up as a wrong size instead
// of being cut to fit. An error, a timeout and an empty datagram all give an empty vector.
std::vector<uint8_t> receiveDatagram(int fd, int flags = 0) {
  std::vector<uint8_t> buf(2048);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), flags);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

class TqsocketFinder : public testing::Test {
 protected:
  void SetUp() override {
    savedName_ = Device_getName;
    // In host byte order, unlike the address in sendDatagram, which goes through htonl.
    finder_.bindAddress = INADDR_LOOPBACK;
  }
  void TearDown() override {
    // Stopping comes first, so that the name hook and configuration change only after the finder
    // has ended. After a test that already stopped it, this second stop must also return 0.
    EXPECT_EQ(tqsocketBcastStop(&finder_), 0);
    Device_getName = savedName_;
    device_config_testSetSN(DEVICE_CONFIG_SIMULATION_SN);
    root_.remove("/tolvane/cust/model_name_ext");
    device_config_loadModelNameExt();
  }
  void start(DeviceRecord* device) {
    // Port 0 lets the system pick a free port; senders must read finder_.port after this call.
    ASSERT_EQ(tqsocketBcastOpen(&finder_, 0, device), 0);
    ASSERT_GT(finder_.port, 0);
    ASSERT_EQ(tqsocketBcastStart(&finder_), 0);
  }

  dfwtest::TempRoot root_;
  rcmdev_finder_state finder_;
  DeviceHook<const char*(DeviceRecord*)> savedName_ = nullptr;
  // Only a non-null address is needed: the name hooks above ignore their argument.
  char deviceBytes_[8] = {};
  DeviceRecord* device_ = reinterpret_cast<DeviceRecord*>(deviceBytes_);
};

TEST_F(TqsocketFinder, AnswersAZeroLengthDatagram) {
  struct Row {
    const char* name;
    DeviceHook<const char*(DeviceRecord*)> hook;  // null: not registered
    bool withDevice;
    const char* extension;  // null: none
    const char* sn;
    std::string model;      // expected at offset 21
    std::string snField;    // expected at offset 51 (up to 30 bytes)
  };
  // One character more than the 30-byte field, so the final "1" must be missing from the reply.
  const std::string sn31 = "1234567890123456789012345678901";
  const Row rows[] = {
      {"name hook not registered", nullptr, true, nullptr, "220-223300210-0001", "(ARM test device)",
       "220-223300210-0001"},
      {"name and extension", shortName, true, "X1", "220-223300210-0001", "TQPN18G[X1]", "220-223300210-0001"},
      {"no device", shortName, false, "X1", "220-223300210-0001", "(ARM test device)", "220-223300210-0001"},
      {"name hook answers nothing", noName, true, nullptr, "220-223300210-0001", "(ARM test device)",
       "220-223300210-0001"},
      {"model text cut to 29 characters", longName, true, "X1", "220-223300210-0001",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ012", "220-223300210-0001"},
      {"serial number of 31 characters fills its field", shortName, true, nullptr, sn31.c_str(), "TQPN18G",
       sn31.substr(0, 30)},
  };
  for (const auto& row : rows) {
    // A row without a hook puts back what the slot held before the test, or the previous row's
    // hook would stay in force.
    Device_getName = row.hook ? row.hook : savedName_;
    device_config_testSetSN(row.sn);
    if (row.extension) {
      ASSERT_EQ(device_config_setModelNameExt(row.extension), 0);
    } else {
      // Otherwise the "X1" stored by an earlier row would still be appended to the model.
      root_.remove("/tolvane/cust/model_name_ext");
      device_config_loadModelNameExt();
    }
    start(row.withDevice ? device_ : nullptr);
    int fd = udpClient();
    sendDatagram(fd, finder_.port, 0);
    // Comparing against a zeroed reply also checks the padding: "TQPN18G[X1]" fills offsets 21 to
    // 31, and 32 to 50 must be zero.
    std::vector<uint8_t> expected(TQSOCKET_FINDER_REPLY_SIZE, 0);
    std::memcpy(expected.data() + 21, row.model.data(), row.model.size());
    std::memcpy(expected.data() + 51, row.snField.data(), row.snField.size());
    EXPECT_EQ(receiveDatagram(fd), expected) << row.name;
    ::close(fd);
    EXPECT_EQ(tqsocketBcastStop(&finder_), 0);
  }
}

TEST_F(TqsocketFinder, OtherDatagramsGetNoAnswer) {
  start(device_);
  // Datagrams are served in order: once the zero-length request of the
  // second client is answered, the earlier ones have been handled.
  const size_t lengths[] = {1, 31, 200};
  // One socket per length, so an unwanted answer can be traced to the datagram that caused it.
  std::vector<int> silent;
  for (size_t length : lengths) {
    silent.push_back(udpClient());
    sendDatagram(silent.back(), finder_.port, length);
  }
  int asking = udpClient();
  sendDatagram(asking, finder_.port, 0);
  EXPECT_EQ(receiveDatagram(asking).size(), static_cast<size_t>(TQSOCKET_FINDER_REPLY_SIZE));
  for (size_t i = 0; i < silent.size(); ++i) {
    // Cleared so that EAGAIN can only come from the receive below; it tells "nothing arrived" from
    // an empty datagram, which would also give an empty vector.
    errno = 0;
    EXPECT_TRUE(receiveDatagram(silent[i], MSG_DONTWAIT).empty()) << lengths[i];
    EXPECT_EQ(errno, EAGAIN) << lengths[i];
    ::close(silent[i]);
  }
  ::close(asking);
}

}  // namespace
