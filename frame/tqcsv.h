// Line-buffered reader of character-separated tables (look-up tables,
// calibration tables). Reads one line at a time into a fixed buffer through
// tqfopen, so paths are logical ("/tolvane/dev/..."); allocates nothing.
//
// Cells: white space around a cell is dropped (the separator itself never
// counts as white space); two separators in a row give an empty cell, and a
// separator at the end of a line gives one more empty cell. Lines holding only
// white space are skipped. Lines end in LF or CR LF; a last line without a line
// feed gives all its cells. A line longer than 499 characters is read in
// pieces of 499 characters, each cut into cells on its own and continuing the
// same row from column 0.
#pragma once

#include <cstdint>
#include <cstdio>

struct tqcsv_reader {
  FILE* file;          // nullptr when none is open
  int32_t rowCount;    // rows that gave cells so far (the total at the end)
  int32_t lineCells;   // cells taken from the line in the buffer
  int32_t row;         // row of the last cell, from 0
  int32_t column;      // column of the last cell, from 0
  char line[500];
  uint32_t cursor;     // next unread byte of line
  char separator;
  uint8_t endOfFile;   // 1: every further call reports the end
  uint8_t newLine;     // 1: the next call reads a new line
  uint8_t continues;   // 1: the buffer holds a piece and the line goes on
};

// Opens a table for reading. 0, or -1 when the file cannot be opened or the
// separator is NUL, CR or LF: the reader then looks like an empty table.
int tqcsv_open(tqcsv_reader* reader, const char* path, char separator);
// 1 with the next cell in *text (inside the reader's buffer, valid until the
// next call), or 0 at the end of the table (*text untouched).
int tqcsv_getCell(tqcsv_reader* reader, const char** text);
// As tqcsv_getCell, also giving the cell's row and column (each optional).
int tqcsv_getCellAndItsIndex(tqcsv_reader* reader, const char** text, int32_t* row, int32_t* column);
// Closes the file when one is open.
void tqcsv_close(tqcsv_reader* reader);
