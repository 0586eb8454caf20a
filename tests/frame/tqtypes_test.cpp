/*
 * Checks signed 64.64 fixed-point arithmetic, single-precision power values and IPv4 text
 * conversion against tables of known results and, where the compiler has 128-bit integers, against
 * random operands. A tq_freq stands for integer + fraction / 2^64 in two's complement, so a
 * negative value has a floored integer and a fraction that counts upward from it. Results of that
 * type go through expectFreq, which compares both words bit for bit and lets the test run on; the
 * random loops therefore ask HasFailure themselves. The Oracle tests get expected values by
 * joining the two words into one 128-bit number, computing there and splitting again.
 */
#include "frame/tqtypes.h"

#include "frame/tqdebug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// The fraction is printed in hex so that a difference in the last bit shows. The longest text is
// 42 characters plus the NUL, which fits the buffer.
std::string show(const tq_freq& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%lld, 0x%016llx}", static_cast<long long>(f.integer),
                static_cast<unsigned long long>(f.fraction));
  return buf;
}

// A mismatch is recorded without ending the test, so the later rows of a table still run.
void expectFreq(const tq_freq& actual, const tq_freq& expected, const std::string& what) {
  EXPECT_TRUE(actual.integer == expected.integer && actual.fraction == expected.fraction)
      << what << ": got " << show(actual) << ", expected " << show(expected);
}

// The fraction counts units of 2^-64, so 2^63 of them are one half and 2^62 one quarter.
constexpr uint64_t kHalf = uint64_t{1} << 63;
constexpr uint64_t kQuarter = uint64_t{1} << 62;

// ---- the documented example values (run on every target) ----

TEST(TqFreq, MultiplicationCarriesTheFractionIntoTheIntegerPart) {
  // 0.75 * 3 is 9 * 2^62 in the fraction, which is 2 * 2^64 + 2^62: a carry of 2 and a quarter
  // left over.
  const tq_freq threeQuarters{0, 3 * kQuarter};
  tq_freq out{};
  tqfreqMultiplyByInt32(&out, &threeQuarters, 3);
  expectFreq(out, {2, kQuarter}, "0.75 * 3");

  const tq_freq minusQuarter{-1, 3 * kQuarter};  // -0.25 Hz
  // The fraction gives 3 * 2^62 * 4 = 3 * 2^64, a carry of 3, and the integer -1 * 4 + 3 = -1.
  // Without the carry the result would be -4.
  tqfreqMultiplyByInt32(&out, &minusQuarter, 4);
  expectFreq(out, {-1, 0}, "-0.25 * 4");

  uint32_t overflow = 0;
  const tq_freq allOnes{-1, UINT64_MAX};
  // The operand counts as an unsigned 128-bit number here, although its integer reads -1. The
  // overflow word takes the product's bits from 128 up: 2^160 - 2^128 is (2^32 - 1) * 2^128, and
  // taking off 2^32 - 1 borrows one more, leaving 0xFFFFFFFE.
  tqfreqMultiplyByUint32_ov(&out, &allOnes, 0xFFFFFFFFu, &overflow);
  // (2^128 - 1) * (2^32 - 1) = 2^160 - 2^128 - 2^32 + 1
  expectFreq(out, {-1, UINT64_MAX - 0xFFFFFFFFu + 1}, "all ones * (2^32 - 1)");
  EXPECT_EQ(overflow, 0xFFFFFFFEu);
  // The overflow pointer is optional; a null one must not change the product.
  tqfreqMultiplyByUint32_ov(&out, &threeQuarters, 3, nullptr);
  expectFreq(out, {2, kQuarter}, "no overflow pointer");
}

TEST(TqFreq, DivisionIsExactToTheLastBitAndTruncatesTowardZero) {
  // The first row shows the rounding direction: -10 / 3 is -4 + 2/3, and 2/3 of 2^64 is
  // 0xAAAAAAAAAAAAAAAA and a rest. Toward zero means up for a negative value, hence the final B;
  // flooring would end in A. The INT64_MIN rows have a magnitude of 2^127 units, which no signed
  // 128-bit number holds.
  struct Row {
    tq_freq f;
    int32_t divisor;
    tq_freq expected;
  } rows[] = {
      {{-10, 0}, 3, {-4, 0xAAAAAAAAAAAAAAABull}},
      {{10, 0}, 3, {3, 0x5555555555555555ull}},
      {{1, 0}, 0x7FFFFFFF, {0, 0x0000000200000000ull + 0x4}},  // 2^64 / (2^31-1), truncated
      {{INT64_MIN, 0}, 1, {INT64_MIN, 0}},
      {{INT64_MIN, 0}, 2, {INT64_MIN / 2, 0}},
      {{0, 1}, 2, {0, 0}},
      {{-1, UINT64_MAX}, 2, {0, 0}},  // -2^-64 / 2 truncates to 0
  };
  for (const Row& r : rows) {
    tq_freq out{};
    tqfreqDivideByInt32(&out, &r.f, r.divisor);
    expectFreq(out, r.expected, show(r.f) + " / " + std::to_string(r.divisor));
  }
}

