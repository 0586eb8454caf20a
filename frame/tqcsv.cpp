/*
 * Cuts a table into cells in place: the getters refill the line buffer only when newLine says the
 * last cell ended it, then end the next cell with a NUL written into that buffer. tqcsv_open has
 * to come first, since it sets the fields the getters rely on, even when it fails. After the end
 * of the table or a close, further calls give 0.
 */
#include "frame/tqcsv.h"

#include <cstring>

#include "platform/tqpath.h"

namespace {

bool isBlank(char c, char separator) {
  return c != separator && (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
}

bool blankLine(const char* s, char separator) {
  for (; *s; ++s) {
    if (!isBlank(*s, separator)) return false;
  }
  return true;
}

// Reads the next line (or piece) that holds a cell. false at the end.
bool readLine(tqcsv_reader* r) {
  for (;;) {
    if (!r->file || !std::fgets(r->line, sizeof r->line, r->file)) return false;
    const bool wasContinued = r->continues != 0;
    const size_t n = std::strlen(r->line);
    // fgets stores at most 499 characters here, so a buffer without a line feed is a piece of a
    // longer line, unless the file ended there.
    r->continues = (n > 0 && r->line[n - 1] != '\n' && !std::feof(r->file)) ? 1 : 0;
    if (blankLine(r->line, r->separator)) continue;
    if (!wasContinued) r->row = r->rowCount++;
    r->column = -1;
    r->lineCells = 0;
    r->cursor = 0;
    return true;
  }
}

}  // namespace

int tqcsv_open(tqcsv_reader* reader, const char* path, char separator) {
  // The cell scan stops at the separator or the line's end: a NUL or line
  // break as separator would let it run past the line.
  const bool usable = separator != '\0' && separator != '\n' && separator != '\r';
  reader->file = usable ? tqfopen(path, "r") : nullptr;
  reader->rowCount = 0;
  reader->lineCells = 0;
  reader->row = 0;
  reader->column = 0;
  reader->line[0] = 0;
  reader->cursor = 0;
  reader->separator = separator;
  reader->newLine = 1;
  reader->continues = 0;
  reader->endOfFile = reader->file ? 0 : 1;
  return reader->file ? 0 : -1;
}

int tqcsv_getCellAndItsIndex(tqcsv_reader* reader, const char** text, int32_t* row, int32_t* column) {
  tqcsv_reader* r = reader;
  if (r->endOfFile) return 0;
  if (r->newLine) {
    if (!readLine(r)) {
      r->endOfFile = 1;
      return 0;
    }
    r->newLine = 0;
  }
  char* s = r->line + r->cursor;
  while (isBlank(*s, r->separator)) ++s;
  char* cell = s;
  while (*s && *s != r->separator) ++s;
  char* end = s;
  while (end > cell && isBlank(end[-1], r->separator)) --end;
  // Moving past the separator leaves the cursor on the terminator for a line such as "a;", so the
  // next call still gives the empty last cell. The cell is cut only after this test, because its
  // NUL may overwrite the separator.
  if (*s == r->separator) {
    r->cursor = static_cast<uint32_t>(s + 1 - r->line);
  } else {
    r->cursor = static_cast<uint32_t>(s - r->line);
    r->newLine = 1;
  }
  *end = 0;
  ++r->column;
  ++r->lineCells;
  *text = cell;
  if (row) *row = r->row;
  if (column) *column = r->column;
  return 1;
}

int tqcsv_getCell(tqcsv_reader* reader, const char** text) {
  return tqcsv_getCellAndItsIndex(reader, text, nullptr, nullptr);
}

void tqcsv_close(tqcsv_reader* reader) {
  if (reader->file) {
    std::fclose(reader->file);
    reader->file = nullptr;
  }
  reader->endOfFile = 1;
}
