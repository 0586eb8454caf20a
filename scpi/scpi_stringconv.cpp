/*
 * Converts SCPI parameter text to values and values to reply text. A number is read in two steps:
 * scpi_str2stddecstr writes a normalised decimal string to a local buffer, applying a unit table
 * if one is given, and a second call turns that string into the target type; an error in the first
 * step returns before the second runs. Every reply passes through finishReply, the one place that
 * decides whether the text fitted. Nothing is stored here, but powers read without a suffix and
 * powers written in the user's unit depend on the current unit held in unitPower.
 */
#include "scpi/scpi_stringconv.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/stringConv_utils.h"

namespace {

// Pi / 180, so 90 deg becomes 1.570796 rad.
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Writes the finished reply's length, or empties the destination and answers
// -400 when the text did not fit. A room of 0 or below holds nothing.
int finishReply(int written, char* text, int32_t room, int32_t* length) {
  // vsnprintf answers the length the whole text needs without its terminator, so written == room
  // is already too long: "12345" is refused with room 5 and passes with room 6. Callers pass -1 to
  // report a failure of their own through the same path.
  if (written < 0 || room <= 0 || written >= room) {
    // vsnprintf leaves a shortened text behind when room runs out; emptying it keeps a cut number
    // from being read as a complete one.
    if (room > 0) text[0] = '\0';
    if (length != nullptr) *length = 0;
    return SCPI_ERROR_QUERY;
  }
  if (length != nullptr) *length = written;
  return 0;
}

// The attribute lets the compiler check the arguments from the fifth on against the format in the
// fourth.
__attribute__((format(printf, 4, 5))) int formatReply(char* text, int32_t room, int32_t* length,
                                                      const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // A negative room must become 0 here, since the cast alone would make it a huge size. With size
  // 0 vsnprintf only counts and writes nothing to `none`.
  const size_t size = room > 0 ? static_cast<size_t>(room) : 0;
  char none[1];
  const int written = std::vsnprintf(size > 0 ? text : none, size, format, ap);
  va_end(ap);
  return finishReply(written, text, room, length);
}

int copyReply(const char* value, size_t n, char* text, int32_t room, int32_t* length) {
  // The sign is tested before the cast for the same reason; n == room is refused because the
  // terminator needs a byte too.
  if (room <= 0 || n >= static_cast<size_t>(room)) return finishReply(-1, text, room, length);
  std::memcpy(text, value, n);
  text[n] = '\0';
  return finishReply(static_cast<int>(n), text, room, length);
}

}  // namespace

// ---- parameters ----

int scpi_str2double(const char* text, double* value) {
  if (text == nullptr) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  // Without a unit table the normaliser leaves the text as it is.
  char std[SCPI_STDDECSTR_SIZE];
  const int err = scpi_str2stddecstr(const_cast<char*>(text), std, nullptr, nullptr, nullptr, 0);
  if (err != 0) return err;
  return scpi_stdstr2double(std, value);
}

int scpi_str2double_unit(char* text, double* value, const scpi_unit_table* table) {
  char std[SCPI_STDDECSTR_SIZE];
  const int err = scpi_str2stddecstr(text, std, nullptr, table, nullptr, 0);
  if (err != 0) return err;
  // The suffix's exponent is not asked for above, so no scaling follows here: the normalised
  // string has to be in the base unit already.
  return scpi_stdstr2double(std, value);
}

int scpi_str2float(const char* text, float* value) {
  if (text == nullptr) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  char std[SCPI_STDDECSTR_SIZE];
  const int err = scpi_str2stddecstr(const_cast<char*>(text), std, nullptr, nullptr, nullptr, 0);
  if (err != 0) return err;
  return scpi_stdstr2float(std, value);
}

int scpi_str2int(const char* text, int32_t* value) {
  if (text == nullptr) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  char std[SCPI_STDDECSTR_SIZE];
  const int err = scpi_str2stddecstr(const_cast<char*>(text), std, nullptr, nullptr, nullptr, 0);
  if (err != 0) return err;
  return scpi_stdstr2int(std, value);
}

int scpi_str2uint(const char* text, uint32_t* value) {
  if (text == nullptr) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  char std[SCPI_STDDECSTR_SIZE];
  const int err = scpi_str2stddecstr(const_cast<char*>(text), std, nullptr, nullptr, nullptr, 0);
  if (err != 0) return err;
  return scpi_stdstr2uint(std, value);
}

