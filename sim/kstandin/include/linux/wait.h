/* Kernel stand-in: wait queues. A waiter leaves the processor (other
 * stand-in threads run); a time-out expires on the virtual clock when every
 * stand-in thread waits. */
#ifndef KSTANDIN_LINUX_WAIT_H
#define KSTANDIN_LINUX_WAIT_H

#include "types.h"
#include "jiffies.h"
#include "errno.h"

typedef struct wait_queue_head {
  void* impl; /* the stand-in's queue, created on first use */
  unsigned long generation;
} wait_queue_head_t;

void init_waitqueue_head(wait_queue_head_t* q);
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = {0, 0}
void wake_up(wait_queue_head_t* q);
#define wake_up_interruptible(q) wake_up(q)
#define wake_up_all(q) wake_up(q)
#define wake_up_interruptible_all(q) wake_up(q)

/* Waits for a wake-up or until `*timeout` jiffies (MAX_SCHEDULE_TIMEOUT: no
 * limit) pass; lowers *timeout by the time waited. 0 woken, -ETIMEDOUT. */
int kstandin_wait(wait_queue_head_t* q, long* timeout, const char* what);

/* Answers 0 after a time-out, else the jiffies left (at least 1). */
#define wait_event_timeout(q, cond, timeout)                               \
  ({                                                                      \
    long __t = (timeout);                                                 \
    for (;;) {                                                            \
      if (cond) {                                                         \
        if (__t == 0) __t = 1;                                            \
        break;                                                            \
      }                                                                   \
      if (kstandin_wait(&(q), &__t, __func__) == -ETIMEDOUT) {            \
        __t = (cond) ? 1 : 0;                                             \
        break;                                                            \
      }                                                                   \
    }                                                                     \
    __t;                                                                  \
  })
#define wait_event_interruptible_timeout(q, cond, timeout) wait_event_timeout(q, cond, timeout)
#define wait_event(q, cond) ((void)wait_event_timeout(q, cond, 0x7FFFFFFFL))
/* Like kstandin_wait with no limit, but -ERESTARTSYS once the thread is
 * signalled (kstandin_signal). */
int kstandin_wait_interruptible(wait_queue_head_t* q, const char* what);
#define wait_event_interruptible(q, cond)                                  \
  ({                                                                      \
    int __r = 0;                                                          \
    while (!(cond)) {                                                     \
      int __w = kstandin_wait_interruptible(&(q), __func__);              \
      if (__w == -ERESTARTSYS) __r = __w;                                 \
      if (__w) break;                                                     \
    }                                                                     \
    __r;                                                                  \
  })

#endif
