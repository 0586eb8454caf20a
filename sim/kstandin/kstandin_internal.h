/* Kernel stand-in: state shared by its sources. Each source includes the C
 * library headers it needs first, then this header (which brings the kernel
 * header tree). */
#ifndef PLATFORM_KSTANDIN_INTERNAL_H
#define PLATFORM_KSTANDIN_INTERNAL_H

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include "sim/kstandin/kstandin.h"
#include "sim/socmodel/socmodel.h"
#include "sim/socmodel/socmodel_ssc.h"

#include "sim/kstandin/include/linux/kernel.h"

/* The processor: every entry from the host and every kernel thread holds it
 * while it runs (recursively for the same thread). */
void ks_cpu_enter(void);
void ks_cpu_leave(void);
/* Waits on the processor's condition (releasing it) until woken or, when
 * every stand-in thread waits, until the earliest deadline (ns on the
 * virtual clock, 0 none) falls due. 0 woken (re-check), -ETIMEDOUT at the
 * deadline, -EDEADLK when nothing can ever wake it. */
int ks_cpu_wait(uint64_t deadline);
void ks_cpu_wake_all(void);

/* A fault in the shared event log. */
void ks_violation(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/* Context of the running code. */
struct ks_context {
  int irq_off;  /* nesting of Linux interrupt-off sections (local_irq_save) */
  int hard_off; /* nesting of hard sections (rtdm_lock_get_irqsave): every
                   interrupt masked, real-time ones too */
  int in_irq;
  int atomic;   /* spin locks held */
};
extern struct ks_context ks_ctx;
int ks_thread_primary(void);
void ks_set_thread_primary(int primary);

/* Fallible step: answers 1 when this one must fail. */
int ks_step(const char* what);

/* The ledger. kind is a short word ("kmalloc", "region", ...), key what
 * identifies the resource. */
void ks_ledger_add(const char* kind, uintptr_t key, size_t size, const char* name);
/* 0, or -1 when it was not held (a violation is recorded). */
int ks_ledger_remove(const char* kind, uintptr_t key);
void ks_ledger_clear(void);

/* User memory: bytes of [addr, addr + n) that are mapped from the start. */
size_t ks_user_mapped_prefix(uintptr_t addr, size_t n);
void ks_user_clear(void);

/* Interrupt delivery of pending lines when allowed. */
void ks_irq_deliver(void);
/* Any interrupt mask held (Linux or hard). */
#define KS_IRQS_OFF() (ks_ctx.irq_off || ks_ctx.hard_off)
/* A section just masked interrupts: the test's interrupt point runs. */
void ks_irq_point(void);
void ks_irq_reset(void);
void ks_mmio_reset(void);
void ks_dev_reset(void);
void ks_dma_reset(void);
int ks_modules_loaded(void);
void ks_sync_reset(void);
void ks_count_mode_switch(void);
/* Whether the calling thread is signalled (kstandin_signal). */
int ks_signal_pending(void);

#endif
