#ifndef KSTANDIN_LINUX_SCHED_H
#define KSTANDIN_LINUX_SCHED_H
#include "types.h"
#include "jiffies.h"
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define MAX_SCHEDULE_TIMEOUT 0x7FFFFFFFL
/* Sleeps `timeout` jiffies on the virtual clock; answers 0. */
long schedule_timeout(long timeout);
void schedule(void);
int signal_pending(void* task);
#define current ((void*)0)
#define set_current_state(s) ((void)(s))
#endif