// Zero and negative divisors are a rejected case, not an arithmetic one: the result keeps what it
// held before the call.
TEST(TqFreq, NonPositiveDivisorLeavesTheResultUnchanged) {
  const tq_freq f{10, 0};
  for (int32_t divisor : {0, -1, -3, std::numeric_limits<int32_t>::min()}) {
    // The preset is neither zero nor the dividend, so clearing the result or copying the operand
    // into it would both show.
    tq_freq out{77, 5};
    tqfreqDivideByInt32(&out, &f, divisor);
    expectFreq(out, {77, 5}, "divisor " + std::to_string(divisor));
  }
}

// The integer words must be compared as signed and come first: -0.25 has a larger fraction than 0,
// and its integer -1 would be the largest value if read as unsigned.
TEST(TqFreq, CompareOrdersSigned) {
  const tq_freq minusQuarter{-1, 3 * kQuarter};
  const tq_freq zero{0, 0};
  const tq_freq half{0, kHalf};
  EXPECT_EQ(tqfreqCompare(&minusQuarter, &zero), -1);
  EXPECT_EQ(tqfreqCompare(&zero, &minusQuarter), 1);
  EXPECT_EQ(tqfreqCompare(&half, &half), 0);
  EXPECT_EQ(tqfreqCompare(&half, &zero), 1);
  EXPECT_EQ(tqfreqNegative(&minusQuarter), 1);
  EXPECT_EQ(tqfreqNegative(&half), 0);
}

// Callers may pass the same object as operand and result, so a routine must have read what it
// needs from both words before it overwrites them.
TEST(TqFreq, ResultMayAliasAnOperand) {
  tq_freq f{5, 3 * kQuarter};
  // 0.75 + 0.75 carries into the integer: 5 + 5 + 1 = 11. A carry found by comparing the new
  // fraction with the operand's after the store would be lost here, giving 10.5.
  tqfreqAdd(&f, &f, &f);
  expectFreq(f, {11, kHalf}, "f + f in place");
  tqfreqSubtract(&f, &f, &f);
  expectFreq(f, {0, 0}, "f - f in place");
  f = {-10, 0};
  tqfreqDivideByInt32(&f, &f, 3);
  expectFreq(f, {-4, 0xAAAAAAAAAAAAAAABull}, "divide in place");
  // Negation flips both words and adds one unit: 0x5555555555555554 + 1 in the fraction, and ~(-4)
  // = 3 in the integer.
  tqfreqInvert(&f, &f);
  expectFreq(f, {3, 0x5555555555555555ull}, "invert in place");
}

TEST(TqFreq, InvertAndLimit) {
  // The added unit reaches the integer only when the fraction is 0: {1, 0} becomes ~1 + 1 = -1,
  // while a quarter becomes {-1, 3/4}. INT64_MIN has no positive counterpart and wraps to itself.
  struct InvertRow {
    tq_freq f, expected;
  } inverts[] = {
      {{0, 0}, {0, 0}},
      {{1, 0}, {-1, 0}},
      {{0, kQuarter}, {-1, 3 * kQuarter}},
      {{INT64_MIN, 0}, {INT64_MIN, 0}},
  };
  for (const InvertRow& r : inverts) {
    tq_freq out{};
    tqfreqInvert(&out, &r.f);
    expectFreq(out, r.expected, "-" + show(r.f));
  }
  // Both bounds are inclusive whole numbers, and a value that is limited loses its fraction. {10,
  // 1} lies 2^-64 above 10 and becomes {10, 0}, while {0, 9} is above the lower bound and stays as
  // it is. {-1, 7} is still negative, so it becomes {0, 0}.
  struct LimitRow {
    tq_freq f;
    int64_t lo, hi;
    tq_freq expected;
  } limits[] = {
      {{5, 7}, 0, 10, {5, 7}},    {{-1, 7}, 0, 10, {0, 0}}, {{10, 0}, 0, 10, {10, 0}},
      {{10, 1}, 0, 10, {10, 0}},  {{11, 0}, 0, 10, {10, 0}}, {{0, 9}, 0, 10, {0, 9}},
  };
  for (const LimitRow& r : limits) {
    tq_freq f = r.f;
    tqfreqLimitInt(&f, r.lo, r.hi);
    expectFreq(f, r.expected, "limit " + show(r.f));
  }
}

