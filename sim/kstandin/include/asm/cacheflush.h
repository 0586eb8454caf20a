/* Kernel stand-in: data cache maintenance (the model has no cache; calls are
 * accepted and do nothing). */
#ifndef KSTANDIN_ASM_CACHEFLUSH_H
#define KSTANDIN_ASM_CACHEFLUSH_H
static inline void dmac_clean_range(const void* start, const void* end) { (void)start; (void)end; }
static inline void dmac_flush_range(const void* start, const void* end) { (void)start; (void)end; }
#endif
