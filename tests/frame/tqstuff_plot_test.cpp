#include "frame/tqstuff_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "frame/tqdebug.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs f with debug output on (or off) and a terminal width (negative: the
// real one of standard output, which is a file while captured); answers what
// it printed.
std::string captured(int width, const std::function<void()>& f, bool debug = true) {
  int wasEnabled = debugEnabled;
  debugEnabled = debug ? 1 : 0;
  tqstuff_testSetTerminalWidth(width);
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  tqstuff_testSetTerminalWidth(-1);
  debugEnabled = wasEnabled;
  return out;
}

std::string repeat(const char* unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    out.push_back(text.substr(start, lf - start));
  EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
  return out;
}

// Characters (code points) of a UTF-8 line.
size_t columns(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(TqstuffBoxes, FrameLinesAreAsWideAsTheTerminal) {
  struct Row {
    int width;
    void (*print)();
    std::string want;
  } rows[] = {
      {80, tqstuff_printBoxStart, "┌" + repeat("─", 78) + "┐\n"},
      {80, tqstuff_printBoxMiddle, "├" + repeat("─", 78) + "┤\n"},
      {80, tqstuff_printBoxStop, "└" + repeat("─", 78) + "┘\n"},
      {3, tqstuff_printBoxStart, "┌─┐\n"},
      {2, tqstuff_printBoxMiddle, "├┤\n"},
      {0, tqstuff_printBoxStop, "└┘\n"},
      {300, tqstuff_printBoxStart, "┌" + repeat("─", 298) + "┐\n"},  // more than one print chunk
  };
  for (const Row& r : rows) EXPECT_EQ(captured(r.width, r.print), r.want) << "width " << r.width;
}

TEST(TqstuffBoxes, SeparatorLine) {
  EXPECT_EQ(captured(80, [] { tqstuff_printLine('='); }), std::string(80, '=') + "\n");
  EXPECT_EQ(captured(1000, [] { tqstuff_printLine('#'); }), std::string(1000, '#') + "\n");
  EXPECT_EQ(captured(0, [] { tqstuff_printLine('='); }), "\n");
}

TEST(TqstuffBoxes, NoTerminalPrintsOnlyCornersAndNoPlots) {
  const double d[3] = {0, 1, 2};
  const uint16_t a[3] = {0, 1, 2};
  EXPECT_EQ(captured(-1, tqstuff_printBoxStart), "┌┐\n");
  EXPECT_EQ(captured(-1, [] { tqstuff_printLine('-'); }), "\n");
  EXPECT_EQ(captured(-1, [&] { tqstuff_plotDouble(d, 3, 0, 2, 4); }), "");
  EXPECT_EQ(captured(-1, [&] { tqstuff_plotADC2(a, a, 3, 0, 2, 0, 1, 4); }), "");
}

TEST(TqstuffBoxes, DebugOffPrintsNothing) {
  const double d[3] = {0, 1, 2};
  const uint16_t a[3] = {0, 1, 2};
  const std::function<void()> calls[] = {
      tqstuff_printBoxStart,
      tqstuff_printBoxMiddle,
      tqstuff_printBoxStop,
      [] { tqstuff_printLine('='); },
      [&] { tqstuff_plotDouble(d, 3, 0, 2, 4); },
      [&] { tqstuff_plotDouble2(d, d, 3, 0, 2, 4); },
      [&] { tqstuff_plotADC(a, 3, 0, 2, 0, 1, 4); },
      [&] { tqstuff_plotADC2(a, a, 3, 0, 2, 0, 1, 4); },
  };
  for (const auto& f : calls) EXPECT_EQ(captured(80, f, /*debug=*/false), "");
}

// Golden plot, 12 columns (10 plot columns, one sample each), 4 rows over
// [-1, 1]: the zero line is row 2; beyond the range means the top or bottom
// row; NaN is not drawn.
TEST(TqstuffPlot, DoublesGolden) {
  const double d[10] = {-1, -0.5, 0, 0.5, 0.99, 2, -2, kNaN, 0.25, -0.75};
  const std::string want =
      "│    -1.0 to +1.0    |  *** channel 1\n"
      "┌──────────┐\n"
      "│   ***    │\n"
      "│--*-----*-│\n"
      "│ *        │\n"
      "│*     *  *│\n"
      "└──────────┘\n";
  EXPECT_EQ(captured(12, [&] { tqstuff_plotDouble(d, 10, -1, 1, 4); }), want);
}

// Two traces; channel 1 wins where both fall into one row. 20 samples over 10
// columns: column x shows sample 2x.
TEST(TqstuffPlot, TwoDoubleTracesGolden) {
  std::vector<double> a(20), b(20);
  for (int i = 0; i < 20; ++i) {
    a[i] = (i / 2) % 3;          // rows 0, 1, 2 repeating
    b[i] = i < 10 ? 2.0 : kNaN;  // row 2, then not drawn
  }
  const std::string want =
      "│    +0.0 to +3.0    |  *** channel 1    +++ channel 2\n"
      "┌──────────┐\n"
      "│          │\n"
      "│++*++*  * │\n"
      "│ *  *  *  │\n"
      "│*--*--*--*│\n"
      "└──────────┘\n";
  EXPECT_EQ(captured(12, [&] { tqstuff_plotDouble2(a.data(), b.data(), 20, 0, 3, 4); }), want);
}

// ADC codes: zero line at code 32768; frame, header, middle, rows, frame.
TEST(TqstuffPlot, AdcGolden) {
  const uint16_t d[6] = {0, 65535, 32768, 40000, 10000, 60000};
  const std::string want =
      "┌──────┐\n"
      "│    0ADC (-0.8V)  to  65535ADC (0.8V)    |  *** channel 1\n"
      "├──────┤\n"
      "│-***-*│\n"
      "│*   * │\n"
      "└──────┘\n";
  EXPECT_EQ(captured(8, [&] { tqstuff_plotADC(d, 6, 0, 65535, -0.8, 0.7999755859375, 2); }), want);

  const uint16_t e[6] = {0, 0, 0, 65535, 65535, 65535};
  const std::string want2 =
      "┌──────┐\n"
      "│    0ADC (-0.8V)  to  65535ADC (0.8V)    |  *** channel 1    +++ channel 2\n"
      "├──────┤\n"
      "│-***+*│\n"
      "│*++ * │\n"
      "└──────┘\n";
  EXPECT_EQ(captured(8, [&] { tqstuff_plotADC2(d, e, 6, 0, 65535, -0.8, 0.7999755859375, 2); }), want2);
}

// At 80 columns every line of a plot is 80 columns wide except the header,
// every row has 78 plot columns between its bars.
TEST(TqstuffPlot, EightyColumns) {
  std::vector<double> d(1000);
  std::vector<uint16_t> a(1000);
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = std::sin(i * 0.05) * 1.5;
    a[i] = static_cast<uint16_t>(i * 65);
  }
  struct Row {
    const char* name;
    std::function<void()> plot;
    size_t firstRowLine;  // index of the first plot row in the output
  } rows[] = {
      {"double", [&] { tqstuff_plotDouble(d.data(), d.size(), -1, 1, 16); }, 2},
      {"double2", [&] { tqstuff_plotDouble2(d.data(), d.data(), d.size(), -1, 1, 16); }, 2},
      {"adc", [&] { tqstuff_plotADC(a.data(), a.size(), 0, 65535, -0.8, 0.8, 16); }, 3},
      {"adc2", [&] { tqstuff_plotADC2(a.data(), a.data(), a.size(), 0, 65535, -0.8, 0.8, 16); }, 3},
  };
  for (const Row& r : rows) {
    std::vector<std::string> out = lines(captured(80, r.plot));
    ASSERT_EQ(out.size(), r.firstRowLine + 16 + 1) << r.name;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].find("channel 1") != std::string::npos) continue;  // header
      EXPECT_EQ(columns(out[i]), 80u) << r.name << " line " << i;
    }
    for (size_t i = r.firstRowLine; i < r.firstRowLine + 16; ++i) {
      ASSERT_EQ(out[i].rfind("│", 0), 0u) << r.name;
      EXPECT_EQ(out[i].substr(3, out[i].size() - 6).size(), 78u) << r.name << " line " << i;
    }
  }
}

