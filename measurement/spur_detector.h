// Spur detection on a published phase-noise trace: narrow peaks standing out
// of the local noise are listed (offset and measured level) in meas_data's
// spur list and replaced in the trace by noise-like values; spurs at offsets
// the instrument's own synthesizer produces are dropped from the list.
//
// Point lists are indexes into the trace, at most PN_SPURS_MAX entries
// (arrays of PN_SPUR_CAPACITY: an entry is always written at the count, and
// the count then stays at most PN_SPURS_MAX). Traces hold at most
// PN_POINTS_MAX points. Runs in the measurement thread under the data lock.
#pragma once

#include <cstdint>

#include "measurement/pn_measure_data.h"

struct DeviceRecord;

// Detection threshold: this many local deviations (of at least 1 dB).
inline constexpr double SPUR_DETECTOR_FACTOR = 2.0;
// Neighbours a spur grows into at most, on each side.
inline constexpr int32_t SPUR_DETECTOR_GROWTH = 49;
// Least height (dB) of a spur above the replaced trace.
inline constexpr double SPUR_DETECTOR_MIN_HEIGHT = 5.0;

// Smoothing window of an n-point trace: trunc(n * 0.035); 0 below 29 points.
int32_t spur_detector_window(int32_t n);
// Moving average of w points (centred from w/2 on; the first and last
// values repeat at the ends). w < 1 is taken as 1 (a copy).
void smooth(const float* in, float* out, int32_t n, int32_t w);
// Appends index at the count; answers the new count (at most PN_SPURS_MAX).
int32_t addToSpurList(int32_t* spurs, int32_t count, int32_t index);
// Debug output: "all spurs:" and one line per entry (its index, point, offset
// in kHz and level in dBc/Hz from offsets and levels at the point); removed
// entries (-1) are skipped. Nothing in the system calls it.
void printSpursToConsole(const int32_t* spurs, int32_t count, const float* offsets, const float* levels);
// A copy of n floats from the start-up pool (frame/tqmem.h: start-up only,
// never given back); null for n < 1, no array, or no room. Nothing in the
// system calls it.
float* floatdup(const float* array, int32_t n);
// Detection, growth into the spur's skirts, sorting and two replacement
// passes (trace and smoothed are changed). measured: the trace as measured;
// localStd: n floats of work space. Answers the new count.
int32_t findSpurs(int32_t n, int32_t w, double factor, const float* offsets, float* trace, const float* measured,
                  float* smoothed, float* localStd, int32_t* spurs, int32_t count);
// One entry per group of adjacent points: the one with the highest measured
// level (the first of equals). Answers the group count.
int32_t mergeSpurs(int32_t* spurs, int32_t count, const float* measured);
// The synthesizer-related offset base x (Hz) for a DUT frequency and
// prescaler (0 taken as 1).
double spur_detector_synthesizerOffset(double dutHz, uint32_t prescaler);
// Drops entries less than 5 dB above the replaced trace and entries within
// 5 % of a synthesizer-related offset; answers the count left.
int32_t cleanSpurs(double synthesizerOffset, int32_t* spurs, int32_t count, const float* offsets, const float* trace,
                   const float* measured);
// True when offset fo (Hz) lies within 5 % of an offset related to the
// synthesizer offset base x (cleanSpurs' test).
bool spur_detector_synthesizerRelated(double x, double fo);
// The whole detection on an n-point trace (changed in place); fills the spur
// list of meas_data and answers the spur count. Traces of fewer than 29
// points are left alone (count 0).
int32_t spur_detector_detectSpurs(DeviceRecord* device, float* trace, const float* offsets, int32_t n);
// The same on meas_data's trace.
void spurDetection(DeviceRecord* device);

// ---- spurs in the stage spectra ----
// The trace samples each stage's spectrum at its points only: a spur between
// two points is never in it, and below 58 points (w < 2) the trace detector
// sees none. The software measurement therefore also looks at every bin of
// each stage's band: a bin is a spur when it is the highest of the window's
// main lobe (SPUR_STAGE_LOBE bins each side) and stands SPUR_STAGE_HEIGHT dB
// above the median of the bins around it (SPUR_STAGE_SPAN each side, the
// lobe left out). Its offset and level come from a Gaussian fit through the
// peak and its two neighbours, so a spur between two bins is listed at its
// own offset with the level a bin centre would read (the trace's scale,
// pn_measure_tqpn3000_traceValue).
inline constexpr int32_t SPUR_STAGE_LOBE = 4;
inline constexpr int32_t SPUR_STAGE_SPAN = 16;
inline constexpr double SPUR_STAGE_HEIGHT = 10.0;
// Lowest bin searched: the window's leakage of the DC term ends below it.
inline constexpr int32_t SPUR_STAGE_FIRST_BIN = 6;

// Forgets the stage spurs of the previous run.
void spur_detector_clearStageSpurs();
// Looks for spurs in one stage's cross-spectrum magnitudes (bins of fs / 256,
// bin k at k fs / 256) between the stage's band [lower, upper] and the
// measured range [fmin, fmax]; beat power and gain as for the trace. Spurs
// that an earlier (coarser) stage listed within one of its bins of a new one
// are replaced by it. Answers the number of spurs kept so far.
int32_t spur_detector_scanStage(const double* magnitudes, int32_t bins, double fs, double lower, double upper,
                                double fmin, double fmax, double beatPowerDbm, double gainDb);
// Puts the stage spurs, ascending in offset and without the synthesizer-
// related ones, into meas_data's spur list (caller holds the data lock).
// Answers the count.
int32_t spur_detector_publishStageSpurs(DeviceRecord* device);