int scpi_str2bool(const char* text, int* flag) {
  if (scpi_isParam("OFF", text)) {
    *flag = 0;
    return 0;
  }
  if (scpi_isParam("ON", text)) {
    *flag = 1;
    return 0;
  }
  // Neither word matched, so the text must be a number. It is rounded to an integer before the
  // test against zero: 0.5 gives 1, -1 gives 1. On an error the flag keeps its old value.
  int32_t value = 0;
  const int err = scpi_str2int(text, &value);
  if (err != 0) return err;
  *flag = value != 0 ? 1 : 0;
  return 0;
}

// Frequencies have their own converter instead of going through double: near 1 GHz a double
// resolves only 2^-23 Hz, far coarser than the 2^-64 Hz promised.
int scpi_str2tq_freq(char* text, tq_freq* value) {
  char std[SCPI_STDDECSTR_SIZE];
  const int err = scpi_str2stddecstr(text, std, nullptr, &unitFrequency, nullptr, 0);
  if (err != 0) return err;
  scpi_stdfmtstr2tq_freq(std, value);
  return 0;
}

int scpi_str2tq_time(char* text, tq_time* value) {
  char std[SCPI_STDDECSTR_SIZE];
  const int err = scpi_str2stddecstr(text, std, nullptr, &unitTime, nullptr, 0);
  if (err != 0) return err;
  return scpi_stdstr2double(std, value);
}

int scpi_str2tq_angle(char* text, double* value) {
  if (value == nullptr) return SCPI_ERROR_EXECUTION;
  char std[SCPI_STDDECSTR_SIZE];
  // rad and deg both have exponent 0 in the table, so the class is the only thing that tells them
  // apart.
  uint8_t unitClass = 0;
  int err = scpi_str2stddecstr(text, std, &unitClass, &unitAngle, nullptr, 0);
  if (err != 0) return err;
  double v = 0.0;
  err = scpi_stdstr2double(std, &v);
  if (err != 0) return err;
  *value = unitClass == SCPI_UNIT_CLASS_DEGREE ? v * kRadiansPerDegree : v;
  return 0;
}

int scpi_str2ratio(char* text, double* value) {
  char std[SCPI_STDDECSTR_SIZE];
  // "50 PCT" comes out as 0.5 and a plain "0.5" as the same value.
  const int err = scpi_str2stddecstr(text, std, nullptr, &unitRatio, nullptr, 0);
  if (err != 0) return err;
  return scpi_stdstr2double(std, value);
}

int scpi_str2tq_pow(char* text, tq_pow* value, uint32_t flags) {
  char std[SCPI_STDDECSTR_SIZE];
  uint8_t unitClass = 0;
  int dbExponent = 0;
  // Only the dBm flag is let through to the suffix look-up. The class and decibel exponent are
  // kept because a power needs a further step: "10 mW" is normalised to 0.01 of class LINEAR,
  // which scpi_tq_powIndBm turns into 10 dBm.
  int err = scpi_str2stddecstr(text, std, &unitClass, &unitPower, &dbExponent, flags & SCPI_POW_FLAG_DBM);
  if (err != 0) return err;
  tq_pow v = 0.0f;
  err = scpi_stdfmtstr2tq_pow(std, &v);
  if (err != 0) return err;
  double dBm = 0.0;
  // This also refuses results that are not finite as a float, so the narrowing below cannot
  // overflow. The caller's value is written only after every step has succeeded.
  err = scpi_tq_powIndBm(v, dbExponent, unitClass, &dBm);
  if (err != 0) return err;
  *value = static_cast<tq_pow>(dBm);
  return 0;
}

int scpi_str2chararray(char* text, char** result) {
  if (text == nullptr) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  char* start = text;
  while (*start == ' ' || *start == '\t') ++start;
  // The opening quote decides which character closes the string; the other kind is ordinary
  // content, so 'a"b' yields a"b.
  const char quote = *start;
  if (quote != '"' && quote != '\'') return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  // Find the closing quote first, so a refused text stays as it was.
  char* close = start + 1;
  for (;; ++close) {
    if (*close == '\0') return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
    if (*close != quote) continue;
    // Reading one further is within the text, as *close is a quote and not the terminator. A quote
    // not followed by its twin ends the string.
    if (close[1] != quote) break;
    ++close;  // a doubled quote is one quote of the content
  }
  char* rest = close + 1;
  while (*rest == ' ' || *rest == '\t') ++rest;
  // Only blanks may follow the closing quote, and a closing quote right behind the opening one
  // means empty content.
  if (*rest != '\0' || close == start + 1) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  char* out = start + 1;
  // The content is unescaped over itself; `out` never passes `in`, since each doubled quote only
  // shortens it: a""b becomes a"b.
  for (char* in = start + 1; in < close; ++in) {
    *out++ = *in;
    // Every quote before `close` is the first of a pair, as the search stopped at the first
    // unpaired one, so its twin can be skipped without a test.
    if (*in == quote) ++in;
  }
  *out = '\0';
  *result = start + 1;
  return 0;
}

