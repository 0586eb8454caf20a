// Loop parameters, de-embedding, integrated noise and jitter, and the
// guarded formulas that keep inf and NaN out of a published trace.
#include "measurement/pn_measure_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/scpi_errors.h"
#include "measurement/measurement_configuration.h"

namespace {

// ---- loop parameters ----

TEST(LoopParams, LargestCapacitorWithResistorsInRange) {
  // Index 4 asks for R1 = 673.7 kohm: the bandwidth rises until R1 is
  // 100 kohm; R2 = 326 ohm is raised to 500.
  LoopParamsRecord a{}, b{};
  double bw = 0.0;
  const LoopRequest in{1e6, 4e5, 1000.0, 100.0, false, 1e8};
  ASSERT_EQ(pn_measure_loopValues(in, &a, &b, &bw), 0);
  // With R1 held at 100 kohm and 3.76 uF, omegaN of channel A is sqrt(1e6 / 1e5 / 3.76e-6) =
  // 1630.8 rad/s, which is 259.55 Hz instead of the 100 Hz asked for.
  EXPECT_NEAR(bw, 259.55, 0.005);
  EXPECT_NEAR(a.r1, 100000.0, 1e-6);
  EXPECT_EQ(a.r2, 500.0);
  EXPECT_EQ(a.capacitorIndex, 4);
  // Both loops get the same resistor, sized from channel A, so the lower gain of B shows up as a
  // lower natural frequency: about 1031 rad/s against 1631.
  EXPECT_EQ(b.r1, a.r1);
  EXPECT_NEAR(a.omegaN, std::sqrt(1e6 / 1e5 / 3.76e-6), 1e-9);
  EXPECT_NEAR(b.omegaN, std::sqrt(4e5 / 1e5 / 3.76e-6), 1e-9);
  EXPECT_NEAR(a.zeta, 0.5 * 3.76e-6 * a.omegaN * 500.0, 1e-12);
}

// With the flag set, the resistors depend on the DUT frequency and the bandwidth is a result: 10
// kohm gives about 821 Hz, 30 kohm about 474 Hz. The 0.0 passed as bandwidth is not refused here.
TEST(LoopParams, FixedValuesOfTheAutomaticLoop) {
  struct Row {
    double dut, r1, r2;
  } rows[] = {{1e7, 10000, 30000}, {1e8, 10000, 10000}, {5e9, 30000, 10000}};
  for (const Row& r : rows) {
    LoopParamsRecord a{}, b{};
    double bw = -1.0;
    ASSERT_EQ(pn_measure_loopValues({1e6, 1e6, 1000.0, 0.0, true, r.dut}, &a, &b, &bw), 0);
    EXPECT_EQ(a.r1, r.r1);
    EXPECT_EQ(a.r2, r.r2);
    EXPECT_EQ(b.capacitorIndex, 4);
    EXPECT_NEAR(bw, std::sqrt(1e6 / r.r1 / 3.76e-6) / PN_TWO_PI, 1e-9);
  }
}

TEST(LoopParams, InputsThatWouldGiveInfinityAreRefused) {
  // Marker values no successful design would produce; a refused request has to leave them in both
  // records.
  const LoopParamsRecord before{-1.0, -1.0, -1, -1.0, -1.0};
  struct Row {
    const char* what;
    LoopRequest in;
  } rows[] = {
      {"zero sensitivity, automatic bandwidth", {1e6, 1e6, 0.0, -1.0, false, 1e8}},
      {"negative sensitivity", {1e6, 1e6, -5.0, -1.0, false, 1e8}},
      {"zero kphi on channel A", {0.0, 1e6, 1000.0, 100.0, false, 1e8}},
      {"zero bandwidth, zero sensitivity", {1e6, 1e6, 0.0, 0.0, false, 1e8}},
      {"no capacitor fits", {1e-3, 1e-3, 1000.0, 100.0, false, 1e8}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LoopParamsRecord a = before, b = before;
    double bw = 7.0;
    EXPECT_EQ(pn_measure_loopValues(r.in, &a, &b, &bw), SCPI_ERROR_DATA_OUT_OF_RANGE);
    EXPECT_EQ(a.r1, -1.0);
    EXPECT_EQ(b.capacitorIndex, -1);
    // The bandwidth may be overwritten on a refusal, so the test asks for a finite value and not
    // for the old 7.0.
    EXPECT_TRUE(std::isfinite(bw));
  }
  // A zero kphi on channel B only leaves that loop without natural frequency.
  LoopParamsRecord a = before, b = before;
  // The resistors come from channel A, so a zero gain on B divides nothing; its omegaN and zeta
  // simply become 0 and the call succeeds.
  double bw = 0.0;
  ASSERT_EQ(pn_measure_loopValues({1e6, 0.0, 1000.0, 100.0, false, 1e8}, &a, &b, &bw), 0);
  EXPECT_EQ(b.omegaN, 0.0);
  EXPECT_EQ(b.zeta, 0.0);
}

TEST(LoopParams, GainFromCountsPerRadian) {
  // 4096.7 counts/rad truncate to 4096, 0.1 V/rad.
  EXPECT_NEAR(pn_measure_loopGain(1000.0, 4096.7), PN_TWO_PI * 1000.0 * 0.1, 1e-9);
}

// ---- de-embedding ----

TEST(Deembed, CorrectsCloseInPointsOnly) {
  std::vector<float> offsets = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000};
  std::vector<float> trace(offsets.size(), -100.0f);
  pn_measure_deembedTrace(trace.data(), offsets.data(), static_cast<int32_t>(offsets.size()), 1000.0, 0.7, 26.0);
  // At 1 Hz the loop suppresses by about (omegaN / omega)^2 and the pole at 1 Hz doubles it.
  const double w = PN_TWO_PI;
  // Magnitude of the inverse loop response for omegaN = 1000 rad/s and zeta = 0.7 (0.49 is zeta
  // squared), times 2 for the pole. At 1 Hz this is about 50700, a correction of 94 dB.
  const double g = std::sqrt(w * w * w * w + 1e12 + 2 * (2 * 0.49 - 1) * 1e6 * w * w) / (w * w) * 2.0;
  EXPECT_NEAR(trace[0], -100.0 + 20 * std::log10(g), 1e-3);
  for (size_t i = 1; i < trace.size(); ++i) EXPECT_LE(trace[i], trace[i - 1]) << i;
  // The walk stops after the first correction of 0.1 dB or less.
  size_t last = 0;
  while (last < trace.size() && trace[last] - -100.0f > 0.1f) ++last;
  // The 200 Hz point still gets about 1.4 dB, while 500 Hz gets less than 0.05 dB and ends the
  // walk. The 1 kHz point must therefore be exactly -100, and the assertion makes sure such a
  // point exists.
  ASSERT_LT(last + 1, trace.size());
  EXPECT_EQ(trace[last + 1], -100.0f);

  std::vector<float> far(offsets.size(), -100.0f);
  // At omegaN = 0.1 rad/s the loop has practically no effect at 1 Hz. The trace must then stay as
  // it is, without even the 6 dB the pole alone would add there.
  pn_measure_deembedTrace(far.data(), offsets.data(), static_cast<int32_t>(offsets.size()), 0.1, 0.7, 26.0);
  EXPECT_EQ(far, std::vector<float>(offsets.size(), -100.0f));
}

TEST(Deembed, SecondPoleAboveFortyDecibels) {
  float a = -100.0f, b = -100.0f;
  const float f = 100.0f;
  pn_measure_deembedTrace(&a, &f, 1, 1e4, 0.7, 40.0);
  pn_measure_deembedTrace(&b, &f, 1, 1e4, 0.7, 46.0);
  const double w = PN_TWO_PI * 100.0;
  // Loop and first pole are equal in both calls and cancel in the difference. What remains is a
  // pole at 0.4 Hz (2.513 rad/s), worth about 0.035 dB at 100 Hz; a gain of exactly 40 dB does not
  // switch it on.
  EXPECT_NEAR(b - a, 20 * std::log10((w + 2.5132741232) / w), 1e-4);
}

// ---- statistics ----

struct Trace {
  std::vector<float> offsets, trace, spurOffsets, spurLevels;
  // The result points into this object's vectors, so the Trace must outlive it and the vectors
  // must not grow or be reassigned while it is in use. The 10.0 after the omission flag is the
  // spur threshold in dB, and the last value is the DUT frequency.
  StatisticsInput input(double start = 10.0, double end = 5e7) const {
    return {offsets.data(),    trace.data(),      static_cast<int32_t>(offsets.size()),
            spurOffsets.data(), spurLevels.data(), static_cast<int32_t>(spurOffsets.size()),
            false,             10.0,              start,
            end,               1e8};
  }
};

// Flat level from f0 to f1, points per decade log-spaced.
Trace flat(double level, double f0, double f1, int32_t perDecade) {
  Trace t;
  // The extra point includes both ends: three decades at 250 points give 751. Rounding absorbs a
  // logarithm that falls just short of a whole number. At least two points are needed, since the
  // spacing divides by n - 1.
  const int32_t n = static_cast<int32_t>(std::lround(std::log10(f1 / f0) * perDecade)) + 1;
  for (int32_t i = 0; i < n; ++i) {
    t.offsets.push_back(static_cast<float>(f0 * std::pow(f1 / f0, double(i) / (n - 1))));
    t.trace.push_back(static_cast<float>(level));
  }
  return t;
}

TEST(Statistics, FlatNoiseIntegralPhaseAndJitter) {
  // -100 dBc/Hz over 1 kHz .. 1 MHz: 1e-10 * 999000 Hz.
  const Trace t = flat(-100.0, 1e3, 1e6, 250);
  double v = 0.0;
  ASSERT_EQ(pn_measure_statistics(t.input(), PN_STAT_INTEGRAL, &v), 0);
  EXPECT_NEAR(v, -40.00, 0.005);
  ASSERT_EQ(pn_measure_statistics(t.input(), PN_STAT_RMS_PHASE, &v), 0);
  // The phase is sqrt(2 * 9.99e-5) = 0.014135 rad; dividing by 2 pi * 1e8 gives the 22.5 ps of
  // jitter below.
  EXPECT_NEAR(v, 0.01414, 0.000005);
  ASSERT_EQ(pn_measure_statistics(t.input(), PN_STAT_JITTER, &v), 0);
  EXPECT_NEAR(v, 22.5e-12, 0.05e-12);  // at 100 MHz
}

TEST(Statistics, RangeTakesCompleteSegmentsInside) {
  Trace t;
  for (int32_t f = 1000; f <= 10000; f += 1000) t.offsets.push_back(float(f)), t.trace.push_back(-100.0f);
  struct Row {
    double start, end, width;
  } rows[] = {{10, 5e7, 9000}, {2000, 5000, 3000}, {2500, 5000, 2000}, {2000, 5500, 3000}, {2000.9, 9999.9, 7000}};
  for (const Row& r : rows) {
    double v = 0.0;
    ASSERT_EQ(pn_measure_statistics(t.input(r.start, r.end), PN_STAT_RMS_PHASE, &v), 0) << r.start;
    EXPECT_NEAR(v * v / 2.0, 1e-10 * r.width, 1e-18) << r.start << " " << r.end;
  }
}

TEST(Statistics, SpursAboveTheThreshold) {
  Trace t;
  for (int32_t f = 1000; f <= 10000; f += 1000) t.offsets.push_back(float(f)), t.trace.push_back(-100.0f);
  struct Row {
    const char* what;
    float level;
    bool omission;
    double sum;
  } rows[] = {
      // 20 dB above the noise: its power, and 0.5 Hz on each side taken from the noise.
      {"20 dB spur", -80.0f, false, 1e-10 * (9000 - 1) + 1e-8},
      {"5 dB spur", -95.0f, false, 1e-10 * 9000},
      {"omission", -80.0f, true, 1e-10 * 9000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    t.spurOffsets = {5500.0f};
    t.spurLevels = {r.level};
    StatisticsInput in = t.input();
    in.spurOmission = r.omission;
    double v = 0.0;
    ASSERT_EQ(pn_measure_statistics(in, PN_STAT_RMS_PHASE, &v), 0);
    // Squaring the phase and halving it gives back the integrated power: for the 20 dB spur
    // 8.999e-7 of noise plus 1e-8.
    EXPECT_NEAR(v * v / 2.0, r.sum, 1e-16);
  }
  // A spur below the range is not taken into it.
  t.spurOffsets = {1500.0f};
  t.spurLevels = {-60.0f};
  double v = 0.0;
  ASSERT_EQ(pn_measure_statistics(t.input(3000, 5e7), PN_STAT_RMS_PHASE, &v), 0);
  EXPECT_NEAR(v * v / 2.0, 1e-10 * 7000, 1e-18);
}

TEST(Statistics, RefusedInsteadOfInfinity) {
  // Three decades at 10 points each plus the end point make the 31 points written out in the last
  // row.
  Trace t = flat(-100.0, 1e3, 1e6, 10);
  double v = 123.0;
  struct Row {
    const char* what;
    StatisticsInput in;
    int32_t mode;
  } rows[] = {
      {"one point", {t.offsets.data(), t.trace.data(), 1, nullptr, nullptr, 0, true, 10, 10, 5e7, 1e8}, 1},
      {"range beside the trace (sum 0)", t.input(2e6, 5e7), PN_STAT_INTEGRAL},
      {"DUT frequency 0", {t.offsets.data(), t.trace.data(), 31, nullptr, nullptr, 0, true, 10, 10, 5e7, 0.0}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(pn_measure_statistics(r.in, r.mode, &v), SCPI_ERROR_DATA_OUT_OF_RANGE);
    EXPECT_EQ(v, 123.0);
  }
  // A level of minus infinity is zero linear power, so the sum is 0 and its logarithm would be
  // infinite.
  t.trace.assign(t.trace.size(), -INFINITY);
  EXPECT_EQ(pn_measure_statistics(t.input(), PN_STAT_INTEGRAL, &v), SCPI_ERROR_DATA_OUT_OF_RANGE);
}

TEST(Statistics, QueriesOverThePublishedTrace) {
  // The 22.5 ps expected below hold for a DUT at 100 MHz, which has to come from this reset
  // because the test does not set it.
  config_reset(nullptr);
  const Trace t = flat(-100.0, 1e3, 1e6, 250);
  meas_data.points = static_cast<int32_t>(t.offsets.size());
  std::copy(t.offsets.begin(), t.offsets.end(), meas_data.offsets);
  std::copy(t.trace.begin(), t.trace.end(), meas_data.trace);
  meas_data.spurCount = 0;
  EXPECT_NEAR(pn_measure_getFunctionIntegral(nullptr), -40.00, 0.005);
  EXPECT_NEAR(pn_measure_getFunctionJitter(nullptr), 22.5e-12, 0.05e-12);
  configPN.frequency = 0.0;
  EXPECT_EQ(pn_measure_getFunctionJitter(nullptr), -1.0);
  meas_data.points = 1;
  EXPECT_EQ(pn_measure_getFunctionIntegral(nullptr), -1.0);
  // The records are global; emptying them keeps this trace from reaching later tests.
  meas_data.points = 0;
  config_reset(nullptr);
}

// ---- guarded formulas ----

TEST(GuardedFormulas, CaptureTime) {
  double t = 0.0;
  EXPECT_EQ(pn_measure_captureTime(1000.0, &t), 0);
  EXPECT_DOUBLE_EQ(t, 5e-4);
  EXPECT_EQ(pn_measure_captureTime(1e5, &t), 0);
  // A hundredfold argument shortens the time just from 0.5 ms to 0.2 ms, so the two are not
  // inversely proportional.
  EXPECT_DOUBLE_EQ(t, 2e-4);
  t = 9.0;
  // NaN fails every ordered comparison, so a plain test for values of zero or less would let it
  // through.
  for (double s : {0.0, -1.0, double(NAN), double(INFINITY)})
    EXPECT_EQ(pn_measure_captureTime(s, &t), SCPI_ERROR_DATA_OUT_OF_RANGE) << s;
  EXPECT_EQ(t, 9.0);
}

TEST(GuardedFormulas, GainNeedsBothKphi) {
  double g = 0.0;
  // 4096 counts/rad are 0.1 V/rad: -10 dB each.
  EXPECT_EQ(pn_measure_gainDb(4096.0, 4096.0, 26.0, 1, &g), 0);
  EXPECT_NEAR(g, 6.0, 1e-9);
  EXPECT_EQ(pn_measure_gainDb(4096.0, 4096.0, 26.0, 10, &g), 0);
  // The factor 10 lowers the result by 20 dB, from 6 to -14.
  EXPECT_NEAR(g, -14.0, 1e-9);
  g = 1.0;
  EXPECT_EQ(pn_measure_gainDb(4096.0, 0.0, 26.0, 1, &g), ATE_ERROR_NO_VALID_BEAT_DETECTED);
  // Positive but below one count: cut to whole counts, as in the loop gain, it would be 0 and have
  // no logarithm.
  EXPECT_EQ(pn_measure_gainDb(0.5, 4096.0, 26.0, 1, &g), ATE_ERROR_NO_VALID_BEAT_DETECTED);
  EXPECT_EQ(pn_measure_gainDb(-1.0, 4096.0, 26.0, 1, &g), ATE_ERROR_NO_VALID_BEAT_DETECTED);
  EXPECT_EQ(pn_measure_gainDb(4096.0, 4096.0, 26.0, 0, &g), SCPI_ERROR_DATA_OUT_OF_RANGE);
  EXPECT_EQ(g, 1.0);
}

TEST(GuardedFormulas, TraceValueOfTheAveragedCrossSpectrum) {
  float v = 0.0f;
  EXPECT_EQ(pn_measure_traceValue(3.0, 4.0, 1, 0.0, &v), 0);
  EXPECT_NEAR(v, 10 * std::log10(5.0), 1e-5);
  // The sum is divided by the number of averages: magnitude 50 over 10 is 5 again, then the 6 dB
  // come off.
  EXPECT_EQ(pn_measure_traceValue(30.0, 40.0, 10, 6.0, &v), 0);
  EXPECT_NEAR(v, 10 * std::log10(5.0) - 6.0, 1e-5);
  v = 1.0f;
  EXPECT_EQ(pn_measure_traceValue(0.0, 0.0, 1, 0.0, &v), ATE_ERROR_MEASUREMENT_FAILED);
  EXPECT_EQ(pn_measure_traceValue(1.0, 0.0, 0, 0.0, &v), ATE_ERROR_MEASUREMENT_FAILED);
  EXPECT_EQ(pn_measure_traceValue(NAN, 0.0, 1, 0.0, &v), ATE_ERROR_MEASUREMENT_FAILED);
  EXPECT_EQ(pn_measure_traceValue(1.0, 0.0, 1, INFINITY, &v), ATE_ERROR_MEASUREMENT_FAILED);
  EXPECT_EQ(v, 1.0f);
}

TEST(AdcScale, CodesAndVolts) {
  EXPECT_DOUBLE_EQ(adc2volt(32768), 0.0);
  EXPECT_DOUBLE_EQ(adc2volt(0), -0.8);
  EXPECT_DOUBLE_EQ(adc2absvolt(65535), 65535 * 2.44140625e-5);
  EXPECT_EQ(volt2adc(0.0), 32768u);
  // -2 V would be code -49152, so the result is held at 0 instead of wrapping around as an
  // unsigned number.
  EXPECT_EQ(volt2adc(-2.0), 0u);
  const uint16_t codes[] = {32768 - 4096, 32768 + 4096};
  double out[2];
  const float window[] = {2.0f, 3.0f};
  // The return value describes the samples before the window: -0.1 V and 0.1 V cancel to 0,
  // whereas the windowed -0.2 and 0.3 would not.
  EXPECT_DOUBLE_EQ(adc2volt_array(out, codes, 2, window), 0.0);
  EXPECT_DOUBLE_EQ(out[0], -0.2);
  EXPECT_DOUBLE_EQ(out[1], 0.3);
}

}  // namespace
