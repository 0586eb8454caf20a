// Two rates measured in alternating rounds of one benchmark, so that a change
// of the machine's load hits both figures alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

struct InterleavedRates {
  double baseline;  // operations per second
  double measured;
};

// Each iteration of the state runs `perRound` baseline operations, then as
// many measured ones; an operation answers false when it failed.
template <typename Baseline, typename Measured>
InterleavedRates interleave(benchmark::State& state, int perRound, Baseline baseline, Measured measured) {
  using Clock = std::chrono::steady_clock;
  Clock::duration baselineTime{}, measuredTime{};
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < perRound; ++i)
      if (!baseline()) state.SkipWithError("a baseline operation failed");
    const auto t1 = Clock::now();
    for (int i = 0; i < perRound; ++i)
      if (!measured()) state.SkipWithError("a measured operation failed");
    const auto t2 = Clock::now();
    baselineTime += t1 - t0;
    measuredTime += t2 - t1;
    ++rounds;
  }
  const double n = static_cast<double>(rounds) * perRound;
  return {n / std::chrono::duration<double>(baselineTime).count(),
          n / std::chrono::duration<double>(measuredTime).count()};
}
