/*
 * Runs the GPIB transport as a loop of passes on the thread state shared with
 * links/tqchardev_link.h, adding what is particular to this bus: counts that carry flag bits, END
 * marks, and the cancel on disconnect. The device must be opened before the thread starts, because
 * a pass uses the descriptor unchecked.
 */
#include "links/tqgpib.h"

#include <cerrno>
#include <fcntl.h>

#include "frame/tqdebug.h"
#include "kernel/gpib/gpib_ioctl.h"
#include "links/tq_event_handling.h"
#include "platform/chardev.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

tqchardev_link tqgpib = TQCHARDEV_LINK_INITIALIZER;
scpi_link_record* link_gpib = nullptr;

namespace {

void* gpibThread(void* argument) {
  auto* state = static_cast<tqchardev_link*>(argument);
  while (!tqchardev_stopRequested(state)) tqgpib_handle(state, state->link);
  tqchardev_threadDone(state);
  return nullptr;
}

}  // namespace

int32_t tqgpib_open(tqchardev_link* state, const char* path) {
  tqchardev_resetActivity(state);
  state->fd = chardev_open(path, O_RDWR);
  if (state->fd < 0) {
    printd("could not open the GPIB character device\n");
    return -1;
  }
  return 0;
}

void tqgpib_close(tqchardev_link* state) {
  if (state->fd >= 0) chardev_close(state->fd);
  state->fd = -1;
}

// The result is the device's raw word: a caller masks it with GPIB_COUNT_MASK to get the byte
// count.
ssize_t tqgpib_read(tqchardev_link* state, int32_t count, void* buffer) {
  if (state->fd < 0) return -1;
  return chardev_read(state->fd, buffer, static_cast<uint32_t>(count));
}

int32_t tqgpib_handle(tqchardev_link* state, scpi_link_record* link) {
  char* at = nullptr;
  int32_t room = tqcommOpenCmd(link, &at);
  // Count and flags share one word, so a larger room would spill into the flag bits.
  if (room > static_cast<int32_t>(GPIB_COUNT_MASK)) room = static_cast<int32_t>(GPIB_COUNT_MASK);
  bool backoff = false;
  if (room <= 0) {
    // An END mark still waits for the executor: hand the pass to it first.
    printd("tqgpib_handle() error: tqcommOpenCmd() returned 0, retrying...\n");
    tqcommCloseCmd(link, 0);
    backoff = true;
  } else {
    ssize_t r = chardev_read(state->fd, at, static_cast<uint32_t>(room) | GPIB_FLAG_END);
    if (r < 0) {
      // Saved before tqcommCloseCmd, which may change errno.
      const int error = errno;
      tqcommCloseCmd(link, 0);
      // EFAULT skips the executor pass and the answer; the other failures go on to both.
      if (error == EFAULT) {
        tqchardev_backoff(state);
        return -1;
      }
      backoff = tqchardev_readFailed(state, link, error);
    } else {
      const uint32_t result = static_cast<uint32_t>(r);
      int32_t n = static_cast<int32_t>(result & GPIB_COUNT_MASK);
      if (n > room) n = room;
      // The mark is set while the command buffer is still held, so the executor can't take the
      // bytes without their END.
      if (result & GPIB_FLAG_END) tqcommEndCmd(link, n);
      tqcommCloseCmd(link, n);
      if (n > 0) {
        tqgpib_check_connection(state, link, 1);
        tqchardev_newInput(state, GPIB_IOC_DROP_ANSWER);
      } else {
        backoff = true;
      }
    }
  }

  int32_t written;
  do {
    scpi_execute_serve(link);
    written = tqgpib_write(state, link);
  } while (written > 0);
  // errno still comes from the failed write, as nothing runs between it and this test.
  if (written < 0 && errno == ECANCELED) tqchardev_cleared(state, link);

  // The wait comes last, so a pending answer is not held up by a read that brought nothing.
  if (backoff) tqchardev_backoff(state);
  return 0;
}

int32_t tqgpib_write(tqchardev_link* state, scpi_link_record* link) {
  return tqchardev_writeAnswer(state, link, GPIB_FLAG_MORE);
}

void tqgpib_check_connection(tqchardev_link* state, scpi_link_record* /*link*/, int32_t activity) {
  tqchardev_checkConnection(state, activity, LINK_EVENT_GPIB_CONNECT, LINK_EVENT_GPIB_DISCONNECT);
}

int32_t tqgpib_start(tqchardev_link* state, scpi_link_record* link) {
  // Set before the threads start, so that the first disconnect already finds it.
  state->cancelOnDisconnect = 1;
  return tqchardev_startThread(state, link, gpibThread, GPIB_IOC_WAIT_CLEAR, GPIB_IOC_CLEAR_DONE,
                               GPIB_IOC_CLEAR_RELEASE);
}

int32_t tqgpib_stop(tqchardev_link* state) { return tqchardev_stopThread(state); }
