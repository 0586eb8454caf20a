/*
 * Drives a DDS chip by keeping images of its registers in the record and sending them over SPI;
 * nothing is read back. Frequency settings pass through the FTW record to a tuning word, which
 * ftwSent corrects for the input divider and the FM offset just before it is sent. Register writes
 * reach the chip's buffers first and take effect at an IO update, which the chirp and RAM
 * functions pulse themselves, while the plain setters leave it to the caller. The chirp and RAM
 * modes reuse CFR1, CFR2 and profile 0, so leaving such a mode means restoring those images.
 */
#include "hardware/AD9910.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqmath.h"
#include "hardware/tqspi.h"
#include "platform/rtdm.h"

namespace {

constexpr uint8_t kRegCfr1 = 0x00;
constexpr uint8_t kRegCfr2 = 0x01;
constexpr uint8_t kRegCfr3 = 0x02;
constexpr uint8_t kRegFtw = 0x07;
constexpr uint8_t kRegPow = 0x08;
constexpr uint8_t kRegDrgLimits = 0x0B;
constexpr uint8_t kRegDrgStep = 0x0C;
constexpr uint8_t kRegDrgRate = 0x0D;
constexpr uint8_t kRegProfile0 = 0x0E;
constexpr uint8_t kRegRam = 0x16;

constexpr uint32_t kCfr2ParallelPort = 1u << 4;
constexpr uint32_t kCfr3DividerBypass = 1u << 15;
constexpr uint32_t kCfr1PowerDownBits = 0xF0;
constexpr uint32_t kCfr1RampBit = 1u << 15;
constexpr uint32_t kCfr1RamBits = 7u << 29;
constexpr uint32_t kRamWordsMax = 1024;

constexpr uint32_t kCfr2Default = 0x00000060;
// Bit 15, the divider bypass, is set in this default, which matches the inputDivider of 0 in
// setDefaults. The two must agree, because ftwSent relies on inputDivider alone.
constexpr uint32_t kCfr3Default = 0x0F3FC400;

void printError(const AD9910Record* record, const char* step) {
  std::fprintf(stderr, "ERROR - %s: AD9910\n", step);
  std::fprintf(stderr, "\tIC: %p\n", static_cast<const void*>(record));
  std::fprintf(stderr, "\tboard: %u\n", record->board);
  std::fprintf(stderr, "\taddress: %u\n", record->address);
}

// Instruction byte, then nbytes (at most 8) of value, most significant first
// on the wire: the buffer holds the value least significant byte first with
// the instruction after it.
int sendRegister(AD9910Record* record, uint8_t reg, uint64_t value, uint32_t nbytes, const char* step) {
  uint8_t buffer[9];
  // For example, register 0x07 with value 0x12345678 fills the buffer with 78 56 34 12 07. With
  // nbytes at its maximum of 8 the instruction byte takes the last of the 9 places.
  for (uint32_t i = 0; i < nbytes; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * i));
  buffer[nbytes] = reg;
  if (tqspiSend(record->address, nbytes + 1, 0, buffer) != 0) {
    printError(record, step);
    return -1;
  }
  return 0;
}

// The first failure of a series of steps that all run.
void keepFirst(int& result, int step) {
  if (result == 0) result = step;
}

// One IO update pulse, as the controller board issues it (offered to an
// active capture list first).
int ioupdate() {
  // A nonzero answer means the capture list took the pulse, so it counts as success and the device
  // is not touched.
  if (tqspi_doCapture(TQKO_CAPTURE_IOUPDATE, 0, 0, nullptr) != 0) return 0;
  // Without an open device there is nothing to pulse, and the caller gets -1.
  if (tqkono == -1) return -1;
  return rt_dev_ioctl(tqkono, TQKO_IOC_IOUPDATE, static_cast<uintptr_t>(0));
}

// Saturating conversion of a non-negative double (NaN gives 0).
uint32_t toU32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

bool isPositive(const tq_freq& f) { return f.integer > 0 || (f.integer == 0 && f.fraction != 0); }

