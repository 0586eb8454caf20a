#include "measurement/pn_measure_fsearch.h"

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

tq_freq pn_measure_fsearch_correct(const tq_freq& f, const tq_freq& beat0V, const tq_freq& beat5V) {
  tq_freq half5 = beat5V, half0 = beat0V, out;
  tqfreqShiftRight(&half5, 1);
  tqfreqShiftRight(&half0, 1);
  tq_freq sum;
  tqfreqAdd(&sum, &f, &half5);
  tqfreqSubtract(&out, &sum, &half0);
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
