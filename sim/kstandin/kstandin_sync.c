/* Kernel stand-in: the processor lock, waits on the virtual clock, wait
 * queues, semaphores, kernel threads and RTDM events. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sim/kstandin/kstandin_internal.h"

#include "sim/kstandin/include/linux/wait.h"
#include "sim/kstandin/include/linux/semaphore.h"
#include "sim/kstandin/include/linux/kthread.h"
#include "sim/kstandin/include/linux/sched.h"
#include "sim/kstandin/include/rtdm/rtdm_driver.h"

static pthread_mutex_t g_cpu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static pthread_t g_owner;
/* Depth of this thread's hold of the processor: only its owner reads it. */
static __thread int t_depth;
static __thread int t_known;
static int g_threads;  /* stand-in threads that exist */
static int g_waiting;  /* of them, waiting in the kernel and not woken since */
static unsigned long g_wake_epoch;
static uint64_t g_deadlines[64];
static int g_ndeadlines;
static int g_live;
static __thread int t_dma_reader;

void kstandin_set_dma_reader(int on) { t_dma_reader = on; }

void kstandin_set_live(int on) {
  ks_cpu_enter();
  g_live = on;
  ks_cpu_leave();
}

void kstandin_call(void (*fn)(void* ctx), void* ctx) {
  ks_cpu_enter();
  fn(ctx);
  ks_cpu_leave();
}

/* Live mode: waits on the condition until woken or until the real time the
 * virtual span to the deadline takes (0: no deadline, until woken); then moves
 * the clock to the deadline when nobody woke it. Called holding the processor
 * at depth 0 of this thread's hold. */
static void live_wait(uint64_t deadline, unsigned long epoch) {
  if (!deadline) {
    pthread_cond_wait(&g_cond, &g_cpu);
    return;
  }
  uint64_t span = deadline > socmodel_now() ? deadline - socmodel_now() : 0;
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)(span / 1000000000u);
  until.tv_nsec += (long)(span % 1000000000u);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  int r = 0;
  while (g_wake_epoch == epoch && r != ETIMEDOUT) r = pthread_cond_timedwait(&g_cond, &g_cpu, &until);
  if (g_wake_epoch == epoch && deadline > socmodel_now()) {
    socmodel_advance(deadline - socmodel_now());
    ks_irq_deliver();
    ks_cpu_wake_all();
  }
}

void ks_cpu_wake_all(void);

/* A host thread that ends no longer counts among those that can wake others. */
static pthread_once_t g_exit_once = PTHREAD_ONCE_INIT;
static pthread_key_t g_exit_key;
static void host_thread_exit(void* unused) {
  (void)unused;
  pthread_mutex_lock(&g_cpu);
  g_threads--;
  ks_cpu_wake_all();
  pthread_mutex_unlock(&g_cpu);
}
static void make_exit_key(void) { pthread_key_create(&g_exit_key, host_thread_exit); }

void ks_cpu_enter(void) {
  if (t_depth) {
    t_depth++;
    return;
  }
  pthread_mutex_lock(&g_cpu);
  g_owner = pthread_self();
  t_depth = 1;
  if (!t_known) {
    t_known = 1;
    g_threads++;
    pthread_once(&g_exit_once, make_exit_key);
    pthread_setspecific(g_exit_key, &t_known);
  }
}

void ks_cpu_leave(void) {
  if (--t_depth == 0) pthread_mutex_unlock(&g_cpu);
}

/* Woken waiters are runnable from here on, before they get the processor. */
void ks_cpu_wake_all(void) {
  g_wake_epoch++;
  g_waiting = 0;
  pthread_cond_broadcast(&g_cond);
}

static uint64_t earliest_deadline(void) {
  uint64_t d = 0;
  for (int i = 0; i < g_ndeadlines; i++)
    if (!d || g_deadlines[i] < d) d = g_deadlines[i];
  return d;
}

/* Threads asleep in ks_cpu_wait (guarded by the processor), so the host side
 * can tell a call that waits from one that is still running. */
#define KS_MAX_SLEEPERS 64
static pthread_t g_sleepers[KS_MAX_SLEEPERS];
static int g_nsleepers;

