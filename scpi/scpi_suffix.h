// Unit suffix look-up of SCPI numeric parameters.
#pragma once

#include <cstdint>

#include "scpi/scpi_units.h"

// Flag of scpi_parseSuffix and the converters: a value without a suffix is in
// the table's first (base) unit whatever default is set. The front-panel link
// sends its powers this way, always in dBm.
constexpr uint32_t SCPI_SUFFIX_FLAG_BASE_UNIT = 8;

// 1 when `suffix` equals the entry name `name` without regard to case.
int scpi_isSuffix(const char* suffix, const char* name);
// 1 for the linear classes (W, V, A and the plain linear units), else 0.
int scpi_isLinearSuffix(const scpi_unit_entry* entry);

// Cuts trailing blanks and the unit suffix (the trailing run of ASCII letters,
// '.' and '/', less a '.' that directly follows a digit) off `text` in place and finds its entry in `table`: without a
// suffix the table's default (unless SCPI_SUFFIX_FLAG_BASE_UNIT) or else its
// first entry. An alias is answered as the entry it names. Answers 0, or -131
// when the table holds no such unit (the text is then left as it was).
int scpi_parseSuffix(char* text, const scpi_unit_table* table, uint32_t flags,
                     const scpi_unit_entry** entry);
// scpi_parseSuffix giving the found unit's exponent and class.
int scpi_getUnitExponent(char* text, int* exponent, uint8_t* unitClass,
                         const scpi_unit_table* table, uint32_t flags);
