#include "device/spot_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "hardware/TQPN3000_ALG.h"
#include "hardware/TQPN_AD.h"
#include "hardware/TQSG2040_DDS.h"
#include "hardware/tqspi.h"
#include "sim/sim_adc.h"
#include "sim/sim_boards.h"
#include "sim/sim_boards_analog.h"
#include "sim/sim_boards_sampler.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"
#include "sim/sim_world.h"
#include "tests/support/test_support.h"

namespace {

TEST(SpotNoiseArithmetic, FrameLengthSetsThreeBitsBelowEachSetBit) {
  // q = 4,166,000 x 10 / spot
  const struct {
    uint64_t q;
    uint32_t length;
  } rows[] = {{41660, 65536}, {4166, 7808}, {13886, 16384}, {1, 1}, {2, 2}, {0, 0}};
  for (const auto& r : rows) EXPECT_EQ(spot_frameLength(r.q), r.length) << r.q;
}

TEST(SpotNoiseArithmetic, LoopPlanFollowsTheBandwidthUpTo4kHz) {
  const struct {
    int64_t bandwidthHz;
    int32_t result;
    int64_t storedHz;
    uint32_t wait2, wait3;
  } rows[] = {
      {400, 0, 400, 75000, 12500},
      {3999, 0, 3999, 7501, 1250},
      {4000, 0, 4000, 7500, 1250},
      {8000, 0, 4000, 7500, 1250},
      {1, 0, 1, 30000000, 5000000},
      {0, SCPI_ERROR_DATA_OUT_OF_RANGE, 0, 0, 0},
      {-5, SCPI_ERROR_DATA_OUT_OF_RANGE, 0, 0, 0},
  };
  for (const auto& r : rows) {
    const tq_freq b{r.bandwidthHz, 0};
    SpotLoopPlan plan{};
    ASSERT_EQ(spot_loopPlan(&b, &plan), r.result) << r.bandwidthHz;
    if (r.result != 0) continue;
    EXPECT_EQ(plan.bandwidth.integer, r.storedHz);
    EXPECT_EQ(plan.waitUs[0], r.wait2);
    EXPECT_EQ(plan.waitUs[1], r.wait3);
  }
}

TEST(SpotNoiseArithmetic, MeasuredGainOnlyOnRevisions1Dand1E) {
  const struct {
    uint32_t revision, set;
    double gain;
  } rows[] = {{1, 60, 63.1}, {2, 55, 51.0}, {1, 40, 42.7}, {2, 30, 30.7}, {1, 20, 21.5},
              {1, 10, 13.0}, {1, 5, 5.0},   {0, 60, 60.0}, {3, 50, 50.0}};
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(spot_measuredGain(r.revision, r.set), r.gain);
}

TEST(SpotNoiseArithmetic, SsbLevelFormulaAndFloor) {
  // SSB = 10 log10(10 a^2) - 10 log10(2.5 Vpp^2) - 10 log10(Fs/2/F) - 6 - G,
  // Fs = 4,166,666.7 / 64.
  const float a = 1e-4f;
  const float vpp = 2.0f;
  const uint32_t frame = 16384;
  const double fs = 4166666.7 / 64;
  const double expected = 10 * std::log10(10.0 * a * a) - 10 * std::log10(2.5 * vpp * vpp) -
                          10 * std::log10(fs * 0.5 / frame) - 6.0 - 63.1;
  EXPECT_NEAR(spot_ssbLevel(a, frame, vpp, 63.1, 64), expected, 1e-4);
  // A clean input reports the floor, never -inf; no beat or no frame too.
  EXPECT_EQ(spot_ssbLevel(0.0f, frame, vpp, 60, 64), SPOT_LEVEL_FLOOR);
  EXPECT_EQ(spot_ssbLevel(1e-30f, frame, vpp, 60, 64), SPOT_LEVEL_FLOOR);
  EXPECT_EQ(spot_ssbLevel(a, 0, vpp, 60, 64), SPOT_LEVEL_FLOOR);
  EXPECT_EQ(spot_ssbLevel(a, frame, 0.0f, 60, 64), SPOT_LEVEL_FLOOR);
}

TEST(SpotNoiseArithmetic, TablesHaveUnitRmsWindowAndTheSpotPhase) {
  const uint32_t length = 7808;
  spot_makeTables(length, 10000, 64);
  double power = 0;
  for (uint32_t i = 0; i < length; ++i) power += double(spot_windowTable()[i]) * spot_windowTable()[i];
  EXPECT_NEAR(power / length, 1.0, 0.01);
  EXPECT_NEAR(spot_windowTable()[0], 1.9689 * (0.35875 - 0.48829 + 0.14128 - 0.01168), 1e-6);
  const double step = 2 * std::numbers::pi * 10000 * 64 / 4166666.6667;
  for (uint32_t i : {1u, 100u, length - 1}) {
    EXPECT_NEAR(spot_sineTable()[i], std::sin(i * step), 1e-6);
    EXPECT_NEAR(spot_cosineTable()[i], std::cos(i * step), 1e-6);
  }
}

TEST(SpotNoiseArithmetic, BinAmplitudeOfATone) {
  // 64 whole cycles in the frame: the bin reads the tone's amplitude.
  const uint32_t length = 4096;
  std::vector<float> sine(length), cosine(length), frame(length);
  for (uint32_t j = 0; j < length; ++j) {
    const double phi = 2 * std::numbers::pi * 64 * j / length;
    sine[j] = float(std::sin(phi));
    cosine[j] = float(std::cos(phi));
    frame[j] = float(0.25 * std::cos(phi + 0.3));
  }
  EXPECT_NEAR(spot_binAmplitude(frame.data(), sine.data(), cosine.data(), length), 0.25, 1e-4);
  EXPECT_EQ(spot_binAmplitude(frame.data(), sine.data(), cosine.data(), 0), 0.0f);
}

TEST(SpotNoiseArithmetic, OffsetBandEndsAtTheStageNyquistFrequency) {
  EXPECT_DOUBLE_EQ(SPOT_MAX_FREQUENCY_HZ, 32250.0);
  const struct {
    tq_freq f;
    bool inBand;
  } rows[] = {{{1000, 0}, true}, {{32250, 0}, true}, {{32251, 0}, false}, {{100000, 0}, false},
              {{0, 0}, false},   {{-5, 0}, false}};
  for (const auto& r : rows) EXPECT_EQ(spot_offsetInBand(&r.f), r.inBand) << r.f.integer;
}

// The simulated unit with its boards and analog world, started as the
// firmware starts it.
class SpotNoiseDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    tqdebug_disable();
    ASSERT_EQ(sim_tqko_install(), 0);
    sim_world_install();
    sim_world_set_table_seconds(0.125);
    sim_boards_sampler_install();
    sim_adc_install();
    device_config_testSetSN(DEVICE_CONFIG_SIMULATION_SN);
    sim_boards_install_controller();
    sim_boards_install_dds();
    sim_boards_install_analog();
    ASSERT_EQ(tqspiOpen(), 0);
    device_ = Device_create();
    Device_init(device_);
  }
  void TearDown() override {
    tqspiClose();
    sim_adc_uninstall();
    sim_world_uninstall();
    sim_world_set_table_seconds(1.0);
    sim_tqko_uninstall();
  }
  dfwtest::TempRoot root_;
  DeviceRecord* device_ = nullptr;
};

