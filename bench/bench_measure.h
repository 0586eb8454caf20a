// Firmware-side cost of requests and the --busy load, shared by the link
// benchmarks.
//
// CPU per request: the benchmark process holds the firmware's threads, the
// client (the calling thread), an idle baseline server and the busy load.
// Over a run of requests the firmware's CPU is the process's CPU time less
// the client thread's, the busy threads' and the excluded (baseline) threads'
// own CPU clocks, divided by the request count. Executor and server threads
// count as firmware.
#pragma once

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

inline double threadCpuSeconds(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A CPU-bound thread on every CPU but one, from start() to stop().
class BusyLoad {
 public:
  static BusyLoad& instance() {
    static BusyLoad load;
    return load;
  }
  // Takes "--busy" out of the arguments; starts the load when it was there.
  void startIfAsked(int* argc, char** argv) {
    int out = 1;
    bool busy = false;
    for (int i = 1; i < *argc; ++i) {
      if (std::strcmp(argv[i], "--busy") == 0)
        busy = true;
      else
        argv[out++] = argv[i];
    }
    *argc = out;
    if (!busy) return;
    unsigned n = std::thread::hardware_concurrency();
    for (unsigned i = 1; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed))
          for (int k = 0; k < 10000; ++k) x = x * 6364136223846793005ull + 1;
      });
  }
  bool running() const { return !threads_.empty(); }
  size_t count() const { return threads_.size(); }
  double cpuSeconds() {
    double s = 0;
    for (auto& t : threads_) s += threadCpuSeconds(t.native_handle());
    return s;
  }
  void stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct RequestCost {
  double perSecond;
  double cpuUsPerRequest;  // firmware side
  double p99Us;
};

// Runs `count` requests on the calling thread.
template <typename Op>
RequestCost measureRequests(int count, Op op, const std::vector<pthread_t>& exclude) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> lat(static_cast<size_t>(count));
  auto others = [&] {
    double s = threadCpuSeconds(pthread_self()) + BusyLoad::instance().cpuSeconds();
    for (pthread_t t : exclude) s += threadCpuSeconds(t);
    return s;
  };
  const double p0 = processCpuSeconds(), o0 = others();
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto a = Clock::now();
    if (!op()) return {0, 0, 0};
    lat[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - a).count();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double fw = (processCpuSeconds() - p0) - (others() - o0);
  std::sort(lat.begin(), lat.end());
  return {count / wall, fw * 1e6 / count, lat[static_cast<size_t>(count * 99 / 100)]};
}
