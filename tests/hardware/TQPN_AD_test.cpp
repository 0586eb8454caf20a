// The sampler board on the simulated wire and the simulated ADC: settings,
// divider tables, board register bytes, control texts, the three ways of
// taking samples, the filtered read, and the raw stream to a loopback client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/scpi_errors.h"
#include "frame/tqstop.h"
#include "hardware/TQPN_AD.h"
#include "sim/sim_adc.h"
#include "sim/sim_adc_source.h"
#include "sim/sim_boards_sampler.h"
#include "sim/sim_instrument.h"
#include "sim/sim_kernel.h"
#include "sim/socmodel/socmodel.h"
#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

// Waits for a condition, bounded (10 s).
template <typename Fn>
bool eventually(Fn fn) {
  for (int i = 0; i < 10000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return fn();
}

class Sampler : public chiptest::ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    sim_instrument_reset();
    sim_boards_sampler_install();
    // The sampler's device is the tq_ssc_adcboard module on the SSC model.
    ASSERT_EQ(sim_adc_install(), 0);
    sim_adc_set_source(sim_adc_ramp_source, nullptr);
    ASSERT_EQ(TQPN_AD_init(s), 0);
    sim_tqko_clear_log();
  }
  void TearDown() override {
    TQPN_AD_abort(s);
    sim_adc_set_source(nullptr, nullptr);
    sim_adc_uninstall();
    ChipTest::TearDown();
  }
  SamplerRecord* s = &tqpn_ad_instance;
};

TEST_F(Sampler, InitDefaultsAndBoardRegister) {
  EXPECT_EQ(TQPN_AD_getSamples(s), 1000u);
  EXPECT_EQ(TQPN_AD_getDivider(s), 1u);
  EXPECT_EQ(TQPN_AD_getChannels(s), 2u);
  EXPECT_EQ(TQPN_AD_getFilter(s), 0u);
  EXPECT_EQ(TQPN_AD_getDelay(s), 1u);
  EXPECT_EQ(TQPN_AD_isVersion1B(s), 1);
  EXPECT_EQ(s->deviceHandle.load(), -1);
  TQPN_AD_init(s);
  EXPECT_EQ(chiptest::wireSends(TQPN_AD_BOARD_ADDRESS), (std::vector<Bytes>{{0x80}}));
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(TQPN_AD_getFNSize(s, k), k < 2 ? 1048576u : 262144u);
  EXPECT_EQ(TQPN_AD_getFNSize(s, 6), 0u);
}

TEST_F(Sampler, DividerRounding) {
  for (auto [asked, stored] : {std::pair{0u, 1u}, {1u, 1u}, {2u, 2u}, {3u, 2u}, {5u, 4u}, {6u, 4u}, {7u, 8u},
                               {12u, 8u}, {13u, 16u}, {65536u, 65536u}, {100000u, 65536u}}) {
    TQPN_AD_setDivider(s, asked);
    EXPECT_EQ(TQPN_AD_getDivider(s), stored) << asked;
  }
  TQPN_AD_setFilter(s, 9);
  EXPECT_EQ(TQPN_AD_getFilter(s), 3u);
  TQPN_AD_setDelay(s, 5);
  EXPECT_EQ(TQPN_AD_getDelay(s), 1u);
}

