// The framing scanner: rows of bytes in, stop, marks and blanked bytes out.
#include "scpi/scpi_frame_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ScanRow {
  const char* name;
  std::vector<std::string> pieces;  // appended one after the other, one scan each
  int32_t endMark;                  // position of the END byte, or -1
  int32_t kind;                     // stop of the last scan
  int32_t at;
  uint32_t blockLength;
  std::string bytes;                // the buffer after the scans
  int32_t lastComma;
  int32_t headerMark;
};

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
};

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
      stop = scpi_frame_scan(buffer.data(), scan, static_cast<int32_t>(buffer.size()), r.endMark, &state);
      scan = stop.at;
    }
    EXPECT_EQ(stop.kind, r.kind);
    EXPECT_EQ(stop.at, r.at);
    EXPECT_EQ(stop.blockLength, r.blockLength);
    EXPECT_EQ(buffer, r.bytes);
    EXPECT_EQ(state.lastComma, r.lastComma);
    EXPECT_EQ(state.headerMark, r.headerMark);
  }
}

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
    scpi_frame_scan_state state = {r.lastComma, -1};
    EXPECT_EQ(scpi_frame_cutPoint(r.fill, r.capacity, r.consumed, &state), r.expected)
        << r.fill << "/" << r.capacity << "/" << r.consumed << "/" << r.lastComma;
  }
}

}  // namespace
