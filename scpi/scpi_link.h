// Links: one record per remote channel, the process-wide wake-up flag and
// device access lock, and the tqcomm operations through which transport
// threads hand bytes to the executor and take its answers. Uses no part of
// the executor: scpi/scpi_execute.h builds on this file, never the reverse.
//
// A transport thread runs the passes over its own link itself: it appends
// received bytes to the link's command buffer, runs a pass under the device
// access lock (scpi_execute_serve, scpi/scpi_execute.h), then takes the
// answer from the link's answer buffer, and runs further passes while the
// more flag asks for them:
//
//   n = tqcommOpenCmd(link, &p); ...read up to n bytes into p...; tqcommCloseCmd(link, got);
//   do {
//     scpi_execute_serve(link);
//     count = tqcommPeekAns(link, &a, &more); ...write count bytes of a...;
//     tqcommClearAns(link, count, &more);
//   } while (more);
//
// Nothing crosses to another thread and nothing spins: the device access lock
// keeps passes one at a time, so passes of different links never interleave
// with each other or with the executor's periodic work. The executor thread
// still serves any link whose handle request is set (scpi_link_doHandle), for
// callers that cannot run a pass themselves.
//
// Device clear and a lost client: a transport whose peer asks for a device
// clear (USB, GPIB), and the socket transport when its client is gone, call
// tqcommClear (scpi/scpi_execute.h). The executor then, under the device
// access lock, raises LINK_EVENT_DEVICE_CLEAR, cancels both block transfers,
// ends list streaming, empties both buffers (a cut reply waiting for the next
// pass included) and releases the caller at once.
//
// Locks: the buffer lock guards the buffers, their positions, the marks, the
// clear request and the pending event; the handle lock guards the handle
// request and pairs with the handle condition. Order: device access lock,
// then a buffer lock; the handle lock and the executor's wake-up lock are
// always taken alone. A pass runs on the thread that asks for it, so no
// thread may ask for one while it holds a buffer lock or the device access
// lock (inside a unit, say): that would deadlock on the lock it holds.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "frame/staged_file.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_exec_blockdata.h"

struct scpi_link_record;

// The command tree's entry and every list hook: one message unit of `link`
// (NUL-terminated, may be modified in place); the reply goes to `answer`,
// which has `room` bytes (a list chunk may end up to 64 bytes beyond the
// room). `partial` is 1 while the unit is the last piece of an overlong
// message cut at its last comma; `ignoreErrors` keeps errors out of the error
// queue. Answers the reply length (0: no reply; 1 with a NUL first byte: an
// empty reply).
typedef int32_t (*scpi_parser_function)(scpi_link_record* link, char* unit, char* answer,
                                        int32_t room, int32_t partial, int32_t ignoreErrors);

// Bytes of the answer buffer beyond its capacity.
constexpr int32_t SCPI_LINK_ANSWER_SPARE = 64;
// The reply area: the answer's size plus a separator in front and an LF behind.
constexpr int32_t SCPI_LINK_REPLY_EXTRA = SCPI_LINK_ANSWER_SPARE + 2;
constexpr int32_t SCPI_LINK_NAME_LENGTH = 32;
// Least stack of a thread that runs passes (scpi_execute_serve): the parser's
// deepest command with its reply buffers on the stack, with margin. The host
// raises every thread to its own floor (frame/tqstuff.h) anyway.
constexpr size_t SCPI_LINK_PASS_STACK = 128 * 1024;

// Link flag bits.
constexpr uint32_t SCPI_LINK_FLAG_QUERY_ECHO = 1u;  // SYSTem:COMMunicate:QUERy:ECHO
constexpr uint32_t SCPI_LINK_FLAG_STOP_WAIT = 2u;   // the socket's wait answers 0; set by nothing
// The link's kind, set by its transport when it takes the link (Tqhc_start,
// Tqsocket_start), before any unit of it runs.
constexpr uint32_t SCPI_LINK_FLAG_PANEL = 4u;       // the front panel: no notices, powers in dBm
constexpr uint32_t SCPI_LINK_FLAG_SOCKET = 8u;      // the raw socket: the legacy file transfers

