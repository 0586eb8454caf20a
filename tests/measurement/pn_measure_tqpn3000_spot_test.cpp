// The TQPN3000 family's spot variant: correlation of both channels with a
// sine and cosine at the spot frequency in the stage that holds it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "tests/support/hook_slots.h"

namespace {

constexpr double kRate = 2064000.0;  // raw sample rate, Hz
constexpr int32_t kN = PN3000_FFT_SIZE;

uint16_t code(double volts) { return static_cast<uint16_t>(std::lround((volts + 0.8) / 2.44140625e-5)); }

std::vector<uint16_t> tone(int32_t m, double volts, double f, double fs, double phase) {
  std::vector<uint16_t> x(static_cast<size_t>(m));
  for (int32_t i = 0; i < m; ++i) x[static_cast<size_t>(i)] = code(volts * std::sin(2 * M_PI * f * i / fs + phase));
  return x;
}

// |A / N|^2 of a tone of amplitude u through the window: (u / 2 * sum w / N)^2.
double expectedCross(double u, double v) {
  float w[kN];
  getWindowingWeights(kN, w);
  double sum = 0.0;
  for (float x : w) sum += x;
  return u / 2 * sum / kN * v / 2 * sum / kN;
}

TEST(Tqpn3000Spot, CrossOfTwoTonesIsTheProductOfTheirAmplitudes) {
  const double fs = 16000.0, f = 20 * fs / kN;  // bin 20
  pn_measure_tqpn3000_preCalcSinCosHann(kN, f, fs);
  struct Row {
    const char* name;
    double ua, ub, phaseB;
    int32_t m;
    double want;
  };
  const Row rows[] = {
      {"equal tones", 0.3, 0.3, 0.0, 4096, expectedCross(0.3, 0.3)},
      {"B in quadrature: same magnitude", 0.3, 0.3, M_PI / 2, 4096, expectedCross(0.3, 0.3)},
      {"B smaller", 0.3, 0.1, 1.0, 4096, expectedCross(0.3, 0.1)},
      {"B silent", 0.3, 0.0, 0.0, 4096, 0.0},
      {"shorter than two segments: nothing averaged", 0.3, 0.3, 0.0, kN / 3 * 2 - 1, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto a = tone(r.m, r.ua, f, fs, 0.0), b = tone(r.m, r.ub, f, fs, r.phaseB);
    const double v = pn_measure_tqpn3000_SDfft_spot(a.data(), b.data(), r.m, kN, 8);
    // Quantisation of the codes and the window's leakage: well below 1 %.
    EXPECT_NEAR(v, r.want, 0.01 * expectedCross(0.3, 0.3));
  }
}

TEST(Tqpn3000Spot, TablesFollowFrequencyAndRate) {
  pn_measure_tqpn3000_preCalcSinCosHann(kN, 1000.0, 64000.0);
  EXPECT_FLOAT_EQ(meas3000_spot.sine[1], static_cast<float>(std::sin(2 * M_PI * 1000.0 / 64000.0)));
  pn_measure_tqpn3000_preCalcSinCosHann(kN, 2000.0, 64000.0);
  EXPECT_FLOAT_EQ(meas3000_spot.sine[1], static_cast<float>(std::sin(2 * M_PI * 2000.0 / 64000.0)));
  pn_measure_tqpn3000_preCalcSinCosHann(kN, 2000.0, 8000.0);
  EXPECT_FLOAT_EQ(meas3000_spot.cosine[1], static_cast<float>(std::cos(2 * M_PI * 2000.0 / 8000.0)));
  EXPECT_EQ(pn_measure_tqpn3000_getFFTSize(), 256);
}

struct Sampler {
  std::vector<uint16_t> a, b;
  double f = 0.0;
  int32_t stage = -1;
} sampler;

TEST(Tqpn3000Spot, MeasuresInTheStageThatHoldsTheOffset) {
  dfwtest::HookSlots slots;
  slots.set(Device_getPhaseNoiseSamplingFrequency, +[](DeviceRecord*) {
    static const tq_freq rate{static_cast<int64_t>(kRate), 0};
    return &rate;
  });
  slots.set(Device_getFilteredSamples, +[](DeviceRecord*, uint32_t) { return 0; });
  slots.set(Device_getPhaseNoiseFbuffer, +[](DeviceRecord*, uint32_t channel, uint32_t stage, uint16_t** out) {
    sampler.stage = static_cast<int32_t>(stage);
    // Each stage sees the tone at its own rate.
    const double fs = kRate / std::pow(8.0, stage);
    std::vector<uint16_t>& x = channel == 0 ? sampler.a : sampler.b;
    x = tone(8192, 0.01, sampler.f, fs, channel == 0 ? 0.0 : 0.5);
    *out = x.data();
    return static_cast<int32_t>(x.size() * 2);
  });
  meas3000_config = Meas3000Config{};
  meas3000_config.averages = 8;
  meas3000_config.offsetMin = 10.0;  // five stages: 10 Hz .. 2 MHz
  meas3000_data.beatA = meas3000_data.beatB = 0.2;
  meas3000_data.gain = 3.0;
  struct Row {
    double f;
    int32_t result;
    int32_t stage;  // the stage read
  };
  const Row rows[] = {
      {1000.0, 0, 3},        // 100 Hz .. 1 kHz and 1 .. 10 kHz: the lower stage on the limit
      {3000.0, 0, 2},
      {50000.0, 0, 1},
      {1.5e6, SCPI_ERROR_DATA_OUT_OF_RANGE, -1},  // in stage 0's band but above its Nyquist frequency
      {5.0, SCPI_ERROR_DATA_OUT_OF_RANGE, -1},    // below the deepest stage
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.f);
    sampler.f = r.f;
    sampler.stage = -1;
    meas3000_config.spotFrequency = r.f;
    ASSERT_EQ(pn_measure_tqpn3000_SDmeasureSpotPhaseNoise(nullptr), r.result);
    EXPECT_EQ(sampler.stage, r.stage);
    if (r.result != 0) continue;
    const double fs = kRate / std::pow(8.0, r.stage);
    const double v = expectedCross(0.01, 0.01);
    const double want = 20 * std::log10(std::sqrt(v) * std::sqrt(10.0)) -
                        (10 * std::log10(10 * 0.2 * 0.2) + 3.0 + 10 * std::log10(fs / 512) + 6);
    EXPECT_NEAR(meas3000_spot.value, want, 0.1);
    EXPECT_EQ(meas3000_spot.offset, static_cast<float>(r.f));
  }
}

}  // namespace
