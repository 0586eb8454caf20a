// The transport thread of a device link (USB, GPIB, front panel): started
// once, asked to stop, interrupted out of its device until its body has
// returned, then joined.
//
// A link's record holds the thread's fields under these names, all guarded
// by threadLock: threadCond, threadStarted (started and not yet joined),
// threadDone (the body has returned), stopRequested, thread and link.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "frame/tqdebug.h"
#include "frame/tqstuff.h"

struct scpi_link_record;

// A CLOCK_REALTIME deadline ms milliseconds from now (for
// pthread_cond_timedwait on a default condition).
inline timespec tq_link_realtimeAfterMs(int32_t ms) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_nsec += static_cast<long>(ms) * 1000000L;
  t.tv_sec += t.tv_nsec / 1000000000L;
  t.tv_nsec %= 1000000000L;
  return t;
}

// Starts body(state) serving link. 0, -1 when a thread runs already, or
// tqstuffPthreadCreate's failure.
template <typename State>
int32_t tq_link_startThread(State* state, scpi_link_record* link, void* (*body)(void*), size_t stack) {
  pthread_mutex_lock(&state->threadLock);
  if (state->threadStarted) {
    pthread_mutex_unlock(&state->threadLock);
    return -1;
  }
  state->threadStarted = 1;
  state->threadDone = 0;
  state->stopRequested = 0;
  state->link = link;
  pthread_mutex_unlock(&state->threadLock);
  const int32_t r = tqstuffPthreadCreate(&state->thread, body, state, stack);
  if (r != 0) {
    pthread_mutex_lock(&state->threadLock);
    state->threadStarted = 0;
    pthread_mutex_unlock(&state->threadLock);
  }
  return r;
}

// Called by the body as its last step.
template <typename State>
void tq_link_threadDone(State* state) {
  pthread_mutex_lock(&state->threadLock);
  state->threadDone = 1;
  pthread_cond_broadcast(&state->threadCond);
  pthread_mutex_unlock(&state->threadLock);
}

template <typename State>
bool tq_link_stopRequested(State* state) {
  pthread_mutex_lock(&state->threadLock);
  const bool stop = state->stopRequested != 0;
  pthread_mutex_unlock(&state->threadLock);
  return stop;
}

// Asks the thread to stop and calls interrupt() (without the lock) until its
// body has returned, for at most 5 s: the interrupt only reaches a call
// already blocked in the device. 0 when joined (or none ran); -1 when the
// thread does not end (it is detached, and `stuck` goes to the debug output).
template <typename State, typename Interrupt>
int32_t tq_link_stopThread(State* state, Interrupt interrupt, const char* stuck) {
  constexpr int kStopAttempts = 500;  // of 10 ms each
  pthread_mutex_lock(&state->threadLock);
  if (!state->threadStarted) {
    pthread_mutex_unlock(&state->threadLock);
    return 0;
  }
  state->stopRequested = 1;
  for (int i = 0; i < kStopAttempts && !state->threadDone; ++i) {
    pthread_mutex_unlock(&state->threadLock);
    interrupt();
    pthread_mutex_lock(&state->threadLock);
    timespec until = tq_link_realtimeAfterMs(10);
    if (!state->threadDone) pthread_cond_timedwait(&state->threadCond, &state->threadLock, &until);
  }
  const bool done = state->threadDone != 0;
  state->threadStarted = 0;
  pthread_mutex_unlock(&state->threadLock);
  if (done) {
    pthread_join(state->thread, nullptr);
    return 0;
  }
  printd("%s\n", stuck);
  pthread_detach(state->thread);
  return -1;
}
