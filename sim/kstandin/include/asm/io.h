/* Kernel stand-in: register access. Mapped windows are address ranges that
 * no code may dereference; every access goes through these calls to the SoC
 * model, in the order the module makes them. */
#ifndef KSTANDIN_ASM_IO_H
#define KSTANDIN_ASM_IO_H
#include "../linux/types.h"

/* Maps a physical register window; NULL when it cannot be mapped. */
void __iomem* ioremap(phys_addr_t phys, size_t size);
#define ioremap_nocache(p, s) ioremap(p, s)
void iounmap(volatile void __iomem* addr);

u32 kstandin_readl(const volatile void __iomem* addr);
void kstandin_writel(u32 value, volatile void __iomem* addr);
u16 kstandin_readw(const volatile void __iomem* addr);
void kstandin_writew(u16 value, volatile void __iomem* addr);
u8 kstandin_readb(const volatile void __iomem* addr);
void kstandin_writeb(u8 value, volatile void __iomem* addr);

#define __raw_readl(a) kstandin_readl(a)
#define __raw_writel(v, a) kstandin_writel(v, a)
#define readl(a) kstandin_readl(a)
#define writel(v, a) kstandin_writel(v, a)
#define __raw_readw(a) kstandin_readw(a)
#define __raw_writew(v, a) kstandin_writew(v, a)
#define readw(a) kstandin_readw(a)
#define writew(v, a) kstandin_writew(v, a)
#define __raw_readb(a) kstandin_readb(a)
#define __raw_writeb(v, a) kstandin_writeb(v, a)
#define readb(a) kstandin_readb(a)
#define writeb(v, a) kstandin_writeb(v, a)

/* The physical address of a kernel buffer (coherent DMA memory only). */
phys_addr_t virt_to_phys(const volatile void* addr);
#endif
