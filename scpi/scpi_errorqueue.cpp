/*
 * Keeps error codes in a ring and turns them into reply text. Codes enter at writeIndex and leave
 * at readIndex, and a zero in the slot that both indices share tells an empty queue from one
 * holding a single entry. Both reading functions format through scpi_errorCode2Str first and
 * remove afterwards, so an answer of -400 costs no entry.
 */
#include "scpi/scpi_errorqueue.h"

#include <cstdio>

namespace {

int32_t nextIndex(int32_t index) { return index + 1 >= SCPI_ERROR_QUEUE_SIZE ? 0 : index + 1; }

// Formats into text/room; on overflow clears what was written and answers -400.
int finish(int written, char* text, int32_t room, int32_t* length) {
  // snprintf answers the length it wanted, without the terminator, so written equal to room
  // already means a cut text: 10 characters need a room of 11.
  if (written < 0 || written >= room) {
    if (room > 0) text[0] = '\0';
    if (length != nullptr) *length = 0;
    return SCPI_ERROR_QUERY;
  }
  if (length != nullptr) *length = written;
  return 0;
}

// Oldest entry; 0 when empty.
int32_t oldest(const scpi_error_queue* queue) { return queue->codes[queue->readIndex]; }

// Zeroes the slot before moving on. For the last entry the indices stay where they are, and the
// zero alone makes the queue empty.
void removeOldest(scpi_error_queue* queue) {
  if (scpi_isErrorQueueEmpty(queue)) return;
  queue->codes[queue->readIndex] = 0;
  if (queue->readIndex != queue->writeIndex) queue->readIndex = nextIndex(queue->readIndex);
}

}  // namespace

void scpi_initErrorQueue(scpi_error_queue* queue) {
  for (int32_t& code : queue->codes) code = 0;
  queue->readIndex = 0;
  queue->writeIndex = 0;
}

void scpi_clearErrorQueue(scpi_error_queue* queue) { scpi_initErrorQueue(queue); }

void scpi_pushErrorQueue(int32_t code, scpi_error_queue* queue) {
  if (code == 0) return;
  // The distance is one less than the number of entries. With readIndex 10 and writeIndex 9 it is
  // -1 + 50 = 49, which means all 50 slots are used.
  int32_t used = queue->writeIndex - queue->readIndex;
  if (used < 0) used += SCPI_ERROR_QUEUE_SIZE;
  if (used >= SCPI_ERROR_QUEUE_SIZE - 1) {
    // Full: the newest entry reports the overflow, the new code is lost.
    queue->codes[queue->writeIndex] = SCPI_ERROR_QUEUE_OVERFLOW;
    return;
  }
  // An empty queue has a zero in the write slot, which is filled in place; advancing there would
  // leave a 0 as the oldest entry.
  if (queue->codes[queue->writeIndex] != 0) queue->writeIndex = nextIndex(queue->writeIndex);
  queue->codes[queue->writeIndex] = code;
}

int scpi_isErrorQueueEmpty(const scpi_error_queue* queue) {
  return queue->readIndex == queue->writeIndex && queue->codes[queue->readIndex] == 0 ? 1 : 0;
}

int scpi_errorCode2Str(char* text, int32_t code, int32_t room, int32_t* length) {
  if (length != nullptr) *length = 0;
  if (text == nullptr) return 0;
  if (room <= 0) return SCPI_ERROR_QUERY;

  // Negated as unsigned so that INT32_MIN is defined too. For -65736 the magnitude is 65736;
  // clearing the reason bits leaves 200, so the base is -200.
  const uint32_t magnitude = 0u - static_cast<uint32_t>(code);
  const int32_t base = static_cast<int32_t>(0u - (magnitude & ~SCPI_ERROR_REASON_MASK));
  const char* baseText = scpi_errorText(base);
  const size_t size = static_cast<size_t>(room);
  int written;
  if ((magnitude & SCPI_ERROR_REASON_MASK) == 0) {
    written = std::snprintf(text, size, "%ld,\"%s\"", static_cast<long>(base),
                            baseText != nullptr ? baseText : "");
  } else {
    const char* detail = scpi_ateErrorText(code);
    if (baseText != nullptr && detail != nullptr) {
      written = std::snprintf(text, size, "%ld,\"%s;%s\"", static_cast<long>(code), baseText, detail);
    } else {
      written = std::snprintf(text, size, "%ld,\"\"", static_cast<long>(code));
    }
  }
  return finish(written, text, room, length);
}

int scpi_popErrorQueue(scpi_error_queue* queue, int32_t* code, char* text, int32_t room,
                       int32_t* length) {
  const int32_t value = oldest(queue);
  if (code != nullptr) *code = value;
  const int result = scpi_errorCode2Str(text, value, room, length);
  // A null text also counts as success, so popping without a text buffer still removes the entry.
  if (result == 0) removeOldest(queue);
  return result;
}

int scpi_getAndClearWholeErrorQueue(scpi_error_queue* queue, char* text, int32_t room,
                                    int32_t* length) {
  if (length != nullptr) *length = 0;
  // Unlike a pop, a call without a text buffer leaves the queue alone.
  if (text == nullptr) return 0;
  // Everything is formatted before anything is removed: a reply that does not
  // fit leaves the queue as it was.
  int32_t used = 0;
  int32_t index = queue->readIndex;
  const bool empty = scpi_isErrorQueueEmpty(queue) != 0;
  for (;;) {
    int32_t piece = 0;
    const int32_t code = empty ? 0 : queue->codes[index];
    if (scpi_errorCode2Str(text + used, code, room - used, &piece) != 0) {
      // The negative count makes finish wipe the pieces already written and set the length to 0.
      return finish(-1, text, room, length);
    }
    used += piece;
    if (empty || index == queue->writeIndex) break;
    index = nextIndex(index);
    // The comma and a terminator need two bytes.
    if (room - used < 2) return finish(-1, text, room, length);
    text[used++] = ',';
    text[used] = '\0';
  }
  scpi_clearErrorQueue(queue);
  return finish(used, text, room, length);
}

void strreverse(char* first, char* last) {
  while (first < last) {
    const char c = *first;
    *first++ = *last;
    *last-- = c;
  }
}

char* itoa(int value, char* buffer, int base) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char* out = buffer;
  if (base < 2 || base > 35) {
    *out = '\0';
    return buffer;
  }
  // The magnitude as unsigned, so INT_MIN has one too.
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  // Digits come out lowest first and the sign last, then the whole text is reversed: -10 in base 2
  // builds "0101-" and ends as "-1010". The loop runs once for 0, giving "0".
  do {
    *out++ = digits[magnitude % static_cast<unsigned>(base)];
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  if (value < 0) *out++ = '-';
  *out = '\0';
  strreverse(buffer, out - 1);
  return buffer;
}
