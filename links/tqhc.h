// Front-panel link ("HC"): the panel is a controller of its own behind the
// character device "/dev/tqhc". It sends SCPI requests like any remote
// client and receives the answers to its queries and the unsolicited notices
// of the state mirroring (links/tqhcupdate.h).
//
// Two forms of panel, told apart by the identification at open:
//   plain mode ("HC mode"): one data stream, no ports (port 0);
//   touch-panel mode: ports '1' and '2'; each read can be asked for its port
//   (TQHC_IOC_GET_PORT), writes go to the port selected last. Answers go back
//   to the port of their request, notices always to port '1'.
//
// Locking. The panel mutex guards the descriptors, the port selection, every
// write (with the port selection before it, so a notice never lands on an
// answer's port) and the read of a request with its port question. It is
// taken innermost (after the device access lock and a link's buffer lock)
// and never while the executor runs the request. It is initialised once,
// with the record, and never re-initialised.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "scpi/scpi_link.h"

struct scpi_link_record;

// Device requests on the write descriptor; their results are not looked at.
constexpr unsigned int TQHC_IOC_SELECT_HC = 0xE003;  // plain mode
constexpr unsigned int TQHC_IOC_PORT1 = 0xE004;      // following writes to port '1'
constexpr unsigned int TQHC_IOC_PORT2 = 0xE005;      // port '2'; at open: touch-panel mode
constexpr unsigned int TQHC_IOC_RESET = 0xE006;      // right after each open
constexpr unsigned int TQHC_IOC_GET_PORT = 0xE007;   // arg: address of one byte, gets the last read's port

// The panel's answer to "*IDN?".
inline constexpr char TQHC_IDENTIFICATION[] = "HC0000000000";
// How long the open waits for that answer, per attempt.
constexpr int TQHC_IDN_TIMEOUT_MS = 1000;
// The wait after each failed open attempt, in microseconds.
constexpr uint32_t TQHC_RETRY_DELAY_US = 2000000;
// Stack of the front-panel thread on the target (the host raises it).
constexpr size_t TQHC_THREAD_STACK = SCPI_LINK_PASS_STACK;  // runs its link's passes

struct tqhc_state {
  int32_t readFd = -1;   // "/dev/tqhc" read-only; -1 while closed
  int32_t writeFd = -1;  // "/dev/tqhc" write-only; -1 while closed; every request goes here
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  char port = 0;  // 0 plain mode; touch-panel mode: the port writes go to, '1' or '2'

  // The front-panel thread of Tqhc_start; guarded by threadLock.
  pthread_mutex_t threadLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t threadCond = PTHREAD_COND_INITIALIZER;
  int32_t threadStarted = 0;
  int32_t threadDone = 0;
  int32_t stopRequested = 0;
  pthread_t thread{};
  scpi_link_record* link = nullptr;
};

// The system's panel record (start-up).
extern tqhc_state tqhc;

// Both descriptors -1, port 0 (the mutex stays as it is).
void Tqhc_init(tqhc_state* state);

// Opens and identifies the panel: at most retries + 1 attempts, each failed
// one followed by TQHC_RETRY_DELAY_US. An attempt opens the path write-only
// and read-only, requests TQHC_IOC_RESET, writes "*IDN?\n" and waits up to
// TQHC_IDN_TIMEOUT_MS for the reply (at most 255 bytes, cut after 13):
//   "HC0000000000\n"             plain mode (TQHC_IOC_SELECT_HC), port 0;
//   a port byte + "HC0000000000" touch-panel mode (TQHC_IOC_PORT2), port '2'.
// 0, or -1 (closed) after the last failed attempt; -1 at once for a negative
// retry count.
int32_t Tqhc_open(tqhc_state* state, const char* path, int32_t retries);

// Closes the open descriptors; both -1 afterwards. Port and mutex stay.
void Tqhc_close(tqhc_state* state);

// 1 when both descriptors are open, else 0.
int32_t Tqhc_connected(tqhc_state* state);

// One read of at most length bytes; -1 when the link is closed.
ssize_t Tqhc_read(tqhc_state* state, int32_t length, void* buffer);

// Writes the bytes to port '1' (selecting it first in touch-panel mode). 0,
// or -1 when the link is closed (nothing written). The write's own result
// is not looked at.
int32_t Tqhc_writeAsync(tqhc_state* state, int32_t length, const void* buffer);

// Serves one request: waits until the panel sent something, reads it into
// the link's command buffer (with its port), has the executor run it and
// writes the answer back to the request's port, in several writes while more
// answer follows. 0, or -1 when the link is closed, when the panel's device
// reported its end (a read of 0) or when Tqhc_stop asked the thread to end.
int32_t Tqhc_handle(tqhc_state* state, scpi_link_record* link);

// The front-panel thread's body: Tqhc_handle while it answers 0; then the
// debug line "Error in HC link, closing link\n" and Tqhc_close.
void Tqhc_serve(tqhc_state* state, scpi_link_record* link);

// Starts Tqhc_serve in a thread of its own; the link becomes the panel's
// (SCPI_LINK_FLAG_PANEL). 0; -1 when a thread of this state has not been
// stopped yet, or tqstuffPthreadCreate's error.
int32_t Tqhc_start(tqhc_state* state, scpi_link_record* link);
// Asks the thread to end, wakes its wait in the device and joins it (the
// executor must still run: the thread may wait for a pass). The link is
// closed afterwards. 0, or -1 when it did not end within 5 s (left detached).
int32_t Tqhc_stop(tqhc_state* state);
