/*
 * Routes the chardev calls to registered in-process devices through two fixed tables, one of
 * devices and one of open descriptors. Opening finds the device by path and stores its slot and
 * generation; later calls look the descriptor up, copy the device entry and run its operation. One
 * mutex guards both tables but is not held during device operations, so a blocked read does not
 * stop other calls. Device results are negative errno values, turned here into -1 and errno.
 */
#include "sim/sim_chardev.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr int kMaxDevices = 8;
constexpr int kMaxOpen = 32;
constexpr size_t kPathRoom = 64;

struct Device {
  char path[kPathRoom];
  SimChardevOps ops;
  void* ctx;
  unsigned generation;  // changes with every registration of the slot
  bool used;
};

// Refers to a device by slot index and generation, since a slot can be given to another device
// while a descriptor is still open.
struct OpenFile {
  int device;  // -1 when free
  unsigned generation;
};

std::mutex tableLock;
Device devices[kMaxDevices];
OpenFile files[kMaxOpen];

struct FilesInit {
  // Zero-initialized entries would all look open on device 0, so each one is marked free before
  // use.
  FilesInit() {
    for (OpenFile& f : files) f.device = -1;
  }
} filesInit;

int findDevice(const char* path) {
  for (int i = 0; i < kMaxDevices; ++i)
    if (devices[i].used && std::strcmp(devices[i].path, path) == 0) return i;
  return -1;
}

int slotOf(int fd) {
  int slot = fd - CHARDEV_FD_BASE;
  return slot >= 0 && slot < kMaxOpen ? slot : -1;
}

// The device behind a descriptor, copied out under the lock so that the
// operation itself runs without it (reads and writes block in the device).
bool lookup(int fd, Device& out) {
  std::lock_guard<std::mutex> g(tableLock);
  int slot = slotOf(fd);
  if (slot < 0 || files[slot].device < 0) return false;
  const Device& d = devices[files[slot].device];
  // A descriptor opened at generation 3 is refused once the slot is registered again as generation
  // 4, even under the same path.
  if (!d.used || d.generation != files[slot].generation) return false;
  out = d;
  return true;
}

template <class T>
T result(T r) {
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

int callOpen(const char* logical, int oflags) {
  Device d;
  int index;
  {
    std::lock_guard<std::mutex> g(tableLock);
    index = logical ? findDevice(logical) : -1;
    if (index < 0) {
      errno = ENOENT;
      return -1;
    }
    d = devices[index];
  }
  // The device opens before a descriptor is taken, so a refusal leaves the file table untouched.
  // If no descriptor is free afterwards, the open is undone with the device's close.
  if (d.ops.open) {
    int r = d.ops.open(d.ctx, oflags);
    if (r < 0) return result(r);
  }
  std::lock_guard<std::mutex> g(tableLock);
  for (int slot = 0; slot < kMaxOpen; ++slot) {
    if (files[slot].device < 0) {
      files[slot].device = index;
      files[slot].generation = d.generation;
      return CHARDEV_FD_BASE + slot;
    }
  }
  if (d.ops.close) d.ops.close(d.ctx);
  errno = EMFILE;
  return -1;
}

int callClose(int fd) {
  Device d;
  bool live = lookup(fd, d);
  {
    std::lock_guard<std::mutex> g(tableLock);
    int slot = slotOf(fd);
    if (slot < 0 || files[slot].device < 0) {
      errno = EBADF;
      return -1;
    }
    // The descriptor is freed before the device's close runs, so it is gone even when that close
    // reports an error. A descriptor whose device was removed is freed too, and closing it
    // succeeds.
    files[slot].device = -1;
  }
  if (live && d.ops.close) return result(d.ops.close(d.ctx));
  return 0;
}

ssize_t callRead(int fd, void* buf, size_t count) {
  Device d;
  if (!lookup(fd, d)) return result<ssize_t>(-EBADF);
  return result<ssize_t>(d.ops.read ? d.ops.read(d.ctx, buf, count) : -ENOSYS);
}

ssize_t callWrite(int fd, const void* buf, size_t count) {
  Device d;
  if (!lookup(fd, d)) return result<ssize_t>(-EBADF);
  return result<ssize_t>(d.ops.write ? d.ops.write(d.ctx, buf, count) : -ENOSYS);
}

int callIoctl(int fd, unsigned int request, uintptr_t arg) {
  Device d;
  if (!lookup(fd, d)) return result(-EBADF);
  return result(d.ops.ioctl ? d.ops.ioctl(d.ctx, request, arg) : -ENOTTY);
}

int callPoll(int fd, int timeoutMs) {
  Device d;
  if (!lookup(fd, d)) return result(-EBADF);
  return result(d.ops.poll ? d.ops.poll(d.ctx, timeoutMs) : -ENOSYS);
}

int callInterrupt(int fd) {
  Device d;
  if (!lookup(fd, d)) return result(-EBADF);
  if (d.ops.interrupt) d.ops.interrupt(d.ctx);
  return 0;
}

const ChardevCalls simCalls = {callOpen, callClose, callRead, callWrite, callIoctl, callPoll, callInterrupt};

}  // namespace

int sim_chardev_register(const char* logical, const SimChardevOps* ops, void* ctx) {
  // The length limit leaves room for the terminating zero in the 64-byte path field.
  if (!logical || !ops || std::strlen(logical) >= kPathRoom || logical[0] != '/') return -EINVAL;
  std::lock_guard<std::mutex> g(tableLock);
  if (findDevice(logical) >= 0) return -EEXIST;
  for (Device& d : devices) {
    if (d.used) continue;
    std::memset(d.path, 0, sizeof d.path);
    std::memcpy(d.path, logical, std::strlen(logical));
    d.ops = *ops;
    d.ctx = ctx;
    // The count survives unregistration, which is what tells old descriptors from new ones when
    // the slot is reused.
    ++d.generation;
    d.used = true;
    chardev_install(&simCalls);
    return 0;
  }
  return -ENOSPC;
}

int sim_chardev_unregister(const char* logical) {
  std::lock_guard<std::mutex> g(tableLock);
  int i = logical ? findDevice(logical) : -1;
  if (i < 0) return -ENOENT;
  devices[i].used = false;
  return 0;
}

int SimChardevRegistration::add(const char* logical, const SimChardevOps* ops, void* ctx) {
  int r = sim_chardev_register(logical, ops, ctx);
  // The path is remembered only on success. Otherwise a refused duplicate would let remove() take
  // away the device that already holds the path.
  if (r == 0) {
    std::lock_guard<std::mutex> g(lock_);
    std::memset(path_, 0, sizeof path_);
    std::strncpy(path_, logical, sizeof path_ - 1);
  }
  return r;
}

void SimChardevRegistration::remove() {
  char path[sizeof path_];
  {
    std::lock_guard<std::mutex> g(lock_);
    std::memcpy(path, path_, sizeof path);
    // Emptying the path under the lock lets just one of two concurrent callers unregister; the
    // other copies an empty path and does nothing.
    path_[0] = 0;
  }
  if (path[0]) sim_chardev_unregister(path);
}
