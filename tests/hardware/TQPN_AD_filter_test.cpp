// The decimation cascade against a direct convolution written here: every
// stage of every depth, random and extreme input, any split of the input
// into reads, stages smaller than their input (the ring), a reset in the
// middle of a run.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "hardware/TQPN_AD_filter.h"

namespace {

using Samples = std::vector<uint16_t>;

// h[0..18] as specified; the rest mirrors them.
constexpr int64_t kHalfTaps[19] = {-62, 107, 46, 14, -6, -23, -38, -49, -53, -49,
                                   -33, -6,  33, 79, 130, 180, 224, 256, 273};

int64_t tap(int j) { return kHalfTaps[j < 19 ? j : 37 - j]; }

// Direct convolution: y[m] from x[8m .. 8m+37], emitted once x[8m+127] is in.
int64_t rawOutput(const Samples& x, size_t m) {
  int64_t acc = 0;
  for (int j = 0; j < 38; ++j) acc += tap(j) * x[8 * m + j];
  return acc >> 11;
}
Samples decimate(const Samples& x) {
  Samples y;
  for (size_t m = 0; x.size() >= 128 && 8 * m + 127 < x.size(); ++m) {
    const int64_t v = rawOutput(x, m);
    y.push_back(static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v));
  }
  return y;
}

// Six stages with small capacities so that the input runs past them.
struct Stages {
  explicit Stages(uint32_t capacity) {
    for (FnStageRecord& s : table) {
      memory.emplace_back(2 * (capacity + 256), 0xEEEE);
      s.capacity = capacity;
      s.valid = 0;
      s.allocation = memory.back().data();
      s.channel0 = memory.back().data();
      s.channel1 = s.channel0 + capacity + 256;
    }
  }
  FnStageRecord table[6];
  std::vector<std::vector<uint16_t>> memory;
};

std::vector<uint8_t> interleave(const std::vector<Samples>& channels) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < channels[0].size(); ++i)
    for (const Samples& c : channels) {
      bytes.push_back(static_cast<uint8_t>(c[i]));
      bytes.push_back(static_cast<uint8_t>(c[i] >> 8));
    }
  return bytes;
}

// Feeds in pieces of the given sizes (cycled), then checks every stage of
// every channel against the convolution chain.
void runAndCheck(const std::vector<Samples>& input, uint32_t capacity, const std::vector<size_t>& pieces) {
  Stages stages(capacity);
  auto cascade = std::make_unique<TqpnAdCascade>();
  TQPN_AD_cascade_init(cascade.get(), stages.table, static_cast<uint32_t>(input.size()));
  const std::vector<uint8_t> bytes = interleave(input);
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
    TQPN_AD_cascade_feed(cascade.get(), bytes.data() + at, n);
    at += n;
  }
  for (size_t c = 0; c < input.size(); ++c) {
    Samples x = input[c];
    for (uint32_t k = 0; k < 6; ++k) {
      SCOPED_TRACE(testing::Message() << "channel " << c << " stage " << k);
      ASSERT_EQ(TQPN_AD_cascade_produced(cascade.get(), k), x.size());
      const uint16_t* stored = c == 0 ? stages.table[k].channel0 : stages.table[k].channel1;
      const size_t kept = std::min<size_t>(capacity, x.size());
      for (size_t i = 0; i < kept; ++i) ASSERT_EQ(stored[i], x[i]) << "sample " << i;
      x = decimate(x);
    }
  }
}

Samples randomSamples(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Samples x(n);
  for (uint16_t& v : x) v = static_cast<uint16_t>(gen());
  return x;
}

// Enough raw samples for stage 5 to get a few dozen.
constexpr size_t kDeep = 8 * 8 * 8 * 8 * 8 * 40;

TEST(TqpnAdFilter, OneChannelRandomEveryStage) {
  runAndCheck({randomSamples(kDeep, 1)}, 1u << 20, {262144});
}

TEST(TqpnAdFilter, TwoChannelsAnyReadSizes) {
  // Odd piece sizes leave part of a frame (and an odd byte) between reads.
  runAndCheck({randomSamples(kDeep / 4, 2), randomSamples(kDeep / 4, 3)}, 1u << 20, {1, 7, 4094, 3, 65536, 10});
}

TEST(TqpnAdFilter, RingPastCapacityKeepsFeedingDeeperStages) {
  runAndCheck({randomSamples(kDeep, 4), randomSamples(kDeep, 5)}, 300, {262144, 12});
}

TEST(TqpnAdFilter, ExtremeInputsSaturateInsteadOfWrapping) {
  // Raw samples 0..37 at full scale where the tap is positive and zero where
  // it is negative: the sum exceeds 16 bits; the inverse goes negative.
  for (bool high : {true, false}) {
    Samples x(8 * 200, 0);
    for (int j = 0; j < 38; ++j) x[j] = ((tap(j) > 0) == high) ? 65535 : 0;
    ASSERT_EQ(high ? rawOutput(x, 0) > 65535 : rawOutput(x, 0) < 0, true);
    runAndCheck({x}, 1u << 20, {4096});
    Stages stages(1u << 20);
    auto cascade = std::make_unique<TqpnAdCascade>();
    TQPN_AD_cascade_init(cascade.get(), stages.table, 1);
    const std::vector<uint8_t> bytes = interleave({x});
    TQPN_AD_cascade_feed(cascade.get(), bytes.data(), bytes.size());
    EXPECT_EQ(stages.table[1].channel0[0], high ? 65535 : 0);
  }
}

