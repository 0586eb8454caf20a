/*
 * Drives the pulse modulation of the controller board through a real-time timer driver and two
 * bits of the board's shift register. Setters check a value, store it in the record and hand over
 * to a common step that restarts the output only while modulation is enabled and not paused;
 * otherwise the value waits for the next start. Starting stops the timer, then configures it for
 * the internal pulse or the bit pattern, or routes the external signal. The driver must be opened
 * before requests can succeed, and its handle is shared by all records. Getters report stored
 * settings or compute the neighbouring values on the timer's grid.
 */
#include "hardware/timer_pulm_trigger.h"

#include <cmath>
#include <cstdint>

#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "hardware/TQCONT.h"
#include "platform/rtdm.h"

namespace {

// One handle for the whole process, -1 while closed; it does not belong to a record.
int timerFd = -1;

constexpr uint32_t kBitPulmExternal = 2;
constexpr uint32_t kBitPulmPolarity = 3;
constexpr double kMinPeriod = 2.0 / TQTPT_BIT_CLOCK;
// Largest period count (33,553,408) handed to the driver; longer periods raise the clock divider
// instead.
constexpr uint32_t kMaxCount = 0x1FFFC00;
constexpr uint32_t kMaxBitDivider = 4095;

// A closed driver and a failed ioctl give the same error, so callers need no check of the handle
// of their own.
int32_t request(uint32_t code, void* argument) {
  if (timerFd < 0) return SCPI_ERROR_EXECUTION;
  return rt_dev_ioctl(timerFd, static_cast<int>(code), argument) != 0 ? SCPI_ERROR_EXECUTION : 0;
}

// Saturating round of a non-negative count (NaN gives 0).
uint32_t roundCount(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(std::floor(x + 0.5));
}

// While modulation is off or paused this answers 0 without touching the hardware; the stored
// settings take effect at the next start.
int32_t reapply(ControllerBoardRecord* record) {
  return record->pulm.enabled && !record->pulm.paused ? TQCONT_setPulmState(record, 1) : 0;
}

}  // namespace

int32_t Tqtpt_init() {
  // A second call keeps the open handle.
  if (timerFd >= 0) return 0;
  timerFd = rt_dev_open("tq_tpt_driver", 2 /* O_RDWR */);
  if (timerFd < 0) {
    timerFd = -1;
    printd("tqtpt_open(): failed to open realtime module: tq_tpt_driver\n");
    return SCPI_ERROR_EXECUTION;
  }
  return 0;
}

int32_t Tqtpt_release() {
  if (timerFd >= 0) rt_dev_close(timerFd);
  // Back to -1, so later requests fail cleanly in request() and the driver can be opened again.
  timerFd = -1;
  return 0;
}

int32_t TQCONT_loadSscPulseModulatorDriver(ControllerBoardRecord* record) {
  TqcontPulmRecord& p = record->pulm;
  if (request(TQTPT_IOC_LOAD_SSC_PULM, nullptr) != 0) {
    printd("TQCONT_loadSscPulseModulator(): Opening /dev/tqssc_pulm failed\n");
    p.loaded = 0;
  } else {
    p.loaded = 1;
  }
  // Switching off comes first: with enabled at 0 the setters below only store their defaults and
  // do not start the output. The defaults are stored even if the driver failed to load; the loaded
  // flag records that.
  TQCONT_setPulmState(record, 0);
  // Seven hex digits give a pattern of 28 bits.
  TQCONT_setPulmBitstream(record, "FCB7780");
  p.bitDirection = 1;
  TQCONT_setPulmBitstreamTime(record, 0.05);
  p.internalPulseWidth = 0.05;
  p.internalPeriod = 0.1;
  p.source = TQCONT_PULM_INTERNAL;
  return 0;
}

int32_t TQCONT_unloadSscPulseModulatorDriver(ControllerBoardRecord* record) {
  TQCONT_setPulmState(record, 0);
  return request(TQTPT_IOC_UNLOAD_SSC_PULM, nullptr);
}

int32_t TQCONT_setPulmPolarity(ControllerBoardRecord* record, uint32_t inverted) {
  record->pulm.polarity = inverted ? 1 : 0;
  // The bit is set only for normal polarity while modulation is enabled. It therefore depends on
  // the enabled flag as well, and has to be written again whenever that flag changes.
  const bool set = record->pulm.enabled && !record->pulm.polarity;
  return set ? SRI_setBit(record->shiftRegister, kBitPulmPolarity)
             : SRI_clearBit(record->shiftRegister, kBitPulmPolarity);
}