TEST_F(Sampler, DividerSplitAndBoardBytes) {
  struct Row {
    uint32_t channels, divider, filter;
    uint32_t board, driver, stored;
    uint8_t byte;
  };
  const Row rows[] = {
      {2, 1, 0, 2, 1, 2, 0xF1},     {1, 1, 0, 1, 1, 1, 0xF0},   {2, 4, 0, 2, 2, 4, 0xF1},
      {1, 8, 2, 8, 1, 8, 0xDA},     {2, 1024, 3, 256, 1, 256, 0xBF}, {1, 64, 1, 64, 1, 64, 0xED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " channels, divider " << r.divider);
    TQPN_AD_setChannels(s, r.channels);
    TQPN_AD_setDivider(s, r.divider);
    TQPN_AD_setFilter(s, r.filter);
    sim_tqko_clear_log();
    TQPN_AD_applyBoardConfiguration(s);
    EXPECT_EQ(s->boardDivider, r.board);
    EXPECT_EQ(s->driverDivider, r.driver);
    EXPECT_EQ(TQPN_AD_getDivider(s), r.stored);
    EXPECT_EQ(chiptest::wireSends(TQPN_AD_BOARD_ADDRESS).back(), Bytes{r.byte});
    // The board model publishes what the byte says.
    const SimSamplerState st = sim_instrument_state().sampler;
    EXPECT_EQ(st.boardDivider, r.board);
    EXPECT_EQ(st.filter, r.filter);
  }
  // Revision 1A: bit 0 only.
  TQPN_AD_setVersion1A(s);
  TQPN_AD_setChannels(s, 1);
  TQPN_AD_setChannels(s, 2);
  TQPN_AD_applyBoardConfiguration(s);
  EXPECT_EQ(chiptest::wireSends(TQPN_AD_BOARD_ADDRESS).back(), Bytes{0xEC});
  TQPN_AD_setChannels(s, 1);
  TQPN_AD_applyBoardConfiguration(s);
  EXPECT_EQ(chiptest::wireSends(TQPN_AD_BOARD_ADDRESS).back(), Bytes{0xED});
}

TEST_F(Sampler, ControlTextsAndSamplingFrequency) {
  char text[64];
  TQPN_AD_setDivider(s, 8);
  TQPN_AD_applyBoardConfiguration(s);
  TQPN_AD_formatControl(s, 1000, text, sizeof text);
  EXPECT_STREQ(text, "1000,1,12,1\n");
  TQPN_AD_setVersion1A(s);
  TQPN_AD_setDelay(s, 0);
  TQPN_AD_formatControl(s, 1000, text, sizeof text);
  EXPECT_STREQ(text, "1000,8,2,0\n");
  ASSERT_EQ(TQPN_AD_applyDriverConfiguration(s), 0);
  EXPECT_EQ(sim_adc_stats().control, "1000,8,2,0\n");
  for (auto [divider, channels, hz] : {std::tuple{1u, 1u, 4128000}, {1u, 2u, 2064000}, {8u, 2u, 516000}}) {
    TQPN_AD_setDivider(s, divider);
    TQPN_AD_setChannels(s, channels);
    const tq_freq* f = TQPN_AD_getSamplingFrequency(s);
    EXPECT_EQ(f->integer, hz);
    EXPECT_EQ(f->fraction, 0u);
  }
  TQPN_AD_setDivider(s, 65536);
  EXPECT_EQ(TQPN_AD_getSamplingFrequency(s)->integer, 62);  // 62.988...
  EXPECT_EQ(TQPN_AD_getSamplingFrequency(s)->fraction, 0xFD00000000000000u);
}

// Consecutive 16-bit words of the ramp.
void expectRamp(const uint8_t* bytes, size_t n) {
  for (size_t i = 2; i + 1 < n; i += 2) {
    uint16_t a, b;
    std::memcpy(&a, bytes + i - 2, 2);
    std::memcpy(&b, bytes + i, 2);
    ASSERT_EQ(static_cast<uint16_t>(b - a), 1) << "byte " << i;
  }
}

// The sampler module's SSC events so far.
std::string sscLog() {
  std::vector<char> buf(1 << 20);
  const size_t n = sim_kernel_soc_log(SOC_EV_SSC, buf.data(), buf.size());
  return std::string(buf.data(), std::min(n, buf.size()));
}

