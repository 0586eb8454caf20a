/* Kernel stand-in: RTDM definitions shared with user space. */
#ifndef KSTANDIN_RTDM_RTDM_H
#define KSTANDIN_RTDM_RTDM_H
#include "../linux/types.h"
#define RTDM_CLASS_EXPERIMENTAL 224
#define RTDM_MAX_DEVNAME_LEN 31
typedef u64 nanosecs_abs_t;
typedef s64 nanosecs_rel_t;
#define RTDM_TIMEOUT_INFINITE 0
#define RTDM_TIMEOUT_NONE (-1)
#endif