// Both images written, each step runs.
int writeSingleToneAndProfile(AD9910Record* record) {
  int result = AD9910_writeSingleToneFtw(record);
  keepFirst(result, AD9910_writeProfile0(record));
  return result;
}

void setDefaults(AD9910Record* record) {
  record->cfr1 = 0;
  record->cfr2 = kCfr2Default;
  record->cfr3 = kCfr3Default;
  record->ftwOffset = 0;
  record->inputDivider = 0;
}

// Serialises the RAM load through the module's own frame buffer.
std::mutex ramLock;
// Room for 1024 words of 4 bytes and the instruction byte, 4097 bytes in all. It is shared by all
// records, so it may be touched only while ramLock is held.
uint8_t ramFrame[kRamWordsMax * 4 + 1];

}  // namespace

int AD9910_init(AD9910Record* record, uint32_t address, uint32_t board) {
  *record = AD9910Record{};
  record->address = address;
  record->board = board;
  tqspi_addSlave(address, "AD9910");
  // While this flag is set, AD9910_writeProfile0Ram returns 0 without loading anything;
  // AD9910_powerUp clears it.
  record->powerDown = 1;
  FTW_init(&record->ftw, 32);
  setDefaults(record);
  int result = AD9910_writeCFR1(record);
  keepFirst(result, AD9910_writeCFR2(record));
  keepFirst(result, AD9910_writeCFR3(record));
  return result;
}

int AD9910_setDefaultValues(AD9910Record* record) {
  setDefaults(record);
  return 0;
}

// ---- frequencies ----

int AD9910_presetDDSIn(AD9910Record* record, const tq_freq* f_in) {
  FTW_presetIn(&record->ftw, f_in);
  return 0;
}

int AD9910_presetDDSOut(AD9910Record* record, const tq_freq* f_out) {
  FTW_presetOut(&record->ftw, f_out);
  return 0;
}

int AD9910_calculatePreset(AD9910Record* record) {
  FTW_calcPreset(&record->ftw);
  return 0;
}

// Together with AD9910_applyFtw this splits a frequency change in two: calculate and keep a copy
// now, write it later. Nothing is sent here.
int AD9910_calculateFtw(AD9910Record* record, FtwRecord* out) {
  FTW_calcPreset(&record->ftw);
  if (out) *out = record->ftw;
  return 0;
}

int AD9910_applyFtw(AD9910Record* record, const FtwRecord* in) {
  // A null argument writes the tuning word already in the record.
  if (in) record->ftw = *in;
  return AD9910_writeFtw(record);
}

int AD9910_applyFtwOnly(AD9910Record* record, const uint64_t* ftw) {
  // The stored f_out is not adjusted to the new word; AD9910_calculateAndGetRealFout brings it
  // back into step.
  record->ftw.ftw = *ftw;
  return AD9910_writeFtw(record);
}

int AD9910_getFtwOnly(AD9910Record* record, uint64_t* ftw) {
  *ftw = record->ftw.ftw;
  return 0;
}

