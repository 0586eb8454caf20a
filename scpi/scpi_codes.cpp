/*
 * Expands the two shared error lists into text tables and searches them row by row; a null text
 * ends a search, so a list entry with a null text would hide the rows after it.
 */
#include "scpi/scpi_codes.h"

const scpi_error_string scpierr_strings[] = {
#define SCPI_CODES_TEXT_ROW(name, code, text) {(code), (text)},
    SCPI_ERROR_LIST(SCPI_CODES_TEXT_ROW)
#undef SCPI_CODES_TEXT_ROW
    {0, nullptr},
};

// Keyed by the full extended code, so a look-up needs the whole code, not the reason alone.
const scpi_error_string ateerr_strings[] = {
#define SCPI_CODES_ATE_TEXT_ROW(name, k, text) {scpi_extendedErrorCode(k), (text)},
    ATE_ERROR_LIST(SCPI_CODES_ATE_TEXT_ROW)
#undef SCPI_CODES_ATE_TEXT_ROW
    {0, nullptr},
};

const char* scpi_errorText(int32_t code) {
  if (code == 0) return scpierr_strings[0].text;
  // The first row is the 0 row; the end row has no text.
  for (const scpi_error_string* row = scpierr_strings + 1; row->text != nullptr; ++row) {
    if (row->code == code) return row->text;
  }
  return nullptr;
}

const char* scpi_ateErrorText(int32_t code) {
  for (const scpi_error_string* row = ateerr_strings; row->text != nullptr; ++row) {
    if (row->code == code) return row->text;
  }
  return nullptr;
}
