/*
 * Routes the RTDM user calls to in-process devices through two fixed tables, one of devices and
 * one of open descriptors, both guarded by tableLock. An open finds the device by name, runs its
 * open operation and records a fresh descriptor. Later calls pass through lookup, which turns that
 * descriptor back into a copy of the device. A descriptor works only while the registration it was
 * opened under lasts.
 */
#include "platform/rtdm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kMaxDevices = 16;
constexpr int kMaxOpen = 64;

struct Device {
  char name[32];
  RtdmSimOps ops;
  void* ctx;
  int inodeFd;  // one anonymous file per device: flock() on opens of it conflicts
  bool used;
};

struct OpenFile {
  int fd;      // the anonymous file's descriptor, handed to the caller
  int device;  // index into devices, -1 when free
  // The slot's count at open time. Registering into the same slot again raises the count, so older
  // descriptors do not reach the new device.
  unsigned generation;
};

std::mutex tableLock;
Device devices[kMaxDevices];
unsigned generations[kMaxDevices];
OpenFile files[kMaxOpen] = {};

int findDevice(const char* name) {
  for (int i = 0; i < kMaxDevices; ++i)
    if (devices[i].used && std::strcmp(devices[i].name, name) == 0) return i;
  return -1;
}

// The device behind a descriptor, copied out under the lock so that the
// operation itself runs without it (devices may block in read).
bool lookup(int fd, Device& out) {
  std::lock_guard<std::mutex> g(tableLock);
  for (const OpenFile& f : files) {
    if (f.device >= 0 && f.fd == fd) {
      if (!devices[f.device].used || generations[f.device] != f.generation) return false;
      out = devices[f.device];
      return true;
    }
  }
  return false;
}

// Static storage starts as zeros and 0 is a valid device index, so entries must be set to -1 to
// count as free.
struct FilesInit {
  FilesInit() {
    for (OpenFile& f : files) f.device = -1;
  }
} filesInit;

}  // namespace

int rtdm_sim_register(const char* name, const RtdmSimOps* ops, void* ctx) {
  std::lock_guard<std::mutex> g(tableLock);
  if (findDevice(name) >= 0) return -EEXIST;
  for (int i = 0; i < kMaxDevices; ++i) {
    if (!devices[i].used) {
      Device& d = devices[i];
      std::memset(d.name, 0, sizeof d.name);
      std::strncpy(d.name, name, sizeof d.name - 1);
      d.ops = *ops;
      d.ctx = ctx;
      // The file outlives unregistering and serves the slot's next device. Zero means none was
      // made yet; a -1 left by a failed create lets a later registration try again.
      if (d.inodeFd <= 0) d.inodeFd = memfd_create(d.name, MFD_CLOEXEC);
      if (d.inodeFd < 0) return -errno;
      d.used = true;
      ++generations[i];
      return 0;
    }
  }
  return -ENOSPC;
}

int rtdm_sim_unregister(const char* name) {
  std::lock_guard<std::mutex> g(tableLock);
  int i = findDevice(name);
  if (i < 0) return -ENODEV;
  devices[i].used = false;
  return 0;
}

int rt_dev_open(const char* name, int oflag, ...) {
  Device d;
  int index;
  {
    std::lock_guard<std::mutex> g(tableLock);
    index = findDevice(name);
    if (index < 0) return -ENODEV;
    d = devices[index];
  }
  // A null open operation counts as success.
  if (d.ops.open) {
    int r = d.ops.open(d.ctx, oflag);
    if (r < 0) return r;
  }
  // A new open file description of the device's anonymous file.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", d.inodeFd);
  // A dup would share one file description, and flock() between two opens would not conflict.
  int fd = ::open(self, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (d.ops.close) d.ops.close(d.ctx);
    return -e;
  }
  std::lock_guard<std::mutex> g(tableLock);
  for (OpenFile& f : files) {
    if (f.device < 0) {
      f.fd = fd;
      f.device = index;
      f.generation = generations[index];
      return fd;
    }
  }
  ::close(fd);
  if (d.ops.close) d.ops.close(d.ctx);
  return -EMFILE;
}

int rt_dev_close(int fd) {
  Device d;
  bool live = lookup(fd, d);
  {
    std::lock_guard<std::mutex> g(tableLock);
    bool found = false;
    for (OpenFile& f : files) {
      if (f.device >= 0 && f.fd == fd) {
        // Freed before the descriptor is closed, because the kernel may give the same number to
        // another open right after.
        f.device = -1;
        found = true;
        break;
      }
    }
    if (!found) return -EBADF;
  }
  ::close(fd);
  if (live && d.ops.close) return d.ops.close(d.ctx);
  return 0;
}

int rt_dev_ioctl(int fd, int request, ...) {
  va_list ap;
  va_start(ap, request);
  uintptr_t arg = va_arg(ap, uintptr_t);
  va_end(ap);
  Device d;
  if (!lookup(fd, d)) return -EBADF;
  if (!d.ops.ioctl) return -ENOSYS;
  // Only the low 16 bits reach the device: 0x80047601 arrives as 0x7601.
  return d.ops.ioctl(d.ctx, static_cast<unsigned int>(request) & 0xFFFFu, arg);
}

ssize_t rt_dev_read(int fd, void* buf, size_t nbyte) {
  Device d;
  if (!lookup(fd, d)) return -EBADF;
  if (!d.ops.read) return -ENOSYS;
  return d.ops.read(d.ctx, buf, nbyte);
}

ssize_t rt_dev_write(int fd, const void* buf, size_t nbyte) {
  Device d;
  if (!lookup(fd, d)) return -EBADF;
  if (!d.ops.write) return -ENOSYS;
  return d.ops.write(d.ctx, buf, nbyte);
}
