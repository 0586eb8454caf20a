/*
 * Draws box lines and character plots of sampled signals on the debug console, with the text built
 * in small stack buffers and sent through printd. Each public plot function hands over to one
 * routine for doubles or one for ADC codes. That routine settles width and range, finds the zero
 * row, prints header and frame, then gives printRows a callback that turns a channel and sample
 * index into a row. printRows therefore knows nothing of sample types or scaling. The one piece of
 * shared state is the width override, which takes the place of the terminal query when it is not
 * negative.
 */
#include "frame/tqstuff_plot.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "frame/tqdebug.h"

namespace {

constexpr char kCh1Item = '*';
constexpr char kCh2Item = '+';
constexpr char kZeroItem = '-';
// Rows are counted from 0 upward, so -1 matches no printed row and whatever carries it is simply
// not drawn.
constexpr int32_t kNoRow = -1;
constexpr int64_t kAdcZeroCode = 32768;

std::atomic<int> widthOverride{-1};

// Prints unit (one character, possibly multi-byte) times times, in chunks.
void printRepeated(const char* unit, size_t times) {
  char chunk[256];
  size_t unitLen = std::strlen(unit);
  // The limit is counted in whole units, so a multi-byte character is never split between two
  // chunks. The three-byte "─" fits 85 times into 255 bytes, and 200 columns go out as 85, 85 and
  // 30. The unit must not be empty, because its length is the divisor.
  size_t perChunk = (sizeof chunk - 1) / unitLen;
  while (times > 0) {
    size_t n = times < perChunk ? times : perChunk;
    for (size_t i = 0; i < n; ++i) std::memcpy(chunk + i * unitLen, unit, unitLen);
    chunk[n * unitLen] = 0;
    printd("%s", chunk);
    times -= n;
  }
}

void printBoxLine(const char* left, const char* fill, const char* right) {
  if (!tqdebug_enabled()) return;
  int width = tqstuff_terminalWidth();
  printd("%s", left);
  if (width > 2) printRepeated(fill, static_cast<size_t>(width - 2));
  printd("%s\n", right);
}

// Row of a double sample: truncated toward zero, limited to the plot; NaN is
// not drawn. Compared before any conversion, so no value is out of range.
int32_t doubleRow(double value, double low, double high, uint16_t rows) {
  double r = rows * (value - low) / (high - low);
  if (std::isnan(r)) return kNoRow;
  if (r < 1.0) return 0;
  if (r >= rows - 1) return rows - 1;
  return static_cast<int32_t>(r);
}

// Row of the zero line, or kNoRow when it lies outside the plot.
int32_t doubleZeroRow(double low, double high, uint16_t rows) {
  // Truncation comes before the range test. With low -10, high 10 and 20 rows the result is 20 *
  // 10 / 20 = row 10. When high is 0 the result equals rows, one past the top, and no line is
  // drawn.
  double z = std::trunc(rows * (0.0 - low) / (high - low));
  if (std::isnan(z) || z < 0.0 || z > rows - 1) return kNoRow;
  return static_cast<int32_t>(z);
}

int32_t adcRow(uint16_t code, int64_t low, int64_t range, uint16_t rows) {
  // The 64-bit signed arithmetic lets a code below low come out negative and be limited to row 0
  // instead of wrapping. With low 32768, range 16384 and 8 rows, code 40960 gives 8 * 8192 / 16384
  // = row 4. The range must not be 0.
  int64_t r = rows * (code - low) / range;
  if (r < 0) return 0;
  if (r > rows - 1) return rows - 1;
  return static_cast<int32_t>(r);
}

int32_t adcZeroRow(int64_t low, int64_t range, uint16_t rows) {
  int64_t z = rows * (kAdcZeroCode - low) / range;
  return (z < 0 || z > rows - 1) ? kNoRow : static_cast<int32_t>(z);
}

// The rows from the top down, each "│…│": column x shows sample
// x * count / (width - 2). rowOf(channel, index) gives a sample's row.
template <typename RowOf>
void printRows(int width, uint16_t rows, int32_t zeroRow, size_t count, int channels, RowOf rowOf) {
  size_t w = static_cast<size_t>(width - 2);
  char chunk[257];
  for (int32_t r = rows - 1; r >= 0; --r) {
    printd("│");
    size_t fill = 0;
    for (size_t x = 0; x < w; ++x) {
      // Because x stays below w, the index stays below count. With 1000 samples in 78 columns,
      // column 1 shows sample 12 and column 77 sample 987; with fewer samples than columns,
      // neighbouring columns repeat a sample. The product is formed in 64 bits so that it does not
      // overflow where size_t has 32.
      size_t i = static_cast<size_t>(static_cast<uint64_t>(x) * count / w);
      char item = ' ';
      if (rowOf(0, i) == r)
        item = kCh1Item;
      else if (channels > 1 && rowOf(1, i) == r)
        item = kCh2Item;
      else if (zeroRow == r)
        item = kZeroItem;
      chunk[fill++] = item;
      // Wide rows are flushed in pieces of 256 characters, the last byte of the buffer being kept
      // for the terminating zero.
      if (fill == sizeof chunk - 1) {
        chunk[fill] = 0;
        printd("%s", chunk);
        fill = 0;
      }
    }
    chunk[fill] = 0;
    printd("%s│\n", chunk);
  }
}

void printLegend(int channels) {
  if (channels > 1)
    printd("    |  %c%c%c channel 1    %c%c%c channel 2\n", kCh1Item, kCh1Item, kCh1Item, kCh2Item, kCh2Item,
           kCh2Item);
  else
    printd("    |  %c%c%c channel 1\n", kCh1Item, kCh1Item, kCh1Item);
}

// Plot width of a plot that prints at all, else 0.
int plotWidth(size_t count, uint16_t rows) {
  // The debug switch is tested first, so a silent plot costs no terminal query. The least width of
  // 3 leaves one column between the borders, and printRows relies on this because it divides by
  // width - 2.
  if (!tqdebug_enabled() || count == 0 || rows == 0) return 0;
  int width = tqstuff_terminalWidth();
  return width < 3 ? 0 : width;
}

void plotDoubles(const double* ch1, const double* ch2, size_t count, double low, double high, uint16_t rows) {
  int width = plotWidth(count, rows);
  if (width == 0 || !ch1) return;
  // Also a NaN high; a NaN low leaves nothing to draw.
  if (!(low < high)) high = low + 1.0;
  int channels = ch2 ? 2 : 1;
  int32_t zeroRow = doubleZeroRow(low, high, rows);

  printd("│    %+.1f to %+.1f", low, high);
  printLegend(channels);
  tqstuff_printBoxStart();
  printRows(width, rows, zeroRow, count, channels,
            [&](int ch, size_t i) { return doubleRow(ch == 0 ? ch1[i] : ch2[i], low, high, rows); });
  tqstuff_printBoxStop();
}

void plotCodes(const uint16_t* ch1, const uint16_t* ch2, size_t count, uint16_t lowCode, uint16_t highCode,
               double lowVolts, double highVolts, uint16_t rows) {
  int width = plotWidth(count, rows);
  if (width == 0 || !ch1) return;
  if (lowCode >= highCode) highCode = static_cast<uint16_t>(lowCode + 1);
  int channels = ch2 ? 2 : 1;
  int64_t low = lowCode;
  // Negative when lowCode was 65535: the plot is then upside down, as defined.
  int64_t range = static_cast<int64_t>(highCode) - low;
  int32_t zeroRow = adcZeroRow(low, range, rows);

  tqstuff_printBoxStart();
  printd("│    %dADC (%.1fV)  to  %dADC (%.1fV)", lowCode, lowVolts, highCode, highVolts);
  printLegend(channels);
  tqstuff_printBoxMiddle();
  printRows(width, rows, zeroRow, count, channels,
            [&](int ch, size_t i) { return adcRow(ch == 0 ? ch1[i] : ch2[i], low, range, rows); });
  tqstuff_printBoxStop();
}

}  // namespace

