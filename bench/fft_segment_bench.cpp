// The cross spectrum's FFT segment (two channels of ADC codes to volts, mean
// removed, windowed, transformed, the cross product summed) against FFTW
// alone, in alternating rounds of one run:
// - ratio_to_fftw: the segment's rate over FFTW's doing the segment's two
//   256-point real transforms on data already in its buffers;
// - ratio_to_fftw_complex: over FFTW's one 256-point complex transform, the
//   one the segment runs (both channels as re and im), so what is left is
//   the conversion and the cross product's cost.
// Every plan is FFTW_ESTIMATE, as the firmware's: a measured plan would be
// faster on either side but differs from run to run. Times are the
// thread's CPU clock: on a shared machine the wall clock mostly measures
// the other processes.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <time.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "measurement/pn_measure_tqpn3000.h"
#include "measurement/pn_measure_tqpn3000_fft.h"

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_SegmentAgainstFftw(benchmark::State& state) {
  const int32_t n = PN3000_FFT_SIZE, step = n / PN3000_OVERLAP_DIVISOR;
  const int32_t count = static_cast<int32_t>(state.range(0));
  const int32_t m = (count + 2) * step + n;
  std::vector<uint16_t> a(static_cast<size_t>(m)), b(static_cast<size_t>(m));
  uint32_t x = 1;
  for (int32_t i = 0; i < m; ++i) {
    a[i] = static_cast<uint16_t>(30000 + ((x = x * 1103515245u + 12345u) >> 20) % 4001);
    b[i] = static_cast<uint16_t>(30000 + ((x = x * 1103515245u + 12345u) >> 20) % 4001);
  }
  static std::complex<double> spectrum[PN3000_BINS];
  pn_measure_tqpn3000_SDfft2(a.data(), b.data(), m, n, PN3000_OVERLAP_DIVISOR, count, spectrum, PN3000_BINS);

  double* in[2] = {fftw_alloc_real(n), fftw_alloc_real(n)};
  fftw_complex* out[2] = {fftw_alloc_complex(n / 2 + 1), fftw_alloc_complex(n / 2 + 1)};
  fftw_complex* z = fftw_alloc_complex(n);
  fftw_complex* zOut = fftw_alloc_complex(n);
  fftw_plan plans[2];
  for (int c = 0; c < 2; ++c) {
    plans[c] = fftw_plan_dft_r2c_1d(n, in[c], out[c], FFTW_ESTIMATE);
    for (int32_t i = 0; i < n; ++i) z[i][c] = in[c][i] = 1e-3 * ((a[i] + 7 * c) % 101);
  }
  const fftw_plan complexPlan = fftw_plan_dft_1d(n, z, zOut, FFTW_FORWARD, FFTW_ESTIMATE);
  double fftwTime = 0.0, complexTime = 0.0, segmentTime = 0.0;
  int64_t rounds = 0;
  for (auto _ : state) {
    const double t0 = cpuSeconds();
    for (int32_t k = 0; k < count; ++k) {
      fftw_execute(plans[0]);
      fftw_execute(plans[1]);
    }
    benchmark::DoNotOptimize(out[1][3][0]);
    const double t1 = cpuSeconds();
    if (pn_measure_tqpn3000_SDfft2(a.data(), b.data(), m, n, PN3000_OVERLAP_DIVISOR, count, spectrum, PN3000_BINS) !=
        PN3000_BINS)
      state.SkipWithError("the cross spectrum failed");
    benchmark::DoNotOptimize(spectrum[3]);
    const double t2 = cpuSeconds();
    for (int32_t k = 0; k < count; ++k) fftw_execute(complexPlan);
    benchmark::DoNotOptimize(zOut[3][0]);
    const double t3 = cpuSeconds();
    fftwTime += t1 - t0;
    segmentTime += t2 - t1;
    complexTime += t3 - t2;
    ++rounds;
  }
  const double segments = static_cast<double>(rounds) * count;
  state.counters["fftw_segments_per_s"] = segments / fftwTime;
  state.counters["segments_per_s"] = segments / segmentTime;
  state.counters["ratio_to_fftw"] = fftwTime / segmentTime;
  state.counters["ratio_to_fftw_complex"] = complexTime / segmentTime;
  fftw_destroy_plan(complexPlan);
  fftw_free(z);
  fftw_free(zOut);
  for (int c = 0; c < 2; ++c) {
    fftw_destroy_plan(plans[c]);
    fftw_free(in[c]);
    fftw_free(out[c]);
  }
}
BENCHMARK(BM_SegmentAgainstFftw)->Arg(10)->Arg(100)->Arg(700)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