// Link events, as stored in a link's pending event and passed to the
// executor's event hook (links/tq_event_handling.h handles them).
constexpr int32_t LINK_EVENT_LAN_CONNECT = 1;      // socket transport, with its link
constexpr int32_t LINK_EVENT_LAN_DISCONNECT = 2;   // socket transport, with its link
constexpr int32_t LINK_EVENT_USB_CONNECT = 3;      // USB activity watch, no link
constexpr int32_t LINK_EVENT_USB_DISCONNECT = 4;   // USB activity watch, no link
constexpr int32_t LINK_EVENT_GPIB_CONNECT = 5;     // GPIB activity watch, no link
constexpr int32_t LINK_EVENT_GPIB_DISCONNECT = 6;  // GPIB activity watch, no link
constexpr int32_t LINK_EVENT_DEVICE_CLEAR = 7;     // the executor, on a clear request

// The legacy whole-file transfers over the transport's own connection
// ("flutrd/", "flutwr/", "tcg/", "tcs/"); only the raw socket has them, it
// fills them when it takes the link. Both answer 0 or -1. `path` is logical
// (null: the framing of an empty file); the received text goes into `into`
// (null or not begun: taken off the connection and dropped).
struct scpi_link_file_ops {
  int32_t (*sendFile)(void* context, const char* path);
  int32_t (*receiveFile)(void* context, staged_file* into);
  void* context;
};

struct scpi_link_record {
  // Command side. Invariant: 0 <= consumed <= scan <= fill <= capacity.
  char* cmd;                 // capacity + 1 bytes, from the heap once
  int32_t cmdCapacity;
  int32_t cmdFill;           // bytes received so far
  int32_t cmdConsumed;       // bytes of the running pass already used; 0 between passes
  int32_t cmdScan;           // next byte the executor examines
  int32_t lastComma;         // last ',' since the last executed message, or -1
  int32_t blockHeaderMark;   // a '#' that may start a block header, or -1
  int32_t scanQuote;         // quote byte of a string open at the scan position, or 0
  int32_t endMark;           // byte that carried the transport's END flag, or -1;
                             // while set the transport may add nothing

  // Answer side. Invariant: ansRead <= ansFill <= ansCapacity.
  char* ans;                 // capacity + SCPI_LINK_ANSWER_SPARE bytes, from the heap once
  int32_t ansCapacity;
  int32_t ansFill;           // answer bytes present
  int32_t ansRead;           // answer bytes the transport has taken
  int32_t more;              // 1: ask for service again, more answer follows
  int32_t ansOverflow;       // bytes of a cut reply waiting for the next pass

  pthread_mutex_t bufferLock;
  pthread_mutex_t handleLock;
  pthread_cond_t handleCond;
  int32_t handleRequest;     // set by the transport, cleared at the end of a pass
  int32_t clearRequest;      // device clear asked for by the transport
  int32_t pendingEvent;      // LINK_EVENT_* waiting for the executor, 0 when none

  char name[SCPI_LINK_NAME_LENGTH + 1];

  scpi_blockdata_transfer bdReceive;
  scpi_blockdata_transfer bdSend;

  // List streaming owns these: while the hook is set every unit of this link
  // goes to it.
  scpi_parser_function listHook;
  int32_t listError;
  int32_t listIndex;

  // Compound-header context of the current program message (lexer and tree).
  scpi_stored_path headerPath;

  int32_t keepAnswers;       // 1 from creation; nothing clears it
  uint32_t flags;            // SCPI_LINK_FLAG_*
  scpi_link_file_ops fileOps;  // empty entries: no legacy transfers
  scpi_link_record* next;

  // Executor state between passes; only the executor touches it (and
  // scpi_link_flush). See scpi/scpi_execute.h for the reply carry.
  char* reply;               // ansCapacity + SCPI_LINK_REPLY_EXTRA bytes: replies are
                             // produced here, then moved into the answer
  int32_t carryStart;        // offset in `reply` of the first waiting byte
  int32_t replyOwed;         // the last reply of the message still owes ';' or LF
  int32_t replyOpen;         // a list stream keeps the last reply open
  int32_t blockReply;        // a definite-length block send is the last reply
  int32_t msgEnd;            // end byte of a message whose remaining units wait, or -1
  int32_t msgPartial;        // that message's partial flag
  int32_t msgBlock;          // 1: that message ends at a block header (data at msgEnd)
  uint32_t msgBlockLength;   // N of that block header
  uint64_t skipRemaining;    // block payload bytes nobody receives, still to drop
};

// The list of links; links are appended at its tail and never removed.
extern scpi_link_record* link_list;