// ---- replies ----

int scpi_double2strf(double value, char* text, int32_t room, int32_t* length, uint32_t flags) {
  if (flags & SCPI_FORMAT_FIXED) return formatReply(text, room, length, "%.9lf", value);
  // Six decimals and an exponent: 0.0015 gives "1.500000E-03".
  return formatReply(text, room, length, "%lE", value);
}

int scpi_double2str(double value, char* text, int32_t room, int32_t* length) {
  return formatReply(text, room, length, "%.9lf", value);
}

int scpi_float2str(float value, char* text, int32_t room, int32_t* length) {
  // Widening is exact, so the nine decimals show the float's own rounding: 0.1f gives
  // "0.100000001".
  return scpi_double2str(static_cast<double>(value), text, room, length);
}

int scpi_tq_angle2str(const double* angle, char* text, int32_t room, int32_t* length) {
  if (angle == nullptr) return finishReply(-1, text, room, length);
  return formatReply(text, room, length, "%.9lf", *angle);
}

int scpi_tq_time2strf(const tq_time* time, char* text, int32_t room, int32_t* length, uint32_t flags) {
  if (time == nullptr) return copyReply("0.0", 3, text, room, length);
  return scpi_double2strf(*time, text, room, length, flags);
}

int scpi_tq_time2str(const tq_time* time, char* text, int32_t room, int32_t* length) {
  // Flags 0 selects the exponent form, so times are written like "1.000000E-03" by default.
  return scpi_tq_time2strf(time, text, room, length, 0);
}

int scpi_tq_freq2str(const tq_freq* freq, char* text, int32_t room, int32_t* length) {
  if (freq == nullptr) return finishReply(-1, text, room, length);
  // tqfreq_text is not told the caller's room, so it writes to a buffer of its own and copyReply
  // checks the fit.
  char buffer[TQFREQ_TEXT_SIZE];
  const size_t n = tqfreq_text(freq, buffer);
  return copyReply(buffer, n, text, room, length);
}

int scpi_bool2str(int value, char* text, int32_t room, int32_t* length) {
  // The integer is written as given, not reduced to 0 or 1: a value of 2 answers "2".
  return formatReply(text, room, length, "%d", value);
}

int scpi_uint2str(uint32_t value, char* text, int32_t room, int32_t* length) {
  return formatReply(text, room, length, "%u", static_cast<unsigned>(value));
}

int scpi_int2str(int32_t value, char* text, int32_t room, int32_t* length) {
  return formatReply(text, room, length, "%d", static_cast<int>(value));
}

int scpi_tq_pow2strf(const tq_pow* power, char* text, int32_t room, int32_t* length, uint32_t flags) {
  if (power == nullptr) return copyReply("0", 1, text, room, length);
  float value = *power;
  if ((flags & SCPI_FORMAT_POW_DBM) == 0) {
    // An infinite result is written as it is ("inf").
    (void)scpi_tq_pow_unit_dev2user(*power, &value);
  }
  if (flags & SCPI_FORMAT_POW_2DECIMALS) return formatReply(text, room, length, "%.2f", static_cast<double>(value));
  return formatReply(text, room, length, "%f", static_cast<double>(value));
}

int scpi_tq_pow2str(const tq_pow* power, char* text, int32_t room, int32_t* length) {
  // The 1 is neither of the flags scpi_tq_pow2strf tests (4 and 8), which leaves the UNIT:POWer
  // unit and six decimals.
  return scpi_tq_pow2strf(power, text, room, length, 1);
}

int scpi_chararray2str(const char* value, char* text, int32_t room, int32_t* length) {
  // A null text answers a pair of quotes with nothing between. The reply needs three bytes beyond
  // the content: abc takes room 6.
  if (value == nullptr) value = "";
  return formatReply(text, room, length, "\"%s\"", value);
}
