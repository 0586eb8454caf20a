// The TQPN3000 family's software measurement in the simulation: a full trace
// from 10 Hz to 1 MHz at 10 averages (5 stages), on a unit started in-process
// as the program starts one, against the time the hardware needs to acquire
// the samples (raw samples of the capture plus the decimation's warm-up,
// divided by the sample rate at divider 2). Also counts heap allocations per
// FFT segment of the cross spectrum once its plans exist (malloc, calloc,
// realloc and the aligned allocators are counted here).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "device/device.h"
#include "frame/device_config.h"
#include "hardware/TQPN_AD.h"
#include "hardware/TQPN_AD_filter.h"
#include "hardware/tqspi.h"
#include "measurement/pn_measure_tqpn3000_fft.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "measurement/pn_measure_tqpn3000_run.h"
#include "sim/sim_adc.h"
#include "sim/sim_boards.h"
#include "sim/sim_boards_analog.h"
#include "sim/sim_boards_rs.h"
#include "sim/sim_boards_sampler.h"
#include "sim/sim_tqko.h"
#include "sim/sim_world.h"
#include "platform/tqpath.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void note() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

constexpr const char* kSerial = "210-223300210-0002";
std::string benchRoot;  // the data root startUnit made; main removes it

DeviceRecord* startUnit() {
  static DeviceRecord* device = [] {
    std::string root = (std::filesystem::temp_directory_path() / "dfwbench-XXXXXX").string();
    if (!mkdtemp(root.data())) std::abort();
    benchRoot = root;
    setenv("DEVICEFW_ROOT", root.c_str(), 1);
    tqpath_prepare_root();
    device_config_testSetSN(kSerial);
    sim_tqko_install();
    sim_world_install();
    sim_boards_sampler_install();
    sim_adc_install();
    sim_boards_install_controller();
    sim_boards_install_dds(true);
    sim_boards_install_analog();
    sim_boards_rs_install(SimRsBoard::None);
    tqspiOpen();
    Device_setMeasurementInit(pn_measure_init);
    DeviceRecord* d = Device_create();
    Device_init(d);
    sim_world_request("dut carrier 100003000 0");
    sim_world_request("dut noise 100:-100,1e5:-160");
    configPN.offsetMin = 10.0;
    configPN.offsetMax = 1e6;
    configPN.iterations = 10;
    configPN.pointsPerDecade = 10;
    return d;
  }();
  return device;
}

// Raw samples the hardware acquires for the trace (the capture and the
// decimation's warm-up) over the sample rate.
double acquisitionSeconds() {
  const int32_t stages = pn_measure_tqpn3000_getNumberOfStages(10.0);
  const double raw = static_cast<double>(pn_measure_tqpn3000_getNumberOfSamples(10, stages)) +
                     TQPN_AD_filter_warmup(static_cast<uint32_t>(stages));
  return raw / (TQPN_AD_BASE_FREQUENCY / 2.0);
}

// The whole INIT: DUT search, beats, lock, gain and the trace.
void BM_FullTraceInit(benchmark::State& state) {
  DeviceRecord* device = startUnit();
  for (auto _ : state) {
    if (pn_measure_tqpn3000_startMeasurement(device) != 0) state.SkipWithError("the measurement failed");
  }
  state.counters["acquisition_s"] = acquisitionSeconds();
}

// The measurement proper on the prepared boards: capture, stages, trace.
void BM_FullTraceMeasurement(benchmark::State& state) {
  DeviceRecord* device = startUnit();
  if (pn_measure_tqpn3000_startMeasurement(device) != 0) {
    state.SkipWithError("the preparation failed");
    return;
  }
  double wall = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (pn_measure_tqpn3000_measurePhaseNoise(device) != 0) state.SkipWithError("the measurement failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double perRun = wall / static_cast<double>(state.iterations());
  state.counters["acquisition_s"] = acquisitionSeconds();
  state.counters["wall_over_acquisition"] = perRun / acquisitionSeconds();
  state.counters["points"] = meas3000_data.points;
}

// Allocations of the cross spectrum per segment once the plans exist.
void BM_CrossSpectrumAllocations(benchmark::State& state) {
  const int32_t m = 1 << 16;
  std::vector<uint16_t> a(m), b(m);
  for (int32_t i = 0; i < m; ++i) {
    a[i] = static_cast<uint16_t>(32768 + (int64_t{i} * 7919) % 4001 - 2000);
    b[i] = static_cast<uint16_t>(32768 + (int64_t{i} * 104729) % 4001 - 2000);
  }
  static std::complex<double> spectrum[PN3000_BINS];
  const int32_t averages = static_cast<int32_t>(state.range(0));
  pn_measure_tqpn3000_SDfft2(a.data(), b.data(), m, 256, 3, averages, spectrum, PN3000_BINS);  // plans
  long total = 0, segments = 0;
  for (auto _ : state) {
    allocations.store(0);
    counting.store(true);
    pn_measure_tqpn3000_SDfft2(a.data(), b.data(), m, 256, 3, averages, spectrum, PN3000_BINS);
    counting.store(false);
    total += allocations.load();
    segments += averages;
  }
  state.counters["allocations_per_segment"] = static_cast<double>(total) / static_cast<double>(segments);
  state.counters["segments_per_s"] = benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kIsRate);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
  note();
  return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) {
  note();
  return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  note();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* aligned_alloc(size_t alignment, size_t n) {
  note();
  return __libc_memalign(alignment, n);
}
void* memalign(size_t alignment, size_t n) {
  note();
  return __libc_memalign(alignment, n);
}
}

BENCHMARK(BM_FullTraceInit)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FullTraceMeasurement)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CrossSpectrumAllocations)->Arg(10)->Arg(700);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!benchRoot.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(benchRoot, ec);
  }
  return 0;
}