static void sleeper_remove(pthread_t self) {
  for (int i = 0; i < g_nsleepers; i++)
    if (pthread_equal(g_sleepers[i], self)) {
      g_sleepers[i] = g_sleepers[--g_nsleepers];
      return;
    }
}

int kstandin_thread_sleeping(pthread_t thread) {
  ks_cpu_enter();
  int found = 0;
  for (int i = 0; i < g_nsleepers; i++) found |= pthread_equal(g_sleepers[i], thread) != 0;
  ks_cpu_leave();
  return found;
}

int ks_cpu_wait(uint64_t deadline) {
  if (deadline && socmodel_now() >= deadline) return -ETIMEDOUT;
  if (g_nsleepers < KS_MAX_SLEEPERS) g_sleepers[g_nsleepers++] = pthread_self();
  int slot = -1;
  if (deadline && g_ndeadlines < 64) {
    slot = g_ndeadlines++;
    g_deadlines[slot] = deadline;
  }
  int depth = t_depth;
  int result = 0;
  unsigned long epoch = g_wake_epoch;
  g_waiting++;
  /* The next DMA completion counts as a deadline: its interrupt may wake a
   * waiter. */
  uint64_t earliest = earliest_deadline();
  uint64_t dma = socmodel_ssc_next_event();
  if (dma != UINT64_MAX && (!earliest || dma < earliest)) earliest = dma;
  if (g_live && t_dma_reader && dma != UINT64_MAX && (!earliest || dma <= earliest)) {
    /* Live mode: the DMA's reader waits, and the next completion comes before
     * every time-out a host could see, so it is due at once, whoever else
     * runs: the reader gets its frames as fast as they can be generated, a
     * time-out is never passed on the way, and while the reader is busy
     * elsewhere no frame arrives (it is never overrun). */
    if (dma > socmodel_now()) socmodel_advance(dma - socmodel_now());
    ks_irq_deliver();
    ks_cpu_wake_all();
  } else if (g_live && (g_waiting < g_threads || !earliest ||
                 (earliest > socmodel_now() && earliest - socmodel_now() > KSTANDIN_LIVE_SLACK_NS))) {
    t_depth = 0;
    live_wait(deadline, epoch);
    g_owner = pthread_self();
    t_depth = depth;
  } else if (g_waiting >= g_threads) {
    /* Everyone waits: time passes to the earliest deadline. */
    uint64_t d = earliest;
    if (d) {
      if (d > socmodel_now()) socmodel_advance(d - socmodel_now());
      ks_irq_deliver();
      ks_cpu_wake_all();
    } else {
      ks_violation("every stand-in thread waits with nothing to wake it");
      result = -EDEADLK;
    }
  } else {
    t_depth = 0;
    pthread_cond_wait(&g_cond, &g_cpu);
    g_owner = pthread_self();
    t_depth = depth;
  }
  sleeper_remove(pthread_self());
  if (g_wake_epoch == epoch && g_waiting > 0) g_waiting--;
  if (slot >= 0) {
    for (int i = 0; i < g_ndeadlines; i++)
      if (g_deadlines[i] == deadline) {
        g_deadlines[i] = g_deadlines[--g_ndeadlines];
        break;
      }
  }
  if (result) return result;
  return deadline && socmodel_now() >= deadline ? -ETIMEDOUT : 0;
}

void ks_sync_reset(void) { g_ndeadlines = 0; }

/* ---- wait queues ---- */

#define NS_PER_JIFFY (1000000000ull / HZ)

void init_waitqueue_head(wait_queue_head_t* q) {
  q->impl = NULL;
  q->generation = 0;
}

void wake_up(wait_queue_head_t* q) {
  q->generation++;
  ks_cpu_wake_all();
}

static int stop_requested(void);
static void park_if_stop_ignored(void);

/* Signals: host threads marked by kstandin_signal until they clear it. An
 * interruptible wait of a marked thread ends with -ERESTARTSYS. */
#define KS_MAX_SIGNALLED 32
static pthread_t g_signalled[KS_MAX_SIGNALLED];
static int g_nsignalled;
static __thread int t_interruptible;

static int signalled_self(void) {
  for (int i = 0; i < g_nsignalled; i++)
    if (pthread_equal(g_signalled[i], pthread_self())) return 1;
  return 0;
}

int ks_signal_pending(void) { return signalled_self(); }

