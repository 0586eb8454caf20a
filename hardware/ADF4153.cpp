/*
 * Programs a fractional-N synthesizer, turning a reference and an RF frequency into a doubler bit
 * D, a divider R and the ratio INT + FRAC / MOD. ADF4153_calcValues does this purely in the
 * record, updating the settings and the register images; the setters then send the images.
 * ADF4153_getActualFref runs the formula backwards to find the reference at which the chosen
 * settings hit f_rf exactly. ADF4153_getNextFref combines the two on a copy of the record to
 * search for neighbouring references, without any transfer.
 */
#include "hardware/ADF4153.h"

#include <cstdio>

#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqmath.h"
#include "hardware/tqspi.h"

namespace {

constexpr uint16_t kCounterReset = 1u << 2;
constexpr uint16_t kPowerDown = 1u << 4;
constexpr uint16_t kPolarity = 1u << 6;
constexpr uint16_t kDoubler = 1u << 11;
// The fields start at bit 2 and leave the two register-select bits alone. MOD and FRAC have 12
// bits, INT has 9 (up to 511) and R has 4 (up to 15).
constexpr uint32_t kModMask = 0xFFFu << 2;
constexpr uint32_t kRMask = 0xFu << 14;
constexpr uint32_t kMuxMask = 7u << 20;
constexpr uint32_t kFracMask = 0xFFFu << 2;
constexpr uint32_t kIntMask = 0x1FFu << 14;
constexpr uint64_t kPfdMax = 10'000'000;
constexpr uint32_t kRationalLimit = 4096;  // FRAC and MOD at most 4095

// 24-bit frame: the buffer holds the register least significant byte first.
int sendRegister(ADF4153Record* record, uint32_t value) {
  const uint8_t buffer[3] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16)};
  return tqspiSend(record->address, 3, 0, buffer);
}

void keepFirst(int& result, int step) {
  if (result == 0) result = step;
}

// Whole hertz: the integer part, plus one when the fraction is at least 1/2.
int64_t roundedHz(const tq_freq& f) {
  // The fraction counts in units of 2^-64, so its top bit is worth one half: 10.5 Hz becomes 11.
  const uint64_t integer = static_cast<uint64_t>(f.integer) + (f.fraction >> 63);
  return static_cast<int64_t>(integer);
}

// One calculation can touch all three registers: MOD and R sit in the R register, INT and FRAC in
// the N register, the doubler in the control register.
int writeSettings(ADF4153Record* record) {
  int result = ADF4153_writeRReg(record);
  keepFirst(result, ADF4153_writeNReg(record));
  keepFirst(result, ADF4153_writeCtrlReg(record));
  return result;
}

void printSettings(const ADF4153Record* record) {
  printd("RF = (REF * (1 + D) / R) * (INT + (FRAC / MOD))\n");
  printd("%llu = (%llu * (1 + %u) / %u) * (%u + (%u / %u))\n",
         static_cast<unsigned long long>(record->f_rf.integer),
         static_cast<unsigned long long>(record->f_ref.integer), record->D, record->R, record->INT, record->FRAC,
         record->MOD);
}

// ~bits is computed as an int, hence the cast back to 16 bits. The image keeps the change even if
// the transfer fails.
int writeControl(ADF4153Record* record, uint16_t bits, bool on) {
  record->ctrlReg = static_cast<uint16_t>(on ? (record->ctrlReg | bits) : (record->ctrlReg & ~bits));
  return ADF4153_writeCtrlReg(record);
}

// out starts at zero because ADF4153_getActualFref leaves it untouched when it refuses the
// settings.
tq_freq actualFref(const ADF4153Record* record) {
  tq_freq out{0, 0};
  ADF4153_getActualFref(record, &out);
  return out;
}

