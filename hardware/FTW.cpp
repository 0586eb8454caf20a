#include "hardware/FTW.h"

#include <cstdio>

#include "frame/tqmath.h"

namespace {

// Shifts by 64 or more give 0 (the hardware shift would wrap the count).
uint64_t shl(uint64_t x, uint32_t n) { return n >= 64 ? 0 : x << n; }
uint64_t shr(uint64_t x, uint32_t n) { return n >= 64 ? 0 : x >> n; }

// floor(f * 2^(63 - k)) for a frequency below 2^(k + 1) Hz: the 128-bit value
// (integer part above the fraction) shifted right by k + 1.
uint64_t normalise(const tq_freq& f, uint32_t k) {
  return shl(static_cast<uint64_t>(f.integer), 63 - k) | shr(f.fraction, k + 1);
}

void printBits(uint64_t v) {
  char bits[65];
  for (int i = 0; i < 64; ++i) bits[i] = (v >> (63 - i)) & 1 ? '1' : '0';
  bits[64] = '\0';
  std::fputs(bits, stdout);
}

}  // namespace

void FTW_init(FtwRecord* record, uint32_t bits) {
  record->bits = bits;
  record->f_in = tq_freq{0, 0};
  record->f_out = tq_freq{0, 0};
  FTW_calcFtwFast(record);
}

void FTW_presetIn(FtwRecord* record, const tq_freq* f_in) { record->f_in = *f_in; }
void FTW_presetOut(FtwRecord* record, const tq_freq* f_out) { record->f_out = *f_out; }

void FTW_setIn(FtwRecord* record, tq_freq f_in) {
  record->f_in = f_in;
  FTW_calcFtwFast(record);
}

void FTW_setOut(FtwRecord* record, tq_freq f_out) {
  record->f_out = f_out;
  FTW_calcFtwFast(record);
}

void FTW_set(FtwRecord* record, tq_freq f_in, tq_freq f_out) {
  record->f_in = f_in;
  record->f_out = f_out;
  FTW_calcFtwFast(record);
}

// Long division of F_out * 2^64 by F_in with a 33-bit divisor estimate D:
// each round adds about 31 quotient bits, so three rounds give 64.
int FTW_calcFtwFast(FtwRecord* record) {
  uint64_t x = static_cast<uint64_t>(record->f_in.integer) | static_cast<uint64_t>(record->f_out.integer);
  uint32_t k = 0;
  for (uint32_t step = 32; step > 0; step >>= 1) {
    if (x >> step) {
      x >>= step;
      k += step;
    }
  }
  const uint64_t fin = normalise(record->f_in, k);
  const uint64_t fout = normalise(record->f_out, k);
  const uint64_t d = (fin >> 32) + 1;
  const uint64_t half = fin >> 1;
  uint64_t q = 0;
  uint32_t s = 0;
  for (;;) {
    uint64_t r = fout - mulQuotientDivisor(q, fin);
    if (r == 0) break;
    while (s <= 63 && (r << s) < half) ++s;
    // A remainder below half the divisor even after a shift of 63 has no
    // weight in the result.
    if (s > 63) break;
    uint64_t digit = (r << s) / d;
    q += s <= 31 ? shl(digit, 32 - s) : shr(digit, s - 32);
    s += 31;
  }
  record->ftw = shr(q, 64 - record->bits);
  return 0;
}

int FTW_calcFTW(FtwRecord* record) { return FTW_calcFtwFast(record); }
int FTW_calcPreset(FtwRecord* record) { return FTW_calcFtwFast(record); }

void FTW_roundToPattern(uint64_t* word, uint32_t n, uint64_t pattern) {
  const uint64_t mask = shl(~uint64_t{0}, n);
  const uint64_t step = shl(1, n);
  const uint64_t x = *word;
  const uint64_t c = (x & mask) | pattern;
  if (c <= x) {
    uint64_t u = ((x + step) & mask) | pattern;
    *word = u - x <= x - c ? u : c;
  } else {
    uint64_t l = ((x - step) & mask) | pattern;
    *word = x - l < c - x ? l : c;
  }
}

void FTW_round(uint64_t* word, uint32_t n) {
  const uint64_t mask = shl(~uint64_t{0}, n);
  const uint64_t step = shl(1, n);
  const uint64_t x = *word;
  const uint64_t t = x & mask;
  const uint64_t u = t + step;
  *word = u - x < (step >> 1) ? u : t;
}

uint64_t mulQuotientDivisor(uint64_t a, uint64_t b) {
  tqmath_uint128 p;
  tqmath_mul_uint64(&p, a, b);
  return p.high;
}

void printBinary64(uint64_t value) {
  std::fputs("value: ", stdout);
  printBits(value);
  std::fputc('\n', stdout);
}

void printBinary(tq_freq value) {
  std::fputs("freq: ", stdout);
  printBits(static_cast<uint64_t>(value.integer));
  std::fputc(' ', stdout);
  printBits(value.fraction);
  std::fputc('\n', stdout);
}
