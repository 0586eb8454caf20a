// The numerical steps of the TQPN3000 family's software measurement that
// need no transform: window, capture length, bin choice and normalisation.
// The cross spectrum itself is host_only/pn_measure_tqpn3000_fft.h.
#pragma once

#include <cstdint>

// Transform length of the cross spectrum and its overlap divisor (segments
// advance by 256 / 3 = 85 samples).
inline constexpr int32_t PN3000_FFT_SIZE = 256;
inline constexpr int32_t PN3000_OVERLAP_DIVISOR = 3;

// 4-term Blackman-Harris window scaled by 1.9689, n weights into out
// (single precision, as the spectrum normalisation expects).
void getWindowingWeights(int32_t n, float* out);
// Raw samples for the averages and stages (1 .. 6):
// 2^ceil(log2(256 * ceil((averages - 1) / 3 + 1))) * 8^(stages - 1); 0 when
// that does not fit in 32 bits.
uint32_t pn_measure_tqpn3000_getNumberOfSamples(int32_t averages, int32_t stages);
// Segments of a stage of m samples: m / (n / divisor) - 2 (at most 0 or
// more).
int32_t pn_measure_tqpn3000_segments(int32_t m, int32_t n, int32_t divisor);
// The spectrum bin (0 .. bins - 1) a trace point at offset f (Hz) takes with
// bin width df (Hz).
int32_t pn_measure_tqpn3000_bin(double f, double df, int32_t bins);
// Trace value 20 log10(sqrt(|S|) * sqrt(10)) - (beat power + gain + 6 +
// 10 log10(fs / 512)) dBc/Hz into *out; ATE_ERROR_MEASUREMENT_FAILED when
// |S| or fs is not positive (no logarithm of 0 reaches the trace).
int32_t pn_measure_tqpn3000_traceValue(double magnitude, double beatPowerDbm, double gainDb, double fs, float* out);