// The executor's wake-up flag and its lock and condition (monotonic clock):
// scpi_link_doHandle sets the flag, the executor waits for it.
extern int32_t tqcommDo;
extern pthread_mutex_t tqcommDoMutex;
extern pthread_cond_t tqcommDoCond;
// Held for each whole pass (by the executor or a transport in
// scpi_execute_serve); other threads take it with openSynchronousDeviceAccess.
extern pthread_mutex_t deviceAccessMutex;

// Empties the list and sets up the executor's locks (wake-up lock and
// condition on the monotonic clock, device access lock).
void scpi_link_initAll(scpi_link_record** list);

// Sets up `link` with its buffers (from the heap, once) and appends it to the
// list. The name is cut to 32 characters. Answers 0, or -321 when a buffer
// cannot be allocated or a capacity is below 1 (the link is not added).
int32_t scpi_link_init(scpi_link_record** list, scpi_link_record* link, int32_t cmdCapacity,
                       int32_t ansCapacity, const char* name);
// Frees the buffers. Nothing calls it while the link is in use.
void scpi_link_destroy(scpi_link_record* link);

// Forgets every command and answer byte, the reply waiting for the next pass,
// the message in progress and any list stream (hook, error and index cleared,
// without a call to the device). Answers 1. The caller holds the buffer lock
// or knows that no pass runs for the link.
int32_t scpi_link_flush(scpi_link_record* link);

// For a unit that reads its payload from the transport itself (the legacy
// file transfers of the socket link): the bytes that already arrived behind
// the running message belong to that payload. Peek copies up to n of them
// into `into` without using them up and answers the count; drop uses up n of
// them (at most as many as there are), and the executor skips them after the
// unit. Executor thread, inside a unit of `link`, never for a message that
// ends at a block header.
int32_t scpi_link_peekFollowing(scpi_link_record* link, char* into, int32_t n);
void scpi_link_dropFollowing(scpi_link_record* link, int32_t n);

// Debug line "    at %p link name: <%s>\n" per link, in list order.
void scpi_link_checkLinkList(scpi_link_record* list);

int32_t scpi_link_isQueryEchoEnabled(const scpi_link_record* link);
void scpi_link_enableQueryEcho(scpi_link_record* link);
void scpi_link_disableQueryEcho(scpi_link_record* link);

// 0 while keep-answers is set, else 1 when unread answer bytes are pending.
int32_t tqexecCheckQueryInterrupted(scpi_link_record* link);
// Answers 1.
int32_t tqexecTQKOSignals();

// --- Transport side -------------------------------------------------------

// Takes the buffer lock and keeps it; *pointer = free end of the command
// buffer; answers its room (0 while an END mark is pending).
int32_t tqcommOpenCmd(scpi_link_record* link, char** pointer);
// Between open and close: the last of the n bytes just received carried END.
void tqcommEndCmd(scpi_link_record* link, int32_t n);
// Commits n received bytes (0 after a failed read) and releases the lock.
// Received bytes that complete an ABORt or *RST unit while a measurement
// runs raise its stop request at once (here and in tqcommWriteCmd): the unit
// itself can run only once the run has released the device access lock.
void tqcommCloseCmd(scpi_link_record* link, int32_t n);
// Copies as many of the n bytes as fit (an END mark does not stop it);
// answers the count taken.
int32_t tqcommWriteCmd(scpi_link_record* link, const char* data, int32_t n);
// Takes the buffer lock and keeps it; *pointer = unread answer; answers its
// length; *more (when given) = the more flag.
int32_t tqcommPeekAns(scpi_link_record* link, char** pointer, int32_t* more);
// Consumes up to n answer bytes and releases the lock; answers the count.
int32_t tqcommClearAns(scpi_link_record* link, int32_t n, int32_t* more);
// Asks for a clear of the link without serving it (tqcommClear serves it):
// a controller's clear marks its message cleared before it raises the stop,
// so the stopped unit's errors are already dropped. Takes the buffer lock.
void scpi_link_markCleared(scpi_link_record* link);
// 1 while a clear of the link is asked for and not yet served (any thread).
int32_t scpi_link_clearPending(scpi_link_record* link);

// Handle protocol of the executor thread: ask it for a pass over `link`
// (null: only wake it), then wait on the handle condition until that pass
// has ended. For threads that cannot run a pass themselves.
void scpi_link_doHandle(scpi_link_record* link);
void scpi_link_waitHandled(scpi_link_record* link);
