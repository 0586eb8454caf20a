#include "hardware/FTW.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace {

tq_freq hz(int64_t integer, uint64_t fraction = 0) { return tq_freq{integer, fraction}; }

uint64_t ftwOf(uint32_t bits, tq_freq in, tq_freq out) {
  FtwRecord r;
  FTW_init(&r, bits);
  FTW_set(&r, in, out);
  return r.ftw;
}

struct FtwRow {
  uint32_t bits;
  tq_freq in, out;
  uint64_t ftw;
};

TEST(Ftw, KnownWords) {
  const FtwRow rows[] = {
      {32, hz(1'000'000'000), hz(100'000'000), 429'496'729},      // 429,496,729.6 truncated
      {48, hz(1'000'000'000), hz(250'000'000), uint64_t{1} << 46},  // exact quarter
      {48, hz(1'000'000'000), hz(1), 281'474},
      {48, hz(1'000'000'000), hz(1, uint64_t{1} << 63), 422'212},  // 1.5 Hz
      {48, hz(1'000'000'000), hz(0), 0},
      {32, hz(1'000'000'000), hz(500'000'000), uint64_t{1} << 31},
      {24, hz(50'000'000), hz(5'000'000), 1'677'721},  // 1,677,721.6
      // Exact ratios over a power-of-two reference: the quotient is approached
      // from below and stops a unit short, so the word is one below the floor.
      {32, hz(0, uint64_t{1} << 63), hz(0, uint64_t{1} << 62), (uint64_t{1} << 31) - 1},
      {24, hz(2), hz(1), (uint64_t{1} << 23) - 1},
      {0, hz(1'000'000'000), hz(100'000'000), 0},  // width 0: shift by 64 gives 0
      {64, hz(1'000'000'000), hz(250'000'000), uint64_t{1} << 62},
  };
  for (const FtwRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.bits << " bits, " << row.in.integer << " -> " << row.out.integer);
    EXPECT_EQ(ftwOf(row.bits, row.in, row.out), row.ftw);
  }
}

TEST(Ftw, InitPresetAndSetKeepTheirContract) {
  FtwRecord r;
  FTW_init(&r, 32);
  EXPECT_EQ(r.bits, 32u);
  EXPECT_EQ(r.ftw, 0u);
  tq_freq in = hz(1'000'000'000), out = hz(100'000'000);
  FTW_presetIn(&r, &in);
  FTW_presetOut(&r, &out);
  EXPECT_EQ(r.ftw, 0u);  // stale until calculated
  FTW_calcPreset(&r);
  EXPECT_EQ(r.ftw, 429'496'729u);
  FTW_setOut(&r, hz(250'000'000));
  EXPECT_EQ(r.ftw, uint64_t{1} << 30);
  FTW_setIn(&r, hz(500'000'000));
  EXPECT_EQ(r.ftw, uint64_t{1} << 31);
}

struct RoundRow {
  uint64_t word;
  uint32_t n;
  uint64_t pattern;
  uint64_t result;
};

TEST(Ftw, RoundToPattern) {
  const RoundRow rows[] = {
      {0x1D, 4, 0x5, 0x25},  // 8 up against 8 down: the tie goes up
      {0x1C, 4, 0x5, 0x15},  // 7 down against 9 up
      {0x12, 4, 0x5, 0x15},  // 3 up against 13 down
      {0x15, 4, 0x5, 0x15},  // already on the pattern
      {0x0, 4, 0x5, 0x5},
      {0x1234, 0, 0, 0x1234},
      {0x1234, 64, 0x7, 0x7},  // shift counts of 64 are defined
  };
  for (const RoundRow& row : rows) {
    uint64_t w = row.word;
    FTW_roundToPattern(&w, row.n, row.pattern);
    EXPECT_EQ(w, row.result) << std::hex << row.word << " n " << std::dec << row.n;
  }
}

TEST(Ftw, RoundToMultiple) {
  const RoundRow rows[] = {
      {0x18, 4, 0, 0x10},  // exact half goes down
      {0x19, 4, 0, 0x20},
      {0x17, 4, 0, 0x10},
      {0x20, 4, 0, 0x20},
      {0x1234, 64, 0, 0},  // shift counts of 64 are defined
  };
  for (const RoundRow& row : rows) {
    uint64_t w = row.word;
    FTW_round(&w, row.n);
    EXPECT_EQ(w, row.result) << std::hex << row.word;
  }
}

TEST(Ftw, MulQuotientDivisorIsTheHighWord) {
  EXPECT_EQ(mulQuotientDivisor(~uint64_t{0}, ~uint64_t{0}), ~uint64_t{0} - 1);
  EXPECT_EQ(mulQuotientDivisor(uint64_t{1} << 32, uint64_t{1} << 32), 1u);
  EXPECT_EQ(mulQuotientDivisor(12345, 678), 0u);
}

TEST(Ftw, PrintBinary) {
  testing::internal::CaptureStdout();
  printBinary64(0x8000000000000001ull);
  printBinary(hz(2, 1));
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string one(64, '0');
  one[0] = '1';
  one[63] = '1';
  std::string two(64, '0');
  two[62] = '1';
  std::string frac(64, '0');
  frac[63] = '1';
  EXPECT_EQ(out, "value: " + one + "\nfreq: " + two + " " + frac + "\n");
}

// Deterministic frequency pairs 0 <= f_out < f_in, from 2 Hz to 2^40 Hz, half
// of them with fractions. The generator gives the same sequence everywhere.
struct PairSource {
  std::mt19937_64 rng;
  explicit PairSource(uint64_t seed) : rng(seed) {}
  void next(int i, tq_freq& in, tq_freq& out) {
    int64_t maxHz = int64_t{1} << (1 + rng() % 40);
    in = tq_freq{int64_t(rng() % uint64_t(maxHz)) + 1, (i & 1) ? rng() : 0};
    out = tq_freq{int64_t(rng() % uint64_t(in.integer)), (i & 2) ? rng() : 0};
  }
};

// The target computes the same words as the host: a digest over many pairs.
TEST(Ftw, SameWordsOnEveryTarget) {
  PairSource src(7);
  uint64_t digest = 0;
  for (int i = 0; i < 20000; ++i) {
    tq_freq in, out;
    src.next(i, in, out);
    for (uint32_t bits : {24u, 32u, 48u, 64u}) digest = digest * 1099511628211ull ^ ftwOf(bits, in, out);
  }
  EXPECT_EQ(digest, 17621125331211428898ull);
}

#ifdef __SIZEOF_INT128__
using u128 = unsigned __int128;

// floor(2^bits * f_out / f_in) by binary long division on the exact 128-bit
// values (f_out < f_in < 2^127).
uint64_t exactFtw(uint32_t bits, tq_freq in, tq_freq out) {
  u128 fi = (u128(uint64_t(in.integer)) << 64) | in.fraction;
  u128 r = (u128(uint64_t(out.integer)) << 64) | out.fraction;
  uint64_t q = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    r <<= 1;
    q <<= 1;
    if (r >= fi) {
      r -= fi;
      q |= 1;
    }
  }
  return q;
}

// The calculation's 64-bit quotient lies within a few units of the exact one
// (observed -4 .. +9), so a word is the exact floor unless the exact quotient
// sits that close to a word boundary; there it may be one off, either way.
constexpr int64_t kQuotientSlack = 16;

void expectNearExact(uint32_t bits, tq_freq in, tq_freq out) {
  const uint64_t q = ftwOf(64, in, out);
  const uint64_t e = exactFtw(64, in, out);
  const int64_t slack = int64_t(e - q);
  ASSERT_LE(slack < 0 ? -slack : slack, kQuotientSlack)
      << in.integer << "+" << in.fraction << " -> " << out.integer << "+" << out.fraction;
  const uint64_t want = exactFtw(bits, in, out);
  const uint64_t got = ftwOf(bits, in, out);
  const uint64_t below = e & (~uint64_t{0} >> bits);  // exact quotient's bits under the word
  const bool nearBoundary = below < uint64_t(kQuotientSlack) || below > (~uint64_t{0} >> bits) - uint64_t(kQuotientSlack);
  if (nearBoundary)
    ASSERT_TRUE(got == want || got + 1 == want || got == want + 1) << bits << " bits, " << in.integer << " -> " << out.integer;
  else
    ASSERT_EQ(got, want) << bits << " bits, " << in.integer << "+" << in.fraction << " -> " << out.integer << "+"
                         << out.fraction;
}

TEST(Ftw, MatchesExactQuotientAwayFromWordBoundaries) {
  PairSource src(20240517);
  for (int i = 0; i < 100000; ++i) {
    tq_freq in, out;
    src.next(i, in, out);
    for (uint32_t bits : {24u, 32u, 48u}) expectNearExact(bits, in, out);
  }
}

// References and outputs as the synthesizers use them (1 MHz .. 4 GHz with
// sub-hertz parts): 24- and 32-bit words are the exact floor, 48-bit words
// within one least significant bit of it.
TEST(Ftw, InstrumentRangeWords) {
  std::mt19937_64 rng(99);
  int off48 = 0;
  for (int i = 0; i < 100000; ++i) {
    tq_freq in{int64_t(1'000'000 + rng() % 3'999'000'000ull), rng()};
    tq_freq out{int64_t(rng() % uint64_t(in.integer)), rng()};
    ASSERT_EQ(ftwOf(24, in, out), exactFtw(24, in, out)) << in.integer << " -> " << out.integer;
    ASSERT_EQ(ftwOf(32, in, out), exactFtw(32, in, out)) << in.integer << " -> " << out.integer;
    uint64_t want = exactFtw(48, in, out), got = ftwOf(48, in, out);
    ASSERT_TRUE(got == want || got + 1 == want || got == want + 1) << in.integer << " -> " << out.integer;
    off48 += got != want;
  }
  RecordProperty("words48OneOff", off48);
}
#endif

}  // namespace
