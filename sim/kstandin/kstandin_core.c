/* Kernel stand-in: log, faults, steps, ledger, contexts, clock, user memory. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/kstandin/kstandin_internal.h"

#include "sim/kstandin/include/linux/delay.h"
#include "sim/kstandin/include/linux/jiffies.h"
#include "sim/kstandin/include/linux/sched.h"
#include "sim/kstandin/include/linux/irqflags.h"
#include "sim/kstandin/include/linux/spinlock.h"
#include "sim/kstandin/include/linux/string.h"
#include "sim/kstandin/include/asm/uaccess.h"

/* Holds the imitation kernel's shared state and its basic services: log, faults, counted steps,
   ledger, interrupt masks, clock and user-memory copies. Log lines and faults both go into the SoC
   model's event log and are read back from there. Masks and spin locks are depth counters in
   ks_ctx, which the sleep and copy checks consult; leaving the outermost masked section delivers
   what waited. Delays advance the model's clock directly, while sleeps give up the processor
   through ks_cpu_wait until a deadline. kstandin_reset puts this state back, but refuses while a
   module is loaded and keeps the log hook. */
struct ks_context ks_ctx;
/* One per host thread, so a thread changing domain leaves the others alone; kstandin_reset does
   not change it. */
static __thread int t_primary;
static unsigned g_mode_switches;

int ks_thread_primary(void) { return t_primary; }
void ks_set_thread_primary(int primary) { t_primary = primary; }
void kstandin_set_primary(int primary) { t_primary = primary; }
unsigned kstandin_mode_switches(void) { return g_mode_switches; }
void ks_count_mode_switch(void) { g_mode_switches++; }

/* Only records the fault and returns, so the caller must itself decide whether to go on. The text
   is cut at 399 characters. */
void ks_violation(const char* fmt, ...) {
  char line[400];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  socmodel_note(SOC_EV_FAULT, "fault: %s", line);
}

unsigned kstandin_violations(void) { return socmodel_faults(); }

void kstandin_bug(const char* file, int line, const char* what) {
  ks_violation("BUG at %s:%d: %s", file, line, what);
}

/* Judges the context, not whether the call would really sleep. The first breach found is the only
   one noted, so one call gives at most one fault. */
void kstandin_might_sleep(const char* what) {
  if (KS_IRQS_OFF()) ks_violation("%s may sleep with interrupts off", what);
  else if (ks_ctx.in_irq) ks_violation("%s may sleep in an interrupt handler", what);
  else if (ks_ctx.atomic) ks_violation("%s may sleep holding a spin lock", what);
  else if (t_primary) ks_violation("%s is a Linux sleep in the real-time domain", what);
}

/* ---- log ---- */

static void (*g_klog_hook)(void* ctx, const char* line);
static void* g_klog_ctx;

void kstandin_set_klog_hook(void (*fn)(void* ctx, const char* line), void* ctx) {
  ks_cpu_enter();
  g_klog_hook = fn;
  g_klog_ctx = ctx;
  ks_cpu_leave();
}

/* The logged line is cut at 511 characters, but the result is the length the full text would have
   had. */
int printk(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  socmodel_note(SOC_EV_LOG, "%s", line);
  if (g_klog_hook) g_klog_hook(g_klog_ctx, line);
  return n;
}

size_t kstandin_klog(char* buf, size_t size) { return socmodel_log_format(SOC_EV_LOG, 0, buf, size); }

/* Answers the length of src, so a result of size or more means the copy was cut: "abcdef" into 4
   bytes stores "abc" and answers 6. With size 0 nothing is written. */
size_t strlcpy(char* dst, const char* src, size_t size) {
  size_t n = strlen(src);
  if (size) {
    size_t c = n < size - 1 ? n : size - 1;
    memcpy(dst, src, c);
    dst[c] = '\0';
  }
  return n;
}

/* ---- steps and the ledger ---- */

static unsigned g_steps, g_fail_at;

/* Kept as an absolute step number: after 10 steps, n = 3 stores 13, so steps 11 and 12 succeed and
   13 fails. */
void kstandin_fail_step(unsigned n) { g_fail_at = n ? g_steps + n : 0; }
unsigned kstandin_steps(void) { return g_steps; }

