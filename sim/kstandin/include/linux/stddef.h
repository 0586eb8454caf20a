/*
 * Defines NULL and offsetof only where no earlier header has.
 */
#ifndef KSTANDIN_LINUX_STDDEF_H
#define KSTANDIN_LINUX_STDDEF_H
#ifndef NULL
#define NULL ((void*)0)
#endif
#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif
#endif
