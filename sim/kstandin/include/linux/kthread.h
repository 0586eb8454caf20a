/* Kernel stand-in: kernel threads are host threads that run one at a time
 * with every other stand-in thread (one processor). */
#ifndef KSTANDIN_LINUX_KTHREAD_H
#define KSTANDIN_LINUX_KTHREAD_H
#include "err.h"
struct task_struct;
struct task_struct* kthread_create(int (*fn)(void* data), void* data, const char* name);
int wake_up_process(struct task_struct* task);
#define kthread_run(fn, data, name)                                  \
  ({                                                                 \
    struct task_struct* __k = kthread_create(fn, data, name);        \
    if (!IS_ERR(__k)) wake_up_process(__k);                          \
    __k;                                                             \
  })
/* Asks the thread to stop, waits for it and answers its result. */
int kthread_stop(struct task_struct* task);
int kthread_should_stop(void);
#endif
