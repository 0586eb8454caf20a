/*
 * Pins the results of small numeric helpers, above all where plain arithmetic would overflow,
 * wrap, saturate or meet a value that is not a number. Most tests walk a table of inputs and
 * expected values and print the input when a row fails. Integer results are compared exactly,
 * while angles and ramps mostly get a tolerance. Several expected values record the particular way
 * a helper computes, not the mathematical ideal, so a more accurate algorithm can fail here too.
 */
#include "frame/tqmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(TqMath, IntegerAndFloatBasics) {
  EXPECT_EQ(tqmath_signum(-7), -1);
  EXPECT_EQ(tqmath_signum(0), 0);
  EXPECT_EQ(tqmath_signum(INT32_MAX), 1);
  EXPECT_EQ(tqmath_abs(-5), 5);
  EXPECT_EQ(tqmath_abs(5), 5);
  // The positive counterpart, 2147483648, does not fit in int32_t, so the input comes back and a
  // caller cannot rely on a result of at least 0.
  EXPECT_EQ(tqmath_abs(INT32_MIN), INT32_MIN);
  EXPECT_EQ(tqmath_min(-1, 1), -1);
  EXPECT_EQ(tqmath_max(-1, 1), 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(tqmath_minf(1.0f, 2.0f), 1.0f);
  EXPECT_EQ(tqmath_maxf(1.0f, 2.0f), 2.0f);
  // Either operand not a number: the second one comes back.
  EXPECT_EQ(tqmath_minf(nan, 2.0f), 2.0f);
  // A NaN compares unequal even to itself, so EXPECT_EQ could not check this result.
  EXPECT_TRUE(std::isnan(tqmath_minf(2.0f, nan)));
  EXPECT_EQ(tqmath_maxf(nan, 2.0f), 2.0f);
  EXPECT_TRUE(std::isnan(tqmath_maxf(2.0f, nan)));
}

// Results are taken modulo 2^32: 3^21 is 10460353203, and subtracting 2 * 4294967296 leaves
// 1870418611. Exponent 0 gives 1 even for base 0, and a negative exponent returns the base
// unchanged. 0xFFFFFFFF acts as -1, so its third power is itself.
TEST(TqMath, Pow) {
  struct Row {
    uint32_t base;
    int32_t exponent;
    uint32_t expected;
  } rows[] = {
      {3, 0, 1},           {3, -2, 3},           {3, 1, 3},          {3, 4, 81},
      {0, 0, 1},           {2, 31, 0x80000000u}, {2, 32, 0},         {3, 21, 1870418611u},
      {0xFFFFFFFFu, 3, 0xFFFFFFFFu}, {7, INT32_MAX, 3067833783u}, {3, 1000, 3552074529u},
  };
  for (const Row& r : rows) EXPECT_EQ(tqmath_pow(r.base, r.exponent), r.expected) << r.base << "^" << r.exponent;
}

// The logarithm is rounded down, and 0 is given 0 as well. Rounding goes to the nearer power of
// two with halfway values going up: 5 gives 4, 6 gives 8, 11 gives 8 and 12 gives 16. The ends are
// fixed separately: 0 gives 1, 1 gives 2, and from 0xC0000000 on the result stays at 0x80000000
// because 2^32 does not fit.
TEST(TqMath, Log2AndRoundToPow2) {
  struct Row {
    uint32_t v, log2, pow2;
  } rows[] = {
      {0, 0, 1},          {1, 0, 2},           {2, 1, 2},
      {3, 1, 4},          {4, 2, 4},           {5, 2, 4},
      {6, 2, 8},          {11, 3, 8},          {12, 3, 16},
      {0x80000000u, 31, 0x80000000u},          {0xBFFFFFFFu, 31, 0x80000000u},
      {0xC0000000u, 31, 0x80000000u},          {0xFFFFFFFFu, 31, 0x80000000u},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(tqmath_integerLog2(r.v), r.log2) << r.v;
    EXPECT_EQ(tqmath_roundToPow2(r.v), r.pow2) << r.v;
  }
}

// With no values the lowest stays at 65535 and the highest at 0, and their difference, 0 - 65535,
// wraps to 1 in 16 bits. A caller therefore has to check the count before reading the result as a
// span.
TEST(TqMath, PeakToPeakU16) {
  struct Row {
    std::vector<uint16_t> values;
    uint16_t lowest, highest, peakToPeak;
  } rows[] = {
      {{}, 65535, 0, 1},
      {{500, 500, 500}, 500, 500, 0},
      {{2000, 1000, 3000, 2000}, 1000, 3000, 2000},
      {{65535, 0}, 0, 65535, 65535},
  };
  for (const Row& r : rows) {
    uint16_t lo = 7, hi = 7;
    const auto n = static_cast<uint32_t>(r.values.size());
    // For the empty row data() may be null, so a count of 0 must not lead to a read.
    EXPECT_EQ(tqmath_peakToPeakU16(r.values.data(), n, &lo, &hi), r.peakToPeak) << n;
    EXPECT_EQ(lo, r.lowest) << n;
    EXPECT_EQ(hi, r.highest) << n;
    EXPECT_EQ(tqmath_peakToPeakU16(r.values.data(), n, nullptr, nullptr), r.peakToPeak) << n;
  }
}