// Moves the copy's reference to f and answers the reference it really needs.
tq_freq trial(ADF4153Record* copy, const tq_freq& f) {
  // Overwrites the copy's settings and images as well, so it must not be handed the live record.
  copy->f_ref = f;
  ADF4153_calcValues(copy);
  return actualFref(copy);
}

tq_freq midpoint(const tq_freq& lo, const tq_freq& hi) {
  tq_freq mid;
  tqfreqAdd(&mid, &lo, &hi);
  tqfreqShiftRight(&mid, 1);
  return mid;
}

// Two different fractions with denominators up to 4095 lie at least 1 / 4095^2 apart; s2 is that
// share of the reference, so a finer search gains little.
bool narrowEnough(const tq_freq& lo, const tq_freq& hi, const tq_freq& s2) {
  tq_freq width;
  tqfreqSubtract(&width, &hi, &lo);
  return tqfreqCompare(&width, &s2) <= 0;
}

// A bisection halves a 128-bit interval at most 128 times.
constexpr int kBisectionMax = 128;

}  // namespace

int ADF4153_writeRReg(ADF4153Record* record) { return sendRegister(record, record->rReg); }
int ADF4153_writeNReg(ADF4153Record* record) { return sendRegister(record, record->nReg); }
int ADF4153_writeCtrlReg(ADF4153Record* record) { return sendRegister(record, record->ctrlReg); }
int ADF4153_writeNoiseReg(ADF4153Record* record) { return sendRegister(record, record->noiseReg); }

// Sends nothing: a caller has to write the R, N and control registers afterwards for the result to
// take effect.
int ADF4153_calcValues(ADF4153Record* record) {
  const int64_t rf = roundedHz(record->f_rf);
  int64_t refSigned = roundedHz(record->f_ref);
  // Callers keep the reference at 1 Hz or above; below it nothing is defined.
  const uint64_t ref = refSigned < 1 ? 1 : static_cast<uint64_t>(refSigned);
  const uint64_t rfU = rf > 0 ? static_cast<uint64_t>(rf) : 0;

  // Doubling the reference halves the ratio INT has to cover. At 1 MHz and 600 MHz the output
  // exceeds 512 times the reference, so D = 1 and INT is 300 instead of 600. If the product
  // overflows, the reference is too large for doubling to be needed.
  uint64_t ref512 = 0;
  const bool refHuge = __builtin_mul_overflow(ref, uint64_t{512}, &ref512);
  const uint32_t D = (!refHuge && rfU > ref512) ? 1 : 0;

  // The smallest R that brings the comparison frequency down to 10 MHz wins: a 100 MHz reference
  // gives R = 10. If none up to 14 is enough, 15 stays.
  uint32_t R = 15;
  for (uint32_t r = 1; r <= 14; ++r) {
    if ((ref / r) * (1 + D) <= kPfdMax) {
      R = r;
      break;
    }
  }
  const uint64_t pfd = (ref * (1 + D)) / R;  // at least 1: R is 1 whenever ref <= 10 MHz

  uint64_t INT = rfU / pfd;
  if (INT < 31) INT = 31;
  if (INT > 511) INT = 511;

  // An exact multiple needs no fraction and keeps 0 / 2. The defaults do this: 900 MHz over 10 MHz
  // is INT = 90.
  uint32_t FRAC = 0, MOD = 2;
  if (rf <= 0 || INT * pfd != rfU) {
    // Wrapping unsigned products, read back as signed: a remainder below the
    // clamped INT is negative.
    const int64_t numerator = static_cast<int64_t>(uint64_t{R} * static_cast<uint64_t>(rf) - (1 + D) * INT * ref);
    const int64_t denominator = static_cast<int64_t>((1 + D) * ref);
    // q is what remains of the ratio after INT. For 905 MHz from 100 MHz with R = 10 and INT = 90,
    // it is (9050 - 9000) / 100 = 0.5.
    const double q = static_cast<double>(numerator) / static_cast<double>(denominator);
    int32_t p = 0;
    uint32_t m = 2;
    tqmath_rationalApproximation(q, kRationalLimit, &p, &m);
    // A negative fraction (output below INT 31) cannot be programmed.
    FRAC = p > 0 ? static_cast<uint32_t>(p) : 0;
    MOD = m;
    // FRAC has to stay below MOD. A remainder that rounds up to 1, or an output beyond INT = 511,
    // gets the largest fraction below one.
    if (FRAC >= MOD) {
      FRAC = 4094;
      MOD = 4095;
    }
  }

  record->D = D;
  record->R = R;
  record->INT = static_cast<uint32_t>(INT);
  record->FRAC = FRAC;
  record->MOD = MOD;
  // Only the calculated fields are replaced, so polarity, power-down and MUX settings survive a
  // frequency change.
  record->ctrlReg = static_cast<uint16_t>(D ? (record->ctrlReg | kDoubler) : (record->ctrlReg & ~kDoubler));
  record->nReg = (record->nReg & ~(kIntMask | kFracMask)) | ((record->INT << 14) & kIntMask) | ((FRAC << 2) & kFracMask);
  record->rReg = (record->rReg & ~(kModMask | kRMask)) | ((MOD << 2) & kModMask) | ((R << 14) & kRMask);
  return 0;
}

