/* Kernel stand-in: coherent DMA memory, which the SoC model's DMA engines
 * read by bus address. Part of the resource ledger. */
#ifndef KSTANDIN_LINUX_DMA_MAPPING_H
#define KSTANDIN_LINUX_DMA_MAPPING_H
#include "types.h"
struct device;
void* dma_alloc_coherent(struct device* dev, size_t size, dma_addr_t* handle, gfp_t flags);
void dma_free_coherent(struct device* dev, size_t size, void* cpu, dma_addr_t handle);
#endif
