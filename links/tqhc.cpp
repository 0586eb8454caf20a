/*
 * Links the front panel, reached through separate read and write descriptors, to an SCPI link.
 * Tqhc_open identifies the panel and settles whether it uses port bytes; the serving thread then
 * waits for requests, runs them and sends each answer to the port its request came from.
 * Tqhc_writeAsync may write from elsewhere in between, so the descriptors and the selected port
 * are shared under the state's mutex, and the port is checked again before each write. When a pass
 * fails or is stopped, the thread closes the panel itself.
 */
#include "links/tqhc.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "links/tq_link_thread.h"
#include "platform/chardev.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

tqhc_state tqhc;

namespace {

constexpr char kIdnQuery[] = "*IDN?\n";
// The length of "HC0000000000\n": 2 letters, 10 zeros and the line feed. Text after it can't spoil
// the comparison, and a reply with a port byte keeps 12 characters behind that byte.
constexpr size_t kReplyCut = 13;

// Holds the panel's mutex for a scope. Functions here that take it themselves, such as
// Tqhc_writeAsync and Tqhc_close, are called with it released.
struct PanelLock {
  explicit PanelLock(tqhc_state* s) : state(s) { pthread_mutex_lock(&state->mutex); }
  ~PanelLock() { pthread_mutex_unlock(&state->mutex); }
  PanelLock(const PanelLock&) = delete;
  PanelLock& operator=(const PanelLock&) = delete;
  tqhc_state* state;
};

// The caller holds the mutex. One descriptor alone does not count as open.
bool openLocked(const tqhc_state* state) { return state->readFd != -1 && state->writeFd != -1; }

// One open attempt; 0 when the panel identified itself.
int32_t attempt(tqhc_state* state, const char* path) {
  {
    PanelLock g(state);
    // An open that gives -1 is not handled here: the query and the read are then skipped, the
    // empty reply matches neither form, and Tqhc_open closes whichever descriptor did open.
    state->writeFd = chardev_open(path, O_WRONLY);
    state->readFd = chardev_open(path, O_RDONLY);
    chardev_ioctl(state->writeFd, TQHC_IOC_RESET, 0);
  }
  // Sends 6 bytes, without the terminating zero.
  Tqhc_writeAsync(state, static_cast<int32_t>(sizeof kIdnQuery - 1), kIdnQuery);

  // A panel that does not answer must not hold up the start-up for ever.
  char reply[256] = {};
  ssize_t got = -1;
  int32_t readFd;
  {
    PanelLock g(state);
    readFd = openLocked(state) ? state->readFd : -1;
  }
  if (readFd != -1 && chardev_poll(readFd, TQHC_IDN_TIMEOUT_MS) > 0) got = Tqhc_read(state, 255, reply);
  // At most 255 bytes were read into 256, so the terminator fits even after a full read.
  reply[got > 0 ? got : 0] = 0;
  reply[kReplyCut] = 0;

  if (std::strcmp(reply, "HC0000000000\n") == 0) {
    printd("Tqhc_open(): got HC *IDN? response without port byte\n");
    printd("Tqhc_open(): select HC mode\n");
    PanelLock g(state);
    chardev_ioctl(state->writeFd, TQHC_IOC_SELECT_HC, 0);
    // Port 0 stands for a panel without port bytes; it turns off the port switching in the write
    // and handle functions.
    state->port = 0;
    return 0;
  }
  if (reply[0] != 0 && std::strcmp(reply + 1, TQHC_IDENTIFICATION) == 0) {
    printd("Tqhc_open(): got HC *IDN? response on port %d\n", static_cast<int>(reply[0]));
    printd("Tqhc_open(): select touch panel mode\n");
    PanelLock g(state);
    chardev_ioctl(state->writeFd, TQHC_IOC_PORT2, 0);
    state->port = '2';
    return 0;
  }
  printd("Tqhc_open(): got <%s>, failed to open HC (front panel) link! May be no HC connected?\n", reply);
  return -1;
}

void* serveThread(void* argument) {
  auto* state = static_cast<tqhc_state*>(argument);
  Tqhc_serve(state, state->link);
  tq_link_threadDone(state);
  return nullptr;
}

}  // namespace

void Tqhc_init(tqhc_state* state) {
  PanelLock g(state);
  state->readFd = -1;
  state->writeFd = -1;
  state->port = 0;
}

// `retries` counts the attempts after the first: 2 gives three attempts, 0 gives one, and a
// negative value fails without trying. The delay also follows the last failed attempt.
int32_t Tqhc_open(tqhc_state* state, const char* path, int32_t retries) {
  if (retries < 0) return -1;
  for (;;) {
    if (attempt(state, path) == 0) return 0;
    Tqhc_close(state);
    tqstuff_delay_us(TQHC_RETRY_DELAY_US);
    if (--retries < 0) return -1;
  }
}

