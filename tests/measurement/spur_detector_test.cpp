// Spur detection: smoothing, finding, merging, cleaning and the whole pass
// over a trace as large as the settings allow.
#include "measurement/spur_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/tqmem.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "tests/support/hook_slots.h"

namespace {

TEST(SpurSmoothing, CentredMeanWithRepeatedEnds) {
  const float in[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  float out[10];
  smooth(in, out, 10, 3);
  EXPECT_NEAR(out[0], 1.0 / 3, 1e-6);
  for (int i = 1; i < 9; ++i) EXPECT_NEAR(out[i], i, 1e-5) << i;
  EXPECT_NEAR(out[9], (8 + 9 + 9) / 3.0, 1e-5);
}

TEST(SpurSmoothing, NoWindowBelowTwentyNinePoints) {
  EXPECT_EQ(spur_detector_window(28), 0);
  EXPECT_EQ(spur_detector_window(29), 1);
  EXPECT_EQ(spur_detector_window(200), 7);
  EXPECT_EQ(spur_detector_window(PN_POINTS_MAX), 140);
  // A window of 0 would divide by zero: it is taken as 1, a copy.
  const float in[] = {1, 5, 2};
  float out[3];
  smooth(in, out, 3, 0);
  EXPECT_EQ(std::vector<float>(out, out + 3), std::vector<float>(in, in + 3));
}

TEST(SpurMerging, OnePointPerAdjacentGroupAtItsHighestLevel) {
  std::vector<float> measured(20, -100.0f);
  measured[4] = -80.0f;
  measured[5] = -80.0f;  // equal: the first stays
  measured[12] = -70.0f;
  int32_t spurs[PN_SPUR_CAPACITY] = {3, 4, 5, 9, 11, 12, 12};
  EXPECT_EQ(mergeSpurs(spurs, 7, measured.data()), 3);
  EXPECT_EQ(std::vector<int32_t>(spurs, spurs + 3), (std::vector<int32_t>{4, 9, 12}));
  int32_t one[PN_SPUR_CAPACITY] = {7};
  EXPECT_EQ(mergeSpurs(one, 1, measured.data()), 1);
}

TEST(SpurList, KeepsTheFirst999) {
  static int32_t spurs[PN_SPUR_CAPACITY];
  int32_t count = 0;
  for (int32_t i = 0; i < 1500; ++i) count = addToSpurList(spurs, count, i);
  EXPECT_EQ(count, PN_SPURS_MAX);
  for (int32_t i = 0; i < PN_SPURS_MAX; ++i) ASSERT_EQ(spurs[i], i);
}

TEST(SpurList, FloatdupCopiesIntoThePool) {
  const float values[] = {-100.5f, -80.25f, 3.0f};
  const float* copy = floatdup(values, 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, values);
  EXPECT_EQ(std::vector<float>(copy, copy + 3), std::vector<float>(values, values + 3));
  const uint32_t used = tqmemAllocated;
  EXPECT_EQ(floatdup(values, 0), nullptr);
  EXPECT_EQ(floatdup(nullptr, 3), nullptr);
  EXPECT_EQ(floatdup(values, static_cast<int32_t>(tqmemBufferSize / sizeof(float) + 1)), nullptr);
  EXPECT_EQ(tqmemAllocated, used);  // refusals take nothing from the pool
}

TEST(SpurCleaning, SynthesizerOffsetBase) {
  struct Row {
    double dut;
    uint32_t prescaler;
    double x;
  } rows[] = {{1e8, 1, 1e8},        {8e8, 2, 4e8},          {1e9, 1, 4e9 / 16},   {3.3e9, 1, 3.3e9 / 12},
              {4.4e9, 1, 4.4e9 / 12}, {5.3e9, 1, 5.3e9 / 24}, {6e9, 1, 6e9 / 16},   {6.5e9, 1, 6.5e9},
              {1e8, 0, 1e8}};
  for (const Row& r : rows) EXPECT_DOUBLE_EQ(spur_detector_synthesizerOffset(r.dut, r.prescaler), r.x) << r.dut;
}

TEST(SpurCleaning, DropsWeakAndSynthesizerRelatedSpurs) {
  // x = 330 MHz: 4x folds to 320 MHz, 10 MHz from x, so spurs near 10 MHz
  // and its multiples (0.5, 1.5, 2, 2.5, 3.5, 3 .. 48) are the synthesizer's.
  const float offsets[] = {0, 1e7, 1.03e7, 5e6, 2.5e7, 3.5e7, 1.3e7, 1.3e7, 2.3e5};
  const float measured[] = {-80, -80, -80, -80, -80, -80, -80, -97, -80};
  const float trace[] = {-100, -100, -100, -100, -100, -100, -100, -100, -100};
  int32_t spurs[PN_SPUR_CAPACITY] = {1, 2, 3, 4, 5, 6, 7, 8, 0};
  EXPECT_EQ(cleanSpurs(3.3e8, spurs, 9, offsets, trace, measured), 2);
  // 13 MHz stays; at point 7 it is only 3 dB high; point 0 never counts.
  EXPECT_EQ(spurs[0], 6);
  EXPECT_EQ(spurs[1], 8);
}

// A flat trace with a small ripple, log-spaced offsets, and the hooks the
// detector reads (DUT 100 MHz, prescaler 1: no synthesizer offset in range).
class SpurTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks.set(Automeasure_config_getFrequency, +[](DeviceRecord*) { return 1e8; });
    hooks.set(Device_getPrescaler, +[](DeviceRecord*) -> uint32_t { return 1; });
  }
  void make(int32_t n) {
    offsets.resize(n);
    trace.resize(n);
    for (int32_t i = 0; i < n; ++i) {
      offsets[i] = static_cast<float>(10.0 * std::pow(1e5, double(i) / (n - 1)));
      trace[i] = -100.0f + (i % 2 ? 0.1f : -0.1f);
    }
  }
  int32_t detect() { return spur_detector_detectSpurs(nullptr, trace.data(), offsets.data(), int32_t(trace.size())); }
  dfwtest::HookSlots hooks;
  std::vector<float> offsets, trace;
};