TEST(TqpnAdFilter, ConstantInputsKeepTheirGain) {
  // DC gain 2046/2048: full scale 32768 comes out 32 lower at every stage.
  for (uint16_t c : {uint16_t{0}, uint16_t{32768}, uint16_t{65535}}) {
    Stages stages(1u << 20);
    auto cascade = std::make_unique<TqpnAdCascade>();
    TQPN_AD_cascade_init(cascade.get(), stages.table, 2);
    const Samples x(kDeep / 8, c);
    const std::vector<uint8_t> bytes = interleave({x, x});
    TQPN_AD_cascade_feed(cascade.get(), bytes.data(), bytes.size());
    uint16_t expected = c;
    for (uint32_t k = 1; k < 5; ++k) {
      expected = static_cast<uint16_t>((2046 * static_cast<uint32_t>(expected)) >> 11);
      EXPECT_EQ(stages.table[k].channel0[0], expected) << "stage " << k;
      EXPECT_EQ(stages.table[k].channel1[0], expected) << "stage " << k;
    }
    if (c == 32768) {
      EXPECT_EQ(stages.table[1].channel0[0], 32736);
    }
  }
}

TEST(TqpnAdFilter, FirstOutputsComeFromTheirInputWindows) {
  // Output 0 of stage 1 from raw 0..37, output 1 from raw 8..45.
  // Mid-scale plus one step of 2048 at the probe: 32736 + h[j] where it
  // falls in the window.
  Samples x(200);
  Stages stages(1u << 20);
  auto cascade = std::make_unique<TqpnAdCascade>();
  TQPN_AD_cascade_init(cascade.get(), stages.table, 1);
  for (int probe : {0, 37, 38, 45, 46}) {
    std::fill(x.begin(), x.end(), 32768);
    x[static_cast<size_t>(probe)] = 32768 + 2048;
    TQPN_AD_cascade_reset(cascade.get());
    const std::vector<uint8_t> bytes = interleave({x});
    TQPN_AD_cascade_feed(cascade.get(), bytes.data(), bytes.size());
    EXPECT_EQ(stages.table[1].channel0[0], 32736 + (probe <= 37 ? tap(probe) : 0)) << probe;
    EXPECT_EQ(stages.table[1].channel0[1], 32736 + (probe >= 8 && probe <= 45 ? tap(probe - 8) : 0)) << probe;
  }
  // 127 inputs give no output yet, 128 the first, 136 the second.
  for (auto [inputs, outputs] : {std::pair{127, 0}, {128, 1}, {135, 1}, {136, 2}}) {
    TQPN_AD_cascade_reset(cascade.get());
    const std::vector<uint8_t> bytes = interleave({Samples(static_cast<size_t>(inputs), 1)});
    TQPN_AD_cascade_feed(cascade.get(), bytes.data(), bytes.size());
    EXPECT_EQ(TQPN_AD_cascade_produced(cascade.get(), 1), static_cast<uint64_t>(outputs)) << inputs;
  }
}

TEST(TqpnAdFilter, ResetForgetsTheRunBefore) {
  // A run cut in the middle of a frame and of the filters' windows: after a
  // reset the next run comes out as from a fresh cascade.
  Stages stages(1u << 20);
  auto cascade = std::make_unique<TqpnAdCascade>();
  TQPN_AD_cascade_init(cascade.get(), stages.table, 2);
  const std::vector<uint8_t> before = interleave({randomSamples(1003, 10), randomSamples(1003, 11)});
  TQPN_AD_cascade_feed(cascade.get(), before.data(), before.size() - 3);
  TQPN_AD_cascade_reset(cascade.get());
  const Samples a = randomSamples(kDeep / 8, 12), b = randomSamples(kDeep / 8, 13);
  const std::vector<uint8_t> bytes = interleave({a, b});
  TQPN_AD_cascade_feed(cascade.get(), bytes.data(), bytes.size());
  Samples x[2] = {a, b};
  for (uint32_t k = 0; k < 6; ++k) {
    ASSERT_EQ(TQPN_AD_cascade_produced(cascade.get(), k), x[0].size()) << "stage " << k;
    for (int c = 0; c < 2; ++c) {
      const uint16_t* stored = c == 0 ? stages.table[k].channel0 : stages.table[k].channel1;
      for (size_t i = 0; i < x[c].size(); ++i) ASSERT_EQ(stored[i], x[c][i]) << "stage " << k << " sample " << i;
      x[c] = decimate(x[c]);
    }
  }
}

TEST(TqpnAdFilter, FastFirIsThePlainSum) {
  Samples x = randomSamples(38, 9);
  int64_t expected = 0;
  for (int j = 0; j < 38; ++j) expected += tap(j) * x[j];
  int32_t out = 0;
  FAST_FIR(&out, x.data());
  EXPECT_EQ(out, expected);
  int64_t sum = 0;
  for (int j = 0; j < 38; ++j) sum += TQPN_AD_filterTaps[j];
  EXPECT_EQ(sum, 2046);
}

TEST(TqpnAdFilter, WarmupPerDepth) {
  for (auto [depth, warmup] : {std::pair{0u, 589824u}, {1u, 18u}, {2u, 144u}, {3u, 1152u}, {5u, 73728u}})
    EXPECT_EQ(TQPN_AD_filter_warmup(depth), warmup) << depth;
}

}  // namespace
