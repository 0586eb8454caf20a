// Small numeric helpers: integer and float routines, exact 64 x 64-bit
// products, rational approximation, angle wrapping and waveform shapes.
// Stateless; angles are radians.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

// Unsigned 128-bit number as two words, the low word first.
struct tqmath_uint128 {
  uint64_t low;
  uint64_t high;
};

int32_t tqmath_signum(int32_t v);
// The larger of v and -v; INT32_MIN stays itself.
int32_t tqmath_abs(int32_t v);
int32_t tqmath_min(int32_t a, int32_t b);
int32_t tqmath_max(int32_t a, int32_t b);
// a when a < b (a > b for maxf), otherwise b (also when either is NaN).
float tqmath_minf(float a, float b);
float tqmath_maxf(float a, float b);
// base^exponent modulo 2^32; exponent 0 gives 1, exponent 1 or below 0 gives base.
uint32_t tqmath_pow(uint32_t base, int32_t exponent);
// floor(log2 v); 0 for 0 and 1.
uint32_t tqmath_integerLog2(uint32_t v);
// Peak-to-peak of n unsigned 16-bit values (ADC codes, a beat's samples):
// highest - lowest modulo 2^16, the lowest to *lowest and the highest to
// *highest where given. An empty block keeps the starting 65535 and 0 and so
// gives 1.
uint16_t tqmath_peakToPeakU16(const uint16_t* values, uint32_t n, uint16_t* lowest, uint16_t* highest);
// Smallest power of two p >= 2 with p + p/2 > v (nearest power of two,
// halfway rounding down); 0 gives 1. Values of 3 * 2^30 and above give 2^31,
// the largest power of two that fits.
uint32_t tqmath_roundToPow2(uint32_t v);
// Splits v over two stages a and b that each take low .. high:
//   v < low:              a = v, b = 0
//   v < 2*high - low:     a = (low + v) / 2, b = (v + 1 - low) / 2
//   v <= 2*high:          a = high, b = v - high
//   otherwise:            a = b = high
// (computed without 32-bit wrap-around).
void tqmath_distributeValue2(uint32_t v, uint32_t low, uint32_t high, uint32_t* a, uint32_t* b);
// out = x + y modulo 2^128.
void tqmath_add_uint128(tqmath_uint128* out, const tqmath_uint128* x, const tqmath_uint128* y);
// out = x * y, exact.
void tqmath_mul_uint64(tqmath_uint128* out, uint64_t x, uint64_t y);
// d <= 0 or NaN gives {0, 0}; otherwise integer = trunc(d), fraction =
// trunc((d - integer) * 2^32), each saturating at 2^32 - 1.
void tqmath_double2FixedPointU32U32(tq_fixedPointU32U32* out, double d);
// Eight Newton steps from x = a (not the root of large arguments); a <= 0 gives 0.
double tqmath_sqrt(double a);
// Best fraction p/q for |x| with numerator and denominator below limit, by
// mediant search; p is negated for x < 0. Returns 1 when x < 0, else 0.
// Takes up to about limit steps.
int tqmath_rationalApproximation(double x, uint32_t limit, int32_t* p, uint32_t* q);
double tqmath_degree2rad(double degrees);
double tqmath_rad2degree(double radians);
// Wraps an angle into [0, 2*pi] using the nine-digit period 6.283185308
// (exactly 2*pi stays 2*pi).
double tqmath_fitAngleInto2rad(double angle);
// Waveforms of the wrapped phase phi, amplitude 1:
// (pi - phi) / pi: 1 at 0 falling to -1.
double tqmath_rampdown(double phase);
// (phi - pi) / pi: -1 at 0 rising to 1.
double tqmath_rampup(double phase);
// 1 below pi/2, -1 from pi/2 to 3*pi/2, 1 above.
double tqmath_square(double phase);
// 1 at 0, 0 at pi/2, -1 at pi, 0 at 3*pi/2.
double tqmath_triangle(double phase);
