// The software measurement's numerical steps that need no transform.
#include "measurement/pn_measure_tqpn3000.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/scpi_errors.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_data.h"

namespace {

TEST(Tqpn3000Numbers, SamplesForAveragesAndStages) {
  struct Row {
    int32_t averages, stages;
    uint32_t samples;
  } rows[] = {{1, 1, 256},         {1, 3, 256 * 64},    {2, 1, 512},   {2, 2, 512 * 8},
              {10, 1, 1024},       {10, 5, 1024 * 4096}, {4, 1, 512},  {5, 1, 1024},
              {1, 6, 256 * 32768}, {100000, 6, 0}};
  for (const Row& r : rows)
    EXPECT_EQ(pn_measure_tqpn3000_getNumberOfSamples(r.averages, r.stages), r.samples)
        << r.averages << " " << r.stages;
}

TEST(Tqpn3000Numbers, SegmentsOfEightyFiveSamples) {
  struct Row {
    int32_t m, segments;
  } rows[] = {{0, 0}, {254, 0}, {255, 1}, {256, 1}, {340, 2}, {256 * 8, 22}};
  for (const Row& r : rows)
    EXPECT_EQ(pn_measure_tqpn3000_segments(r.m, PN3000_FFT_SIZE, PN3000_OVERLAP_DIVISOR), r.segments) << r.m;
}

TEST(Tqpn3000Numbers, WindowIsSymmetricWithUnitPower) {
  std::vector<float> w(PN3000_FFT_SIZE);
  getWindowingWeights(PN3000_FFT_SIZE, w.data());
  double power = 0.0;
  for (int32_t i = 0; i < PN3000_FFT_SIZE; ++i) {
    EXPECT_NEAR(w[i], w[PN3000_FFT_SIZE - 1 - i], 2e-6) << i;
    power += double(w[i]) * w[i];
  }
  EXPECT_NEAR(w[0], 1.9689 * 6e-5, 1e-6);
  EXPECT_NEAR(w[127], 1.9689, 1e-3);
  // The 1.9689 scale makes the mean square 1: the window keeps noise power.
  EXPECT_NEAR(power / PN3000_FFT_SIZE, 1.0, 0.01);
}

TEST(Tqpn3000Numbers, BinOfAnOffset) {
  struct Row {
    double f;
    int32_t bin;
  } rows[] = {{0, 0}, {10, 0}, {50, 0}, {240, 1}, {250, 2}, {260, 2}, {12800, 127}, {12849, 127}, {12860, 128}, {1e9, 128}};
  for (const Row& r : rows) EXPECT_EQ(pn_measure_tqpn3000_bin(r.f, 100.0, 129), r.bin) << r.f;
}

TEST(Tqpn3000Numbers, Normalisation) {
  float v = 0.0f;
  // |S| = 0.1: 20 log10(sqrt(1)) = 0; fs = 512 Hz: RBW 0 dB.
  ASSERT_EQ(pn_measure_tqpn3000_traceValue(0.1, -10.0, 20.0, 512.0, &v), 0);
  EXPECT_NEAR(v, -(-10.0 + 20.0 + 6.0), 1e-5);
  ASSERT_EQ(pn_measure_tqpn3000_traceValue(0.1, -10.0, 20.0, 5120.0, &v), 0);
  EXPECT_NEAR(v, -26.0, 1e-5);
  v = 1.0f;
  EXPECT_EQ(pn_measure_tqpn3000_traceValue(0.0, -10.0, 20.0, 512.0, &v), ATE_ERROR_MEASUREMENT_FAILED);
  EXPECT_EQ(pn_measure_tqpn3000_traceValue(0.1, -10.0, 20.0, 0.0, &v), ATE_ERROR_MEASUREMENT_FAILED);
  EXPECT_EQ(pn_measure_tqpn3000_traceValue(NAN, -10.0, 20.0, 512.0, &v), ATE_ERROR_MEASUREMENT_FAILED);
  EXPECT_EQ(v, 1.0f);
}

TEST(Tqpn3000Numbers, StagesForTheLowestOffset) {
  struct Row {
    double offsetMin;
    int32_t stages;
  } rows[] = {{10, 5}, {1, 6}, {0.5, 6}, {0, 6}, {-3, 6}, {1e5, 1}, {2e5, 1}, {1e7, 1}, {1e3, 3}, {999, 3}, {1001, 2}};
  for (const Row& r : rows) EXPECT_EQ(pn_measure_tqpn3000_getNumberOfStages(r.offsetMin), r.stages) << r.offsetMin;
  EXPECT_EQ(pn_measure_tqpn3000_stageLower(0), 1e5);
  EXPECT_EQ(pn_measure_tqpn3000_stageUpper(0), 2e6);
  EXPECT_DOUBLE_EQ(pn_measure_tqpn3000_stageLower(5), 1.0);
  EXPECT_DOUBLE_EQ(pn_measure_tqpn3000_stageUpper(5), 10.0);
}

TEST(Tqpn3000Numbers, OffsetsSpanTheRange) {
  // 5 points a decade over 5 stages: 26 points from fmin to fmax.
  float o[26];
  ASSERT_EQ(pn_measure_tqpn3000_offsets(10.0, 1e6, 26, o), 26);
  EXPECT_FLOAT_EQ(o[0], 10.0f);
  EXPECT_FLOAT_EQ(o[5], 100.0f);
  EXPECT_FLOAT_EQ(o[25], 1e6f);
  EXPECT_EQ(pn_measure_tqpn3000_offsets(0.0, 1e6, 26, o), 0);
  EXPECT_EQ(pn_measure_tqpn3000_offsets(10.0, 1e6, 0, o), 0);
}

TEST(Tqpn3000Numbers, SettingsOfARunComeFromThePhaseNoiseSettings) {
  PnConfigRecord pn{};
  pn.frequency = 1e8;
  pn.iterations = 30;
  pn.pointsPerDecade = 20;
  pn.offsetMin = 10;
  pn.offsetMax = 1e6;
  pn.spotFrequency = 1e3;
  pn.loopBandwidth = 150;
  pn.autoLoopBandwidth = 1;
  Meas3000Config c{};
  pn_measure_tqpn3000_configure(pn, &c);
  EXPECT_EQ(c.dutFrequency, 1e8);
  EXPECT_EQ(c.averages, 30);
  EXPECT_EQ(c.pointsPerDecade, 20);
  EXPECT_EQ(c.offsetMin, 10.0);
  EXPECT_EQ(c.offsetMax, 1e6);
  EXPECT_EQ(c.spotFrequency, 1e3);
  EXPECT_EQ(c.loopBandwidth, 150.0);
  EXPECT_EQ(c.automaticBandwidth, 1);
  pn.iterations = 0;
  pn_measure_tqpn3000_configure(pn, &c);
  EXPECT_EQ(c.averages, 1);
}

// Two stages over 1 kHz .. 100 kHz: a point on the shared limit takes the
// later stage's value; points outside every band and points whose bin is 0
// stay unwritten and are dropped.
TEST(Tqpn3000Numbers, StagesFillTheirBandsAndOnlyWrittenPointsAreKept) {
  constexpr int32_t n = 5;
  float offsets[n] = {500.0f, 5000.0f, 10000.0f, 50000.0f, 100000.0f};
  float trace[n] = {7.0f, 7.0f, 7.0f, 7.0f, 7.0f};
  uint8_t written[n] = {};
  std::vector<double> high(129, 0.1), low(129, 0.01);
  low[0] = 0.0;
  const double fsHigh = 512.0 * 1000.0, fsLow = fsHigh / 8;  // stage 1 and 2 rates of some sampler
  // Stage 1: 10 k .. 100 k; stage 2: 1 k .. 10 k.
  EXPECT_EQ(pn_measure_tqpn3000_fillStage(high.data(), 129, fsHigh, 1e4, 1e5, 500.0, 1e5, offsets, n, -10.0, 0.0,
                                          trace, written),
            3);
  EXPECT_EQ(pn_measure_tqpn3000_fillStage(low.data(), 129, fsLow, 1e3, 1e4, 500.0, 1e5, offsets, n, -10.0, 0.0,
                                          trace, written),
            2);
  const float highValue = static_cast<float>(-(-10.0 + 6.0 + 10.0 * std::log10(fsHigh / 512.0)));
  const float lowValue = static_cast<float>(-10.0 - (-10.0 + 6.0 + 10.0 * std::log10(fsLow / 512.0)));
  EXPECT_EQ(written[0], 0);
  EXPECT_FLOAT_EQ(trace[1], lowValue);
  EXPECT_FLOAT_EQ(trace[2], lowValue);  // the later stage's
  EXPECT_FLOAT_EQ(trace[3], highValue);
  EXPECT_FLOAT_EQ(trace[4], highValue);
  // A bin holding nothing writes nothing (no logarithm of 0).
  written[1] = 0;
  trace[1] = 7.0f;
  std::vector<double> empty(129, 0.0);
  EXPECT_EQ(pn_measure_tqpn3000_fillStage(empty.data(), 129, fsLow, 1e3, 1e4, 500.0, 1e5, offsets, n, -10.0, 0.0,
                                          trace, written),
            0);
  EXPECT_EQ(trace[1], 7.0f);
  ASSERT_EQ(pn_measure_tqpn3000_compact(trace, offsets, written, n), 3);
  EXPECT_EQ(offsets[0], 10000.0f);
  EXPECT_EQ(offsets[2], 100000.0f);
  EXPECT_FLOAT_EQ(trace[0], lowValue);
}

// Stage 0 of a 2.064 MHz capture reaches 2 MHz by its band but only 1.032
// MHz by its rate: points above fs / 2 are not filled from the last bin.
TEST(Tqpn3000Numbers, NoPointAboveTheStagesNyquistFrequency) {
  constexpr int32_t n = 4;
  const float offsets[n] = {1.0e6f, 1.032e6f, 1.1e6f, 2.0e6f};
  float trace[n] = {};
  uint8_t written[n] = {};
  float readAt[n] = {};
  std::vector<double> bins(129, 0.1);
  EXPECT_EQ(pn_measure_tqpn3000_fillStage(bins.data(), 129, 2.064e6, 1e5, 2e6, 1e5, 2e6, offsets, n, -10.0, 0.0,
                                          trace, written, readAt),
            2);
  EXPECT_EQ(written[0] + written[1], 2);
  EXPECT_FLOAT_EQ(readAt[0], 123 * 8062.5f);  // the bin the pick rule takes, one below the nearest
  EXPECT_EQ(written[2] + written[3], 0);
}

// The correction is the loop model's (a Butterworth error response at
// omegaN here: 10 lg(1 + (fn / f)^4), times the 1 Hz pole); points whose
// correction exceeds the limit are unwritten, points far above fn unchanged.
TEST(Tqpn3000Numbers, DeembeddingCorrectsAndLeavesOutDeepPoints) {
  constexpr int32_t n = 5;
  const double fn = 150.0, wn = 2.0 * M_PI * fn, zeta = std::sqrt(0.5);
  const float offsets[n] = {20.0f, 50.0f, 150.0f, 450.0f, 1e5f};
  float trace[n] = {-100.0f, -100.0f, -100.0f, -100.0f, -100.0f};
  uint8_t written[n] = {1, 1, 1, 0, 1};
  EXPECT_EQ(pn_measure_tqpn3000_deembed(trace, offsets, written, n, wn, zeta, 0.0, 20.0), 1);
  const auto model = [fn](double f) { return 10.0 * std::log10(1.0 + std::pow(fn / f, 4)) + 20.0 * std::log10(1.0 + 1.0 / f); };
  EXPECT_EQ(written[0], 0);  // 35 dB
  EXPECT_NEAR(trace[1], -100.0 + model(50.0), 1e-3);
  EXPECT_NEAR(trace[2], -100.0 + model(150.0), 1e-3);
  EXPECT_EQ(trace[3], -100.0f);  // not written: untouched
  EXPECT_EQ(trace[4], -100.0f);
  EXPECT_EQ(written[4], 1);
  // Without a loop design nothing changes.
  float flat[1] = {-100.0f};
  uint8_t one[1] = {1};
  EXPECT_EQ(pn_measure_tqpn3000_deembed(flat, offsets, one, 1, 0.0, zeta, 0.0, 20.0), 0);
  EXPECT_EQ(flat[0], -100.0f);
}

TEST(Tqpn3000Numbers, SaturationMarginIsATenthOfTheRange) {
  struct Row {
    uint16_t min, max;
    int32_t saturated;
  } rows[] = {{6552, 30000, 1}, {6553, 30000, 0}, {6553, 58982, 0}, {6553, 58983, 1}, {0, 65535, 1}};
  for (const Row& r : rows) {
    const uint16_t s[3] = {r.min, 32768, r.max};
    EXPECT_EQ(pn_measure_tqpn3000_saturated(s, 3, 0, 65535), r.saturated) << r.min << " " << r.max;
  }
  EXPECT_EQ(pn_measure_tqpn3000_saturated(nullptr, 0, 0, 65535), 0);
}

TEST(Tqpn3000Loops, QuadratureLoopDesign) {
  struct Row {
    double sensitivity, beat, bandwidth;
    int32_t automatic;
    double r1, r2;
    int32_t capacitor;
    double omegaN;
  } rows[] = {
      // 4.7 uF: R2 677 ohms raised to 1000 (1026 on the grid), R1 1693 -> 1758.
      {1000, 0.5, 100, 0, 1758, 1026, 3, 628.3185307},
      // Automatic: base sqrt(1e6 / 10) Hz; 470 nF after 15 raises of the bandwidth.
      {1e6, 1.0, 50, 1, 219894, 1026, 2, 7799.005268},
      {1e4, 2.0, 30, 0, 141570, 1026, 4, 188.4955592},
      // omegaN limited to 2 pi x sensitivity; nothing fits: the 100 nF values unrounded.
      {1.0, 1e-6, 100, 0, 1.591549431, 3183098.862, 1, 6.283185307},
      // No gain: nothing is designed.
      {1000, 0.0, 100, 0, -1, -1, 1, 628.3185307},
  };
  for (const Row& r : rows) {
    Pn3000Loop l{};
    pn_measure_tqpn3000_calcQuadParams(r.sensitivity, r.beat, r.bandwidth, r.automatic, &l);
    EXPECT_NEAR(l.r1, r.r1, 1e-6 * std::fabs(r.r1)) << r.sensitivity;
    EXPECT_NEAR(l.r2, r.r2, 1e-6 * std::fabs(r.r2)) << r.sensitivity;
    EXPECT_EQ(l.r3, 25000.0);
    EXPECT_EQ(l.capacitor, r.capacitor) << r.sensitivity;
    EXPECT_NEAR(l.omegaN, r.omegaN, 1e-6 * r.omegaN) << r.sensitivity;
  }
}

TEST(Tqpn3000Loops, PllLoopByDutFrequency) {
  Pn3000Loop l{};
  pn_measure_tqpn3000_calcPllParams(19.999e6, 3, &l);
  EXPECT_EQ(l.r1, 538.0);
  EXPECT_EQ(l.r2, 5000.0);
  EXPECT_EQ(l.r3, 538.0);
  EXPECT_EQ(l.capacitor, 3);
  pn_measure_tqpn3000_calcPllParams(20e6, 1, &l);
  EXPECT_EQ(l.r2, 538.0);
}

TEST(Tqpn3000Loops, LockTest) {
  struct Row {
    double minA, maxA, minB, maxB;
    int32_t rangeCheck, locked;
  } rows[] = {
      {-0.1, 0.1, -0.2, 0.2, 1, 1},    // quiet and centred
      {-0.95, 0.1, -0.2, 0.2, 1, 0},   // beyond -0.9 V
      {-0.95, 0.1, -0.2, 0.2, 0, 1},   // the same without the range check
      {-0.6, 0.6, -0.2, 0.2, 1, 1},    // B alone is quiet enough
      {-0.6, 0.6, -0.55, 0.55, 1, 0},  // both swing at least their beat (1.0 V)
      {0.2, 0.5, 0.3, 0.6, 1, 0},      // quiet but neither centred
      {0.0, 0.19, 0.3, 0.6, 1, 1},     // A centred within 0.1 V
  };
  for (const Row& r : rows)
    EXPECT_EQ(pn_measure_tqpn3000_isLocked(r.minA, r.maxA, r.minB, r.maxB, 1.0, 1.0, r.rangeCheck), r.locked)
        << r.minA << " " << r.maxA << " " << r.minB << " " << r.maxB;
}

}  // namespace