TEST_F(Sampler, BlockModeAndOneShot) {
  uint8_t piece[64];
  EXPECT_EQ(TQPN_AD_handler(s, 64, 0, piece), -1);
  EXPECT_EQ(TQPN_AD_endHMode(s), SCPI_ERROR_EXECUTION);
  TQPN_AD_setSamples(s, 100);
  ASSERT_EQ(TQPN_AD_startHMode(s), 0);
  EXPECT_EQ(TQPN_AD_startHMode(s), SCPI_ERROR_EXECUTION);
  EXPECT_EQ(TQPN_AD_getHBytes(s), 400u);
  std::vector<uint8_t> got;
  int32_t n;
  while ((n = TQPN_AD_handler(s, 63, 0, piece)) > 0) got.insert(got.end(), piece, piece + n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got.size(), 400u);
  expectRamp(got.data(), got.size());
  EXPECT_EQ(TQPN_AD_endHMode(s), 0);
  EXPECT_EQ(s->validSamples, 100);
  EXPECT_EQ(s->deviceHandle.load(), -1);
  // The frames came through the module's SSC receiver and its DMA ring.
  const std::string log = sscLog();
  EXPECT_NE(log.find("ssc rx on 2064000 Hz 32-bit"), std::string::npos) << log;
  EXPECT_NE(log.find("ssc endrx"), std::string::npos) << log;
  // One shot: never beyond the raw buffer.
  uint8_t* raw = nullptr;
  for (auto [samples, bytes] : {std::pair{1000u, 4000}, {100000u, 262144}}) {
    TQPN_AD_setSamples(s, samples);
    EXPECT_EQ(TQPN_AD_passSamples(s, &raw), bytes);
    EXPECT_EQ(raw, s->rawBuffer);
    expectRamp(raw, static_cast<size_t>(bytes));
  }
  sim_adc_uninstall();
  EXPECT_EQ(TQPN_AD_passSamples(s, &raw), SCPI_ERROR_EXECUTION);
  EXPECT_EQ(TQPN_AD_startHMode(s), SCPI_ERROR_EXECUTION);
  EXPECT_EQ(TQPN_AD_disableSscClock(s), SCPI_ERROR_EXECUTION);
  EXPECT_EQ(TQPN_AD_cancel(s), 0);
}

// The block's byte count in 64 bits: two channels of 2^30 samples are 2^32
// bytes, which the block's 32-bit length cannot carry; such a block, and one
// of a channel count the board does not have, is refused before any capture.
TEST_F(Sampler, BlockBytesBeyondTheBlockLengthAreRefused) {
  const struct {
    uint32_t channels, samples, bytes;
  } rows[] = {
      {1, 1u << 30, 1u << 31},
      {2, (1u << 30) - 1, 0xFFFFFFFCu},
      {2, 1u << 30, 0},
      {2, 0xFFFFFFFFu, 0},
      {0, 100, 0},
      {3, 100, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " x " << r.samples);
    TQPN_AD_setChannels(s, r.channels);
    TQPN_AD_setSamples(s, r.samples);
    EXPECT_EQ(TQPN_AD_getHBytes(s), r.bytes);
    if (r.bytes != 0) continue;
    EXPECT_EQ(TQPN_AD_startHMode(s), SCPI_ERROR_SETTINGS_CONFLICT);
    EXPECT_FALSE(s->blockMode);
    EXPECT_EQ(s->deviceHandle.load(), -1);
  }
}

TEST_F(Sampler, FilteredReadCountsAndWarmup) {
  TQPN_AD_setSamples(s, 64);
  ASSERT_EQ(TQPN_AD_getFilteredSamples(s, 1), 0);
  EXPECT_EQ(sim_adc_stats().control, "82,1,12,1\n");
  EXPECT_EQ(TQPN_AD_getSamples(s), 64u);
  const uint32_t expected[6] = {64, 8, 1, 0, 0, 0};
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(TQPN_AD_getFNSamples(s, k), expected[k]) << k;
  EXPECT_EQ(s->validSamples, 64);
  uint16_t* out = nullptr;
  EXPECT_EQ(TQPN_AD_getPhaseNoiseFbuffer(s, 5, 0, &out), 128);
  EXPECT_EQ(out, s->stages[0].channel1);
  EXPECT_EQ(TQPN_AD_getPhaseNoiseFbuffer(s, 0, 6, &out), 0);
  EXPECT_EQ(out, s->stages[0].channel1);
  // Stage 0 holds the raw ramp, channel 1 one above channel 0.
  for (uint32_t i = 1; i < 64; ++i) ASSERT_EQ(static_cast<uint16_t>(s->stages[0].channel0[i] - s->stages[0].channel0[i - 1]), 2);
  EXPECT_EQ(static_cast<uint16_t>(s->stages[0].channel1[0] - s->stages[0].channel0[0]), 1);
}

