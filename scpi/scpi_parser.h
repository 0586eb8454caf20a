// The command tree: finds the header of one program message unit in the
// instrument's SCPI tree, converts the parameters, calls the device operations
// through the hook table (device handle first) and formats the reply in place.
//
// The tree itself is a read-only table generated at build time from
// scpi/scpi_tree.def by tools/gen_scpi_tree.py; this module walks it and
// dispatches to the handler of the node where the header ends. Handlers are
// either typed nodes (scpi/scpi_node.h, slots from the table), enumerations
// (words and slots from the table) or hand-written direct handlers
// (scpi/scpi_handlers_<root>.cpp).
//
// Walk rules, beyond plain keyword matching (scpi/scpi_analyse.h):
//   - children are tested in table order; the first that matches is taken and
//     its siblings are not tried, so a matched node whose subtree does not
//     match ends the unit with -113;
//   - an optional node [X] that is not written is implied: its children are
//     tested on the same header word, and when none matches its siblings are
//     tried (FREQ:AUTO passes [CW]);
//   - a header that ends at a node without a handler for its kind (set or
//     query) descends through implied optional children only (FREQ 1e9
//     reaches [CW], INIT reaches [IMMediate], POW 0 reaches
//     [LEVel][IMMediate][AMPLitude]); a plain child is never matched against
//     a parameter (POW ALC is not POW:ALC);
//   - an optional node written explicitly and followed by ':' continues below
//     it (POW:LEV:IMM 0 works like POW 0);
//   - [SOURce<n>] may be left out: its children are tried on the same word
//     (FREQ? is SOUR:FREQ?); when none matches, the remaining roots follow
//     (STATus, SYSTem, UNIT, ABORt, INIT, TRIGger, the legacy prefixes); once
//     a child of SOURce matched, nothing else is tried (POW:FOO 1 is -113);
//   - common commands are found after a compound header and leave the stored
//     header path alone (the lexer's rule): SOUR:FREQ 1;*CLS;POW 2 works.
//
// Everything here runs in the executor thread under the device access lock,
// one unit at a time; the settings recall calls scpi_parser again from within
// a unit (the walk state is local to each call).
#pragma once

#include <cstdint>

#include "device/device_fptrs.h"
#include "scpi/scpi_errorqueue.h"
#include "scpi/scpi_link.h"

// The parser context: the device handle (handed to every hook as its first
// argument) followed by the one error queue of all links.
struct scpi_parser_context {
  DeviceRecord* device;
  scpi_error_queue errorQueue;
};

// Set once by scpi_parser_init; null before.
extern scpi_parser_context* parser;

// One program message unit of `link`: `unit` is NUL-terminated and is cut in
// place; the reply goes to `answer`, which has `room` bytes (terminator
// included). A reply is cut so that it and its terminator fit the room, which
// leaves the executor's LF its byte. `partial`: the unit is the last piece of
// an overlong message (parameter splits answer -350). `ignoreErrors`: the
// unit's error is not queued (settings files). Answers the reply length: 0 for
// no reply, 1 with a NUL first byte for an empty reply (query echo).
int32_t scpi_parser(scpi_link_record* link, char* unit, char* answer, int32_t room, int32_t partial,
                    int32_t ignoreErrors);

// Stores the context in `parser` and empties its error queue.
void scpi_parser_init(scpi_parser_context* context);

// Pushes `code` onto the context's error queue (0 is not queued); nothing
// before scpi_parser_init.
void scpi_parser_error(int32_t code);

// Makes the executor (and with it the command-file runner) use scpi_parser
// and scpi_parser_error.
void scpi_parser_installIntoExecutor();

// The parameter check of every handler without parameters: 0 when only
// blanks follow the header, -108 otherwise, -350 while the command buffer is
// full.
int32_t scpi_getParameters0(char* text);

// Enumeration helpers. Is: the slot's answer when it holds a registered
// operation, else 0. Set: the same call, but -113 when unregistered.
int32_t scpi_isEnumElement(DeviceHook<int32_t(DeviceRecord*)> slot);
int32_t scpi_isEnumElement(DeviceHook<int32_t(DeviceRecord*, int32_t)> slot, int32_t value);
int32_t scpi_setEnumElement(DeviceHook<int32_t(DeviceRecord*)> slot);
int32_t scpi_setEnumElement(DeviceHook<int32_t(DeviceRecord*, int32_t)> slot, int32_t value);

// Completion callbacks of the block transfers (scpi/scpi_exec_blockdata.h);
// each is handed the parser context as its context and the transfer's path.
void DiagCalWrit_Callback(void* context, const char* name);
void DiagCalIlsvWrit_Callback(void* context, const char* name);
void DiagLutWrit_Callback(void* context, const char* name);
void DiagHalTcs_Callback(void* context, const char* name);
void MemFileListRead_Callback(void* context, const char* name);
void MemFileListWrite_Callback(void* context, const char* name);
void DiagCalRead_Callback(void* context, const char* name);
void DiagCalIlsvRead_Callback(void* context, const char* name);

// ---- For the handler files -------------------------------------------------

// Walk state of one unit; lives on the stack of one scpi_parser call.
struct scpi_unit_state {
  scpi_link_record* link;
  DeviceRecord* device;
  char* text;          // the whole unit
  char* cursor;        // behind the header: the parameter text
  int32_t kind;        // SCPI_KIND_* of the header at the handler's node
  int32_t error;       // the unit's result; -113 until a handler decides
  char* answer;        // reply destination
  int32_t room;        // its bytes, terminator included
  int32_t length;      // reply length
  int32_t index;       // suffix of the innermost node with a suffix on the
                       // header path (SCPI_INDEX_NONE when it carried none)
  uint32_t powFlags;   // SCPI_POW_FLAG_DBM for the front-panel link, else 0
  uint32_t sourceBranch;    // optional-branch states of [SOURce<n>] and
  uint32_t sequenceBranch;  // TRIGger:[SEQuence<n>]
  int32_t partial;          // the scpi_parser arguments of the same names
  int32_t ignoreErrors;
  int32_t replySpare;       // bytes beyond the room a handler's reply may
                            // use (list streaming: SCPI_LINK_ANSWER_SPARE)
};

typedef void (*scpi_direct_handler)(scpi_unit_state* unit);

// 1 when the unit came from the front-panel link.
int32_t scpi_unit_fromPanel(const scpi_unit_state* unit);

// printf into the reply, cut to the room (terminator included); sets
// unit->length and answers it.
int32_t scpi_unit_reply(scpi_unit_state* unit, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Starts a block send of `length` bytes at `data` on the unit's link, with
// the ASCII header when `header` is set. A send already running on the link
// (a second block query in one message) is refused with -200 and left as it
// was. Answers 0 or the error.
int32_t scpi_unit_sendBlockMemory(scpi_unit_state* unit, uint32_t length, const void* data, int32_t header);