TEST_F(SpurTrace, OnePointPeakIsListedAndReplaced) {
  make(200);
  trace[100] = -90.0f;
  ASSERT_EQ(detect(), 1);
  EXPECT_EQ(meas_data.spurCount, 1);
  EXPECT_EQ(meas_data.spurOffsets[0], offsets[100]);
  EXPECT_EQ(meas_data.spurLevels[0], -90.0f);
  EXPECT_NEAR(trace[100], -100.0f, 3.0f);
}

TEST_F(SpurTrace, RisingPeakIsReportedOnceAtItsTop) {
  make(200);
  const float skirt[] = {-95, -90, -85, -80, -85, -90, -95};
  for (int32_t k = 0; k < 7; ++k) trace[97 + k] = skirt[k];
  ASSERT_EQ(detect(), 1);
  EXPECT_EQ(meas_data.spurOffsets[0], offsets[100]);
  EXPECT_EQ(meas_data.spurLevels[0], -80.0f);
  for (int32_t k = 97; k <= 103; ++k) EXPECT_LT(trace[k], -90.0f) << k;
}

TEST_F(SpurTrace, ShortTraceIsLeftAlone) {
  make(28);
  trace[14] = -60.0f;
  const std::vector<float> before = trace;
  meas_data.spurCount = 5;
  EXPECT_EQ(detect(), 0);
  EXPECT_EQ(meas_data.spurCount, 0);
  EXPECT_EQ(trace, before);
}

TEST_F(SpurTrace, LargestTraceWithManySpursStaysInItsArrays) {
  make(PN_POINTS_MAX);
  for (int32_t i = 150; i < PN_POINTS_MAX - 150; i += 3) trace[i] = -70.0f;
  const int32_t count = detect();
  EXPECT_GT(count, 0);
  EXPECT_LE(count, PN_SPURS_MAX);
  for (float v : trace) ASSERT_TRUE(std::isfinite(v));
  for (int32_t j = 1; j < count; ++j) EXPECT_GT(meas_data.spurOffsets[j], meas_data.spurOffsets[j - 1]);
}

}  // namespace

