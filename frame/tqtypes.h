// Value types passed between the command, device and board layers: frequency
// (tq_freq, 128-bit fixed point), power (tq_pow), durations (tq_time), absolute
// times (tq_abstime), the U32.U32 ratio and IPv4 address text.
//
// Every tq_freq / tq_pow operation takes pointers, the result first; a result
// may be the same record as an operand (operands are read before the result is
// written). Nothing here allocates. The arithmetic is written on 32/64-bit words
// so that it is exact on the 32-bit target as well.
//
// Errors, as everywhere in the frame: 0, or a negative SCPI error number
// (frame/scpi_errors.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Frequency in hertz: one 128-bit two's-complement number in units of 2^-64 Hz,
// value = integer * 2^64 + fraction. A negative non-integer value has
// integer = floor(value) and a non-negative fraction (-0.25 Hz is {-1, 0.75 * 2^64}).
// Range -2^63 Hz to 2^63 Hz - 2^-64 Hz.
struct tq_freq {
  int64_t integer;    // hertz, signed
  uint64_t fraction;  // units of 2^-64 Hz
};

// Power level in dBm.
typedef float tq_pow;
// Duration in seconds.
typedef double tq_time;
// Absolute time: nanoseconds of the real-time timer.
typedef uint64_t tq_abstime;

// Unsigned ratio with a 32-bit integer part and a 32-bit fraction (units of
// 2^-32); see tqmath_double2FixedPointU32U32.
struct tq_fixedPointU32U32 {
  uint32_t integer;
  uint32_t fraction;
};

static_assert(sizeof(tq_freq) == 16, "tq_freq is two 64-bit words");
static_assert(sizeof(tq_fixedPointU32U32) == 8, "U32.U32 is two 32-bit words");

// ---- tq_freq arithmetic (all modulo 2^128 unless stated) ----

void tqfreqAdd(tq_freq* out, const tq_freq* a, const tq_freq* b);
void tqfreqSubtract(tq_freq* out, const tq_freq* a, const tq_freq* b);
// out = f * factor (exact modulo 2^128, negative f included).
void tqfreqMultiplyByInt32(tq_freq* out, const tq_freq* f, uint32_t factor);
// As tqfreqMultiplyByInt32; when overflow is given it receives bits 128..159 of
// factor * f, f read as an unsigned 128-bit number.
void tqfreqMultiplyByUint32_ov(tq_freq* out, const tq_freq* f, uint32_t factor, uint32_t* overflow);
// out = f / divisor over all 128 bits, truncated toward zero. divisor must be
// 1 .. 2^31 - 1; a divisor of 0 or below leaves out unchanged (no trap).
void tqfreqDivideByInt32(tq_freq* out, const tq_freq* f, int32_t divisor);
// Arithmetic right shift / left shift of the 128-bit value in place. Callers
// pass 0 .. 64; larger counts are defined too (128 or more: sign fill / 0).
void tqfreqShiftRight(tq_freq* f, uint32_t count);
void tqfreqShiftLeft(tq_freq* f, uint32_t count);
// Signed 128-bit order: 1, 0 or -1.
int tqfreqCompare(const tq_freq* a, const tq_freq* b);
// 1 when f < 0, else 0.
int tqfreqNegative(const tq_freq* f);
// out = -f.
void tqfreqInvert(tq_freq* out, const tq_freq* f);
// Clamps f to [minimum, maximum] hertz; a clamped value has fraction 0 (a value
// equal to maximum with a non-zero fraction counts as above it).
void tqfreqLimitInt(tq_freq* f, int64_t minimum, int64_t maximum);

// ---- conversions ----

// double(integer) + double(fraction) * 2^-64; stored through out when given.
double tqfreq2double(const tq_freq* f, double* out);
// integer = d truncated toward zero; fraction = (d - integer) * 2^64 truncated,
// a negative remainder giving 0 (-1.5 becomes -1 Hz; pass d >= 0 when the
// fraction matters). Saturates: NaN -> 0, d >= 2^63 -> the largest value,
// d < -2^63 -> the smallest.
void double2tqfreq(const double* d, tq_freq* out);
// Single-precision counterpart of tqfreq2double; stored through out when given.
float tqfreq2float(const tq_freq* f, float* out);
// As double2tqfreq for a float (remainder taken in single precision).
void float2tqfreq(const float* v, tq_freq* out);
// out = f * ratio.integer + (f >> 32, arithmetic) * ratio.fraction; the lowest
// 32 fraction bits of f take no part in the second product.
void tqfreqMultiplyByFixedPointU32U32(tq_freq* out, const tq_freq* f, const tq_fixedPointU32U32* ratio);
// factor converted by tqmath_double2FixedPointU32U32 (so 0 .. 2^32, >= 0 only).
void tqfreqMultiplyByDouble(tq_freq* out, const tq_freq* f, const double* factor);

// ---- arrays ----

// Ascending by tqfreqCompare (stable neighbour-swap passes).
void tqfreqSortArrayAscending(tq_freq* array, uint32_t count);
// Removes every later repeat (equal in all 128 bits) of each element, keeping
// first occurrences in order; outCount receives the number kept.
void tqfreqSkipArrayMultiples(tq_freq* array, uint32_t count, uint32_t* outCount);

// The exact text of a frequency: '-' and the magnitude for a negative value,
// the integer digits, '.', 20 fraction digits, NUL-terminated in `buffer`
// (TQFREQ_TEXT_SIZE bytes). Answers the length without the terminator.
constexpr size_t TQFREQ_TEXT_SIZE = 48;
size_t tqfreq_text(const tq_freq* freq, char* buffer);

// Debug output of a frequency as its text ("-" and the magnitude for a
// negative value, 20 fraction digits) and a line feed.
void tqfreqPrint(const tq_freq* f);

// ---- tq_pow (single precision; result stored through out and returned) ----

tq_pow tqpowMultiplyByInt32(tq_pow* out, const tq_pow* p, int32_t n);
tq_pow tqpowMultiplyByUint32(tq_pow* out, const tq_pow* p, uint32_t n);
tq_pow tqpowDivideByInt32(tq_pow* out, const tq_pow* p, int32_t n);
tq_pow tqpowAdd(tq_pow* out, const tq_pow* a, const tq_pow* b);
tq_pow tqpowSubtract(tq_pow* out, const tq_pow* a, const tq_pow* b);
// 1 when a > b, -1 when a < b, otherwise 0 (also when either is NaN).
int tqpowCompare(const tq_pow* a, const tq_pow* b);

// ---- IPv4 text ----

// Dotted decimal, most significant byte first; text needs room for 16 bytes. 0.
int ipv4ToString(char* text, uint32_t address);
// Four base-10 fields (strtoul: leading blanks, '+' and leading zeros allowed,
// no octal) separated by '.', nothing after the fourth. 0, or -224 when a field
// has no digits or is above 255 (a '-' sign with a non-zero value counts as
// above), a '.' is missing or anything follows; out is untouched on error.
int stringToIpv4(uint32_t* out, const char* text);