int ks_step(const char* what) {
  (void)what;
  g_steps++;
  if (g_fail_at && g_steps == g_fail_at) {
    /* Disarmed on use, so one request fails one step and the clean-up that follows is not
       disturbed. */
    g_fail_at = 0;
    return 1;
  }
  return 0;
}

/* kind and key together identify an entry; name only serves the listing. Removal compares the
   whole kind with the stored copy, so a kind must fit in 15 characters. */
struct ledger_entry {
  char kind[16];
  char name[32];
  uintptr_t key;
  size_t size;
};
static struct ledger_entry* g_ledger;
static size_t g_ledger_n, g_ledger_room;

void ks_ledger_add(const char* kind, uintptr_t key, size_t size, const char* name) {
  if (g_ledger_n == g_ledger_room) {
    size_t room = g_ledger_room ? g_ledger_room * 2 : 64;
    struct ledger_entry* l = realloc(g_ledger, room * sizeof *l);
    /* An entry left out would falsify the count of held resources, so lack of host memory ends the
       process. */
    if (!l) abort();
    g_ledger = l;
    g_ledger_room = room;
  }
  struct ledger_entry* e = &g_ledger[g_ledger_n++];
  snprintf(e->kind, sizeof e->kind, "%s", kind);
  snprintf(e->name, sizeof e->name, "%s", name ? name : "");
  e->key = key;
  e->size = size;
}

int ks_ledger_remove(const char* kind, uintptr_t key) {
  /* The newest entry is looked at first, so of two with the same kind and key the later one goes. */
  for (size_t i = g_ledger_n; i-- > 0;) {
    if (g_ledger[i].key == key && strcmp(g_ledger[i].kind, kind) == 0) {
      /* The last entry fills the gap, so the listing does not keep the order of acquisition. */
      g_ledger[i] = g_ledger[--g_ledger_n];
      return 0;
    }
  }
  ks_violation("%s given back that was not held (0x%llx)", kind, (unsigned long long)key);
  return -1;
}

void ks_ledger_clear(void) { g_ledger_n = 0; }

unsigned kstandin_live_resources(void) {
  ks_cpu_enter();
  unsigned n = (unsigned)g_ledger_n;
  ks_cpu_leave();
  return n;
}

size_t kstandin_ledger_text(char* buf, size_t size) {
  ks_cpu_enter();
  size_t used = 0;
  if (buf && size) buf[0] = '\0';
  for (size_t i = 0; i < g_ledger_n; i++) {
    /* The longest line takes 88 characters (15 + 31 for kind and name, 18 for the key, 20 for the
       size, 4 separators), so none is cut. */
    char line[96];
    int n = snprintf(line, sizeof line, "%s %s 0x%llx %zu\n", g_ledger[i].kind, g_ledger[i].name,
                     (unsigned long long)g_ledger[i].key, g_ledger[i].size);
    /* Once a line does not fit, used reaches size or more and all later lines stay out too. The
       result still counts them, so a null buf measures the room needed. */
    if (buf && used + (size_t)n < size) memcpy(buf + used, line, (size_t)n + 1);
    used += (size_t)n;
  }
  ks_cpu_leave();
  return used;
}

/* ---- interrupts off ---- */

unsigned long kstandin_irq_save(void) {
  unsigned long was = ks_ctx.irq_off > 0;
  ks_ctx.irq_off++;
  /* Called after the count is raised, so an interrupt the test raises here arrives inside the
     section. */
  ks_irq_point();
  return was;
}

void kstandin_irq_restore(unsigned long flags) {
  if (ks_ctx.irq_off <= 0) {
    ks_violation("interrupts restored that were never saved");
    return;
  }
  ks_ctx.irq_off--;
  /* Nested saves answer 0, then 1, and must be restored as 1, then 0. A 0 given back while the
     depth is still above zero means the outer section ended first. */
  if (!flags && ks_ctx.irq_off) ks_violation("interrupt flags restored out of order");
  if (!ks_ctx.irq_off) ks_irq_deliver();
}

/* The hard mask (Xenomai's interrupt pipeline stalled below both domains):
 * real-time interrupts wait too. */
unsigned long kstandin_hard_irq_save(void) {
  unsigned long was = ks_ctx.hard_off > 0;
  ks_ctx.hard_off++;
  ks_irq_point();
  return was;
}

