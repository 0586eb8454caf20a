// Statistics of a block of beat samples in integer arithmetic, and the peak
// of a beat's spectrum. Samples are unsigned 16-bit ADC codes (32768 is zero
// volts).
#pragma once

#include <cstdint>

// Less peak-to-peak than this (codes, open loop at LNA 0 dB) is no beat.
inline constexpr uint16_t PN_BEAT_MINIMUM_CODES = 200;

// max - min over the samples; 1 when n is 0. context is not used.
uint16_t pn_measure_getBeatPeakPeak(void* context, const uint16_t* samples, uint32_t n);
// The sum of the samples divided by 2^floor(log2 n) (the mean when n is a
// power of two), kept to 16 bits; 0 when n is 0.
uint16_t pn_measure_getBeatMean(void* context, const uint16_t* samples, uint32_t n);
// trunc(sqrt(sum of (x - mean)^2 / 2^floor(log2 n))), saturated to 16 bits;
// 0 when n is 0.
uint16_t pn_measure_getBeatAmplitude(void* context, const uint16_t* samples, uint32_t n);
// Crossings of level with hysteresis: the signal must have been at or below
// level - hysteresis (at or above level + hysteresis) before an upward
// (downward) crossing counts. A crossing between samples i and i + 1 is
// recorded as index i + 1 into indexes (may be null) while fewer than
// capacity are stored; counting goes on beyond. Answers the count.
uint32_t pn_measure_getBeatZeroCrossings(const uint16_t* samples, uint32_t n, uint16_t level, uint16_t hysteresis,
                                         uint32_t* indexes, uint32_t capacity);
// Index of the largest of magnitudes[1 .. bins - 1] (the first of equal
// maxima; bin 0, the DC tap, left out); 0 when none is above 0.
int32_t pn_measure_beatPeakBin(const double* magnitudes, int32_t bins);
