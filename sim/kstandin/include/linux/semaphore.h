/*
 * Counting semaphores, each a count paired with a wait queue; mutex.h builds on them.
 */
#ifndef KSTANDIN_LINUX_SEMAPHORE_H
#define KSTANDIN_LINUX_SEMAPHORE_H
#include "wait.h"
struct semaphore {
  int count;
  wait_queue_head_t wait;
};
void sema_init(struct semaphore* sem, int val);
void down(struct semaphore* sem);
int down_interruptible(struct semaphore* sem);
/* Answers 0 when taken, nonzero when not. */
int down_trylock(struct semaphore* sem);
/* 0, or -ETIME after `jiffies` ticks. */
int down_timeout(struct semaphore* sem, long timeout);
void up(struct semaphore* sem);
#define ETIME 62
#endif
