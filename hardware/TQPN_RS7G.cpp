/*
 * Produces an output frequency either straight from the DDS or, above TQPN_RS7G_BASE_MAX, through
 * a VCO loop that multiplies the DDS signal and an output divider. TQPN_RS7G_plan picks the two
 * dividers, TQPN_RS7G_setFrequency sets them, tunes the DDS and runs the lock sequence. Each part
 * remembers its output and DDS frequencies and whether RF is on, and TQPN_RS7G_RFOn works from
 * those, so a frequency is normally set first. TQPN_RS7G_init must wire the chips before anything
 * else touches them. Selectors and the DDS clock are shared with the RS450 board.
 */
#include "hardware/TQPN_RS7G.h"

#include <cmath>
#include <cstdio>

#include "frame/device_config.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "hardware/FTW.h"
#include "hardware/TQCONT.h"

Rs7gRecord tqpn_rs7g_instance;

namespace {

// The offsets fill 0 to 7 without a gap, so the base addresses of the two parts must lie at least
// 8 apart.
constexpr uint32_t kControl1At = 0;
constexpr uint32_t kControl2At = 1;
constexpr uint32_t kLoopAdcAt = 2;
constexpr uint32_t kDacAt = 3;
constexpr uint32_t kDdsAt = 4;
constexpr uint32_t kOcxoAdcAt = 5;
constexpr uint32_t kStatus1At = 6;
constexpr uint32_t kStatus2At = 7;

constexpr double kDefaultSensitivity = 250.0;
constexpr double kMinimumSensitivity = 10.0;
// Inside the upper band this fixed code replaces the fit. Outside it, kCodeOffset is added to the
// RS450 polynomial.
constexpr uint16_t kUpperBandCode = 800;
constexpr uint16_t kCodeOffset = 250;
constexpr uint32_t kDacFullScale = 0x3FFF;
// 5 V over 16384 codes, the inverse of the volts-to-code factor in dacCode. The two must change
// together, or getDAC_Vout no longer reports what setDAC_Vout was given.
constexpr float kDacVoltsPerCode = 2.0f * 2.5f / 16384.0f;
constexpr float kOcxoVtuneScale = 4.545f;
constexpr float kLoopVtuneScale = 4.7f;
constexpr float kAdcReference = 3.3f;
constexpr float kAdcCodes = 16384.0f;
// With the loop scale, 0.5 V is about ADC code 528 and 13.5 V about code 14261. The top of the
// range is 4.7 x 3.3 = 15.51 V, so a reading stuck at either end falls outside the window.
constexpr float kLockLow = 0.5f;
constexpr float kLockHigh = 13.5f;
constexpr uint32_t kLockStepUs = 5000;
constexpr uint32_t kDacThreeState = 3;
// Tuning words keep this pattern in their low 30 bits when rounding is on.
constexpr uint32_t kRoundingBits = 30;
// Bit 29 alone, the middle of a 30-bit span. Rounded words lie 2^30 apart, which with a 1 GHz
// clock and a 48-bit word is 1e9 / 2^18, about 3815 Hz at the DDS.
constexpr uint64_t kRoundingPattern = 0x20000000;

constexpr tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }

// Unlike its RS450 namesake it passes no index; callers that need one take it from the part's
// position in the array.
template <typename Fn>
void forEach(Rs7gRecord* record, uint32_t selector, Fn fn) {
  const TqpnRsParts parts = TQPN_RS450_each(selector);
  for (uint32_t i = parts.first; i < parts.last; ++i) fn(record->part[i]);
}

// The deduced return type lets one template serve const and writable records. It gives null when
// the selector names no part, and part A when it names both.
template <typename Record>
auto firstPart(Record* record, uint32_t selector) -> decltype(&record->part[0]) {
  const TqpnRsParts parts = TQPN_RS450_each(selector);
  return parts.first < parts.last ? &record->part[parts.first] : nullptr;
}

bool inUpperBand(const tq_freq& f) { return f.integer >= 349'000'001 && f.integer <= 400'999'999; }

// Compares the whole tq_freq and not just its integer field, so a fraction of a hertz above the
// limit counts as above.
bool atMost(const tq_freq& a, int64_t b) {
  const tq_freq limit = hz(b);
  return tqfreqCompare(&a, &limit) <= 0;
}
bool below(const tq_freq& a, int64_t b) {
  const tq_freq limit = hz(b);
  return tqfreqCompare(&a, &limit) < 0;
}
bool above(const tq_freq& a, int64_t b) { return !atMost(a, b); }

void writeBit(ShiftRegisterInRecord* r, uint32_t bit, bool set) {
  if (set)
    SRI_setBit(r, bit);
  else
    SRI_clearBit(r, bit);
}