// A single value plotted in 4 rows over 8 columns: the row that holds the marks.
struct RangeRow {
  double value;
  double low, high;
  int markRow;  // -1: no mark (NaN)
  int zeroRow;  // -1: no zero line
};

void runRangeRow(const RangeRow& r) {
  const double d[1] = {r.value};
  std::vector<std::string> out = lines(captured(10, [&] { tqstuff_plotDouble(d, 1, r.low, r.high, 4); }));
  ASSERT_EQ(out.size(), 7u);
  for (int row = 3; row >= 0; --row) {
    const std::string& line = out[2 + (3 - row)];
    std::string want = row == r.markRow ? std::string(8, '*') : std::string(8, row == r.zeroRow ? '-' : ' ');
    EXPECT_EQ(line, "│" + want + "│") << "value " << r.value << " [" << r.low << ", " << r.high << "] row " << row;
  }
}

TEST(TqstuffPlot, ValuesBeyondTheRangeAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  const RangeRow rows[] = {
      {0.5, 0, 1, 2, 0},      {1.0, 0, 1, 3, 0},      {100, 0, 1, 3, 0},      {1e300, 0, 1, 3, 0},
      {inf, 0, 1, 3, 0},      {-0.1, 0, 1, 0, 0},     {-1e300, 0, 1, 0, 0},   {-inf, 0, 1, 0, 0},
      {kNaN, 0, 1, -1, 0},    {5, 10, 20, 0, -1},     {25, 10, 20, 3, -1},    {-5, -20, -10, 3, -1},
      {0.5, 1, 1, 0, -1},     {1.9, 1, 0, 3, -1},     {0, -1e308, 1e308, -1, -1},
      {0.5, kNaN, 1, -1, -1}, {0.5, 0, kNaN, 2, 0},
      {5, 0.1, 10.1, 1, 0},  // zero at row -0.04: truncated toward zero, row 0
  };
  for (const RangeRow& r : rows) runRangeRow(r);
}

