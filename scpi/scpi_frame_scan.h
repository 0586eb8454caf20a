// Program-message framing of a command buffer: where a message ends, where a
// definite-length block header ends, and where an overlong buffer is cut.
//
// Pure: works on the bytes and a small state the caller keeps between calls
// (positions are offsets into the same buffer); no I/O, no locks, no
// allocation. The executor (scpi/scpi_execute.h) drives it.
//
// Scan rules, byte by byte from the scan position:
//   - A pending '#' whose bytes up to (not including) the current byte form a
//     complete header ('#', digit d 1..9, d digits) ends the scan there: the
//     current byte is the block's first data byte and stays as received.
//   - Any other byte below 0x21 except LF becomes a blank (0x20).
//   - The byte carrying the transport's END flag ends the message (it belongs
//     to the message).
//   - String data: '"' or '\'' opens a string that the same quote closes
//     (a doubled quote inside is one quote: it closes and opens again). Inside
//     a string ',', ';' and '#' are text; an LF still ends the message, so an
//     unclosed quote cannot hold the link, and the END byte ends it too.
//   - ',' is remembered as the last comma, '#' as a possible header start.
//   - While the bytes from a '#' are an incomplete header, the current byte
//     belongs to it (an LF there does not end the message); once they cannot
//     be a header the mark is forgotten.
//   - Otherwise an LF ends the message.
#pragma once

#include <cstdint>

// Scan state of the message being framed; positions in the buffer or -1.
struct scpi_frame_scan_state {
  int32_t lastComma;   // last ',' since the message start
  int32_t headerMark;  // a '#' that may begin a block header
  int32_t quote;       // the open string's quote byte, 0 outside strings
};

// The quote state after byte c: 0 outside string data, else the quote byte
// that opened the string. One rule for the scan, the unit split and the
// parameter split.
inline int32_t scpi_frame_quoteAfter(int32_t quote, char c) {
  if (quote != 0) return c == quote ? 0 : quote;
  return (c == '"' || c == '\'') ? c : 0;
}

// How a scan stopped.
constexpr int32_t SCPI_FRAME_MORE = 0;   // no end in the bytes: wait for more
constexpr int32_t SCPI_FRAME_END = 1;    // the message ends at the byte `at` (LF or END byte)
constexpr int32_t SCPI_FRAME_BLOCK = 2;  // a block header ends before `at`, its data begin there

struct scpi_frame_stop {
  int32_t kind;          // SCPI_FRAME_*
  int32_t at;            // position of the end (MORE: the fill)
  uint32_t blockLength;  // BLOCK: the header's payload length N
};

// A state with no marks (the start of a message).
void scpi_frame_resetState(scpi_frame_scan_state* state);

// Scans bytes[from, fill) by the rules above, blanking control bytes in
// place; `endMark` is the END byte's position or -1. Answers the stop; the
// state is kept for the next call while the stop is SCPI_FRAME_MORE.
scpi_frame_stop scpi_frame_scan(char* bytes, int32_t from, int32_t fill, int32_t endMark,
                                scpi_frame_scan_state* state);

// Full-buffer rule for a buffer that holds no message end.
constexpr int32_t SCPI_FRAME_NO_CUT = -2;  // not full (or bytes were used): wait
constexpr int32_t SCPI_FRAME_DROP = -1;    // full without a comma: drop it (-350)
// Answers the position of the last comma when the buffer is full (fill ==
// capacity) and nothing of it was used in this pass (consumed == 0): the
// message runs up to it as a partial piece; else one of the two above.
int32_t scpi_frame_cutPoint(int32_t fill, int32_t capacity, int32_t consumed,
                            const scpi_frame_scan_state* state);

// Whether the n bytes begin an IEEE 488.2 definite-length block header ('#',
// digit d 1..9, d decimal digits): 1 complete, 0 not a header ("#0" is not),
// -1 incomplete.
int32_t tqscpi_isArbitraryBlock(const char* bytes, int32_t n);

// N of a complete header (tqscpi_isArbitraryBlock gave 1).
uint32_t scpi_frame_blockLength(const char* header);
