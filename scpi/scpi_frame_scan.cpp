/*
 * Frames program messages inside the caller's buffer. Each scan resumes at `from` with the marks
 * and the open quote left by the call before, so a message may arrive in pieces; it stops at a
 * message end, at a block's first payload byte or at the fill. When a full buffer holds no end,
 * the cut point comes from the last comma the scan noted.
 */
#include "scpi/scpi_frame_scan.h"

void scpi_frame_resetState(scpi_frame_scan_state* state) {
  state->lastComma = -1;
  state->headerMark = -1;
  state->quote = 0;
}

scpi_frame_stop scpi_frame_scan(char* bytes, int32_t from, int32_t fill, int32_t endMark,
                                scpi_frame_scan_state* state) {
  int32_t h = state->headerMark;
  int32_t s = from;
  scpi_frame_stop stop = {SCPI_FRAME_MORE, fill, 0};
  for (; s < fill; ++s) {
    // Tested before the blanking below, so a payload byte under 0x21 is not altered. In "#15hello"
    // the header is complete once s reaches 3: BLOCK at 3, length 5.
    if (h >= 0 && tqscpi_isArbitraryBlock(bytes + h, s - h) == 1) {
      // s is the block's first data byte; it stays as received.
      stop = {SCPI_FRAME_BLOCK, s, scpi_frame_blockLength(bytes + h)};
      h = -1;
      break;
    }
    unsigned char b = static_cast<unsigned char>(bytes[s]);
    if (b < 0x21 && b != '\n') {
      bytes[s] = ' ';
      b = ' ';
    }
    if (s == endMark) {
      stop = {SCPI_FRAME_END, s, 0};
      break;
    }
    if (state->quote != 0) {
      if (b == '\n') {
        stop = {SCPI_FRAME_END, s, 0};
        break;
      }
      state->quote = scpi_frame_quoteAfter(state->quote, static_cast<char>(b));
      continue;
    }
    if (b == ',') state->lastComma = s;
    if (b == '#') h = s;
    if (b == '"' || b == '\'') {
      // Not a header digit: a pending header ends here.
      state->quote = b;
      h = -1;
      continue;
    }
    if (h >= 0) {
      if (tqscpi_isArbitraryBlock(bytes + h, s - h) != 0) continue;  // a header byte
      h = -1;
    }
    if (b == '\n') {
      stop = {SCPI_FRAME_END, s, 0};
      break;
    }
  }
  state->headerMark = h;
  return stop;
}

int32_t scpi_frame_cutPoint(int32_t fill, int32_t capacity, int32_t consumed,
                            const scpi_frame_scan_state* state) {
  if (consumed != 0 || fill != capacity) return SCPI_FRAME_NO_CUT;
  return state->lastComma >= 0 ? state->lastComma : SCPI_FRAME_DROP;
}

int32_t tqscpi_isArbitraryBlock(const char* bytes, int32_t n) {
  if (n <= 0) return -1;
  if (bytes[0] != '#') return 0;
  if (n == 1) return -1;
  if (bytes[1] < '1' || bytes[1] > '9') return 0;
  int32_t d = bytes[1] - '0';
  // Digits are judged only once all d are present: "#2x" is still incomplete at n = 3 and refused
  // at n = 4.
  if (n <= d + 1) return -1;
  for (int32_t i = 0; i < d; ++i)
    if (bytes[2 + i] < '0' || bytes[2 + i] > '9') return 0;
  return 1;
}

uint32_t scpi_frame_blockLength(const char* header) {
  int32_t d = header[1] - '0';
  uint32_t n = 0;
  // At most nine digits, so N stays below 10^9 and fits 32 bits.
  for (int32_t i = 0; i < d; ++i) n = n * 10u + static_cast<uint32_t>(header[2 + i] - '0');
  return n;
}
