// The cross spectrum's segments against the step-by-step sum they replace.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "measurement/pn_measure_stats.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "measurement/pn_measure_tqpn3000_fft.h"

namespace {

// ADC codes of a tone of `cyclesPer256` cycles per 256 samples around mid-scale.
std::vector<uint16_t> tone(int32_t m, double cyclesPer256, double amplitudeCodes, double phase) {
  std::vector<uint16_t> s(m);
  for (int32_t i = 0; i < m; ++i)
    s[i] = static_cast<uint16_t>(std::lround(32768.0 + amplitudeCodes * std::sin(2 * M_PI * cyclesPer256 * i / 256.0 + phase)));
  return s;
}

// The cross spectrum step by step: codes to volts, mean removed, windowed,
// FFTW's transforms, (XA / n) * conj(XB) / n as a running mean. Also each
// bin's rounding scale: the mean of |XA| |XB| / n^2 over the segments.
void referenceCrossSpectrum(const uint16_t* a, const uint16_t* b, int32_t m, int32_t n, int32_t divisor,
                            int32_t averages, std::vector<std::complex<double>>& out, std::vector<double>& scale) {
  const int32_t bins = n / 2 + 1, step = n / divisor;
  int32_t count = std::min(averages, pn_measure_tqpn3000_segments(m, n, divisor));
  while (count > 0 && (count - 1) * step + n > m) --count;
  std::vector<float> window(n);
  getWindowingWeights(n, window.data());
  std::vector<double> in(n);
  std::vector<std::complex<double>> xa(bins), xb(bins);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(xa.data()), FFTW_ESTIMATE);
  out.assign(bins, 0.0);
  scale.assign(bins, 0.0);
  for (int32_t k = 1; k <= count; ++k) {
    adc2volt_array(in.data(), a + (k - 1) * step, n, window.data());
    fftw_execute_dft_r2c(plan, in.data(), reinterpret_cast<fftw_complex*>(xa.data()));
    adc2volt_array(in.data(), b + (k - 1) * step, n, window.data());
    fftw_execute_dft_r2c(plan, in.data(), reinterpret_cast<fftw_complex*>(xb.data()));
    for (int32_t i = 0; i < bins; ++i) {
      out[i] = (static_cast<double>(k - 1) * out[i] + (xa[i] / static_cast<double>(n)) * std::conj(xb[i]) /
                                                          static_cast<double>(n)) / static_cast<double>(k);
      scale[i] += std::abs(xa[i]) * std::abs(xb[i]) / (static_cast<double>(n) * n * count);
    }
  }
  fftw_destroy_plan(plan);
}

// The firmware sums the products and scales once, takes the mean on the
// codes and, on x86-64, both channels through one complex transform: every
// bin within 1e-12 of its rounding scale of the step-by-step result, for
// noise far from mid-scale, tones and the edge cases of the segment count
// (fewer segments than averages, one, none). A full-scale tone against a
// channel of +-1 code noise, either way round: the strong transform's
// rounding spreads over every bin at about 1e-16 of its peak, some 1e-10 of
// the weak bins' products (two real transforms do no better), hence 1e-9.
TEST(Tqpn3000Segment, CrossSpectrumMatchesTheStepByStepSum) {
  enum Signal { Noise, ToneInA, ToneInB };
  struct Row {
    int32_t m, n, divisor, averages;
    Signal signal;
    double tolerance;
  } rows[] = {{4096, 256, 3, 10, Noise, 1e-12},   {4096, 256, 3, 1000, Noise, 1e-12}, {1024, 128, 2, 3, Noise, 1e-12},
              {300, 256, 3, 5, Noise, 1e-12},     {255, 256, 3, 5, Noise, 1e-12},     {6000, 100, 4, 50, Noise, 1e-12},
              {4096, 256, 3, 10, ToneInA, 1e-9},  {2000, 128, 2, 10, ToneInB, 1e-9}};
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  for (const Row& r : rows) {
    std::vector<uint16_t> a(r.m), b(r.m);
    const auto t = tone(r.m, 37.0, 3000.0, 0.3);
    const auto strong = tone(r.m, 37.0, 30000.0, 0.3);
    for (int32_t i = 0; i < r.m; ++i) {
      a[i] = static_cast<uint16_t>(52000 + (next() >> 20) % 2001 + (t[i] - 32768));
      b[i] = static_cast<uint16_t>(9000 + (next() >> 20) % 4001);
      if (r.signal == Noise) continue;
      const auto weak = static_cast<uint16_t>(32767 + (next() >> 20) % 3);
      a[i] = r.signal == ToneInA ? strong[i] : weak;
      b[i] = r.signal == ToneInA ? weak : strong[i];
    }
    std::vector<std::complex<double>> want;
    std::vector<double> scale;
    referenceCrossSpectrum(a.data(), b.data(), r.m, r.n, r.divisor, r.averages, want, scale);
    std::vector<std::complex<double>> got(PN3000_BINS, 7.0);
    ASSERT_EQ(pn_measure_tqpn3000_SDfft2(a.data(), b.data(), r.m, r.n, r.divisor, r.averages, got.data(), PN3000_BINS),
              r.n / 2 + 1) << r.m << " " << r.n;
    for (int32_t i = 0; i <= r.n / 2; ++i)
      EXPECT_LE(std::abs(got[i] - want[i]), r.tolerance * scale[i]) << r.m << " " << r.n << " bin " << i;
  }
}

}  // namespace