// Stops the timer before any change, then sets up the selected source. The results of the driver
// requests are not passed on; the return value is that of the final polarity write, which must
// come after the enabled flag has its new value.
int32_t TQCONT_setPulmState(ControllerBoardRecord* record, int32_t on) {
  TqcontPulmRecord& p = record->pulm;
  request(TQTPT_IOC_STOP, nullptr);
  if (on) {
    p.enabled = 1;
    if (p.source == TQCONT_PULM_EXTERNAL) {
      request(TQTPT_IOC_INTLINE_SET, nullptr);
      SRI_setBit(record->shiftRegister, kBitPulmExternal);
    } else if (p.source == TQCONT_PULM_BITSTREAM) {
      TqtptBitstreamConfig c{p.bitstreamStartBit, p.bitstreamBitCount, p.bitstreamDividerA,
                             p.bitstreamDividerB, p.bitDirection, p.bits};
      request(TQTPT_IOC_BITSTREAM_CONFIG, &c);
      request(TQTPT_IOC_START, nullptr);
    } else {
      // Counts and divider must reach the driver before the start request, and this call also
      // rounds the stored times to what the timer can produce.
      TQCONT_computeApplyConfiguration_pulm(record);
      request(TQTPT_IOC_START, nullptr);
      request(TQTPT_IOC_INTLINE_SET, nullptr);
      SRI_clearBit(record->shiftRegister, kBitPulmExternal);
    }
  } else {
    request(TQTPT_IOC_INTLINE_SET, nullptr);
    SRI_clearBit(record->shiftRegister, kBitPulmExternal);
    p.enabled = 0;
  }
  return TQCONT_setPulmPolarity(record, p.polarity);
}

int32_t TQCONT_setPulmSource(ControllerBoardRecord* record, uint32_t source) {
  if (source > TQCONT_PULM_BITSTREAM) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  record->pulm.source = source;
  return reapply(record);
}

int32_t TQCONT_pausePulm(ControllerBoardRecord* record) {
  // The enabled flag stays as it is, so resuming knows whether to start the output again.
  record->pulm.paused = 1;
  return request(TQTPT_IOC_STOP, nullptr);
}

int32_t TQCONT_resumePulm(ControllerBoardRecord* record) {
  // Must be cleared before reapply(), which does nothing while it is set.
  record->pulm.paused = 0;
  return reapply(record);
}

// Turns pulse width and period into counts of ones and zeros plus a power-of-two divider. For
// 40,000,000 clocks with 10,000,000 high, the total exceeds the limit, so the divider becomes 2
// and the counts 5,000,000 ones and 15,000,000 zeros.
int32_t TQCONT_computeApplyConfiguration_pulm(ControllerBoardRecord* record) {
  TqcontPulmRecord& p = record->pulm;
  if (p.internalPeriod < kMinPeriod) {
    p.internalPeriod = kMinPeriod;
    p.internalFrequency = tq_freq{33'024'000, 0};
  }
  uint32_t ones = roundCount(p.internalPulseWidth * TQTPT_BIT_CLOCK);
  uint32_t total = roundCount(p.internalPeriod * TQTPT_BIT_CLOCK);
  // Keeps total - ones from wrapping below zero; dividing both by the same number later preserves
  // this order.
  if (ones > total) ones = total;
  // Each pass divides these full counts again, so rounding errors do not add up over several
  // doublings. With 32-bit counts the divider reaches 256 at most.
  const uint32_t onesAll = ones, totalAll = total;
  uint32_t divider = 1;
  while (total > kMaxCount) {
    divider *= 2;
    ones = roundCount(static_cast<double>(onesAll) / divider);
    total = roundCount(static_cast<double>(totalAll) / divider);
  }
  p.ones = ones;
  p.zeros = total - ones;
  p.divider = divider;
  // The rounded values replace the requested ones, so the getters then report what the timer
  // produces.
  p.internalPulseWidth = static_cast<double>(ones) * divider / TQTPT_BIT_CLOCK;
  p.internalPeriod = static_cast<double>(total) * divider / TQTPT_BIT_CLOCK;
  const double hz = p.internalPeriod > 0.0 ? 1.0 / p.internalPeriod : 0.0;
  // Cut to whole hertz: a period of 0.3 s is stored as 3 Hz, one longer than a second as 0.
  p.internalFrequency = tq_freq{static_cast<int64_t>(hz), 0};
  printd("TQCONT_computeApplyConfiguration_pulm(): %d zeroes, %d ones\n", static_cast<int>(p.zeros),
         static_cast<int>(p.ones));
  TqtptPulmConfig c{p.zeros, p.ones, p.divider};
  // With the driver closed the computation alone counts as success.
  return timerFd >= 0 ? request(TQTPT_IOC_PULM_CONFIG, &c) : 0;
}