TEST(TqstuffPlot, AdcRangeFixUpAndClamping) {
  struct Row {
    uint16_t code, low, high;
    int markRow;  // of 4 rows
    int zeroRow;
  } rows[] = {
      {100, 100, 100, 0, -1},    // high := 101
      {101, 100, 100, 3, -1},    // row 4, limited to 3
      {0, 1000, 2000, 0, -1},    // below the range
      {65535, 1000, 2000, 3, -1},
      {32768, 0, 65535, 2, 2},
      {65535, 65535, 0, 0, 1},   // high := 0: range -65535, upside down
      {0, 65535, 0, 3, 1},
  };
  for (const Row& r : rows) {
    const uint16_t d[1] = {r.code};
    std::vector<std::string> out = lines(captured(10, [&] { tqstuff_plotADC(d, 1, r.low, r.high, 0, 1, 4); }));
    ASSERT_EQ(out.size(), 8u);
    for (int row = 3; row >= 0; --row) {
      std::string want = row == r.markRow ? std::string(8, '*') : std::string(8, row == r.zeroRow ? '-' : ' ');
      EXPECT_EQ(out[3 + (3 - row)], "│" + want + "│") << r.code << " [" << r.low << ", " << r.high << "] row " << row;
    }
  }
}

TEST(TqstuffPlot, NothingForZeroRowsOrPoints) {
  const double d[2] = {0, 1};
  const uint16_t a[2] = {0, 1};
  EXPECT_EQ(captured(80, [&] { tqstuff_plotDouble(d, 0, 0, 1, 4); }), "");
  EXPECT_EQ(captured(80, [&] { tqstuff_plotDouble(d, 2, 0, 1, 0); }), "");
  EXPECT_EQ(captured(80, [&] { tqstuff_plotDouble2(d, d, 0, 0, 1, 4); }), "");
  EXPECT_EQ(captured(80, [&] { tqstuff_plotADC(a, 0, 0, 1, 0, 1, 4); }), "");
  EXPECT_EQ(captured(80, [&] { tqstuff_plotADC2(a, a, 2, 0, 1, 0, 1, 0); }), "");
  EXPECT_EQ(captured(80, [&] { tqstuff_plotDouble(nullptr, 2, 0, 1, 4); }), "");
  EXPECT_EQ(captured(2, [&] { tqstuff_plotDouble(d, 2, 0, 1, 4); }), "");
}

}  // namespace
