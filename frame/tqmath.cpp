/*
 * Computes each result from the arguments alone, with no shared state. Integer routines move to
 * unsigned or 64-bit arithmetic where 32 bits could overflow, and several floating-point tests are
 * negated so that NaN falls into the zero case. The waveforms first wrap their phase through
 * tqmath_fitAngleInto2rad and then apply straight-line pieces to it.
 */
#include "frame/tqmath.h"

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// The wrapping period and its reciprocal are nine-digit values on purpose:
// modulation tables computed with them must stay as they are.
constexpr double kPeriod = 6.283185308;
constexpr double kInversePeriod = 0.159154943;

// trunc(d) as uint32_t, saturating; NaN and d < 1 give 0.
uint32_t saturateU32(double d) {
  if (!(d >= 0.0)) return 0;
  if (d >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(d);
}

}  // namespace

int32_t tqmath_signum(int32_t v) { return (v > 0) - (v < 0); }

int32_t tqmath_abs(int32_t v) {
  // Through unsigned: -INT32_MIN does not exist.
  return v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v;
}

int32_t tqmath_min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t tqmath_max(int32_t a, int32_t b) { return a > b ? a : b; }
float tqmath_minf(float a, float b) { return a < b ? a : b; }
float tqmath_maxf(float a, float b) { return a > b ? a : b; }

uint32_t tqmath_pow(uint32_t base, int32_t exponent) {
  if (exponent == 0) return 1;
  if (exponent < 2) return base;
  // Square and multiply: the same residue as repeated multiplication, in
  // 31 steps at most.
  uint32_t result = 1;
  uint32_t b = base;
  uint32_t e = static_cast<uint32_t>(exponent);
  // For 3^5 the bits of 5 are 101: result takes 3, b becomes 9 and then 81, and result ends at 3 *
  // 81 = 243.
  while (e) {
    if (e & 1u) result *= b;
    b *= b;
    e >>= 1;
  }
  return result;
}