int AD9910_setDDSIn(AD9910Record* record, tq_freq f_in) {
  // A word computed against 0 Hz has no meaning.
  if (!isPositive(f_in)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  FTW_setIn(&record->ftw, f_in);
  return writeSingleToneAndProfile(record);
}

int AD9910_setDDSOut(AD9910Record* record, tq_freq f_out) {
  FTW_setOut(&record->ftw, f_out);
  return writeSingleToneAndProfile(record);
}

// These pointers lead into the record itself. A change made through them reaches the chip only
// after a calculation and a write, for example by AD9910_applyPreset.
tq_freq* AD9910_getDdsIn(AD9910Record* record) { return &record->ftw.f_in; }
tq_freq* AD9910_getDdsOut(AD9910Record* record) { return &record->ftw.f_out; }

int AD9910_applyPreset(AD9910Record* record) {
  FTW_calcPreset(&record->ftw);
  return AD9910_writeFtw(record);
}

int AD9910_presetDiv2(AD9910Record* record) {
  // The halved word is doubled again by ftwSent when the divider is on: 2^30 is stored and 2^31 is
  // sent. Without the shift here the doubling would overflow 32 bits to 0.
  record->ftw.ftw = (uint64_t{1} << 31) >> (record->inputDivider & 1);
  return 0;
}

int AD9910_applyDiv2(AD9910Record* record) {
  AD9910_presetDiv2(record);
  return AD9910_writeFtw(record);
}

tq_freq* AD9910_calculateAndGetRealFout(AD9910Record* record) {
  // f_in * word is a 160-bit number (overflow word above the 128 bits);
  // dropping its low 32 bits divides by 2^32 exactly to 2^-64 Hz.
  tq_freq product;
  uint32_t overflow = 0;
  tqfreqMultiplyByUint32_ov(&product, &record->ftw.f_in, static_cast<uint32_t>(record->ftw.ftw), &overflow);
  const uint64_t integer = static_cast<uint64_t>(product.integer);
  // The 160-bit product moves right by one 32-bit word across three parts: overflow, integer,
  // fraction. With f_in 1 GHz and the word 2^31, the integer part becomes 10^9 * 2^31 / 2^32 =
  // 500000000 and the fraction 0.
  record->ftw.f_out.integer = static_cast<int64_t>((uint64_t{overflow} << 32) | (integer >> 32));
  record->ftw.f_out.fraction = (integer << 32) | (product.fraction >> 32);
  return &record->ftw.f_out;
}

// ---- register writes ----

namespace {
// The stored word refers to the undivided reference, so a reference halved inside the chip needs
// twice the word: 0x10000000 goes out as 0x20000000. The offset is scaled by the FM gain, so an
// offset of 3 at gain 4 subtracts 48. Changing the divider, the gain or the offset therefore calls
// for sending the word again.
uint32_t ftwSent(const AD9910Record* record) {
  const uint32_t word = static_cast<uint32_t>(record->ftw.ftw) << (record->inputDivider & 1);
  const uint32_t offset = static_cast<uint32_t>(record->ftwOffset) << (record->fmGain & 15);
  return word - offset;
}
}  // namespace

int AD9910_writeSingleToneFtw(AD9910Record* record) {
  return sendRegister(record, kRegFtw, ftwSent(record), 4, "writing FTW failed for");
}

int AD9910_writeProfile0(AD9910Record* record) {
  // Amplitude field 0, the phase word, the tuning word.
  const uint64_t value = (uint64_t{record->phaseOffset} << 32) | ftwSent(record);
  return sendRegister(record, kRegProfile0, value, 8, "writing profile failed for");
}

int AD9910_writeFtw(AD9910Record* record) {
  if (record->cfr2 & kCfr2ParallelPort) return AD9910_writeSingleToneFtw(record);
  return AD9910_writeProfile0(record);
}

int AD9910_writePOW(AD9910Record* record) {
  return sendRegister(record, kRegPow, record->phaseOffset, 2, "writing POW failed for");
}

int AD9910_writeCFR1(AD9910Record* record) {
  return sendRegister(record, kRegCfr1, record->cfr1, 4, "writing CFR1 failed for") ? SCPI_ERROR_EXECUTION : 0;
}

int AD9910_writeCFR2(AD9910Record* record) {
  return sendRegister(record, kRegCfr2, record->cfr2, 4, "writing CFR2 failed for") ? SCPI_ERROR_EXECUTION : 0;
}

int AD9910_writeCFR3(AD9910Record* record) {
  return sendRegister(record, kRegCfr3, record->cfr3, 4, "writing CFR3 failed for");
}

int AD9910_write(AD9910Record* record, uint8_t reg, uint32_t count, const void* data) {
  // The limit of 8 keeps the instruction byte inside the 9-byte buffer. A count of 0 is accepted
  // and sends the instruction byte alone.
  if (!data || count > 8) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  uint8_t buffer[9];
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < count; ++i) buffer[i] = bytes[i];
  buffer[count] = reg;
  if (tqspiSend(record->address, count + 1, 0, buffer) != 0) {
    printError(record, "writing failed for");
    return -1;
  }
  return 0;
}

