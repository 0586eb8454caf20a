// The SCPI executor. Builds on the link record (scpi/scpi_link.h), which
// owns the wake-up flag and the device access lock; the link calls nothing
// here. Passes over a link run under the device access lock,
// one at a time, on whichever thread asks for them: a transport runs the
// passes of its own link in its own thread (scpi_execute_serve), so a request
// crosses no thread and nothing spins while it waits. The executor thread
// (scpi_execute) keeps the period, the periodic hook and the deferred calls,
// and serves links whose handle request is set (scpi_link_doHandle), for
// callers that cannot run a pass themselves.
//
// Hand-off to the executor thread. A caller sets its link's handle request
// and then sets the process-wide wake-up flag `tqcommDo` under
// `tqcommDoMutex` and signals `tqcommDoCond` (scpi_link_doHandle). The
// executor tests the flag under the same mutex before it waits and clears it
// after, so a request made while a pass runs is never lost: the next wait
// returns at once. At the end of its pass over a link the executor clears the
// handle request under the link's handle lock and signals the handle
// condition, which releases the caller. Both signals follow the unlock of
// their mutex, so the woken thread does not block on it at once. Nothing is
// allocated per request: every buffer belongs to the link record and comes
// from the heap once at link creation.
//
// Clock. Periods and deferred calls run on CLOCK_MONOTONIC (the wake-up
// condition is created with that clock), so setting the wall clock neither
// stalls nor races the periodic work. The period end follows the "next whole
// second" rule on that clock: when now + period crosses a second boundary the
// period ends at the start of the next second.
//
// Program messages. The executor cuts complete program messages out of each
// command buffer (at LF, at the transport's END mark, or at the first data
// byte of a definite-length block header), blanks control bytes other than
// LF, hands block payloads to the link's receive transfer, and runs each
// message unit (split at ';') through the parser. A full command buffer
// without an end runs its units up to the last comma; only the unit that ends
// at that comma gets the partial flag (its rest follows in the next piece),
// the units before it are complete. Without a comma the message is dropped
// with one -350 up to its terminator (LF or END byte, string and block rules
// as in the scan): nothing after the cut runs. A block payload that no command
// receives (the header's command started no receive) is skipped and -200
// reported; it is never executed as commands.
//
// Replies and the carry. The parser writes each reply into the link's reply
// area (`reply`, as large as the answer buffer with its spare), with a room
// of the answer capacity less 2, whatever the answer already holds. The
// executor moves the reply into the answer buffer; what does not fit stays in
// the reply area as the carry (`ansOverflow` bytes from `carryStart`), the
// more flag is set, and the next pass moves it on first. Units of the same
// message that follow a reply with a carry wait (the message's end position
// is kept in `msgEnd`) until the carry is out, so replies reach the
// transport whole and in order across passes, and the answer buffer never
// receives a byte beyond its capacity. Replies of one message are joined by
// ';' and the message's last reply ends with LF; an empty reply (length 1,
// NUL) counts as a reply of no bytes, so alone it gives a bare LF. A reply
// that a list stream keeps open (the list hook stays set after it) gets no
// terminator; the stream's next chunks continue it (the executor polls the
// hook once a pass) and the LF, or the ';' of the message's next unit,
// follows once the hook is cleared. Until then every later unit of the link,
// of the same message or not, waits, as after a carry: none is taken for a
// poll. A list set that streams gives no reply, so the pieces of its message
// still go to its hook. A unit that starts a block send ends its
// message's pass; the units after it run once the block is sent. A
// definite-length block ('#' header) is a response unit like a reply: a reply
// before it is joined to it by ';', and the ';' of a later reply or the
// message's LF follows its last byte. A block of another framing (binary
// header, none) is a raw stream: an owed LF goes out before it, none after.
//
// Device clear (tqcommClear, tqcommDeviceClear): LINK_EVENT_DEVICE_CLEAR is
// raised, both block transfers are cancelled, list streaming ends (hook, error
// and index cleared), both buffers, the carry and any waiting message are
// dropped, and the requester is released at the end of the same pass. A
// clear asked for while a message of the link runs (another thread's
// request) lets no further unit of it run, and the errors of the unit that
// runs are not queued. A lost peer (tqcommLinkLost) clears its link the same
// way but raises no event: the device, the sampler and other links' work go
// on (a measurement its own message runs ends as usual, unanswered).
#pragma once

