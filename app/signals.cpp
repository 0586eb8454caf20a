// Signals and the orderly exit of the program (app/main.h).
#include "app/main.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "hardware/tqspi.h"
#include "platform/tqpath.h"

namespace {

pthread_t signalThread;

// ---- async-signal-safe output ----

void safeWrite(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void safeDebug(const char* text) {
  if (tqdebug_enabled()) safeWrite(STDOUT_FILENO, text, std::strlen(text));
}

// before + decimal number + after, in debug output.
void safeDebugNumber(const char* before, int value, const char* after) {
  if (!tqdebug_enabled()) return;
  char digits[16];
  size_t i = sizeof digits;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && i > 1);
  if (value < 0) digits[--i] = '-';
  safeDebug(before);
  safeWrite(STDOUT_FILENO, digits + i, sizeof digits - i);
  safeDebug(after);
}

// ---- exit ----

std::atomic<int> exitClaimed{0};

// Only the first caller of the exit path ends the process.
bool claimExit() { return exitClaimed.exchange(1) == 0; }

// A later caller waits for the first one's end.
[[noreturn]] void park() {
  for (;;) pause();
}

// The exit of a signal handled where it arrived: async-signal-safe steps
// only (the SPI descriptor goes with the process).
[[noreturn]] void exitFromSignal(int status) {
  if (!claimExit()) park();
  safeDebug("exit_TQ()\n");
  _exit(status);
}

// ---- crash record ----

// Mapped at start-up: no path mapping (and no allocation) in the handler.
char crashRecordPath[512];
// The data file system is writeable while this file exists (the stand-ins
// of the write switches keep it, platform/tqpath.cpp).
char crashWritableFlag[512];
void* crashFrames[1000];
void* debugFrames[1000];
std::atomic_flag backtraceBusy = ATOMIC_FLAG_INIT;

[[noreturn]] void crash(int signal) {
  if (!claimExit()) park();
  const int n = backtrace(crashFrames, static_cast<int>(sizeof crashFrames / sizeof crashFrames[0]));
  safeDebugNumber("backtrace() returned ", n, " addresses\n");
  if (tqdebug_enabled()) backtrace_symbols_fd(crashFrames, n, STDOUT_FILENO);
  if (crashRecordPath[0] && crashWritableFlag[0] && ::access(crashWritableFlag, F_OK) == 0) {
    int fd = ::open(crashRecordPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      safeDebug(MAIN_CRASH_BANNER);
      main_writeCrashRecord(fd, crashFrames, n);
      ::close(fd);
    }
  }
  safeDebug("exit_TQ()\n");
  _exit(128 + signal);
}

// SIGXCPU: the frames of the thread in debug output. Two at once would share
// the buffer, so the second one skips its backtrace.
void debugBacktrace() {
  if (!tqdebug_enabled() || backtraceBusy.test_and_set()) return;
  const int n = backtrace(debugFrames, static_cast<int>(sizeof debugFrames / sizeof debugFrames[0]));
  safeDebugNumber("backtrace() returned ", n, " addresses\n");
  backtrace_symbols_fd(debugFrames, n, STDOUT_FILENO);
  backtraceBusy.clear();
}

// ---- signals ----

// Termination requests taken by the signal thread: SIGHUP, SIGINT, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGTSTP, SIGTTIN, SIGTTOU,
// SIGPWR. The other terminating signals (SIGTRAP, SIGXFSZ, SIGSYS) can be
// raised by the thread's own instructions and are handled where they arrive.
constexpr int kThreadSignals[] = {1, 2, 3, 10, 12, 14, 15, 16, 20, 21, 22, 30};

bool isThreadSignal(int signal) {
  for (int s : kThreadSignals) {
    if (s == signal) return true;
  }
  return false;
}

void ignoredLine(int signal, bool async) {
  const char* text = nullptr;
  switch (signal) {
    case 13: text = "Signal 13: broken pipe (ignored)\n"; break;
    case 27: case 29: text = "Signal 27 or 29: profiling timer expired (ignored)\n"; break;
    case 26: case 28: text = "Signal 26 or 28: virtual alarm clock (ignored)\n"; break;
    case 17: text = "SIGCHLD\n"; break;
    case 23: text = "SIGURG\n"; break;
    default: return;
  }
  if (async) {
    safeDebug(text);
  } else {
    printd("%s", text);
    std::fflush(stdout);
  }
}

void handleSignal(int signal, bool async) {
  if (async) {
    safeDebugNumber("Got signal ", signal, "\n");
  } else {
    printd("Got signal %d\n", signal);
    std::fflush(stdout);
  }
  const main_signal_decision d = main_signalDecision(signal);
  switch (d.action) {
    case MAIN_SIGNAL_IGNORE:
      ignoredLine(signal, async);
      return;
    case MAIN_SIGNAL_BACKTRACE:
      safeDebug("SIGXCPU: real time task has been switched to secondary mode!\n");
      debugBacktrace();
      return;
    case MAIN_SIGNAL_CRASH:
      crash(signal);
    case MAIN_SIGNAL_FAULT:
      exitFromSignal(d.exitStatus);
    default:
      if (async) exitFromSignal(0);
      exit_TQ();
  }
}

void* signalThreadBody(void*) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kThreadSignals) sigaddset(&set, s);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) handleSignal(signal, false);
  }
  return nullptr;
}

}  // namespace