int32_t TQCONT_setPulmInternalPeriod(ControllerBoardRecord* record, tq_time period) {
  // Written as a negation so that NaN is refused too.
  if (!(period > 0.0)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  TqcontPulmRecord& p = record->pulm;
  p.internalPeriod = period;
  // A pulse cannot outlast its period, so shortening the period shortens the pulse with it.
  if (p.internalPulseWidth > period) p.internalPulseWidth = period;
  return reapply(record);
}

int32_t TQCONT_setPulmInternalFrequency(ControllerBoardRecord* record, const tq_freq* frequency) {
  // Only the whole hertz count, so a frequency below 1 Hz is refused.
  const double hz = static_cast<double>(frequency->integer);
  if (!(hz > 0.0)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  record->pulm.internalFrequency = *frequency;
  return TQCONT_setPulmInternalPeriod(record, 1.0 / hz);
}

int32_t TQCONT_setPulmInternalPulseWidth(ControllerBoardRecord* record, tq_time width) {
  if (!(width > 0.0)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  TqcontPulmRecord& p = record->pulm;
  p.internalPulseWidth = width;
  // Here the period gives way: a pulse longer than the period stretches it to a constant high
  // level.
  if (p.internalPeriod < width) p.internalPeriod = width;
  return reapply(record);
}

int32_t TQCONT_setPulmBitstream(ControllerBoardRecord* record, const char* hex) {
  TqcontPulmRecord& p = record->pulm;
  uint32_t digits = 0;
  // The whole string is checked before a byte is stored, so a refused string leaves the old
  // pattern intact. Two digits fill one byte, which sets the length limit.
  for (const char* c = hex; *c; ++c, ++digits) {
    if (digits >= 2 * sizeof p.bits) return SCPI_ERROR_TOO_MUCH_DATA;
    const char ch = *c;
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
      return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  }
  for (uint32_t i = 0; i < digits; ++i) {
    const char ch = hex[i];
    // Setting bit 0x20 turns capitals into small letters: 'C' becomes 'c', and 'c' - 'a' + 10 is
    // 12.
    const uint8_t v = static_cast<uint8_t>(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
    uint8_t& byte = p.bits[i / 2];
    // The even digit writes the high half and clears the low one, so an odd number of digits ends
    // in a zero half-byte: "FCB7780" is stored as FC B7 78 00.
    byte = (i % 2 == 0) ? static_cast<uint8_t>(v << 4) : static_cast<uint8_t>(byte | v);
  }
  // A new pattern resets the window to its full length, dropping an earlier start bit and bit
  // count.
  p.bitstreamTotalBits = p.bitstreamBitCount = 4 * digits;
  p.bitstreamStartBit = 0;
  return reapply(record);
}

int32_t TQCONT_setPulmBitstreamStartbit(ControllerBoardRecord* record, uint32_t start) {
  TqcontPulmRecord& p = record->pulm;
  // Leaves at least two bits after the start: with 28 bits, a start of 30 becomes 26 and the bit
  // count drops to 2. Moving the start back does not enlarge the count again.
  const uint32_t last = p.bitstreamTotalBits >= 2 ? p.bitstreamTotalBits - 2 : 0;
  p.bitstreamStartBit = start > last ? last : start;
  if (p.bitstreamBitCount > p.bitstreamTotalBits - p.bitstreamStartBit)
    p.bitstreamBitCount = p.bitstreamTotalBits - p.bitstreamStartBit;
  return reapply(record);
}

int32_t TQCONT_setPulmBitstreamBits(ControllerBoardRecord* record, uint32_t count) {
  TqcontPulmRecord& p = record->pulm;
  // Cannot wrap, because the setters keep the start bit within the pattern length.
  const uint32_t room = p.bitstreamTotalBits - p.bitstreamStartBit;
  p.bitstreamBitCount = count > room ? room : count;
  return reapply(record);
}

namespace {
// Splits a bit length of x clocks into two dividers of 1 to 4095 whose product comes close to x.
int32_t setBitClocks(ControllerBoardRecord* record, double x) {
  if (!(x > 0.0) || !std::isfinite(x)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  // The smallest B that keeps A within 4095 gives the finest steps. For x = 10,000 B is 3 and A is
  // 3333, which makes 9,999 clocks.
  double b = std::ceil(x / kMaxBitDivider);
  if (b < 1.0) b = 1.0;
  // Beyond 4095 x 4095 = 16,769,025 clocks both dividers stay at their limit, and the bit time is
  // shortened to that without an error.
  if (b > kMaxBitDivider) b = kMaxBitDivider;
  double a = std::floor(x / b + 0.5);
  if (a < 1.0) a = 1.0;
  if (a > kMaxBitDivider) a = kMaxBitDivider;
  record->pulm.bitstreamDividerA = static_cast<uint32_t>(a);
  record->pulm.bitstreamDividerB = static_cast<uint32_t>(b);
  return reapply(record);
}
}  // namespace

int32_t TQCONT_setPulmBitstreamTime(ControllerBoardRecord* record, tq_time seconds) {
  return setBitClocks(record, seconds * TQTPT_BIT_CLOCK);
}

int32_t TQCONT_setPulmBitstreamRate(ControllerBoardRecord* record, double hertz) {
  if (!(hertz > 0.0)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  return setBitClocks(record, TQTPT_BIT_CLOCK / hertz);
}

int32_t TQCONT_setPulmBitstreamDirection(ControllerBoardRecord* record, uint32_t msbFirst) {
  record->pulm.bitDirection = msbFirst ? 1 : 0;
  return reapply(record);
}

tq_time TQCONT_getPulmBitstreamTime(ControllerBoardRecord* record) {
  // Computed from the dividers, so it is the time after rounding and can differ from the one
  // requested.
  return static_cast<double>(record->pulm.bitstreamDividerA) * record->pulm.bitstreamDividerB / TQTPT_BIT_CLOCK;
}

double TQCONT_getPulmBitstreamRate(ControllerBoardRecord* record) {
  const tq_time t = TQCONT_getPulmBitstreamTime(record);
  return t > 0.0 ? 1.0 / t : 0.0;
}

// ---- getters ----

namespace {

// Shared by all records: the next getter that computes a time or frequency overwrites the value
// behind a pointer returned earlier, so copy it first.
tq_time pulmTimeResult;
tq_freq pulmFreqResult;

const tq_time* timeResult(double seconds) {
  pulmTimeResult = seconds;
  return &pulmTimeResult;
}

const tq_freq* freqResult(double hz) {
  double2tqfreq(&hz, &pulmFreqResult);
  return &pulmFreqResult;
}

// One step of the grid is divider clocks long; a divider still at 0, before the first computation,
// counts as 1.
double pulmTick(const TqcontPulmRecord& p) { return (p.divider > 0 ? p.divider : 1) / TQTPT_BIT_CLOCK; }

// Neighbours of t on the tick grid, never below two ticks.
double gridAbove(double t, double tick) { return (std::floor(t / tick + 1e-9) + 1.0) * tick; }
double gridBelow(double t, double tick) {
  // The small tolerance absorbs division error: a quotient of 10.0000000001 would otherwise round
  // up to 11 and return the current 10 ticks instead of 9.
  const double below = (std::ceil(t / tick - 1e-9) - 1.0) * tick;
  return below < 2.0 * tick ? 2.0 * tick : below;
}

double bitTime(uint32_t a, uint32_t b) { return static_cast<double>(a) * b / TQTPT_BIT_CLOCK; }

}  // namespace

// Stays 1 during a pause, which has its own flag.
int32_t TQCONT_isPulmEnabled(ControllerBoardRecord* record) { return record->pulm.enabled != 0 ? 1 : 0; }
int32_t TQCONT_isPulmLoaded(ControllerBoardRecord* record) { return record->pulm.loaded != 0 ? 1 : 0; }
int32_t TQCONT_isPulmPaused(ControllerBoardRecord* record) { return record->pulm.paused != 0 ? 1 : 0; }
int32_t TQCONT_isPulmPolarityInverted(ControllerBoardRecord* record) { return record->pulm.polarity == 1 ? 1 : 0; }
int32_t TQCONT_isPulmPolarityNormal(ControllerBoardRecord* record) { return record->pulm.polarity == 1 ? 0 : 1; }
int32_t TQCONT_isPulmSourceInternal(ControllerBoardRecord* record) {
  return record->pulm.source == TQCONT_PULM_INTERNAL ? 1 : 0;
}
int32_t TQCONT_isPulmSourceExternal(ControllerBoardRecord* record) {
  return record->pulm.source == TQCONT_PULM_EXTERNAL ? 1 : 0;
}
int32_t TQCONT_isPulmSourceBitstream(ControllerBoardRecord* record) {
  return record->pulm.source == TQCONT_PULM_BITSTREAM ? 1 : 0;
}
int32_t TQCONT_isPulmBitstreamDirectionMsbfirst(ControllerBoardRecord* record) {
  return record->pulm.bitDirection == 1 ? 1 : 0;
}
int32_t TQCONT_isPulmBitstreamDirectionLsbfirst(ControllerBoardRecord* record) {
  return record->pulm.bitDirection == 1 ? 0 : 1;
}
const tq_freq* TQCONT_getPulmInternalFrequency(ControllerBoardRecord* record) {
  // Address of the live field, so the value seen through it changes with later settings.
  return &record->pulm.internalFrequency;
}
const tq_time* TQCONT_getPulmInternalPeriod(ControllerBoardRecord* record) { return &record->pulm.internalPeriod; }
const tq_time* TQCONT_getPulmInternalPulseWidth(ControllerBoardRecord* record) {
  return &record->pulm.internalPulseWidth;
}
uint32_t TQCONT_getPulmBitstreamBits(ControllerBoardRecord* record) { return record->pulm.bitstreamBitCount; }
uint32_t TQCONT_getPulmBitstreamStartbit(ControllerBoardRecord* record) { return record->pulm.bitstreamStartBit; }

// Only computes the next value and leaves the setting alone. The step uses the divider of the last
// configuration, so a new period that needs another divider lands on a different grid.
const tq_time* TQCONT_getPulmInternalPeriodHigher(ControllerBoardRecord* record) {
  const TqcontPulmRecord& p = record->pulm;
  printd("TQCONT_getPulmInternalPeriodHigher(): %.9f s on a %.3f ns tick\n", p.internalPeriod, pulmTick(p) * 1e9);
  return timeResult(gridAbove(p.internalPeriod, pulmTick(p)));
}

const tq_time* TQCONT_getPulmInternalPeriodLower(ControllerBoardRecord* record) {
  const TqcontPulmRecord& p = record->pulm;
  printd("TQCONT_getPulmInternalPeriodLower(): %.9f s on a %.3f ns tick\n", p.internalPeriod, pulmTick(p) * 1e9);
  return timeResult(gridBelow(p.internalPeriod, pulmTick(p)));
}

const tq_time* TQCONT_getPulmInternalPulseWidthHigher(ControllerBoardRecord* record) {
  const TqcontPulmRecord& p = record->pulm;
  return timeResult(gridAbove(p.internalPulseWidth, pulmTick(p)));
}

const tq_time* TQCONT_getPulmInternalPulseWidthLower(ControllerBoardRecord* record) {
  const TqcontPulmRecord& p = record->pulm;
  return timeResult(gridBelow(p.internalPulseWidth, pulmTick(p)));
}

const tq_freq* TQCONT_getPulmInternalFrequencyHigher(ControllerBoardRecord* record) {
  const TqcontPulmRecord& p = record->pulm;
  // The next higher frequency belongs to the next shorter period. That is at least two ticks, so
  // the division has a positive divisor.
  return freqResult(1.0 / gridBelow(p.internalPeriod, pulmTick(p)));
}

const tq_freq* TQCONT_getPulmInternalFrequencyLower(ControllerBoardRecord* record) {
  const TqcontPulmRecord& p = record->pulm;
  return freqResult(1.0 / gridAbove(p.internalPeriod, pulmTick(p)));
}

const tq_time* TQCONT_getPulmBitstreamTimeHigher(ControllerBoardRecord* record) {
  const TqcontPulmRecord& p = record->pulm;
  // Only divider A moves, so one step is B clocks: 3333 x 3 = 9,999 becomes 10,002. At 4095 the
  // current time is returned.
  const uint32_t a = p.bitstreamDividerA < 4095 ? p.bitstreamDividerA + 1 : p.bitstreamDividerA;
  return timeResult(bitTime(a, p.bitstreamDividerB));
}

const tq_time* TQCONT_getPulmBitstreamTimeLower(ControllerBoardRecord* record) {
  const TqcontPulmRecord& p = record->pulm;
  // Stops at 1, where the current time comes back unchanged.
  const uint32_t a = p.bitstreamDividerA > 1 ? p.bitstreamDividerA - 1 : p.bitstreamDividerA;
  return timeResult(bitTime(a, p.bitstreamDividerB));
}
