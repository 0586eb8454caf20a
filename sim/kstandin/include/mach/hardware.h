/* Kernel stand-in: the AT91 system peripherals (PIO, PMC, AIC, ...) through
 * the kernel's fixed mapping of 0xFFFFC000-0xFFFFFFFF; offsets are relative
 * to AT91_BASE_SYS. */
#ifndef KSTANDIN_MACH_HARDWARE_H
#define KSTANDIN_MACH_HARDWARE_H
#include "../linux/types.h"
#include "../asm/io.h"
#include "at91sam9260.h"

extern void __iomem* kstandin_at91_sys_base;
#define AT91_VA_BASE_SYS kstandin_at91_sys_base

static inline u32 at91_sys_read(unsigned int offset) {
  return __raw_readl((u8 __iomem*)AT91_VA_BASE_SYS + offset);
}
static inline void at91_sys_write(unsigned int offset, u32 value) {
  __raw_writel(value, (u8 __iomem*)AT91_VA_BASE_SYS + offset);
}
#endif
