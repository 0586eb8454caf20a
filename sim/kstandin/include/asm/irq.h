/*
 * Fixes the number of interrupt lines at 32, numbered from 0.
 */
#ifndef KSTANDIN_ASM_IRQ_H
#define KSTANDIN_ASM_IRQ_H
#define NR_IRQS 32
#endif