TEST(TqFreq, ShiftsByAnyCount) {
  // The counts sit around 64 and 128 because C++ leaves a shift by the operand's width or more
  // undefined, so those counts need their own path. Right shifts copy the sign: -1 >> 1 is -0.5,
  // stored as {-1, half}, and from 128 on only the sign is left. At 64 a whole word moves over:
  // {3, 5} gives {0, 3} to the right and {5, 0} to the left.
  struct Row {
    tq_freq f;
    uint32_t count;
    tq_freq right, left;
  } rows[] = {
      {{1, 0}, 0, {1, 0}, {1, 0}},
      {{1, 0}, 1, {0, kHalf}, {2, 0}},
      {{-1, 0}, 1, {-1, kHalf}, {-2, 0}},
      {{-2, 0}, 64, {-1, UINT64_MAX - 1}, {0, 0}},
      {{3, 5}, 64, {0, 3}, {5, 0}},
      {{INT64_MIN, 0}, 127, {-1, UINT64_MAX}, {0, 0}},
      {{INT64_MIN, 0}, 128, {-1, UINT64_MAX}, {0, 0}},
      {{INT64_MAX, 1}, 200, {0, 0}, {0, 0}},
      {{0, 1}, 127, {0, 0}, {INT64_MIN, 0}},
  };
  for (const Row& r : rows) {
    tq_freq right = r.f, left = r.f;
    tqfreqShiftRight(&right, r.count);
    tqfreqShiftLeft(&left, r.count);
    expectFreq(right, r.right, show(r.f) + " >> " + std::to_string(r.count));
    expectFreq(left, r.left, show(r.f) + " << " + std::to_string(r.count));
  }
}

TEST(TqFreq, ConversionsFromAndToDouble) {
  // Negative input keeps only its integer part, cut toward zero, so -0.25 becomes 0 and -1.5
  // becomes -1. Values from 2^63 up end at the largest tq_freq and those below -2^63 at the
  // smallest; -2^63 itself is representable. NaN gives 0.
  struct Row {
    double d;
    tq_freq expected;
  } rows[] = {
      // The double nearest 0.1 has 53 significant bits from 2^-4 down: scaled
      // by 2^64 it is an integer, taken without loss.
      {0.1, {0, 0x1999999999999A00ull}},
      {-0.25, {0, 0}},
      {-1.5, {-1, 0}},
      {5.5, {5, kHalf}},
      {1e15 + 0.5, {1000000000000000, kHalf}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0}},
      {1e300, {INT64_MAX, UINT64_MAX}},
      {std::numeric_limits<double>::infinity(), {INT64_MAX, UINT64_MAX}},
      {9223372036854775808.0, {INT64_MAX, UINT64_MAX}},
      {-9223372036854775808.0, {INT64_MIN, 0}},
      {-1e300, {INT64_MIN, 0}},
      {-std::numeric_limits<double>::infinity(), {INT64_MIN, 0}},
  };
  for (const Row& r : rows) {
    tq_freq out{};
    double2tqfreq(&r.d, &out);
    expectFreq(out, r.expected, "double " + std::to_string(r.d));
  }
  const tq_freq fiveAndHalf{5, kHalf};
  double d = 0;
  // The value is both returned and stored through the pointer.
  EXPECT_EQ(tqfreq2double(&fiveAndHalf, &d), 5.5);
  EXPECT_EQ(d, 5.5);
  const tq_freq minusQuarter{-1, 3 * kQuarter};
  // The pointer may be null. This direction keeps the fraction of a negative value, so going to
  // double and back does not restore -0.25.
  EXPECT_EQ(tqfreq2double(&minusQuarter, nullptr), -0.25);
}