// Can be called again on a closed panel, since each descriptor is set to -1 once closed. The
// selected port is kept.
void Tqhc_close(tqhc_state* state) {
  PanelLock g(state);
  if (state->readFd != -1) chardev_close(state->readFd);
  if (state->writeFd != -1) chardev_close(state->writeFd);
  state->readFd = -1;
  state->writeFd = -1;
}

int32_t Tqhc_connected(tqhc_state* state) {
  PanelLock g(state);
  return openLocked(state) ? 1 : 0;
}

ssize_t Tqhc_read(tqhc_state* state, int32_t length, void* buffer) {
  int32_t readFd;
  {
    PanelLock g(state);
    if (!openLocked(state)) return -1;
    // The read runs on a copy with the mutex released, so a wait in the device does not block
    // writers.
    readFd = state->readFd;
  }
  if (length < 0) length = 0;
  return chardev_read(readFd, buffer, static_cast<size_t>(length));
}

// Text sent outside a request goes to port '1'. A result of 0 says that the link was open, not
// that the bytes were taken.
int32_t Tqhc_writeAsync(tqhc_state* state, int32_t length, const void* buffer) {
  PanelLock g(state);
  if (!openLocked(state)) return -1;
  if (state->port != 0 && state->port != '1') {
    chardev_ioctl(state->writeFd, TQHC_IOC_PORT1, 0);
    state->port = '1';
  }
  if (length > 0) chardev_write(state->writeFd, buffer, static_cast<size_t>(length));
  return 0;
}

int32_t Tqhc_handle(tqhc_state* state, scpi_link_record* link) {
  int32_t readFd;
  int32_t writeFd;
  {
    PanelLock g(state);
    if (!openLocked(state)) return -1;
    readFd = state->readFd;
    writeFd = state->writeFd;
  }

  for (;;) {
    // Waits without the mutex, so Tqhc_writeAsync can go on while the panel is silent. An
    // interrupted wait leads to the stop check below.
    const int r = chardev_poll(readFd, -1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR && errno != EAGAIN) break;  // the read reports it
    if (tq_link_stopRequested(state)) return -1;
  }

  char* at = nullptr;
  const int32_t room = tqcommOpenCmd(link, &at);
  ssize_t got = 0;
  char requestPort;
  {
    PanelLock g(state);
    requestPort = state->port;
    // A full command buffer is not read into: a read of 0 would look like
    // the panel's end.
    if (room > 0) got = chardev_read(readFd, at, static_cast<size_t>(room));
    // Asked under the same lock as the read, so no other writer can switch the port between the
    // bytes and the question.
    if (state->port != 0) chardev_ioctl(writeFd, TQHC_IOC_GET_PORT, reinterpret_cast<uintptr_t>(&requestPort));
  }
  tqcommCloseCmd(link, got > 0 ? static_cast<int32_t>(got < room ? got : room) : 0);
  // The device's end: it stays readable with nothing to read, so going on
  // would spin through the executor for ever.
  if (room > 0 && got == 0) return -1;

  int32_t more = 0;
  do {
    scpi_execute_serve(link);
    char* answer = nullptr;
    const int32_t count = tqcommPeekAns(link, &answer, &more);
    {
      PanelLock g(state);
      if (state->port != 0) {
        // The panel's port byte selects one of two ports; anything else is
        // taken as '2', the request issued for it.
        const char port = requestPort == '1' ? '1' : '2';
        // Compared anew for each part of the answer. If a request came from '2' and
        // Tqhc_writeAsync selects '1' between two parts, the next part switches back to '2' first.
        if (port != state->port) {
          chardev_ioctl(writeFd, port == '1' ? TQHC_IOC_PORT1 : TQHC_IOC_PORT2, 0);
          printd("Tqhc_handle(): setting port %c\n", port);
        }
        state->port = port;
      }
      // Still under the lock that selected the port, so no other text can slip in between.
      chardev_write(writeFd, answer, static_cast<size_t>(count > 0 ? count : 0));
    }
    tqcommClearAns(link, count, &more);
  } while (more == 1);
  return 0;
}

void Tqhc_serve(tqhc_state* state, scpi_link_record* link) {
  while (Tqhc_handle(state, link) == 0) {
  }
  printd("Error in HC link, closing link\n");
  Tqhc_close(state);
}

int32_t Tqhc_start(tqhc_state* state, scpi_link_record* link) {
  // Set before the thread starts, so the first pass already runs with the flag.
  if (link != nullptr) link->flags |= SCPI_LINK_FLAG_PANEL;
  return tq_link_startThread(state, link, serveThread, TQHC_THREAD_STACK);
}

int32_t Tqhc_stop(tqhc_state* state) {
  // Only the copy of the descriptor is taken under the mutex. It is -1 when the thread has already
  // closed the panel, and then there is no wait to interrupt.
  auto interrupt = [state] {
    int32_t readFd;
    {
      PanelLock g(state);
      readFd = state->readFd;
    }
    if (readFd != -1) chardev_interrupt(readFd);
  };
  return tq_link_stopThread(state, interrupt, "Tqhc_stop(): the front-panel thread does not end");
}
