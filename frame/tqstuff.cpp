/*
 * Runs commands and file-system scripts, waits for deadlines, queues delayed calls and supplies
 * thread and number helpers. Both command runners share one lock and buffer and wait for their
 * child; the file-system switches go through tqstuffSystemArgv while holding their bracket lock.
 * An opening switch needs its closing one, as a count decides when a script runs. Waits try the
 * caller's own real-time sleep, then a helper task, then nanosleep. Deferred calls stay in two
 * slots until tqstuff_serveDeferredCall, called periodically, runs them in its caller's thread.
 */
#include "frame/tqstuff.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "frame/scpi_errors.h"
#include "platform/shell.h"
#include "platform/tqpath.h"
#include "platform/xenomai.h"

namespace {

constexpr size_t kCommandMax = 510;

// ---- shell commands ----

// One command at a time: the command buffer and the child's start-up state
// are shared.
std::mutex shellLock;
char commandBuffer[kCommandMax + 2];
// Children start with posix_spawn and never run on a stack of ours, so the
// stack statistic has nothing to measure; the line stays for the log's sake.
constexpr int kChildStack = 4800;
int sused_max = 0;
char mappedCommand[kShellTextRoom * 3];

void reportChildStack() {
  int used = 0;
  if (used > sused_max) sused_max = used;
  printd("tqstuffSystem(): stack free %d, used %d (max %d)\n", kChildStack - used, used, sused_max);
}

// Copies the text to the command buffer (shell lock held).
void fillCommandBuffer(const char* text, size_t len) {
  std::memset(commandBuffer, 0xAA, sizeof commandBuffer);
  std::memcpy(commandBuffer, text, len);
  commandBuffer[len] = 0;
}

// ---- file-system switches ----

struct FsSwitch {
  const char* script;
  const char* message;
};

constexpr FsSwitch kWriteTq{"/bin/write_tq",
                            "# tqstuffWriteTq(): Tolvane file system is now writeable (vulnerable) #\n"};
constexpr FsSwitch kProtectTq{"/bin/protect_tq",
                              "# tqstuffProtectTq(): Tolvane file system is now read-only (safe)     #\n"};
constexpr FsSwitch kWriteRoot{"/bin/write_root",
                              "# tqstuffWriteRoot(): Root file system is now writeable (vulnerable)  #\n"};
constexpr FsSwitch kProtectRoot{"/bin/protect_root",
                                "# tqstuffProtectRoot(): Root file system is now read-only (safe)      #\n"};

// Writers of one file system still inside their write bracket. The lock is
// held across the script so that a count and the file system's state never
// disagree.
struct Bracket {
  std::mutex lock;
  int count = 0;
};
Bracket tqBracket;
Bracket rootBracket;

constexpr char kHashLine[] = "#######################################################################";
static_assert(sizeof kHashLine == 72, "71 '#'");

int countedSwitch(Bracket& bracket, const FsSwitch& sw, bool opens) {
  TqPath script(sw.script);
  int access = ::access(script.c_str(), X_OK);
  // Returns before the count changes, so where a script is missing or not executable, neither end
  // of a bracket leaves a trace in it.
  if (access != 0) return access;
  std::lock_guard<std::mutex> g(bracket.lock);
  if (opens) {
    // The first writer opens and the last one closes: two overlapping brackets take the count
    // through 1, 2, 1, 0, and the scripts run only at the first and last step. The count moves
    // whatever the script returns, so a failed opening still needs its closing call.
    if (bracket.count++ > 0) return 0;
  } else {
    if (bracket.count == 0) return 0;
    if (--bracket.count > 0) return 0;
  }
  printd("\n%s\n%s%s\n\n", kHashLine, sw.message, kHashLine);
  const char* argv[] = {sw.script, nullptr};
  return tqstuffSystemArgv(argv);
}

// ---- real-time waits ----

// The wait task and its deadline are shared by all callers that are no
// real-time task; waitLock makes that path one caller at a time.
std::mutex waitLock;
RT_TASK waitTask;
tq_abstime waitDeadline;

// The pointer leads to waitDeadline, which no other caller can change while this task sleeps,
// because waitLock is held through the join.
void tq_abstime_waitTaskBody(void* deadline) { rt_task_sleep_until(*static_cast<const tq_abstime*>(deadline)); }

// ---- deferred calls ----

struct DeferredCall {
  tqstuff_deferredFunction function;  // null: slot free
  uintptr_t argument;
  uint32_t delayMicroseconds;  // remaining
};

std::mutex deferredLock;
// The first occupied slot is the one served, so a call in slot 1 does not count down while slot 0
// is taken.
DeferredCall deferredCalls[2];

// ---- random numbers ----

float randnSpare = 0.0f;
// 1 while randnSpare holds a value, kept unscaled so that the next call applies its own mean and
// deviation.
int randnSpareValid = 0;

}  // namespace

