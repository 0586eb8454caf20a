/* Kernel stand-in: interrupt lines of the SoC model. A handler runs with
 * interrupts off and in interrupt context. */
#ifndef KSTANDIN_LINUX_INTERRUPT_H
#define KSTANDIN_LINUX_INTERRUPT_H
#include "types.h"
#include "irqflags.h"
typedef enum irqreturn { IRQ_NONE = 0, IRQ_HANDLED = 1 } irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void* dev_id);
#define IRQF_SHARED 0x80
#define IRQF_DISABLED 0x20
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev);
void free_irq(unsigned int irq, void* dev);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
int in_interrupt(void);
#define in_irq() in_interrupt()
#endif
