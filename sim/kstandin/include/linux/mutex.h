/*
 * A mutex is a semaphore with count 1; trylock inverts down_trylock's answer, so nonzero means
 * taken.
 */
#ifndef KSTANDIN_LINUX_MUTEX_H
#define KSTANDIN_LINUX_MUTEX_H
#include "semaphore.h"
struct mutex {
  struct semaphore sem;
};
#define mutex_init(m) sema_init(&(m)->sem, 1)
#define mutex_lock(m) down(&(m)->sem)
#define mutex_lock_interruptible(m) down_interruptible(&(m)->sem)
#define mutex_trylock(m) (!down_trylock(&(m)->sem))
#define mutex_unlock(m) up(&(m)->sem)
#endif
