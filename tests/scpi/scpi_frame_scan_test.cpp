// The framing scanner: rows of bytes in, stop, marks, quote state and blanked
// bytes out.
#include "scpi/scpi_frame_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The expected values after kind and at follow the whole row: positions index the joined buffer,
// not a single piece. A row that leaves out quote expects 0, so only rows ending inside a string
// name the quote character.
struct ScanRow {
  const char* name;
  std::vector<std::string> pieces;  // appended one after the other, one scan each
  // Passed unchanged to every scan of the row, in buffer positions.
  int32_t endMark;                  // position of the END byte, or -1
  int32_t kind;                     // stop of the last scan
  int32_t at;
  // Stays 0 unless the last stop is SCPI_FRAME_BLOCK.
  uint32_t blockLength;
  std::string bytes;                // the buffer after the scans
  // The newest comma outside a string, or -1. "X 1,2,3" has commas at 3 and 5 and expects 5.
  int32_t lastComma;
  // Position of the '#' of a header still pending when the scans stop, otherwise -1. "R #15"
  // expects 2, because its data has not begun; with one more byte the header is finished and the
  // mark is back at -1.
  int32_t headerMark;
  int32_t quote = 0;  // the quote state after the scans
};

// The digit 9 announces nine length digits, so the block length is 123456789. Behind "R " the
// header fills positions 2 to 12 and the scan stops at 13. It must stay above the table, which
// uses it while being initialised.
const std::string kHeader9 = "#9123456789";

const ScanRow kScanRows[] = {
    {"no end", {"A?;B?"}, -1, SCPI_FRAME_MORE, 5, 0, "A?;B?", -1, -1},
    {"LF ends", {"A?\nB?\n"}, -1, SCPI_FRAME_END, 2, 0, "A?\nB?\n", -1, -1},
    {"END byte ends and stays", {"A?;B?"}, 4, SCPI_FRAME_END, 4, 0, "A?;B?", -1, -1},
    {"END on the LF", {"A?\n"}, 2, SCPI_FRAME_END, 2, 0, "A?\n", -1, -1},
    {"control bytes and NUL become blanks up to the end",
     {std::string("\x01" "A\t?\r\n\x02", 7)}, -1, SCPI_FRAME_END, 5, 0, std::string(" A ? \n\x02", 7), -1, -1},
    {"commas are marked", {"X 1,2,3"}, -1, SCPI_FRAME_MORE, 7, 0, "X 1,2,3", 5, -1},
    {"block header ends before its data", {"R #15\x01" "bcde"}, -1, SCPI_FRAME_BLOCK, 5, 5, "R #15\x01" "bcde", -1, -1},
    {"block header over pieces", {"R #", "2", "1", "2x"}, -1, SCPI_FRAME_BLOCK, 6, 12, "R #212x", -1, -1},
    {"nine-digit header", {"R " + kHeader9 + "z"}, -1, SCPI_FRAME_BLOCK, 13, 123456789, "R " + kHeader9 + "z", -1, -1},
    {"header complete at the fill waits", {"R #15"}, -1, SCPI_FRAME_MORE, 5, 0, "R #15", -1, 2},
    {"'#0' is no header", {"X #0\n"}, -1, SCPI_FRAME_END, 4, 0, "X #0\n", -1, -1},
    {"an incomplete header swallows the LF", {"X #21\nY\n"}, -1, SCPI_FRAME_END, 7, 0, "X #21\nY\n", -1, -1},
    {"a second '#' restarts the header", {"#2#13abc"}, -1, SCPI_FRAME_BLOCK, 5, 3, "#2#13abc", -1, -1},
    {"comma inside a pending header is marked", {"#2,"}, -1, SCPI_FRAME_MORE, 3, 0, "#2,", 2, 0},
    {"END byte inside a header ends the message", {"R #2"}, 3, SCPI_FRAME_END, 3, 0, "R #2", -1, 2},
    // String data: '#' and ',' are text; an LF still ends the message.
    {"'#' and ',' in a string are text", {"N \"#15,x\",1\n"}, -1, SCPI_FRAME_END, 11, 0, "N \"#15,x\",1\n", 9, -1},
    {"single quotes", {"N 'a#9999999999'\n"}, -1, SCPI_FRAME_END, 16, 0, "N 'a#9999999999'\n", -1, -1},
    {"a double quote inside single quotes", {"N 'a\"#13',\"'#12\"\n"}, -1, SCPI_FRAME_END, 16, 0, "N 'a\"#13',\"'#12\"\n", 9, -1},
    {"a doubled quote stays inside", {"N \"a\"\"#15\"\n"}, -1, SCPI_FRAME_END, 10, 0, "N \"a\"\"#15\"\n", -1, -1},
    {"a string open at the fill", {"X 1,\"a,#1"}, -1, SCPI_FRAME_MORE, 9, 0, "X 1,\"a,#1", 3, -1, '"'},
    {"a string over two pieces", {"N \"#1", "5abcde\"\n"}, -1, SCPI_FRAME_END, 12, 0, "N \"#15abcde\"\n", -1, -1},
    {"an LF inside a string ends the message", {"N \"a\nB\n"}, -1, SCPI_FRAME_END, 4, 0, "N \"a\nB\n", -1, -1, '"'},
    {"END inside a string ends the message", {"N 'a;b"}, 4, SCPI_FRAME_END, 4, 0, "N 'a;b", -1, -1, '\''},
    {"a quote ends a pending header", {"#2\"1,\"\n"}, -1, SCPI_FRAME_END, 6, 0, "#2\"1,\"\n", -1, -1},
    {"control bytes in a string become blanks", {"N \"\ta\"\n"}, -1, SCPI_FRAME_END, 6, 0, "N \" a\"\n", -1, -1},
};

