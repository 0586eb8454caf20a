/* Kernel stand-in: the caller's memory. access_ok checks only that a range
 * lies below the user-space limit without wrapping, as the ARM kernel does;
 * the copies fault (deterministically) on any byte outside the ranges the
 * host registered with kstandin_user_map. A copy answers the bytes it could
 * not copy (copy_from_user zero-fills them). Copies may sleep: they are
 * violations with interrupts off or in an interrupt handler. */
#ifndef KSTANDIN_ASM_UACCESS_H
#define KSTANDIN_ASM_UACCESS_H
#include "../linux/types.h"
#include "../linux/errno.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

int kstandin_access_ok(const void __user* addr, unsigned long size);
#define access_ok(type, addr, size) kstandin_access_ok((const void __user*)(addr), (unsigned long)(size))

unsigned long copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n);
#define __copy_from_user(to, from, n) copy_from_user(to, from, n)
#define __copy_to_user(to, from, n) copy_to_user(to, from, n)

#define get_user(x, ptr)                                                            \
  ({                                                                                \
    __typeof__(*(ptr)) __g;                                                         \
    int __e = copy_from_user(&__g, (ptr), sizeof(__g)) ? -EFAULT : 0;               \
    (x) = __e ? (__typeof__(*(ptr)))0 : __g;                                        \
    __e;                                                                            \
  })
#define put_user(x, ptr)                                                            \
  ({                                                                                \
    __typeof__(*(ptr)) __p = (x);                                                   \
    copy_to_user((ptr), &__p, sizeof(__p)) ? -EFAULT : 0;                           \
  })
#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)
#endif