#include <cstdint>
#include <ctime>

#include "scpi/scpi_frame_scan.h"  // tqscpi_isArbitraryBlock
#include "scpi/scpi_link.h"

struct DeviceRecord;

// Injection point. Start-up sets the command tree's entries (the tree's
// `scpi_parser` and `scpi_parser_error`); tests set fakes. Empty entries do
// nothing (an empty parser gives no reply). The periodic hook starts at
// scpi_execute_devicePeriodic and is called once per period end with the
// device record, the tick bits that turned on and the new 8-bit tick count.
// The event handler is empty until the links install theirs
// (tq_event_installIntoExecutor, links/tq_event_handling.h).
struct scpi_execute_hooks_record {
  scpi_parser_function parser;
  void (*parserError)(int32_t code);
  int32_t (*periodic)(DeviceRecord* device, uint32_t bitsOn, uint32_t count);
  void (*event)(scpi_link_record* link, int32_t code);
};
extern scpi_execute_hooks_record scpi_execute_hooks;

// Calls Device_periodic when one is registered.
int32_t scpi_execute_devicePeriodic(DeviceRecord* device, uint32_t bitsOn, uint32_t count);

// One executor pass: waits for a request or the end of the period (`periodMs`
// milliseconds), then, under the device access lock, does the periodic work
// when the period has ended (tick, periodic hook, one deferred call) and
// serves every link of `list` in order.
void scpi_execute(scpi_link_record* list, DeviceRecord* device, int32_t periodMs);

// Serves one link (the caller holds the device access lock). Returns at once
// when the link has no handle request.
void scpi_execute_link(scpi_link_record* link);

// Runs the units between the link's consumed and scan positions (the
// executor's message step); `partial` goes to the unit that ends at the scan
// position only. *overflow = bytes of a cut reply left in the carry. Answers
// the answer bytes added.
int32_t scpi_execute_linkProgramMessage(scpi_link_record* link, int32_t partial, int32_t* overflow);

// Runs a text file through `link` without the executor loop (the power-on
// settings file); answers go to standard output. A last line without LF does
// not run. A line longer than the link's command buffer is dropped with -350
// and the file goes on.
void scpi_execute_commandFile(scpi_link_record* link, const char* path);

void openSynchronousDeviceAccess();
void closeSynchronousDeviceAccess();

// Handles an event without a link under the device access lock.
void scpi_executeNullLinkEvent(int32_t code);

// --- Passes asked for by a transport (scpi/scpi_link.h shows the loop) ----

// Runs a pass over `link` in the calling thread under the device access lock
// and returns when it has ended. The thread's stack must hold the parser
// (SCPI_LINK_PASS_STACK).
void scpi_execute_serve(scpi_link_record* link);
// Raises a link event: with a link a pass in this thread handles it; without
// one it is handled at once in this thread under the device access lock.
void tqcommEvent(scpi_link_record* link, int32_t code);
// Device clear; a pass in this thread clears the link (or the pass that runs
// meanwhile does).
void tqcommClear(scpi_link_record* link);
// A controller's device clear (VXI-11, USB, GPIB): tqcommClear that also
// stops a running measurement as ABORt does (frame/tqstop.h). The clear is
// pending before the stop is raised, so nothing of the cleared message (no
// answer, no error) is left however the two interleave.
void tqcommDeviceClear(scpi_link_record* link);
// The link's peer is gone (socket client, VXI-11 link): its input, output,
// block transfers and list streaming are dropped as by a clear, and nothing
// else: no device clear event, no stop.
void tqcommLinkLost(scpi_link_record* link);

// Tick counter of the periodic work (8 bits, 0 at start).
uint8_t scpi_execute_tickCount();
// The period end after `now` for a period of periodMs milliseconds.
timespec scpi_execute_nextPeriodEnd(timespec now, int32_t periodMs);
// Resets the period end to zero (the next pass ends a period) and the tick
// counter to 0, as at start-up.
void scpi_execute_resetPeriod();
