/*
 * Forwards each device call to the table installed last, found through one atomic pointer that all
 * threads share. The release store in chardev_install pairs with the acquire load in calls, so a
 * thread that sees the table also sees its entries filled in.
 */
#include "platform/chardev.h"

#include <atomic>
#include <cerrno>

namespace {

std::atomic<const ChardevCalls*> installed{nullptr};

// The installed table, or null with errno set to what a call without one
// fails with.
const ChardevCalls* calls(int error) {
  const ChardevCalls* c = installed.load(std::memory_order_acquire);
  // errno is touched only when there is no table; otherwise the value set by the implementation
  // reaches the caller.
  if (!c) errno = error;
  return c;
}

}  // namespace

void chardev_install(const ChardevCalls* c) { installed.store(c, std::memory_order_release); }

int chardev_open(const char* logical, int oflags) {
  const ChardevCalls* c = calls(ENOENT);
  return c ? c->open(logical, oflags) : -1;
}

int chardev_close(int fd) {
  const ChardevCalls* c = calls(EBADF);
  return c ? c->close(fd) : -1;
}

ssize_t chardev_read(int fd, void* buf, size_t count) {
  const ChardevCalls* c = calls(EBADF);
  return c ? c->read(fd, buf, count) : -1;
}

ssize_t chardev_write(int fd, const void* buf, size_t count) {
  const ChardevCalls* c = calls(EBADF);
  return c ? c->write(fd, buf, count) : -1;
}

int chardev_ioctl(int fd, unsigned int request, uintptr_t arg) {
  const ChardevCalls* c = calls(EBADF);
  return c ? c->ioctl(fd, request, arg) : -1;
}

int chardev_poll(int fd, int timeoutMs) {
  const ChardevCalls* c = calls(EBADF);
  return c ? c->poll(fd, timeoutMs) : -1;
}

int chardev_interrupt(int fd) {
  const ChardevCalls* c = calls(EBADF);
  return c ? c->interrupt(fd) : -1;
}