TEST(TqFreq, ConversionsFromAndToFloat) {
  // The rules are those of double: negative fractions are dropped, NaN gives 0 and values outside
  // the range end at its limits. The finite values here, apart from the two of 1e30 size, have few
  // enough bits to be exact in a float.
  struct Row {
    float v;
    tq_freq expected;
  } rows[] = {
      {0.75f, {0, 3 * kQuarter}},
      {100.5f, {100, kHalf}},
      {-2.5f, {-2, 0}},
      {std::numeric_limits<float>::quiet_NaN(), {0, 0}},
      {1e30f, {INT64_MAX, UINT64_MAX}},
      {-1e30f, {INT64_MIN, 0}},
  };
  for (const Row& r : rows) {
    tq_freq out{};
    float2tqfreq(&r.v, &out);
    expectFreq(out, r.expected, "float " + std::to_string(r.v));
  }
  const tq_freq f{1000, kHalf};
  float v = 0;
  // 1000.5 needs 11 significant bits, so neither the parts nor their sum are rounded.
  EXPECT_EQ(tqfreq2float(&f, &v), 1000.5f);
  EXPECT_EQ(v, 1000.5f);
  // The integer part is rounded to single precision on its own first:
  // 16777217 becomes 16777216, and 16777216.5 rounds back to 16777216.
  const tq_freq big{16777217, kHalf};
  EXPECT_EQ(tqfreq2float(&big, nullptr), 16777216.0f);
}

TEST(TqFreq, MultiplyByRatio) {
  struct Row {
    tq_freq f;
    double factor;
    tq_freq expected;
  } rows[] = {
      {{1000, 0}, 1.5, {1500, 0}},
      {{1000, 0}, 0.25, {250, 0}},
      {{-1000, 0}, 0.5, {-500, 0}},
      {{100000000, 0}, 3.0, {300000000, 0}},
      {{7, 0}, -2.0, {0, 0}},  // negative factors convert to 0
      // The low 32 fraction bits of f do not take part in the fractional product.
      {{0, 0xFFFFFFFFull}, 0.5, {0, 0}},
  };
  for (const Row& r : rows) {
    tq_freq out{};
    tqfreqMultiplyByDouble(&out, &r.f, &r.factor);
    expectFreq(out, r.expected, show(r.f) + " * " + std::to_string(r.factor));
  }
  // The fraction of this type counts units of 2^-32, so 0x40000000 is one quarter.
  const tq_fixedPointU32U32 ratio{2, 0x40000000u};  // 2.25
  const tq_freq f{4, kHalf};                        // 4.5
  tq_freq out{};
  // 4.5 * 2 = 9 plus 4.5 * 0.25 = 1.125 makes 10.125, and 0.125 is 2^61 units of the fraction.
  tqfreqMultiplyByFixedPointU32U32(&out, &f, &ratio);
  expectFreq(out, {10, 1ull << 61}, "4.5 * 2.25");
}

TEST(TqFreq, SortAndSkipRepeats) {
  tq_freq a[] = {{3, 0}, {-1, 5}, {3, 0}, {0, kHalf}, {-1, 5}, {-1, 4}, {3, 0}};
  // Equal integers are ordered by their fractions, so {-1, 4} comes before {-1, 5}.
  tqfreqSortArrayAscending(a, 7);
  const tq_freq sorted[] = {{-1, 4}, {-1, 5}, {-1, 5}, {0, kHalf}, {3, 0}, {3, 0}, {3, 0}};
  for (int i = 0; i < 7; ++i) expectFreq(a[i], sorted[i], "sorted[" + std::to_string(i) + "]");
  uint32_t n = 0;
  // The distinct values are packed at the front of the same array and n receives their count.
  // Entries from n on are not checked, so callers should not rely on them.
  tqfreqSkipArrayMultiples(a, 7, &n);
  ASSERT_EQ(n, 4u);
  const tq_freq unique[] = {{-1, 4}, {-1, 5}, {0, kHalf}, {3, 0}};
  for (int i = 0; i < 4; ++i) expectFreq(a[i], unique[i], "unique[" + std::to_string(i) + "]");

  // Repeats that are not neighbours, the first element among them.
  tq_freq b[] = {{1, 0}, {2, 0}, {1, 0}, {1, 0}, {2, 0}};
  // Input need not be sorted: the first occurrence of each value is kept, in order. Dropping only
  // equal neighbours would leave 1, 2, 1, 2 instead of 1, 2.
  tqfreqSkipArrayMultiples(b, 5, &n);
  ASSERT_EQ(n, 2u);
  expectFreq(b[0], {1, 0}, "b[0]");
  expectFreq(b[1], {2, 0}, "b[1]");

  tq_freq one[] = {{9, 9}};
  tqfreqSortArrayAscending(one, 1);
  expectFreq(one[0], {9, 9}, "single element");
}

// ---- tq_pow ----