// Up to low, a takes the whole value. Above it, a is (v + low) / 2 rounded down and b gets the
// rest: 50 gives (50 + 10) / 2 = 30 and 20. Neither share exceeds high, so 200 gives 100 and 100,
// and the surplus 1 of 201 is dropped.
TEST(TqMath, DistributeValue2) {
  struct Row {
    uint32_t v, low, high, a, b;
  } rows[] = {
      {5, 10, 100, 5, 0},       {10, 10, 100, 10, 0},     {11, 10, 100, 10, 1},
      {50, 10, 100, 30, 20},    {189, 10, 100, 99, 90},   {190, 10, 100, 100, 90},
      {200, 10, 100, 100, 100}, {201, 10, 100, 100, 100},
      // No 32-bit wrap of 2 * high or v + 1.
      {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u},
      {0xFFFFFFFFu, 0, 0x80000000u, 0x7FFFFFFFu, 0x80000000u},
  };
  for (const Row& r : rows) {
    uint32_t a = 1234, b = 5678;
    tqmath_distributeValue2(r.v, r.low, r.high, &a, &b);
    EXPECT_EQ(a, r.a) << r.v << " in " << r.low << ".." << r.high;
    EXPECT_EQ(b, r.b) << r.v << " in " << r.low << ".." << r.high;
  }
}

// The expected pairs hold the low half first: UINT64_MAX * 2 is 2^65 - 2, which is one 2^64 plus
// UINT64_MAX - 1.
TEST(TqMath, WideIntegers) {
  struct Row {
    uint64_t x, y;
    tqmath_uint128 expected;
  } rows[] = {
      {UINT64_MAX, 2, {UINT64_MAX - 1, 1}},
      {1ull << 32, 1ull << 32, {0, 1}},
      {UINT64_MAX, UINT64_MAX, {1, UINT64_MAX - 1}},
      {0xFFFFFFFFull, 0xFFFFFFFFull, {0xFFFFFFFE00000001ull, 0}},
      {0, UINT64_MAX, {0, 0}},
  };
  for (const Row& r : rows) {
    tqmath_uint128 out{7, 7};
    tqmath_mul_uint64(&out, r.x, r.y);
    EXPECT_EQ(out.low, r.expected.low) << r.x << " * " << r.y;
    EXPECT_EQ(out.high, r.expected.high) << r.x << " * " << r.y;
  }
  // The low halves wrap to 0 and carry 1, so the high half is 5 + 6 + 1 = 12.
  const tqmath_uint128 a{UINT64_MAX, 5}, b{1, 6};
  tqmath_uint128 sum{};
  tqmath_add_uint128(&sum, &a, &b);
  EXPECT_EQ(sum.low, 0u);
  EXPECT_EQ(sum.high, 12u);
  // A carry out of the high half is lost, so the largest value plus one is 0.
  const tqmath_uint128 top{UINT64_MAX, UINT64_MAX}, one{1, 0};
  tqmath_add_uint128(&sum, &top, &one);
  EXPECT_EQ(sum.low, 0u);
  EXPECT_EQ(sum.high, 0u);
}

#ifdef __SIZEOF_INT128__
TEST(TqMath, MulUint64IsExactForRandomFactors) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 100000; ++i) {
    // The random shift of 0 to 63 bits varies the size of the factors; without it nearly all of
    // them would be close to 64 bits long.
    const uint64_t x = rng() >> (rng() % 64), y = rng() >> (rng() % 64);
    tqmath_uint128 out{};
    tqmath_mul_uint64(&out, x, y);
    const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
    ASSERT_EQ(out.low, static_cast<uint64_t>(p)) << x << " * " << y;
    ASSERT_EQ(out.high, static_cast<uint64_t>(p >> 64)) << x << " * " << y;
  }
}
#endif

