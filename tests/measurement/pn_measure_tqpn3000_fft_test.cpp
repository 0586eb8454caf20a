// Cross spectrum and beat frequency through FFTW.
#include "measurement/pn_measure_tqpn3000_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <memory>
#include <vector>

#include <fftw3.h>

#include "measurement/pn_measure_stats.h"
#include "measurement/pn_measure_tqpn3000.h"

namespace {

// ADC codes of a tone of `bin` cycles per 256 samples around mid-scale.
std::vector<uint16_t> tone(int32_t m, double cyclesPer256, double amplitudeCodes, double phase = 0.0) {
  std::vector<uint16_t> s(m);
  for (int32_t i = 0; i < m; ++i)
    s[i] = static_cast<uint16_t>(std::lround(32768.0 + amplitudeCodes * std::sin(2 * M_PI * cyclesPer256 * i / 256.0 + phase)));
  return s;
}

TEST(Tqpn3000Fft, CrossSpectrumOfOneToneInBothChannels) {
  const auto a = tone(2048, 20.0, 4096.0);
  const auto b = tone(2048, 20.0, 4096.0, M_PI / 2);
  std::complex<double> s[129];
  ASSERT_EQ(pn_measure_tqpn3000_SDfft2(a.data(), b.data(), 2048, 256, 3, 10, s, 129), 129);
  int32_t peak = 0;
  for (int32_t i = 1; i < 129; ++i)
    if (std::abs(s[i]) > std::abs(s[peak])) peak = i;
  EXPECT_EQ(peak, 20);
  // A quarter period apart: the cross spectrum is imaginary.
  EXPECT_LT(std::fabs(s[20].real()), 1e-3 * std::abs(s[20]));
  // Same inputs, same result: the cached plans start from clean buffers.
  std::complex<double> again[129];
  pn_measure_tqpn3000_SDfft2(a.data(), b.data(), 2048, 256, 3, 10, again, 129);
  for (int32_t i = 0; i < 129; ++i) EXPECT_EQ(s[i], again[i]) << i;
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

// The firmware sums the products and scales once, and takes the mean on the
// codes: every bin within 1e-12 of its rounding scale of the step-by-step
// result, for noise far from mid-scale, tones and the edge cases of the
// segment count (fewer segments than averages, one, none).
TEST(Tqpn3000Fft, CrossSpectrumMatchesTheStepByStepSum) {
  struct Row {
    int32_t m, n, divisor, averages;
  } rows[] = {{4096, 256, 3, 10}, {4096, 256, 3, 1000}, {1024, 128, 2, 3},
              {300, 256, 3, 5},   {255, 256, 3, 5},     {6000, 100, 4, 50}};
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u; };
  for (const Row& r : rows) {
    std::vector<uint16_t> a(r.m), b(r.m);
    const auto t = tone(r.m, 37.0, 3000.0, 0.3);
    for (int32_t i = 0; i < r.m; ++i) {
      a[i] = static_cast<uint16_t>(52000 + (next() >> 20) % 2001 + (t[i] - 32768));
      b[i] = static_cast<uint16_t>(9000 + (next() >> 20) % 4001);
    }
    std::vector<std::complex<double>> want;
    std::vector<double> scale;
    referenceCrossSpectrum(a.data(), b.data(), r.m, r.n, r.divisor, r.averages, want, scale);
    std::vector<std::complex<double>> got(PN3000_BINS, 7.0);
    ASSERT_EQ(pn_measure_tqpn3000_SDfft2(a.data(), b.data(), r.m, r.n, r.divisor, r.averages, got.data(), PN3000_BINS),
              r.n / 2 + 1) << r.m << " " << r.n;
    for (int32_t i = 0; i <= r.n / 2; ++i)
      EXPECT_LE(std::abs(got[i] - want[i]), 1e-12 * scale[i]) << r.m << " " << r.n << " bin " << i;
  }
}

TEST(Tqpn3000Fft, TooShortForOneSegment) {
  const auto a = tone(254, 20.0, 4096.0);
  std::complex<double> s[129];
  s[20] = 5.0;
  EXPECT_EQ(pn_measure_tqpn3000_SDfft2(a.data(), a.data(), 254, 256, 3, 10, s, 129), 129);
  EXPECT_EQ(s[20], 0.0);
  EXPECT_EQ(pn_measure_tqpn3000_SDfft2(a.data(), a.data(), 254, 256, 3, 10, s, 128), 0);
}

TEST(Tqpn3000Fft, BeatFrequencyIgnoresDc) {
  // 100 cycles in 4096 samples, well above mid-scale.
  std::vector<uint16_t> s(4096);
  for (int32_t i = 0; i < 4096; ++i)
    s[i] = static_cast<uint16_t>(std::lround(50000.0 + 1000.0 * std::sin(2 * M_PI * 100.0 * i / 4096.0)));
  EXPECT_DOUBLE_EQ(pn_measure_beatFrequency(s.data(), 12.5), 1250.0);
  std::vector<uint16_t> flat(4096, 0);
  EXPECT_EQ(pn_measure_beatFrequency(flat.data(), 12.5), 0.0);
}

// Captures whose length is a multiple of the 85-sample step: the segment
// count m / 85 - 2 would end one sample past them. Exactly sized heap
// buffers let the sanitizer see a read past the end.
TEST(Tqpn3000Fft, SegmentsStayInsideTheCapture) {
  struct Row {
    int32_t m;
    bool averaged;  // a whole 256-sample segment fits
  } rows[] = {{255, false}, {340, true}, {425, true}, {2040, true}};
  for (const Row& r : rows) {
    const auto tone20 = tone(r.m, 20.0, 4096.0);
    std::unique_ptr<uint16_t[]> a(new uint16_t[static_cast<size_t>(r.m)]);
    std::copy(tone20.begin(), tone20.end(), a.get());
    std::complex<double> s[129];
    ASSERT_EQ(pn_measure_tqpn3000_SDfft2(a.get(), a.get(), r.m, 256, 3, 1000, s, 129), 129) << r.m;
    EXPECT_EQ(std::abs(s[20]) > 0.0, r.averaged) << r.m;
  }
}

}  // namespace
