/* Kernel stand-in: compiler annotations. */
#ifndef KSTANDIN_LINUX_COMPILER_H
#define KSTANDIN_LINUX_COMPILER_H

#define __user
#define __iomem
#define __force
#define __must_check __attribute__((warn_unused_result))
#define __maybe_unused __attribute__((unused))
/* The double negation reduces x to 0 or 1, so any non-zero value matches the expected 1. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
/* Emits no instruction, but keeps the compiler from moving memory accesses across it. */
#define barrier() __asm__ __volatile__("" ::: "memory")

#endif
