// Parameter text -> value and value -> reply text, with units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "scpi/scpi_codes.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_units.h"
#include "scpi/stringConv_utils.h"

namespace {

// Every test starts and ends with no UNIT:POWer set (dBmW).
class StringConv : public ::testing::Test {
 protected:
  // unitPower is state shared by the whole test process, and a stored unit changes what a bare
  // number means: "1" is 1 dBm with no unit set but about 13.01 dBm under V. Clearing it on both
  // sides keeps one test from changing the results of the next. A test that loops over units has
  // to clear it again itself.
  void SetUp() override { unitPower.current.store(nullptr); }
  void TearDown() override { unitPower.current.store(nullptr); }
};

// ---- numbers: one grammar for every reader ----

struct UintRow {
  const char* text;
  int err;
  // Compared only when err is 0. In the error rows it is just a filler.
  uint32_t value;
};

TEST_F(StringConv, UnsignedIntegers) {
  // Halves round up (2.5 and 25e-1 both give 3), and negative input clips to 0 without an error.
  // Results above 4294967295 saturate as long as the number is within 9.9E37; 9.91E37 is already a
  // range error. A zero mantissa wins over a huge exponent, so "0e99999999999999" is 0 while
  // "1e99999999999999" is out of range.
  const UintRow rows[] = {
      {"2.5", 0, 3},
      {"2.4", 0, 2},
      {"-5", 0, 0},
      {"-0.5", 0, 0},
      {"0.7", 0, 1},
      {"0.4", 0, 0},
      {"+7", 0, 7},
      {"007", 0, 7},
      {"1e3", 0, 1000},
      {"1E+3", 0, 1000},
      {"25e-1", 0, 3},
      {"1 e 3", 0, 1000},
      {"e5", 0, 5},  // a marker at either end is ignored
      {"5e", 0, 5},
      {".5", 0, 1},
      {"5.", 0, 5},
      {"4294967295", 0, 4294967295u},
      {"4294967295.5", 0, 4294967295u},  // saturated after rounding
      {"4294967296", 0, 4294967295u},
      {"9.9E37", 0, 4294967295u},
      {"1E-29", 0, 0},
      {"0e99999999999999", 0, 0},
      {"1e-99999999999999", 0, 0},
      {"9.91E37", SCPI_ERROR_DATA_OUT_OF_RANGE, 0},
      {"1E38", SCPI_ERROR_DATA_OUT_OF_RANGE, 0},
      {"1e99999999999999", SCPI_ERROR_DATA_OUT_OF_RANGE, 0},
      {"1e3e4", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"1E3E4", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"1.2.3", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"12abc", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"1e2.5", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"1e-", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"e", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"--1", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"1 kHz", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
  };
  for (const UintRow& row : rows) {
    // A start value that no row expects, so a reader that returns 0 without storing a result fails
    // the comparison below.
    uint32_t value = 12345;
    EXPECT_EQ(scpi_str2uint(row.text, &value), row.err) << row.text;
    if (row.err == 0) {
      EXPECT_EQ(value, row.value) << row.text;
    }
  }
}

struct IntRow {
  const char* text;
  int err;
  int32_t value;
};

TEST_F(StringConv, SignedIntegers) {
  // Halves round away from zero on both sides: -2.5 gives -3 and 2.5 gives 3, while -2.4 gives -2.
  // Beyond the 32-bit limits the result sticks at the nearer limit, and only a magnitude above
  // 9.9E37 turns into an error.
  const IntRow rows[] = {
      {"-2.5", 0, -3},
      {"-2.4", 0, -2},
      {"2.5", 0, 3},
      {"-0.4", 0, 0},
      {"2147483647", 0, INT32_MAX},
      {"2147483647.5", 0, INT32_MAX},  // rounds to 2^31, saturates, never wraps
      {"2147483648", 0, INT32_MAX},
      {"-2147483648", 0, INT32_MIN},
      {"-2147483648.5", 0, INT32_MIN},
      {"-2147483649", 0, INT32_MIN},
      {"-9.9E37", 0, INT32_MIN},
      {"99999999999999999999", 0, INT32_MAX},  // well beyond 64 bits
      {"-1E38", SCPI_ERROR_DATA_OUT_OF_RANGE, 0},
      {"x", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
  };
  for (const IntRow& row : rows) {
    int32_t value = 12345;
    EXPECT_EQ(scpi_str2int(row.text, &value), row.err) << row.text;
    if (row.err == 0) {
      EXPECT_EQ(value, row.value) << row.text;
    }
  }
}

struct DoubleRow {
  const char* text;
  int err;
  double value;
};

TEST_F(StringConv, Doubles) {
  // Digits beyond the kept ones are cut, not rounded: 1.9e-28 written out as a plain decimal gives
  // 1e-28, because the 9 stands in the 29th decimal. By the same rule 1E-29 becomes 0.0 without an
  // error.
  const DoubleRow rows[] = {
      {"-1.5", 0, -1.5},
      {"0.1", 0, 0.1},
      {"9.9E37", 0, 9.9e37},
      {"-9.9E37", 0, -9.9e37},
      {"1e-28", 0, 1e-28},
      {"1E-29", 0, 0.0},
      // 28 significant digits are kept, the rest is dropped.
      {"123456789012345678901234567890", 0, 1.234567890123456789012345678e29},
      {"0.00000000000000000000000000019", 0, 1e-28},
      {"1 ", 0, 1.0},
      {"1Hz", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
  };
  for (const DoubleRow& row : rows) {
    double value = 12345;
    EXPECT_EQ(scpi_str2double(row.text, &value), row.err) << row.text;
    if (row.err == 0) {
      // EXPECT_DOUBLE_EQ allows 4 units in the last place, which leaves room for the last bits of
      // a decimal to binary conversion.
      EXPECT_DOUBLE_EQ(value, row.value) << row.text;
    }
  }
  // 41 significant digits are read: a non-zero 41st digit above 9.9E37 is out
  // of range, a 42nd is dropped.
  double value = 0;
  // "9.9" holds 2 digits; with 38 zeros and the final 1 that makes 41, so the 1 is still read and
  // lifts the number just above the limit.
  EXPECT_EQ(scpi_str2double(("9.9" + std::string(38, '0') + "1E37").c_str(), &value), SCPI_ERROR_DATA_OUT_OF_RANGE);
  // One more zero moves the 1 to position 42, where it is dropped. What remains is 9.9E37 itself,
  // which is still in range.
  ASSERT_EQ(scpi_str2double(("9.9" + std::string(39, '0') + "1E37").c_str(), &value), 0);
  EXPECT_EQ(value, 9.9e37);
  double zero = 1;
  ASSERT_EQ(scpi_str2double("-0.0", &zero), 0);
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus sign was dropped.
  EXPECT_FALSE(std::signbit(zero));
  float f = 0;
  ASSERT_EQ(scpi_str2float("0.1", &f), 0);
  // Compared exactly: the result must be the same float the compiler makes of 0.1f, not merely one
  // close to it.
  EXPECT_EQ(f, 0.1f);
}

TEST_F(StringConv, StandardDecimalText) {
  struct Row {
    const char* text;
    std::string standard;
  };
  // Decimals are filled up until 28 digits are used: 1.5e9 has 10 integer digits and so gets 18
  // decimals. A lone 0 before the point does not count, so -0.25 shows 28 decimals. With 29 or
  // more integer digits no decimals are left, but the point stays. A value cut to zero loses its
  // minus sign too, as -1e-29 shows.
  const Row rows[] = {
      {"1.5e9", "+1500000000." + std::string(18, '0')},
      {"-0.25", "-0.25" + std::string(26, '0')},
      {"0", "+0." + std::string(28, '0')},
      {"-1e-29", "+0." + std::string(28, '0')},
      {"12345678901234567890123456789", "+12345678901234567890123456789."},
      {"9.9E37", "+99" + std::string(36, '0') + "."},
  };
  for (const Row& row : rows) {
    // The converter takes a writable char*, so it gets a copy instead of the string literal.
    std::string text = row.text;
    char out[SCPI_STDDECSTR_SIZE];
    ASSERT_EQ(scpi_str2stddecstr(text.data(), out, nullptr, nullptr, nullptr, 0), 0) << row.text;
    EXPECT_EQ(out, row.standard) << row.text;
  }
}

// ---- units ----

struct UnitRow {
  const char* text;
  int err;
  double value;
};

// Runs one table through one converter. The text in what goes into the failure messages, since the
// tables share this code and a row text alone would not tell which converter failed.
void checkUnitRows(const char* what, const UnitRow* rows, size_t count,
                   const std::function<int(char*, double*)>& convert) {
  for (size_t i = 0; i < count; ++i) {
    std::string text = rows[i].text;
    double value = 12345;
    EXPECT_EQ(convert(text.data(), &value), rows[i].err) << what << " " << rows[i].text;
    if (rows[i].err == 0) {
      // The tolerance is relative, about 1e-18 for an expected 1e-3, and covers the last bits lost
      // when the number is scaled by its unit. An expected 0 would have to match exactly.
      EXPECT_NEAR(value, rows[i].value, std::fabs(rows[i].value) * 1e-15) << what << " " << rows[i].text;
    }
  }
}

TEST_F(StringConv, TimeAngleRatioAndDoubleWithUnit) {
  // A bare number is in seconds. Case and the blank before the unit do not matter, so "1 ms" and
  // "1MS" are equal. A unit of another quantity such as Hz is an invalid suffix, not a malformed
  // number.
  const UnitRow times[] = {
      {"2.5", 0, 2.5},   {"1 ms", 0, 1e-3}, {"1MS", 0, 1e-3},       {"5 us", 0, 5e-6},
      {"3ns", 0, 3e-9},  {"2 PS", 0, 2e-12}, {"1.5e3 ms", 0, 1.5},  {"4 s", 0, 4},
      {"4.", 0, 4},      {"4.ms", 0, 4e-3},
      {"1 min", SCPI_ERROR_INVALID_SUFFIX, 0}, {"1 Hz", SCPI_ERROR_INVALID_SUFFIX, 0},
  };
  checkUnitRows("time", times, std::size(times), [](char* t, double* v) { return scpi_str2tq_time(t, v); });

  // A bare number is in radians. The factor is pi / 180, so "180 deg" gives pi.
  const UnitRow angles[] = {
      {"1", 0, 1.0},
      {"1 rad", 0, 1.0},
      {"180 deg", 0, 180 * 0.017453292519943295},
      {"90DEG", 0, 90 * 0.017453292519943295},
      {"1 grad", SCPI_ERROR_INVALID_SUFFIX, 0},
  };
  checkUnitRows("angle", angles, std::size(angles), [](char* t, double* v) { return scpi_str2tq_angle(t, v); });
  std::string text = "1";
  // The text is valid here, so the error comes from the null destination alone.
  EXPECT_EQ(scpi_str2tq_angle(text.data(), nullptr), SCPI_ERROR_EXECUTION);

  // A bare number is the ratio itself, while 5 PCT is 5 / 100 = 0.05. The two refusals differ: "%"
  // makes the parameter illegal, whereas the letters "dB" are read as a suffix that does not
  // belong to ratios.
  const UnitRow ratios[] = {
      {"7", 0, 7.0}, {"5 PCT", 0, 0.05}, {"3ppm", 0, 3e-6}, {"5 %", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"5 dB", SCPI_ERROR_INVALID_SUFFIX, 0},
  };
  checkUnitRows("ratio", ratios, std::size(ratios), [](char* t, double* v) { return scpi_str2ratio(t, v); });

  // "5e" is refused here although scpi_str2uint reads it as 5: where a unit may follow, the
  // trailing e is taken as a suffix. In "1e-3 GHz" the e has an exponent behind it and stays part
  // of the number.
  const UnitRow freqs[] = {
      {"1 kHz", 0, 1e3}, {"2.5MHZ", 0, 2.5e6}, {"1e-3 GHz", 0, 1e6}, {"1 Hz ", 0, 1},
      {"1 THz", SCPI_ERROR_INVALID_SUFFIX, 0}, {"5e", SCPI_ERROR_INVALID_SUFFIX, 0},
  };
  checkUnitRows("double with unit", freqs, std::size(freqs),
                [](char* t, double* v) { return scpi_str2double_unit(t, v, &unitFrequency); });
}

// ---- frequencies: exact to 2^-64 Hz ----

struct FreqRow {
  const char* text;
  int err;
  // The frequency is integer + fraction / 2^64. The fraction only adds upwards, so a negative
  // value has its integer part rounded down: -0.25 is stored as -1 and 0.75, and 0.75 * 2^64 is
  // 3ULL << 62.
  int64_t integer;
  uint64_t fraction;
};

TEST_F(StringConv, FrequencyParameters) {
  // MHz and MAHz both mean 10^6, in either case. "12abc" is an invalid suffix here, while the
  // plain integer reader calls it an illegal value. With the bias of 3e-20, 0.99999999999999999998
  // becomes 1.00000000000000000001; the 1e-20 left over is less than one 2^-64 step (5.42e-20), so
  // the fraction is 0.
  const FreqRow rows[] = {
      {"1.5GHZ", 0, 1500000000, 0},
      {"1.5 GHz", 0, 1500000000, 0},
      {"1500 MHz", 0, 1500000000, 0},
      {"1500mhz", 0, 1500000000, 0},
      {"1500 MAHz", 0, 1500000000, 0},
      {"1.5e6kHz", 0, 1500000000, 0},
      {"1.5e9", 0, 1500000000, 0},
      {"1500000000", 0, 1500000000, 0},
      {"1.", 0, 1, 0},  // digits, then a point with none behind it
      {"1. kHz", 0, 1000, 0},
      {"1.kHz", 0, 1000, 0},
      {"1..kHz", SCPI_ERROR_INVALID_SUFFIX, 0, 0},
      {"1000000000.25", 0, 1000000000, 1ULL << 62},
      {"0.25", 0, 0, 1ULL << 62},
      {"-0.25", 0, -1, 3ULL << 62},
      {"-0.5", 0, -1, 1ULL << 63},
      {"-10", 0, -10, 0},
      {"0.1", 0, 0, 1844674407370955162ULL},  // floor((0.1 + 3e-20) * 2^64)
      {"0.99999999999999999998", 0, 1, 0},   // the bias reaches 1
      {"1E-29", 0, 0, 0},
      {"9223372036854775807", 0, INT64_MAX, 0},
      {"1e30", 0, INT64_MAX, 0},  // saturates
      {"1.5 THz", SCPI_ERROR_INVALID_SUFFIX, 0, 0},
      {"12abc", SCPI_ERROR_INVALID_SUFFIX, 0, 0},
      {"1e3e4 Hz", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0, 0},
      {"1E38", SCPI_ERROR_DATA_OUT_OF_RANGE, 0, 0},
  };
  for (const FreqRow& row : rows) {
    std::string text = row.text;
    // No row expects 77 in either field, so a field left unwritten on success is noticed.
    tq_freq f{77, 77};
    EXPECT_EQ(scpi_str2tq_freq(text.data(), &f), row.err) << row.text;
    if (row.err != 0) continue;
    EXPECT_EQ(f.integer, row.integer) << row.text;
    EXPECT_EQ(f.fraction, row.fraction) << row.text;
  }
}

struct FreqTextRow {
  int64_t integer;
  uint64_t fraction;
  const char* text;
};

TEST_F(StringConv, FrequencyReplies) {
  // For a negative value the two parts have to be combined before printing: -1 and 1ULL << 63 mean
  // -1 + 0.5, so the reply is -0.5 and not -1.5. The magnitude of INT64_MIN, 2^63, does not fit
  // into an int64_t, which makes that row the edge case for dropping the sign.
  const FreqTextRow rows[] = {
      {1000000000, 1ULL << 62, "1000000000.25000000000000000000"},
      {-1, 1ULL << 63, "-0.50000000000000000000"},
      {-1, 3ULL << 62, "-0.25000000000000000000"},
      {-10, 0, "-10.00000000000000000000"},
      {0, 0, "0.00000000000000000000"},
      {0, 1, "0.00000000000000000005"},  // 5.42e-20, truncated
      {0, UINT64_MAX, "0.99999999999999999994"},
      {INT64_MAX, UINT64_MAX, "9223372036854775807.99999999999999999994"},
      {INT64_MIN, 0, "-9223372036854775808.00000000000000000000"},
  };
  for (const FreqTextRow& row : rows) {
    const tq_freq f{row.integer, row.fraction};
    char text[64];
    int32_t length = -1;
    ASSERT_EQ(scpi_tq_freq2str(&f, text, sizeof text, &length), 0) << row.text;
    EXPECT_STREQ(text, row.text);
    // The reported length leaves out the terminating zero.
    EXPECT_EQ(length, static_cast<int32_t>(std::strlen(row.text)));
  }
}

TEST_F(StringConv, FrequencyTextRoundTrips) {
  const char* texts[] = {
      "1000000000.25000000000000000000",
      "-0.50000000000000000000",
      "12345678.12345678901234567890",
      "-99999999.99999999999999999994",
  };
  for (const char* original : texts) {
    std::string text = original;
    tq_freq f{};
    ASSERT_EQ(scpi_str2tq_freq(text.data(), &f), 0) << original;
    char reply[64];
    int32_t length = 0;
    ASSERT_EQ(scpi_tq_freq2str(&f, reply, sizeof reply, &length), 0);
    // The text is truncated at 2^-64 Hz steps: read back, it must give f again.
    std::string again = reply;
    tq_freq g{};
    ASSERT_EQ(scpi_str2tq_freq(again.data(), &g), 0);
    // The values are compared, not the texts: 20 decimals are finer than the 2^-64 step, so the
    // reply may differ from the original in its last digits.
    EXPECT_EQ(g.integer, f.integer) << original;
    EXPECT_EQ(g.fraction, f.fraction) << original;
  }
  // 0.25 is a whole number of 2^-64 steps (2^62 of them), so here the text itself must come back
  // unchanged.
  std::string exact = "1000000000.25000000000000000000";
  tq_freq f{};
  ASSERT_EQ(scpi_str2tq_freq(exact.data(), &f), 0);
  char reply[64];
  ASSERT_EQ(scpi_tq_freq2str(&f, reply, sizeof reply, nullptr), 0);
  EXPECT_STREQ(reply, "1000000000.25000000000000000000");
}

// Every value with at most 8 integer digits survives value -> text -> value
// (the 28 digit positions then hold all 20 decimals).
TEST_F(StringConv, FrequencyValuesRoundTripThroughText) {
  // The fixed seed makes each run test the same values, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    // The integer part runs from -100000000 to 99999999. The remainder is cast to signed before
    // the subtraction, since an unsigned difference would wrap. Braced initialisers are evaluated
    // left to right, so the integer part takes the first draw and the fraction the second.
    tq_freq f{static_cast<int64_t>(random() % 200000000) - 100000000, random()};
    // The first 64 rounds walk through the bits: an even i leaves only bit i set, an odd i sets
    // all bits except bit i. i = 0 gives the smallest step, 1. Random draws would hardly ever hit
    // such patterns.
    if (i < 64) f.fraction = (i % 2 ? UINT64_MAX : 0) ^ (1ULL << i);
    char reply[64];
    ASSERT_EQ(scpi_tq_freq2str(&f, reply, sizeof reply, nullptr), 0);
    tq_freq g{};
    ASSERT_EQ(scpi_str2tq_freq(reply, &g), 0) << reply;
    ASSERT_EQ(g.integer, f.integer) << reply;
    ASSERT_EQ(g.fraction, f.fraction) << reply;
  }
}

#ifdef __SIZEOF_INT128__
// The 20 decimals are floor(fraction * 10^20 / 2^64) = fraction * 5^20 >> 44.
TEST_F(StringConv, FrequencyDecimalsMatchWideOracle) {
  // Since 10^20 = 5^20 * 2^20, dividing by 2^64 becomes a shift by 44. The shorter factor matters:
  // 5^20 is below 2^47, so the product stays below 2^111, whereas fraction * 10^20 could exceed
  // 128 bits.
  constexpr unsigned __int128 kFivePow20 = 95367431640625ULL;
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // The integer part is never negative, so the fraction can be printed as it is, without the
    // borrow a negative value needs.
    const tq_freq f{static_cast<int64_t>(random() % 1000), random()};
    const unsigned __int128 decimals = (static_cast<unsigned __int128>(f.fraction) * kFivePow20) >> 44;
    char expected[64];
    // A number of 20 decimals can exceed 64 bits and printf has no 128-bit conversion, so it is
    // printed as two halves of 10 digits. Both are padded with zeros, or leading zeros of either
    // half would be lost.
    std::snprintf(expected, sizeof expected, "%lld.%010llu%010llu", static_cast<long long>(f.integer),
                  static_cast<unsigned long long>(decimals / 10000000000ULL),
                  static_cast<unsigned long long>(decimals % 10000000000ULL));
    char reply[64];
    ASSERT_EQ(scpi_tq_freq2str(&f, reply, sizeof reply, nullptr), 0);
    ASSERT_STREQ(reply, expected);
  }
}
#endif

// ---- powers ----

struct PowRow {
  const char* unit;  // UNIT:POWer before the conversion, or null for none
  const char* text;
  uint32_t flags;
  int err;
  float dBm;
  // 0 asks for an exact match and is used where the dBm number passes through or only a whole
  // offset is added.
  float tolerance;
};

TEST_F(StringConv, PowerParameters) {
  // Voltages and currents convert at 50 ohm: 1 V gives 1 / 50 W = 20 mW = 13.01 dBm, and 1 A gives
  // 50 W = 46.99 dBm. A milli prefix on them costs 60 dB, since power goes with the square. "DB"
  // alone means dBW, so 10 DB is 40 dBm. Zero or negative watts have no logarithm and are out of
  // range.
  const PowRow rows[] = {
      {nullptr, "2 DBM", 0, 0, 2.0f, 0},
      {nullptr, "2 dBmW", 0, 0, 2.0f, 0},
      {nullptr, "2", 0, 0, 2.0f, 0},
      {nullptr, "0.1 dBm", 0, 0, 0.1f, 0},  // dBm passes bit for bit
      {nullptr, "0 DBW", 0, 0, 30.0f, 0},
      {nullptr, "10 DB", 0, 0, 40.0f, 0},
      {nullptr, "1 dBuW", 0, 0, -29.0f, 0},
      {nullptr, "1 mW", 0, 0, 0.0f, 1e-6f},
      {nullptr, "1 W", 0, 0, 30.0f, 1e-5f},
      {nullptr, "100 uW", 0, 0, -10.0f, 1e-5f},
      {nullptr, "1 V", 0, 0, 13.0102999566398f, 1e-5f},
      {nullptr, "1 mV", 0, 0, 13.0102999566398f - 60.0f, 1e-5f},
      {nullptr, "1 A", 0, 0, 46.9897000433602f, 1e-5f},
      {nullptr, "0 DBUV", 0, 0, -106.9897000433602f, 1e-4f},
      {nullptr, "0 dBV", 0, 0, 13.0102999566398f, 1e-5f},
      {nullptr, "0 dBmA", 0, 0, 46.9897000433602f - 60.0f, 1e-4f},
      {nullptr, "0 W", 0, SCPI_ERROR_DATA_OUT_OF_RANGE, 0, 0},
      {nullptr, "-1 mW", 0, SCPI_ERROR_DATA_OUT_OF_RANGE, 0, 0},
      {nullptr, "2 dBx", 0, SCPI_ERROR_INVALID_SUFFIX, 0, 0},
      {nullptr, "2.", 0, 0, 2.0f, 0},
      {"V", "1", 0, 0, 13.0102999566398f, 1e-5f},
      {"V", "1", SCPI_POW_FLAG_DBM, 0, 1.0f, 0},  // front-panel link: always dBm
      {"V", "1 dBm", 0, 0, 1.0f, 0},
      {"DBUV", "0", 0, 0, -106.9897000433602f, 1e-4f},
      {"W", "1", SCPI_POW_FLAG_DBM, 0, 1.0f, 0},
  };
  for (const PowRow& row : rows) {
    // SetUp runs once per test, not per row; without this the unit of an earlier row would apply
    // to the rows after it.
    unitPower.current.store(nullptr);
    if (row.unit != nullptr) {
      std::string unit = row.unit;
      ASSERT_EQ(scpi_unit_setPowerUnit(unit.data()), 0) << row.unit;
    }
    std::string text = row.text;
    tq_pow p = 12345.0f;
    EXPECT_EQ(scpi_str2tq_pow(text.data(), &p, row.flags), row.err) << row.text;
    if (row.err != 0) continue;
    if (row.tolerance == 0) {
      EXPECT_EQ(p, row.dBm) << row.text;
    } else {
      EXPECT_NEAR(p, row.dBm, row.tolerance) << row.text;
    }
  }
}

TEST_F(StringConv, PowerUnitSelection) {
  struct Row {
    const char* text;
    int err;
    const char* name;  // UNIT:POWer? afterwards
  };
  // The order of the rows matters, since each name is the state left by the rows so far. A refused
  // unit leaves the selection alone, and so does "5", which is accepted. Scaled linear units such
  // as mW cannot be selected although they are valid behind a number; scaled dB units such as dBuV
  // can.
  const Row rows[] = {
      {"V", 0, "V"},       {"MV", SCPI_ERROR_INVALID_SUFFIX, "V"},  {"mW", SCPI_ERROR_INVALID_SUFFIX, "V"},
      {"uA", SCPI_ERROR_INVALID_SUFFIX, "V"},                        {"5", 0, "V"},
      {"DBM", 0, "dBmW"},  {"dB", 0, "dBW"},  {"W", 0, "W"},         {"dbuv", 0, "dBuV"},
      {"A", 0, "A"},       {"xyz", SCPI_ERROR_INVALID_SUFFIX, "A"},
  };
  // Room for the longest names in the table, dBmW and dBuV, plus the terminating zero.
  char name[5];
  // The entry pointer is optional. With nothing selected the name still reads dBmW.
  ASSERT_EQ(scpi_unit_getPowerUnit(name, nullptr), 0);
  EXPECT_STREQ(name, "dBmW");
  for (const Row& row : rows) {
    std::string text = row.text;
    EXPECT_EQ(scpi_unit_setPowerUnit(text.data()), row.err) << row.text;
    const scpi_unit_entry* entry = nullptr;
    ASSERT_EQ(scpi_unit_getPowerUnit(name, &entry), 0);
    EXPECT_STREQ(name, row.name) << row.text;
    // ASSERT, not EXPECT: the next line dereferences the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, row.name);
  }
}

struct PowReplyRow {
  const char* unit;
  float dBm;
  uint32_t flags;
  const char* text;
};

TEST_F(StringConv, PowerReplies) {
  // With flags 1 and 8 the replies have six decimals, with 4 two. 0 dBm is 0.001 W, which two
  // decimals show as 0.00. For dBuV the 50 ohm offset of 106.99 is added back: -86.99 + 106.99 =
  // 20.00. In the same way 46.99 dBm is 1 A, or 60 dBmA.
  const PowReplyRow rows[] = {
      {nullptr, -3.5f, 1, "-3.500000"},
      {nullptr, -3.5f, 4, "-3.50"},
      {"V", 13.0102999566398f, 1, "1.000000"},
      {"V", 13.0102999566398f, 8, "13.010300"},  // the dBm value as it is
      {"W", 30.0f, 1, "1.000000"},
      {"W", 0.0f, 4, "0.00"},
      {"DBW", 30.0f, 1, "0.000000"},
      {"DBUW", 0.0f, 1, "30.000000"},
      {"DBUV", -86.9897000433602f, 4, "20.00"},
      {"DBMA", 46.9897000433602f, 4, "60.00"},
      {"MA", 0.0f, 1, "0.000000"},  // refused, the unit stays dBm
  };
  for (const PowReplyRow& row : rows) {
    // The last row relies on this: with dBmA still selected from the row before, its 0 dBm would
    // come back as about 13.01 instead of 0.
    unitPower.current.store(nullptr);
    if (row.unit != nullptr) {
      std::string unit = row.unit;
      (void)scpi_unit_setPowerUnit(unit.data());
    }
    char text[32];
    int32_t length = 0;
    ASSERT_EQ(scpi_tq_pow2strf(&row.dBm, text, sizeof text, &length, row.flags), 0);
    EXPECT_STREQ(text, row.text) << (row.unit ? row.unit : "dBm") << " " << row.dBm;
  }
  // An infinite conversion is reported and its value stored all the same.
  std::string unit = "W";
  ASSERT_EQ(scpi_unit_setPowerUnit(unit.data()), 0);
  float watts = 0;
  // 1000 dBm is 10^97 W, far above the largest float of about 3.4e38.
  EXPECT_EQ(scpi_tq_pow_unit_dev2user(1000.0f, &watts), SCPI_ERROR_DATA_OUT_OF_RANGE);
  EXPECT_TRUE(std::isinf(watts));
}

// ---- booleans and quoted texts ----

TEST_F(StringConv, Booleans) {
  struct Row {
    const char* text;
    int err;
    int flag;
  };
  // Numbers are rounded before they are tested against zero, so 0.4 is off and 0.5 is on. Any
  // non-zero result is stored as 1, also for 2 and -1. Words other than ON and OFF are refused,
  // TRUE included.
  const Row rows[] = {
      {"ON", 0, 1},  {"on", 0, 1},   {"OFF", 0, 0}, {"off ", 0, 0}, {"1", 0, 1},   {"0", 0, 0},
      {"2", 0, 1},   {"-1", 0, 1},   {"0.4", 0, 0}, {"0.5", 0, 1},  {"1e3", 0, 1},
      {"ONX", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},                {"", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
      {"TRUE", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, 0},
  };
  for (const Row& row : rows) {
    // 7 is neither 0 nor 1, so a flag that was never stored, or stored without being reduced to 0
    // or 1, fails.
    int flag = 7;
    EXPECT_EQ(scpi_str2bool(row.text, &flag), row.err) << row.text;
    if (row.err == 0) {
      EXPECT_EQ(flag, row.flag) << row.text;
    }
  }
}

TEST_F(StringConv, QuotedTexts) {
  struct Row {
    const char* text;
    int err;
    const char* content;
  };
  // Inside the quotes a doubled quote of the enclosing kind stands for one, and the other kind is
  // plain text. A single quote of the enclosing kind ends the text, after which only blanks may
  // follow, so "a"b" is refused. Four quotes in a row are one quote character, while two are an
  // empty text and are refused.
  const Row rows[] = {
      {"\"abc\"", 0, "abc"},
      {" \"a b\" ", 0, "a b"},
      {"\"it's\"", 0, "it's"},
      {"'abc'", 0, "abc"},
      {"'a\"b'", 0, "a\"b"},
      {"\"a\"\"b\"", 0, "a\"b"},
      {"'it''s'", 0, "it's"},
      {"\"#10;x,y\"", 0, "#10;x,y"},
      {"\"\"\"\"", 0, "\""},
      {"\"\"", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
      {"''", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
      {"abc", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
      {"\"abc", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
      {"'abc\"", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
      {"x\"abc\"y", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
      {"x \"a b\" y", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
      {"\"abc\"y", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
      {"\"a\"b\"", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
      {"\"a\" \"b\"", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, nullptr},
  };
  for (const Row& row : rows) {
    std::string text = row.text;
    char* content = nullptr;
    EXPECT_EQ(scpi_str2chararray(text.data(), &content), row.err) << row.text;
    if (row.err == 0) {
      EXPECT_STREQ(content, row.content) << row.text;
    } else {
      EXPECT_EQ(text, row.text);  // a refused text is left as it was
    }
  }
}

// ---- reply formatters: room boundary ----

struct FormatRow {
  const char* name;
  // Takes the buffer, the room in it including the terminating zero, and an optional place for the
  // length. Wrapping each formatter this way lets functions with different value types and flags
  // share one check.
  std::function<int(char*, int32_t, int32_t*)> format;
  const char* text;
};

// Room one above the text length fits; room equal to it answers -400 with
// length 0 and writes nothing at or beyond the room.
void checkFormatRow(const FormatRow& row) {
  const int32_t n = static_cast<int32_t>(std::strlen(row.text));
  // Must hold the longest reply plus the guard byte at n + 1. The fixed form of 1e300 needs 301
  // digits, a point and 9 decimals, 311 characters.
  char buffer[400];
  // No expected reply contains an X, so an X still in place shows a byte that was not written.
  std::memset(buffer, 'X', sizeof buffer);
  int32_t length = -1;
  ASSERT_EQ(row.format(buffer, n + 1, &length), 0) << row.name;
  EXPECT_STREQ(buffer, row.text) << row.name;
  EXPECT_EQ(length, n) << row.name;
  // The terminating zero is at n, which makes n + 1 the first byte outside the room.
  EXPECT_EQ(buffer[n + 1], 'X') << row.name;

  std::memset(buffer, 'X', sizeof buffer);
  length = -1;
  // The characters alone would fit, but not the terminating zero, so the reply must be refused as
  // a whole instead of being cut short.
  EXPECT_EQ(row.format(buffer, n, &length), SCPI_ERROR_QUERY) << row.name;
  EXPECT_EQ(length, 0) << row.name;
  EXPECT_EQ(buffer[n], 'X') << row.name;
  std::memset(buffer, 'X', sizeof buffer);
  // With no room at all not even a terminating zero may be written, and a null length must be
  // accepted on the error path too.
  EXPECT_EQ(row.format(buffer, 0, nullptr), SCPI_ERROR_QUERY) << row.name;
  EXPECT_EQ(buffer[0], 'X') << row.name;
}

TEST_F(StringConv, ReplyFormattersStayWithinTheRoom) {
  // These are static so that the lambdas in the table can use them without a capture.
  static const tq_freq freq{1000000000, 1ULL << 62};
  static const tq_freq negative{-1, 1ULL << 63};
  static const tq_time time = 1e-3;
  static const double angle = 1.5;
  static const tq_pow power = -3.25f;
  char huge[400];
  // The exact digits of the double nearest to 1e300 are not a 1 followed by zeros, so the expected
  // text is printed here. The table keeps only a pointer to it, so huge has to live until the loop
  // is done.
  std::snprintf(huge, sizeof huge, "%.9f", 1e300);
  // A null time or power still gives a reply, "0.0" and "0", and not an error. A time is written
  // with an exponent unless the fixed form is asked for, and a boolean prints its number
  // unchanged, so 2 stays "2".
  const FormatRow rows[] = {
      {"double fixed", [](char* t, int32_t r, int32_t* l) { return scpi_double2strf(1.5, t, r, l, 1); }, "1.500000000"},
      {"double exp", [](char* t, int32_t r, int32_t* l) { return scpi_double2strf(1e-3, t, r, l, 0); }, "1.000000E-03"},
      {"double", [](char* t, int32_t r, int32_t* l) { return scpi_double2str(-2.0, t, r, l); }, "-2.000000000"},
      {"double huge", [](char* t, int32_t r, int32_t* l) { return scpi_double2str(1e300, t, r, l); }, huge},
      {"float", [](char* t, int32_t r, int32_t* l) { return scpi_float2str(0.5f, t, r, l); }, "0.500000000"},
      {"angle", [](char* t, int32_t r, int32_t* l) { return scpi_tq_angle2str(&angle, t, r, l); }, "1.500000000"},
      {"time", [](char* t, int32_t r, int32_t* l) { return scpi_tq_time2str(&time, t, r, l); }, "1.000000E-03"},
      {"time fixed", [](char* t, int32_t r, int32_t* l) { return scpi_tq_time2strf(&time, t, r, l, 1); }, "0.001000000"},
      {"time null", [](char* t, int32_t r, int32_t* l) { return scpi_tq_time2str(nullptr, t, r, l); }, "0.0"},
      {"freq", [](char* t, int32_t r, int32_t* l) { return scpi_tq_freq2str(&freq, t, r, l); },
       "1000000000.25000000000000000000"},
      {"freq negative", [](char* t, int32_t r, int32_t* l) { return scpi_tq_freq2str(&negative, t, r, l); },
       "-0.50000000000000000000"},
      {"bool", [](char* t, int32_t r, int32_t* l) { return scpi_bool2str(2, t, r, l); }, "2"},
      {"uint", [](char* t, int32_t r, int32_t* l) { return scpi_uint2str(4294967295u, t, r, l); }, "4294967295"},
      {"int", [](char* t, int32_t r, int32_t* l) { return scpi_int2str(INT32_MIN, t, r, l); }, "-2147483648"},
      {"pow", [](char* t, int32_t r, int32_t* l) { return scpi_tq_pow2str(&power, t, r, l); }, "-3.250000"},
      {"pow 2 decimals", [](char* t, int32_t r, int32_t* l) { return scpi_tq_pow2strf(&power, t, r, l, 4); }, "-3.25"},
      {"pow null", [](char* t, int32_t r, int32_t* l) { return scpi_tq_pow2str(nullptr, t, r, l); }, "0"},
      {"text", [](char* t, int32_t r, int32_t* l) { return scpi_chararray2str("a,b", t, r, l); }, "\"a,b\""},
      {"empty text", [](char* t, int32_t r, int32_t* l) { return scpi_chararray2str("", t, r, l); }, "\"\""},
  };
  for (const FormatRow& row : rows) checkFormatRow(row);

  char buffer[8] = "XXXXXXX";
  int32_t length = -1;
  // Unlike time and power, a null angle is an error. The 8 bytes would have held a short reply
  // such as "0.0", so the refusal is not about the room.
  EXPECT_EQ(scpi_tq_angle2str(nullptr, buffer, sizeof buffer, &length), SCPI_ERROR_QUERY);
  EXPECT_EQ(length, 0);
}

}  // namespace
