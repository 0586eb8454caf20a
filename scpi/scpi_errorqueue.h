// The instrument's SCPI error queue (one for all links) and the reply text of
// an error code, as SYSTem:ERRor[:NEXT]? and SYSTem:ERRor:ALL? answer it.
//
// The queue lives in the command tree's parser context, right after the device
// handle. Everything here runs in the SCPI executor's thread; the queue has no
// lock of its own. Code outside the tree (the executor's command-buffer
// overflow, list streaming, block-data completion) pushes with
// scpi_pushErrorQueue on the context's queue; the tree's scpi_parser_error
// wraps exactly that call.
//
// Every formatter here takes a destination and its room in bytes (terminator
// included), never writes beyond the room, and answers 0 with the number of
// characters written, or -400 ("Query error") with length 0 when the text and
// its terminator do not fit. A null length pointer is allowed everywhere.
#pragma once

#include <cstdint>

#include "scpi/scpi_codes.h"

constexpr int32_t SCPI_ERROR_QUEUE_SIZE = 50;

// Empty exactly when readIndex == writeIndex and codes[readIndex] == 0;
// otherwise the entries are codes[readIndex] to codes[writeIndex] inclusive,
// wrapping from 49 to 0. 0 is never stored.
struct scpi_error_queue {
  int32_t codes[SCPI_ERROR_QUEUE_SIZE];
  int32_t readIndex;   // oldest entry, 0 to 49
  int32_t writeIndex;  // newest entry, 0 to 49
};
static_assert(sizeof(scpi_error_queue) == 208);

// Empties the queue (start-up).
void scpi_initErrorQueue(scpi_error_queue* queue);
// Empties the queue on *CLS.
void scpi_clearErrorQueue(scpi_error_queue* queue);
// Appends `code`; 0 is ignored. With 50 entries queued the newest is replaced
// by -350 ("Queue overflow") and `code` is dropped.
void scpi_pushErrorQueue(int32_t code, scpi_error_queue* queue);
// Formats the oldest entry (0,"No error" when empty) into `text` and removes
// it only when the text fitted, so a reply that does not fit loses nothing.
// The oldest code (0 when empty) goes to `code` when given.
int scpi_popErrorQueue(scpi_error_queue* queue, int32_t* code, char* text, int32_t room,
                       int32_t* length);
// Formats every entry, oldest first, joined by ',' (0,"No error" when empty)
// and empties the queue only when the whole text fitted; on -400 the queue is
// unchanged.
int scpi_getAndClearWholeErrorQueue(scpi_error_queue* queue, char* text, int32_t room,
                                    int32_t* length);
// 1 when empty, else 0.
int scpi_isErrorQueueEmpty(const scpi_error_queue* queue);

// One code as a reply: -113,"Undefined header"; 0,"No error"; a code without
// text -1,""; an extended code -65736,"Execution error;No measurement running",
// or -458952,"" when its reason has no detail text. A null text answers 0 and
// writes nothing.
int scpi_errorCode2Str(char* text, int32_t code, int32_t room, int32_t* length);

// `value` in `base` (2 to 35; any other base gives an empty text), digits
// 0-9a-z, '-' for negative values, NUL-terminated; returns `buffer`, which must
// hold the digits, sign and terminator (34 bytes for any int in base 2).
char* itoa(int value, char* buffer, int base);
// Reverses the bytes from `first` to `last` inclusive.
void strreverse(char* first, char* last);