// ---- shell commands ----

pid_t tqstuffSystemChild(const char* commandLine) {
  printd("tqstuffSystemChild(): command %s\n", commandLine);
  if (shell_mapCommandLine(commandLine, mappedCommand, sizeof mappedCommand) != 0) return -1;
  const char* argv[] = {"sh", "-c", mappedCommand, nullptr};
  // Does not wait for the child: the caller gets its pid and has to collect it, as tqstuffSystem
  // does with shell_wait.
  return shell_spawn("/bin/sh", argv);
}

int tqstuffSystem(const char* commandLine) {
  size_t len = std::strlen(commandLine);
  if (len > kCommandMax) {
    printd("tqstuffSystem() error: command too long\n");
    return SCPI_ERROR_EXECUTION;
  }
  // Held until the child has ended, so commands run one after another and a long one holds up the
  // other callers.
  std::lock_guard<std::mutex> g(shellLock);
  fillCommandBuffer(commandLine, len);
  shell_historyAdd(commandBuffer);
  pid_t pid = tqstuffSystemChild(commandBuffer);
  int status = pid < 0 ? -1 : shell_wait(pid);
  reportChildStack();
  return status;
}

// Starts the program without a shell, so blanks and quotes in arguments reach it unchanged. Only
// argv[0] is mapped from a logical path; the later arguments are passed as they are.
int tqstuffSystemArgv(const char* const argv[]) {
  constexpr size_t kMaxArgs = 64;
  if (!argv || !argv[0]) return -1;
  size_t count = 0;
  size_t len = 0;
  for (; argv[count]; ++count) {
    // Counts the joining blanks too, matching the text built below: "ls" and "-l" give 2 + 1 + 2 =
    // 5.
    len += std::strlen(argv[count]) + (count > 0 ? 1 : 0);
    // At most 63 arguments pass, which leaves the last place in args for the closing null.
    if (len > kCommandMax || count + 1 >= kMaxArgs) {
      printd("tqstuffSystem() error: command too long\n");
      return SCPI_ERROR_EXECUTION;
    }
  }
  TqPath program(argv[0]);
  if (!program.ok()) return -1;
  const char* args[kMaxArgs];
  args[0] = program.c_str();
  for (size_t i = 1; i <= count; ++i) args[i] = argv[i];

  std::lock_guard<std::mutex> g(shellLock);
  // The joined text serves the history and the log only; the program receives args.
  std::memset(commandBuffer, 0xAA, sizeof commandBuffer);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t n = std::strlen(argv[i]);
    if (i > 0) commandBuffer[at++] = ' ';
    std::memcpy(commandBuffer + at, argv[i], n);
    at += n;
  }
  commandBuffer[at] = 0;
  shell_historyAdd(commandBuffer);
  printd("tqstuffSystemChild(): command %s\n", commandBuffer);
  pid_t pid = shell_spawn(program.c_str(), args);
  int status = pid < 0 ? -1 : shell_wait(pid);
  reportChildStack();
  return status;
}

int tqstuffWriteTq() { return countedSwitch(tqBracket, kWriteTq, true); }
int tqstuffProtectTq() { return countedSwitch(tqBracket, kProtectTq, false); }
int tqstuffWriteRoot() { return countedSwitch(rootBracket, kWriteRoot, true); }
int tqstuffProtectRoot() { return countedSwitch(rootBracket, kProtectRoot, false); }

void tqstuffTTYMessage(const char* text) {
  FILE* tty = tqfopen("/dev/ttyS0", "a");
  if (!tty) return;
  std::fprintf(tty, "%s\n", text);
  std::fclose(tty);
}

// ---- path classes ----

int tqstuffIsTempFile(const char* path) { return tqpath_class(path) == TQPATH_TEMP ? 1 : 0; }

int tqstuffIsTqFile(const char* path) { return tqpath_class(path) == TQPATH_TQ ? 1 : 0; }

int tqstuffIsRootFile(const char* path) {
  TqPathClass cls = tqpath_class(path);
  // Root is what remains: whatever else tqpath_class answers lands here, so exactly one of the
  // three tests holds for a path.
  return (cls != TQPATH_TEMP && cls != TQPATH_TQ) ? 1 : 0;
}

// ---- threads ----