// The second argument is ignored.
int ADF4153_alternativeCalcValues(ADF4153Record* record, uint32_t) { return ADF4153_calcValues(record); }

int ADF4153_init(ADF4153Record* record, uint32_t address, uint32_t board) {
  record->address = address;
  record->board = board;
  record->noiseReg = 0;
  int result = ADF4153_writeNoiseReg(record);
  record->ctrlReg = 0x1382;
  record->rReg = 1;
  record->nReg = 0;
  record->noiseReg = 0x3C7;
  record->f_rf = tq_freq{900'000'000, 0};
  record->f_ref = tq_freq{100'000'000, 0};
  // Runs after the images are assigned, because it merges its fields into them: rReg becomes
  // 0x28009 and nReg 0x168000.
  ADF4153_calcValues(record);
  keepFirst(result, ADF4153_writeNoiseReg(record));
  // R and N are loaded while the counters are held in reset; the write after them releases the
  // reset.
  keepFirst(result, writeControl(record, kCounterReset, true));
  keepFirst(result, ADF4153_writeRReg(record));
  keepFirst(result, ADF4153_writeNReg(record));
  keepFirst(result, writeControl(record, kCounterReset, false));
  keepFirst(result, ADF4153_setMux(record, 1));
  return result;
}

int ADF4153_setPLLRef(ADF4153Record* record, tq_freq f_ref) {
  // Unlike a refusal, a reference below 1 Hz is replaced by 1 Hz and then programmed.
  if (f_ref.integer <= 0) f_ref = tq_freq{1, 0};
  record->f_ref = f_ref;
  ADF4153_calcValues(record);
  const int result = writeSettings(record);
  printSettings(record);
  return result;
}

int ADF4153_setPLLRf(ADF4153Record* record, tq_freq f_rf) {
  record->f_rf = f_rf;
  ADF4153_calcValues(record);
  const int result = writeSettings(record);
  printSettings(record);
  return result;
}

int ADF4153_getActualFref(const ADF4153Record* record, tq_freq* out) {
  // f_ref = f_rf * R * MOD / ((INT * MOD + FRAC) * (1 + D)). With the defaults this is 900 MHz *
  // 20 / 180 = 100 MHz. The check also ensures that the divisor fits the signed 32-bit argument
  // below.
  const uint64_t divisor = (uint64_t{record->INT} * record->MOD + record->FRAC) * (1 + uint64_t{record->D});
  if (divisor == 0 || divisor > INT32_MAX) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  tq_freq product;
  tqfreqMultiplyByUint32_ov(&product, &record->f_rf, record->R * record->MOD, nullptr);
  tqfreqDivideByInt32(out, &product, static_cast<int32_t>(divisor));
  return 0;
}

