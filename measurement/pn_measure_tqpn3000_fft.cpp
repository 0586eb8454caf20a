#include "measurement/pn_measure_tqpn3000_fft.h"

#include <fftw3.h>

#include <cmath>

#include "frame/tqstop.h"
#include "measurement/pn_measure_fsearch.h"
#include "measurement/pn_measure_stats.h"
#include "measurement/pn_measure_tqpn3000.h"

namespace {

// The segment's own loops, out of line so GCC keeps what restrict says
// about their arrays (inlined, it leaves them scalar), and on x86-64 also
// built for AVX2, picked at load time as FFTW picks its own codelets. The
// arithmetic per element is the same in both, so are the results. Not
// under the sanitizers: their runtimes are not up when an ifunc resolves.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define DFW_VECTOR_CLONES [[gnu::noinline, gnu::target_clones("avx2", "default")]]
#else
#define DFW_VECTOR_CLONES [[gnu::noinline]]
#endif

// Plans, buffers and window for one transform length, kept for the process.
struct Transform {
  int32_t n = 0;
  double* inA = nullptr;
  double* inB = nullptr;
  fftw_complex* outA = nullptr;
  fftw_complex* outB = nullptr;
  fftw_plan planA = nullptr;
  fftw_plan planB = nullptr;
  float* window = nullptr;
  double* scaledWindow = nullptr;  // window * volts per code
  double* magnitudes = nullptr;
  double* sumRe = nullptr;  // the segments' products, real and imaginary
  double* sumIm = nullptr;  // parts apart so the sum vectorises
};

Transform transforms[4];

Transform* transformOf(int32_t n) {
  for (Transform& t : transforms)
    if (t.n == n) return &t;
  for (Transform& t : transforms) {
    if (t.n != 0) continue;
    const auto size = static_cast<size_t>(n);
    t.inA = fftw_alloc_real(size);
    t.inB = fftw_alloc_real(size);
    t.outA = fftw_alloc_complex(size / 2 + 1);
    t.outB = fftw_alloc_complex(size / 2 + 1);
    t.window = static_cast<float*>(fftw_malloc(sizeof(float) * size));
    t.scaledWindow = fftw_alloc_real(size);
    t.magnitudes = fftw_alloc_real(size / 2 + 1);
    t.sumRe = fftw_alloc_real(size / 2 + 1);
    t.sumIm = fftw_alloc_real(size / 2 + 1);
    if (!t.inA || !t.inB || !t.outA || !t.outB || !t.window || !t.scaledWindow || !t.magnitudes || !t.sumRe ||
        !t.sumIm)
      return nullptr;
    t.planA = fftw_plan_dft_r2c_1d(n, t.inA, t.outA, FFTW_ESTIMATE);
    t.planB = fftw_plan_dft_r2c_1d(n, t.inB, t.outB, FFTW_ESTIMATE);
    if (!t.planA || !t.planB) return nullptr;
    getWindowingWeights(n, t.window);
    for (int32_t i = 0; i < n; ++i) t.scaledWindow[i] = static_cast<double>(t.window[i]) * PN_ADC_VOLTS_PER_CODE;
    t.n = n;
    return &t;
  }
  return nullptr;
}

// One segment of both channels in volts, each mean removed, windowed. The
// means are taken on the codes (exact integer sums), so the ADC's offset
// drops out and each sample costs one subtraction and one product:
// (code - mean) * window * volts per code equals
// ((code * volts per code - offset) - mean volts) * window up to rounding.
DFW_VECTOR_CLONES void toWindowedVolts(const uint16_t* a, const uint16_t* b, int32_t n, const double* __restrict w,
                                       double* __restrict outA, double* __restrict outB) {
  // The loops run to a multiple of 16 and finish in a tail: at -O2 GCC
  // vectorises only loops that need no epilogue of its own.
  const int32_t whole = n & ~15;
  uint32_t sumA = 0, sumB = 0;  // n <= 65536 codes below 2^16
  for (int32_t i = 0; i < whole; ++i) {
    sumA += a[i];
    sumB += b[i];
  }
  for (int32_t i = whole; i < n; ++i) {
    sumA += a[i];
    sumB += b[i];
  }
  const double meanA = static_cast<double>(sumA) / n, meanB = static_cast<double>(sumB) / n;
  for (int32_t i = 0; i < whole; ++i) {
    outA[i] = (static_cast<double>(a[i]) - meanA) * w[i];
    outB[i] = (static_cast<double>(b[i]) - meanB) * w[i];
  }
  for (int32_t i = whole; i < n; ++i) {
    outA[i] = (static_cast<double>(a[i]) - meanA) * w[i];
    outB[i] = (static_cast<double>(b[i]) - meanB) * w[i];
  }
}

// sum += xa * conj(xb), bin by bin.
DFW_VECTOR_CLONES void accumulate(const fftw_complex* __restrict xa, const fftw_complex* __restrict xb, int32_t bins,
                                  double* __restrict re, double* __restrict im) {
  const int32_t whole = bins & ~3;  // as above
  for (int32_t i = 0; i < whole; ++i) {
    re[i] += xa[i][0] * xb[i][0] + xa[i][1] * xb[i][1];
    im[i] += xa[i][1] * xb[i][0] - xa[i][0] * xb[i][1];
  }
  for (int32_t i = whole; i < bins; ++i) {
    re[i] += xa[i][0] * xb[i][0] + xa[i][1] * xb[i][1];
    im[i] += xa[i][1] * xb[i][0] - xa[i][0] * xb[i][1];
  }
}

}  // namespace

