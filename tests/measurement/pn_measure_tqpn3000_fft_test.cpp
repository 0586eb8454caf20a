// Cross spectrum and beat frequency through FFTW.
#include "measurement/pn_measure_tqpn3000_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <memory>
#include <vector>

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
