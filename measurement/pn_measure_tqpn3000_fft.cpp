#include "measurement/pn_measure_tqpn3000_fft.h"

#include <fftw3.h>

#include <cmath>

#include "frame/tqstop.h"
#include "measurement/pn_measure_beat.h"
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

// Both channels through one complex transform, z = a + i b, where FFTW's
// complex codelets are vectorised (SSE2 at least on every x86-64): there it
// takes about half the time of two real transforms, and the cross product
// comes out of Z[k] and Z[n - k] as cheaply as out of the two real spectra.
// The target's ARM926 has no vector unit and no FPU, and FFTW's plain
// complex transform of 256 points counts more operations than two real
// ones (7,552 against 2 x 3,084): there the two real transforms stay.
#if defined(__x86_64__)
constexpr bool kOneComplexTransform = true;
#else
constexpr bool kOneComplexTransform = false;
#endif

// Plans, buffers and window for one transform length, kept for the process.
struct Transform {
  int32_t n = 0;
  // One complex transform: z in, spectrum out, mirror its upper half
  // upwards.
  fftw_complex* z = nullptr;
  fftw_complex* spectrum = nullptr;
  fftw_complex* mirror = nullptr;
  fftw_plan plan = nullptr;
  // Two real ones.
  double* inA = nullptr;
  double* inB = nullptr;
  fftw_complex* outA = nullptr;
  fftw_complex* outB = nullptr;
  fftw_plan planA = nullptr;
  fftw_plan planB = nullptr;
  float* window = nullptr;
  double* scaledWindow = nullptr;  // window * volts per code
  double* sumRe = nullptr;  // the segments' products, real and imaginary
  double* sumIm = nullptr;  // parts apart so the sum vectorises
};

Transform transforms[4];

bool makePlans(Transform& t, int32_t n) {
  const auto size = static_cast<size_t>(n);
  if (kOneComplexTransform) {
    t.z = fftw_alloc_complex(size);
    t.spectrum = fftw_alloc_complex(size);
    t.mirror = fftw_alloc_complex(size / 2 + 1);
    if (!t.z || !t.spectrum || !t.mirror) return false;
    t.plan = fftw_plan_dft_1d(n, t.z, t.spectrum, FFTW_FORWARD, FFTW_ESTIMATE);
    return t.plan != nullptr;
  }
  t.inA = fftw_alloc_real(size);
  t.inB = fftw_alloc_real(size);
  t.outA = fftw_alloc_complex(size / 2 + 1);
  t.outB = fftw_alloc_complex(size / 2 + 1);
  if (!t.inA || !t.inB || !t.outA || !t.outB) return false;
  t.planA = fftw_plan_dft_r2c_1d(n, t.inA, t.outA, FFTW_ESTIMATE);
  t.planB = fftw_plan_dft_r2c_1d(n, t.inB, t.outB, FFTW_ESTIMATE);
  return t.planA && t.planB;
}