TEST(TqFreq, PrintWritesTheTextOnlyWithDebugOn) {
  // A negative value is printed as sign and magnitude, not as its stored words: {-1, 3/4} reads
  // -0.25. The text has 20 decimals and its own line end.
  struct Row {
    tq_freq f;
    const char* text;
  } rows[] = {
      {{1000000000, 0x4000000000000000ULL}, "1000000000.25000000000000000000\n"},
      {{-1, 0xC000000000000000ULL}, "-0.25000000000000000000\n"},
  };
  for (const Row& r : rows) {
    // The debug switch outlives the call, so each row turns it on and off again, and the test ends
    // with it off.
    tqdebug_enable();
    testing::internal::CaptureStdout();
    tqfreqPrint(&r.f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.text);
    tqdebug_disable();
    testing::internal::CaptureStdout();
    tqfreqPrint(&r.f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(TqPow, SinglePrecisionArithmetic) {
  // The values are chosen so that equality can be tested exactly: apart from the tenth, the
  // operands and results have few enough bits for a float.
  const tq_pow p = 1.5f, q = -0.25f;
  tq_pow out = 0;
  EXPECT_EQ(tqpowMultiplyByInt32(&out, &p, -3), -4.5f);
  EXPECT_EQ(out, -4.5f);
  // The factor is above INT32_MAX; taken as signed it would be -294967296 and the product
  // negative.
  EXPECT_EQ(tqpowMultiplyByUint32(&out, &p, 4000000000u), 6e9f);
  EXPECT_EQ(tqpowDivideByInt32(&out, &p, 3), 0.5f);
  const tq_pow tenth = 0.1f;
  // This quotient is inexact, so the result must match a single-precision division to the last
  // bit.
  EXPECT_EQ(tqpowDivideByInt32(&out, &tenth, 3), 0.1f / 3.0f);
  EXPECT_EQ(tqpowAdd(&out, &p, &q), 1.25f);
  EXPECT_EQ(tqpowSubtract(&out, &p, &q), 1.75f);
  EXPECT_EQ(out, 1.75f);
}

// Both a < b and a > b are false when either side is NaN, which leaves 0. A result of 0 therefore
// does not prove that two powers are the same.
TEST(TqPow, CompareTreatsNanAsEqual) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    float a, b;
    int expected;
  } rows[] = {{1, 2, -1}, {2, 1, 1}, {-3, -3, 0}, {nan, 1, 0}, {1, nan, 0}, {nan, nan, 0}};
  for (const Row& r : rows) EXPECT_EQ(tqpowCompare(&r.a, &r.b), r.expected) << r.a << " vs " << r.b;
}

// ---- IPv4 text ----

TEST(Ipv4, ToString) {
  // The first number of the text is the top byte of the address: 0xC0A8010A splits into C0, A8, 01
  // and 0A.
  struct Row {
    uint32_t address;
    const char* text;
  } rows[] = {{0xFFFFFFFFu, "255.255.255.255"}, {0xC0A8010Au, "192.168.1.10"}, {0, "0.0.0.0"}};
  for (const Row& r : rows) {
    // The longest address has 15 characters, so 16 bytes with the NUL are just enough. Filling
    // them with 'x' first makes a missing terminator show in the string comparison.
    char text[16];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(ipv4ToString(text, r.address), 0);
    EXPECT_STREQ(text, r.text);
  }
}

TEST(Ipv4, FromString) {
  // Each number may have leading blanks, a sign or zeros, but nothing may follow the last one. The
  // two long numbers test the range check: -4294967295 becomes 1 when cut to 32 bits, and
  // 18446744073709551617 is 2^64 + 1, which becomes 1 when cut to 64. Both must be refused, not
  // wrapped.
  struct Row {
    const char* text;
    int result;
    uint32_t value;
  } rows[] = {
      {"192.168.1.10", 0, 0xC0A8010Au},
      {" 1.2.3.4", 0, 0x01020304u},
      {"01.002.3.4", 0, 0x01020304u},
      {"08.09.010.4", 0, 0x08090A04u},  // leading zeros are decimal
      {"+1.2.3.+4", 0, 0x01020304u},
      {"-0.2.3.4", 0, 0x00020304u},
      {"255.255.255.255", 0, 0xFFFFFFFFu},
      {"1. 2.3.4", 0, 0x01020304u},
      {"256.1.1.1", -224, 0},
      {"1.2.3", -224, 0},
      {"1.2.3.4.", -224, 0},
      {"1.2.3.4a", -224, 0},
      {"1.2.3.4 ", -224, 0},
      {"1..3.4", -224, 0},
      {".1.2.3", -224, 0},
      {"", -224, 0},
      {"-1.2.3.4", -224, 0},
      {"1.2.3.-4294967295", -224, 0},
      {"1.2.3.18446744073709551617", -224, 0},
      {"1,2,3,4", -224, 0},
  };
  for (const Row& r : rows) {
    // A refused text must leave the caller's address untouched, which this pattern makes visible.
    uint32_t out = 0x5A5A5A5Au;
    EXPECT_EQ(stringToIpv4(&out, r.text), r.result) << '"' << r.text << '"';
    EXPECT_EQ(out, r.result == 0 ? r.value : 0x5A5A5A5Au) << '"' << r.text << '"';
  }
}

// ---- every operation against 128-bit integers (hosts that have them) ----

#ifdef __SIZEOF_INT128__
using i128 = __int128;
using u128 = unsigned __int128;

// Joins the words into the count of 2^-64 units. Unsigned arithmetic on it wraps modulo 2^128, as
// the fixed-point operations are expected to.
u128 toU(const tq_freq& f) { return (static_cast<u128>(static_cast<uint64_t>(f.integer)) << 64) | f.fraction; }
// The same bits read as signed, for the operations where the sign matters: comparison, division
// and right shift.
i128 toI(const tq_freq& f) { return static_cast<i128>(toU(f)); }
tq_freq fromU(u128 v) { return {static_cast<int64_t>(static_cast<uint64_t>(v >> 64)), static_cast<uint64_t>(v)}; }

// The seed is fixed and googletest builds a new fixture for each test, so a test sees the same
// operands on every run, whichever tests ran before it.
class Oracle : public ::testing::Test {
 protected:
  std::mt19937_64 rng{20261217};

  uint64_t word() {
    static constexpr uint64_t edges[] = {0, 1, 2, UINT64_MAX, UINT64_MAX - 1, kHalf, kHalf - 1, kHalf + 1,
                                           0xFFFFFFFFull, 0x100000000ull};
    // Of 16 picks, 4 take an edge value, 3 a number of random magnitude and 9 a full random word.
    // Uniform words alone would almost never meet a carry boundary or a small value.
    const uint64_t pick = rng() % 16;
    if (pick < 4) return edges[rng() % (sizeof edges / sizeof edges[0])];
    if (pick < 7) return rng() >> (rng() % 64);  // small magnitudes
    return rng();
  }
  tq_freq freq() {
    tq_freq f{static_cast<int64_t>(word()), word()};
    // Makes small negative integers common, such as 3 turned into -3. Negating as unsigned keeps
    // INT64_MIN defined; it stays what it is.
    if (rng() % 4 == 0) f.integer = static_cast<int64_t>(0 - static_cast<uint64_t>(f.integer));
    return f;
  }
  uint32_t factor() {
    static constexpr uint32_t edges[] = {0, 1, 2, 3, 10, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    if (rng() % 4 == 0) return edges[rng() % 8];
    // Shifting by 0 to 31 spreads the factors over the magnitudes instead of leaving most of them
    // near 2^32.
    return static_cast<uint32_t>((rng() >> 32) >> (rng() % 32));
  }
  static constexpr int kRounds = 20000;
};

TEST_F(Oracle, AddSubtractInvertCompare) {
  for (int i = 0; i < kRounds; ++i) {
    const tq_freq a = freq(), b = freq();
    tq_freq out{};
    tqfreqAdd(&out, &a, &b);
    expectFreq(out, fromU(toU(a) + toU(b)), show(a) + " + " + show(b));
    tqfreqSubtract(&out, &a, &b);
    expectFreq(out, fromU(toU(a) - toU(b)), show(a) + " - " + show(b));
    tqfreqInvert(&out, &a);
    expectFreq(out, fromU(0 - toU(a)), "-" + show(a));
    const int expected = toI(a) < toI(b) ? -1 : (toI(a) > toI(b) ? 1 : 0);
    ASSERT_EQ(tqfreqCompare(&a, &b), expected) << show(a) << " vs " << show(b);
    ASSERT_EQ(tqfreqCompare(&a, &a), 0);
    ASSERT_EQ(tqfreqNegative(&a), toI(a) < 0 ? 1 : 0);
    // Stops at the first round that fails, because expectFreq alone would go on to report
    // thousands of further mismatches.
    if (HasFailure()) return;
  }
}

TEST_F(Oracle, Multiply) {
  for (int i = 0; i < kRounds; ++i) {
    const tq_freq f = freq();
    const uint32_t m = factor();
    tq_freq out{};
    tqfreqMultiplyByInt32(&out, &f, m);
    // The expected product takes the factor as unsigned: 0xFFFFFFFF multiplies by 2^32 - 1, not by
    // -1.
    expectFreq(out, fromU(toU(f) * m), show(f) + " * " + std::to_string(m));
    // A value other than 0, so that an overflow word that was never written does not pass as "no
    // overflow".
    uint32_t overflow = 0xDEADBEEF;
    tqfreqMultiplyByUint32_ov(&out, &f, m, &overflow);
    // The full product has up to 160 bits, too many for u128, so it is built in two steps: the
    // fraction's product first, then the integer's with the carry from it. Bits 64 to 95 of the
    // second step are the overflow word.
    const u128 low = static_cast<u128>(f.fraction) * m;
    const u128 high = static_cast<u128>(static_cast<uint64_t>(f.integer)) * m + (low >> 64);
    expectFreq(out, fromU(toU(f) * m), show(f) + " *ov " + std::to_string(m));
    ASSERT_EQ(overflow, static_cast<uint32_t>(high >> 64)) << show(f) << " * " << m;
    if (HasFailure()) return;
  }
}

TEST_F(Oracle, Divide) {
  for (int i = 0; i < kRounds; ++i) {
    const tq_freq f = freq();
    // Keeps the divisor in 1 to 2^31 - 1, since zero and negative divisors leave the result alone
    // and would have no quotient to compare.
    uint32_t d = factor() & 0x7FFFFFFFu;
    if (d == 0) d = 1 + static_cast<uint32_t>(rng() % 1000);
    tq_freq out{};
    tqfreqDivideByInt32(&out, &f, static_cast<int32_t>(d));
    // i128 division truncates toward zero, like the routine.
    expectFreq(out, fromU(static_cast<u128>(toI(f) / static_cast<i128>(d))), show(f) + " / " + std::to_string(d));
    if (HasFailure()) return;
  }
}

TEST_F(Oracle, Shifts) {
  for (int i = 0; i < kRounds; ++i) {
    const tq_freq f = freq();
    // Reaches 139, so some rounds shift by 128 or more.
    const uint32_t count = static_cast<uint32_t>(rng() % 140);
    tq_freq right = f, left = f;
    tqfreqShiftRight(&right, count);
    tqfreqShiftLeft(&left, count);
    // Shifting a 128-bit integer by 128 or more is undefined, so those results are spelled out:
    // the sign to the right, zero to the left.
    const i128 r = count < 128 ? toI(f) >> count : (toI(f) < 0 ? -1 : 0);
    const u128 l = count < 128 ? toU(f) << count : 0;
    expectFreq(right, fromU(static_cast<u128>(r)), show(f) + " >> " + std::to_string(count));
    expectFreq(left, fromU(l), show(f) + " << " + std::to_string(count));
    if (HasFailure()) return;
  }
}

TEST_F(Oracle, Limit) {
  for (int i = 0; i < kRounds; ++i) {
    tq_freq f = freq();
    const tq_freq in = f;
    // The shift by at least 1 keeps the magnitude below 2^63, so it fits int64_t with either sign.
    const int64_t lo = static_cast<int64_t>(rng() >> (1 + rng() % 63)) * ((rng() & 1) ? -1 : 1);
    // The distance is never negative, so lo <= hi holds. The sum is made in 128 bits because it
    // can pass INT64_MAX, where it is capped.
    const i128 h = static_cast<i128>(lo) + static_cast<i128>(rng() >> (2 + rng() % 62));
    const int64_t hi = h > INT64_MAX ? INT64_MAX : static_cast<int64_t>(h);
    // Puts a third of the values right on a bound, where the fraction decides: above hi it is cut
    // off, above lo it stays.
    if (rng() % 3 == 0) f.integer = (rng() & 1) ? lo : hi;
    const tq_freq start = f;
    tqfreqLimitInt(&f, lo, hi);
    const i128 v = toI(start);
    tq_freq expected = start;
    // Scales the bounds by multiplication, because shifting a negative signed number left was
    // undefined before C++20.
    if (v < static_cast<i128>(lo) * (static_cast<i128>(1) << 64)) expected = {lo, 0};
    if (v > static_cast<i128>(hi) * (static_cast<i128>(1) << 64)) expected = {hi, 0};
    expectFreq(f, expected, "limit " + show(in) + " to " + std::to_string(lo) + ".." + std::to_string(hi));
    if (HasFailure()) return;
  }
}

TEST_F(Oracle, MultiplyByFixedPoint) {
  for (int i = 0; i < kRounds; ++i) {
    const tq_freq f = freq();
    const tq_fixedPointU32U32 ratio{factor(), factor()};
    tq_freq out{};
    tqfreqMultiplyByFixedPointU32U32(&out, &f, &ratio);
    // The full product would not fit 128 bits. The ratio's fraction counts 2^-32 units, so f is
    // shifted down by 32 first, which drops its low bits, rounding negative values down. With f =
    // 1.0 and a fraction of 0x40000000 this adds 2^32 * 2^30 = 2^62, a quarter.
    const u128 expected = toU(f) * ratio.integer + static_cast<u128>(toI(f) >> 32) * ratio.fraction;
    expectFreq(out, fromU(expected), show(f) + " * {" + std::to_string(ratio.integer) + ", " +
                                         std::to_string(ratio.fraction) + "}");
    if (HasFailure()) return;
  }
}

// Random doubles over the whole exponent range of tq_freq.
TEST_F(Oracle, DoubleConversions) {
  const double two64 = std::ldexp(1.0, 64);
  for (int i = 0; i < kRounds; ++i) {
    // 53 bits are what a double holds, so this conversion is exact.
    const double mantissa = std::ldexp(static_cast<double>(rng() >> 11), -53);  // [0, 1)
    // Exponents run from -75 to 62: the smallest values vanish below 2^-64, and the largest stay
    // under 2^62, so d * 2^64 fits i128 and the limits of the range are not reached.
    const double d = std::ldexp(mantissa, static_cast<int>(rng() % 138) - 75) * ((rng() & 1) ? -1 : 1);
    tq_freq out{};
    double2tqfreq(&d, &out);
    // Non-negative: d * 2^64 truncated. Negative: the integer part only.
    const i128 expected = d >= 0 ? static_cast<i128>(d * two64) : static_cast<i128>(std::trunc(d)) * (static_cast<i128>(1) << 64);
    expectFreq(out, fromU(static_cast<u128>(expected)), "double " + std::to_string(d));
    // Whatever was taken without loss comes back unchanged.
    if ((d >= 0 && d * two64 == std::trunc(d * two64)) || d == std::trunc(d)) {
      ASSERT_EQ(tqfreq2double(&out, nullptr), d);
    }

    const tq_freq f = freq();
    const double back = tqfreq2double(&f, nullptr);
    const double exact = static_cast<double>(toI(f)) / two64;  // rounded once
    // Each part is rounded on its own: the error scales with the integer part.
    ASSERT_LE(std::fabs(back - exact), (std::fabs(static_cast<double>(f.integer)) + 1.0) * 0x1p-51) << show(f);
    if (HasFailure()) return;
  }
}

TEST_F(Oracle, FloatConversions) {
  const double two64 = std::ldexp(1.0, 64);
  for (int i = 0; i < kRounds; ++i) {
    const float mantissa = std::ldexp(static_cast<float>(rng() >> 40), -24);  // [0, 1)
    // With exponents from -40 and 24 mantissa bits, the lowest bit is worth at least 2^-64. A
    // non-negative float therefore converts without loss, and the way back below needs no test for
    // truncation, unlike the one for double.
    const float v = std::ldexp(mantissa, static_cast<int>(rng() % 100) - 40) * ((rng() & 1) ? -1.0f : 1.0f);
    tq_freq out{};
    float2tqfreq(&v, &out);
    const i128 expected = v >= 0 ? static_cast<i128>(static_cast<double>(v) * two64)
                                 : static_cast<i128>(std::trunc(v)) * (static_cast<i128>(1) << 64);
    expectFreq(out, fromU(static_cast<u128>(expected)), "float " + std::to_string(v));
    if (v >= 0 || v == std::trunc(v)) {
      ASSERT_EQ(tqfreq2float(&out, nullptr), v);
    }

    const tq_freq f = freq();
    const float back = tqfreq2float(&f, nullptr);
    const double exact = static_cast<double>(toI(f)) / two64;
    ASSERT_LE(std::fabs(static_cast<double>(back) - exact), (std::fabs(static_cast<double>(f.integer)) + 1.0) * 0x1p-22)
        << show(f);
    if (HasFailure()) return;
  }
}
#endif  // __SIZEOF_INT128__

}  // namespace
