// One read or write of the firmware forwarded to a kernel module's file
// operation on the kernel stand-in (platform/sim_usbtmc.cpp, sim_gpib.cpp).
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

#include "platform/kstandin/kstandin.h"
#include "platform/sim_chardev.h"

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