// The bits add up: 1 sets none, 2 sets OUT_2, 4 sets OUT_2 and OUT_4, and 8 sets the three of
// them.
void setOutputDivider(Rs7gPart& part, uint32_t divider) {
  writeBit(&part.control2, TQPN_RS7G_C2_OUT_2, divider >= 2);
  writeBit(&part.control2, TQPN_RS7G_C2_OUT_4, divider >= 4);
  writeBit(&part.control2, TQPN_RS7G_C2_OUT_8, divider >= 8);
}

// Neither bit stands for 12, LOOP_16 alone for 16, LOOP_24 alone for 24 and both for 32.
void setLoopDivider(Rs7gPart& part, uint32_t divider) {
  if (divider == 24) {
    // Set before clear: coming from 16, the bits pass through the setting for 32 and not through
    // the one for 12.
    SRI_setBit(&part.control2, TQPN_RS7G_C2_LOOP_24);
    SRI_clearBit(&part.control2, TQPN_RS7G_C2_LOOP_16);
  } else {
    writeBit(&part.control2, TQPN_RS7G_C2_LOOP_16, divider == 16 || divider == 32);
    writeBit(&part.control2, TQPN_RS7G_C2_LOOP_24, divider == 32);
  }
}

// Code 8192 with the loop scale 4.7 gives 8192 x 4.7 x 3.3 / 16384 = 7.755 V.
float adcVolts(AD7940Record* adc, float scale) {
  return static_cast<float>(AD7940_getValue(adc)) * scale * kAdcReference / kAdcCodes;
}

// volts x 3276.8 in single precision, truncated; saturated so that no
// out-of-range float reaches the conversion.
uint32_t dacCode(float volts) {
  // 2.0 V gives 6553.6 and so code 6553; 3.0 V gives 9830.4 and so 9830.
  const float code = volts * TQPN_RS7G_DAC_CODES_PER_VOLT;
  if (!(code > 0.0f)) return 0;  // NaN too
  // 5 V would be code 16384, one more than 14 bits hold, so it is held at 16383.
  if (code >= static_cast<float>(kDacFullScale)) return kDacFullScale;
  return static_cast<uint32_t>(code);
}

}  // namespace

// Fills the chip records the other operations work through and starts both control registers from
// zero. part->board has to be set before the call.
int32_t TQPN_RS7G_path(Rs7gPart* part, uint32_t base) {
  const uint8_t zero = 0;
  SRI_init(&part->control1, base + kControl1At, part->board, &zero, 1);
  SRI_init(&part->control2, base + kControl2At, part->board, &zero, 1);
  SRO_init(&part->status1, base + kStatus1At, part->board, 1);
  SRO_init(&part->status2, base + kStatus2At, part->board, 1);
  AD9912_init(&part->dds, base + kDdsAt, part->board);
  AD7940_init(&part->ocxoAdc, base + kOcxoAdcAt, part->board);
  AD7940_init(&part->loopAdc, base + kLoopAdcAt, part->board);
  AD5640_init(&part->dac, base + kDacAt, part->board);
  return 0;
}

int32_t TQPN_RS7G_init(Rs7gRecord* record, uint32_t selector) {
  *record = Rs7gRecord{};
  // Has to come after the record is cleared, which would wipe the loaded values.
  TQPN_RS7G_loadVcoSensitivity(record, selector);
  forEach(record, selector, [&](Rs7gPart&) {
    printd("TQPN_RS7G_init\n");
    // Both parts are wired whichever one is selected. A selector that names no part leaves the
    // record cleared and unwired.
    TQPN_RS7G_path(&record->part[0], TQPN_RS7G_BASE_A);
    TQPN_RS7G_path(&record->part[1], TQPN_RS7G_BASE_B);
    // The DDS chips can be powered down only once the wiring above has given them their addresses.
    // RF stays off until TQPN_RS7G_RFOn.
    TQPN_RS7G_DDS_powerDown(record, selector);
  });
  return 0;
}

double TQPN_RS7G_getVcoSensitivity(const Rs7gRecord* record, uint32_t selector) {
  const Rs7gPart* part = firstPart(record, selector);
  return part ? part->vcoSensitivity : 0.0;
}

// The record takes the value without a range check, but the load refuses anything under 10. A
// stored 5 Hz/V is therefore in use until the next load, which replaces it with 250.
int32_t TQPN_RS7G_setVcoSensitivity(Rs7gRecord* record, uint32_t selector, double hzPerVolt) {
  forEach(record, selector, [&](Rs7gPart& part) { part.vcoSensitivity = hzPerVolt; });
  return TQPN_RS7G_storeVcoSensitivity(record, selector);
}