void kstandin_hard_irq_restore(unsigned long flags) {
  if (ks_ctx.hard_off <= 0) {
    ks_violation("hard interrupts restored that were never saved");
    return;
  }
  ks_ctx.hard_off--;
  if (!flags && ks_ctx.hard_off) ks_violation("hard interrupt flags restored out of order");
  /* Linux lines still wait if a local_irq_save section is open; ks_irq_deliver checks that depth
     itself. */
  if (!ks_ctx.hard_off) ks_irq_deliver();
}

void kstandin_irq_disable(void) { ks_ctx.irq_off++; }
void kstandin_irq_enable(void) {
  /* Drops every nested level at once, so a section still open finds depth 0 at its restore, which
     is a fault. */
  ks_ctx.irq_off = 0;
  ks_irq_deliver();
}
int kstandin_irqs_disabled(void) { return KS_IRQS_OFF(); }

void spin_lock_init(spinlock_t* lock) { lock->held = 0; }
/* Never spins: on one processor the holder could not run to release it. held belongs to the lock,
   while atomic counts the locks held altogether. */
void kstandin_spin_lock(spinlock_t* lock) {
  if (lock->held) ks_violation("spin lock taken twice (deadlock on one processor)");
  lock->held = 1;
  ks_ctx.atomic++;
}
void kstandin_spin_unlock(spinlock_t* lock) {
  if (!lock->held) ks_violation("spin lock released that was not held");
  lock->held = 0;
  if (ks_ctx.atomic > 0) ks_ctx.atomic--;
}

/* ---- clock and delays ---- */

uint64_t kstandin_now_ns(void) { return socmodel_now(); }

void kstandin_run_for(uint64_t ns) {
  ks_cpu_enter();
  socmodel_advance(ns);
  ks_irq_deliver();
  ks_cpu_wake_all();
  ks_cpu_leave();
}

void kstandin_idle(uint64_t ns) {
  ks_cpu_enter();
  uint64_t deadline = socmodel_now() + (ns ? ns : 1);
  /* A result of 0 is a wake-up before the deadline, so the wait is resumed. */
  while (ks_cpu_wait(deadline) == 0) {
  }
  ks_cpu_leave();
}

void ndelay(unsigned long ns) { socmodel_advance(ns); }
void udelay(unsigned long us) { socmodel_advance((uint64_t)us * 1000u); }
/* Widened before multiplying: with a 32-bit long the product would overflow from 4295 ms on. */
void mdelay(unsigned long ms) { socmodel_advance((uint64_t)ms * 1000000u); }

#define NS_PER_JIFFY (1000000000ull / HZ)

unsigned long kstandin_jiffies(void) { return (unsigned long)(socmodel_now() / NS_PER_JIFFY); }
/* Rounds up so that a wait is never shorter than asked: with HZ at 100, 15 ms gives 2499 / 1000 =
   2 jiffies. */
unsigned long msecs_to_jiffies(unsigned int ms) { return (ms * (unsigned long)HZ + 999) / 1000; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }

long schedule_timeout(long timeout) {
  might_sleep();
  uint64_t deadline = socmodel_now() + (uint64_t)timeout * NS_PER_JIFFY;
  while (ks_cpu_wait(deadline) == 0) {
  }
  return 0;
}

void msleep(unsigned int ms) {
  might_sleep();
  uint64_t deadline = socmodel_now() + (uint64_t)ms * 1000000u;
  /* The clock is tested first, so msleep(0) returns without giving up the processor. */
  while (socmodel_now() < deadline && ks_cpu_wait(deadline) == 0) {
  }
}

void schedule(void) {
  might_sleep();
  ks_cpu_wake_all();
}

int signal_pending(void* task) {
  (void)task;
  return ks_signal_pending();
}

/* ---- user memory ---- */

struct user_range {
  uintptr_t start;
  size_t n;
};
static struct user_range g_user[256];
static size_t g_user_n;

void kstandin_user_map(const void* p, size_t n) {
  ks_cpu_enter();
  if (g_user_n < sizeof g_user / sizeof g_user[0]) g_user[g_user_n++] = (struct user_range){(uintptr_t)p, n};
  else ks_violation("too many user ranges");
  ks_cpu_leave();
}

