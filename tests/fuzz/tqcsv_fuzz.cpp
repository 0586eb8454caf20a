// The table reader (frame/tqcsv.h) over any file content: the first input
// byte picks the separator (one a table would use), the rest is the file. Every cell must lie inside the
// reader's line buffer and the rows and columns must only move forward.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/tqcsv.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dfwtest::TempRoot root;
  if (size < 1) return 0;
  static const char kSeparators[] = {',', ';', '\t', ' ', '|'};
  const char separator = kSeparators[data[0] % sizeof kSeparators];
  root.write("/tolvane/temp/table.csv", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  tqcsv_reader reader;
  if (tqcsv_open(&reader, "/tolvane/temp/table.csv", separator) != 0) std::abort();
  const char* cell = nullptr;
  int32_t row = 0;
  int32_t column = 0;
  int32_t lastRow = -1;
  size_t cells = 0;
  while (tqcsv_getCellAndItsIndex(&reader, &cell, &row, &column) == 1) {
    if (cell < reader.line || cell + std::strlen(cell) >= reader.line + sizeof reader.line) std::abort();
    if (row < lastRow || row < 0 || column < 0) std::abort();
    lastRow = row;
    if (++cells > 2 * size + 2) std::abort();  // more cells than the bytes allow
  }
  tqcsv_close(&reader);
  return 0;
}
