#include "device/spot_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "frame/scpi_errors.h"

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

}  // namespace
