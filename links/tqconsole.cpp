/*
 * Serves one SCPI link over a pair of file descriptors, on a thread that tqconsole_start creates
 * and tqconsole_stop joins. The passes and the control functions share one ConsoleState under its
 * lock, which a pass releases before it polls, reads or runs the executor. A stop has to reach the
 * thread in either of two waits, so it sends a byte through the wake pipe for a poll and a
 * broadcast on the condition for a parked pass.
 */
#include "links/tqconsole.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "links/tq_link_thread.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

scpi_link_record* link_console = nullptr;

namespace {

constexpr size_t kStack = SCPI_LINK_PASS_STACK;  // runs its link's passes
constexpr int kStopWaits = 500;  // of 10 ms each

// The one condition serves both directions: it carries the stop request to a parked pass, and
// `done` back to tqconsole_stop.
struct ConsoleState {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  int32_t inFd = STDIN_FILENO;
  int32_t outFd = STDOUT_FILENO;
  int32_t ended = 0;
  uint32_t reads = 0;
  // The thread of tqconsole_start.
  int32_t started = 0;
  int32_t done = 0;
  int32_t stopRequested = 0;
  pthread_t thread{};
  int wake[2] = {-1, -1};  // written by tqconsole_stop: ends a wait for input
};

ConsoleState console;

// The stop request stays set after a stop until the next tqconsole_start, so a pass that parks in
// between returns at once.
void park() {
  pthread_mutex_lock(&console.lock);
  while (!console.stopRequested) pthread_cond_wait(&console.cond, &console.lock);
  pthread_mutex_unlock(&console.lock);
}

// Waits until input (or its end) is there; false when the thread is to stop.
bool waitForInput(int in, int wake) {
  if (in < 0) return true;  // no standard input at all: the read says so
  // Without a wake pipe (wake is -1) just the first entry is polled, and only the input can end
  // the wait.
  pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = poll(fds, wake >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    // Checked before the input is considered, so a stop wins over input that is ready at the same
    // time.
    if (r > 0 && wake >= 0 && fds[1].revents) return false;
    return true;  // readable, at its end, or broken: the read tells which
  }
}

// Repeats partial writes: if 4 of 10 bytes are taken, the next write starts at byte 4 with 6 left.
// A count of 0 writes nothing.
void writeAll(int out, const char* bytes, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    ssize_t w = write(out, bytes + done, static_cast<size_t>(count - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // standard output is gone: the answer is dropped
    done += static_cast<int32_t>(w);
  }
}

void* consoleThread(void* argument) {
  auto* link = static_cast<scpi_link_record*>(argument);
  for (;;) {
    pthread_mutex_lock(&console.lock);
    const bool stop = console.stopRequested != 0;
    pthread_mutex_unlock(&console.lock);
    if (stop) break;
    Tqconsole_handle(link);
  }
  pthread_mutex_lock(&console.lock);
  console.done = 1;
  pthread_cond_broadcast(&console.cond);
  pthread_mutex_unlock(&console.lock);
  return nullptr;
}

}  // namespace

int32_t Tqconsole_handle(scpi_link_record* link) {
  pthread_mutex_lock(&console.lock);
  const bool ended = console.ended != 0;
  const int in = console.inFd;
  const int out = console.outFd;
  // Working on copies lets the wait below run without the lock; tqconsole_stop needs that lock to
  // ask for the stop.
  const int wake = console.wake[0];
  pthread_mutex_unlock(&console.lock);
  if (ended) {
    park();
    return TQCONSOLE_ENDED;
  }
  if (!waitForInput(in, wake)) return TQCONSOLE_OK;

  char* at = nullptr;
  int32_t room = tqcommOpenCmd(link, &at);
  int32_t got = 0;
  bool nowEnded = false;
  // A full command buffer is not read into; the executor's pass empties it.
  if (room > 0) {
    // The command buffer is held from tqcommOpenCmd to tqcommCloseCmd, which is why the long wait
    // for input comes before it and not here.
    ssize_t r = read(in, at, static_cast<size_t>(room));
    const int error = errno;
    if (r > 0) got = static_cast<int32_t>(r < room ? r : room);
    // EINTR and EAGAIN leave the input open for the next pass. With a descriptor of -1 the read
    // fails with EBADF, so the console counts as ended.
    if (r == 0 || (r < 0 && error != EINTR && error != EAGAIN)) nowEnded = true;
    pthread_mutex_lock(&console.lock);
    ++console.reads;
    pthread_mutex_unlock(&console.lock);
  }
  tqcommCloseCmd(link, got);

  int32_t more = 0;
  // Runs at least once, even when nothing was read, so a full command buffer gets its executor
  // pass. The value `more` holds after tqcommClearAns decides on another round.
  do {
    scpi_execute_serve(link);
    char* answer = nullptr;
    int32_t count = tqcommPeekAns(link, &answer, &more);
    writeAll(out, answer, count);
    tqcommClearAns(link, count, &more);
  } while (more);

  if (!nowEnded) return TQCONSOLE_OK;
  printd("Tqconsole_handle(): standard input has ended, console parked\n");
  pthread_mutex_lock(&console.lock);
  // Set only after the last answer is written; this pass returns without parking, and the next one
  // parks.
  console.ended = 1;
  pthread_mutex_unlock(&console.lock);
  return TQCONSOLE_ENDED;
}

void tqconsole_setDescriptors(int32_t in, int32_t out) {
  pthread_mutex_lock(&console.lock);
  console.inFd = in;
  console.outFd = out;
  console.ended = 0;
  console.reads = 0;
  pthread_mutex_unlock(&console.lock);
}

uint32_t tqconsole_reads() {
  pthread_mutex_lock(&console.lock);
  uint32_t reads = console.reads;
  pthread_mutex_unlock(&console.lock);
  return reads;
}

int32_t tqconsole_ended() {
  pthread_mutex_lock(&console.lock);
  int32_t ended = console.ended;
  pthread_mutex_unlock(&console.lock);
  return ended;
}

int32_t tqconsole_start(scpi_link_record* link) {
  pthread_mutex_lock(&console.lock);
  if (console.started) {
    pthread_mutex_unlock(&console.lock);
    return -1;
  }
  if (pipe2(console.wake, O_CLOEXEC) != 0) {
    console.wake[0] = console.wake[1] = -1;
    pthread_mutex_unlock(&console.lock);
    return -1;
  }
  // Set before the thread exists: a second start is refused from here on, and the new thread can't
  // see a stop request left by an earlier run.
  console.started = 1;
  console.done = 0;
  console.stopRequested = 0;
  pthread_mutex_unlock(&console.lock);
  int r = tqstuffPthreadCreate(&console.thread, consoleThread, link, kStack);
  if (r != 0) {
    pthread_mutex_lock(&console.lock);
    console.started = 0;
    close(console.wake[0]);
    close(console.wake[1]);
    console.wake[0] = console.wake[1] = -1;
    pthread_mutex_unlock(&console.lock);
  }
  return r;
}

int32_t tqconsole_stop() {
  pthread_mutex_lock(&console.lock);
  if (!console.started) {
    pthread_mutex_unlock(&console.lock);
    return 0;
  }
  console.stopRequested = 1;
  pthread_cond_broadcast(&console.cond);
  const char byte = 0;
  // The byte is never read back, so the pipe stays readable and a later poll by the same thread
  // also ends at once.
  ssize_t ignored = write(console.wake[1], &byte, 1);
  (void)ignored;
  // The timed wait gives up the lock, which the thread needs to set `done`. 500 waits of 10 ms
  // make about 5 s.
  for (int i = 0; i < kStopWaits && !console.done; ++i) {
    timespec until = tq_link_realtimeAfterMs(10);
    pthread_cond_timedwait(&console.cond, &console.lock, &until);
  }
  const bool done = console.done != 0;
  console.started = 0;
  pthread_mutex_unlock(&console.lock);
  if (!done) {
    printd("tqconsole_stop(): the console thread does not end\n");
    // The wake pipe stays open on this path, because the detached thread may still be polling it.
    pthread_detach(console.thread);
    return -1;
  }
  pthread_join(console.thread, nullptr);
  pthread_mutex_lock(&console.lock);
  // Closed only after the join, when the thread can no longer poll these descriptors.
  close(console.wake[0]);
  close(console.wake[1]);
  console.wake[0] = console.wake[1] = -1;
  pthread_mutex_unlock(&console.lock);
  return 0;
}
