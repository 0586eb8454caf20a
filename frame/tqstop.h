// The stop request of a running measurement.
//
// A measurement runs either in the measurement thread or inside its own
// command, holding the device access lock; an ABORt, *RST or device clear
// that arrives meanwhile (on any link) cannot run before it ends. So the
// transports raise this request as soon as such a message or clear arrives,
// and the run checks it at every capture, stage and wait and ends with
// SCPI_ERROR_DATA_STALE. The message itself then runs as usual.
//
// A request counts only while a run is active (between begin and end): one
// that arrives when nothing runs is dropped, so it never stops a later run.
// Runs may nest (a run inside a command while the thread's run goes on); the
// request stays until the last of them ends. All calls are thread-safe.
#pragma once

#include <cstdint>

// A run starts / ends.
void tqstop_begin();
void tqstop_end();
// Asks the active runs to stop (nothing when none is active) and calls the
// cancel hook, so a capture blocked in the sampler returns at once.
void tqstop_request();
// 1 while a stop is requested.
int32_t tqstop_requested();
// Waits `us` microseconds, less when a stop is requested: 0 after the whole
// wait, 1 when it ended on a stop.
int32_t tqstop_waitUs(uint32_t us);
// The call that cancels a blocked capture (null: none).
void tqstop_setCancelHook(void (*cancel)(void* context), void* context);
// 1 while a run is active (the transports look for stop messages only then).
int32_t tqstop_active();
// 1 when the last run this thread ended had a stop requested; clears it.
int32_t tqstop_takeStopped();

// Brackets one run.
struct TqStopRun {
  TqStopRun() { tqstop_begin(); }
  ~TqStopRun() { tqstop_end(); }
  TqStopRun(const TqStopRun&) = delete;
  TqStopRun& operator=(const TqStopRun&) = delete;
};