void kstandin_signal(pthread_t thread) {
  ks_cpu_enter();
  int known = 0;
  for (int i = 0; i < g_nsignalled; i++) known |= pthread_equal(g_signalled[i], thread) != 0;
  if (!known && g_nsignalled < KS_MAX_SIGNALLED) g_signalled[g_nsignalled++] = thread;
  ks_cpu_wake_all();
  ks_cpu_leave();
}

void kstandin_signal_clear(void) {
  ks_cpu_enter();
  for (int i = 0; i < g_nsignalled; i++)
    if (pthread_equal(g_signalled[i], pthread_self())) {
      g_signalled[i] = g_signalled[--g_nsignalled];
      break;
    }
  ks_cpu_leave();
}

int kstandin_wait_interruptible(wait_queue_head_t* q, const char* what) {
  if (signalled_self()) return -ERESTARTSYS;
  long t = 0x7FFFFFFFL;
  t_interruptible = 1;
  int r = kstandin_wait(q, &t, what);
  t_interruptible = 0;
  return signalled_self() ? -ERESTARTSYS : r;
}

int kstandin_wait(wait_queue_head_t* q, long* timeout, const char* what) {
  kstandin_might_sleep(what);
  park_if_stop_ignored();
  uint64_t start = socmodel_now();
  uint64_t deadline = *timeout >= MAX_SCHEDULE_TIMEOUT ? 0 : start + (uint64_t)*timeout * NS_PER_JIFFY;
  unsigned long gen = q->generation;
  int r = 0;
  /* kthread_stop wakes the thread it stops, as on the target. */
  while (q->generation == gen && !stop_requested() && !(t_interruptible && signalled_self())) {
    r = ks_cpu_wait(deadline);
    if (r) break;
  }
  if (*timeout < MAX_SCHEDULE_TIMEOUT) {
    long waited = (long)((socmodel_now() - start) / NS_PER_JIFFY);
    *timeout = waited >= *timeout ? 0 : *timeout - waited;
  }
  return q->generation != gen || stop_requested() ? 0 : -ETIMEDOUT;
}

/* ---- semaphores ---- */

void sema_init(struct semaphore* sem, int val) {
  sem->count = val;
  init_waitqueue_head(&sem->wait);
}

static int down_until(struct semaphore* sem, long timeout) {
  while (sem->count <= 0) {
    long t = timeout;
    if (kstandin_wait(&sem->wait, &t, "down") == -ETIMEDOUT && sem->count <= 0) return -ETIME;
    if (timeout < MAX_SCHEDULE_TIMEOUT) timeout = t;
  }
  sem->count--;
  return 0;
}

void down(struct semaphore* sem) { down_until(sem, MAX_SCHEDULE_TIMEOUT); }
int down_interruptible(struct semaphore* sem) { return down_until(sem, MAX_SCHEDULE_TIMEOUT); }
int down_timeout(struct semaphore* sem, long timeout) { return down_until(sem, timeout); }
int down_trylock(struct semaphore* sem) {
  if (sem->count <= 0) return 1;
  sem->count--;
  return 0;
}
void up(struct semaphore* sem) {
  sem->count++;
  wake_up(&sem->wait);
}

/* ---- kernel threads ---- */

struct task_struct {
  pthread_t thread;
  int (*fn)(void*);
  void* data;
  char name[32];
  int started, should_stop, done, result;
  unsigned waits_after_stop;
  int parked; /* ignored its stop: never runs again, never joined */
};
static __thread struct task_struct* t_task;

static void* kthread_main(void* arg) {
  struct task_struct* t = arg;
  t_task = t;
  t_known = 1; /* counted by kthread_create */
  ks_cpu_enter();
  while (!t->started && !t->should_stop) ks_cpu_wait(0);
  t->result = t->should_stop && !t->started ? -EINTR : t->fn(t->data);
  t->done = 1;
  g_threads--;
  ks_cpu_wake_all();
  ks_cpu_leave();
  return NULL;
}

