/* Kernel stand-in: error numbers (the values of the ARM and generic tables). */
#ifndef KSTANDIN_LINUX_ERRNO_H
#define KSTANDIN_LINUX_ERRNO_H
#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENOSPC 28
#define ENOTTY 25
#define EPIPE 32
#define ENOSYS 38
#define ENODATA 61
#define ECONNABORTED 103
#define ESHUTDOWN 108
#define ETIMEDOUT 110
#define ECANCELED 125
#define ERESTARTSYS 512
#endif
