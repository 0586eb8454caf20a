// Debug console boxes and character plots of sampled signals.
//
// Everything prints through printd, so nothing appears while debug output is
// off. Lines are as wide as the terminal on standard output (W columns, 0 when
// standard output is not a terminal); box characters are UTF-8.
//
// A plot of R rows over [low, high] puts a sample in row
// R * (value - low) / (high - low), truncated toward zero and limited to
// 0 ... R - 1, so values beyond the range land in the top or bottom row; NaN
// samples are not drawn. The zero line ('-') is drawn in the row of value 0
// (code 32768 for the ADC plots) when that row lies inside the plot. Channel
// 1 is drawn with '*', channel 2 with '+'; '*' wins where both meet. A plot
// prints nothing when W < 3, rows is 0 or count is 0.
#pragma once

#include <cstddef>
#include <cstdint>

// Terminal width of standard output in columns; 0 when it cannot be read.
int tqstuff_terminalWidth();

// Test hook: width >= 0 replaces the terminal width, a negative value brings
// back the terminal's own.
void tqstuff_testSetTerminalWidth(int width);

// Full-width frame lines: "┌─…─┐", "├─…─┤", "└─…─┘" and a line feed; only the
// two corners when W <= 2.
void tqstuff_printBoxStart();
void tqstuff_printBoxMiddle();
void tqstuff_printBoxStop();

// The character W times, then a line feed.
void tqstuff_printLine(char character);

// Plots count doubles in rows rows between low and high (high := low + 1
// when low >= high or high is NaN). Header line, frame, rows top down, frame.
void tqstuff_plotDouble(const double* data, size_t count, double low, double high, uint16_t rows);
void tqstuff_plotDouble2(const double* ch1, const double* ch2, size_t count, double low, double high,
                         uint16_t rows);

// Plots count 16-bit ADC codes between lowCode and highCode (highCode :=
// lowCode + 1 modulo 65536 when lowCode >= highCode); the volts only label the
// header. Frame, header line, middle line, rows top down, frame.
void tqstuff_plotADC(const uint16_t* data, size_t count, uint16_t lowCode, uint16_t highCode, double lowVolts,
                     double highVolts, uint16_t rows);
void tqstuff_plotADC2(const uint16_t* ch1, const uint16_t* ch2, size_t count, uint16_t lowCode,
                      uint16_t highCode, double lowVolts, double highVolts, uint16_t rows);
