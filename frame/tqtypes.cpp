/*
 * Provides arithmetic, comparison and conversion for signed 128-bit fixed-point frequencies, plus
 * small helpers for power values and IPv4 text. A frequency is its signed integer plus fraction /
 * 2^64, and the fraction counts upward even below zero: -0.25 is integer -1 with fraction 0.75.
 * The arithmetic functions load their operands into unsigned words, compute there modulo 2^128 and
 * store last, so the result may overwrite an operand. Nothing is kept between calls.
 */
#include "frame/tqtypes.h"

#include "frame/tqdebug.h"

#include <cstdio>
#include <cstdlib>

#include "frame/scpi_errors.h"
#include "frame/tqmath.h"

namespace {

// The 128-bit value as unsigned words; all arithmetic runs on these so that
// signed overflow never occurs.
struct Words {
  uint64_t high;
  uint64_t low;
};

Words load(const tq_freq* f) { return {static_cast<uint64_t>(f->integer), f->fraction}; }

void store(tq_freq* out, Words w) {
  out->integer = static_cast<int64_t>(w.high);
  out->fraction = w.low;
}

Words negate(Words w) {
  // Two's complement is inversion plus one, and the one carries into the high word only when the
  // low word is 0. For 1.5 the words become -2 and 0.5, which together are -1.5.
  const uint64_t low = 0u - w.low;
  const uint64_t high = ~w.high + (low == 0 ? 1u : 0u);
  return {high, low};
}

// f * m modulo 2^128, with bits 128..159 of the product in *carryOut.
Words multiply(Words w, uint32_t m, uint32_t* carryOut) {
  const uint32_t in[4] = {static_cast<uint32_t>(w.low), static_cast<uint32_t>(w.low >> 32),
                          static_cast<uint32_t>(w.high), static_cast<uint32_t>(w.high >> 32)};
  uint32_t r[4];
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    // in * m + carry <= (2^32-1)^2 + 2^32-1 < 2^64.
    const uint64_t p = static_cast<uint64_t>(in[i]) * m + carry;
    r[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
  // The operand is taken as unsigned. The lower 128 bits are right for negative values too, but
  // the carry then belongs to the unsigned bit pattern.
  if (carryOut) *carryOut = static_cast<uint32_t>(carry);
  return {(static_cast<uint64_t>(r[3]) << 32) | r[2], (static_cast<uint64_t>(r[1]) << 32) | r[0]};
}

Words add(Words a, Words b) {
  const uint64_t low = a.low + b.low;
  // An unsigned sum smaller than one of its operands has wrapped, which is the carry: 0.75 + 0.5
  // leaves 0.25 in the low word and adds 1 to the high word.
  return {a.high + b.high + (low < a.low ? 1u : 0u), low};
}

Words shiftRightArithmetic(Words w, uint32_t count) {
  const bool negative = (w.high >> 63) != 0;
  const uint64_t fill = negative ? ~uint64_t{0} : 0;
  // A count of 0 must leave here, since the next branch would shift a 64-bit word by 64, which is
  // undefined.
  if (count == 0) return w;
  if (count < 64) {
    const uint64_t low = (w.low >> count) | (w.high << (64 - count));
    // The mask sets the top count bits, copying the sign into the places that were vacated.
    // Negative values are thus rounded toward minus infinity, and a shift of 128 or more leaves 0
    // or all ones.
    const uint64_t high = (w.high >> count) | (negative ? ~(~uint64_t{0} >> count) : 0);
    return {high, low};
  }
  if (count < 128) {
    const uint32_t c = count - 64;
    const uint64_t low = c == 0 ? w.high : (w.high >> c) | (negative ? ~(~uint64_t{0} >> c) : 0);
    return {fill, low};
  }
  return {fill, fill};
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// (remainder) * 2^64 truncated to 64 bits; a negative remainder gives 0.
uint64_t fractionFromRemainder(double remainder) {
  const double scaled = remainder * kTwo64;
  if (!(scaled > 0.0)) return 0;
  if (scaled >= kTwo64) return UINT64_MAX;
  return static_cast<uint64_t>(scaled);
}

}  // namespace

void tqfreqAdd(tq_freq* out, const tq_freq* a, const tq_freq* b) { store(out, add(load(a), load(b))); }

void tqfreqSubtract(tq_freq* out, const tq_freq* a, const tq_freq* b) {
  const Words x = load(a), y = load(b);
  const uint64_t low = x.low - y.low;
  store(out, {x.high - y.high - (x.low < y.low ? 1u : 0u), low});
}

void tqfreqMultiplyByInt32(tq_freq* out, const tq_freq* f, uint32_t factor) {
  store(out, multiply(load(f), factor, nullptr));
}

// The overflow word holds what the unsigned product has above 128 bits. A negative f counts as its
// bit pattern, so -1 times 3 stores -3 and reports 2.
void tqfreqMultiplyByUint32_ov(tq_freq* out, const tq_freq* f, uint32_t factor, uint32_t* overflow) {
  uint32_t carry = 0;
  const Words r = multiply(load(f), factor, &carry);
  store(out, r);
  if (overflow) *overflow = carry;
}

void tqfreqDivideByInt32(tq_freq* out, const tq_freq* f, int32_t divisor) {
  // A non-positive divisor breaks the callers' contract; refusing it beats a
  // division trap that would end the program.
  if (divisor <= 0) return;
  const uint64_t d = static_cast<uint32_t>(divisor);
  Words w = load(f);
  const bool negative = (w.high >> 63) != 0;
  // The magnitude as unsigned 128 bits: -2^63 Hz negates to 2^127, still right.
  if (negative) w = negate(w);
  // Long division in 32-bit digits below the integer part; each partial
  // dividend is remainder * 2^32 + digit < d * 2^32 < 2^63.
  const uint64_t qHigh = w.high / d;
  uint64_t r = w.high % d;
  const uint64_t n1 = (r << 32) | (w.low >> 32);
  const uint64_t q1 = n1 / d;
  r = n1 % d;
  const uint64_t n0 = (r << 32) | (w.low & 0xFFFFFFFFu);
  const uint64_t q0 = n0 / d;
  Words q{qHigh, (q1 << 32) | q0};
  if (negative) q = negate(q);
  store(out, q);
}

void tqfreqShiftRight(tq_freq* f, uint32_t count) { store(f, shiftRightArithmetic(load(f), count)); }

void tqfreqShiftLeft(tq_freq* f, uint32_t count) {
  const Words w = load(f);
  if (count == 0) return;
  if (count < 64) {
    // The top bits of the fraction move into the integer: 0.5 shifted by 1 becomes 1. Bits pushed
    // out at the top are lost, the sign included.
    store(f, {(w.high << count) | (w.low >> (64 - count)), w.low << count});
  } else if (count < 128) {
    store(f, {w.low << (count - 64), 0});
  } else {
    store(f, {0, 0});
  }
}

int tqfreqCompare(const tq_freq* a, const tq_freq* b) {
  if (a->integer != b->integer) return a->integer > b->integer ? 1 : -1;
  // With equal integers the larger fraction is the larger value for negative numbers too: -0.25
  // has fraction 0.75 and -0.5 has 0.5, both over integer -1.
  if (a->fraction != b->fraction) return a->fraction > b->fraction ? 1 : -1;
  return 0;
}

int tqfreqNegative(const tq_freq* f) { return f->integer < 0 ? 1 : 0; }

void tqfreqInvert(tq_freq* out, const tq_freq* f) { store(out, negate(load(f))); }

void tqfreqLimitInt(tq_freq* f, int64_t minimum, int64_t maximum) {
  if (f->integer < minimum) {
    f->integer = minimum;
    f->fraction = 0;
  } else if (f->integer > maximum || (f->integer == maximum && f->fraction != 0)) {
    f->integer = maximum;
    f->fraction = 0;
  }
}

double tqfreq2double(const tq_freq* f, double* out) {
  const double integer = static_cast<double>(f->integer);
  const double fraction = static_cast<double>(f->fraction) * (1.0 / kTwo64);
  // The sum holds for negative values as well, for example -1 + 0.75 = -0.25. Large integers use
  // up the 53 bits of a double, and the fraction is then rounded away.
  const double v = integer + fraction;
  if (out) *out = v;
  return v;
}

void double2tqfreq(const double* d, tq_freq* out) {
  const double v = *d;
  // NaN and out-of-range values are handled before the cast, which would be undefined for them. In
  // the last branch a negative value loses its fraction: -2.5 has remainder -0.5 and is stored as
  // -2, while 2.5 keeps its half.
  if (v != v) {
    *out = {0, 0};
  } else if (v >= kTwo63) {
    *out = {INT64_MAX, UINT64_MAX};
  } else if (v < -kTwo63) {
    *out = {INT64_MIN, 0};
  } else {
    const int64_t integer = static_cast<int64_t>(v);  // in range: truncates toward zero
    // Exact: v and its truncation share their exponent range.
    const double remainder = v - static_cast<double>(integer);
    *out = {integer, fractionFromRemainder(remainder)};
  }
}

float tqfreq2float(const tq_freq* f, float* out) {
  const float integer = static_cast<float>(f->integer);
  const float fraction = static_cast<float>(f->fraction) * (1.0f / 18446744073709551616.0f);
  // Adding in double means the two float parts are rounded only once more, on the way back to
  // float.
  const float v = static_cast<float>(static_cast<double>(integer) + static_cast<double>(fraction));
  if (out) *out = v;
  return v;
}

void float2tqfreq(const float* v, tq_freq* out) {
  const float x = *v;
  if (x != x) {
    *out = {0, 0};
  } else if (x >= 9223372036854775808.0f) {
    *out = {INT64_MAX, UINT64_MAX};
  } else if (x < -9223372036854775808.0f) {
    *out = {INT64_MIN, 0};
  } else {
    const int64_t integer = static_cast<int64_t>(x);
    const float remainder = x - static_cast<float>(integer);
    *out = {integer, fractionFromRemainder(static_cast<double>(remainder))};
  }
}

void tqfreqMultiplyByFixedPointU32U32(tq_freq* out, const tq_freq* f, const tq_fixedPointU32U32* ratio) {
  const Words w = load(f);
  const Words whole = multiply(w, ratio->integer, nullptr);
  // The frequency is shifted before the multiplication, so the fraction's weight of 2^-32 is
  // applied without needing more than 128 bits. The dropped bits lower the result by less than
  // 2^-32. For 10 times 1.5, whole is 10 and part is 10 / 2^32 * 2^31 = 5, together 15.
  const Words part = multiply(shiftRightArithmetic(w, 32), ratio->fraction, nullptr);
  store(out, add(whole, part));
}

void tqfreqMultiplyByDouble(tq_freq* out, const tq_freq* f, const double* factor) {
  tq_fixedPointU32U32 ratio;
  // The product is only as fine as this ratio, whose fraction moves in steps of 2^-32.
  tqmath_double2FixedPointU32U32(&ratio, *factor);
  tqfreqMultiplyByFixedPointU32U32(out, f, &ratio);
}

void tqfreqSortArrayAscending(tq_freq* array, uint32_t count) {
  if (count < 2) return;
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (uint32_t i = 0; i + 1 < count; ++i) {
      // Only a strictly greater neighbour is swapped. Swapping equal ones would set the flag in
      // each pass and the loop would never end.
      if (tqfreqCompare(&array[i], &array[i + 1]) > 0) {
        const tq_freq t = array[i];
        array[i] = array[i + 1];
        array[i + 1] = t;
        swapped = true;
      }
    }
  }
}

void tqfreqSkipArrayMultiples(tq_freq* array, uint32_t count, uint32_t* outCount) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bool seen = false;
    for (uint32_t j = 0; j < kept && !seen; ++j) {
      seen = array[j].integer == array[i].integer && array[j].fraction == array[i].fraction;
    }
    // Only exact duplicates are dropped, and the first of them keeps its place: 5, 3, 5, 3 becomes
    // 5, 3 with count 2, while 10 and 20 both stay. Since kept never passes i, no unread element
    // is overwritten, and the array need not be sorted.
    if (!seen) array[kept++] = array[i];
  }
  *outCount = kept;
}

