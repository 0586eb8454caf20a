// The DUT frequency search: a bisection on the phase detector's status
// output, then a correction from the beats at two tune voltages. The search
// sets the DUT frequency through the device's fan-out, as the spot and the
// trace do, so the analog board's prescaler and the reference source take
// part exactly as there. The parts below the search are pure.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

struct DeviceRecord;

// Width the bisection stops at (Hz of the DUT).
inline constexpr int64_t PN_FSEARCH_RESOLUTION_HZ = 1000;

// Searches board A's DUT between the lowest frequency the unit accepts and
// its reference delivers, and the highest it accepts. 0 and *out, board A
// left at the frequency found. A failure puts back the channel, board A's
// frequency and settings, the RF state and the sampler's settings, and
// answers ATE_ERROR_NO_SIGNAL_DETECTED (no DUT, or none inside that range,
// or no beat where the status placed it) or SCPI_ERROR_DATA_STALE (a stop).
int32_t pn_measure_fsearch_frequencySearch(DeviceRecord* device, tq_freq* out);

// Answers non-zero when the DUT lies below the test frequency (the
// bisection) or, for pn_measure_fsearch_narrow in general, when the sought
// point lies below it.
using PnFsearchProbe = int32_t (*)(void* context, const tq_freq* test);

// Halves [*lower, *upper] while it is wider than `resolution`, probing the
// middle (lower + upper) >> 1: upper takes it when the probe answers
// non-zero, else lower. Answers the number of probes.
uint32_t pn_measure_fsearch_narrow(tq_freq* lower, tq_freq* upper, const tq_freq& resolution, PnFsearchProbe probe,
                                   void* context);
// pn_measure_fsearch_narrow to 1000 Hz; the final middle into *found.
uint32_t pn_measure_fsearch_bisect(tq_freq lower, tq_freq upper, PnFsearchProbe probe, void* context,
                                   tq_freq* found);
// The beat correction: f plus the mean of the DUT's signed distances from f
// at tune output 0 V and 5 V. A beat's spectrum gives only the distance's
// magnitude at the phase detector (Hz), which sees the DUT divided by the
// analog board's prescaler: the distance is `prescaler` times the beat. Its
// sign is the phase detector's status at that voltage (non-zero: the DUT
// lies below f). Taking the magnitudes as of opposite signs, f + b5 / 2 -
// b0 / 2, holds only when the tune range straddles f and reads f itself for
// a DUT that does not follow the tune output.
tq_freq pn_measure_fsearch_correct(const tq_freq& f, double beat0V, int32_t below0V, double beat5V, int32_t below5V,
                                   uint32_t prescaler = 1);

int32_t pn_measure_startFrequencySearch();
int32_t pn_measure_stopFrequencySearch();