// The ramp, and at the block that reaches `frame` (the board's count) a wait
// inside the ADC until the run's stop is raised: the stop then falls into
// the capture, however the host schedules the two threads.
struct StopInsideCapture {
  uint64_t frame;
  std::atomic<bool> reached{false};
  static void fill(void* context, const SimAdcBlock& block, int16_t* samples) {
    sim_adc_ramp_source(nullptr, block, samples);
    auto* self = static_cast<StopInsideCapture*>(context);
    if (self->reached.load() || block.firstFrame + block.frames <= self->frame) return;
    self->reached.store(true);
    eventually([] { return tqstop_requested() != 0; });
  }
};

TEST_F(Sampler, StopEndsAFilteredReadThatThenHandsOutNothing) {
  // Two channels of 1,000,000 samples: 1,000,018 frames with the warm-up
  // of depth 1, about sixteen of the module's DMA buffers (65,534 frames).
  constexpr uint32_t kSamples = 1000000;
  TQPN_AD_setSamples(s, 64);
  ASSERT_EQ(TQPN_AD_getFilteredSamples(s, 1), 0);
  ASSERT_EQ(TQPN_AD_getFNSamples(s, 0), 64u);
  struct Case {
    const char* name;
    bool during;  // the stop falls inside the capture, else before its call
  };
  for (const Case& c : {Case{"before", false}, Case{"during", true}}) {
    SCOPED_TRACE(c.name);
    const int64_t start = sim_adc_frames();
    StopInsideCapture stop{static_cast<uint64_t>(start) + 200000};
    sim_adc_set_source(StopInsideCapture::fill, &stop);
    TQPN_AD_setSamples(s, kSamples);
    int32_t result;
    {
      TqStopRun run;
      if (!c.during) tqstop_request();
      std::thread stopper([&] {
        if (c.during && eventually([&] { return stop.reached.load(); })) tqstop_request();
      });
      result = TQPN_AD_getFilteredSamples(s, 1);
      stopper.join();
    }
    sim_adc_set_source(sim_adc_ramp_source, nullptr);
    EXPECT_EQ(result, SCPI_ERROR_DATA_STALE);
    EXPECT_EQ(stop.reached.load(), c.during);
    // Not even the previous capture's counts stay.
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(TQPN_AD_getFNSamples(s, k), 0u) << k;
    uint16_t* out = nullptr;
    EXPECT_EQ(TQPN_AD_getPhaseNoiseFbuffer(s, 0, 0, &out), 0);
    // Cancelled where the stop fell: the rest of the capture never ran (the
    // buffer the stop came in, and at most the next, came through).
    EXPECT_LT(sim_adc_frames() - start, c.during ? 200000 + 2 * 65534 : 1);
    EXPECT_EQ(s->deviceHandle.load(), -1);
  }
  // The stop ended with its runs: the next capture is whole.
  TQPN_AD_setSamples(s, kSamples);
  ASSERT_EQ(TQPN_AD_getFilteredSamples(s, 1), 0);
  const uint32_t expected[6] = {kSamples, kSamples >> 3, kSamples >> 6, kSamples >> 9, kSamples >> 12, kSamples >> 15};
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(TQPN_AD_getFNSamples(s, k), expected[k]) << k;
  EXPECT_EQ(s->validSamples, static_cast<int32_t>(kSamples));
}

