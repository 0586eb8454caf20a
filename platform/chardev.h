// Character devices of the instrument ("/dev/usbtmc", "/dev/gpib",
// "/dev/tqhc"): the calls the links make on them.
//
// The calls keep the POSIX conventions of open, close, read, write, ioctl
// and poll on the device nodes (-1 with errno on failure), so the links
// handle the errno values they meet on the target. Counts and results are
// passed through unchanged: flag bits a device keeps in them (USBTMC more,
// GPIB END) reach the device and the caller.
//
// What serves them is installed by the platform underneath at start
// (chardev_install; here the simulator's device table). Until then an open
// fails with ENOENT, as the open of a missing node does, and every call on a
// descriptor with EBADF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

int chardev_open(const char* logical, int oflags);
int chardev_close(int fd);
ssize_t chardev_read(int fd, void* buf, size_t count);
ssize_t chardev_write(int fd, const void* buf, size_t count);
int chardev_ioctl(int fd, unsigned int request, uintptr_t arg);
// 1 readable, 0 time-out (timeoutMs negative: no limit), -1 with errno.
int chardev_poll(int fd, int timeoutMs);
// Wakes the calls blocked in the device behind fd with EINTR (a thread that
// is to stop). 0, or -1 with errno EBADF.
int chardev_interrupt(int fd);

// ---- for the platform underneath ----

// The implementation of the calls above, one entry each, with the same
// results.
struct ChardevCalls {
  int (*open)(const char* logical, int oflags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*ioctl)(int fd, unsigned int request, uintptr_t arg);
  int (*poll)(int fd, int timeoutMs);
  int (*interrupt)(int fd);
};

// Installs the implementation (static storage; installing the same table
// again changes nothing). Null removes it.
void chardev_install(const ChardevCalls* calls);