void kstandin_user_unmap(const void* p) {
  ks_cpu_enter();
  for (size_t i = 0; i < g_user_n; i++)
    if (g_user[i].start == (uintptr_t)p) {
      /* Order does not matter in this table, so the last range fills the gap. Only the start
         address is compared. */
      g_user[i] = g_user[--g_user_n];
      break;
    }
  ks_cpu_leave();
}

static int g_user_everything;

void kstandin_user_map_everything(int on) {
  ks_cpu_enter();
  g_user_everything = on;
  ks_cpu_leave();
}

/* Takes no lock because kstandin_reset calls it with the processor already held. */
void ks_user_clear(void) {
  g_user_n = 0;
  g_user_everything = 0;
}
void kstandin_user_unmap_all(void) {
  ks_cpu_enter();
  ks_user_clear();
  ks_cpu_leave();
}

size_t ks_user_mapped_prefix(uintptr_t addr, size_t n) {
  if (g_user_everything) return addr >= 0x10000u ? n : 0;
  size_t done = 0;
  /* Walks from range to range, so a copy may span adjoining ones: with 0x1000 and 0x1100 mapped
     for 0x100 bytes each, 0x20 bytes at 0x10F0 take 0x10 from each. */
  while (done < n) {
    uintptr_t a = addr + done;
    size_t step = 0;
    for (size_t i = 0; i < g_user_n; i++) {
      const struct user_range* r = &g_user[i];
      if (a >= r->start && a - r->start < r->n) {
        size_t room = r->n - (a - r->start);
        step = room < n - done ? room : n - done;
        break;
      }
    }
    if (!step) break;
    done += step;
  }
  return done;
}

/* The top of user space: a range may not reach past it nor wrap. */
#if UINTPTR_MAX > 0xFFFFFFFFu
#define KS_TASK_SIZE ((uintptr_t)0x800000000000ull)
#else
#define KS_TASK_SIZE ((uintptr_t)0xBF000000u)
#endif

int kstandin_access_ok(const void __user* addr, unsigned long size) {
  uintptr_t a = (uintptr_t)addr;
  /* Subtracting instead of adding keeps a huge size from wrapping round to a low address. Mapping
     is not checked here. */
  return a <= KS_TASK_SIZE && size <= KS_TASK_SIZE - a;
}

/* The domain is not checked, since RTDM handlers copy through the same routines in the primary
   domain. */
static int copy_context_ok(const char* what) {
  if (KS_IRQS_OFF() || ks_ctx.in_irq || ks_ctx.atomic) {
    ks_violation("%s with interrupts off, in an interrupt handler or holding a spin lock", what);
    return 0;
  }
  return 1;
}

unsigned long copy_from_user(void* to, const void __user* from, unsigned long n) {
  copy_context_ok("copy_from_user");
  size_t ok = kstandin_access_ok(from, n) ? ks_user_mapped_prefix((uintptr_t)from, n) : 0;
  if (ok) memcpy(to, from, ok);
  /* The part not copied is zeroed, so the caller never reads stale bytes: with 10 of 16 bytes
     mapped, 10 are copied, 6 zeroed and 6 answered. */
  if (ok < n) memset((char*)to + ok, 0, n - ok);
  return n - ok;
}

unsigned long copy_to_user(void __user* to, const void* from, unsigned long n) {
  copy_context_ok("copy_to_user");
  size_t ok = kstandin_access_ok(to, n) ? ks_user_mapped_prefix((uintptr_t)to, n) : 0;
  if (ok) memcpy(to, from, ok);
  return n - ok;
}

/* ---- reset ---- */

int kstandin_reset(void) {
  ks_cpu_enter();
  /* A loaded module still relies on its registrations and ledger entries, so they may not be wiped
     under it. */
  if (ks_modules_loaded()) {
    ks_cpu_leave();
    return -EBUSY;
  }
  socmodel_reset();
  memset(&ks_ctx, 0, sizeof ks_ctx);
  g_steps = 0;
  g_fail_at = 0;
  g_mode_switches = 0;
  ks_ledger_clear();
  ks_user_clear();
  ks_irq_reset();
  ks_mmio_reset();
  ks_dev_reset();
  ks_dma_reset();
  ks_sync_reset();
  ks_cpu_leave();
  return 0;
}
