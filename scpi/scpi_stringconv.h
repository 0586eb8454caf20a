// Conversion between SCPI parameter/reply text and values.
//
// Parameter converters: NUL-terminated text in (a unit suffix is cut off in
// place), value out through a pointer; 0 or an error number: -224 malformed,
// -131 unknown suffix, -222 out of range (beyond 9.9E37 for every number).
//
// Reply formatters: destination, its room in bytes (terminator included) and
// an optional length out. They answer 0 and the number of characters written,
// or -400 with length 0 when text and terminator do not fit (nothing is
// written beyond `room`; the destination then holds an empty text when room
// allows it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/tqtypes.h"
#include "scpi/scpi_suffix.h"
#include "scpi/scpi_units.h"

// Flags of the double and time formatters.
constexpr uint32_t SCPI_FORMAT_FIXED = 1;  // "%.9lf", else "%lE"
// Flags of scpi_tq_pow2strf.
constexpr uint32_t SCPI_FORMAT_POW_2DECIMALS = 4;  // "%.2f", else "%f"
constexpr uint32_t SCPI_FORMAT_POW_DBM = 8;        // the dBm value, not in the UNIT:POWer unit
// Flag of scpi_str2tq_pow: a value without a suffix is in dBm whatever
// UNIT:POWer selects (commands from the front-panel link).
constexpr uint32_t SCPI_POW_FLAG_DBM = SCPI_SUFFIX_FLAG_BASE_UNIT;

// ---- parameters ----

int scpi_str2double(const char* text, double* value);
// With the suffixes of `table`; the value in the table's base unit.
int scpi_str2double_unit(char* text, double* value, const scpi_unit_table* table);
int scpi_str2float(const char* text, float* value);
// Rounded half away from zero, then saturated to the type's limits; a negative
// value gives 0 for the unsigned conversion.
int scpi_str2int(const char* text, int32_t* value);
int scpi_str2uint(const char* text, uint32_t* value);
// ON -> 1, OFF -> 0, else the integer conversion: non-zero -> 1 (0.4 -> 0).
int scpi_str2bool(const char* text, int* flag);
// Hz, kHz, MHz, GHz; exact to 2^-64 Hz.
int scpi_str2tq_freq(char* text, tq_freq* value);
// s, ms, us, ns, ps; seconds.
int scpi_str2tq_time(char* text, tq_time* value);
// rad or deg; radians. A null result gives -200.
int scpi_str2tq_angle(char* text, double* value);
// No unit, PCT (10^-2) or PPM (10^-6).
int scpi_str2ratio(char* text, double* value);
// Any power unit (W, V, A and their decibels into 50 ohm); dBm. A value
// without a suffix is in the UNIT:POWer unit unless SCPI_POW_FLAG_DBM is set.
// Zero or negative linear values give -222.
int scpi_str2tq_pow(char* text, tq_pow* value, uint32_t flags);
// String data: the whole text (blanks around it aside) is one string in '"'
// or '\'' quotes, a doubled quote inside standing for one. `result` points at
// the content, unescaped in place and NUL-terminated. -224 when the text is
// not exactly one string (no quotes, unclosed, text before or behind it) or
// the string is empty; the text is then unchanged.
int scpi_str2chararray(char* text, char** result);

// ---- replies ----

int scpi_double2strf(double value, char* text, int32_t room, int32_t* length, uint32_t flags);
int scpi_double2str(double value, char* text, int32_t room, int32_t* length);
int scpi_float2str(float value, char* text, int32_t room, int32_t* length);
// Radians, "%.9lf"; a null angle gives -400.
int scpi_tq_angle2str(const double* angle, char* text, int32_t room, int32_t* length);
// A null time gives "0.0".
int scpi_tq_time2strf(const tq_time* time, char* text, int32_t room, int32_t* length, uint32_t flags);
int scpi_tq_time2str(const tq_time* time, char* text, int32_t room, int32_t* length);
// Integer part, '.', 20 truncated decimals; a negative value as '-' and its
// magnitude ("-0.50000000000000000000"). A null frequency gives -400.
int scpi_tq_freq2str(const tq_freq* freq, char* text, int32_t room, int32_t* length);
int scpi_bool2str(int value, char* text, int32_t room, int32_t* length);
int scpi_uint2str(uint32_t value, char* text, int32_t room, int32_t* length);
int scpi_int2str(int32_t value, char* text, int32_t room, int32_t* length);
// A null power gives "0".
int scpi_tq_pow2strf(const tq_pow* power, char* text, int32_t room, int32_t* length, uint32_t flags);
// In the UNIT:POWer unit, "%f".
int scpi_tq_pow2str(const tq_pow* power, char* text, int32_t room, int32_t* length);
// The text in double quotes, unescaped.
int scpi_chararray2str(const char* value, char* text, int32_t room, int32_t* length);
