/*
 * Checks a pull-style CSV reader by writing small tables into a temporary root and comparing the
 * cells it hands out, each with its row and column, against an expected list. The table-driven
 * test sends each input through one helper that opens the reader, drains it, asks once more after
 * the end and closes it. The other tests cover an open that fails, after which reading and closing
 * must still work, and the state the reader record holds once a table is used up.
 */
#include "frame/tqcsv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

struct Cell {
  std::string text;
  int32_t row, column;
  bool operator==(const Cell&) const = default;
};

// GoogleTest prints a Cell through this operator when a comparison fails. The quotes make an empty
// cell visible, as in ""@0,1.
std::ostream& operator<<(std::ostream& os, const Cell& c) {
  return os << '"' << c.text << "\"@" << c.row << ',' << c.column;
}

constexpr const char* kPath = "/tolvane/dev/table.csv";

// Reads every cell of a table, then checks that the end stays the end.
std::vector<Cell> readAll(const dfwtest::TempRoot& root, const std::string& content, char separator) {
  root.write(kPath, content);
  tqcsv_reader reader;
  // ASSERT_EQ needs a function that returns void, so a failed open is only recorded here and the
  // reading goes on.
  EXPECT_EQ(tqcsv_open(&reader, kPath, separator), 0);
  std::vector<Cell> cells;
  const char* text = nullptr;
  int32_t row = -1, column = -1;
  while (tqcsv_getCellAndItsIndex(&reader, &text, &row, &column) == 1) {
    // The text is copied into the Cell, so the later comparison does not depend on how long the
    // reader's pointer stays valid.
    cells.push_back({text, row, column});
    // Ends the loop at 1001 cells, so a reader that never reports the end fails the comparison
    // instead of hanging the test.
    if (cells.size() > 1000) break;
  }
  text = "unchanged";
  EXPECT_EQ(tqcsv_getCell(&reader, &text), 0);
  EXPECT_STREQ(text, "unchanged");
  tqcsv_close(&reader);
  return cells;
}

struct Row {
  const char* name;
  std::string content;
  char separator;
  std::vector<Cell> expected;
};

// With 499 characters before it, the next character decides the case: a B opens a second piece,
// while a lone line feed must add neither a cell nor a row, which leaves x in row 1.
const std::string kLongCell(499, 'A');

TEST(TqCsv, Tables) {
  const Row rows[] = {
      {"two lines", "a;b;c\n1;2;3\n", ';',
       {{"a", 0, 0}, {"b", 0, 1}, {"c", 0, 2}, {"1", 1, 0}, {"2", 1, 1}, {"3", 1, 2}}},
      {"blank lines are skipped", "\na;b\n\n \t \r\n1;2\n\n", ';',
       {{"a", 0, 0}, {"b", 0, 1}, {"1", 1, 0}, {"2", 1, 1}}},
      {"CR LF", "a;b\r\n1;2\r\n", ';', {{"a", 0, 0}, {"b", 0, 1}, {"1", 1, 0}, {"2", 1, 1}}},
      {"blanks around cells", "  x ;\ty  z\t; w\n", ';', {{"x", 0, 0}, {"y  z", 0, 1}, {"w", 0, 2}}},
      {"empty cells", "a;;b\n;c\n", ';',
       {{"a", 0, 0}, {"", 0, 1}, {"b", 0, 2}, {"", 1, 0}, {"c", 1, 1}}},
      {"blank cell", "a; ;b\n", ';', {{"a", 0, 0}, {"", 0, 1}, {"b", 0, 2}}},
      {"separator at line end", "a;b;\n1\n", ';', {{"a", 0, 0}, {"b", 0, 1}, {"", 0, 2}, {"1", 1, 0}}},
      {"separator at line end with CR LF", "a;\r\n", ';', {{"a", 0, 0}, {"", 0, 1}}},
      {"last line without line feed", "a;b\n1;2;3", ';',
       {{"a", 0, 0}, {"b", 0, 1}, {"1", 1, 0}, {"2", 1, 1}, {"3", 1, 2}}},
      {"tab separator keeps empty cells", "a\t\tb\n", '\t', {{"a", 0, 0}, {"", 0, 1}, {"b", 0, 2}}},
      {"comma separator", "1.5,2.5\n", ',', {{"1.5", 0, 0}, {"2.5", 0, 1}}},
      // 499 characters per piece: the second piece continues row 0 from column 0.
      {"long line in pieces", kLongCell + "B;c\nx\n", ';',
       {{kLongCell, 0, 0}, {"B", 0, 0}, {"c", 0, 1}, {"x", 1, 0}}},
      {"exactly 499 characters then LF", kLongCell + "\nx\n", ';', {{kLongCell, 0, 0}, {"x", 1, 0}}},
      {"empty file", "", ';', {}},
      {"only blank lines", "\n \r\n\t\n", ';', {}},
  };
  for (const Row& r : rows) {
    dfwtest::TempRoot root;
    EXPECT_EQ(readAll(root, r.content, r.separator), r.expected) << r.name;
  }
}

TEST(TqCsv, MissingFileIsAnEmptyTable) {
  dfwtest::TempRoot root;
  tqcsv_reader reader;
  EXPECT_EQ(tqcsv_open(&reader, "/tolvane/dev/none.csv", ';'), -1);
  const char* text = "unchanged";
  EXPECT_EQ(tqcsv_getCell(&reader, &text), 0);
  EXPECT_EQ(tqcsv_getCell(&reader, &text), 0);
  EXPECT_STREQ(text, "unchanged");
  tqcsv_close(&reader);
}

// A separator that the cell scan cannot stop at is refused like a missing file.
TEST(TqCsv, UnusableSeparatorIsAnEmptyTable) {
  dfwtest::TempRoot root;
  // The file exists and has cells, so the -1 and the empty table below can only come from the
  // separator.
  root.write(kPath, "a;b\nc;d\n");
  for (const char separator : {'\0', '\n', '\r'}) {
    tqcsv_reader reader;
    EXPECT_EQ(tqcsv_open(&reader, kPath, separator), -1);
    const char* text = "unchanged";
    EXPECT_EQ(tqcsv_getCell(&reader, &text), 0);
    EXPECT_STREQ(text, "unchanged");
    tqcsv_close(&reader);
  }
}

TEST(TqCsv, RowCountAtTheEndAndIndexOutputsAreOptional) {
  dfwtest::TempRoot root;
  root.write(kPath, "a\n\nb;c\nd\n");
  tqcsv_reader reader;
  ASSERT_EQ(tqcsv_open(&reader, kPath, ';'), 0);
  const char* text = nullptr;
  int32_t column = -1;
  ASSERT_EQ(tqcsv_getCellAndItsIndex(&reader, &text, nullptr, &column), 1);
  EXPECT_STREQ(text, "a");
  // Starts at 1 because the first cell was already taken above.
  int n = 1;
  while (tqcsv_getCell(&reader, &text) == 1) ++n;
  EXPECT_EQ(n, 4);
  // The rows are "a", "b;c" and "d"; the blank line between them is not counted.
  EXPECT_EQ(reader.rowCount, 3);
  tqcsv_close(&reader);
  EXPECT_EQ(reader.file, nullptr);
  tqcsv_close(&reader);  // a second close does nothing
}

}  // namespace
