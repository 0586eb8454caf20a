// The raw sample stream's server on loopback: the sampler on the simulated
// wire and the simulated ADC (a ramp) streaming to one TCP client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/scpi_errors.h"
#include "hardware/TQPN_AD.h"
#include "links/tq_sample_stream.h"
#include "sim/sim_adc.h"
#include "sim/sim_adc_source.h"
#include "sim/sim_boards_sampler.h"
#include "sim/sim_instrument.h"
#include "tests/hardware/chip_fixture.h"

namespace {

// Waits for a condition, bounded (10 s).
template <typename Fn>
bool eventually(Fn fn) {
  for (int i = 0; i < 10000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return fn();
}

// The ramp source's samples: each 16-bit word one above the one before.
void expectRamp(const uint8_t* bytes, size_t n) {
  for (size_t i = 2; i + 1 < n; i += 2) {
    uint16_t a, b;
    std::memcpy(&a, bytes + i - 2, 2);
    std::memcpy(&b, bytes + i, 2);
    ASSERT_EQ(static_cast<uint16_t>(b - a), 1) << "byte " << i;
  }
}

// The sampler as the program has it, and its stream's server (started once
// for the test program, on loopback and a free port).
class SampleStream : public chiptest::ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    sim_instrument_reset();
    sim_boards_sampler_install();
    ASSERT_EQ(sim_adc_install(), 0);
    sim_adc_set_source(sim_adc_ramp_source, nullptr);
    ASSERT_EQ(TQPN_AD_init(s), 0);
    ASSERT_EQ(tq_sample_stream_start(s), 0);
  }
  void TearDown() override {
    TQPN_AD_abort(s);
    sim_adc_set_source(nullptr, nullptr);
    sim_adc_uninstall();
    ChipTest::TearDown();
  }
  SamplerRecord* s = &tqpn_ad_instance;
};

int connectOnce(int32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the stream holds a client (1), none (0); -1 while its lock is busy.
int streamClient() {
  tq_sample_stream_record* st = &tq_sample_stream;
  std::unique_lock<std::mutex> g(st->socketLock, std::try_to_lock);
  return g.owns_lock() ? st->socket.clientFd >= 0 : -1;
}

// Connects once the stream listens, and makes sure this process's stream took
// the client (bounded): the stream gives up its listening socket while a
// client is connected, so until it listens again the published port may
// belong to another program's socket.
int connectStream() {
  int fd = -1;
  eventually([] { return streamClient() == 0; });  // an earlier client is gone
  eventually([&] {
    const int32_t port = tq_sample_stream.port.load();
    if (port == 0 || (fd = connectOnce(port)) < 0) return false;
    for (int i = 0; i < 1000; ++i) {
      if (streamClient() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    fd = -1;
    return false;
  });
  return fd;
}

// A client descriptor closed however the test ends.
struct Client {
  explicit Client(int descriptor) : fd(descriptor) {}
  ~Client() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

std::vector<uint8_t> receive(int fd, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST_F(SampleStream, StreamDeliversEveryStartToOneClient) {
  TQPN_AD_setSamples(s, 300);
  const uint32_t done = s->streamsDone.load();
  // Started before any client: kept until one connects. A second start
  // given while the first runs is kept too.
  TQPN_AD_sample(s);
  Client client(connectStream());
  ASSERT_GE(client.fd, 0);
  TQPN_AD_startSampling(s);
  const std::vector<uint8_t> got = receive(client.fd, 2 * 1200);
  ASSERT_EQ(got.size(), 2400u);
  expectRamp(got.data(), 1200);
  expectRamp(got.data() + 1200, 1200);
  ASSERT_TRUE(eventually([&] { return s->streamsDone.load() == done + 2; }));
  {
    std::lock_guard<std::mutex> acq(s->acquisitionLock);
    EXPECT_EQ(s->streamedBytes, 1200u);
  }
  EXPECT_EQ(TQPN_AD_getValidSamplesCount(s), 300u);
  // A second client is refused while the first is connected.
  EXPECT_LT(connectOnce(tq_sample_stream.port.load()), 0);
  client.close();
  Client next(connectStream());
  EXPECT_GE(next.fd, 0);
}

TEST_F(SampleStream, StreamSurvivesAMissingDriverAndAStopNeverWaitsForAClient) {
  // No client: a stop returns and drops the start.
  TQPN_AD_sample(s);
  TQPN_AD_abort(s);
  // Driver missing: the data thread reports it and waits for the next start.
  const uint32_t done = s->streamsDone.load();
  sim_adc_uninstall();
  TQPN_AD_setSamples(s, 10);
  Client client(connectStream());
  ASSERT_GE(client.fd, 0);
  TQPN_AD_sample(s);
  ASSERT_TRUE(eventually([&] { return s->streamsDone.load() == done + 1; }));
  ASSERT_EQ(sim_adc_install(), 0);
  sim_adc_set_source(sim_adc_ramp_source, nullptr);
  TQPN_AD_sample(s);
  const std::vector<uint8_t> got = receive(client.fd, 40);
  EXPECT_EQ(got.size(), 40u);
  expectRamp(got.data(), got.size());
}

TEST_F(SampleStream, BlockModeNeverTouchesAStreamsDevice) {
  // A stream waiting on a silent ADC owns the device: block-mode reads and
  // ends do not reach it; the device clear (cancel) ends the stream.
  sim_adc_set_silent(true);
  TQPN_AD_setSamples(s, 100000000);  // a long time-out
  Client client(connectStream());
  ASSERT_GE(client.fd, 0);
  const uint32_t done = s->streamsDone.load();
  TQPN_AD_sample(s);
  // The cancel below may come before the stream's first read or during it.
  ASSERT_TRUE(eventually([&] { return s->deviceHandle.load() >= 0; }));
  uint8_t piece[8];
  EXPECT_EQ(TQPN_AD_handler(s, 8, 0, piece), -1);
  EXPECT_EQ(TQPN_AD_endHMode(s), SCPI_ERROR_EXECUTION);
  EXPECT_TRUE(sim_adc_stats().open);
  EXPECT_EQ(TQPN_AD_cancel(s), 0);
  ASSERT_TRUE(eventually([&] { return s->streamsDone.load() == done + 1; }));
  EXPECT_EQ(s->deviceHandle.load(), -1);
}

}  // namespace
