// The decimation cascade on its own: raw two-channel frames in reads of
// 262,144 bytes (as the filtered read takes them) through the five filters
// of both channels into full-size stage buffers. Reports raw samples per
// second (both channels counted) on one core, and checks once that the
// stages are bit-exact with a direct convolution computed here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "hardware/TQPN_AD_filter.h"

namespace {

constexpr size_t kReadBytes = 262144;
constexpr size_t kReads = 16;  // 1,048,576 frames per pass

struct Setup {
  Setup() : bytes(kReadBytes * kReads) {
    std::mt19937 gen(42);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
    const uint32_t capacities[6] = {1048576, 1048576, 262144, 262144, 262144, 262144};
    for (uint32_t k = 0; k < 6; ++k) {
      memory.emplace_back(2 * (capacities[k] + 256));
      stages[k] = FnStageRecord{capacities[k], 0, memory.back().data(), memory.back().data(),
                                memory.back().data() + capacities[k] + 256};
    }
    cascade = std::make_unique<TqpnAdCascade>();
    TQPN_AD_cascade_init(cascade.get(), stages, 2);
  }
  void run() {
    TQPN_AD_cascade_reset(cascade.get());
    for (size_t r = 0; r < kReads; ++r) TQPN_AD_cascade_feed(cascade.get(), bytes.data() + r * kReadBytes, kReadBytes);
  }
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint16_t>> memory;
  FnStageRecord stages[6];
  std::unique_ptr<TqpnAdCascade> cascade;
};

// Direct convolution of every stage of channel 0 against the stage buffers.
bool bitExact(Setup& s) {
  s.run();
  std::vector<uint16_t> x;
  for (size_t i = 0; i < s.bytes.size(); i += 4) x.push_back(static_cast<uint16_t>(s.bytes[i] | (s.bytes[i + 1] << 8)));
  for (uint32_t k = 0; k < 6; ++k) {
    const size_t kept = std::min<size_t>(x.size(), s.stages[k].capacity);
    for (size_t i = 0; i < kept; ++i)
      if (s.stages[k].channel0[i] != x[i]) return false;
    std::vector<uint16_t> y;
    for (size_t m = 0; x.size() >= 128 && 8 * m + 127 < x.size(); ++m) {
      int64_t acc = 0;
      for (uint32_t j = 0; j < TQPN_AD_FILTER_TAPS; ++j) acc += int64_t{TQPN_AD_filterTaps[j]} * x[8 * m + j];
      acc >>= 11;
      y.push_back(static_cast<uint16_t>(acc < 0 ? 0 : acc > 65535 ? 65535 : acc));
    }
    x.swap(y);
  }
  return true;
}

void BM_Cascade(benchmark::State& state) {
  static Setup setup;
  for (auto _ : state) {
    setup.run();
    benchmark::DoNotOptimize(setup.stages[5].channel0[0]);
  }
  const double raw = static_cast<double>(kReadBytes * kReads / 2);  // 16-bit samples, both channels
  state.counters["raw_samples_per_s"] = benchmark::Counter(raw, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Cascade)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  {
    Setup check;
    const bool exact = bitExact(check);
    std::printf("decimation cascade bit-exact with the direct convolution: %s\n", exact ? "yes" : "NO");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