tq_pow tqpowMultiplyByInt32(tq_pow* out, const tq_pow* p, int32_t n) {
  // The float conversion rounds integers beyond 2^24, so 16777217 multiplies as 16777216.
  return *out = *p * static_cast<float>(n);
}

tq_pow tqpowMultiplyByUint32(tq_pow* out, const tq_pow* p, uint32_t n) {
  return *out = *p * static_cast<float>(n);
}

tq_pow tqpowDivideByInt32(tq_pow* out, const tq_pow* p, int32_t n) {
  return *out = *p / static_cast<float>(n);
}

tq_pow tqpowAdd(tq_pow* out, const tq_pow* a, const tq_pow* b) { return *out = *a + *b; }

tq_pow tqpowSubtract(tq_pow* out, const tq_pow* a, const tq_pow* b) { return *out = *a - *b; }

int tqpowCompare(const tq_pow* a, const tq_pow* b) {
  if (*a > *b) return 1;
  if (*a < *b) return -1;
  // Reached with a NaN operand too, which therefore counts as equal to anything.
  return 0;
}

int ipv4ToString(char* text, uint32_t address) {
  // The highest byte is printed first. The longest text has 15 characters, so the caller's buffer
  // needs 16 bytes.
  std::snprintf(text, 16, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                static_cast<unsigned>((address >> 16) & 0xFFu), static_cast<unsigned>((address >> 8) & 0xFFu),
                static_cast<unsigned>(address & 0xFFu));
  return 0;
}