int32_t TQPN_RS7G_loadVcoSensitivity(Rs7gRecord* record, uint32_t selector) {
  printd("loadFMsens:    \n");
  forEach(record, selector, [&](Rs7gPart& part) {
    // The position in the record's array doubles as the configuration index: 0 for part A, 1 for
    // part B.
    const int32_t index = static_cast<int32_t>(&part - record->part);
    // Read into a local first, so a refused value never reaches the record. Exactly 10 is
    // accepted, while 9.9 gives the default of 250.
    double value = 0.0;
    // "below 10" also refuses NaN.
    const bool ok = device_config_getVcoSensitivity(&value, index) == 0 && value >= kMinimumSensitivity;
    part.vcoSensitivity = ok ? value : kDefaultSensitivity;
  });
  return 0;
}

int32_t TQPN_RS7G_storeVcoSensitivity(Rs7gRecord* record, uint32_t selector) {
  printd("saveFMsens:    \n");
  int32_t result = 0;
  forEach(record, selector, [&](Rs7gPart& part) {
    const int32_t index = static_cast<int32_t>(&part - record->part);
    // Once a write fails, later parts are skipped and the first error is kept. A part written
    // before that stays written.
    if (result == 0) result = device_config_setVcoSensitivity(part.vcoSensitivity, index);
  });
  return result;
}

// Scales by the output frequency, not the DDS frequency: 250 Hz/V at 1 GHz gives 10 x 250 = 2500
// Hz/V. It is 0 until a frequency has been set.
double TQPN_RS7G_getFmSensitivity(Rs7gRecord* record, uint32_t selector) {
  Rs7gPart* part = firstPart(record, selector);
  if (!part) return 0.0;
  part->fmSensitivity = tqfreq2double(&part->outputFrequency, nullptr) / 1e8 * part->vcoSensitivity;
  return part->fmSensitivity;
}

// Only sets a flag. The DDS keeps its present word until the next TQPN_RS7G_setDDSFrequency, which
// is where rounding is applied.
int32_t TQPN_RS7G_enableFrequencyRounding(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [](Rs7gPart& part) { part.rounding = 1; });
  return 0;
}

int32_t TQPN_RS7G_disableFrequencyRounding(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [](Rs7gPart& part) { part.rounding = 0; });
  return 0;
}

int32_t TQPN_RS7G_isFrequencyRoundingEnabled(const Rs7gRecord* record, uint32_t selector) {
  const Rs7gPart* part = firstPart(record, selector);
  return part ? static_cast<int32_t>(part->rounding) : 0;
}

int32_t TQPN_RS7G_enableOCXO(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [](Rs7gPart& part) { SRI_setBit(&part.control1, TQPN_RS7G_C1_OCXO); });
  return 0;
}

int32_t TQPN_RS7G_disableOCXO(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [](Rs7gPart& part) { SRI_clearBit(&part.control1, TQPN_RS7G_C1_OCXO); });
  return 0;
}

int32_t TQPN_RS7G_DDS_powerUp(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [](Rs7gPart& part) { AD9912_powerUp(&part.dds); });
  return 0;
}

int32_t TQPN_RS7G_DDS_powerDown(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [](Rs7gPart& part) { AD9912_powerDown(&part.dds); });
  return 0;
}

// Restores the DDS, the oscillator and the base path, but sets no amplifier bit and no frequency.
// TQPN_RS7G_RFOn does that, which is why the menu calls it next.
int32_t TQPN_RS7G_powerUp(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [&](Rs7gPart& part) {
    TQPN_RS7G_DDS_powerUp(record, selector);
    SRI_setBit(&part.control1, TQPN_RS7G_C1_OCXO);
    SRI_setBit(&part.control1, TQPN_RS7G_C1_BASE);
    printd("Power Up\n");
  });
  return 0;
}

// Goes further than TQPN_RS7G_RFOff in that it also switches the oscillator off. The stored
// frequencies and the rfOn flag stay as they were.
int32_t TQPN_RS7G_powerDown(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [&](Rs7gPart& part) {
    TQPN_RS7G_DDS_powerDown(record, selector);
    SRI_clearBit(&part.control1, TQPN_RS7G_C1_OCXO);
    SRI_clearBit(&part.control1, TQPN_RS7G_C1_BASE);
    SRI_clearBit(&part.control1, TQPN_RS7G_C1_BASE_AMP);
    SRI_clearBit(&part.control2, TQPN_RS7G_C2_EXT);
    SRI_clearBit(&part.control2, TQPN_RS7G_C2_EXT_AMP);
    printd("Power Down\n");
  });
  return 0;
}