uint32_t tqmath_integerLog2(uint32_t v) {
  uint32_t n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

uint16_t tqmath_peakToPeakU16(const uint16_t* values, uint32_t n, uint16_t* lowest, uint16_t* highest) {
  uint16_t lo = 0xFFFF, hi = 0;
  for (uint32_t i = 0; i < n; ++i) {
    lo = values[i] < lo ? values[i] : lo;
    hi = values[i] > hi ? values[i] : hi;
  }
  if (lowest != nullptr) *lowest = lo;
  if (highest != nullptr) *highest = hi;
  return static_cast<uint16_t>(hi - lo);
}

uint32_t tqmath_roundToPow2(uint32_t v) {
  if (v == 0) return 1;
  // 64 bits, because p can reach 2^32 before the loop ends. For v = 5 it stops at 4, as 4 + 2 > 5;
  // v = 6 goes on to 8.
  uint64_t p = 2;
  while (p + p / 2 <= v) p <<= 1;
  return p > 0x80000000u ? 0x80000000u : static_cast<uint32_t>(p);
}

void tqmath_distributeValue2(uint32_t v, uint32_t low, uint32_t high, uint32_t* a, uint32_t* b) {
  // Signed 64 bits, since 2 * high - low can pass 32 bits or be negative. With low 10 and high 50,
  // v = 61 is below 90 and splits into a = 35 and b = 26; the + 1 in b keeps the sum equal to v.
  const int64_t sv = v, sl = low, sh = high;
  if (sv < sl) {
    *a = v;
    *b = 0;
  } else if (sv < 2 * sh - sl) {
    *a = static_cast<uint32_t>((sl + sv) / 2);
    *b = static_cast<uint32_t>((sv + 1 - sl) / 2);
  } else if (sv <= 2 * sh) {
    *a = high;
    *b = static_cast<uint32_t>(sv - sh);
  } else {
    *a = high;
    *b = high;
  }
}

void tqmath_add_uint128(tqmath_uint128* out, const tqmath_uint128* x, const tqmath_uint128* y) {
  // The low sum wrapped exactly when it is smaller than an operand, which gives the carry. Both
  // words are computed before either is stored, so out may be x or y.
  const uint64_t low = x->low + y->low;
  const uint64_t high = x->high + y->high + (low < x->low ? 1u : 0u);
  out->low = low;
  out->high = high;
}

void tqmath_mul_uint64(tqmath_uint128* out, uint64_t x, uint64_t y) {
  // Long multiplication on 32-bit halves, so that each partial product fits 64 bits.
  const uint64_t x0 = x & 0xFFFFFFFFu, x1 = x >> 32;
  const uint64_t y0 = y & 0xFFFFFFFFu, y1 = y >> 32;
  const uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
  // Middle column: three terms below 2^32 each after splitting, so the sum
  // of their low halves cannot overflow 64 bits.
  const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  out->low = (middle << 32) | (p00 & 0xFFFFFFFFu);
  out->high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

void tqmath_double2FixedPointU32U32(tq_fixedPointU32U32* out, double d) {
  if (!(d > 0.0)) {
    out->integer = 0;
    out->fraction = 0;
    return;
  }
  const uint32_t integer = saturateU32(d);
  out->integer = integer;
  // 2.75 gives integer 2 and fraction 0.75 * 2^32 = 3221225472. From d = 2^32 on the difference is
  // at least 1, so the fraction saturates as well.
  out->fraction = saturateU32((d - static_cast<double>(integer)) * 4294967296.0);
}

double tqmath_sqrt(double a) {
  if (!(a > 0.0)) return 0.0;
  double x = a;
  // Each step averages x and a / x: a = 4 gives 2.5, then 2.05. Far above the root a step only
  // about halves x, hence the limit on large arguments.
  for (int i = 0; i < 8; ++i) x = (x * x + a) / (x + x);
  return x;
}

int tqmath_rationalApproximation(double x, uint32_t limit, int32_t* p, uint32_t* q) {
  const double a = std::fabs(x);
  // The bounds start at 0/1 and 1/0, and the mediant replaces the one on its side of |x|. For 0.75
  // and limit 10 the mediants are 1/1, 1/2, 2/3, 3/4 and 5/7; 8/11 ends the loop, and the upper
  // bound 3/4 wins with distance 0.
  uint32_t lowerP = 0, lowerQ = 1;
  uint32_t upperP = 1, upperQ = 0;
  uint32_t mediantP = 1, mediantQ = 1;
  while (mediantP < limit && mediantQ < limit) {
    if (static_cast<double>(mediantQ) * a > static_cast<double>(mediantP)) {
      lowerP = mediantP;
      lowerQ = mediantQ;
    } else {
      upperP = mediantP;
      upperQ = mediantQ;
    }
    // With a limit above 2^31 the next mediant may not fit: stop there.
    const uint64_t np = static_cast<uint64_t>(lowerP) + upperP;
    const uint64_t nq = static_cast<uint64_t>(lowerQ) + upperQ;
    if (np > UINT32_MAX || nq > UINT32_MAX) break;
    mediantP = static_cast<uint32_t>(np);
    mediantQ = static_cast<uint32_t>(nq);
  }
  uint32_t rp = lowerP, rq = lowerQ;
  // The upper bound 1/0 (never moved) is infinitely far away.
  if (upperQ != 0) {
    const double dl = std::fabs(a - static_cast<double>(lowerP) / lowerQ);
    const double du = std::fabs(a - static_cast<double>(upperP) / upperQ);
    if (du < dl) {
      rp = upperP;
      rq = upperQ;
    }
  }
  const int32_t sp = static_cast<int32_t>(rp);
  *q = rq;
  if (x < 0) {
    *p = static_cast<int32_t>(0u - static_cast<uint32_t>(sp));
    return 1;
  }
  *p = sp;
  return 0;
}

double tqmath_degree2rad(double degrees) { return (degrees + degrees) * kPi / 360.0; }

double tqmath_rad2degree(double radians) { return radians * 360.0 / (2.0 * kPi); }

double tqmath_fitAngleInto2rad(double angle) {
  // 7.0 holds one whole turn, which leaves 0.716814692.
  if (angle >= 2.0 * kPi) return angle - std::floor(angle * kInversePeriod) * kPeriod;
  // The floor counts the whole turns in -angle, and one more period lifts the result above zero:
  // -1.0 gives 5.283185308.
  if (angle < 0.0) return angle + (std::floor(angle * -kInversePeriod) * kPeriod + kPeriod);
  return angle;
}

double tqmath_rampdown(double phase) {
  const double phi = tqmath_fitAngleInto2rad(phase);
  return (kPi - phi) / kPi;
}

double tqmath_rampup(double phase) {
  const double phi = tqmath_fitAngleInto2rad(phase);
  return (phi - kPi) / kPi;
}

double tqmath_square(double phase) {
  const double phi = tqmath_fitAngleInto2rad(phase);
  if (phi < kPi / 2) return 1.0;
  if (phi <= 3 * kPi / 2) return -1.0;
  return 1.0;
}

double tqmath_triangle(double phase) {
  const double phi = tqmath_fitAngleInto2rad(phase);
  if (phi < kPi) return (kPi / 2 - phi) / (kPi / 2);
  return (phi - 3 * kPi / 2) / (kPi / 2);
}
