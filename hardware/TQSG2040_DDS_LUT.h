// Synthesizer look-up table of the DDS synthesizer board: for each VCO
// frequency, the ratio between the VCO's quarter frequency and the AD9910
// output, and the loop-filter potentiometer code.
//
// File: semicolon-separated, a header line, then one row per line: VCO
// frequency in Hz (decimal digits, or a decimal floating-point number when the
// cell holds 'E' or 'e', truncated), ratio (float), loop-filter code; further
// cells are ignored. Data row n of the file (n = 1 for the line after the
// header) is rows[n - 1]. Malformed numbers read as far as they go (0 when
// nothing). Rows are expected in ascending frequency; nothing checks it.
#pragma once

#include <cstdint>

inline constexpr uint32_t SYNTHESIZER_LUT_ROWS_MAX = 1000;
inline constexpr uint32_t DDS_DIV_LUT_DEFAULT_LEN = 47;

struct SynthesizerLutRow {
  uint64_t frequency;   // VCO frequency, Hz
  float ratio;          // (VCO / 4) / AD9910 output
  uint32_t loopFilter;  // AD8402 wiper code
};

struct SynthesizerLutRecord {
  uint32_t count;  // valid rows, 0..SYNTHESIZER_LUT_ROWS_MAX
  SynthesizerLutRow rows[SYNTHESIZER_LUT_ROWS_MAX];
};

// The built-in table.
extern const SynthesizerLutRow DDS_DIV_LUT_DEFAULT[DDS_DIV_LUT_DEFAULT_LEN];

// Loads the file (logical path). 0 on success (the table printed in debug
// output). Otherwise the built-in table replaces the whole table and the
// answer is SCPI_ERROR_EXECUTION.
int32_t TQSG2040_DDS_LUT_load(SynthesizerLutRecord* table, const char* path);
// Empties the table, then reads the file. 0 at the end of a readable file
// (a header alone gives an empty table); SCPI_ERROR_EXECUTION with an empty
// table when the file cannot be opened or has more than 1000 data rows.
int32_t TQSG2040_DDS_LUT_loadCsvLut(SynthesizerLutRecord* table, const char* path);
// Replaces the whole table with the built-in one.
void TQSG2040_DDS_LUT_loadDefaultLut(SynthesizerLutRecord* table);
// One debug line "frequency,ratio,loop filter" per valid row.
void TQSG2040_DDS_LUT_print(const SynthesizerLutRecord* table);
// Index of the last row whose frequency is not above frequency; 0 when none
// is (the first row serves the frequencies below it) and for an empty table.
uint32_t TQSG2040_DDS_LUT_getPoint(const SynthesizerLutRecord* table, uint64_t frequency);
