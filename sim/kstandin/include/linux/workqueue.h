/* Kernel stand-in: work queues. A single-thread queue is one kernel thread
 * that runs queued work items in order, in process context (it may sleep). */
#ifndef KSTANDIN_LINUX_WORKQUEUE_H
#define KSTANDIN_LINUX_WORKQUEUE_H
#include "types.h"
struct work_struct;
typedef void (*work_func_t)(struct work_struct* work);
struct work_struct {
  work_func_t func;
  int pending;
  struct work_struct* next;
};
#define INIT_WORK(w, f) do { (w)->func = (f); (w)->pending = 0; (w)->next = 0; } while (0)
struct workqueue_struct;
/* NULL when the thread cannot be started. */
struct workqueue_struct* create_singlethread_workqueue(const char* name);
/* Runs what is queued, then ends the thread. */
void destroy_workqueue(struct workqueue_struct* wq);
/* 1 queued, 0 already pending. May be called in interrupt context. */
int queue_work(struct workqueue_struct* wq, struct work_struct* work);
/* Waits until everything queued before the call has run. */
void flush_workqueue(struct workqueue_struct* wq);
#endif