// The preparation clears both channels' input attenuators through the analog
// boards (HMC624, address base + 1), whatever they were set to before.
TEST_F(SpotNoiseDevice, PreparationClearsBothInputAttenuatorsOnTheWire) {
  for (auto select : {Device_selectPhaseNoiseAlgBoardB, Device_selectPhaseNoiseAlgBoardA}) {
    select(device_);
    ASSERT_EQ(Device_setTotalStepAttenuation(device_, 40), 0);
  }
  ASSERT_EQ(sim_instrument_state().analog[1].inputAttenuationDb, 20.0);
  const tq_freq spot{1000, 0};
  Spot_setSpotFreq(device_, &spot);
  sim_tqko_clear_log();
  Spot_preparePnMeas(device_);  // no DUT: ends at the beat search
  const struct {
    int channel;
    uint32_t address;
  } boards[] = {{0, TQPN3000_ALG_BASE_A + TQPN3000_ALG_ADDR_HMC624}, {1, TQPN3000_ALG_BASE_B + TQPN3000_ALG_ADDR_HMC624}};
  for (const auto& b : boards) {
    size_t writes = 0;
    for (const SimTqkoEvent& e : sim_tqko_log({.kind = SimTqkoEventKind::SpiSend})) writes += e.address == b.address;
    EXPECT_GE(writes, 1u) << "channel " << b.channel;
    EXPECT_EQ(sim_instrument_state().analog[b.channel].inputAttenuationDb, 0.0) << "channel " << b.channel;
  }
  EXPECT_EQ(TQPN3000_ALG_getAttenuation(&device_->algBoardB), 0u);
  EXPECT_EQ(Spot_getPreparePnMeasStatus(device_), SPOT_STATUS_NO_BEAT);
  // The measurement answers the status value and keeps the reason.
  EXPECT_EQ(Spot_measureSpotNoise(device_), -1.0);
  EXPECT_EQ(Spot_lastMeasureError(device_), ATE_ERROR_NO_VALID_BEAT_DETECTED);
}

