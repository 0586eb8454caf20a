// SCPI error numbers of the whole firmware, by name, and the one list that
// describes them.
//
// Every layer from the frame up returns 0 for success or one of these
// negative numbers, so the list lives here, below the SCPI engine, and
// depends on nothing. The engine's reply texts and look-ups
// (scpi/scpi_codes.h) are generated from the same list.
//
// Two tables: the SCPI error numbers, and the device's extended codes
// -(k * 65536 + 200), an Execution error (-200) carrying the device reason k
// in bits 16 to 27 of its magnitude.
#pragma once

#include <cstdint>

// X(name, code, text), in table order. The order matters: the text search
// runs through the rows in this order.
#define SCPI_ERROR_LIST(X)                                   \
  X(NONE, 0, "No error")                                     \
  X(COMMAND, -100, "Command error")                          \
  X(PARAMETER_NOT_ALLOWED, -108, "Parameter not allowed")    \
  X(MISSING_PARAMETER, -109, "Missing parameter")            \
  X(UNDEFINED_HEADER, -113, "Undefined header")              \
  X(INVALID_SUFFIX, -131, "Invalid suffix")                  \
  X(EXECUTION, -200, "Execution error")                      \
  X(SETTINGS_CONFLICT, -221, "Settings conflict")            \
  X(DATA_OUT_OF_RANGE, -222, "Data out of range")            \
  X(TOO_MUCH_DATA, -223, "Too much data")                    \
  X(ILLEGAL_PARAMETER_VALUE, -224, "Illegal parameter value") \
  X(DATA_STALE, -230, "Data corrupt or stale")              \
  X(HARDWARE, -240, "Hardware error")                        \
  X(OUT_OF_MEMORY, -321, "Out of memory")                    \
  X(LISTS_NOT_SAME_LENGTH, -226, "Lists not same length")    \
  X(QUEUE_OVERFLOW, -350, "Queue overflow")                  \
  X(TIME_OUT, -365, "Time out error")                        \
  X(QUERY, -400, "Query error")                              \
  X(QUERY_INTERRUPTED, -410, "Query INTERRUPTED")            \
  X(QUERY_UNTERMINATED, -420, "Query UNTERMINATED")

// X(name, k, detail text): the extended code is -(k * 65536 + 200).
#define ATE_ERROR_LIST(X)                                   \
  X(NO_MEASUREMENT_RUNNING, 1, "No measurement running")    \
  X(NO_SIGNAL_DETECTED, 2, "No signal detected")            \
  X(NO_VALID_BEAT_DETECTED, 3, "No valid beat detected")    \
  X(LOCK_FAILED, 4, "Lock failed")                          \
  X(MEASUREMENT_FAILED, 5, "Measurement failed")            \
  X(TIMEOUT, 6, "Timeout")

// Extended code of device reason k (1 to 4095).
constexpr int32_t scpi_extendedErrorCode(int32_t k) { return -(k * 65536 + 200); }

// SCPI_ERROR_NONE = 0, SCPI_ERROR_UNDEFINED_HEADER = -113, ...
enum : int32_t {
#define SCPI_CODES_ENUM_ROW(name, code, text) SCPI_ERROR_##name = (code),
  SCPI_ERROR_LIST(SCPI_CODES_ENUM_ROW)
#undef SCPI_CODES_ENUM_ROW
};

// ATE_ERROR_NO_MEASUREMENT_RUNNING = -65736, ..., ATE_ERROR_TIMEOUT = -393416.
enum : int32_t {
#define SCPI_CODES_ATE_ENUM_ROW(name, k, text) ATE_ERROR_##name = scpi_extendedErrorCode(k),
  ATE_ERROR_LIST(SCPI_CODES_ATE_ENUM_ROW)
#undef SCPI_CODES_ATE_ENUM_ROW
};

// Bits 16 to 27 of an error code's magnitude: the device reason k.
constexpr uint32_t SCPI_ERROR_REASON_MASK = 0x0FFF0000u;

// Numbers the firmware answers that the text table does not list (they read
// with empty quotes in SYSTem:ERRor?).
constexpr int32_t SCPI_ERROR_HARDWARE_MISSING = -241;  // the unit lacks the board
