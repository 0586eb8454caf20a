// The firmware's reads and writes forwarded to a kernel module's file
// operations on the kernel stand-in, and the fault injection on them
// (sim/sim_usbtmc.cpp, sim_gpib.cpp).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/kstandin/kstandin.h"
#include "sim/sim_chardev.h"

// While the call waits in the module its thread is listed in `callers` (all
// calls) and `threads` (those of its kind), so an injected fault or an
// interrupt signals it there (the module's wait then ends with -ERESTARTSYS).
// The fault and interrupt are checked again as the thread is listed: one
// given between the caller's own checks and the listing would otherwise miss
// the call. `lock` guards the lists, fault and interrupts; `changed` is
// notified at each listing. Answers the module's result, the fault's negative
// errno, or -EINTR.
template <class Call>
ssize_t sim_module_call(std::mutex& lock, std::condition_variable& changed, std::vector<pthread_t>& callers,
                        std::vector<pthread_t>& threads, SimChardevFault& fault, const unsigned& interrupts,
                        unsigned interruptsAtStart, Call call) {
  constexpr ssize_t kRestart = -512;  // -ERESTARTSYS: a signal ended the call
  const pthread_t self = pthread_self();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (int e = fault.take()) return e;
      if (interrupts != interruptsAtStart) return -EINTR;
      callers.push_back(self);
      threads.push_back(self);
      changed.notify_all();
    }
    const ssize_t r = call();
    kstandin_signal_clear();
    {
      std::lock_guard<std::mutex> g(lock);
      callers.erase(std::find(callers.begin(), callers.end(), self));
      threads.erase(std::find(threads.begin(), threads.end(), self));
      changed.notify_all();
    }
    if (r != kRestart) return r;  // else: the fault or interrupt, or a signal for another call
  }
}

// Waits until ready() holds (called under `lock`) while one of `threads`
// (guarded by it) sleeps in the module: a call merely inside the module has
// not reached its wait, and a clear or fault given then would find nothing to
// end. false at the deadline.
template <class Ready>
bool sim_module_wait_asleep(std::mutex& lock, const std::vector<pthread_t>& threads,
                            std::chrono::steady_clock::time_point deadline, Ready ready) {
  for (;;) {
    std::vector<pthread_t> listed;
    {
      std::lock_guard<std::mutex> g(lock);
      if (ready()) listed = threads;
    }
    for (pthread_t t : listed)
      if (kstandin_thread_sleeping(t)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What the bridges of the character-device modules share: the calls waiting
// in the module, their injected faults and interrupts. The bridge's own
// fields are guarded by lock_ too.
class SimModuleBridge {
 public:
  // ---- faults: the next `times` reads or writes fail with -error, a call
  // waiting in the device now included (times < 0: until set again with
  // times 0) ----
  void failReads(int error, int times) {
    std::lock_guard<std::mutex> g(lock_);
    readFault_ = {error, times};
    signalCallers();
  }
  void failWrites(int error, int times) {
    std::lock_guard<std::mutex> g(lock_);
    writeFault_ = {error, times};
    signalCallers();
  }
  // Each write takes at most maxBytes (0: no limit).
  void limitWrites(size_t maxBytes) {
    std::lock_guard<std::mutex> g(lock_);
    writeLimit_ = maxBytes;
  }
  // Every read, write or poll waiting in the device returns -EINTR.
  void devInterrupt() {
    std::lock_guard<std::mutex> g(lock_);
    ++interrupts_;
    signalCallers();
  }

 protected:
  // A request forwarded to the module's ioctl on `fd`; an interrupt ends
  // one that waits there (-EINTR), as it ends reads and writes.
  int ioctlCall(int fd, unsigned int request, uintptr_t arg) {
    unsigned start;
    {
      std::lock_guard<std::mutex> g(lock_);
      start = interrupts_;
    }
    return static_cast<int>(sim_module_call(lock_, changed_, callers_, ioctlThreads_, noFault_, interrupts_, start,
                                            [&] { return static_cast<ssize_t>(kstandin_chr_ioctl(fd, request, arg)); }));
  }

  SimModuleBridge() = default;
  ~SimModuleBridge() = default;
  SimModuleBridge(const SimModuleBridge&) = delete;
  SimModuleBridge& operator=(const SimModuleBridge&) = delete;

  // Threads in device calls, so that an interrupt or a fault reaches them.
  // Called holding lock_.
  void signalCallers() {
    for (pthread_t t : callers_) kstandin_signal(t);
    changed_.notify_all();
  }

  mutable std::mutex lock_;  // the fields below and the bridge's own
  std::condition_variable changed_;
  unsigned interrupts_ = 0;
  size_t writeLimit_ = 0;
  SimChardevFault readFault_;
  SimChardevFault writeFault_;
  std::vector<pthread_t> callers_;
  std::vector<pthread_t> readerThreads_;  // of callers_, those in a read
  std::vector<pthread_t> writerThreads_;  // and those in a write
  std::vector<pthread_t> ioctlThreads_;   // and those in an ioctl
  SimChardevFault noFault_;               // requests get no injected faults
};