// The fraction counts steps of 2^-32, so 0.25 is 0x40000000 and 2 + 2^-32 has fraction 1. Negative
// input and NaN give zero, and from 2^32 on both halves stay at their maximum.
TEST(TqMath, DoubleToFixedPointSaturates) {
  struct Row {
    double d;
    uint32_t integer, fraction;
  } rows[] = {
      {0.0, 0, 0},
      {-1.5, 0, 0},
      {kNan, 0, 0},
      {1.5, 1, 0x80000000u},
      {0.25, 0, 0x40000000u},
      {2.0 + 0x1p-32, 2, 1},
      {4294967295.5, 0xFFFFFFFFu, 0x80000000u},
      {4294967296.0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {1e300, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {std::numeric_limits<double>::infinity(), 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Row& r : rows) {
    tq_fixedPointU32U32 out{9, 9};
    tqmath_double2FixedPointU32U32(&out, r.d);
    EXPECT_EQ(out.integer, r.integer) << r.d;
    EXPECT_EQ(out.fraction, r.fraction) << r.d;
  }
}

TEST(TqMath, EightStepSquareRoot) {
  // Compared exactly, and just below the double nearest to the root, so even a change in rounding
  // shows up here.
  EXPECT_EQ(tqmath_sqrt(2.0), 1.4142135623730949);
  EXPECT_EQ(tqmath_sqrt(4.0), 2.0);
  // Eight steps from x = a do not reach the root of large arguments.
  EXPECT_NEAR(tqmath_sqrt(1e6), 3991.2, 0.05);
  // Zero, negative and NaN arguments all give 0, unlike std::sqrt, which returns NaN for the last
  // two.
  EXPECT_EQ(tqmath_sqrt(0.0), 0.0);
  EXPECT_EQ(tqmath_sqrt(-4.0), 0.0);
  EXPECT_EQ(tqmath_sqrt(kNan), 0.0);
}

TEST(TqMath, RationalApproximation) {
  struct Row {
    double x;
    uint32_t limit;
    int32_t p;
    uint32_t q;
    int result;
  } rows[] = {
      {0.333, 100, 1, 3, 0},        {0.333, 1000, 332, 997, 0},  {3.14159265, 10, 3, 1, 0},
      {3.14159265, 100, 22, 7, 0},  {3.14159265, 1000, 355, 113, 0},
      {-0.75, 100, -3, 4, 1},       {1e-9, 100, 0, 1, 0},        {1e-9, 1000, 0, 1, 0},
      {0.0, 100, 0, 1, 0},          {2.5, 100, 5, 2, 0},         {1e9, 100, 99, 1, 0},
      {-2.5, 100, -5, 2, 1},
      // No mediant fits: the lower bound 0/1 stands (1/0 is never chosen).
      {5.0, 1, 0, 1, 0},
  };
  for (const Row& r : rows) {
    int32_t p = 77;
    uint32_t q = 77;
    EXPECT_EQ(tqmath_rationalApproximation(r.x, r.limit, &p, &q), r.result) << r.x << " limit " << r.limit;
    EXPECT_EQ(p, r.p) << r.x << " limit " << r.limit;
    EXPECT_EQ(q, r.q) << r.x << " limit " << r.limit;
  }
}

// The expected values show a wrapping period of 6.283185308, slightly more than 2*pi: -1 becomes
// 5.283185308, and -7 needs two periods to reach 5.566370616. That excess is why -2*pi ends at
// about 8.2e-10 instead of 0.
TEST(TqMath, AngleWrapping) {
  const double twoPi = 2.0 * kPi;
  struct Row {
    double a, expected, tolerance;
  } rows[] = {
      {twoPi, twoPi, 0.0},  // 2*pi * 0.159154943 stays below 1: nothing is subtracted
      {-twoPi, 8.2041e-10, 1e-13},
      {2 * twoPi, 6.2831853064, 1e-10},
      {7.0, 0.716814692, 1e-9},
      {-1.0, 5.283185308, 1e-12},
      {-7.0, 5.566370616, 1e-12},
      {0.0, 0.0, 0.0},
      {3.0, 3.0, 0.0},
  };
  for (const Row& r : rows) EXPECT_NEAR(tqmath_fitAngleInto2rad(r.a), r.expected, r.tolerance) << r.a;
  EXPECT_TRUE(std::isnan(tqmath_fitAngleInto2rad(kNan)));

  EXPECT_EQ(tqmath_degree2rad(180.0), kPi);
  EXPECT_EQ(tqmath_rad2degree(kPi), 180.0);
  EXPECT_NEAR(tqmath_degree2rad(-90.0), -kPi / 2, 1e-15);
}

// One period runs from 0 to 2*pi. The falling ramp is 1 - phase / pi, so pi/4 gives 0.75, and the
// rising one is its negative. Square and triangle start high like a cosine, and the square is
// already -1 at pi/2 and still -1 at 3*pi/2.
TEST(TqMath, Waveforms) {
  struct Row {
    double phase, rampdown, rampup, square, triangle;
  } rows[] = {
      {0.0, 1.0, -1.0, 1.0, 1.0},
      {kPi / 4, 0.75, -0.75, 1.0, 0.5},
      {kPi / 2, 0.5, -0.5, -1.0, 0.0},
      {kPi, 0.0, 0.0, -1.0, -1.0},
      {3 * kPi / 2, -0.5, 0.5, -1.0, 0.0},
      {7 * kPi / 4, -0.75, 0.75, 1.0, 0.5},
      // Wrapped first: -pi is pi, 2*pi + pi/4 is pi/4 (within a nanoradian).
      {-kPi, 0.0, 0.0, -1.0, -1.0},
      {2 * kPi + kPi / 4, 0.75, -0.75, 1.0, 0.5},
  };
  for (const Row& r : rows) {
    // The tolerance of 1e-8 absorbs the tiny shift that wrapping adds to phases outside one
    // period.
    EXPECT_NEAR(tqmath_rampdown(r.phase), r.rampdown, 1e-8) << r.phase;
    EXPECT_NEAR(tqmath_rampup(r.phase), r.rampup, 1e-8) << r.phase;
    EXPECT_EQ(tqmath_square(r.phase), r.square) << r.phase;
    EXPECT_NEAR(tqmath_triangle(r.phase), r.triangle, 1e-8) << r.phase;
  }
}

}  // namespace
