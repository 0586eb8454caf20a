#include "links/tqchardev_link.h"

#include <cerrno>
#include <ctime>

#include "frame/tqstuff.h"
#include "links/tq_link_thread.h"
#include "platform/chardev.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_parser.h"

namespace {

constexpr uint32_t kBackoffSliceUs = 10000;

void sleepUs(uint32_t us) {
  timespec t{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The controller's clear (tqcommDeviceClear marks the message cleared before
// it raises the stop, so the stopped unit's -230 goes with the message).
void controllerClear(scpi_link_record* link) { tqcommDeviceClear(link); }

// Gives the device's clears back: from here on the transport clears its
// link on ECANCELED, and a clear the device holds for the watch ends.
void releaseClears(tqchardev_clear_watch* watch) {
  __atomic_store_n(&watch->owned, 0, __ATOMIC_RELEASE);
  chardev_ioctl(watch->fd, watch->releaseRequest, 0);
}

void* clearWatchThread(void* argument) {
  auto* watch = static_cast<tqchardev_clear_watch*>(argument);
  while (!tq_link_stopRequested(watch)) {
    if (chardev_ioctl(watch->fd, watch->waitRequest, 0) != 0) {
      // Interrupted to stop; any other failure: the device has no clear to own.
      if (errno == EINTR) continue;
      printd("clearWatchThread(): the device refuses the clear watch (%d)\n", errno);
      break;
    }
    controllerClear(watch->link);
    chardev_ioctl(watch->fd, watch->doneRequest, 0);
  }
  releaseClears(watch);
  tq_link_threadDone(watch);
  return nullptr;
}

// SCPI's error queue belongs to whoever holds the device access lock.
void queueError(int32_t code) {
  openSynchronousDeviceAccess();
  scpi_parser_error(code);
  closeSynchronousDeviceAccess();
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
  bool cancel = false;
  pthread_mutex_lock(&state->activityLock);
  if (activity) {
    state->activityCountdown = 2;
    __atomic_store_n(&state->cancelTransfer, 0, __ATOMIC_RELEASE);
    if (!state->connected) {
      tqcommEvent(nullptr, connectEvent);
      state->connected = 1;
    }
  } else {
    if (state->activityCountdown > 0) --state->activityCountdown;
    if (state->activityCountdown == 0 && state->connected) {
      tqcommEvent(nullptr, disconnectEvent);
      state->connected = 0;
      if (state->cancelOnDisconnect) __atomic_store_n(&state->cancelTransfer, 1, __ATOMIC_RELEASE);
    }
    cancel = __atomic_load_n(&state->cancelTransfer, __ATOMIC_ACQUIRE) != 0;
  }
  pthread_mutex_unlock(&state->activityLock);
  // The transport waits in the device with its link's buffer held: it
  // cancels the transfer itself once woken (again each tick until it has).
  if (cancel && state->fd >= 0) chardev_interrupt(state->fd);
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
  // An interrupted answer is dropped as it comes: the passes go on until
  // its message has run, without a byte reaching the controller.
  if (failure && failure != EPIPE) {
    errno = failure;
    return -1;
  }
  return more;
}

void tqchardev_newInput(tqchardev_link* state, uint32_t dropAnswerRequest) {
  if (chardev_ioctl(state->fd, dropAnswerRequest, 0) == 1) queueError(SCPI_ERROR_QUERY_INTERRUPTED);
}

bool tqchardev_readFailed(tqchardev_link* state, scpi_link_record* link, int error) {
  switch (error) {
    case ECANCELED:
      tqchardev_cleared(state, link);
      return false;
    case ENODATA:
      queueError(SCPI_ERROR_QUERY_UNTERMINATED);
      return false;
    case ECONNABORTED:  // the host aborted the transfer that was coming
    case ESHUTDOWN:     // the host went away
      tqcommLinkLost(link);  // as a lost client: this link only
      return false;
    case EINTR:
      if (__atomic_exchange_n(&state->cancelTransfer, 0, __ATOMIC_ACQ_REL)) {
        tqchardev_cancelTransfer(link);
        return false;
      }
      return true;
    default:
      return true;
  }
}

void tqchardev_cancelTransfer(scpi_link_record* link) {
  pthread_mutex_lock(&link->bufferLock);
  const bool inProgress = link->cmdFill > 0 || scpi_exec_receivingBlockData(link) || scpi_exec_sendingBlockData(link);
  pthread_mutex_unlock(&link->bufferLock);
  if (inProgress) tqcommLinkLost(link);
}

void tqchardev_backoff(tqchardev_link* state) {
  for (uint32_t waited = 0; waited < TQCHARDEV_BACKOFF_US; waited += kBackoffSliceUs) {
    if (tqchardev_stopRequested(state)) return;
    sleepUs(kBackoffSliceUs);
  }
}

void tqchardev_cleared(tqchardev_link* state, scpi_link_record* link) {
  if (!__atomic_load_n(&state->watch.owned, __ATOMIC_ACQUIRE)) controllerClear(link);
  if (!tqchardev_stopRequested(state)) sleepUs(kBackoffSliceUs);
}

int32_t tqchardev_stopRequested(tqchardev_link* state) { return tq_link_stopRequested(state) ? 1 : 0; }

int32_t tqchardev_startThread(tqchardev_link* state, scpi_link_record* link, void* (*body)(void*),
                              uint32_t waitClearRequest, uint32_t clearDoneRequest, uint32_t clearReleaseRequest) {
  const int32_t r = tq_link_startThread(state, link, body, TQCHARDEV_THREAD_STACK);
  if (r != 0) return r;
  state->watch.fd = state->fd;
  state->watch.waitRequest = waitClearRequest;
  state->watch.doneRequest = clearDoneRequest;
  state->watch.releaseRequest = clearReleaseRequest;
  // The done request registers the owner at once, before any clear can come;
  // a device without it has no watch, and the link clears on ECANCELED only
  // (not while a command runs).
  const bool owned = chardev_ioctl(state->fd, clearDoneRequest, 0) == 0;
  __atomic_store_n(&state->watch.owned, owned ? 1 : 0, __ATOMIC_RELEASE);
  if (owned && tq_link_startThread(&state->watch, link, clearWatchThread, TQCHARDEV_THREAD_STACK) != 0) {
    printd("tqchardev_startThread(): no clear watch\n");
    releaseClears(&state->watch);
  }
  return 0;
}

void tqchardev_threadDone(tqchardev_link* state) { tq_link_threadDone(state); }

int32_t tqchardev_stopThread(tqchardev_link* state) {
  const int32_t r = tq_link_stopThread(state, [state] { chardev_interrupt(state->fd); },
                                       "tqchardev_stopThread(): the transport thread does not end");
  const int32_t w = tq_link_stopThread(&state->watch, [state] { chardev_interrupt(state->fd); },
                                       "tqchardev_stopThread(): the clear watch does not end");
  return r != 0 ? r : w;
}
