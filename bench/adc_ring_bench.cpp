// The sampler module's hot path: the real-time read's copy out of the DMA
// ring, one 32-bit word kept of every read divider, on the kernel stand-in.
// The model fills the ring ahead of the reader with the timer paused, so the
// figures are the module's copy alone (two-channel frames). Reports output
// bytes per second, kept samples per second (two per word) and ring bytes
// scanned per second, per divider of the control text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/tq_ssc_adcboard/tqssc_ioctl.h"
#include "sim/kstandin/kstandin.h"
#include "sim/socmodel/socmodel_ssc.h"

namespace {

const std::string kModule = std::string(DFW_KMOD_DIR) + "/libtq_ssc_adcboard.so";

// A loaded module with one open acquisition of the longest length.
struct Acquisition {
  explicit Acquisition(int divider) : out(1 << 18) {
    if (kstandin_reset() != 0 || kstandin_module_load(kModule.c_str(), nullptr, &module) != 0) return;
    kstandin_user_map(out.data(), out.size() * 4);
    kstandin_user_map(text, sizeof text);
    kstandin_set_primary(1);
    fd = kstandin_rt_open(TQSSC_DEVICE_NAME, 0);
    int n = std::snprintf(text, sizeof text, "0,%d,2,1\n", divider);
    kstandin_rt_write(fd, text, static_cast<size_t>(n));
    kstandin_rt_read(fd, out.data(), 0);
    readDivider = divider > 8 ? static_cast<uint64_t>(divider) / 8 : 1;
    rate = SOC_SSC_BOARD_CLOCK_HZ / (divider >= 8 ? 8 : divider) / (divider == 1 ? 2 : 1);
  }
  ~Acquisition() {
    if (fd >= 0) kstandin_rt_close(fd);
    kstandin_set_primary(0);
    if (module) kstandin_module_unload(module);
    kstandin_user_unmap_all();
  }
  // Lets the model fill the ring far enough for `ringBytes` more (with a
  // margin for the chunks in flight).
  void fill(uint64_t ringBytes) {
    const uint64_t margin = 2u << 20;
    uint64_t have = socmodel_ssc_frames() * 4;
    uint64_t want = consumed + ringBytes + margin;
    if (have >= want) return;
    double seconds = static_cast<double>(want - have + margin) / 4 / rate;
    kstandin_run_for(static_cast<uint64_t>(seconds * 1e9));
  }
  kstandin_module* module = nullptr;
  int fd = -1;
  char text[32] = {};
  std::vector<uint32_t> out;
  uint64_t readDivider = 1;
  uint64_t consumed = 0;
  double rate = 1;
};

void BM_RingRead(benchmark::State& state) {
  const int divider = static_cast<int>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1));
  Acquisition a(divider);
  if (a.fd < 0) {
    state.SkipWithError("module not loaded");
    return;
  }
  uint64_t outBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    a.fill(bytes * a.readDivider);
    state.ResumeTiming();
    ssize_t r = kstandin_rt_read(a.fd, a.out.data(), bytes);
    if (r != static_cast<ssize_t>(bytes)) {
      state.SkipWithError("short read");
      break;
    }
    a.consumed += bytes * a.readDivider;
    outBytes += bytes;
    benchmark::DoNotOptimize(a.out[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(outBytes));
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(outBytes / 2), benchmark::Counter::kIsRate);
  state.counters["ring_bytes_per_s"] =
      benchmark::Counter(static_cast<double>(outBytes * a.readDivider), benchmark::Counter::kIsRate,
                         benchmark::Counter::kIs1024);
}
// divider, read size, reads: the model writes about 512 MB of ring per row
BENCHMARK(BM_RingRead)->Args({1, 262144})->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingRead)->Args({16, 262144})->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingRead)->Args({64, 65536})->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingRead)->Args({1024, 4096})->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