int tqstuffPthreadCreate(pthread_t* threadHandle, void* (*body)(void*), void* argument, size_t stackSize) {
#if !defined(__arm__)
  if (stackSize < kTqstuffHostStackFloor) stackSize = kTqstuffHostStackFloor;
#endif
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    printd("tqstuffPthreadCreate() error: init attr failed (%d)\n", rc);
    return SCPI_ERROR_EXECUTION;
  }
  int result = 0;
  rc = pthread_attr_setstacksize(&attr, stackSize);
  if (rc != 0) {
    printd("tqstuffPthreadCreate() error: set stacksize failed (%d)\n", rc);
    result = SCPI_ERROR_EXECUTION;
  } else {
    rc = pthread_create(threadHandle, &attr, body, argument);
    if (rc != 0) {
      printd("tqstuffPthreadCreate() error: create thread failed (%d)\n", rc);
      result = SCPI_ERROR_EXECUTION;
    }
  }
  rc = pthread_attr_destroy(&attr);
  if (rc != 0) {
    printd("tqstuffPthreadCreate() error: destroy attr failed (%d)\n", rc);
    result = SCPI_ERROR_EXECUTION;
  }
  return result;
}

// ---- memory use ----

void tqstuff_printMemoryUsage() {
  unsigned long vm = 0;
  long long mlockedKb = 0;
  if (FILE* f = tqfopen("/proc/self/stat", "r")) {
    char buf[2048];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    buf[n] = 0;
    std::fclose(f);
    // The command name (field 2) may hold blanks: count fields after its ')'.
    if (char* p = std::strrchr(buf, ')')) {
      char* save = nullptr;
      // The first token after the ')' is field 3, so the counter starts at 2 and is raised before
      // the test. Field 23 is the virtual memory size in bytes.
      int field = 2;
      for (char* tok = strtok_r(p + 1, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
        if (++field == 23) {
          vm = std::strtoul(tok, nullptr, 10);
          break;
        }
      }
    }
  }
  if (FILE* f = tqfopen("/proc/meminfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Mlocked: %lld", &mlockedKb) == 1) break;
    }
    std::fclose(f);
  }
  long long bytes = mlockedKb * 1024;
  int mlocked = bytes > INT_MAX ? INT_MAX : (bytes < 0 ? 0 : static_cast<int>(bytes));
  printd("tqstuff_printMemoryUsage(): VM %lu, mlocked %d\n", vm, mlocked);
}

// ---- real-time deadlines ----

void tq_abstime_setnew(tq_abstime* deadline, uint32_t microseconds) {
  *deadline = rt_timer_read() + static_cast<tq_abstime>(microseconds) * 1000u;
}

// Only ever moves the deadline later, so a longer wait already set is not cut short. The deadline
// must hold a valid time before the call.
void tq_abstime_setmin(tq_abstime* deadline, uint32_t microseconds) {
  // The cast comes before the factor 1000, which would wrap a 32-bit product from 4294968
  // microseconds on.
  tq_abstime candidate = rt_timer_read() + static_cast<tq_abstime>(microseconds) * 1000u;
  if (candidate > *deadline) *deadline = candidate;
}

tq_abstime tq_abstime_now() { return rt_timer_read(); }

tq_abstime tq_abstime_ms() { return rt_timer_read() / 1000000u; }

tq_time tq_abstime2tq_time(tq_abstime abstime) { return static_cast<double>(abstime) * 1e-9; }

void tq_abstime_wait(tq_abstime deadline) {
  // -1 (-EPERM): the caller is no real-time task.
  if (rt_task_sleep_until(deadline) != -1) return;
  // A helper real-time task sleeps in the caller's place, and the join returns when it has woken.
  // Deadlines are absolute, so time spent waiting for this lock counts towards the caller's own
  // wait.
  std::lock_guard<std::mutex> g(waitLock);
  waitDeadline = deadline;
  if (rt_task_create(&waitTask, "TQ abstime wait task", 1000, 0, T_JOINABLE) == 0) {
    if (rt_task_start(&waitTask, tq_abstime_waitTaskBody, &waitDeadline) == 0) {
      if (rt_task_join(&waitTask) == 0) return;
    } else {
      // A task that was created but not started has to be deleted here, as no join will release
      // it.
      rt_task_delete(&waitTask);
    }
  }
  // Reached when the helper task failed: only the time still left is slept, and a deadline already
  // past returns before the subtraction.
  tq_abstime now = rt_timer_read();
  if (deadline <= now) return;
  tq_abstime rest = deadline - now;
  timespec req;
  req.tv_sec = static_cast<time_t>(rest / 1000000000u);
  req.tv_nsec = static_cast<long>(rest % 1000000000u);
  // nanosleep stores the unslept time here when a signal interrupts it, so the loop continues with
  // the rest instead of starting over.
  timespec left;
  while (nanosleep(&req, &left) != 0 && errno == EINTR) req = left;
}

