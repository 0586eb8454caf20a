/* Kernel stand-in: allocation. Every allocation is a fallible step (see
 * kstandin_fail_step) and is kept in the resource ledger until freed. */
#ifndef KSTANDIN_LINUX_SLAB_H
#define KSTANDIN_LINUX_SLAB_H

#include "types.h"

#define GFP_ATOMIC 0x20u
#define GFP_KERNEL 0xD0u
#define GFP_DMA 0x01u
#define __GFP_ZERO 0x8000u

void* kmalloc(size_t size, gfp_t flags);
void* kzalloc(size_t size, gfp_t flags);
void kfree(const void* p);

#endif
