/*
 * Maps real-time task calls onto pthreads, with a clock that is either CLOCK_MONOTONIC or a number
 * moved by hand. An RT_TASK record goes from created to started to joined, or from created to
 * deleted, and its magic and state fields decide which call is accepted next. Whether a thread
 * counts as real-time is kept apart from the record, in thread-local state that taskThread or
 * rt_task_shadow sets and that sleeps and mode changes check. One mutex guards the clock mode and
 * virtual time; the counters and pending create failures are atomics.
 */
#include "platform/xenomai.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <semaphore.h>

namespace {

constexpr uint32_t kMagic = 0x58454E4Fu;  // "XENO"
enum TaskState { kCreated = 1, kStarted = 2, kShadowed = 3 };

constexpr int kModeBits = T_LOCK | T_RRB | T_NOSIG | T_WARNSW | T_PRIMARY;

// Task stacks sized for this machine: the target's few-KiB stacks do not hold
// a host C library call, let alone one under the sanitizers.
#if defined(DEVICEFW_SANITIZED)
constexpr size_t kTaskStack = 1024 * 1024;
#else
constexpr size_t kTaskStack = 256 * 1024;
#endif

struct ThreadState {
  bool realtime = false;
  int mode = 0;
};
// A new thread begins with realtime false, so a plain pthread gets -EPERM until it shadows itself.
thread_local ThreadState self;

// 64-bit atomics need a library on the ARMv5 target: a lock keeps it simple.
std::mutex clockLock;
bool virtualMode = false;
RTIME virtualNow = 0;
std::atomic<int> createFailures{0};

struct Counters {
  std::atomic<uint32_t> shadows{0}, modeChanges{0}, tasksCreated{0}, tasksStarted{0}, tasksJoined{0}, sleeps{0};
} counters;

RTIME realNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Both fields are widened before the arithmetic, so a 32-bit time_t cannot overflow in the
  // multiplication.
  return static_cast<RTIME>(ts.tv_sec) * 1000000000ull + static_cast<RTIME>(ts.tv_nsec);
}

bool validTask(const RT_TASK* t) { return t != nullptr && t->magic == kMagic; }

// Handed to the new thread on the starter's stack; the starter waits until
// the thread has copied it, so the caller's record is never read afterwards.
struct StartBlock {
  void (*entry)(void*);
  void* cookie;
  sem_t copied;
};

void* taskThread(void* p) {
  auto* b = static_cast<StartBlock*>(p);
  void (*entry)(void*) = b->entry;
  void* cookie = b->cookie;
  self.realtime = true;
  self.mode = 0;
  sem_post(&b->copied);
  entry(cookie);
  return nullptr;
}

}  // namespace

extern "C" {

RTIME rt_timer_read(void) {
  std::lock_guard<std::mutex> g(clockLock);
  return virtualMode ? virtualNow : realNow();
}

int rt_task_sleep_until(RTIME date) {
  if (!self.realtime) return -EPERM;
  counters.sleeps++;
  {
    std::lock_guard<std::mutex> g(clockLock);
    if (virtualMode) {
      // A refused date leaves the virtual clock alone. At 1000, a sleep until 1500 sets it to
      // 1500, and a second sleep until 1500 gives -ETIMEDOUT.
      if (date <= virtualNow) return -ETIMEDOUT;
      virtualNow = date;
      return 0;
    }
  }
  if (date <= realNow()) return -ETIMEDOUT;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(date / 1000000000ull);
  ts.tv_nsec = static_cast<long>(date % 1000000000ull);
  // The lock is already released, so other threads can read the clock meanwhile. The deadline is
  // absolute, so resuming after a signal does not lengthen the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  return 0;
}

int rt_task_create(RT_TASK* task, const char* name, int stksize, int prio, int mode) {
  if (!task || prio < T_LOPRIO || prio > T_HIPRIO) return -EINVAL;
  int fail = createFailures.load();
  // Takes one pending failure atomically; a lost exchange reloads fail, so concurrent creates
  // cannot use the same one twice. With 2 pending, two valid calls fail and the third succeeds.
  // Calls with bad arguments returned earlier and use none up.
  while (fail > 0 && !createFailures.compare_exchange_weak(fail, fail - 1)) {
  }
  if (fail > 0) return -ENOMEM;
  std::memset(task, 0, sizeof *task);
  task->magic = kMagic;
  task->state = kCreated;
  task->prio = prio;
  task->mode = mode;
  task->stksize = stksize;
  if (name) {
    // The memset above left the last byte NUL, so a name longer than 31 characters is cut but
    // still terminated.
    std::strncpy(task->name, name, sizeof task->name - 1);
  }
  counters.tasksCreated++;
  return 0;
}

int rt_task_start(RT_TASK* task, void (*entry)(void* cookie), void* cookie) {
  if (!validTask(task) || !entry) return -EINVAL;
  if (task->state != kCreated) return -EBUSY;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -ENOMEM;
  int rc = pthread_attr_setstacksize(&attr, kTaskStack);
  // rt_task_join refuses tasks without T_JOINABLE, so their threads are detached to release their
  // resources when they end.
  if (rc == 0 && !(task->mode & T_JOINABLE)) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  StartBlock block{entry, cookie, {}};
  sem_init(&block.copied, 0, 0);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, taskThread, &block);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    // A signal must not end this wait early: block lives in this frame, and the thread may still
    // be reading it.
    while (sem_wait(&block.copied) != 0 && errno == EINTR) {
    }
  }
  sem_destroy(&block.copied);
  if (rc != 0) return -ENOMEM;
  task->thread = thread;
  task->state = kStarted;
  counters.tasksStarted++;
  return 0;
}

