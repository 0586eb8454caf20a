/*
 * Runs the USB side of a SCPI link on a character device: one thread repeats passes until a stop
 * is requested or a pass reports a fatal error. A pass reads once into the link's command buffer,
 * lets the executor work on the link, and writes answers back until no more follow. The descriptor
 * must be opened before the thread starts, since passes read from it unchecked.
 */
#include "links/tqusb.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include "frame/tqdebug.h"
#include "kernel/usbtmc/usbtmc_ioctl.h"
#include "links/tq_event_handling.h"
#include "platform/chardev.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

tqchardev_link tqusb = TQCHARDEV_LINK_INITIALIZER;
scpi_link_record* link_usb = nullptr;

namespace {

void* usbThread(void* argument) {
  auto* state = static_cast<tqchardev_link*>(argument);
  // The stop request is seen only between passes. Both ways out of the loop, stop and halt, reach
  // tqchardev_threadDone.
  while (!tqchardev_stopRequested(state)) {
    if (tqusb_handle(state, state->link) != 0) {
      printd("usbLinkHandler(): error: USB link halted\n");
      break;
    }
  }
  tqchardev_threadDone(state);
  return nullptr;
}

}  // namespace

int32_t tqusb_open(tqchardev_link* state, const char* path) {
  tqchardev_resetActivity(state);
  state->fd = chardev_open(path, O_RDWR);
  if (state->fd < 0) {
    std::puts("could not open the USBTMC character device");
    std::fflush(stdout);
    return -1;
  }
  return 0;
}

void tqusb_close(tqchardev_link* state) {
  if (state->fd >= 0) chardev_close(state->fd);
  // The -1 makes a second close do nothing and tqusb_read fail early.
  state->fd = -1;
}

ssize_t tqusb_read(tqchardev_link* state, int32_t count, void* buffer) {
  if (state->fd < 0 || count < 0) return -1;
  return chardev_read(state->fd, buffer, static_cast<size_t>(count));
}

int32_t tqusb_handle(tqchardev_link* state, scpi_link_record* link) {
  char* at = nullptr;
  int32_t room = tqcommOpenCmd(link, &at);
  if (room > static_cast<int32_t>(USBTMC_COUNT_MASK)) room = static_cast<int32_t>(USBTMC_COUNT_MASK);
  int32_t got = 0;
  int error = 0;
  // A full command buffer is not read into: the read would wait for the host
  // with the buffer lock held while the executor needs a pass to empty it.
  if (room > 0) {
    ssize_t r = chardev_read(state->fd, at, static_cast<size_t>(room));
    if (r < 0)
      error = errno;
    else
      got = static_cast<int32_t>(r < room ? r : room);
  }
  tqcommCloseCmd(link, got);

  bool backoff = false;
  if (got > 0) {
    tqusb_check_connection(state, link, 1);
    tqchardev_newInput(state, USBTMC_IOC_DROP_ANSWER);
  } else if (error == EFAULT) {
    // Ends the thread; the command buffer has already been closed with 0 bytes.
    return -1;
  } else {
    // A full buffer or a read of 0 leaves error at 0, so the pass backs off without asking
    // tqchardev_readFailed.
    backoff = error == 0 || tqchardev_readFailed(state, link, error);
  }

  int32_t written;
  // Runs at least once even when nothing was read, so commands already buffered still progress.
  do {
    scpi_execute_serve(link);
    written = tqusb_write(state, link);
  } while (written > 0);
  if (written < 0 && errno == ECANCELED) tqchardev_cleared(state, link);

  // The pause comes last, so it does not delay this pass's answers.
  if (backoff) tqchardev_backoff(state);
  return 0;
}

int32_t tqusb_write(tqchardev_link* state, scpi_link_record* link) {
  return tqchardev_writeAnswer(state, link, USBTMC_FLAG_MORE);
}

void tqusb_check_connection(tqchardev_link* state, scpi_link_record* /*link*/, int32_t activity) {
  tqchardev_checkConnection(state, activity, LINK_EVENT_USB_CONNECT, LINK_EVENT_USB_DISCONNECT);
}

int32_t tqusb_start(tqchardev_link* state, scpi_link_record* link) {
  return tqchardev_startThread(state, link, usbThread, USBTMC_IOC_WAIT_CLEAR, USBTMC_IOC_CLEAR_DONE,
                               USBTMC_IOC_CLEAR_RELEASE);
}

int32_t tqusb_stop(tqchardev_link* state) { return tqchardev_stopThread(state); }
