// SCPI error numbers and their reply texts.
//
// The numbers and their names (SCPI_ERROR_*, ATE_ERROR_*) come from the one
// list in frame/scpi_errors.h, which the layers below the SCPI engine include
// directly; this header adds the engine's text tables, generated from the
// same list, and their look-ups.
#pragma once

#include <cstdint>

#include "frame/scpi_errors.h"

struct scpi_error_string {
  int32_t code;
  const char* text;
};

// {code, text} rows in list order, ended by {0, nullptr}.
extern const scpi_error_string scpierr_strings[];
// {extended code, detail text} rows in list order, ended by {0, nullptr}.
extern const scpi_error_string ateerr_strings[];

// Text of a SCPI error number: "No error" for 0, otherwise the first row after
// the first whose code matches; null when the table has none.
const char* scpi_errorText(int32_t code);
// Detail text of a full extended code; null when the table has none.
const char* scpi_ateErrorText(int32_t code);
