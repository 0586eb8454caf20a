/*
 * Fills, prints and searches the synthesizer table, which holds a ratio and a loop-filter code per
 * VCO frequency. Loading tries the semicolon-separated file first, and a failure there brings in
 * the built-in table while the error is still returned. Each load path clears the whole record
 * before filling it, so rows and cells that are not written read as zero. Look-up works on the
 * count and row order that loading left behind, so the table must be loaded before a point is
 * asked for.
 */
#include "hardware/TQSG2040_DDS_LUT.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frame/scpi_errors.h"
#include "frame/tqcsv.h"
#include "frame/tqdebug.h"

// Rows must stay in ascending frequency, because the look-up takes the last row that is not above
// the request. The first row means 3 GHz / 4 = 750 MHz, and 750 / 2.86 gives about 262.2 MHz from
// the AD9910.
const SynthesizerLutRow DDS_DIV_LUT_DEFAULT[DDS_DIV_LUT_DEFAULT_LEN] = {
    {3'000'000'000, 2.86f, 70},  {3'047'000'000, 2.86f, 71},  {3'073'000'000, 2.84f, 72},
    {3'143'000'000, 2.89f, 73},  {3'157'000'000, 3.40f, 90},  {3'239'000'000, 2.89f, 76},
    {3'241'000'000, 2.80f, 78},  {3'244'000'000, 2.80f, 78},  {3'280'000'000, 2.86f, 78},
    {3'317'000'000, 2.60f, 78},  {3'364'000'000, 2.55f, 78},  {3'394'000'000, 2.60f, 78},
    {3'423'000'000, 3.40f, 120}, {3'447'000'000, 3.30f, 119}, {3'521'000'000, 3.50f, 130},
    {3'550'000'000, 3.40f, 130}, {3'639'000'000, 3.20f, 110}, {3'738'000'000, 3.30f, 120},
    {3'858'000'000, 3.35f, 120}, {3'978'000'000, 3.20f, 120}, {4'164'000'000, 3.30f, 160},
    {4'265'000'000, 3.40f, 170}, {4'295'000'000, 3.40f, 140}, {4'408'000'000, 3.50f, 140},
    {4'442'000'000, 3.20f, 160}, {4'480'000'000, 3.40f, 180}, {4'557'000'000, 3.60f, 175},
    {4'620'000'000, 3.65f, 190}, {4'692'000'000, 3.80f, 160}, {4'730'000'000, 3.60f, 220},
    {4'760'000'000, 3.50f, 190}, {4'800'000'004, 3.40f, 150}, {4'826'000'000, 3.50f, 150},
    {4'895'000'000, 3.50f, 60},  {4'938'000'000, 2.60f, 0},   {5'119'000'000, 2.70f, 150},
    {5'159'000'000, 2.70f, 170}, {5'351'000'000, 2.50f, 230}, {5'367'000'000, 2.55f, 235},
    {5'390'000'000, 2.60f, 220}, {5'530'000'000, 2.55f, 230}, {5'590'000'000, 2.50f, 230},
    {5'659'000'000, 2.60f, 240}, {5'710'000'000, 2.50f, 240}, {5'779'000'000, 2.60f, 245},
    {5'920'000'000, 2.40f, 240}, {6'020'000'000, 2.40f, 255},
};

namespace {

void clear(SynthesizerLutRecord* table) { std::memset(static_cast<void*>(table), 0, sizeof *table); }

// Saturating truncation of a frequency read as a floating-point number.
uint64_t toFrequency(double hz) {
  // The negated test also catches NaN, which compares false with everything.
  if (!(hz > 0.0)) return 0;
  // The literal rounds to 2^64 as a double, so whatever passes this test fits the cast below.
  if (hz >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(hz);
}

uint64_t parseFrequency(const char* text) {
  // Without this branch "3E9" would read as 3, since strtoull stops at the letter. Plain digits
  // stay in integer arithmetic and so keep full 64-bit precision.
  if (std::strpbrk(text, "Ee")) return toFrequency(std::strtod(text, nullptr));
  return std::strtoull(text, nullptr, 10);
}

uint32_t parseLoopFilter(const char* text) {
  const unsigned long long v = std::strtoull(text, nullptr, 10);
  // Clamped instead of cut to 32 bits, so 4294967296 becomes 4294967295 and not 0.
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

}  // namespace

int32_t TQSG2040_DDS_LUT_loadCsvLut(SynthesizerLutRecord* table, const char* path) {
  clear(table);
  tqcsv_reader reader;
  if (tqcsv_open(&reader, path, ';') != 0) {
    tqcsv_close(&reader);
    return SCPI_ERROR_EXECUTION;
  }
  const char* text = nullptr;
  int32_t row = 0, column = 0;
  int32_t result = 0;
  while (tqcsv_getCellAndItsIndex(&reader, &text, &row, &column)) {
    if (row == 0) continue;  // header
    // Row 0 is the header, so row 1000 is the last one that fits, in rows[999].
    if (row > static_cast<int32_t>(SYNTHESIZER_LUT_ROWS_MAX)) {
      printd("TQSG2040_DDS_LUT_load(): LUT is too long! Max. %d entries.\n",
             static_cast<int>(SYNTHESIZER_LUT_ROWS_MAX));
      clear(table);
      result = SCPI_ERROR_EXECUTION;
      break;
    }
    SynthesizerLutRow& r = table->rows[row - 1];
    if (column == 0) r.frequency = parseFrequency(text);
    if (column == 1) r.ratio = std::strtof(text, nullptr);
    if (column == 2) r.loopFilter = parseLoopFilter(text);
    // Set again at each cell, so the count ends at the row number of the last cell read.
    table->count = static_cast<uint32_t>(row);
  }
  tqcsv_close(&reader);
  return result;
}

void TQSG2040_DDS_LUT_loadDefaultLut(SynthesizerLutRecord* table) {
  clear(table);
  std::memcpy(table->rows, DDS_DIV_LUT_DEFAULT, sizeof DDS_DIV_LUT_DEFAULT);
  table->count = DDS_DIV_LUT_DEFAULT_LEN;
}

int32_t TQSG2040_DDS_LUT_load(SynthesizerLutRecord* table, const char* path) {
  if (TQSG2040_DDS_LUT_loadCsvLut(table, path) == 0) {
    TQSG2040_DDS_LUT_print(table);
    return 0;
  }
  // The failed read left the table empty; the built-in rows make it usable, and the error still
  // tells the caller that the file was not taken.
  printd("TQSG2040_DDS_LUT_load(): failed loading CSV LUT, falling back to default LUT\n");
  TQSG2040_DDS_LUT_loadDefaultLut(table);
  return SCPI_ERROR_EXECUTION;
}

void TQSG2040_DDS_LUT_print(const SynthesizerLutRecord* table) {
  for (uint32_t i = 0; i < table->count && i < SYNTHESIZER_LUT_ROWS_MAX; ++i) {
    const SynthesizerLutRow& r = table->rows[i];
    printd("%lld,%f,%u\n", static_cast<long long>(r.frequency), static_cast<double>(r.ratio), r.loopFilter);
  }
}

uint32_t TQSG2040_DDS_LUT_getPoint(const SynthesizerLutRecord* table, uint64_t frequency) {
  uint32_t point = 0;
  const uint32_t n = table->count < SYNTHESIZER_LUT_ROWS_MAX ? table->count : SYNTHESIZER_LUT_ROWS_MAX;
  // Scans to the end without an early exit: 3,100,000,000 matches rows 0, 1 and 2 and gives 2.
  for (uint32_t i = 0; i < n; ++i) {
    if (table->rows[i].frequency <= frequency) point = i;
  }
  return point;
}