TEST_F(Sampler, SilentAdcEndsReadsWithATimeOut) {
  // A dead ADC: every way of reading ends after the time-out with an error.
  sim_adc_set_silent(true);
  TQPN_AD_setSamples(s, 1000);
  EXPECT_EQ(TQPN_AD_readTimeoutUs(s, 1000), 100968u);  // 2 x 1000 / 2,064,000 Hz + 100 ms
  const uint32_t before[6] = {TQPN_AD_getFNSamples(s, 0), TQPN_AD_getFNSamples(s, 1), 0, 0, 0, 0};
  EXPECT_EQ(TQPN_AD_getFilteredSamples(s, 1), SCPI_ERROR_TIME_OUT);
  EXPECT_EQ(sim_adc_stats().readTimeoutNs, uint64_t{TQPN_AD_readTimeoutUs(s, 1018)} * 1000);
  // Nothing was produced, and the counts say so.
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(TQPN_AD_getFNSamples(s, k), 0u) << k;
  (void)before;
  uint8_t* raw = nullptr;
  EXPECT_EQ(TQPN_AD_passSamples(s, &raw), SCPI_ERROR_TIME_OUT);
  ASSERT_EQ(TQPN_AD_startHMode(s), 0);
  uint8_t piece[16];
  EXPECT_EQ(TQPN_AD_handler(s, 16, 0, piece), -ETIMEDOUT);
  EXPECT_EQ(TQPN_AD_endHMode(s), 0);
  EXPECT_EQ(sim_adc_stats().timeouts, 4u);
  // The board back: the next acquisition is whole.
  sim_adc_set_silent(false);
  EXPECT_EQ(TQPN_AD_passSamples(s, &raw), 4000);
  expectRamp(raw, 4000);
}

TEST_F(Sampler, ClockRequestsAndCancel) {
  ASSERT_EQ(TQPN_AD_enableSscClock(s), 0);
  EXPECT_TRUE(sim_adc_stats().clockOn);
  ASSERT_EQ(TQPN_AD_disableSscClock(s), 0);
  EXPECT_FALSE(sim_adc_stats().clockOn);
  EXPECT_EQ(TQPN_AD_cancel(s), 0);
  EXPECT_EQ(sim_adc_stats().cancels, 1u);
  EXPECT_FALSE(sim_adc_stats().open);
}


// A streamed acquisition's frames as the stream's server takes them (no
// socket here): one start, one acquisition's bytes in frames of at most a
// block; a stop drops a start that has not begun; without the device a
// start ends at once.
TEST_F(Sampler, StreamFramesThroughTheDriversInterface) {
  TQPN_AD_setSamples(s, 300);  // two channels: 1200 bytes
  const uint32_t done = s->streamsDone.load();
  TQPN_AD_sample(s);
  TQPN_AD_streamAwaitStart(s);
  ASSERT_EQ(TQPN_AD_streamBegin(s), 0);
  EXPECT_EQ(TQPN_AD_streamPending(s), 0);
  std::vector<uint8_t> got;
  uint8_t frame[TQPN_AD_STREAM_BLOCK];
  int32_t n;
  while ((n = TQPN_AD_streamNext(s, frame, sizeof frame)) > 0) {
    EXPECT_LE(n, static_cast<int32_t>(TQPN_AD_STREAM_BLOCK));
    EXPECT_EQ(TQPN_AD_streamDiscarding(s), 0);
    got.insert(got.end(), frame, frame + n);
  }
  EXPECT_EQ(n, 0);
  TQPN_AD_streamEnd(s);
  ASSERT_EQ(got.size(), 1200u);
  expectRamp(got.data(), got.size());
  EXPECT_EQ(s->streamsDone.load(), done + 1);
  EXPECT_EQ(s->streamedBytes, 1200u);
  EXPECT_EQ(s->deviceHandle.load(), -1);
  EXPECT_EQ(TQPN_AD_getValidSamplesCount(s), 300u);

  TQPN_AD_sample(s);
  TQPN_AD_abort(s);
  EXPECT_EQ(TQPN_AD_streamPending(s), 0);
  EXPECT_EQ(TQPN_AD_streamBegin(s), 1);

  sim_adc_uninstall();
  TQPN_AD_sample(s);
  EXPECT_EQ(TQPN_AD_streamBegin(s), SCPI_ERROR_EXECUTION);
  EXPECT_EQ(s->streamsDone.load(), done + 2);
  EXPECT_EQ(TQPN_AD_streamPending(s), 0);
  ASSERT_EQ(sim_adc_install(), 0);
}

}  // namespace
