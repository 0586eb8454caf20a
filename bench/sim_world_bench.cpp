// The simulated analog world's sample generation on one core: blocks as the
// simulated ADC asks for them, through the installed sample source, for a
// locked and an open (beat) loop, one and two channels, with the DUT's and
// the references' phase noise, without and with a spur. Reports samples per second
// (frames x channels); the noise tables are built before the timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sim/sim_adc_source.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"
#include "sim/sim_world.h"

namespace {

constexpr uint32_t kFrames = 1u << 16;

void setUp(SimLoopMode mode, bool spur) {
  sim_tqko_install();
  sim_world_install();
  sim_world_request("dut carrier 100003000 0");
  if (spur) sim_world_request("dut spur 5000 -80");
  sim_instrument_update([&](SimInstrumentState& s) {
    for (int c = 0; c < 2; ++c) {
      s.source[c] = SimSourceState{true, true, 100e6, true, false, 0, false};
      s.analog[c].prescaler = 1;
      s.analog[c].revision = 3;
      s.analog[c].loopMode = mode;
      s.analog[c].lnaGainDb = mode == SimLoopMode::Locked ? 60 : 0;
      s.analog[c].loopBandwidthHz = 400;
    }
  });
}

void generate(benchmark::State& state) {
  const SimLoopMode mode = state.range(0) ? SimLoopMode::Locked : SimLoopMode::Open;
  const uint32_t channels = static_cast<uint32_t>(state.range(1));
  const double rate = channels == 2 ? 2064000.0 : 4128000.0;
  setUp(mode, state.range(2) != 0);
  std::vector<int16_t> out(static_cast<size_t>(kFrames) * channels);
  uint64_t frame = 0;
  sim_adc_source_fill(SimAdcBlock{frame, kFrames, channels, rate}, out.data());  // builds the tables
  frame += kFrames;
  for (auto _ : state) {
    sim_adc_source_fill(SimAdcBlock{frame, kFrames, channels, rate}, out.data());
    benchmark::DoNotOptimize(out.data());
    frame += kFrames;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames * channels);
  state.SetLabel(mode == SimLoopMode::Locked ? "locked" : "beat");
  sim_world_uninstall();
  sim_tqko_uninstall();
}

BENCHMARK(generate)
    ->ArgNames({"locked", "channels", "spur"})
    ->ArgsProduct({{1, 0}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
