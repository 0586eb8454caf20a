// Transforms of the software measurement (FFTW): the averaged
// cross spectrum of two channels and the beat frequency of one capture.
// Plans and buffers are made once per transform length and reused, so a
// stage or a beat check allocates nothing per segment. Not thread-safe (the
// executor's thread only).
#pragma once

#include <complex>
#include <cstdint>

// Averaged cross spectrum of channels a and b (m ADC codes each): windowed
// n-point real transforms of segments advancing by n / divisor samples,
// each in volts with its mean removed; bin by bin (XA / n) * conj(XB) / n,
// the mean over min(averages, segments) segments, of which only
// those wholly inside the m samples. Writes n / 2 + 1
// bins into spectrum (all 0 when no segment fits) and answers that count,
// or 0 when capacity is too small or n is not 2 .. 65536. The segments
// averaged go to *averaged when given.
int32_t pn_measure_tqpn3000_SDfft2(const uint16_t* a, const uint16_t* b, int32_t m, int32_t n, int32_t divisor,
                                   int32_t averages, std::complex<double>* spectrum, int32_t capacity,
                                   int32_t* averaged = nullptr);
// Beat frequency of 4096 samples: the largest bin above DC times binWidth
// (Hz); 0 when the spectrum is empty.
double pn_measure_beatFrequency(const uint16_t* samples, double binWidth);
