// The number normaliser behind every numeric SCPI parameter and the readers of
// its output. A parameter (mantissa, exponent, unit suffix) is first turned
// into the standard decimal text, so that the integer, floating and tq_freq
// paths share one grammar, one range check and one rounding rule.
//
// Standard decimal text: '+' or '-', decimal digits with one '.', 28 digit
// positions after the sign: values from 1 below 10^28 keep 28 significant
// digits, values below 1 keep 28 decimal places (below 10^-28: 0), values of
// 10^28 or more their whole integer part. Further digits are dropped
// (truncation). Magnitudes above 9.9E37 are out of range.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/tqtypes.h"
#include "scpi/scpi_units.h"

// Longest standard text: sign, 38 integer digits, '.', terminator.
constexpr size_t SCPI_STDDECSTR_SIZE = 42;

// A number split into its significant digits and decimal point.
struct scpi_number {
  bool negative;
  char digits[42];      // significant digits, no leading zeros, NUL-terminated
  int32_t count;        // number of digits in `digits` (0 for the value 0)
  int32_t pointOffset;  // the value is 0.d1d2d3... * 10^pointOffset
};

// Splits `text` (without unit suffix) at the exponent marker into mantissa
// and exponent: more than one marker gives -224, a marker at either end is
// ignored, no mantissa gives -224. Trailing blanks of the mantissa are left
// out of `mantissaLength`. `exponent` is null when there is none.
int scpi_separateNumberString(const char* text, const char** mantissa, size_t* mantissaLength,
                              const char** exponent, size_t* exponentLength);
// Reads an exponent: leading blanks, an optional sign and decimal digits,
// trailing blanks. A letter, '.' or any other byte gives -224. Saturates far
// beyond any accepted value.
int scpi_getNumberExponent(const char* text, size_t length, int32_t* exponent);
// Reads a mantissa (optional sign, digits with at most one '.') into `number`:
// leading zeros skipped, at most 41 significant digits kept. -224 when
// malformed; a mantissa without digits is 0.
int scpi_normaliseNumber(const char* text, size_t length, scpi_number* number);
// Moves the decimal point by `shift` and writes the standard text into `out`
// (SCPI_STDDECSTR_SIZE bytes). -222 beyond 9.9E37.
int scpi_reformatNumber(const scpi_number* number, int32_t shift, char* out);

// The normaliser. With a unit table the suffix is cut off `text` and looked up
// (flags: SCPI_SUFFIX_FLAG_BASE_UNIT); its class goes to `unitClass` when
// given. For a decibel class with `unitClass` given, the unit's exponent goes
// to `dbExponent` instead of scaling the value. Without a table no suffix is
// allowed. Answers 0, -224, -131 or -222; `out` holds SCPI_STDDECSTR_SIZE bytes.
int scpi_str2stddecstr(char* text, char* out, uint8_t* unitClass, const scpi_unit_table* table,
                       int* dbExponent, uint32_t flags);

// Readers of the standard text; -224 when nothing is readable.
int scpi_stdstr2double(const char* text, double* value);
int scpi_stdstr2float(const char* text, float* value);
int scpi_stdfmtstr2tq_pow(const char* text, tq_pow* value);
// Integer part rounded half away from zero, then saturated to 32 bits.
int scpi_stdstr2int(const char* text, int32_t* value);
// As scpi_stdstr2int, unsigned; a negative value gives 0 without an error.
int scpi_stdstr2uint(const char* text, uint32_t* value);
// 1 when the first digit after the point is above 4.
int scpi_stdstr_roundUp(const char* text);
// Exact to 2^-64 Hz: the integer part saturates at 2^63 - 1, the first 20
// decimals F become floor((F + 3e-20) * 2^64), then a '-' negates the whole.
void scpi_stdfmtstr2tq_freq(const char* text, tq_freq* value);
