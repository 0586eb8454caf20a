// The DUT frequency search: a bisection on the phase detector's status
// output, then a correction from the beats at two tune voltages. The parts
// here are pure; the beat's spectrum is taken by the FFT of
// measurement/pn_measure_tqpn3000_fft.h.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

// Upper bound of the bisection and the width it stops at (Hz).
inline constexpr int64_t PN_FSEARCH_UPPER_HZ = 400000000;
inline constexpr int64_t PN_FSEARCH_RESOLUTION_HZ = 1000;

// Answers non-zero when the DUT lies below the test frequency.
using PnFsearchProbe = int32_t (*)(void* context, const tq_freq* test);

// Halves [lower, upper] while it is wider than 1000 Hz, probing the middle
// (lower + upper) >> 1 each time; answers the final middle into *found and
// the number of probes.
uint32_t pn_measure_fsearch_bisect(tq_freq lower, tq_freq upper, PnFsearchProbe probe, void* context,
                                   tq_freq* found);
// The beat correction: f plus the mean of the DUT's signed distances from f
// at tune output 0 V and 5 V. A beat's spectrum gives only the distance's
// magnitude (Hz); its sign is the phase detector's status at that voltage
// (non-zero: the DUT lies below f). Taking the magnitudes as of opposite
// signs, f + b5 / 2 - b0 / 2, holds only when the tune range straddles f
// and reads f itself for a DUT that does not follow the tune output.
tq_freq pn_measure_fsearch_correct(const tq_freq& f, double beat0V, int32_t below0V, double beat5V, int32_t below5V);
// Index of the largest of magnitudes[1 .. bins - 1] (the first of equal
// maxima; bin 0, the DC tap, left out); 0 when none is above 0.
int32_t pn_measure_beatPeakBin(const double* magnitudes, int32_t bins);

int32_t pn_measure_startFrequencySearch();
int32_t pn_measure_stopFrequencySearch();