int rt_task_join(RT_TASK* task) {
  if (!validTask(task) || task->state != kStarted || !(task->mode & T_JOINABLE)) return -EINVAL;
  if (pthread_equal(task->thread, pthread_self())) return -EDEADLK;
  if (pthread_join(task->thread, nullptr) != 0) return -EINVAL;
  // With the magic gone, a second join gets -EINVAL instead of reaching pthread_join with a thread
  // that no longer exists.
  task->magic = 0;
  task->state = 0;
  counters.tasksJoined++;
  return 0;
}

int rt_task_delete(RT_TASK* task) {
  if (!validTask(task)) return -EINVAL;
  if (task->state != kCreated) return -EBUSY;
  task->magic = 0;
  task->state = 0;
  return 0;
}

int rt_task_shadow(RT_TASK* task, const char* name, int prio, int mode) {
  counters.shadows++;
  if (prio < T_LOPRIO || prio > T_HIPRIO) return -EINVAL;
  if (self.realtime) return -EBUSY;
  self.realtime = true;
  self.mode = 0;
  if (task) {
    std::memset(task, 0, sizeof *task);
    task->magic = kMagic;
    task->state = kShadowed;
    task->prio = prio;
    task->mode = mode;
    task->thread = pthread_self();
    if (name) std::strncpy(task->name, name, sizeof task->name - 1);
  }
  return 0;
}

int rt_task_set_mode(int clrmask, int setmask, int* oldmode) {
  counters.modeChanges++;
  if (((clrmask | setmask) & ~kModeBits) != 0) return -EINVAL;
  if (!self.realtime) return -EPERM;
  if (oldmode) *oldmode = self.mode;
  // Clearing comes first, so a bit in both masks ends up set. Mode T_LOCK (0x4000) with clrmask
  // 0x4000 and setmask 0x200 becomes 0x200.
  self.mode = (self.mode & ~clrmask) | setmask;
  return 0;
}

void xeno_sim_useVirtualClock(int on) {
  std::lock_guard<std::mutex> g(clockLock);
  // Only the change from off to on takes the real reading; switching on again keeps the virtual
  // time reached so far.
  if (on && !virtualMode) virtualNow = realNow();
  virtualMode = on != 0;
}

void xeno_sim_advance(RTIME ns) {
  std::lock_guard<std::mutex> g(clockLock);
  virtualNow += ns;
}

void xeno_sim_failTaskCreates(int count) { createFailures.store(count > 0 ? count : 0); }

int xeno_sim_threadMode(void) { return self.realtime ? self.mode : -1; }

XenoSimCounters xeno_sim_counters(void) {
  return XenoSimCounters{counters.shadows.load(),      counters.modeChanges.load(), counters.tasksCreated.load(),
                         counters.tasksStarted.load(), counters.tasksJoined.load(), counters.sleeps.load()};
}

void xeno_sim_resetCounters(void) {
  counters.shadows = 0;
  counters.modeChanges = 0;
  counters.tasksCreated = 0;
  counters.tasksStarted = 0;
  counters.tasksJoined = 0;
  counters.sleeps = 0;
}

}  // extern "C"
