// The software measurement's numerical steps that need no transform.
#include "measurement/pn_measure_tqpn3000.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/scpi_errors.h"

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

}  // namespace
