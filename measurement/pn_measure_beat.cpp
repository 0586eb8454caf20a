/*
 * Reduces blocks of samples to figures describing a beat, keeping no state between calls. Mean and
 * amplitude divide by a power of two taken from tqmath_integerLog2, so they are exact averages,
 * before truncation, only when n is itself a power of two.
 */
#include "measurement/pn_measure_beat.h"

#include <cmath>

#include "frame/tqmath.h"

namespace {

// sum(values) >> k, carried per value so that no wide sum is needed.
template <class Next>
uint64_t carriedShiftSum(uint32_t n, uint32_t k, Next next) {
  const uint64_t mask = (uint64_t{1} << k) - 1;
  uint64_t quotient = 0, remainder = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t x = next(i);
    // After each pass quotient * 2^k + remainder equals the sum so far. With k = 2 and the values
    // 3, 3, 3, the remainder goes 3, 2, 1 and the quotient ends at 2, which is 9 >> 2.
    quotient += x >> k;
    remainder += x & mask;
    if (remainder > mask) {
      quotient += remainder >> k;
      remainder &= mask;
    }
  }
  return quotient;
}

}  // namespace

uint16_t pn_measure_getBeatPeakPeak(void*, const uint16_t* samples, uint32_t n) {
  return tqmath_peakToPeakU16(samples, n, nullptr, nullptr);
}

uint16_t pn_measure_getBeatMean(void*, const uint16_t* samples, uint32_t n) {
  if (n == 0) return 0;
  const uint32_t k = tqmath_integerLog2(n);
  return static_cast<uint16_t>(carriedShiftSum(n, k, [&](uint32_t i) { return uint64_t{samples[i]}; }));
}

uint16_t pn_measure_getBeatAmplitude(void* context, const uint16_t* samples, uint32_t n) {
  if (n == 0) return 0;
  // The amplitude is the RMS deviation from this truncated mean: 90, 110, 90, 110 has mean 100,
  // mean square 100 and amplitude 10.
  const uint32_t m = pn_measure_getBeatMean(context, samples, n);
  const uint32_t k = tqmath_integerLog2(n);
  const uint64_t sum = carriedShiftSum(n, k, [&](uint32_t i) {
    const uint32_t d = samples[i] - m;  // modulo 2^32: its square is the true square
    return uint64_t{d * d};
  });
  const double root = std::sqrt(static_cast<double>(sum));
  return root >= 65535.0 ? 65535 : static_cast<uint16_t>(root);
}

uint32_t pn_measure_getBeatZeroCrossings(const uint16_t* samples, uint32_t n, uint16_t level, uint16_t hysteresis,
                                         uint32_t* indexes, uint32_t capacity) {
  // Signed, so a threshold may fall outside the sample range; its state is then never entered.
  const int32_t high = int32_t{level} + hysteresis, low = int32_t{level} - hysteresis;
  enum { NEITHER, HIGH, LOW } state = NEITHER;
  uint32_t count = 0;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const int32_t x = samples[i], next = samples[i + 1];
    if (x >= high) state = HIGH;
    if (x <= low) state = LOW;
    // A rise needs LOW and a fall needs HIGH: at level 100 with hysteresis 10, the samples 85,
    // 105, 95 count one rise and no fall.
    const bool up = state == LOW && x < level && next >= level;
    const bool down = state == HIGH && x >= level && next < level;
    if (up || down) {
      if (indexes && count < capacity) indexes[count] = i + 1;
      // Counts past capacity too, so the answer can exceed the entries written.
      ++count;
    }
  }
  return count;
}

int32_t pn_measure_beatPeakBin(const double* magnitudes, int32_t bins) {
  int32_t best = 0;
  double max = 0.0;
  // Bin 0 is skipped, so an answer of 0 means no positive magnitude; ties keep the lower bin.
  for (int32_t i = 1; i < bins; ++i)
    if (magnitudes[i] > max) max = magnitudes[i], best = i;
  return best;
}
