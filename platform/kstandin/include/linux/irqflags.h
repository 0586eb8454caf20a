/* Kernel stand-in: the single processor's interrupt mask. Nested saves are
 * counted; while it is off, sleeping and user copies are violations. */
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