// The oscillator bit is not touched, so the reference keeps running while RF is off. The stored
// frequencies stay too, ready for the next TQPN_RS7G_RFOn.
int32_t TQPN_RS7G_RFOff(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [&](Rs7gPart& part) {
    part.rfOn = 0;
    TQPN_RS7G_DDS_powerDown(record, selector);
    SRI_clearBit(&part.control1, TQPN_RS7G_C1_BASE);
    SRI_clearBit(&part.control1, TQPN_RS7G_C1_BASE_AMP);
    SRI_clearBit(&part.control2, TQPN_RS7G_C2_EXT);
    SRI_clearBit(&part.control2, TQPN_RS7G_C2_EXT_AMP);
  });
  return 0;
}

int32_t TQPN_RS7G_RFOn(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [&](Rs7gPart& part) {
    TQPN_RS7G_DDS_powerUp(record, selector);
    SRI_setBit(&part.control1, TQPN_RS7G_C1_BASE);
    SRI_setBit(&part.control1, TQPN_RS7G_C1_BASE_AMP);
    // Tunes again from the stored DDS frequency once the DDS is powered and before the lock
    // sequence, which needs the loop's reference in place.
    TQPN_RS7G_setDDSFrequency(record, selector, part.ddsFrequency);
    part.rfOn = 1;
    // The base path needs no VCO, so its extension is switched off and no lock sequence is run.
    if (atMost(part.outputFrequency, TQPN_RS7G_BASE_MAX)) {
      SRI_clearBit(&part.control2, TQPN_RS7G_C2_EXT);
      SRI_setBit(&part.control1, TQPN_RS7G_C1_OCXO);
    } else {
      SRI_setBit(&part.control2, TQPN_RS7G_C2_EXT);
      TQPN_RS7G_vcoLock(record, selector);
      // The extension's amplifier is switched on only after the lock sequence has ended, so the
      // VCO is not amplified while it is being pulled in.
      SRI_setBit(&part.control2, TQPN_RS7G_C2_EXT_AMP);
      SRI_setBit(&part.control1, TQPN_RS7G_C1_OCXO);
    }
  });
  return 0;
}

// At 100 MHz the polynomial gives 46 and the result is 46 + 250 = 296. From 349,000,001 to
// 400,999,999 Hz it is 800 throughout.
uint16_t TQPN_RS7G_fullScaleCode(const tq_freq* frequency) {
  if (inUpperBand(*frequency)) return kUpperBandCode;
  const double fM = static_cast<double>(frequency->integer / 1'000'000);
  return static_cast<uint16_t>(TQPN_RS_fullScalePolynomial(fM * 0.0146 - 0.2586 - 4.0) + kCodeOffset);
}

