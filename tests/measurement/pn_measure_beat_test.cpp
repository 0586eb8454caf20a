// Beat statistics and the pure steps of the DUT frequency search.
#include "measurement/pn_measure_beat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "measurement/pn_measure_fsearch.h"

namespace {

using Samples = std::vector<uint16_t>;

TEST(BeatStatistics, PeakToPeak) {
  struct Row {
    Samples s;
    uint16_t pp;
  } rows[] = {{{}, 1}, {{500, 500, 500}, 0}, {{1000, 3000, 2000}, 2000}, {{0, 65535}, 65535}};
  for (const Row& r : rows)
    EXPECT_EQ(pn_measure_getBeatPeakPeak(nullptr, r.s.data(), uint32_t(r.s.size())), r.pp) << r.s.size();
}

TEST(BeatStatistics, MeanDividesByThePowerOfTwoBelowTheCount) {
  struct Row {
    Samples s;
    uint16_t mean;
  } rows[] = {
      {{}, 0},
      {{1, 2, 3, 4}, 2},     // 10 >> 2
      {{2, 2, 2}, 3},        // 6 >> 1
      {{7}, 7},
      // Remainders carried: 4 x 65535 needs 18 bits, the mean does not.
      {{65535, 65535, 65535, 65535}, 65535},
      {{3, 3, 3, 3, 3, 3, 3, 3}, 3},
  };
  for (const Row& r : rows)
    EXPECT_EQ(pn_measure_getBeatMean(nullptr, r.s.data(), uint32_t(r.s.size())), r.mean) << r.s.size();
}

TEST(BeatStatistics, RmsAmplitude) {
  struct Row {
    Samples s;
    uint16_t rms;
  } rows[] = {{{}, 0}, {{100, 100, 100, 100}, 0}, {{1000, 3000, 1000, 3000}, 1000}, {{0, 65535}, 32767}};
  for (const Row& r : rows)
    EXPECT_EQ(pn_measure_getBeatAmplitude(nullptr, r.s.data(), uint32_t(r.s.size())), r.rms) << r.s.size();
}

TEST(BeatStatistics, CrossingsWithHysteresis) {
  const Samples square = {1000, 1000, 3000, 3000, 1000, 1000, 3000, 3000};
  const Samples inside = {1600, 2400, 1600, 2400, 1600, 2400};
  // A fall below the level counts only once the signal has been high.
  const Samples wobble = {1000, 2100, 1900, 3000, 1900};
  struct Row {
    const char* what;
    const Samples& s;
    uint32_t count;
    std::vector<uint32_t> stored;
  } rows[] = {
      {"square", square, 3, {2, 4, 6}},
      {"inside the band", inside, 0, {}},
      {"wobble", wobble, 3, {1, 3, 4}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    uint32_t idx[8] = {};
    EXPECT_EQ(pn_measure_getBeatZeroCrossings(r.s.data(), uint32_t(r.s.size()), 2000, 500, idx, 8), r.count);
    EXPECT_EQ(std::vector<uint32_t>(idx, idx + r.count), r.stored);
  }
  // Counting goes on beyond the capacity, and without a list.
  uint32_t two[2] = {};
  EXPECT_EQ(pn_measure_getBeatZeroCrossings(square.data(), 8, 2000, 500, two, 2), 3u);
  EXPECT_EQ(two[1], 4u);
  EXPECT_EQ(pn_measure_getBeatZeroCrossings(square.data(), 8, 2000, 500, nullptr, 0), 3u);
  EXPECT_EQ(pn_measure_getBeatZeroCrossings(square.data(), 0, 2000, 500, nullptr, 0), 0u);
}

// ---- frequency search ----

struct Dut {
  double hz;
  uint32_t probes;
};

int32_t below(void* context, const tq_freq* test) {
  Dut* d = static_cast<Dut*>(context);
  ++d->probes;
  return d->hz < static_cast<double>(test->integer) ? 1 : 0;
}

TEST(FrequencySearch, BisectionEndsWithinAKilohertz) {
  // Probes: ceil(log2(width / 1000 Hz)) over the range searched.
  struct Range {
    double lower, upper;
    uint32_t steps;
  };
  const Range ranges[] = {{0.0, 400e6, 19}, {10e6, 26.5e9, 25}};
  for (const Range& r : ranges) {
    for (double dut : {123456789.0, 10000400.0, 399999000.0, 26.4999e9, 1500.0}) {
      if (dut < r.lower || dut > r.upper) continue;
      Dut d{dut, 0};
      tq_freq found{};
      const uint32_t steps = pn_measure_fsearch_bisect(tq_freq{static_cast<int64_t>(r.lower), 0},
                                                       tq_freq{static_cast<int64_t>(r.upper), 0}, below, &d, &found);
      EXPECT_EQ(steps, r.steps) << dut;
      EXPECT_EQ(d.probes, r.steps);
      EXPECT_LE(std::fabs(static_cast<double>(found.integer) - dut), 500.0) << dut;
    }
  }
}

TEST(FrequencySearch, NarrowFindsAStepToItsResolution) {
  // The lowest frequency a reference delivers: nothing below 10 MHz.
  Dut floor{10e6 - 0.5, 0};
  tq_freq lower{5000000, 0}, upper{10000000, 0};
  pn_measure_fsearch_narrow(&lower, &upper, tq_freq{1, 0}, below, &floor);
  EXPECT_EQ(upper.integer, 10000000);
  EXPECT_EQ(lower.integer, 9999999);
  EXPECT_EQ(floor.probes, 23u);  // ceil(log2(5e6))
}

TEST(FrequencySearch, BeatCorrectionAndPeakBin) {
  // Each beat counts with the sign the status gives it; the mean of the two.
  struct Case {
    double b0;
    int32_t below0;
    double b5;
    int32_t below5;
    int64_t integer;
    uint64_t fraction;
  };
  const Case cases[] = {
      {300.0, 0, 300.0, 0, 100000300, 0},                      // a DUT that does not tune, above
      {300.0, 1, 300.0, 1, 99999700, 0},                       // the same below
      {30000.0, 1, 50001.0, 0, 100010000, uint64_t{1} << 63},  // tune range straddling f
      {31.5, 0, 0.0, 0, 100000015, uint64_t{3} << 62},
  };
  for (const Case& c : cases) {
    const tq_freq f = pn_measure_fsearch_correct(tq_freq{100000000, 0}, c.b0, c.below0, c.b5, c.below5);
    EXPECT_EQ(f.integer, c.integer) << c.b0 << " " << c.b5;
    EXPECT_EQ(f.fraction, c.fraction) << c.b0 << " " << c.b5;
  }
  // Behind a prescaler of 8 the phase detector sees an eighth of the distance.
  const tq_freq divided = pn_measure_fsearch_correct(tq_freq{2500000000, 0}, 40.0, 1, 40.25, 1, 8);
  EXPECT_EQ(divided.integer, 2499999679);
  EXPECT_EQ(divided.fraction, 0u);
  const double mags[] = {9.0, 1.0, 5.0, 5.0, 2.0};
  EXPECT_EQ(pn_measure_beatPeakBin(mags, 5), 2);  // DC left out, first of equals
  const double empty[] = {3.0, 0.0, 0.0};
  EXPECT_EQ(pn_measure_beatPeakBin(empty, 3), 0);
}

}  // namespace