// Either output may be null to skip that side. The record must hold calculated settings, as their
// actual reference a is what each trial is compared with.
int ADF4153_getNextFref(const ADF4153Record* record, tq_freq* lower, tq_freq* upper) {
  tq_freq s1, s2;
  tqfreqDivideByInt32(&s1, &record->f_ref, 4095);
  tqfreqDivideByInt32(&s2, &record->f_ref, 16'769'025);  // 4095^2
  const tq_freq a = actualFref(record);
  ADF4153Record copy = *record;

  if (lower) {
    tq_freq lo, hi = record->f_ref;
    tqfreqSubtract(&lo, &record->f_ref, &s1);
    for (int i = 0; i < kBisectionMax; ++i) {
      const tq_freq mid = midpoint(lo, hi);
      const tq_freq b = trial(&copy, mid);
      // lo moves to references whose settings need less than a, and hi to those that need a or
      // more. The answer is the actual reference of the settings found at lo, not lo itself.
      if (tqfreqCompare(&b, &a) < 0)
        lo = mid;
      else
        hi = mid;
      if (narrowEnough(lo, hi, s2)) break;
    }
    *lower = trial(&copy, lo);
  }
  if (upper) {
    tq_freq lo = record->f_ref, hi;
    tqfreqAdd(&hi, &record->f_ref, &s1);
    for (int i = 0; i < kBisectionMax; ++i) {
      const tq_freq mid = midpoint(lo, hi);
      const tq_freq b = trial(&copy, mid);
      // Mirror image of the lower search: a result equal to a now counts as the low side, so hi
      // closes in on the first larger one.
      if (tqfreqCompare(&b, &a) <= 0)
        lo = mid;
      else
        hi = mid;
      if (narrowEnough(lo, hi, s2)) break;
    }
    *upper = trial(&copy, hi);
  }
  return 0;
}

tq_freq* ADF4153_getPLLRef(ADF4153Record* record) { return &record->f_ref; }

int ADF4153_setMux(ADF4153Record* record, uint32_t mux) {
  printd("ADF4153_setMux( %d )\n", static_cast<int>(mux));
  // The MUX field shares the R register with MOD and R, so the whole image is sent again.
  record->rReg = (record->rReg & ~kMuxMask) | ((mux & 7) << 20);
  return ADF4153_writeRReg(record);
}

int ADF4153_powerUp(ADF4153Record* record) { return writeControl(record, kPowerDown, false); }
int ADF4153_powerDown(ADF4153Record* record) { return writeControl(record, kPowerDown, true); }
int ADF4153_setPDPolarity(ADF4153Record* record, uint32_t positive) {
  return writeControl(record, kPolarity, positive != 0);
}

// The digits after the dot are the raw 64-bit fraction, not decimals: half a hertz prints as
// 9223372036854775808.
int ADF4153_printInfo(const ADF4153Record* record) {
  std::printf("ADF4153: %p\n", static_cast<const void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tf_ref = %llu.%llu [Hz]\n", static_cast<unsigned long long>(record->f_ref.integer),
              static_cast<unsigned long long>(record->f_ref.fraction));
  std::printf("\tf_rf = %llu.%llu [Hz]\n", static_cast<unsigned long long>(record->f_rf.integer),
              static_cast<unsigned long long>(record->f_rf.fraction));
  std::printf("\tINT = %u\tFRAC = %u\tMOD = %u\tD = %u\tR = %u\n", record->INT, record->FRAC, record->MOD, record->D,
              record->R);
  std::printf("\tr_reg = 0x%X\n", record->rReg);
  std::printf("\tn_reg = 0x%X\n", record->nReg);
  std::printf("\tctrl_reg = 0x%X\n", record->ctrlReg);
  std::printf("\tnoise_reg = 0x%X\n", record->noiseReg);
  return 0;
}