// Chooses dividers only and touches no hardware. For outputs from 375 MHz to 6 GHz the output
// divider puts the VCO between 3 and 6 GHz. For example 1 GHz takes divider 4, a 4 GHz VCO, loop
// divider 16 and a DDS frequency of 250 MHz.
Rs7gPlan TQPN_RS7G_plan(const tq_freq* frequency) {
  Rs7gPlan plan{1, 12};
  // Each limit belongs to the range above it: 750 MHz exactly takes divider 4, giving a VCO of 3
  // GHz.
  if (below(*frequency, 750'000'000))
    plan.outputDivider = 8;
  else if (below(*frequency, 1'500'000'000))
    plan.outputDivider = 4;
  else if (below(*frequency, 3'000'000'000))
    plan.outputDivider = 2;
  tq_freq vco;
  tqfreqMultiplyByInt32(&vco, frequency, plan.outputDivider);
  // Two VCO ranges get a larger loop divider than their neighbours. From 3.9 to 4.1 GHz, 12 would
  // put the DDS at 325 to 341.7 MHz, and 16 gives 243.75 to 256.25 MHz. Just above 5.2 GHz up to
  // just below 5.4 GHz, 16 would give 325 to 337.5 MHz, and 24 gives 216.7 to 225 MHz.
  if (atMost(vco, 4'500'000'000) && (below(vco, 3'900'000'000) || above(vco, 4'100'000'000)))
    plan.loopDivider = 12;
  else if (!below(vco, 5'200'000'001) && atMost(vco, 5'399'999'999))
    plan.loopDivider = 24;
  else
    plan.loopDivider = 16;
  return plan;
}

// Stores the frequency even when RF is off, for a later TQPN_RS7G_RFOn. Above the base range the
// call blocks for at least 15 ms in the lock sequence.
int32_t TQPN_RS7G_setFrequency(Rs7gRecord* record, uint32_t selector, tq_freq frequency) {
  forEach(record, selector, [&](Rs7gPart& part) {
    part.outputFrequency = frequency;
    part.requestedFrequency = frequency;
    if (frequency.integer <= TQPN_RS7G_BASE_MAX) {
      part.ddsFrequency = frequency;
      TQPN_RS7G_setDDSFrequency(record, selector, frequency);
      SRI_clearBit(&part.control2, TQPN_RS7G_C2_EXT);
      SRI_clearBit(&part.control2, TQPN_RS7G_C2_EXT_AMP);
      // Leaves only this part's pass of forEach; the next selected part is still handled.
      return;
    }
    // With RF off the amplifier bit is left alone, and TQPN_RS7G_RFOn sets it later.
    if (part.rfOn) SRI_setBit(&part.control2, TQPN_RS7G_C2_EXT_AMP);
    SRI_setBit(&part.control2, TQPN_RS7G_C2_EXT);
    const Rs7gPlan plan = TQPN_RS7G_plan(&frequency);
    // Both dividers are set before the DDS is tuned and the loop is locked, since the lock has to
    // happen with the final ratios.
    setOutputDivider(part, plan.outputDivider);
    tq_freq vco;
    tqfreqMultiplyByInt32(&vco, &frequency, plan.outputDivider);
    setLoopDivider(part, plan.loopDivider);
    // The loop multiplies the DDS frequency by the loop divider, so output = DDS x loop divider /
    // output divider. For 2.2 GHz that is a 4.4 GHz VCO and 4.4 GHz / 12 = 366.67 MHz.
    tqfreqDivideByInt32(&part.ddsFrequency, &vco, static_cast<int32_t>(plan.loopDivider));
    TQPN_RS7G_setDDSFrequency(record, selector, part.ddsFrequency);
    TQPN_RS7G_vcoLock(record, selector);
  });
  return 0;
}

// Changes only the DDS and its stored frequency. part.outputFrequency stays, so getFmSensitivity
// still goes by the last full setting, and no lock sequence is run.
int32_t TQPN_RS7G_setDDSFrequency(Rs7gRecord* record, uint32_t selector, tq_freq frequency) {
  forEach(record, selector, [&](Rs7gPart& part) {
    const uint16_t code = TQPN_RS7G_fullScaleCode(&frequency);
    TQPN_RS7G_setFSC(record, selector, code);
    part.ddsFrequency = frequency;
    TQPN_RS7G_setFSC(record, selector, code);
    const tq_freq reference = TQPN_RS_DDS_CLOCK;
    AD9912_presetDDSIn(&part.dds, &reference);
    AD9912_presetDDSOut(&part.dds, &frequency);
    AD9912_calculatePreset(&part.dds);
    // Must stand between the calculation, which produces the word, and the write, which sends it.
    // part.ddsFrequency keeps the unrounded request, so the real DDS frequency can differ from it.
    if (part.rounding) FTW_roundToPattern(&part.dds.ftw.ftw, kRoundingBits, kRoundingPattern);
    AD9912_writeFTW(&part.dds);
    // The AD9912 holds the buffered tuning word back until this update.
    TQCONT_ioupdate();
  });
  return 0;
}

int32_t TQPN_RS7G_setFSC(Rs7gRecord* record, uint32_t selector, uint16_t code) {
  forEach(record, selector, [&](Rs7gPart& part) { AD9912_setFsc(&part.dds, code); });
  return 0;
}

// Only the low 8 bits of mode are passed on, so 259 would arrive as 3.
int32_t TQPN_RS7G_setDAC_OpMode(Rs7gRecord* record, uint32_t selector, uint32_t mode) {
  forEach(record, selector, [&](Rs7gPart& part) { AD5640_setOpMode(&part.dac, mode & 0xFF); });
  return 0;
}

// The conversion is done once, so the selected parts get an identical code. Negative volts and NaN
// give 0, and 5 V or more gives 16383.
int32_t TQPN_RS7G_setDAC_Vout(Rs7gRecord* record, uint32_t selector, float volts) {
  const uint32_t code = dacCode(volts);
  forEach(record, selector, [&](Rs7gPart& part) { AD5640_setValue(&part.dac, code); });
  return 0;
}

// Answers the voltage of the stored code, not a measurement: after 3.0 V it is 9830 x 5 / 16384 =
// 2.99988 V. It says nothing of the output mode, so the same figure comes back in three-state.
float TQPN_RS7G_getDAC_Vout(const Rs7gRecord* record, uint32_t selector) {
  const Rs7gPart* part = firstPart(record, selector);
  if (!part) return 0.0f;
  // The register word carries the power-down bits above the code.
  const uint32_t code = AD5640_getValue(&part->dac) & kDacFullScale;
  return static_cast<float>(code) * kDacVoltsPerCode;
}

// Steps the DAC to 2 V and then 3 V, then puts it in three-state so that it stops driving its
// output. Each step is given 5 ms. One pass takes at least 15 ms, and both parts mean two passes
// over both DACs. Whether the loop has locked is not tested here; TQPN_RS7G_vcoLockCheck does
// that.
int32_t TQPN_RS7G_vcoLock(Rs7gRecord* record, uint32_t selector) {
  forEach(record, selector, [&](Rs7gPart&) {
    TQPN_RS7G_setDAC_Vout(record, selector, 2.0f);
    tqstuff_delay_us(kLockStepUs);
    TQPN_RS7G_setDAC_Vout(record, selector, 3.0f);
    tqstuff_delay_us(kLockStepUs);
    TQPN_RS7G_setDAC_OpMode(record, selector, kDacThreeState);
    tqstuff_delay_us(kLockStepUs);
  });
  return 0;
}

float TQPN_RS7G_getVtune_ocxo(Rs7gRecord* record, uint32_t selector) {
  Rs7gPart* part = firstPart(record, selector);
  return part ? adcVolts(&part->ocxoAdc, kOcxoVtuneScale) : 0.0f;
}

float TQPN_RS7G_getVtune_vco(Rs7gRecord* record, uint32_t selector) {
  Rs7gPart* part = firstPart(record, selector);
  return part ? adcVolts(&part->loopAdc, kLoopVtuneScale) : 0.0f;
}

// Calls the loop locked when its tune voltage lies strictly between 0.5 and 13.5 V. A selector
// that names no part reads 0 V and so counts as unlocked, and with both parts selected only part A
// is judged.
int32_t TQPN_RS7G_vcoLockCheck(Rs7gRecord* record, uint32_t selector) {
  const float v = TQPN_RS7G_getVtune_vco(record, selector);
  return v > kLockLow && v < kLockHigh ? 1 : 0;
}

// Answers 0, -3 if part A is not locked or -4 if part B is not. If both fail, -3 is returned. The
// earlier frequencies are not restored: both parts stay set to 1 GHz, so the caller has to retune.
int32_t TQPN_RS7G_selftest(Rs7gRecord* record) {
  // Part A's flag stands for the whole board, and it has to be read now because TQPN_RS7G_RFOn
  // sets it below.
  const uint32_t wasOn = record->part[0].rfOn;
  TQPN_RS7G_setFrequency(record, TQPN_RS_PART_BOTH, hz(1'000'000'000));
  TQPN_RS7G_RFOn(record, TQPN_RS_PART_BOTH);
  int32_t result = 0;
  // Each part is asked on its own because the check looks only at the first part of a selector.
  if (!TQPN_RS7G_vcoLockCheck(record, TQPN_RS_PART_A))
    result = -3;
  else if (!TQPN_RS7G_vcoLockCheck(record, TQPN_RS_PART_B))
    result = -4;
  if (!wasOn) TQPN_RS7G_RFOff(record, TQPN_RS_PART_BOTH);
  return result;
}

// Reports part A only, and only the AD9912's result is returned.
int32_t TQPN_RS7G_printInfo(Rs7gRecord* record) {
  Rs7gPart& a = record->part[0];
  std::printf("TQPN_RS7G: %p\n", static_cast<void*>(record));
  std::printf("\tboard = %u\n", a.board);
  std::printf("\tcontains: \n");
  std::printf("\t\tshift register: %p\n", static_cast<void*>(&a.control1));
  std::printf("\t\tshift register2: %p\n", static_cast<void*>(&a.control2));
  std::printf("\t\tshift register: %p\n", static_cast<void*>(&a.status1));
  std::printf("\t\tshift register2: %p\n", static_cast<void*>(&a.status2));
  std::printf("\t\tAD5640: %p\n", static_cast<void*>(&a.dac));
  std::printf("\t\tAD7940: %p\n", static_cast<void*>(&a.ocxoAdc));
  std::printf("\t\tAD7940: %p\n", static_cast<void*>(&a.loopAdc));
  std::printf("\t\tAD9912: %p\n", static_cast<void*>(&a.dds));
  std::printf("\n");
  SRI_printInfo(&a.control1);
  SRI_printInfo(&a.control2);
  SRO_printInfo(&a.status1);
  SRO_printInfo(&a.status2);
  AD5640_printInfo(&a.dac);
  AD7940_printInfo(&a.ocxoAdc);
  AD7940_printInfo(&a.loopAdc);
  return AD9912_printInfo(&a.dds);
}

// ---- bench menu ----

namespace {

constexpr int kLastEntry = 18;

// The heading knows just two names, which is enough because the menu never selects both parts.
void showMenu(uint32_t selector) {
  printd("\nRS7G_Testmenu\n\n");
  printd(selector == TQPN_RS_PART_A ? "Selected Board: RS7GA\n\n" : "Selected Board: RS7GB\n\n");
  printd("1 Set Board Part\n");
  printd("2 Set RS450 Base ON/OFF \n");
  printd("3 Set RS450 Output Amp ON/OFF \n");
  printd("4 Set Frequency (DDS) \n");
  printd("5 Set FSC (DDS)\n");
  printd("6 Get Vtune ADC OCXO \n");
  printd("7 Set 6GHz Ext. ON/OFF \n");
  printd("8 Set 6GHz Output Amp ON/OFF\n");
  printd("9 Select Loop Frequency Divider Ratio\n");
  printd("10 Read Loop Frequency Divider Ratio\n");
  printd("11 Select Output Frequency Divider Ratio\n");
  printd("12 Read Output Frequency Divider Ratio\n");
  printd("13 Get Vtune ADC int. Loopfilter\n");
  printd("14 Set DAC Output Voltage\n");
  printd("15 Set DAC Output Mode\n");
  printd("16 Get DAC Output Voltage & Mode\n");
  printd("17 Power up/down RS7G Boardpart\n");
  printd("18 Set Output Frequency\n");
  printd("Exit test environment with -1\n");
}

bool readInt(std::FILE* in, const char* prompt, int* value) {
  printd("%s", prompt);
  return std::fscanf(in, "\n%d", value) == 1;
}

// A 0/1 answer switching one control bit; other numbers change nothing.
bool switchBit(std::FILE* in, const char* prompt, ShiftRegisterInRecord* r, uint32_t bit) {
  int on = 0;
  if (!readInt(in, prompt, &on)) return false;
  if (on == 1) SRI_setBit(r, bit);
  if (on == 0) SRI_clearBit(r, bit);
  return true;
}

}  // namespace

int32_t TQPN_RS7G_testStream(Rs7gRecord* record, std::FILE* in) {
  uint32_t selector = TQPN_RS_PART_A;
  // The two ratios and the mode remember what was typed in this session. They start at 0 and are
  // not read from the board.
  int loopRatio = 0;
  int outputRatio = 0;
  unsigned dacMode = 0;
  // Every read that finds no number ends the menu: at the end of input it
  // returns instead of spinning.
  for (;;) {
    showMenu(selector);
    int choice = 0;
    // Besides a failed read, a negative number or one above 18 ends the menu. 0 is let through and
    // shows the menu again.
    if (!readInt(in, "", &choice) || choice < 0 || choice > kLastEntry) {
      printd("Exit the subroutine\n");
      return 0;
    }
    // Indexes the array directly, which holds only while the selector is 0 or 1; entry 1 accepts
    // nothing else. It is taken afresh on each round to follow a changed selection.
    Rs7gPart& part = record->part[selector];
    switch (choice) {
      case 1:
        for (;;) {
          int board = 0;
          if (!readInt(in, "Board Part (0 A, 1 B): ", &board)) return 0;
          if (board == 0 || board == 1) {
            selector = static_cast<uint32_t>(board);
            break;
          }
          printd("\nERROR Enter correct Board Number!\n");
        }
        break;
      case 2: {
        int on = 0;
        if (!readInt(in, "Base ON/OFF [1/0]: ", &on)) return 0;
        if (on == 1) {
          // Oscillator and base path come on before the DDS is powered up. Answers other than 0
          // and 1 change nothing.
          SRI_setBit(&part.control1, TQPN_RS7G_C1_OCXO);
          SRI_setBit(&part.control1, TQPN_RS7G_C1_BASE);
          TQPN_RS7G_DDS_powerUp(record, selector);
        } else if (on == 0) {
          SRI_clearBit(&part.control1, TQPN_RS7G_C1_OCXO);
          SRI_clearBit(&part.control1, TQPN_RS7G_C1_BASE);
          TQPN_RS7G_DDS_powerDown(record, selector);
        }
        break;
      }
      case 3:
        if (!switchBit(in, "Output Amp ON/OFF [1/0]: ", &part.control1, TQPN_RS7G_C1_BASE_AMP)) return 0;
        break;
      case 4:
        for (;;) {
          long long f = 0;
          printd("Enter Frequency in Hz [5M-400M]\n");
          if (std::fscanf(in, "\n%lld", &f) != 1) return 0;
          // 0 is the way back to the menu here, so it is never passed on as a frequency.
          if (f == 0) break;
          TQPN_RS7G_setDDSFrequency(record, selector, hz(f));
        }
        break;
      case 5:
        for (;;) {
          unsigned code = 0;
          printd("Set FSC [0,1023]:\n");
          if (std::fscanf(in, "%u", &code) != 1) return 0;
          // A code above 1023 is not written and returns to the menu.
          if (code > 1023) break;
          TQPN_RS7G_setFSC(record, selector, static_cast<uint16_t>(code));
        }
        break;
      case 6:
        printd("Vtune OCXO: %f\n", static_cast<double>(TQPN_RS7G_getVtune_ocxo(record, selector)));
        break;
      case 7:
        if (!switchBit(in, "6GHz Ext. ON/OFF [1/0]: ", &part.control2, TQPN_RS7G_C2_EXT)) return 0;
        break;
      case 8:
        if (!switchBit(in, "6GHz Output Amp ON/OFF [1/0]: ", &part.control2, TQPN_RS7G_C2_EXT_AMP)) return 0;
        break;
      case 9:
        if (!readInt(in, "Loop Frequency Divider Ratio [12,16,24,32]: ", &loopRatio)) return 0;
        if (loopRatio == 12 || loopRatio == 16 || loopRatio == 24 || loopRatio == 32)
          setLoopDivider(part, static_cast<uint32_t>(loopRatio));
        printd("Loop Frequency Divider Ratio = %d\n", loopRatio);
        break;
      case 10:
        // Repeats the number last typed at entry 9; no register is read.
        printd("Loop Frequency Divider Ratio = %d\n", loopRatio);
        break;
      case 11:
        if (!readInt(in, "Output Frequency Divider Ratio [1,2,4,8]: ", &outputRatio)) return 0;
        if (outputRatio == 1 || outputRatio == 2 || outputRatio == 4 || outputRatio == 8)
          setOutputDivider(part, static_cast<uint32_t>(outputRatio));
        printd("Output Frequency Divider Ratio = %d\n", outputRatio);
        break;
      case 12:
        printd("Output Frequency Divider Ratio = %d\n", outputRatio);
        break;
      case 13:
        printd("Vtune int. Loop: %f\n", static_cast<double>(TQPN_RS7G_getVtune_vco(record, selector)));
        break;
      case 14:
        for (;;) {
          float volts = 0.0f;
          printd("Enter DAC Output Voltage [0...5]V: ");
          if (std::fscanf(in, "\n %f", &volts) != 1) return 0;
          // The small margin lets a typed 5 V through despite float rounding, and dacCode holds
          // anything from 5 V up at the top code. A value outside the range returns to the menu.
          if (volts > 5.01f || volts < 0.0f) break;
          TQPN_RS7G_setDAC_Vout(record, selector, volts);
        }
        break;
      case 15:
        printd("0 normal operation\n1 1 kOhm to GND\n2 100 kOhm to GND\n3 three-state\n");
        if (std::fscanf(in, "\n %u", &dacMode) != 1) return 0;
        dacMode &= 0xFFFF;
        TQPN_RS7G_setDAC_OpMode(record, selector, dacMode);
        break;
      case 16:
        // The voltage comes from the DAC record, while the mode on the next line is the one last
        // typed at entry 15. The three-state set by a lock sequence does not show up there.
        printd("DAC Output Voltage = %f\n", static_cast<double>(TQPN_RS7G_getDAC_Vout(record, selector)));
        printd("DAC Output Mode = %u\n", dacMode);
        break;
      case 17: {
        int on = 0;
        if (!readInt(in, "Power up/down [1/0]: ", &on)) return 0;
        if (on == 1) {
          // Power comes first, then RFOn adds the amplifier bits, the stored frequency and, above
          // the base range, the lock sequence.
          TQPN_RS7G_powerUp(record, selector);
          TQPN_RS7G_RFOn(record, selector);
        } else if (on == 0) {
          TQPN_RS7G_powerDown(record, selector);
        }
        break;
      }
      case 18:
        for (;;) {
          long long f = 0;
          printd("Set Output Frequency  in Hz [5M-6G]\n");
          if (std::fscanf(in, "\n%lld", &f) != 1) return 0;
          if (f == 0) break;
          // Runs the full path with dividers and lock, unlike entry 4, which moves the DDS alone.
          TQPN_RS7G_setFrequency(record, selector, hz(f));
        }
        break;
      default:
        break;
    }
  }
}

int32_t TQPN_RS7G_test(Rs7gRecord* record) { return TQPN_RS7G_testStream(record, stdin); }
