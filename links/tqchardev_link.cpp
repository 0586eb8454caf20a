#include "links/tqchardev_link.h"

#include <cerrno>
#include <ctime>

#include "frame/tqstuff.h"
#include "links/tq_link_thread.h"
#include "platform/sim_chardev.h"
#include "scpi/scpi_link.h"

namespace {

constexpr uint32_t kBackoffSliceUs = 10000;

void sleepUs(uint32_t us) {
  timespec t{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

void tqchardev_resetActivity(tqchardev_link* state) {
  pthread_mutex_lock(&state->activityLock);
  state->activityCountdown = 0;
  state->connected = 0;
  pthread_mutex_unlock(&state->activityLock);
}

void tqchardev_checkConnection(tqchardev_link* state, int32_t activity, int32_t connectEvent,
                               int32_t disconnectEvent) {
  pthread_mutex_lock(&state->activityLock);
  if (activity) {
    state->activityCountdown = 2;
    if (!state->connected) {
      tqcommEvent(nullptr, connectEvent);
      state->connected = 1;
    }
  } else {
    if (state->activityCountdown > 0) --state->activityCountdown;
    if (state->activityCountdown == 0 && state->connected) {
      tqcommEvent(nullptr, disconnectEvent);
      state->connected = 0;
    }
  }
  pthread_mutex_unlock(&state->activityLock);
}

int32_t tqchardev_writeAnswer(tqchardev_link* state, scpi_link_record* link, uint32_t moreFlag) {
  char* answer = nullptr;
  int32_t more = 0;
  const int32_t count = tqcommPeekAns(link, &answer, &more);
  int32_t written = 0;
  int failure = 0;
  while (written < count) {
    uint32_t n = static_cast<uint32_t>(count - written);
    if (more) n |= moreFlag;
    ssize_t w = chardev_write(state->fd, answer + written, n);
    if (w < 0) {
      failure = errno;
      break;
    }
    // A device that takes nothing would hold this thread for ever.
    if (w == 0) {
      failure = EIO;
      break;
    }
    written += w < count - written ? static_cast<int32_t>(w) : count - written;
  }
  tqcommClearAns(link, count, &more);
  if (failure) {
    errno = failure;
    return -1;
  }
  return more;
}

void tqchardev_backoff(tqchardev_link* state) {
  for (uint32_t waited = 0; waited < TQCHARDEV_BACKOFF_US; waited += kBackoffSliceUs) {
    if (tqchardev_stopRequested(state)) return;
    sleepUs(kBackoffSliceUs);
  }
}

int32_t tqchardev_stopRequested(tqchardev_link* state) { return tq_link_stopRequested(state) ? 1 : 0; }

int32_t tqchardev_startThread(tqchardev_link* state, scpi_link_record* link, void* (*body)(void*)) {
  return tq_link_startThread(state, link, body, TQCHARDEV_THREAD_STACK);
}

void tqchardev_threadDone(tqchardev_link* state) { tq_link_threadDone(state); }

int32_t tqchardev_stopThread(tqchardev_link* state) {
  return tq_link_stopThread(state, [state] { chardev_interrupt(state->fd); },
                            "tqchardev_stopThread(): the transport thread does not end");
}
