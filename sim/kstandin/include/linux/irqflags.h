/* Kernel stand-in: the single processor's Linux interrupt mask. As under
 * Xenomai's interrupt pipeline it stalls the Linux domain only: a real-time
 * (RTDM) interrupt still runs inside local_irq_save; only the hard mask of
 * rtdm_lock_get_irqsave holds it off. Nested saves are counted; while either
 * mask is held, sleeping and user copies are violations. */
#ifndef KSTANDIN_LINUX_IRQFLAGS_H
#define KSTANDIN_LINUX_IRQFLAGS_H

unsigned long kstandin_irq_save(void);
void kstandin_irq_restore(unsigned long flags);
void kstandin_irq_disable(void);
void kstandin_irq_enable(void);
int kstandin_irqs_disabled(void);

#define local_irq_save(flags) ((flags) = kstandin_irq_save())
#define local_irq_restore(flags) kstandin_irq_restore(flags)
#define local_irq_disable() kstandin_irq_disable()
#define local_irq_enable() kstandin_irq_enable()
#define irqs_disabled() kstandin_irqs_disabled()

#endif
