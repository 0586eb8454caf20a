/* Kernel stand-in: spin locks of a single-processor kernel: taking one masks
 * interrupts (the _irqsave forms) and marks atomic context. */
#ifndef KSTANDIN_LINUX_SPINLOCK_H
#define KSTANDIN_LINUX_SPINLOCK_H

#include "irqflags.h"

typedef struct {
  int held;
} spinlock_t;

#define DEFINE_SPINLOCK(x) spinlock_t x = {0}
void spin_lock_init(spinlock_t* lock);
void kstandin_spin_lock(spinlock_t* lock);
void kstandin_spin_unlock(spinlock_t* lock);
#define spin_lock(l) kstandin_spin_lock(l)
#define spin_unlock(l) kstandin_spin_unlock(l)
#define spin_lock_irqsave(l, flags) do { (flags) = kstandin_irq_save(); kstandin_spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { kstandin_spin_unlock(l); kstandin_irq_restore(flags); } while (0)
#define spin_lock_irq(l) do { kstandin_irq_disable(); kstandin_spin_lock(l); } while (0)
#define spin_unlock_irq(l) do { kstandin_spin_unlock(l); kstandin_irq_enable(); } while (0)

#endif