int stringToIpv4(uint32_t* out, const char* text) {
  uint32_t value = 0;
  const char* p = text;
  for (int field = 0; field < 4; ++field) {
    // strtoul negates a '-' field modulo the width of unsigned long, which
    // differs between targets; any non-zero negative field is refused here.
    const char* s = p;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    const bool minus = *s == '-';
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 10);
    // A field without digits, such as an empty one, leaves end at its start. Base 10 reads "010"
    // as ten, and leading blanks or a plus sign pass. The output is written only after all four
    // fields have passed, so a refused text leaves it unchanged.
    if (end == p) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
    if (v > 255 || (minus && v != 0)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
    value = (value << 8) | static_cast<uint32_t>(v);
    if (field < 3) {
      if (*end != '.') return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
      p = end + 1;
    } else if (*end != 0) {
      return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
    }
  }
  *out = value;
  return 0;
}

size_t tqfreq_text(const tq_freq* freq, char* buffer) {
  // The longest text is a sign, 19 integer digits, the point and 20 decimals, so the buffer needs
  // 42 bytes with the terminating zero. For -0.25 the words -1 and 0.75 turn into 0 and 0.25
  // before printing.
  size_t n = 0;
  uint64_t integer = static_cast<uint64_t>(freq->integer);
  uint64_t fraction = freq->fraction;
  if (freq->integer < 0) {
    // Magnitude by 128-bit negation; as unsigned it is exact for -2^63 too.
    integer = ~integer + (fraction == 0 ? 1 : 0);
    fraction = 0 - fraction;
    buffer[n++] = '-';
  }
  char digits[20];
  size_t count = 0;
  // The digits come out lowest first and are copied back in reverse. The test stands at the end so
  // that 0 still yields one digit.
  do {
    digits[count++] = static_cast<char>('0' + integer % 10);
    integer /= 10;
  } while (integer != 0);
  while (count > 0) buffer[n++] = digits[--count];
  buffer[n++] = '.';
  for (int k = 0; k < 20; ++k) {
    // Next digit: the carry out of fraction * 10, on 32-bit halves.
    const uint64_t lo = (fraction & 0xFFFFFFFFu) * 10;
    // Both products stay far below 2^64, and the part above 32 bits is the digit, 0 to 9. A
    // fraction of 0.25 gives 2 and leaves 0.5, which then gives 5. Decimals after the twentieth
    // are cut off, not rounded.
    const uint64_t hi = (fraction >> 32) * 10 + (lo >> 32);
    buffer[n++] = static_cast<char>('0' + (hi >> 32));
    fraction = (hi << 32) | (lo & 0xFFFFFFFFu);
  }
  buffer[n] = 0;
  return n;
}

void tqfreqPrint(const tq_freq* f) {
  // The zeroed buffer makes a null pointer print as an empty line.
  char text[TQFREQ_TEXT_SIZE] = {};
  if (f != nullptr) tqfreq_text(f, text);
  printd("%s\n", text);
}
