// What the USB and GPIB links share: the state of a character-device link,
// its activity watch, the answer write and the transport thread.
//
// Activity watch. A successful read sets the countdown to 2 and, when the
// link was not connected, raises the connect event; the watchdog's idle tick
// (every 2 s) lowers it and raises the disconnect event when it reaches 0 on
// a connected link. So a link counts as disconnected after two to three idle
// watchdog periods without a successful read. The transport thread and the
// watchdog both drive the watch: it runs under the state's activity lock,
// and the event is raised with that lock held, so connects and disconnects
// reach the event handling strictly alternating and in the order decided.
// The events have no link: tqcommEvent handles them at once in the calling
// thread under the device access lock. Lock order: activity lock, then the
// device access lock; nothing that holds the device access lock drives the
// watch.
//
// Device clear. Beside the transport thread a clear watch waits in the
// device for the controller's clear (the device's wait-clear request) and
// owns it: it raises the clear of the link, which also stops a running
// measurement (tqcommDeviceClear) and drops the rest of a message that is
// running in the transport thread, then tells the device that the
// firmware's side is done (clear-done request); only then does the device
// drop its unread input and unsent output and complete the clear for the
// controller. So the controller's next message never meets a half command
// or a stale answer, however busy the transport was. While the clear is
// open the device answers reads and writes with ECANCELED; the transport
// then only pauses one slice, so each clear of the controller is one clear
// of the link. A device without the requests has no watch: there the
// transport clears its link on ECANCELED. A watch that ends, or that could
// not start, gives the clears back to the device (release request), so a
// clear never waits for an owner that is gone.
//
// Message exchange (IEEE 488.2). Each read that brings bytes asks the device
// to drop an answer the controller has not read (drop-answer request): when
// there was one, the new message interrupted it and -410 is queued. The
// device answers a write of an interrupted answer with EPIPE: its passes
// then run to the end and their bytes are dropped. A read failing with
// ENODATA (the controller asked for an answer while none was coming) queues
// -420. ECONNABORTED (the host aborted the transfer being received) and
// ESHUTDOWN (the host went away) clear the link as a lost client does. On
// GPIB, which has no cable to watch, the disconnect event does the same to a
// transfer in progress (unread input, a block received or sent): the
// watchdog sets the request and wakes the transport, which cancels it.
//
// Back-off. A read that fails (other than a device clear) or gives no byte
// makes the pass wait TQCHARDEV_BACKOFF_US before it returns, so a device in
// trouble does not keep a thread spinning.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "scpi/scpi_link.h"

struct scpi_link_record;

// The back-off after a read that brought nothing, in microseconds.
constexpr uint32_t TQCHARDEV_BACKOFF_US = 100000;
// Stack of a transport thread on the target (the host raises it to its floor).
constexpr size_t TQCHARDEV_THREAD_STACK = SCPI_LINK_PASS_STACK;  // runs its link's passes

// The clear watch's thread (fields as tq_link_thread.h names them).
struct tqchardev_clear_watch {
  pthread_mutex_t threadLock;
  pthread_cond_t threadCond;
  int32_t threadStarted;
  int32_t threadDone;
  int32_t stopRequested;
  pthread_t thread;
  scpi_link_record* link;
  int32_t fd;
  uint32_t waitRequest;  // the device's wait-clear and clear-done requests
  uint32_t doneRequest;
  uint32_t releaseRequest;  // the device's clear-release request
  int32_t owned;         // the watch owns the device's clears (atomic)
};

#define TQCHARDEV_CLEAR_WATCH_INITIALIZER \
  {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, {}, nullptr, -1, 0, 0, 0, 0}

struct tqchardev_link {
  int32_t fd;                 // the character device; -1 while not open
  int32_t activityCountdown;  // 2 after activity, lowered by each idle watchdog tick
  int32_t connected;          // 1 after a connect event, 0 after a disconnect event
  pthread_mutex_t activityLock;

  // The transport thread (tqusb_start / tqgpib_start); guarded by threadLock.
  pthread_mutex_t threadLock;
  pthread_cond_t threadCond;
  int32_t threadStarted;  // a thread was started and not yet joined
  int32_t threadDone;     // its body has returned
  int32_t stopRequested;
  pthread_t thread;
  scpi_link_record* link;
  tqchardev_clear_watch watch;
  int32_t cancelOnDisconnect;  // the disconnect event cancels a transfer in progress (GPIB)
  int32_t cancelTransfer;      // asked for by the disconnect, not yet done (atomic)
};

#define TQCHARDEV_LINK_INITIALIZER                                                                        \
  {-1, 0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, {}, \
   nullptr, TQCHARDEV_CLEAR_WATCH_INITIALIZER, 0, 0}

// Clears the activity watch (countdown and connected) under its lock.
void tqchardev_resetActivity(tqchardev_link* state);

// The activity watch (see above): activity 1 from the pass after a
// successful read, 0 from the watchdog.
void tqchardev_checkConnection(tqchardev_link* state, int32_t activity, int32_t connectEvent,
                               int32_t disconnectEvent);

// Writes the link's pending answer to the device, repeating partial writes
// until every byte is written or a write fails, and consumes the whole
// answer. `moreFlag` is added to every write count while the link reports
// more answer pending (0 for plain counts). Answers the more flag, or -1
// (errno from the failed write) when a write failed; an interrupted answer
// (EPIPE) counts as written.
int32_t tqchardev_writeAnswer(tqchardev_link* state, scpi_link_record* link, uint32_t moreFlag);

// After a read that brought bytes: an unread answer is dropped with -410
// (`dropAnswerRequest`: the device's drop-answer request).
void tqchardev_newInput(tqchardev_link* state, uint32_t dropAnswerRequest);
// A read failed with `error`: the clear, -420, the lost-client clear or the
// cancel the error stands for (see above). true when the pass is to back off.
bool tqchardev_readFailed(tqchardev_link* state, scpi_link_record* link, int error);
// Clears the link as a lost client does when a transfer is in progress.
void tqchardev_cancelTransfer(scpi_link_record* link);

// Waits TQCHARDEV_BACKOFF_US, less when the thread is asked to stop.
void tqchardev_backoff(tqchardev_link* state);
// The transport met a clear (ECANCELED): clears its link unless the watch
// owns the clear, and waits one back-off slice, so it does not spin until
// the watch has finished.
void tqchardev_cleared(tqchardev_link* state, scpi_link_record* link);

// 1 once tqchardev_stopThread has asked the thread to end.
int32_t tqchardev_stopRequested(tqchardev_link* state);

// Starts `body` (given the state) as the link's transport thread for `link`,
// and the clear watch with the device's clear requests (wait, done,
// release). 0, -1 when a thread of this state
// has not been stopped yet, or tqstuffPthreadCreate's error.
int32_t tqchardev_startThread(tqchardev_link* state, scpi_link_record* link, void* (*body)(void*),
                              uint32_t waitClearRequest, uint32_t clearDoneRequest, uint32_t clearReleaseRequest);
// The thread body's last call.
void tqchardev_threadDone(tqchardev_link* state);
// Asks the thread and the clear watch to end, wakes a call blocked in the
// device, and joins them. The executor must still be running (the thread may be waiting
// for a pass). 0, or -1 when the thread did not end within 5 s (it is then
// left running and detached).
int32_t tqchardev_stopThread(tqchardev_link* state);