int tqstuff_terminalWidth() {
  // Relaxed order is enough because no other data is published through this value.
  int forced = widthOverride.load(std::memory_order_relaxed);
  if (forced >= 0) return forced;
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void tqstuff_testSetTerminalWidth(int width) { widthOverride.store(width < 0 ? -1 : width); }

void tqstuff_printBoxStart() { printBoxLine("┌", "─", "┐"); }
void tqstuff_printBoxMiddle() { printBoxLine("├", "─", "┤"); }
void tqstuff_printBoxStop() { printBoxLine("└", "─", "┘"); }

void tqstuff_printLine(char character) {
  if (!tqdebug_enabled()) return;
  int width = tqstuff_terminalWidth();
  char unit[2] = {character, 0};
  // A zero byte would end every chunk early; print it as nothing but keep the line.
  if (character != 0 && width > 0) printRepeated(unit, static_cast<size_t>(width));
  printd("\n");
}

void tqstuff_plotDouble(const double* data, size_t count, double low, double high, uint16_t rows) {
  plotDoubles(data, nullptr, count, low, high, rows);
}

void tqstuff_plotDouble2(const double* ch1, const double* ch2, size_t count, double low, double high,
                         uint16_t rows) {
  // The shared routine takes a null ch2 as a one-channel plot, so a missing second channel is
  // caught here and prints nothing.
  if (!ch2) return;
  plotDoubles(ch1, ch2, count, low, high, rows);
}

void tqstuff_plotADC(const uint16_t* data, size_t count, uint16_t lowCode, uint16_t highCode, double lowVolts,
                     double highVolts, uint16_t rows) {
  plotCodes(data, nullptr, count, lowCode, highCode, lowVolts, highVolts, rows);
}

void tqstuff_plotADC2(const uint16_t* ch1, const uint16_t* ch2, size_t count, uint16_t lowCode,
                      uint16_t highCode, double lowVolts, double highVolts, uint16_t rows) {
  if (!ch2) return;
  plotCodes(ch1, ch2, count, lowCode, highCode, lowVolts, highVolts, rows);
}
