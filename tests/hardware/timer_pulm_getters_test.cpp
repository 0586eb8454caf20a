// The pulse modulator's getters: the record's settings and what the bit clock
// can realise around them.
#include <gtest/gtest.h>

#include "hardware/timer_pulm_trigger.h"

#include "hardware/TQCONT.h"

namespace {

// Length of one bit clock period in seconds; the expected times below are whole multiples of it.
constexpr double kTick = 1.0 / TQTPT_BIT_CLOCK;

double hz(const tq_freq* f) {
  double d = 0.0;
  tqfreq2double(f, &d);
  return d;
}

// The source flags exclude each other, and each polarity or direction pair is complementary, hence
// the 1 - x expectations.
TEST(TqcontPulm, FlagsAnswerTheRecord) {
  ControllerBoardRecord r{};
  struct Row {
    uint32_t source, polarity, direction;
    int32_t internal, external, bitstream, inverted, msb;
  };
  const Row rows[] = {
      {TQCONT_PULM_INTERNAL, 0, 0, 1, 0, 0, 0, 0},
      {TQCONT_PULM_EXTERNAL, 1, 1, 0, 1, 0, 1, 1},
      {TQCONT_PULM_BITSTREAM, 0, 1, 0, 0, 1, 0, 1},
  };
  for (const Row& x : rows) {
    r.pulm.source = x.source, r.pulm.polarity = x.polarity, r.pulm.bitDirection = x.direction;
    EXPECT_EQ(TQCONT_isPulmSourceInternal(&r), x.internal);
    EXPECT_EQ(TQCONT_isPulmSourceExternal(&r), x.external);
    EXPECT_EQ(TQCONT_isPulmSourceBitstream(&r), x.bitstream);
    EXPECT_EQ(TQCONT_isPulmPolarityInverted(&r), x.inverted);
    EXPECT_EQ(TQCONT_isPulmPolarityNormal(&r), 1 - x.inverted);
    EXPECT_EQ(TQCONT_isPulmBitstreamDirectionMsbfirst(&r), x.msb);
    EXPECT_EQ(TQCONT_isPulmBitstreamDirectionLsbfirst(&r), 1 - x.msb);
  }
  // 5 checks that the enabled getter answers 0 or 1 and not the raw field.
  r.pulm.enabled = 5, r.pulm.paused = 1, r.pulm.bitstreamBitCount = 12, r.pulm.bitstreamStartBit = 3;
  r.pulm.internalPeriod = 0.1, r.pulm.internalPulseWidth = 0.05, r.pulm.internalFrequency = {10, 0};
  EXPECT_EQ(TQCONT_isPulmEnabled(&r), 1);
  EXPECT_EQ(TQCONT_isPulmPaused(&r), 1);
  EXPECT_EQ(TQCONT_isPulmLoaded(&r), 0);
  EXPECT_EQ(TQCONT_getPulmBitstreamBits(&r), 12u);
  EXPECT_EQ(TQCONT_getPulmBitstreamStartbit(&r), 3u);
  EXPECT_EQ(*TQCONT_getPulmInternalPeriod(&r), 0.1);
  EXPECT_EQ(*TQCONT_getPulmInternalPulseWidth(&r), 0.05);
  EXPECT_EQ(TQCONT_getPulmInternalFrequency(&r)->integer, 10);
}

// The bit time is A * B ticks, and its neighbours come from moving A by one with B fixed: 3 * 2 =
// 6 gives 4 * 2 = 8 and 2 * 2 = 4. At the ends the time stays put: A = 4095 has no higher
// neighbour and A = 1 no lower one. A = 0 gives time 0, from which the next step up is one B, 7
// ticks.
TEST(TqcontPulm, BitTimeNeighbours) {
  ControllerBoardRecord r{};
  struct Row {
    uint32_t a, b;
    double time;  // s
    double higher, lower;
  };
  const Row rows[] = {
      {3, 2, 6 * kTick, 8 * kTick, 4 * kTick},
      {4095, 4095, 4095.0 * 4095 * kTick, 4095.0 * 4095 * kTick, 4094.0 * 4095 * kTick},
      {1, 7, 7 * kTick, 14 * kTick, 7 * kTick},
      {0, 7, 0.0, 7 * kTick, 0.0},
  };
  for (const Row& x : rows) {
    SCOPED_TRACE(x.a);
    r.pulm.bitstreamDividerA = x.a, r.pulm.bitstreamDividerB = x.b;
    EXPECT_DOUBLE_EQ(TQCONT_getPulmBitstreamTime(&r), x.time);
    EXPECT_DOUBLE_EQ(*TQCONT_getPulmBitstreamTimeHigher(&r), x.higher);
    EXPECT_DOUBLE_EQ(*TQCONT_getPulmBitstreamTimeLower(&r), x.lower);
  }
}

// Period and width on the pattern's tick, never below two ticks; the
// frequency's neighbours are the period's, inverted.
TEST(TqcontPulm, NeighboursOnTheTick) {
  ControllerBoardRecord r{};
  struct Row {
    uint32_t divider;
    double ticks;  // period in ticks of divider / clock
    double higher, lower;
  };
  // Off the grid, the neighbours are the ticks on either side: 10.5 gives 11 and 10. On the grid,
  // the value itself is skipped, so 10 gives 11 and 9. The stored period is a double that can miss
  // its tick by a rounding error, and such a value must still count as on the grid.
  const Row rows[] = {
      {1, 10.0, 11.0, 9.0},  // on the grid: one tick either way
      {1, 10.5, 11.0, 10.0},
      {0, 10.5, 11.0, 10.0},  // divider 0 counts as 1
      {4, 1000.0, 1001.0, 999.0},
      {1, 2.0, 3.0, 2.0},  // two ticks is the shortest
  };
  for (const Row& x : rows) {
    SCOPED_TRACE(x.ticks);
    // Uses the same rule as the getters: a divider of 0 would otherwise make the tick, and with it
    // the period, zero.
    const double tick = (x.divider > 0 ? x.divider : 1) * kTick;
    r.pulm.divider = x.divider;
    // Period and width follow the same rule, so one value and one set of expectations serve both.
    r.pulm.internalPeriod = r.pulm.internalPulseWidth = x.ticks * tick;
    EXPECT_NEAR(*TQCONT_getPulmInternalPeriodHigher(&r), x.higher * tick, 1e-15);
    EXPECT_NEAR(*TQCONT_getPulmInternalPeriodLower(&r), x.lower * tick, 1e-15);
    EXPECT_NEAR(*TQCONT_getPulmInternalPulseWidthHigher(&r), x.higher * tick, 1e-15);
    EXPECT_NEAR(*TQCONT_getPulmInternalPulseWidthLower(&r), x.lower * tick, 1e-15);
    // Inverting swaps the neighbours: the higher frequency belongs to the lower period. In the
    // two-tick row it is therefore 1 / (2 ticks), the highest frequency the pattern reaches.
    EXPECT_NEAR(hz(TQCONT_getPulmInternalFrequencyHigher(&r)), 1.0 / (x.lower * tick), 1e-3);
    EXPECT_NEAR(hz(TQCONT_getPulmInternalFrequencyLower(&r)), 1.0 / (x.higher * tick), 1e-3);
  }
}

}  // namespace