// ---- settings ----

int AD9910_setFMGain(AD9910Record* record, uint32_t gain) {
  printd("AD9910_setFMGain(): gain %u\n", gain);
  record->fmGain = gain & 15;
  // The gain is kept twice, in fmGain for ftwSent and in the low four bits of CFR2 for the chip.
  // Both must change together, and the tuning words are sent again because the offset shift
  // depends on the gain.
  record->cfr2 = (record->cfr2 & ~15u) | record->fmGain;
  int result = AD9910_writeCFR2(record);
  keepFirst(result, writeSingleToneAndProfile(record));
  return result;
}

int AD9910_setFTWoffset(AD9910Record* record, uint64_t offset) {
  printd("AD9910_setFTWoffset(): offset %llu\n", static_cast<unsigned long long>(offset));
  record->ftwOffset = offset;
  return writeSingleToneAndProfile(record);
}

int AD9910_presetPhaseOffsetU16(AD9910Record* record, uint16_t word) {
  record->phaseOffset = word;
  return 0;
}

int AD9910_setPhaseOffsetU16(AD9910Record* record, uint16_t word) {
  record->phaseOffset = word;
  // The phase has two homes in the chip, the POW register and the profile 0 word, so both are
  // written.
  int result = AD9910_writePOW(record);
  keepFirst(result, AD9910_writeProfile0(record));
  return result;
}

// Despite the preset in its name this writes CFR3. It does not send the tuning word again;
// AD9910_enableInputDivider does that afterwards, once inputDivider has changed and ftwSent shifts
// by the new amount.
int AD9910_presetInputDividerEnabled(AD9910Record* record) {
  record->cfr3 &= ~kCfr3DividerBypass;
  record->inputDivider = 1;
  return AD9910_writeCFR3(record);
}

int AD9910_presetInputDividerDisabled(AD9910Record* record) {
  record->cfr3 |= kCfr3DividerBypass;
  record->inputDivider = 0;
  return AD9910_writeCFR3(record);
}

int AD9910_enableInputDivider(AD9910Record* record) {
  int result = AD9910_presetInputDividerEnabled(record);
  keepFirst(result, writeSingleToneAndProfile(record));
  return result;
}

int AD9910_disableInputDivider(AD9910Record* record) {
  int result = AD9910_presetInputDividerDisabled(record);
  keepFirst(result, writeSingleToneAndProfile(record));
  return result;
}

int AD9910_isInputDividerEnabled(const AD9910Record* record) { return record->inputDivider; }

int AD9910_enableParPort(AD9910Record* record) {
  record->cfr2 |= kCfr2ParallelPort;
  return AD9910_writeCFR2(record);
}

int AD9910_disableParPort(AD9910Record* record) {
  record->cfr2 &= ~kCfr2ParallelPort;
  return AD9910_writeCFR2(record);
}

int AD9910_inSingleToneMode(const AD9910Record* record) { return (record->cfr2 & kCfr2ParallelPort) ? 1 : 0; }

int AD9910_powerUp(AD9910Record* record) {
  record->cfr1 &= ~kCfr1PowerDownBits;
  int result = AD9910_writeCFR1(record);
  // CFR2 and CFR3 are sent again from the record, so settings changed during power-down reach the
  // chip too. The flag is cleared even when one of the writes failed.
  keepFirst(result, AD9910_writeCFR2(record));
  keepFirst(result, AD9910_writeCFR3(record));
  record->powerDown = 0;
  return result;
}

int AD9910_powerDown(AD9910Record* record) {
  record->cfr1 |= kCfr1PowerDownBits;
  int result = AD9910_writeCFR1(record);
  record->powerDown = 1;
  return result;
}

// ---- digital ramp ----