Transform* transformOf(int32_t n) {
  for (Transform& t : transforms)
    if (t.n == n) return &t;
  for (Transform& t : transforms) {
    if (t.n != 0) continue;
    const auto size = static_cast<size_t>(n);
    t.window = static_cast<float*>(fftw_malloc(sizeof(float) * size));
    t.scaledWindow = fftw_alloc_real(size);
    t.sumRe = fftw_alloc_real(size / 2 + 1);
    t.sumIm = fftw_alloc_real(size / 2 + 1);
    if (!t.window || !t.scaledWindow || !t.sumRe || !t.sumIm || !makePlans(t, n)) return nullptr;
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
// The loops run to a multiple of 16 and finish in a tail: at -O2 GCC
// vectorises only loops that need no epilogue of its own.
struct Means {
  double a, b;
};

inline Means meansOf(const uint16_t* a, const uint16_t* b, int32_t n) {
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
  return {static_cast<double>(sumA) / n, static_cast<double>(sumB) / n};
}

// a as the real and b as the imaginary part of z.
DFW_VECTOR_CLONES [[maybe_unused]] void toWindowedVolts(const uint16_t* a, const uint16_t* b, int32_t n,
                                                        const double* __restrict w, fftw_complex* __restrict z) {
  const Means mean = meansOf(a, b, n);
  const int32_t whole = n & ~15;
  for (int32_t i = 0; i < whole; ++i) {
    z[i][0] = (static_cast<double>(a[i]) - mean.a) * w[i];
    z[i][1] = (static_cast<double>(b[i]) - mean.b) * w[i];
  }
  for (int32_t i = whole; i < n; ++i) {
    z[i][0] = (static_cast<double>(a[i]) - mean.a) * w[i];
    z[i][1] = (static_cast<double>(b[i]) - mean.b) * w[i];
  }
}

DFW_VECTOR_CLONES [[maybe_unused]] void toWindowedVolts(const uint16_t* a, const uint16_t* b, int32_t n,
                                                        const double* __restrict w, double* __restrict outA,
                                                        double* __restrict outB) {
  const Means mean = meansOf(a, b, n);
  const int32_t whole = n & ~15;
  for (int32_t i = 0; i < whole; ++i) {
    outA[i] = (static_cast<double>(a[i]) - mean.a) * w[i];
    outB[i] = (static_cast<double>(b[i]) - mean.b) * w[i];
  }
  for (int32_t i = whole; i < n; ++i) {
    outA[i] = (static_cast<double>(a[i]) - mean.a) * w[i];
    outB[i] = (static_cast<double>(b[i]) - mean.b) * w[i];
  }
}

// sum += 4 XA * conj(XB), bin by bin, from Z = XA + i XB: a and b are real,
// so S = Z[k] + conj Z[n - k] = 2 XA[k], D = Z[k] - conj Z[n - k] = 2i XB[k]
// and 4 XA conj XB = i S conj D. GCC leaves a loop that reads Z[n - k]
// downwards scalar: the upper half is copied upwards into mirror first.
DFW_VECTOR_CLONES [[maybe_unused]] void accumulate(const fftw_complex* zc, int32_t n, int32_t bins,
                                                   fftw_complex* mirrorc, double* __restrict re,
                                                   double* __restrict im) {
  const double* __restrict z = &zc[0][0];
  double* __restrict w = &mirrorc[0][0];
  re[0] += 4.0 * z[0] * z[1];  // Z[0] pairs with itself: S real, D imaginary
  // Bins 1 .. bins - 1 to a multiple of 4 and a tail, as above.
  const int32_t whole = 1 + ((bins - 1) & ~3);
  for (int32_t k = 1; k < whole; ++k) {
    w[2 * k] = z[2 * (n - k)];
    w[2 * k + 1] = z[2 * (n - k) + 1];
  }
  for (int32_t k = 1; k < whole; ++k) {
    const double sr = z[2 * k] + w[2 * k], si = z[2 * k + 1] - w[2 * k + 1];
    const double dr = z[2 * k] - w[2 * k], di = z[2 * k + 1] + w[2 * k + 1];
    re[k] += sr * di - si * dr;
    im[k] += sr * dr + si * di;
  }
  for (int32_t k = whole; k < bins; ++k) {
    const double sr = z[2 * k] + z[2 * (n - k)], si = z[2 * k + 1] - z[2 * (n - k) + 1];
    const double dr = z[2 * k] - z[2 * (n - k)], di = z[2 * k + 1] + z[2 * (n - k) + 1];
    re[k] += sr * di - si * dr;
    im[k] += sr * dr + si * di;
  }
}

// sum += xa * conj(xb), bin by bin.
DFW_VECTOR_CLONES [[maybe_unused]] void accumulate(const fftw_complex* __restrict xa, const fftw_complex* __restrict xb,
                                                   int32_t bins, double* __restrict re, double* __restrict im) {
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
  // The segments' products are summed and scaled once: 1 / n per transform,
  // 1 / 4 for S and D from one complex transform, and the mean over count.
  int32_t done = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (tqstop_requested()) break;  // the run ends at its next stage check
    const int32_t start = k * step;
    ++done;
    if constexpr (kOneComplexTransform) {
      toWindowedVolts(a + start, b + start, n, t->scaledWindow, t->z);
      fftw_execute(t->plan);
      accumulate(t->spectrum, n, bins, t->mirror, t->sumRe, t->sumIm);
    } else {
      toWindowedVolts(a + start, b + start, n, t->scaledWindow, t->inA, t->inB);
      fftw_execute(t->planA);
      fftw_execute(t->planB);
      accumulate(t->outA, t->outB, bins, t->sumRe, t->sumIm);
    }
  }
  if (averaged != nullptr) *averaged = done;
  const double perProduct = kOneComplexTransform ? 0.25 : 1.0;
  const double scale = done > 0 ? perProduct / (static_cast<double>(n) * static_cast<double>(n) * done) : 0.0;
  for (int32_t i = 0; i < bins; ++i) spectrum[i] = std::complex<double>(t->sumRe[i] * scale, t->sumIm[i] * scale);
  return bins;
}

double pn_measure_beatFrequency(const uint16_t* samples, double binWidth) {
  constexpr int32_t n = 4096;
  // Its own real transform, made on first use and kept.
  static double* in = fftw_alloc_real(n);
  static fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  static double* magnitudes = fftw_alloc_real(n / 2 + 1);
  static fftw_plan plan = in && out ? fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE) : nullptr;
  if (!plan || !magnitudes) return 0.0;
  for (int32_t i = 0; i < n; ++i) in[i] = samples[i];
  fftw_execute(plan);
  for (int32_t i = 0; i <= n / 2; ++i) magnitudes[i] = std::hypot(out[i][0], out[i][1]);
  return pn_measure_beatPeakBin(magnitudes, n / 2 + 1) * binWidth;
}
