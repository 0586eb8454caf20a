/* Kernel stand-in: basic types, from the compiler's own type names so that
 * module code needs no C library header. */
#ifndef KSTANDIN_LINUX_TYPES_H
#define KSTANDIN_LINUX_TYPES_H

#include "compiler.h"

typedef __INT8_TYPE__ s8;
typedef __UINT8_TYPE__ u8;
typedef __INT16_TYPE__ s16;
typedef __UINT16_TYPE__ u16;
typedef __INT32_TYPE__ s32;
typedef __UINT32_TYPE__ u32;
typedef __INT64_TYPE__ s64;
typedef __UINT64_TYPE__ u64;

typedef __INT8_TYPE__ int8_t;
typedef __UINT8_TYPE__ uint8_t;
typedef __INT16_TYPE__ int16_t;
typedef __UINT16_TYPE__ uint16_t;
typedef __INT32_TYPE__ int32_t;
typedef __UINT32_TYPE__ uint32_t;
typedef __INT64_TYPE__ int64_t;
typedef __UINT64_TYPE__ uint64_t;
typedef __UINTPTR_TYPE__ uintptr_t;
typedef __INTPTR_TYPE__ intptr_t;

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef __INT64_TYPE__ loff_t;
typedef unsigned int gfp_t;
typedef u32 dma_addr_t;
typedef u32 phys_addr_t;
typedef u32 resource_size_t;
typedef u32 __kernel_dev_t;
/* A macro so that the stand-in's own sources, which see the C library's dev_t
 * first, use the kernel's 32-bit one after this header. */
#define dev_t __kernel_dev_t
typedef unsigned short umode_t;

#ifndef __cplusplus
#ifndef __bool_true_false_are_defined
typedef _Bool bool;
enum { false = 0, true = 1 };
#define __bool_true_false_are_defined 1
#endif
#endif

#endif
