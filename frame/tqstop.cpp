/*
 * Counts active runs and carries one stop flag that they poll or wait on. The lock ties the flag
 * to the count, so a request is taken only while a run is active and is cleared when the last one
 * ends; polling reads the atomics without the lock.
 */
#include "frame/tqstop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Never destroyed: a run may still wait while the process exits.
std::mutex& lock = *new std::mutex;
std::condition_variable& wake = *new std::condition_variable;
std::atomic<int32_t> active{0};  // changed under lock
std::atomic<int32_t> requested{0};
void (*cancelHook)(void*) = nullptr;  // guarded by lock
void* cancelContext = nullptr;
thread_local int32_t lastRunStopped = 0;

}  // namespace

void tqstop_begin() {
  std::lock_guard<std::mutex> guard(lock);
  ++active;
}

void tqstop_end() {
  std::lock_guard<std::mutex> guard(lock);
  // Read before the flag may be cleared below, so the thread that ends the last run still learns
  // of the stop.
  lastRunStopped = requested.load();
  if (active > 0 && --active == 0) requested.store(0);
}

void tqstop_request() {
  void (*cancel)(void*) = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (active == 0) return;
    requested.store(1);
    cancel = cancelHook;
    context = cancelContext;
  }
  wake.notify_all();
  // Called after the lock is released, so the hook may use this module's calls without deadlock.
  if (cancel) cancel(context);
}

int32_t tqstop_requested() { return requested.load(); }

int32_t tqstop_waitUs(uint32_t us) {
  std::unique_lock<std::mutex> guard(lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  return wake.wait_until(guard, deadline, [] { return requested.load() != 0; }) ? 1 : 0;
}

void tqstop_setCancelHook(void (*cancel)(void*), void* context) {
  std::lock_guard<std::mutex> guard(lock);
  cancelHook = cancel;
  cancelContext = context;
}

int32_t tqstop_active() { return active.load() > 0 ? 1 : 0; }

int32_t tqstop_takeStopped() {
  const int32_t stopped = lastRunStopped;
  lastRunStopped = 0;
  return stopped;
}