void tqstuff_delay_us(uint32_t microseconds) {
  tq_abstime deadline;
  tq_abstime_setnew(&deadline, microseconds);
  tq_abstime_wait(deadline);
}

// ---- deferred calls ----

int tqstuff_deferredCall(tqstuff_deferredFunction function, uintptr_t argument, uint32_t delayMicroseconds) {
  if (delayMicroseconds == 0) {
    function(argument);
    printd("tqstuff_deferredCall(): executed immediate call, returning 0\n");
    return 0;
  }
  std::lock_guard<std::mutex> g(deferredLock);
  auto same = [&](const DeferredCall& c) { return c.function == function && c.argument == argument; };
  int slot = 0;
  if (deferredCalls[0].function) {
    if (same(deferredCalls[0])) {
      slot = -1;
    } else if (!deferredCalls[1].function) {
      slot = 1;
    } else if (same(deferredCalls[1])) {
      slot = -1;
    } else {
      printd("tqstuff_deferredCall(): can't queue deferred call, returning TQ_E_OUT_OF_MEMORY\n");
      return SCPI_ERROR_OUT_OF_MEMORY;
    }
  }
  if (slot < 0) {
    // The queued call keeps its remaining delay.
    printd("tqstuff_deferredCall(): updating queued call\n");
  } else {
    deferredCalls[slot] = DeferredCall{function, argument, delayMicroseconds};
    printd("tqstuff_deferredCall(): queuing deferred call\n");
  }
  printd("tqstuff_deferredCall(): queued or updated deferred call, returning 0\n");
  return 0;
}

int tqstuff_serveDeferredCall(uint32_t periodMicroseconds) {
  DeferredCall due;
  {
    std::lock_guard<std::mutex> g(deferredLock);
    DeferredCall* slot = deferredCalls[0].function ? &deferredCalls[0]
                         : deferredCalls[1].function ? &deferredCalls[1]
                                                     : nullptr;
    if (!slot) return 0;
    // With a period of 1000, a delay of 2500 drops to 1500 and then 500, and the third call runs
    // the function. A delay equal to the period drops to 0 and runs one call later.
    if (slot->delayMicroseconds >= periodMicroseconds) {
      slot->delayMicroseconds -= periodMicroseconds;
      return 0;
    }
    // Emptied before the call: a call that queues itself again is kept.
    due = *slot;
    *slot = DeferredCall{};
  }
  due.function(due.argument);
  return 1;
}

// ---- random numbers ----

int32_t tqstuff_getRandomNumber(int32_t low, int32_t high) {
  // 64 bits, since the full int32_t range has a span of 2^32. The shift by 31 suits a RAND_MAX of
  // 2^31 - 1, which keeps the result at or below high: for 1 to 6, r = 2^30 gives (2^30 * 6) >> 31
  // = 3 and so 4.
  int64_t span = static_cast<int64_t>(high) - low + 1;
  int64_t r = std::rand();
  // Floor division by 2^31 (arithmetic shift), also for an empty span.
  return static_cast<int32_t>(low + ((r * span) >> 31));
}

float tqstuff_randn(float mean, float standardDeviation) {
  if (randnSpareValid) {
    randnSpareValid = 0;
    return randnSpare * standardDeviation + mean;
  }
  constexpr float kScale = 1.0f / 2147483648.0f;  // 2^-31
  float u1, u2, s;
  // Polar method: points are drawn in the square from -1 to 1 until one lies inside the unit
  // circle. s = 0 is refused because the logarithm and the division below need a positive value.
  do {
    u1 = 2.0f * (static_cast<float>(std::rand()) * kScale) - 1.0f;
    u2 = 2.0f * (static_cast<float>(std::rand()) * kScale) - 1.0f;
    s = static_cast<float>(static_cast<double>(u1) * u1 + static_cast<double>(u2) * u2);
  } while (!(s > 0.0f && s < 1.0f));
  // One factor turns both coordinates into independent normal values; u1 is used now and u2 kept,
  // so the next call draws nothing.
  float m = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(s)) / s));
  randnSpare = u2 * m;
  randnSpareValid = 1;
  return u1 * m * standardDeviation + mean;
}

// ---- potentiometer grid ----

double roundResistance(double ohms) {
  // The grid is 538 + 244 * n ohms with n from 0 to 1022, so it ends at 249906. For 1000 ohms, 462
  // / 244 = 1.89 rounds to 2 and gives 1026.
  double n = std::round((ohms - 538.0) / 244.0);
  if (!(n >= 0.0)) return 538.0;  // below the grid, or NaN
  if (n > 1022.0) return 538.0 + 244.0 * 1022.0;
  return 538.0 + 244.0 * n;
}
