/*
 * Carries error numbers inside pointers by using the top 4095 addresses: ERR_PTR(-12) passes
 * IS_ERR and PTR_ERR gives -12 back, while null is no error.
 */
#ifndef KSTANDIN_LINUX_ERR_H
#define KSTANDIN_LINUX_ERR_H
#include "types.h"
#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) ((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)
static inline void* ERR_PTR(long error) { return (void*)error; }
static inline long PTR_ERR(const void* ptr) { return (long)ptr; }
static inline long IS_ERR(const void* ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
#endif
