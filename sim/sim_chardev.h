// The simulated character devices behind the platform's chardev_* calls
// (platform/chardev.h).
//
// The calls dispatch by logical path to in-process simulated devices
// registered with sim_chardev_register (the first registration installs the
// table); no host node is ever opened or created. Results and errno values
// are those of the real calls on the target.
//
// Descriptors are small numbers of their own (from CHARDEV_FD_BASE on), far
// above what the process opens, so a descriptor handed by mistake to close()
// or read() fails with EBADF instead of hitting a real file.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "platform/chardev.h"

// Operations of one simulated device, each given the context registered with
// it. Results are 0 or a byte count, or a negative errno value. Any operation
// may be null: open and close then succeed, read, write and poll answer
// -ENOSYS, ioctl -ENOTTY.
struct SimChardevOps {
  int (*open)(void* ctx, int oflags);
  int (*close)(void* ctx);
  int (*ioctl)(void* ctx, unsigned int request, uintptr_t arg);
  ssize_t (*read)(void* ctx, void* buf, size_t count);
  ssize_t (*write)(void* ctx, const void* buf, size_t count);
  // 1 when a read would not wait, 0 when none became possible within
  // timeoutMs (negative: no limit).
  int (*poll)(void* ctx, int timeoutMs);
  // Makes every read, write or poll blocked in the device return -EINTR, as
  // a signal does on the target.
  void (*interrupt)(void* ctx);
};

constexpr int CHARDEV_FD_BASE = 0x40000;

// Entries the simulated devices keep in their call logs (a running program
// must not grow them without end).
constexpr size_t SIM_CHARDEV_LOG_LIMIT = 4096;

// Fault injection of the simulated devices: the next `times` calls fail with
// -error (times < 0: every call until cleared with times 0).
struct SimChardevFault {
  int error = 0;
  int times = 0;
  // The negative errno for this call, or 0 when it is not to fail.
  int take() {
    if (times == 0 || error == 0) return 0;
    if (times > 0) --times;
    return -error;
  }
};

// Registers a device under its logical path (at most 63 characters). 0, or
// -EEXIST when the path is taken, -ENOSPC when the table is full, -EINVAL for
// a missing or overlong path. The context must outlive the registration and
// every call made through it.
int sim_chardev_register(const char* logical, const SimChardevOps* ops, void* ctx);
// Removes a device. Descriptors still open on it fail with EBADF afterwards
// (their device close is not called). 0, or -ENOENT.
int sim_chardev_unregister(const char* logical);

// The firmware side is platform/chardev.h: an unknown path fails with
// ENOENT, as the open of a missing node does.

// ---- for the simulated devices ----

// The end of a host-side wait of timeoutMs from now.
inline std::chrono::steady_clock::time_point sim_chardev_deadline(int timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

// The operations of a simulated device class, dispatched to its members
// devOpen, devClose, devRead, devWrite, devPoll, devInterrupt, and devIoctl
// when it has one (without it, requests answer -ENOTTY).
template <typename Device>
const SimChardevOps* sim_chardev_opsOf() {
  static const SimChardevOps ops = {
      [](void* c, int oflags) { return static_cast<Device*>(c)->devOpen(oflags); },
      [](void* c) { return static_cast<Device*>(c)->devClose(); },
      [] {
        if constexpr (requires(Device& d) { d.devIoctl(0u, uintptr_t{0}); })
          return +[](void* c, unsigned int request, uintptr_t arg) {
            return static_cast<Device*>(c)->devIoctl(request, arg);
          };
        else
          return static_cast<int (*)(void*, unsigned int, uintptr_t)>(nullptr);
      }(),
      [](void* c, void* buf, size_t n) { return static_cast<Device*>(c)->devRead(buf, n); },
      [](void* c, const void* buf, size_t n) { return static_cast<Device*>(c)->devWrite(buf, n); },
      [](void* c, int timeoutMs) { return static_cast<Device*>(c)->devPoll(timeoutMs); },
      [](void* c) { static_cast<Device*>(c)->devInterrupt(); },
  };
  return &ops;
}

// How a read or write of a simulated port waits, entered with the device's
// lock held: 0 as soon as ready() (the call can proceed); -ECANCELED once
// after the host's clear when the call has to wait or was waiting when it
// came (its data belongs to the cleared exchange, even when the clear made
// room or new bytes came first); -EINTR when interrupted; an injected fault.
// `waiting` counts the calls waiting, for the host side's waits.
template <typename Ready>
int sim_chardev_waitCall(std::unique_lock<std::mutex>& g, std::condition_variable& changed, SimChardevFault& fault,
                         bool& cleared, const unsigned& interrupts, int& waiting, Ready ready) {
  const unsigned start = interrupts;
  bool waited = false;
  for (;;) {
    if (int e = fault.take()) return e;
    if (cleared && (waited || !ready())) {
      cleared = false;
      return -ECANCELED;
    }
    if (ready()) return 0;
    if (interrupts != start) return -EINTR;
    ++waiting;
    changed.notify_all();
    changed.wait(g);
    --waiting;
    waited = true;
  }
}

// A simulated device's registration: the path it was registered under, so
// that it is removed once, by whoever comes first (uninstall or the
// device's destructor).
class SimChardevRegistration {
 public:
  // sim_chardev_register's result.
  int add(const char* logical, const SimChardevOps* ops, void* ctx);
  void remove();

 private:
  std::mutex lock_;
  char path_[64] = {};
};