struct task_struct* kthread_create(int (*fn)(void* data), void* data, const char* name) {
  kstandin_might_sleep("kthread_create");
  if (ks_step("kthread_create")) return ERR_PTR(-ENOMEM);
  struct task_struct* t = calloc(1, sizeof *t);
  if (!t) return ERR_PTR(-ENOMEM);
  t->fn = fn;
  t->data = data;
  snprintf(t->name, sizeof t->name, "%s", name);
  if (pthread_create(&t->thread, NULL, kthread_main, t) != 0) {
    free(t);
    return ERR_PTR(-ENOMEM);
  }
  g_threads++; /* counted from now: it is runnable */
  ks_ledger_add("kthread", (uintptr_t)t, 0, name);
  return t;
}

int wake_up_process(struct task_struct* t) {
  t->started = 1;
  ks_cpu_wake_all();
  return 1;
}

int kthread_should_stop(void) { return t_task && t_task->should_stop; }

/* Waits this many times after its stop request before the thread counts as
 * one that ignores it (a module that would never unload). */
#define STOP_IGNORED_WAITS 10000u

static void park_if_stop_ignored(void) {
  struct task_struct* t = t_task;
  if (!t || !t->should_stop || ++t->waits_after_stop < STOP_IGNORED_WAITS) return;
  ks_violation("kernel thread \"%s\" goes on waiting after kthread_stop; parked for good", t->name);
  static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
  t->parked = 1;
  g_threads--;
  ks_cpu_wake_all();
  t_depth = 0;
  for (;;) pthread_cond_wait(&never, &g_cpu);
}
static int stop_requested(void) { return kthread_should_stop(); }

int kthread_stop(struct task_struct* t) {
  kstandin_might_sleep("kthread_stop");
  t->should_stop = 1;
  ks_cpu_wake_all();
  while (!t->done) {
    if (t->parked) return -EDEADLK; /* left in the ledger: a leak the test sees */
    ks_cpu_wait(0);
  }
  int depth = t_depth;
  t_depth = 0;
  pthread_mutex_unlock(&g_cpu);
  pthread_join(t->thread, NULL);
  pthread_mutex_lock(&g_cpu);
  g_owner = pthread_self();
  t_depth = depth;
  int r = t->result;
  ks_ledger_remove("kthread", (uintptr_t)t);
  free(t);
  return r;
}

/* ---- RTDM events ---- */

void rtdm_event_init(rtdm_event_t* e, unsigned long pending) {
  e->pending = pending != 0;
  e->destroyed = 0;
  e->impl = NULL;
}

void rtdm_event_signal(rtdm_event_t* e) {
  e->pending = 1;
  ks_cpu_wake_all();
}

void rtdm_event_clear(rtdm_event_t* e) { e->pending = 0; }

void rtdm_event_destroy(rtdm_event_t* e) {
  e->destroyed = 1;
  ks_cpu_wake_all();
}

int rtdm_event_timedwait(rtdm_event_t* e, nanosecs_rel_t timeout, void* toseq) {
  (void)toseq;
  if (KS_IRQS_OFF() || ks_ctx.in_irq) ks_violation("rtdm_event_timedwait with interrupts off or in a handler");
  uint64_t deadline = timeout > 0 ? socmodel_now() + (uint64_t)timeout : 0;
  for (;;) {
    if (e->destroyed) return -EIDRM;
    if (e->pending) {
      e->pending = 0;
      return 0;
    }
    if (timeout < 0) return -EWOULDBLOCK;
    int r = ks_cpu_wait(deadline);
    if (r == -ETIMEDOUT && !e->pending) return -ETIMEDOUT;
    if (r == -EDEADLK) return -ETIMEDOUT;
  }
}

int rtdm_event_wait(rtdm_event_t* e) { return rtdm_event_timedwait(e, 0, NULL); }

nanosecs_abs_t rtdm_clock_read(void) { return socmodel_now(); }

int rtdm_task_sleep(nanosecs_rel_t delay) {
  if (KS_IRQS_OFF() || ks_ctx.in_irq) ks_violation("rtdm_task_sleep with interrupts off or in a handler");
  if (delay <= 0) return 0;
  uint64_t deadline = socmodel_now() + (uint64_t)delay;
  while (socmodel_now() < deadline && ks_cpu_wait(deadline) == 0) {
  }
  return 0;
}

void rtdm_task_busy_sleep(nanosecs_rel_t delay) {
  if (delay > 0) socmodel_advance((uint64_t)delay);
}
