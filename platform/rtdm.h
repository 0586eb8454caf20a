// RTDM user calls on the simulated platform.
//
// On the instrument these reach kernel drivers by device name. Here they
// dispatch to in-process simulated devices registered by name; an unknown name
// fails as the real call does (-ENODEV). Errors follow the platform's rule:
// each call answers as the interface it stands in for does, here a negative
// errno as the RTDM calls answer. Descriptors are real file descriptor
// numbers (of an anonymous file per open), so flock() on them behaves as on
// the instrument: one exclusive holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Operations of one simulated device. Any may be null (the call then answers
// -ENOSYS). ioctl's argument is the caller's value or pointer, as passed.
struct RtdmSimOps {
  int (*open)(void* ctx, int oflags);
  int (*close)(void* ctx);
  int (*ioctl)(void* ctx, unsigned int request, uintptr_t arg);
  ssize_t (*read)(void* ctx, void* buf, size_t n);
  ssize_t (*write)(void* ctx, const void* buf, size_t n);
};

// Registers a device under a name (at most 31 characters). 0, or -EEXIST when
// the name is taken, -ENOSPC when the table is full.
int rtdm_sim_register(const char* name, const RtdmSimOps* ops, void* ctx);
// Removes a device; open descriptors of it fail with -EBADF afterwards.
int rtdm_sim_unregister(const char* name);

int rt_dev_open(const char* name, int oflag, ...);
int rt_dev_close(int fd);
int rt_dev_ioctl(int fd, int request, ...);
ssize_t rt_dev_read(int fd, void* buf, size_t nbyte);
ssize_t rt_dev_write(int fd, const void* buf, size_t nbyte);