// Each scan resumes where the previous one stopped, with the same state, so a header or string may
// be split between pieces. Only the last stop is compared, while the buffer and the marks show the
// sum of all scans.
TEST(ScpiFrameScan, Table) {
  for (const ScanRow& r : kScanRows) {
    SCOPED_TRACE(r.name);
    std::string buffer;
    scpi_frame_scan_state state;
    scpi_frame_resetState(&state);
    scpi_frame_stop stop = {-1, -1, 0};
    int32_t scan = 0;
    for (const std::string& piece : r.pieces) {
      buffer += piece;
      // The scanner blanks control bytes in place, hence the writable data(). The pointer is
      // fetched anew each time because appending a piece may move the buffer.
      stop = scpi_frame_scan(buffer.data(), scan, static_cast<int32_t>(buffer.size()), r.endMark, &state);
      scan = stop.at;
    }
    EXPECT_EQ(stop.kind, r.kind);
    EXPECT_EQ(stop.at, r.at);
    EXPECT_EQ(stop.blockLength, r.blockLength);
    EXPECT_EQ(buffer, r.bytes);
    EXPECT_EQ(state.lastComma, r.lastComma);
    EXPECT_EQ(state.headerMark, r.headerMark);
    EXPECT_EQ(state.quote, r.quote);
  }
}

// A cut is offered only when the buffer is full and nothing was consumed: 32 of 32 with a comma at
// 10 gives 10. Without a comma the answer is SCPI_FRAME_DROP.
TEST(ScpiFrameScan, CutPoint) {
  struct Row {
    int32_t fill, capacity, consumed, lastComma, expected;
  };
  const Row rows[] = {
      {32, 32, 0, 31, 31},
      {32, 32, 0, 10, 10},
      {32, 32, 0, -1, SCPI_FRAME_DROP},
      {31, 32, 0, 10, SCPI_FRAME_NO_CUT},  // not full
      {32, 32, 3, 10, SCPI_FRAME_NO_CUT},  // messages ran in this pass
  };
  for (const Row& r : rows) {
    // Only the comma mark varies; the other two fields are the same in every row.
    scpi_frame_scan_state state = {r.lastComma, -1, 0};
    EXPECT_EQ(scpi_frame_cutPoint(r.fill, r.capacity, r.consumed, &state), r.expected)
        << r.fill << "/" << r.capacity << "/" << r.consumed << "/" << r.lastComma;
  }
}

}  // namespace