namespace {
// Splits the value into bytes, low byte first as AD9910_write expects, and turns any failure into
// -200.
int writeRamp(AD9910Record* record, uint8_t reg, uint64_t value, uint32_t nbytes) {
  uint8_t bytes[8];
  for (uint32_t i = 0; i < nbytes; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return AD9910_write(record, reg, nbytes, bytes) ? SCPI_ERROR_EXECUTION : 0;
}
}  // namespace

int AD9910_setDrgLimits(AD9910Record* record, uint32_t lower, uint32_t upper) {
  // This check also catches chirp limits that wrapped around 0 or 2^32, since the lower one then
  // ends up above the upper one.
  if (lower > upper) return SCPI_ERROR_EXECUTION;
  return writeRamp(record, kRegDrgLimits, (uint64_t{upper} << 32) | lower, 8);
}

int AD9910_setDrgStepSize(AD9910Record* record, uint32_t increment, uint32_t decrement) {
  // The decrement takes the high half and the increment the low half of the 64-bit word.
  return writeRamp(record, kRegDrgStep, (uint64_t{decrement} << 32) | increment, 8);
}

int AD9910_setDrgRate(AD9910Record* record, uint16_t positive, uint16_t negative) {
  return writeRamp(record, kRegDrgRate, (uint32_t{negative} << 16) | positive, 4);
}

int AD9910_setDrgDestinationFrequency(AD9910Record* record) {
  // Value 0 in bits 20-21 directs the ramp to the frequency rather than to phase or amplitude.
  record->cfr2 &= ~(3u << 20);
  return AD9910_writeCFR2(record);
}

int AD9910_enableDrg(AD9910Record* record) {
  record->cfr1 |= kCfr1RampBit;
  // Sets bits 17 to 19 in one go; AD9910_disableDrg clears bit 19 only. CFR2 is sent only if CFR1
  // got through.
  record->cfr2 |= 7u << 17;
  int result = AD9910_writeCFR1(record);
  if (result == 0) result = AD9910_writeCFR2(record);
  return result;
}

int AD9910_disableDrg(AD9910Record* record) {
  record->cfr1 &= ~kCfr1RampBit;
  record->cfr2 &= ~(1u << 19);
  int result = AD9910_writeCFR1(record);
  if (result == 0) result = AD9910_writeCFR2(record);
  return result;
}

int AD9910_enableAutoClearDigitalRampAccumulator(AD9910Record* record) {
  record->cfr1 |= kCfr1RampBit;
  return AD9910_writeCFR1(record);
}

int AD9910_disableAutoClearDigitalRampAccumulator(AD9910Record* record) {
  record->cfr1 &= ~kCfr1RampBit;
  return AD9910_writeCFR1(record);
}

double AD9910_getChirpTimebaseClosest(AD9910Record* record, const tq_freq* reference, int32_t inputDivider,
                                      const double* time) {
  double f;
  int32_t divided;
  if (reference) {
    f = tqfreq2double(reference, nullptr);
    divided = inputDivider;
  } else {
    f = tqfreq2double(&record->ftw.f_in, nullptr);
    divided = static_cast<int32_t>(record->inputDivider);
  }
  if (divided) f = f / 2.0;
  // The ramp timer counts at a quarter of the chip's system clock, so 1 GHz gives a 4 ns unit. A
  // wish of 9 ns is 2.25 units, rounds to 2 and returns 8 ns.
  const double timebase = 4.0 / f;
  const double n = std::floor(*time / timebase + 0.5);
  // The range is that of the 16-bit rate word, with 0 excluded. Clamping happens before the
  // conversion, because converting an out-of-range double to an integer is undefined.
  const uint32_t steps = n >= 65535.0 ? 65535 : (n >= 1.0 ? static_cast<uint32_t>(n) : 1);
  printd("AD9910_getChirpTimebaseClosest(): inputDividerEnabled %d, fDdsIn %f Hz, timebase %f ns\n", divided, f,
         timebase * 1e9);
  return steps * timebase;
}

// Turns a sweep given in Hz into ramp limits, a step and a rate, stores the achieved figures in
// chirp, then programs the ramp and leaves it waiting for AD9910_startChirp. The results are
// stored before the first transfer, so they are filled in even when programming fails.
int AD9910_enableChirp(AD9910Record* record, ChirpConfigRecord* chirp) {
  double f = tqfreq2double(&record->ftw.f_in, nullptr);
  if (record->inputDivider) f = f / 2.0;
  // A reference of 0 Hz or fewer than two manual points would divide by zero.
  if (!(f > 0) || (chirp->manual && chirp->manualPoints < 2)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  const double timebase = 4.0 / f;
  const double start = tqfreq2double(&chirp->start, nullptr);
  const double stop = tqfreq2double(&chirp->stop, nullptr);
  const double centre = (start + stop) / 2.0;
  const double fOut = tqfreq2double(&record->ftw.f_out, nullptr);
  // The sweep width relative to its centre, applied to the present DDS output and expressed in
  // tuning word units. With f 1 GHz, fOut 100 MHz and a sweep from 95 to 105, the relative width
  // is 0.1 and span is 0.1 * 2^32 * 0.1, about 42949673.
  const double span = std::fabs(stop - start) / centre * 4294967296.0 * (fOut / f);

  uint32_t div, step, iSpan;
  if (!chirp->manual) {
    // x is the number of timer units available for each tuning word unit of the span, which is the
    // ratio div / step. The approximation finds two whole numbers close to it.
    const double x = chirp->time / (timebase * span);
    int32_t p = 0;
    uint32_t q = 1;
    tqmath_rationalApproximation(x, 101, &p, &q);
    div = p > 0 ? static_cast<uint32_t>(p) : 0;
    step = q;
    // For fast sweeps the ratio can round to 0. The shortest rate, 1, is then used and the step
    // alone sets the speed: an x of 0.000582 gives a step of 1718.
    if (div == 0) {
      div = 1;
      step = toU32(1.0 / x);
    }
    iSpan = toU32(span);
    printd("TQSG2040_DDS_enableChirp(): approximation div/ftwStep %f -> div %u, ftwStep %u\n", x, div, step);
  } else {
    div = toU32(std::floor(chirp->manualStepTime / timebase + 0.5));
    step = toU32(std::floor(span / (chirp->manualPoints - 1) + 0.5));
    // The span is rebuilt from whole steps so that the last point lands on the limit. A span of
    // 1000 with 4 points gives a step of 333 and an iSpan of 999.
    iSpan = (chirp->manualPoints - 1) * step;
    printd("TQSG2040_DDS_enableChirp(): manual div %u, ftwStep %u\n", div, step);
  }
  printd("TQSG2040_DDS_enableChirp(): fDdsIn %f Hz, timebase %f ns\n", f, timebase * 1e9);
  if (div < 1) div = 1;
  // Keeps div within the 16-bit rate word, so the cast to rate below loses nothing. The results
  // are calculated from the clamped value and show the time really achieved.
  if (div > 65535) div = 65535;
  printd("TQSG2040_DDS_enableChirp(): iFtwSpan %u, ftwSpan %f\n", iSpan, span);

  // Centres the span on the word in use, doubled if the divider is on. Taking lower from upper
  // keeps the distance exact for odd spans: 999 gives the centre + 499 and the centre - 500.
  const uint32_t upper = (static_cast<uint32_t>(record->ftw.ftw) << (record->inputDivider & 1)) + iSpan / 2;
  const uint32_t lower = upper - iSpan;
  // Both end points count, hence the + 1: 999 / 333 is 3 steps and 4 points.
  const uint32_t points = toU32(std::ceil(static_cast<double>(iSpan) / step) + 1.0);
  printd("TQSG2040_DDS_enableChirp(): pointsActual %u\n", points);
  chirp->actualPoints = points;
  chirp->divider = div;
  chirp->actualTime = static_cast<double>(points) * div * timebase;
  // Reverses the scaling used for span, from tuning word units back to Hz at the sweep's own
  // frequency.
  const double stepFrequency = step * (1.0 / 4294967296.0) * centre * f / fOut;
  double2tqfreq(&stepFrequency, &chirp->stepFrequency);
  chirp->actualStepTime = chirp->actualTime / points;
  // An automatic sweep leaves its figures in the manual fields, so switching manual on afterwards
  // starts from the same points and step time.
  if (!chirp->manual) {
    chirp->manualPoints = points;
    chirp->manualStepTime = chirp->actualStepTime;
  }

  // Direction 1 reverses the order of start and stop: start below stop with direction 1 is
  // falling, and so is start above or equal to stop with direction 0.
  const bool rising = (tqfreqCompare(&chirp->start, &chirp->stop) < 0 && chirp->direction == 0) ||
                      (tqfreqCompare(&chirp->start, &chirp->stop) >= 0 && chirp->direction == 1);
  const uint16_t rate = static_cast<uint16_t>(div);
  // Each step from here runs only while e is 0, so the first failed transfer ends the set-up and
  // leads to the clean-up at the end.
  int e = AD9910_setDrgLimits(record, lower, upper);
  if (e == 0) e = AD9910_setDrgDestinationFrequency(record);
  if (e == 0) e = AD9910_disableDrg(record);
  // With rate 1 and the largest step, the ramp runs to one of its limits almost at once, which
  // gives the sweep a defined starting point. The real rate must wait until after the IO update,
  // or this move would itself run at the slow rate.
  if (e == 0) e = AD9910_setDrgRate(record, 1, 1);
  if (!rising) {
    if (e == 0) e = AD9910_setDrgStepSize(record, 0, UINT32_MAX);
    if (e == 0) e = AD9910_enableAutoClearDigitalRampAccumulator(record);
    if (e == 0) e = ioupdate();
    if (e == 0) e = AD9910_disableAutoClearDigitalRampAccumulator(record);
    if (e == 0) e = AD9910_enableDrg(record);
    if (e == 0) e = ioupdate();
  } else {
    if (e == 0) e = AD9910_setDrgStepSize(record, UINT32_MAX, 0);
    if (e == 0) e = AD9910_enableDrg(record);
    if (e == 0) e = ioupdate();
  }
  // No IO update follows these last writes. The rate and steps stay buffered in the chip until
  // AD9910_startChirp sends the pulse that starts the sweep.
  if (e == 0) e = AD9910_setDrgRate(record, rate, rate);
  if (e == 0) {
    // Bidirectional sweeps use the same step both ways. Otherwise one word carries the step and
    // the other decides the return: 0 for a single sweep, so that there is none, or 0x7FFFFFFF for
    // a return in very few ticks.
    if (chirp->bidirectional)
      e = AD9910_setDrgStepSize(record, step, step);
    else if (chirp->count == 1)
      e = rising ? AD9910_setDrgStepSize(record, 0, step) : AD9910_setDrgStepSize(record, step, 0);
    else
      e = rising ? AD9910_setDrgStepSize(record, 0x7FFFFFFF, step) : AD9910_setDrgStepSize(record, step, 0x7FFFFFFF);
  }
  if (e != 0) {
    // The results of the clean-up are ignored so that the caller gets the error that caused it.
    AD9910_disableDrg(record);
    ioupdate();
  }
  return e;
}

int AD9910_disableChirp(AD9910Record* record) {
  int result = AD9910_disableDrg(record);
  keepFirst(result, ioupdate());
  return result;
}

int AD9910_startChirp(AD9910Record*) { return ioupdate(); }

// ---- RAM modulation ----

namespace {
int enableRamMode(AD9910Record* record, uint32_t bits) {
  // Clears the enable bit 31 and the destination bits 29-30 before setting the new ones, so
  // switching directly from frequency to phase leaves no old destination behind.
  record->cfr1 = (record->cfr1 & ~kCfr1RamBits) | bits;
  int result = AD9910_writeCFR1(record);
  keepFirst(result, AD9910_disableParPort(record));
  keepFirst(result, ioupdate());
  return result;
}
}  // namespace

int AD9910_enableRamModeFtw(AD9910Record* record) { return enableRamMode(record, 1u << 31); }

// 5 << 29 sets bit 31, RAM enable, and bit 29, which selects phase as the destination.
int AD9910_enableRamModePow(AD9910Record* record) { return enableRamMode(record, 5u << 29); }

int AD9910_disableRamMode(AD9910Record* record) {
  record->cfr1 &= ~kCfr1RamBits;
  int result = AD9910_writeCFR1(record);
  // Loading the RAM put a RAM image in profile 0, so the tone has to be written there again before
  // the IO update, or the chip would read the old addresses as phase and frequency.
  keepFirst(result, writeSingleToneAndProfile(record));
  keepFirst(result, ioupdate());
  return result;
}

// Switches RAM playback off, describes the address range in profile 0, then loads the words. All
// steps run even after a failure and the first error is returned. Afterwards the parallel port is
// on and the FM gain is 0; AD9910_enableRamModeFtw or AD9910_enableRamModePow turns the port off
// again and starts playback.
int AD9910_writeProfile0Ram(AD9910Record* record, uint32_t rate, uint32_t count, const uint32_t* words,
                            int32_t continuous) {
  if (!words || count < 1 || count > kRamWordsMax) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  if (record->powerDown) return 0;
  int result = AD9910_enableParPort(record);
  // This also writes the single-tone image to profile 0, so it must stay ahead of the RAM image
  // sent to the same register below.
  keepFirst(result, AD9910_setFMGain(record, 0));
  record->cfr1 &= ~(1u << 31);
  keepFirst(result, AD9910_writeCFR1(record));
  keepFirst(result, ioupdate());

  // Start address 0, end address count - 1, the step rate and the RAM mode.
  const uint32_t last = count - 1;
  // The end address fills bits 30-39 and so straddles the two halves: its low two bits go here,
  // the other eight into high. With 6 words last is 5, which puts 1 in bits 30-31 and 1 in the
  // bottom of high. The rate follows in bits 40-55.
  const uint32_t low = (continuous ? 3u : 4u) | (last << 30);
  const uint32_t high = ((last & 0x3FF) >> 2) | ((rate << 8) & 0xFFFFFF);
  record->ramProfile0 = (uint64_t{high} << 32) | low;
  keepFirst(result, sendRegister(record, kRegProfile0, record->ramProfile0, 8, "writing failed for"));
  // The address range must be active before the words arrive, because the chip places them
  // according to the current profile.
  keepFirst(result, ioupdate());

  // Word 0 first in memory, so the chip receives the last word first.
  {
    // The lock covers filling and sending the shared buffer, not the register writes around it.
    // Two callers working on the same record need their own ordering.
    std::lock_guard<std::mutex> hold(ramLock);
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t b = 0; b < 4; ++b) ramFrame[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    }
    ramFrame[4 * count] = kRegRam;
    if (tqspiSend(record->address, 4 * count + 1, 0, ramFrame) != 0) {
      printError(record, "writing failed for");
      keepFirst(result, -1);
    }
  }
  keepFirst(result, ioupdate());
  return result;
}

// Prints the images held in the record. After a failed write they can differ from what the chip
// holds.
int AD9910_printInfo(const AD9910Record* record) {
  std::printf("AD9910: %p\n", static_cast<const void*>(record));
  std::printf("\taddress = %u\n", record->address);
  std::printf("\tboard = %u\n", record->board);
  std::printf("\tFTW instance = %p\n", static_cast<const void*>(&record->ftw));
  std::printf("\tFTW offset = %llu\n", static_cast<unsigned long long>(record->ftwOffset));
  std::printf("\tPOW instance = %p\n", static_cast<const void*>(&record->phaseOffset));
  std::printf("\tCFR1 = 0x%X", record->cfr1);
  std::printf("\tCFR2 = 0x%X", record->cfr2);
  std::printf("\tCFR3 = 0x%X", record->cfr3);
  std::printf("\tinput divider = %u", record->inputDivider);
  std::printf("\n");
  return 0;
}
