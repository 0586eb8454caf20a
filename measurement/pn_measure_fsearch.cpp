#include "measurement/pn_measure_fsearch.h"

#include <cmath>

uint32_t pn_measure_fsearch_bisect(tq_freq lower, tq_freq upper, PnFsearchProbe probe, void* context,
                                   tq_freq* found) {
  const tq_freq resolution{PN_FSEARCH_RESOLUTION_HZ, 0};
  uint32_t steps = 0;
  for (;;) {
    tq_freq width;
    tqfreqSubtract(&width, &upper, &lower);
    if (tqfreqCompare(&width, &resolution) <= 0) break;
    tq_freq middle;
    tqfreqAdd(&middle, &lower, &upper);
    tqfreqShiftRight(&middle, 1);
    ++steps;
    if (probe(context, &middle)) {
      upper = middle;
    } else {
      lower = middle;
    }
  }
  tqfreqAdd(found, &lower, &upper);
  tqfreqShiftRight(found, 1);
  return steps;
}

tq_freq pn_measure_fsearch_correct(const tq_freq& f, double beat0V, int32_t below0V, double beat5V, int32_t below5V) {
  const double d0 = below0V != 0 ? -beat0V : beat0V;
  const double d5 = below5V != 0 ? -beat5V : beat5V;
  const double shift = (d0 + d5) / 2.0;
  // Whole hertz and a fraction of 2^-64 Hz; the shift is at most a few kHz.
  const double whole = std::floor(shift);
  tq_freq delta{static_cast<int64_t>(whole), static_cast<uint64_t>(std::ldexp(shift - whole, 64))};
  tq_freq out;
  tqfreqAdd(&out, &f, &delta);
  return out;
}

int32_t pn_measure_beatPeakBin(const double* magnitudes, int32_t bins) {
  int32_t best = 0;
  double max = 0.0;
  for (int32_t i = 1; i < bins; ++i)
    if (magnitudes[i] > max) max = magnitudes[i], best = i;
  return best;
}

int32_t pn_measure_startFrequencySearch() { return 0; }
int32_t pn_measure_stopFrequencySearch() { return 0; }