// ---- spurs in the stage spectra ----

// A stage's averaged power spectrum (256-point transforms through the
// measurement's window) of white noise and cosines: {bin position, height of
// its bin-centre power above the noise's mean bin power, dB}.
std::vector<double> stageSpectrum(const std::vector<std::pair<double, double>>& tones, int32_t segments) {
  constexpr int32_t n = PN3000_FFT_SIZE;
  std::vector<float> w(n);
  getWindowingWeights(n, w.data());
  double sum = 0.0, squares = 0.0;
  for (float v : w) sum += v, squares += double(v) * v;
  std::mt19937 random(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> power(PN3000_BINS, 0.0);
  for (int32_t s = 0; s < segments; ++s) {
    std::vector<double> x(n);
    for (int32_t i = 0; i < n; ++i) {
      x[i] = gauss(random);
      for (auto [bin, db] : tones) {
        // (A/2 sum w)^2 = 10^(db/10) sigma^2 sum w^2 at a bin centre.
        const double a = 2.0 * std::sqrt(std::pow(10.0, db / 10.0) * squares) / sum;
        x[i] += a * std::cos(2.0 * M_PI * bin * i / n + 0.3 * s);
      }
    }
    for (int32_t k = 0; k < PN3000_BINS; ++k) {
      std::complex<double> c = 0.0;
      for (int32_t i = 0; i < n; ++i) c += x[i] * w[i] * std::polar(1.0, -2.0 * M_PI * k * i / n);
      power[k] += std::norm(c) / segments;
    }
  }
  return power;
}

// What the trace reads for a line `db` above the noise at a bin centre: its
// power there is (A/2 sum w)^2 = 10^(db/10) sum w^2 (noise of unit variance).
float binCentreLevel(double db, double fs) {
  std::vector<float> w(PN3000_FFT_SIZE);
  getWindowingWeights(PN3000_FFT_SIZE, w.data());
  double squares = 0.0;
  for (float v : w) squares += double(v) * v;
  float level = 0.0f;
  pn_measure_tqpn3000_traceValue(std::pow(10.0, db / 10.0) * squares, 0.0, 0.0, fs, &level);
  return level;
}

// Lines 20 dB above the noise are listed at their own offset (between two
// bins too) with the level a bin centre reads; a line 6 dB up, one below the
// stage's band and one in the DC leakage are not.
TEST_F(SpurTrace, StageSpectrumLinesAtTheirOwnOffsetAndLevel) {
  const double fs = 258000.0, df = fs / PN3000_FFT_SIZE;
  const std::vector<double> m =
      stageSpectrum({{19.79, 20.0}, {57.5, 20.0}, {90.0, 6.0}, {8.0, 20.0}, {3.0, 20.0}}, 100);
  const float want = binCentreLevel(20.0, fs);
  spur_detector_clearStageSpurs();
  spur_detector_scanStage(m.data(), PN3000_BINS, fs, 10.0 * df, 1e6, 1.0, 1e6, 0.0, 0.0);
  // The next (finer) stage finds the 19.79-bin line again: listed once.
  spur_detector_scanStage(m.data(), PN3000_BINS, fs, 10.0 * df, 1e6, 1.0, 1e6, 0.0, 0.0);
  ASSERT_EQ(spur_detector_publishStageSpurs(nullptr), 2);
  const double bins[] = {19.79, 57.5};
  for (int32_t j = 0; j < 2; ++j) {
    SCOPED_TRACE(bins[j]);
    EXPECT_NEAR(meas_data.spurOffsets[j], bins[j] * df, 0.1 * df);
    EXPECT_NEAR(meas_data.spurLevels[j], want, 0.5);
  }
}
