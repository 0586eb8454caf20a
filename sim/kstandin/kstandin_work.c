/* Kernel stand-in: single-thread work queues on kernel threads. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "sim/kstandin/kstandin_internal.h"

#include "sim/kstandin/include/linux/irqflags.h"
#include "sim/kstandin/include/linux/kthread.h"
#include "sim/kstandin/include/linux/slab.h"
#include "sim/kstandin/include/linux/wait.h"
#include "sim/kstandin/include/linux/workqueue.h"

/* One kernel thread runs work items one at a time, oldest first. queue_work links an item at the
   tail and wakes the thread, which unlinks it and calls its function. Flushing sleeps on the same
   wait queue until the list is empty and nothing runs. */
struct workqueue_struct {
  struct task_struct* thread;
  struct work_struct* head;
  struct work_struct* running;
  wait_queue_head_t wait; /* work queued, work done, stop */
  int stopping;
};

static int worker(void* data) {
  struct workqueue_struct* wq = data;
  for (;;) {
    wait_event(wq->wait, wq->head || wq->stopping);
    /* Stopping waits for an empty list, so items already queued still run. */
    if (!wq->head && wq->stopping) return 0;
    unsigned long flags;
    local_irq_save(flags);
    struct work_struct* w = wq->head;
    wq->head = w->next;
    w->next = NULL;
    /* Cleared before the call, so the function can queue its own item again. */
    w->pending = 0;
    /* Set before interrupts return, so a flush cannot find the list empty while this item is
       unaccounted for. */
    wq->running = w;
    local_irq_restore(flags);
    w->func(w);
    wq->running = NULL;
    wake_up(&wq->wait);
  }
}

struct workqueue_struct* create_singlethread_workqueue(const char* name) {
  struct workqueue_struct* wq = kzalloc(sizeof *wq, GFP_KERNEL);
  if (!wq) return NULL;
  init_waitqueue_head(&wq->wait);
  wq->thread = kthread_run(worker, wq, name);
  if (IS_ERR(wq->thread)) {
    kfree(wq);
    return NULL;
  }
  return wq;
}

void destroy_workqueue(struct workqueue_struct* wq) {
  if (!wq) return;
  wq->stopping = 1;
  wake_up(&wq->wait);
  kthread_stop(wq->thread);
  kfree(wq);
}

int queue_work(struct workqueue_struct* wq, struct work_struct* work) {
  /* Relinking a waiting item would reset its next pointer and drop those behind it. */
  if (work->pending) return 0;
  work->pending = 1;
  work->next = NULL;
  struct work_struct** p = &wq->head;
  while (*p) p = &(*p)->next;
  *p = work;
  wake_up(&wq->wait);
  return 1;
}

void flush_workqueue(struct workqueue_struct* wq) {
  kstandin_might_sleep("flush_workqueue");
  /* A work function flushing its own queue would wait for itself forever. */
  wait_event(wq->wait, !wq->head && !wq->running);
}
