/*
 * Turns a numeric parameter into one decimal text and reads that text back as integer, floating or
 * fixed-point values. scpi_str2stddecstr drives the first half: the unit suffix is cut off, the
 * rest is split at the exponent marker, the mantissa is reduced to digits and a point position,
 * and the point is moved once by the summed exponents. The readers then work on that text alone,
 * so they expect its sign and form. The steps pass results through their arguments, and a non-zero
 * code ends the chain.
 */
#include "scpi/stringConv_utils.h"

#include <cstdlib>

#include "scpi/scpi_codes.h"
#include "scpi/scpi_suffix.h"

namespace {

// One less than the size of scpi_number::digits, which leaves room for the terminator.
constexpr int32_t kMaxSignificantDigits = 41;
constexpr int32_t kDigitPositions = 28;
constexpr int32_t kMaxIntegerDigits = 38;
// Far beyond any exponent that can change the outcome (41 digits, 38 integer
// places, 28 decimal places), small enough that sums cannot overflow.
constexpr int32_t kExponentLimit = 1000000;

bool isBlank(char c) { return c >= 0x01 && c <= 0x20 && c != '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Treats the digits as surrounded by endless zeros, so callers can run past either end: a negative
// k gives the zeros between the point and the first digit.
char digitAt(const scpi_number* number, int64_t k) {
  return (k >= 0 && k < number->count) ? number->digits[k] : '0';
}

}  // namespace

int scpi_separateNumberString(const char* text, const char** mantissa, size_t* mantissaLength,
                              const char** exponent, size_t* exponentLength) {
  size_t length = 0;
  size_t marker = 0;
  int markers = 0;
  for (; text[length] != '\0'; ++length) {
    if (text[length] == 'e' || text[length] == 'E') {
      marker = length;
      ++markers;
    }
  }
  // Two markers are refused even if one of them stands at an end, because the count is taken
  // before positions are looked at.
  if (markers > 1) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;

  const char* m = text;
  size_t mLen = length;
  const char* e = nullptr;
  size_t eLen = 0;
  if (markers == 1) {
    const size_t left = marker;
    const size_t right = length - marker - 1;
    if (left > 0) {
      mLen = left;
      if (right > 0) {
        e = text + marker + 1;
        eLen = right;
      }
    } else {
      // A marker in front: what follows it is the mantissa ("e5" reads as 5).
      m = text + marker + 1;
      mLen = right;
    }
  }
  while (mLen > 0 && isBlank(m[mLen - 1])) --mLen;
  if (mLen == 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  *mantissa = m;
  *mantissaLength = mLen;
  *exponent = e;
  *exponentLength = eLen;
  return 0;
}

int scpi_getNumberExponent(const char* text, size_t length, int32_t* exponent) {
  size_t i = 0;
  while (i < length && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t firstDigit = i;
  int32_t value = 0;
  for (; i < length && isDigit(text[i]); ++i) {
    // The limit is tested before multiplying, so value peaks at 9999999 and cannot overflow; later
    // digits are still checked but no longer counted.
    if (value < kExponentLimit) value = value * 10 + (text[i] - '0');
  }
  // Blanks or a sign without a digit are an error here, unlike in a mantissa.
  if (i == firstDigit) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  while (i < length && isBlank(text[i])) ++i;
  if (i != length) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  if (value > kExponentLimit) value = kExponentLimit;
  *exponent = negative ? -value : value;
  return 0;
}

int scpi_normaliseNumber(const char* text, size_t length, scpi_number* number) {
  number->negative = false;
  number->count = 0;
  number->pointOffset = 0;
  number->digits[0] = '\0';
  size_t i = 0;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    number->negative = text[i] == '-';
    ++i;
  }
  bool seenPoint = false;
  int64_t offset = 0;
  int64_t significant = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c == '.') {
      if (seenPoint) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
      seenPoint = true;
      continue;
    }
    if (!isDigit(c)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
    // Leading zeros are not stored. "0.0012" keeps "12" with offset -2, while "12.5" keeps "125"
    // with offset 2.
    if (significant == 0 && c == '0') {
      if (seenPoint) --offset;  // 0.00x: each zero moves the value down
      continue;
    }
    // Digits past the 41st are dropped, but those before the point still raise the offset, so the
    // magnitude stays right.
    if (significant < kMaxSignificantDigits) number->digits[significant] = c;
    ++significant;
    if (!seenPoint) ++offset;
  }
  // Zero has no leading digit to place, so its offset is reset however many zeros were written.
  if (significant == 0) {
    offset = 0;
  } else if (offset > kExponentLimit) {
    offset = kExponentLimit;
  } else if (offset < -kExponentLimit) {
    offset = -kExponentLimit;
  }
  number->count = static_cast<int32_t>(significant < kMaxSignificantDigits ? significant : kMaxSignificantDigits);
  number->digits[number->count] = '\0';
  number->pointOffset = static_cast<int32_t>(offset);
  return 0;
}

int scpi_reformatNumber(const scpi_number* number, int32_t shift, char* out) {
  // n: digits before the decimal point once the point has moved.
  const int64_t n = number->count == 0 ? 0 : static_cast<int64_t>(number->pointOffset) + shift;
  if (n > kMaxIntegerDigits) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  // With 38 integer digits, a number starting with 99 passes only if the rest is zeros, which is
  // 9.9E37 itself. A lone 9 is let through because digits[1] is then the terminator.
  if (n == kMaxIntegerDigits && number->digits[0] == '9' && number->digits[1] == '9') {
    for (int32_t k = 2; k < number->count; ++k) {
      if (number->digits[k] != '0') return SCPI_ERROR_DATA_OUT_OF_RANGE;
    }
  }
  // Position 0 is kept for the sign, which is known only once it is clear whether a non-zero digit
  // was written.
  size_t pos = 1;
  bool nonZero = false;
  auto put = [&](char c) {
    out[pos++] = c;
    if (c != '0') nonZero = true;
  };
  // Digits "15" with pointOffset 1 and shift 3 give n = 4: "1500", the point, then 24 zeros. From
  // n = 28 on, the text ends with the point.
  if (n >= 1) {
    for (int64_t k = 0; k < n; ++k) put(digitAt(number, k));
    out[pos++] = '.';
    for (int64_t k = n; k < kDigitPositions; ++k) put(digitAt(number, k));
  } else {
    out[pos++] = '0';
    out[pos++] = '.';
    // For n = -2 and digits "12", j = 0 and 1 give zeros and j = 2 reaches the first digit:
    // 0.0012.
    for (int64_t j = 0; j < kDigitPositions; ++j) put(digitAt(number, j + n));
  }
  out[pos] = '\0';
  // A value that truncates to zero reads as +0, never as a negative zero.
  out[0] = (number->negative && nonZero) ? '-' : '+';
  return 0;
}

int scpi_str2stddecstr(char* text, char* out, uint8_t* unitClass, const scpi_unit_table* table,
                       int* dbExponent, uint32_t flags) {
  if (text == nullptr) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  int unitExponent = 0;
  uint8_t cls = SCPI_UNIT_CLASS_LINEAR;
  if (table != nullptr) {
    const int err = scpi_getUnitExponent(text, &unitExponent, &cls, table, flags);
    if (err != 0) return err;
  }
  if (dbExponent != nullptr) *dbExponent = 0;
  if (unitClass != nullptr) {
    *unitClass = cls;
    if (isLogUnit(cls)) {
      // A decibel value is not scaled; the caller adds the unit's offset.
      if (dbExponent != nullptr) *dbExponent = unitExponent;
      unitExponent = 0;
    }
  }

  const char* mantissa = nullptr;
  const char* exponentText = nullptr;
  size_t mantissaLength = 0;
  size_t exponentLength = 0;
  int err = scpi_separateNumberString(text, &mantissa, &mantissaLength, &exponentText, &exponentLength);
  if (err != 0) return err;
  int32_t exponent = 0;
  if (exponentText != nullptr) {
    err = scpi_getNumberExponent(exponentText, exponentLength, &exponent);
    if (err != 0) return err;
  }
  scpi_number number;
  err = scpi_normaliseNumber(mantissa, mantissaLength, &number);
  if (err != 0) return err;
  // Both exponents are added before the point moves, so "1.5e3" in a unit of exponent 3 shifts by
  // 6 in one step and is cut only once.
  return scpi_reformatNumber(&number, exponent + unitExponent, out);
}

int scpi_stdstr2double(const char* text, double* value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  *value = v;
  return 0;
}

int scpi_stdstr2float(const char* text, float* value) {
  double v = 0.0;
  const int err = scpi_stdstr2double(text, &v);
  if (err != 0) return err;
  // Below 9.9E37 the float cannot overflow.
  *value = static_cast<float>(v);
  return 0;
}

int scpi_stdfmtstr2tq_pow(const char* text, tq_pow* value) { return scpi_stdstr2float(text, value); }

// Looks at a single digit and ignores the sign, so callers must add the result to the magnitude:
// 2.4999 gives 0, 2.5 gives 1, and -2.5 becomes -3.
int scpi_stdstr_roundUp(const char* text) {
  while (*text != '\0' && *text != '.') ++text;
  return (text[0] == '.' && text[1] > '4' && text[1] <= '9') ? 1 : 0;
}

namespace {

// Sign and integer part of a standard text, the magnitude saturated well
// above any 32-bit value. Rounding is applied before any 32-bit limit.
int readRoundedMagnitude(const char* text, bool* negative, uint64_t* magnitude) {
  size_t i = 0;
  *negative = false;
  if (text[i] == '+' || text[i] == '-') {
    *negative = text[i] == '-';
    ++i;
  }
  if (!isDigit(text[i]) && text[i] != '.') return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  constexpr uint64_t kCap = 1000000000000ULL;
  uint64_t m = 0;
  for (; isDigit(text[i]); ++i) {
    // Stops growing at the cap, so m stays below 10^13 before it is clipped and a long text cannot
    // wrap round to a small value.
    if (m < kCap) m = m * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (m > kCap) m = kCap;
  m += static_cast<uint64_t>(scpi_stdstr_roundUp(text));
  *magnitude = m;
  return 0;
}

}  // namespace

int scpi_stdstr2int(const char* text, int32_t* value) {
  bool negative = false;
  uint64_t magnitude = 0;
  const int err = readRoundedMagnitude(text, &negative, &magnitude);
  if (err != 0) return err;
  // The magnitude is at most 10^12 + 1, so both the cast and the negation fit. 2147483647.5
  // arrives as 2147483648 and saturates.
  const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (v > INT32_MAX) {
    *value = INT32_MAX;
  } else if (v < INT32_MIN) {
    *value = INT32_MIN;
  } else {
    *value = static_cast<int32_t>(v);
  }
  return 0;
}

int scpi_stdstr2uint(const char* text, uint32_t* value) {
  bool negative = false;
  uint64_t magnitude = 0;
  const int err = readRoundedMagnitude(text, &negative, &magnitude);
  if (err != 0) return err;
  if (negative) {
    *value = 0;
  } else {
    *value = magnitude > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(magnitude);
  }
  return 0;
}

void scpi_stdfmtstr2tq_freq(const char* text, tq_freq* value) {
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t integer = 0;
  for (; isDigit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // The test is made before multiplying; once saturated, the value stays at INT64_MAX for all
    // further digits.
    integer = (integer > (INT64_MAX - digit) / 10) ? INT64_MAX : integer * 10 + digit;
  }

  // F * 10^20 + 3 in two base-10^10 halves (10^20 needs 67 bits).
  constexpr uint64_t kHalf = 10000000000ULL;
  uint64_t hi = 0;
  uint64_t lo = 0;
  if (text[i] == '.') ++i;
  // Twenty places are always processed, ten per half; when the text ends early, i stands still and
  // zeros fill the rest.
  for (int k = 0; k < 20; ++k) {
    const uint64_t digit = isDigit(text[i]) ? static_cast<uint64_t>(text[i++] - '0') : 0;
    if (k < 10) {
      hi = hi * 10 + digit;
    } else {
      lo = lo * 10 + digit;
    }
  }
  // 2^-64 is about 5.4e-20, so adding 3e-20 restores a multiple of it that was cut to 20 decimals,
  // without reaching the next multiple.
  lo += 3;
  if (lo >= kHalf) {
    lo -= kHalf;
    ++hi;
  }
  uint64_t fraction = 0;
  // Twenty nines plus 3 carry into a whole unit, leaving fraction 0. A saturated integer is not
  // raised, as that would run into the sign bit.
  if (hi >= kHalf) {
    if (integer < static_cast<uint64_t>(INT64_MAX)) ++integer;
  } else {
    // Binary digits of the remainder, most significant first.
    for (int bit = 0; bit < 64; ++bit) {
      // Each doubling pushes the next binary digit over 10^10. For 0.5, hi goes from 5000000000 to
      // 10^10, so the first bit is 1 and the fraction ends as 2^63.
      hi *= 2;
      lo *= 2;
      if (lo >= kHalf) {
        lo -= kHalf;
        ++hi;
      }
      fraction <<= 1;
      if (hi >= kHalf) {
        hi -= kHalf;
        fraction |= 1;
      }
    }
  }
  if (negative) {
    // Two's complement of the 128-bit value.
    const uint64_t negFraction = 0 - fraction;
    // The +1 of the negation reaches the integer half only when the fraction is 0: 1.5 becomes -2
    // with fraction 2^63, while 2.0 becomes plain -2.
    integer = ~integer + (fraction == 0 ? 1 : 0);
    fraction = negFraction;
  }
  value->integer = static_cast<int64_t>(integer);
  value->fraction = fraction;
}
