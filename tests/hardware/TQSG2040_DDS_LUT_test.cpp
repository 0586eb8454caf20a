/*
 * Loads the synthesizer's lookup table from semicolon-separated text in a temporary root and looks
 * rows up in it. A load either takes the file's rows or returns -200 and leaves the 47 built-in
 * rows. The later tests work on those built-in rows without a file, first by index and then
 * through the lookup by frequency.
 */
#include "hardware/TQSG2040_DDS_LUT.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/test_support.h"

namespace {

constexpr char kPath[] = "/tolvane/dev/tqsg2040_dds_lut.csv";

// Row i holds 3 GHz + i Hz, so the last frequency tells how many rows were read. The loop filter
// wraps to stay in a byte: row 1000 gets 1000 % 256 = 232.
std::string rows(int n) {
  std::string text = "freq;ratio;lf\n";
  for (int i = 1; i <= n; ++i) text += std::to_string(3'000'000'000LL + i) + ";2.5;" + std::to_string(i % 256) + "\n";
  return text;
}

struct LoadRow {
  const char* name;
  std::string file;  // empty: no file
  int32_t result;
  uint32_t count;
  SynthesizerLutRow first;
  SynthesizerLutRow last;
};

TEST(SynthesizerLut, LoadsFileRowsOrFallsBack) {
  const SynthesizerLutRow builtinFirst = DDS_DIV_LUT_DEFAULT[0];
  const SynthesizerLutRow builtinLast = DDS_DIV_LUT_DEFAULT[46];
  const LoadRow cases[] = {
      {"two rows, exponent and exact digits, fourth cell ignored",
       "f;r;l\n4.8e9;3.5;150;junk\n4800000004;3.4;151\n", 0, 2, {4'800'000'000, 3.5f, 150}, {4'800'000'004, 3.4f, 151}},
      {"bad cells read as far as they go", "f;r;l\nabc;x;7z\n12;2.5q;\n", 0, 2, {0, 0.0f, 7}, {12, 2.5f, 0}},
      {"header only: empty table", "f;r;l\n", 0, 0, {}, {}},
      {"1000 rows load", rows(1000), 0, 1000, {3'000'000'001, 2.5f, 1}, {3'000'001'000, 2.5f, 1000 % 256}},
      {"1001 rows fall back", rows(1001), -200, 47, builtinFirst, builtinLast},
      {"missing file falls back", "", -200, 47, builtinFirst, builtinLast},
  };
  for (const LoadRow& c : cases) {
    SCOPED_TRACE(c.name);
    dfwtest::TempRoot root;
    if (!c.file.empty()) root.write(kPath, c.file);
    auto table = std::make_unique<SynthesizerLutRecord>();
    // A previous, longer table: its rows must not survive the reload.
    for (auto& r : table->rows) r = {1, 1.0f, 1};
    table->count = SYNTHESIZER_LUT_ROWS_MAX;
    EXPECT_EQ(TQSG2040_DDS_LUT_load(table.get(), kPath), c.result);
    // Stops on a mismatch, because the count is used as an index below.
    ASSERT_EQ(table->count, c.count);
    // With a count of 0, count - 1 would wrap round and index far outside the table.
    if (c.count) {
      EXPECT_EQ(table->rows[0].frequency, c.first.frequency);
      EXPECT_EQ(table->rows[0].ratio, c.first.ratio);
      EXPECT_EQ(table->rows[0].loopFilter, c.first.loopFilter);
      EXPECT_EQ(table->rows[c.count - 1].frequency, c.last.frequency);
      EXPECT_EQ(table->rows[c.count - 1].loopFilter, c.last.loopFilter);
    }
    // A full table has no row at index count.
    if (c.count < SYNTHESIZER_LUT_ROWS_MAX) {
      EXPECT_EQ(table->rows[c.count].frequency, 0u) << "old rows cleared";
      EXPECT_EQ(table->rows[SYNTHESIZER_LUT_ROWS_MAX - 1].ratio, 0.0f);
    }
  }
}

TEST(SynthesizerLut, BuiltInTableSpotChecks) {
  EXPECT_EQ(DDS_DIV_LUT_DEFAULT[31].frequency, 4'800'000'004u);
  EXPECT_EQ(DDS_DIV_LUT_DEFAULT[34].loopFilter, 0u);
  EXPECT_EQ(DDS_DIV_LUT_DEFAULT[46].frequency, 6'020'000'000u);
}

// A row serves from its own frequency up to 1 Hz below the next: 3,046,999,999 Hz still gives row
// 0, 3,047,000,000 Hz gives row 1. Frequencies below the first row also get row 0.
TEST(SynthesizerLut, PointIsTheLastRowNotAbove) {
  auto table = std::make_unique<SynthesizerLutRecord>();
  TQSG2040_DDS_LUT_loadDefaultLut(table.get());
  struct Row {
    uint64_t f;
    uint32_t point;
  };
  const Row rows[] = {{1, 0}, {3'000'000'000, 0}, {3'046'999'999, 0}, {3'047'000'000, 1},
                      {4'800'000'003, 30}, {4'800'000'004, 31}, {9'000'000'000, 46}};
  for (const Row& r : rows) EXPECT_EQ(TQSG2040_DDS_LUT_getPoint(table.get(), r.f), r.point) << r.f;
  table->count = 0;
  EXPECT_EQ(TQSG2040_DDS_LUT_getPoint(table.get(), 5'000'000'000), 0u);
  // The other built-in rows are still in memory; the count alone keeps the search off them.
  table->count = 1;
  EXPECT_EQ(TQSG2040_DDS_LUT_getPoint(table.get(), 5'000'000'000), 0u) << "one row serves every frequency";
}

}  // namespace