// An offset beyond the stage's band is kept as set but neither prepared nor
// measured: nothing goes to the wire.
TEST_F(SpotNoiseDevice, OffsetBeyondTheBandIsRefused) {
  const tq_freq spot{100000, 0};
  EXPECT_EQ(Spot_setSpotFreq(device_, &spot), 0);
  EXPECT_EQ(device_->spot.spotFrequency.integer, 100000);
  sim_tqko_clear_log();
  EXPECT_EQ(Spot_preparePnMeas(device_), SCPI_ERROR_DATA_OUT_OF_RANGE);
  EXPECT_EQ(Spot_measureSpotNoise(device_), 0.0);
  EXPECT_EQ(Spot_lastMeasureError(device_), SCPI_ERROR_DATA_OUT_OF_RANGE);
  EXPECT_TRUE(sim_tqko_log({.kind = SimTqkoEventKind::SpiSend}).empty());
}

// Below 2.5 Hz the loop bandwidth's integer hertz is 0: refused, and the
// spot, its tables' frequency and the sampler's count stay as they were.
TEST_F(SpotNoiseDevice, OffsetBelowTheLoopPlanIsRefusedWithoutChange) {
  const tq_freq good{1000, 0};
  ASSERT_EQ(Spot_setSpotFreq(device_, &good), 0);
  const uint32_t samples = TQPN_AD_getSamples(device_->sampler);
  // 2.5 Hz less 2^-64 Hz, 2 Hz, 1 Hz, 0.5 Hz
  const tq_freq rows[] = {{2, (1ull << 63) - 1}, {2, 0}, {1, 0}, {0, 1ull << 63}};
  for (const tq_freq& f : rows) {
    EXPECT_EQ(Spot_setSpotFreq(device_, &f), SCPI_ERROR_DATA_OUT_OF_RANGE) << f.integer;
    EXPECT_EQ(device_->spot.spotFrequency.integer, 1000);
    EXPECT_EQ(TQPN_AD_getSamples(device_->sampler), samples);
  }
  const tq_freq lowest{2, 1ull << 63};
  EXPECT_EQ(Spot_setSpotFreq(device_, &lowest), 0);
}

// Averages: 0 counts as 1, SPOT_MAX_AVERAGES is the last taken (its frame is
// SPOT_MIN_FRAME long), one more is refused and changes nothing. The count
// per average survives the round trip, also where the total saturates.
TEST_F(SpotNoiseDevice, AverageCountEdges) {
  const tq_freq spot{1000, 0};
  ASSERT_EQ(Spot_setSpotFreq(device_, &spot), 0);
  ASSERT_EQ(Spot_setAverageCount(device_, 16), 0);
  const uint32_t perAverage = TQPN_AD_getSamples(device_->sampler) / 16;
  EXPECT_EQ(perAverage, 65536u);
  EXPECT_EQ(SPOT_STAGE_CAPACITY / SPOT_MAX_AVERAGES, SPOT_MIN_FRAME);
  EXPECT_LT(SPOT_STAGE_CAPACITY / (SPOT_MAX_AVERAGES + 1), SPOT_MIN_FRAME);
  const struct {
    uint32_t count;
    int32_t result;
    uint32_t averages;
  } rows[] = {{0, 0, 1}, {1, 0, 1}, {SPOT_MAX_AVERAGES, 0, SPOT_MAX_AVERAGES},
              {SPOT_MAX_AVERAGES + 1, SCPI_ERROR_DATA_OUT_OF_RANGE, SPOT_MAX_AVERAGES},
              {UINT32_MAX, SCPI_ERROR_DATA_OUT_OF_RANGE, SPOT_MAX_AVERAGES}, {16, 0, 16}};
  for (const auto& r : rows) {
    EXPECT_EQ(Spot_setAverageCount(device_, r.count), r.result) << r.count;
    EXPECT_EQ(Spot_getAverageCount(device_), r.averages) << r.count;
    EXPECT_EQ(TQPN_AD_getSamples(device_->sampler), perAverage * r.averages) << r.count;
  }
}

// The reference sensitivity goes to the device record with the external
// reference (or no DDS board), else to the current DDS board's FM.
TEST_F(SpotNoiseDevice, RefSensitivityGoesWhereTheReferenceIs) {
  DdsBoardRecord* dds = device_->currentDdsBoard.load();
  ASSERT_NE(dds, nullptr);
  const double before = TQSG2040_DDS_getFmSensitivity(dds);
  device_->internalReference = 0;
  EXPECT_EQ(Spot_setRefSensitivity(device_, 1234.5), 0);
  EXPECT_EQ(device_->extRefSensitivity, 1234.5);
  EXPECT_EQ(TQSG2040_DDS_getFmSensitivity(dds), before);
  device_->internalReference = 1;
  const double wanted = 2500.0;
  EXPECT_EQ(Spot_setRefSensitivity(device_, wanted), 0);
  EXPECT_NEAR(TQSG2040_DDS_getFmSensitivity(dds), wanted, wanted * 1e-3);
  EXPECT_EQ(device_->extRefSensitivity, 1234.5);
  device_->currentDdsBoard.store(nullptr);
  EXPECT_EQ(Spot_setRefSensitivity(device_, 99.0), 0);
  EXPECT_EQ(device_->extRefSensitivity, 99.0);
  device_->currentDdsBoard.store(dds);
}

}  // namespace