// ---- signals and exit ----

main_signal_decision main_signalDecision(int signal) {
  switch (signal) {
    case 13: case 26: case 29:
      return {MAIN_SIGNAL_IGNORE, 0, 0};
    case 17: case 18: case 23: case 27: case 28:
      return {MAIN_SIGNAL_NOT_INSTALLED, 0, 0};
    case 24:
      return {MAIN_SIGNAL_BACKTRACE, 0, 0};
    case 11:
      return {MAIN_SIGNAL_CRASH, 128 + 11, 0};
    case 4: case 6: case 7: case 8:  // SIGILL, SIGABRT, SIGBUS, SIGFPE
      return {MAIN_SIGNAL_FAULT, 128 + signal, 0};
    default:
      if (signal < 1 || signal > 31 || signal == 9 || signal == 19) return {MAIN_SIGNAL_NOT_INSTALLED, 0, 0};
      return {MAIN_SIGNAL_TERMINATE, 0, isThreadSignal(signal) ? 1 : 0};
  }
}

void signal_handler(int signal) {
  const int saved = errno;
  handleSignal(signal, true);
  errno = saved;
}

void main_writeCrashRecord(int fd, void* const* frames, int32_t count) {
  safeWrite(fd, MAIN_CRASH_BANNER, sizeof MAIN_CRASH_BANNER - 1);
  if (count > 0) backtrace_symbols_fd(frames, count, fd);
}

int32_t main_installSignalHandlers() {
  if (tqpath_map("/tolvane/segv", crashRecordPath, sizeof crashRecordPath) != 0) crashRecordPath[0] = 0;
  if (tqpath_map("/var/fs/tq.rw", crashWritableFlag, sizeof crashWritableFlag) != 0) crashWritableFlag[0] = 0;
  // The first backtrace loads the unwinder; done here, not in a handler.
  void* warm[4];
  backtrace(warm, 4);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  // The C library's signal(): restarted calls; the handler's own signal is
  // blocked while it runs.
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  for (int s = 0; s <= 31; ++s) {
    if (s == 17 || s == 18 || s == 23 || s == 27 || s == 28) continue;
    if (sigaction(s, &sa, nullptr) != 0) printd("signal( %d, ... ) failed\n", s);
  }

  sigset_t set;
  sigemptyset(&set);
  for (int s : kThreadSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (tqstuffPthreadCreate(&signalThread, signalThreadBody, nullptr, MAIN_THREAD_STACK) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return -1;
  }
  return 0;
}

void exit_TQ() {
  if (!claimExit()) park();
  printd("exit_TQ()\n");
  tqspiClose();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

