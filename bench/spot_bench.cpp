// A simulated spot-noise measurement in-process: the simulated platform
// with its analog world, the device started as the firmware starts it, a DUT
// of flat L(f) (-120 dBc/Hz, 3 kHz from the 100 MHz reference), the spot at
// 1 kHz with 16 averages. Reports the wall time of the preparation and of the
// measurement (the sampler's acquisition, its decimation and the DFT) on the
// simulation, beside the instrument's acquisition time for the same setting:
// the sample count at the ADC rate (about 16 s). The noise tables are built
// once before the timing (they are cached per rate, as in a running
// simulation).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "device/device.h"
#include "device/spot_noise.h"
#include "frame/device_config.h"
#include "frame/tqdebug.h"
#include "hardware/TQPN_AD.h"
#include "hardware/tqspi.h"
#include "sim/sim_adc.h"
#include "sim/sim_boards.h"
#include "sim/sim_boards_analog.h"
#include "sim/sim_boards_sampler.h"
#include "sim/sim_tqko.h"
#include "sim/sim_world.h"
#include "platform/tqpath.h"

namespace {

constexpr int64_t kSpotHz = 1000;
constexpr uint32_t kAverages = 16;
constexpr double kAdcRateHz = 4128000.0;

DeviceRecord* device = nullptr;
std::string root;

// The simulated instrument, as devicefw sets it up, in a temporary data root.
DeviceRecord* startDevice() {
  if (device) return device;
  std::string tmpl = (std::filesystem::temp_directory_path() / "dfwbench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return nullptr;
  root = tmpl;
  setenv("DEVICEFW_ROOT", root.c_str(), 1);
  if (tqpath_prepare_root() != 0) return nullptr;
  tqdebug_disable();
  sim_tqko_install();
  sim_world_install();
  sim_boards_sampler_install();
  sim_adc_install();
  device_config_testSetSN(DEVICE_CONFIG_SIMULATION_SN);
  sim_boards_install_controller();
  sim_boards_install_dds();
  sim_boards_install_analog();
  tqspiOpen();
  device = Device_create();
  Device_init(device);
  sim_world_request("dut carrier 100003000 0");
  sim_world_request("dut noise 1:-120");
  const tq_freq spot{kSpotHz, 0};
  Spot_setAverageCount(device, kAverages);
  Spot_setSpotFreq(device, &spot);
  return device;
}

void prepare(benchmark::State& state) {
  DeviceRecord* d = startDevice();
  if (!d) {
    state.SkipWithError("no data root");
    return;
  }
  Spot_preparePnMeas(d);  // the tables of the world's rates
  for (auto _ : state) benchmark::DoNotOptimize(Spot_preparePnMeas(d));
  state.counters["status"] = Spot_getPreparePnMeasStatus(d);
}

void measure(benchmark::State& state) {
  DeviceRecord* d = startDevice();
  if (!d) {
    state.SkipWithError("no data root");
    return;
  }
  if (Spot_preparePnMeas(d) != 0 || Spot_getPreparePnMeasStatus(d) != 0) {
    state.SkipWithError("the preparation did not lock");
    return;
  }
  double level = Spot_measureSpotNoise(d);
  for (auto _ : state) {
    level = Spot_measureSpotNoise(d);
    benchmark::DoNotOptimize(level);
  }
  // The instrument takes the nominal sample count at the ADC rate.
  const double instrument = static_cast<double>(TQPN_AD_getSamples(d->sampler)) * SPOT_DECIMATION / kAdcRateHz;
  state.counters["dBc_Hz"] = level;
  state.counters["instrument_s"] = instrument;
}

BENCHMARK(prepare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(measure)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return 0;
}
