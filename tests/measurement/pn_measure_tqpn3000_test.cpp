// The software measurement's numerical steps that need no transform.
#include "measurement/pn_measure_tqpn3000.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "frame/scpi_errors.h"
#include "hardware/TQPN_AD_filter.h"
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

// The correction is the loop model's error response at the offset each
// point reads (Butterworth here: 10 lg(1 + (fn / f)^4); a damping of sqrt(2)
// adds 6 (fn / f)^2 inside); points whose correction exceeds the limit are
// unwritten, points far above fn almost unchanged.
TEST(Tqpn3000Numbers, DeembeddingCorrectsAndLeavesOutDeepPoints) {
  constexpr int32_t n = 5;
  const double fn = 150.0, wn = 2.0 * M_PI * fn;
  const float offsets[n] = {20.0f, 60.0f, 150.0f, 450.0f, 1e5f};
  const auto model = [fn](double f, double zeta) {
    const double r = (fn / f) * (fn / f);
    return 10.0 * std::log10(1.0 + r * r + 2.0 * (2.0 * zeta * zeta - 1.0) * r);
  };
  for (const double zeta : {std::sqrt(0.5), std::sqrt(2.0)}) {
    float trace[n] = {-100.0f, -100.0f, -100.0f, -100.0f, -100.0f};
    uint8_t written[n] = {1, 1, 1, 0, 1};
    EXPECT_EQ(pn_measure_tqpn3000_deembed(trace, offsets, written, n, wn, zeta, 20.0), 1);
    EXPECT_EQ(written[0], 0);  // 35 dB
    EXPECT_NEAR(trace[1], -100.0 + model(60.0, zeta), 1e-3);
    EXPECT_NEAR(trace[2], -100.0 + model(150.0, zeta), 1e-3);
    EXPECT_EQ(trace[3], -100.0f);  // not written: untouched
    EXPECT_NEAR(trace[4], -100.0f, 1e-4);
    EXPECT_EQ(written[4], 1);
  }
  // Without a loop design nothing changes.
  float flat[1] = {-100.0f};
  uint8_t one[1] = {1};
  EXPECT_EQ(pn_measure_tqpn3000_deembed(flat, offsets, one, 1, 0.0, std::sqrt(0.5), 20.0), 0);
  EXPECT_EQ(flat[0], -100.0f);
}

// Points that read one bin: only the one nearest its centre is published;
// a point reading below one already kept is left out.
TEST(Tqpn3000Numbers, OneValuePerBin) {
  constexpr int32_t n = 6;
  const float offsets[n] = {100.0f, 104.0f, 109.0f, 120.0f, 131.0f, 140.0f};
  const float readAt[n] = {98.0f, 98.0f, 108.0f, 108.0f, 108.0f, 138.0f};
  uint8_t written[n] = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(pn_measure_tqpn3000_onePerBin(offsets, readAt, written, n), 3);
  const uint8_t want[n] = {1, 0, 1, 0, 0, 1};
  for (int32_t j = 0; j < n; ++j) EXPECT_EQ(written[j], want[j]) << j;
  // An unwritten point between two of one bin does not part them.
  uint8_t gap[n] = {0, 1, 1, 0, 1, 1};
  EXPECT_EQ(pn_measure_tqpn3000_onePerBin(offsets, readAt, gap, n), 1);
  EXPECT_EQ(gap[2] + gap[4], 1);
  EXPECT_EQ(gap[2], 1);
  // Past a band limit: the next stage's bin lies on, or below, one already read.
  const float across[3] = {80.0f, 95.0f, 101.0f};
  const float acrossAt[3] = {78.7f, 94.5f, 78.7f};
  uint8_t kept[3] = {1, 1, 1};
  EXPECT_EQ(pn_measure_tqpn3000_onePerBin(across, acrossAt, kept, 3), 1);
  EXPECT_EQ(kept[2], 0);
}

// The fold a decimated stage gets from the previous one: a bump of the
// previous stage at the images of bin i (k fs +- f) arrives weighted by
// |H|^2 / 8 and is taken off; the passband droop is undone; a bin that is
// mostly fold is zeroed. Derived here from the taps alone.
TEST(Tqpn3000Numbers, UnfoldTakesOffTheImagesOfTheDecimation) {
  constexpr int32_t bins = 129;
  double taps = 0.0;
  for (const int32_t h : TQPN_AD_filterTaps) taps += h;
  EXPECT_NEAR(pn_measure_tqpn3000_filterPower(0.0), (taps / 2048.0) * (taps / 2048.0), 1e-12);
  const auto power = [](double x) {
    std::complex<double> sum = 0.0;
    for (uint32_t k = 0; k < TQPN_AD_FILTER_TAPS; ++k) sum += double(TQPN_AD_filterTaps[k]) * std::polar(1.0, -2 * M_PI * x * k);
    return std::norm(sum) / (2048.0 * 2048.0);
  };
  for (const double x : {0.01, 0.07, 0.123, 0.3}) EXPECT_NEAR(pn_measure_tqpn3000_filterPower(x), power(x), 1e-12);
  // Previous stage: flat 1 plus a bump of 100 on bin 31, an image of bin 8
  // of the next stage (7 x 256 + 8 = 2048 - 248, 248 / 8 = 31); between its
  // bins the previous stage's spectrum is taken as linear.
  std::vector<double> previous(bins, 1.0), stage(bins, 0.0);
  previous[31] = 101.0;
  const auto previousAt = [&](double bin) {
    const auto lo = std::min(static_cast<int32_t>(bin), bins - 2);
    return previous[lo] + (bin - lo) * (previous[lo + 1] - previous[lo]);
  };
  double fold[bins];
  for (int32_t i = 0; i < bins; ++i) {
    fold[i] = 0.0;
    for (int32_t k = 1; k < 8; ++k) {
      double x = (i + 256.0 * k) / 2048.0;
      x -= std::floor(x);
      if (x > 0.5) x = 1.0 - x;
      fold[i] += power(x) * previousAt(x * 256.0) / 8.0;
    }
  }
  for (int32_t i = 0; i < bins; ++i) stage[i] = power(i / 2048.0) * 2.0 + fold[i];
  EXPECT_GT(fold[8], 10.0 * fold[60]);  // the bump's image
  const double* before = previous.data();
  std::vector<double> out = stage;
  EXPECT_EQ(pn_measure_tqpn3000_unfold(out.data(), &before, 1, bins), 0);
  for (int32_t i = 0; i < bins; ++i) EXPECT_NEAR(out[i], 2.0, 1e-9) << i;  // the true level, fold and droop gone
  // The same bin with less of its own: the fold is most of it, left out.
  std::vector<double> weak = stage;
  weak[8] = 1.9 * fold[8];
  EXPECT_EQ(pn_measure_tqpn3000_unfold(weak.data(), &before, 1, bins), 1);
  EXPECT_EQ(weak[8], 0.0);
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