int32_t pn_measure_tqpn3000_SDfft2(const uint16_t* a, const uint16_t* b, int32_t m, int32_t n, int32_t divisor,
                                   int32_t averages, std::complex<double>* spectrum, int32_t capacity,
                                   int32_t* averaged) {
  if (averaged != nullptr) *averaged = 0;
  if (n < 2 || n > 65536 || divisor < 1) return 0;
  const int32_t bins = n / 2 + 1;
  if (capacity < bins) return 0;
  Transform* t = transformOf(n);
  if (!t) return 0;
  const int32_t step = n / divisor;
  const int32_t segments = pn_measure_tqpn3000_segments(m, n, divisor);
  int32_t count = averages < segments ? averages : segments;
  // m / step - 2 segments end one sample past the capture when m is a
  // multiple of the step: only segments that lie inside it are taken.
  while (count > 0 && static_cast<int64_t>(count - 1) * step + n > m) --count;
  for (int32_t i = 0; i < bins; ++i) t->sumRe[i] = t->sumIm[i] = 0.0;
  // The segments' products are summed and scaled once: 1 / n per transform
  // and the mean over count.
  int32_t done = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (tqstop_requested()) break;  // the run ends at its next stage check
    const int32_t start = k * step;
    toWindowedVolts(a + start, b + start, n, t->scaledWindow, t->inA, t->inB);
    ++done;
    fftw_execute(t->planA);
    fftw_execute(t->planB);
    accumulate(t->outA, t->outB, bins, t->sumRe, t->sumIm);
  }
  if (averaged != nullptr) *averaged = done;
  const double scale = done > 0 ? 1.0 / (static_cast<double>(n) * static_cast<double>(n) * done) : 0.0;
  for (int32_t i = 0; i < bins; ++i) spectrum[i] = std::complex<double>(t->sumRe[i] * scale, t->sumIm[i] * scale);
  return bins;
}

double pn_measure_beatFrequency(const uint16_t* samples, double binWidth) {
  constexpr int32_t n = 4096;
  Transform* t = transformOf(n);
  if (!t) return 0.0;
  for (int32_t i = 0; i < n; ++i) t->inA[i] = samples[i];
  fftw_execute(t->planA);
  for (int32_t i = 0; i <= n / 2; ++i) t->magnitudes[i] = std::hypot(t->outA[i][0], t->outA[i][1]);
  return pn_measure_beatPeakBin(t->magnitudes, n / 2 + 1) * binWidth;
}
