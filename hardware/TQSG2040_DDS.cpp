/*
 * Drives a synthesizer board whose output is a VCO of 3 GHz or more divided by a power of two,
 * with an AD9910 and an AD9912 supplying matched frequencies. A frequency request passes through
 * the divider choice and a lookup table to tuning words, which are written in stages. FM and PM
 * are laid over the result either from outside through the AD9910 parallel port or from a waveform
 * in its RAM. All state sits in the DdsBoardRecord: init must come first because it clears the
 * record, the table is loaded after it, and modulation scaling uses the frequencies left by the
 * last tuning. Switching a modulation on or off can therefore retune the board.
 */
#include "hardware/TQSG2040_DDS.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqmath.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "hardware/TQCONT.h"

namespace {

// Bit numbers in the two-byte output shift register. The divider codes share this register, in
// bits 5-6 of byte 0 and bits 0-5 of byte 1, so a new flag must keep clear of them.
enum : uint32_t {
  kBitFmPath0 = 0,
  kBitFmPath1 = 1,
  kBitInternalRef = 2,
  kBitReset = 3,
  kBitBand = 4,
  kBitRefOut = 7,
  kBitFmHold = 14,
  kBitFmDc = 15,
};

constexpr int64_t kVcoMin = 2'999'999'999;  // D x f must exceed it
// Requests below 10 MHz tune the synthesizer to 45 MHz instead. This also keeps chooseDivider
// within its table, since 10 MHz needs a divider of 512 and 45 MHz one of 128.
constexpr int64_t kLowFrequency = 10'000'000;
constexpr int64_t kLowSubstitute = 45'000'000;
constexpr int64_t kPhaseMinOutput = 1'000'000;
constexpr uint32_t kRefTuningMax = 16383;
constexpr uint32_t kRefTuningStart = 8191;
// Offset used while the FM input is held. It equals kFmOffsetZero plus a mid-scale reading of 8192
// (32768 + 8192 = 40960), so the measured zero later replaces it by only a small correction.
constexpr uint64_t kFmOffsetHold = 40'960;
constexpr uint64_t kFmOffsetZero = 32'768;
constexpr uint32_t kFmAdcReadings = 500;
// Readings accepted as FM zero: 100 codes either side of 8192, the middle of the 14-bit range.
constexpr uint32_t kFmAdcLow = 8'092;
constexpr uint32_t kFmAdcHigh = 8'292;
constexpr uint32_t kTuneHighWaitUs = 1'000'000;
constexpr double kTwoPi = 6.283185307179586;

struct DividerCode {
  uint32_t divider;
  uint8_t byte0;  // bits 5-6
  uint8_t byte1;  // bits 0-5
};
// Must stay in ascending order, because chooseDivider takes the first entry that lifts the VCO
// high enough.
constexpr DividerCode kDividers[] = {
    {1, 0x00, 0x00},   {2, 0x00, 0x04},   {4, 0x20, 0x04},    {8, 0x60, 0x04},
    {16, 0x20, 0x24},  {32, 0x60, 0x24},  {64, 0x60, 0x2C},   {128, 0x60, 0x2D},
    {256, 0x60, 0x35}, {512, 0x60, 0x36}, {1024, 0x60, 0x3E}, {2048, 0x60, 0x3F},
};

tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }

// Fractions of a hertz are dropped and negative frequencies count as 0, so divider, band and table
// choices work on whole hertz.
uint64_t integerPart(const tq_freq& f) { return f.integer > 0 ? static_cast<uint64_t>(f.integer) : 0; }

// Finds the smallest divider D with D x f of at least 3 GHz: 1 GHz fails with 1 and 2 and gets 4,
// while 1.5 GHz gets 2. Below 1,464,844 Hz even 2048 is too small and the answer is nullptr.
const DividerCode* chooseDivider(const tq_freq& f) {
  const uint64_t fi = integerPart(f);
  for (const DividerCode& c : kDividers) {
    // fi above the limit needs no product (and the product could wrap).
    if (fi > static_cast<uint64_t>(kVcoMin) || c.divider * fi > static_cast<uint64_t>(kVcoMin)) return &c;
  }
  return nullptr;
}

// AD9910 output for the VCO quarter frequency fr and a table ratio, in single
// precision as the board computes it; saturated at TQSG2040_DDS_FD_MAX. A
// ratio that is not positive (empty or zeroed table) divides nothing and
// gives the limit, as the hardware always did for it.
uint64_t ddsOutput(uint64_t fr, float ratio, uint64_t threshold) {
  // Above the threshold the chip runs on half of fr, so the ratio is doubled to keep its relation
  // to that divided clock. With ratio 3, fr = 1.5 GHz gives 250 MHz, and fr = 1 GHz gives
  // 333,333,344 Hz because single precision is that coarse here.
  const float denominator = fr > threshold ? ratio + ratio : ratio;
  if (!(denominator > 0.0f)) return TQSG2040_DDS_FD_MAX;
  const float fd = static_cast<float>(fr) / denominator;
  // Written as a negated comparison so that a NaN also ends at the limit and never reaches the
  // integer conversion.
  if (!(fd < static_cast<float>(TQSG2040_DDS_FD_MAX))) return TQSG2040_DDS_FD_MAX;
  return static_cast<uint64_t>(fd);
}

int32_t ioupdate() { return TQCONT_ioupdate(); }

// Adapter for tqstuff_deferredCall, which carries one integer. The board address travels in it, so
// the record must still exist when the delay has run out.
void deferredZero(uintptr_t argument) {
  TQSG2040_DDS_enableFmExtDeferred(reinterpret_cast<DdsBoardRecord*>(argument));
}

// Computes both tuning words ahead of time and stores them without applying them. The input clock
// is preset before the output because the AD9910 word depends on both. The chips' preset values
// are overwritten on the way.
void prepareTune(DdsBoardRecord* board, int64_t clock, int64_t output, FtwRecord* ad9910, FtwRecord* ad9912) {
  const tq_freq in = hz(clock), out = hz(output);
  AD9910_presetDDSIn(board->ad9910, &in);
  AD9910_presetDDSOut(board->ad9910, &out);
  AD9910_calculateFtw(board->ad9910, ad9910);
  AD9912_presetDDSOut(board->ad9912, &out);
  AD9912_calculateFtw(board->ad9912, ad9912);
}

// The input divider goes on first because the stored pairs were chosen for a halved clock: 750 MHz
// / 125 MHz is 6, twice a ratio of 3.
int32_t tuneTo(DdsBoardRecord* board, const FtwRecord* ad9910, const FtwRecord* ad9912) {
  TQSG2040_DDS_enableInputDivider(board);
  AD9910_applyFtw(board->ad9910, ad9910);
  AD9912_applyFtw(board->ad9912, ad9912);
  return ioupdate();
}

}  // namespace

// ---- start-up ----

int32_t TQSG2040_DDS_setDefaultValues(DdsBoardRecord* board) {
  // Settings only: the lookup table, configured frequency and output divider are left as they are.
  // No chip is written here either, so the callers bring the hardware into line.
  board->inputDividerThreshold = 1'200'000'000;
  board->bandThreshold = 375'000'000;
  board->referenceSource = 1;
  board->fmEnabled = 0;
  board->pmEnabled = 0;
  board->fmCoupling = TQSG2040_DDS_COUPLING_AC;
  board->fmSource = TQSG2040_DDS_SOURCE_EXTERNAL;
  board->pmSource = TQSG2040_DDS_SOURCE_EXTERNAL;
  board->fmShape = TQSG2040_DDS_SHAPE_SINE;
  board->pmShape = TQSG2040_DDS_SHAPE_SINE;
  board->fmSensitivity = 1000.0;
  board->fmSensitivityRequested = 1000.0;
  board->fmDeviation = 1000.0;
  board->fmInternalFrequency = 400.0;
  board->pmInternalFrequency = 400.0;
  board->pmSensitivity = 2.4048;
  board->pmDeviation = 2.4048;
  board->chirpEnabled = 0;
  board->tuneHighRequest = 0;
  board->inputDividerEnabled = 0;
  return 0;
}

int32_t TQSG2040_DDS_init(DdsBoardRecord* board, uint32_t slot, uint32_t version) {
  // Clears the lookup table as well, so TQSG2040_DDS_loadSynthesizerLut has to run after this. The
  // chip pointers are set right below, before anything uses them.
  std::memset(static_cast<void*>(board), 0, sizeof *board);
  // Ratio between the external reference and the one the ADF4153 works with: 1 on _1B boards, 8 on
  // the others.
  board->referenceMultiplier = version != TQSG2040_DDS_VERSION_1B ? 8 : 1;
  // Each board takes eight consecutive chip selects, base + 0 to base + 7. Any slot other than 0
  // is treated as the second one.
  board->chipSelectBase = slot != 0 ? 16 : 0;
  board->outputShiftRegister = &board->outputShiftRegisterRecord;
  board->inputShiftRegister = &board->inputShiftRegisterRecord;
  board->ad9912 = &board->ad9912Record;
  board->ad9910 = &board->ad9910Record;
  board->ad5432 = &board->ad5432Record;
  board->adf4153 = &board->adf4153Record;
  board->ad5640 = &board->ad5640Record;
  board->ad8402 = &board->ad8402Record;
  board->slot = slot;
  board->version = version;
  TQSG2040_DDS_setDefaultValues(board);

  const uint32_t base = board->chipSelectBase;
  SRI_init(board->outputShiftRegister, base + 0, 0, nullptr, 2);
  // The reset pulse comes before the converter and synthesizer drivers are set up, so their
  // initial settings follow it. Each edge is passed on by its own sync call.
  SRI_setBit(board->outputShiftRegister, kBitReset);
  TQSG2040_DDS_syncIoupdate(board);
  SRI_clearBit(board->outputShiftRegister, kBitReset);
  TQSG2040_DDS_syncIoupdate(board);
  SRO_init(board->inputShiftRegister, base + 6, 0, 2);
  AD9912_init(board->ad9912, base + 2, 0);
  // The AD9912 input clock must be known before the two prepareTune calls below, which calculate
  // AD9912 words from it.
  AD9912_setDDSIn(board->ad9912, hz(900'000'000));
  AD9910_init(board->ad9910, base + 1, 0);
  AD5640_init(board->ad5640, base + 4, 0);
  board->referenceTuning = kRefTuningStart;
  AD5640_setValue(board->ad5640, kRefTuningStart);
  AD5432_init(board->ad5432, base + 5, 0);
  ADF4153_init(board->adf4153, base + 3, 0);
  AD8402_init(board->ad8402, base + 7, 0, 1000);
  TQSG2040_DDS_prepareTuneVcoLow(board);
  TQSG2040_DDS_prepareTuneVcoHigh(board);
  TQSG2040_DDS_setFmCouplingAc(board);
  return TQSG2040_DDS_disableExtRef(board);
}

// Lower end of the VCO range: 750 MHz is a quarter of 3 GHz, and 125 MHz is a sixth of that.
int32_t TQSG2040_DDS_prepareTuneVcoLow(DdsBoardRecord* board) {
  prepareTune(board, 750'000'000, 125'000'000, &board->vcoLowAd9910, &board->vcoLowAd9912);
  return 0;
}

// Upper end of the VCO range: 1625 MHz is a quarter of 6.5 GHz, and 232,142,857 Hz is a seventh of
// that.
int32_t TQSG2040_DDS_prepareTuneVcoHigh(DdsBoardRecord* board) {
  prepareTune(board, 1'625'000'000, 232'142'857, &board->vcoHighAd9910, &board->vcoHighAd9912);
  return 0;
}

int32_t TQSG2040_DDS_tuneVcoLow(DdsBoardRecord* board) {
  return tuneTo(board, &board->vcoLowAd9910, &board->vcoLowAd9912);
}

int32_t TQSG2040_DDS_tuneVcoHigh(DdsBoardRecord* board) {
  return tuneTo(board, &board->vcoHighAd9910, &board->vcoHighAd9912);
}

// Follows single-bit changes of the shift register. _1D boards get an IO update here, the other
// versions none, and the answer is 0 either way.
int32_t TQSG2040_DDS_syncIoupdate(DdsBoardRecord* board) {
  if (board->version == TQSG2040_DDS_VERSION_1D) {
    printd("TQSG2040_DDS_syncIoupdate(): _1D\n");
    ioupdate();
  }
  return 0;
}

// Restores the default settings and pulses the reset bit, but does not run the chip drivers'
// set-up again as init does.
int32_t TQSG2040_DDS_reset(DdsBoardRecord* board) {
  TQSG2040_DDS_setDefaultValues(board);
  SRI_setBit(board->outputShiftRegister, kBitReset);
  TQSG2040_DDS_syncIoupdate(board);
  SRI_clearBit(board->outputShiftRegister, kBitReset);
  TQSG2040_DDS_syncIoupdate(board);
  return 0;
}

// ---- tuning ----

uint32_t TQSG2040_DDS_setDivider(DdsBoardRecord* board, tq_freq frequency) {
  const DividerCode* code = chooseDivider(frequency);
  if (!code) {
    SRI_presetChangeByte(board->outputShiftRegister, 0, 0x60, 0x60);
    return 0;
  }
  SRI_presetChangeByte(board->outputShiftRegister, 0, 0x60, code->byte0);
  SRI_presetChangeByte(board->outputShiftRegister, 1, 0x3F, code->byte1);
  board->outputDivider = code->divider;
  return code->divider;
}

int32_t TQSG2040_DDS_enableInputDivider(DdsBoardRecord* board) {
  board->inputDividerEnabled = 1;
  return AD9910_presetInputDividerEnabled(board->ad9910);
}

int32_t TQSG2040_DDS_disableInputDivider(DdsBoardRecord* board) {
  board->inputDividerEnabled = 0;
  return AD9910_presetInputDividerDisabled(board->ad9910);
}

// Both halves of the AD8402 get the same value. The second is written even if the first fails, and
// the first error is the one returned.
int32_t TQSG2040_DDS_setLoopFilterValue(DdsBoardRecord* board, uint32_t value) {
  int32_t result = AD8402_setValueWB1(board->ad8402, value);
  const int32_t second = AD8402_setValueWB2(board->ad8402, value);
  return result != 0 ? result : second;
}

// Works in three stages: calculate all words, pre-tune both DDS chips at low words, then switch
// divider, band and loop filter together with the final words. At 1.3 GHz the divider is 4, the
// VCO 5.2 GHz and fr 1.3 GHz, which is above the 1.2 GHz threshold and keeps the input divider on.
int32_t TQSG2040_DDS_configureSynthesizer(DdsBoardRecord* board, tq_freq f) {
  const SynthesizerLutRecord& lut = board->lut;
  // The loop filter is looked up by the requested frequency, before the low-frequency
  // substitution, while the ratio further down is looked up by the VCO frequency. An empty table
  // gives 0 for both.
  const uint32_t loopFilter = lut.count ? lut.rows[TQSG2040_DDS_LUT_getPoint(&lut, integerPart(f))].loopFilter : 0;
  // A new tuning starts with zero phase offset, so a phase set earlier has to be set again
  // afterwards.
  AD9910_presetPhaseOffsetU16(board->ad9910, 0);
  board->phase = 0.0;
  if (f.integer < kLowFrequency) f = hz(kLowSubstitute);
  board->configuredFrequency = f;

  if (integerPart(f) < board->bandThreshold) {
    SRI_presetClearBit(board->outputShiftRegister, kBitBand);
    board->band = 2;
  } else {
    SRI_presetSetBit(board->outputShiftRegister, kBitBand);
    board->band = 1;
  }
  TQSG2040_DDS_setDivider(board, f);
  // outputDivider is fresh here: after the substitution f is at least 10 MHz, for which setDivider
  // finds a table entry.
  const uint64_t vco = integerPart(f) * board->outputDivider;
  float ratio = lut.count ? lut.rows[TQSG2040_DDS_LUT_getPoint(&lut, vco)].ratio : 0.0f;
  const uint64_t fr = vco >> 2;

  // The table ratio is a float, hence the tolerance around 2. A ratio of 2 puts the AD9910 at
  // exactly half its clock, which is used only without FM, PM and chirp. With one of them on,
  // ratio 3 takes over, so fr = 1 GHz gives about 333 MHz instead of 500 MHz.
  board->ratioNearTwo = ratio > 1.99f && ratio < 2.01f;
  board->div2Allowed = !board->fmEnabled && !board->pmEnabled && !board->chirpEnabled;
  if (board->ratioNearTwo && !board->div2Allowed) {
    ratio = 3.0f;
    board->div2Mode = 0;
  } else {
    board->div2Mode = board->ratioNearTwo;
  }
  board->ddsRatio = ratio;
  const bool divideInput = fr > board->inputDividerThreshold;
  const uint64_t fd = ddsOutput(fr, ratio, board->inputDividerThreshold);

  // The divider is on before the new clock is preset and is released only near the end, so a clock
  // above the threshold is at no point taken undivided here.
  TQSG2040_DDS_enableInputDivider(board);
  const tq_freq clock = hz(static_cast<int64_t>(fr));
  AD9910_presetDDSIn(board->ad9910, &clock);
  // The word is set directly instead of being calculated, which keeps it exact: 2^31 makes 500 MHz
  // from fr = 1 GHz, and 2^30 makes 325 MHz from fr = 1.3 GHz with the divider on.
  if (board->div2Mode) {
    // Half the chip's clock as it will run after the input-divider choice
    // below, so that the word fits the divider the chip ends with.
    board->ad9910->ftw.ftw = (uint64_t{1} << 31) >> (divideInput ? 1 : 0);
  } else {
    const tq_freq out = hz(static_cast<int64_t>(fd));
    AD9910_presetDDSOut(board->ad9910, &out);
    AD9910_calculatePreset(board->ad9910);
  }
  uint64_t ftw9910 = 0, ftw9912 = 0;
  // Keeps both final words now, because the pre-tuning below sends shifted copies before they are
  // needed.
  AD9910_getFtwOnly(board->ad9910, &ftw9910);
  // The AD9912 is tuned to what the AD9910 word really delivers, not to fd, so the rounding of
  // that word does not become a difference between the two chips.
  const tq_freq real = *AD9910_calculateAndGetRealFout(board->ad9910);
  AD9912_presetDDSOut(board->ad9912, &real);
  AD9912_calculatePreset(board->ad9912);
  AD9912_getFtwOnly(board->ad9912, &ftw9912);

  // Pre-tune at an eighth so that the loop pulls in from below.
  const uint64_t pre9910 = ftw9910 >> 3, pre9912 = ftw9912 >> 3;
  AD9910_applyFtwOnly(board->ad9910, &pre9910);
  AD9912_applyFtwOnly(board->ad9912, &pre9912);
  TQCONT_ioupdateTrigger(1);

  // One-shot request from TQSG2040_DDS_testTuneHigh: drives the VCO to its upper end and waits one
  // second, after which the normal sequence brings it back to the wanted frequency.
  if (board->tuneHighRequest) {
    printd("TQSG2040_DDS_configureSynthesizer(): tune high\n");
    board->tuneHighRequest = 0;
    TQSG2040_DDS_tuneVcoHigh(board);
    tqstuff_delay_us(kTuneHighWaitUs);
    printd("TQSG2040_DDS_configureSynthesizer(): tuned by PLL\n");
  }

  // Divider and band bits were only preset until now, so the output path changes after the
  // pre-tuning and not during the calculations.
  SRI_applyPreset(board->outputShiftRegister);
  TQSG2040_DDS_setLoopFilterValue(board, loopFilter);
  if (!divideInput) TQSG2040_DDS_disableInputDivider(board);
  // Full words last; the IO update at the end makes both chips change together.
  AD9910_applyFtwOnly(board->ad9910, &ftw9910);
  AD9912_applyFtwOnly(board->ad9912, &ftw9912);
  return ioupdate();
}

// outputFrequency is stored first because the modulation scaling reads it. Running modulations are
// taken down and set up again around the retuning, since their gain, DAC code or RAM contents
// depend on the ratio of output to DDS frequency.
int32_t TQSG2040_DDS_setFrequency(DdsBoardRecord* board, tq_freq frequency) {
  board->outputFrequency = frequency;
  const int32_t fm = board->fmEnabled, pm = board->pmEnabled;
  if (fm) TQSG2040_DDS_disableFm(board);
  if (pm) TQSG2040_DDS_disablePm(board);
  int32_t result = TQSG2040_DDS_configureSynthesizer(board, frequency);
  if (fm) result = TQSG2040_DDS_enableFm(board);
  if (pm) result = TQSG2040_DDS_enablePm(board);
  return result;
}

int32_t TQSG2040_DDS_ad9910div2allowed(DdsBoardRecord* board) {
  return !board->fmEnabled && !board->pmEnabled && !board->chirpEnabled;
}

// To be called after a change of the FM, PM or chirp flag. It retunes only when the half-clock
// mode has to be entered or left, and such a retuning also clears the phase. There is no
// recursion, as configureSynthesizer does not call back here.
int32_t TQSG2040_DDS_ad9910div2update(DdsBoardRecord* board) {
  board->div2Allowed = TQSG2040_DDS_ad9910div2allowed(board);
  if (board->ratioNearTwo && board->div2Allowed) {
    if (!board->div2Mode) TQSG2040_DDS_configureSynthesizer(board, board->configuredFrequency);
  } else if (board->div2Mode) {
    TQSG2040_DDS_configureSynthesizer(board, board->configuredFrequency);
  }
  return 0;
}

int32_t TQSG2040_DDS_testTuneHigh(DdsBoardRecord* board) {
  board->tuneHighRequest = 1;
  TQSG2040_DDS_configureSynthesizer(board, board->configuredFrequency);
  board->tuneHighRequest = 0;
  return 0;
}

// Takes note of a changed output frequency without retuning the synthesizer. Only the modulations
// are restarted, because deviation and sensitivity are scaled by output / DDS frequency. An equal
// frequency returns early and spares them the interruption.
int32_t TQSG2040_DDS_setDeviceOutputFrequency(DdsBoardRecord* board, tq_freq frequency) {
  if (tqfreqCompare(&frequency, &board->outputFrequency) == 0) return 0;
  board->outputFrequency = frequency;
  if (board->fmEnabled) {
    TQSG2040_DDS_disableFm(board);
    TQSG2040_DDS_enableFm(board);
  }
  if (board->pmEnabled) {
    TQSG2040_DDS_disablePm(board);
    TQSG2040_DDS_enablePm(board);
  }
  return 0;
}

// ---- power ----

int32_t TQSG2040_DDS_powerUp(DdsBoardRecord* board) {
  if (board->fmEnabled) TQSG2040_DDS_enableFm(board);
  if (board->referenceSource == 0) TQSG2040_DDS_enableExtRef(board);
  AD9912_powerUp(board->ad9912);
  AD9910_powerUp(board->ad9910);
  // Runs after both DDS chips are powered so that the words reach working chips. It also restarts
  // the modulations that were on.
  const int32_t result = TQSG2040_DDS_setFrequency(board, board->configuredFrequency);
  if (board->fmEnabled && board->fmSource == TQSG2040_DDS_SOURCE_EXTERNAL) return TQSG2040_DDS_enableFmExt(board);
  return result;
}

// The modulation flags stay set, which is how TQSG2040_DDS_powerUp knows what to restore.
int32_t TQSG2040_DDS_powerDown(DdsBoardRecord* board) {
  SRI_clearBit(board->outputShiftRegister, kBitFmPath1);
  AD9912_powerDown(board->ad9912);
  AD9910_powerDown(board->ad9910);
  return ioupdate();
}

// The ADF4153 is powered only while the external reference is selected. referenceSource is 1 for
// internal and 0 for external.
int32_t TQSG2040_DDS_disableExtRef(DdsBoardRecord* board) {
  board->referenceSource = 1;
  SRI_setBit(board->outputShiftRegister, kBitInternalRef);
  TQSG2040_DDS_syncIoupdate(board);
  return ADF4153_powerDown(board->adf4153);
}

int32_t TQSG2040_DDS_enableExtRef(DdsBoardRecord* board) {
  board->referenceSource = 0;
  SRI_clearBit(board->outputShiftRegister, kBitInternalRef);
  TQSG2040_DDS_syncIoupdate(board);
  return ADF4153_powerUp(board->adf4153);
}

int32_t TQSG2040_DDS_loadSynthesizerLut(DdsBoardRecord* board, const char* path, uint32_t* count) {
  const int32_t result = TQSG2040_DDS_LUT_load(&board->lut, path);
  // The count is handed over even when loading fails, and a null pointer skips it.
  if (count) *count = board->lut.count;
  return result;
}

int32_t TQSG2040_DDS_printInfo(DdsBoardRecord* board) {
  static const char* const kNames[] = {"TQSG2040_DDS_1B", "TQSG2040_DDS_1C", "TQSG2040_DDS_1D"};
  // The version indexes the name table, so a value beyond _1D prints no name line.
  if (board->version <= TQSG2040_DDS_VERSION_1D) std::printf("%s: %p\n", kNames[board->version], static_cast<void*>(board));
  std::printf("\tcontains: \n");
  std::printf("\t\tshift register: %p\n", static_cast<void*>(board->outputShiftRegister));
  std::printf("\t\tshift register: %p\n", static_cast<void*>(board->inputShiftRegister));
  std::printf("\t\tAD9910: %p\n", static_cast<void*>(board->ad9910));
  std::printf("\t\tAD9912: %p\n", static_cast<void*>(board->ad9912));
  std::printf("\t\tAD5432: %p\n", static_cast<void*>(board->ad5432));
  std::printf("\t\tADF4153: %p\n", static_cast<void*>(board->adf4153));
  std::printf("\t\tAD5640: %p\n", static_cast<void*>(board->ad5640));
  std::printf("\n");
  SRI_printInfo(board->outputShiftRegister);
  SRO_printInfo(board->inputShiftRegister);
  AD9910_printInfo(board->ad9910);
  AD9912_printInfo(board->ad9912);
  AD5432_printInfo(board->ad5432);
  ADF4153_printInfo(board->adf4153);
  return AD5640_printInfo(board->ad5640);
}

// ---- references and outputs ----

int32_t TQSG2040_DDS_setReferenceTuning(DdsBoardRecord* board, uint32_t value) {
  // The AD5640 takes 14 data bits and keeps its power-down mode in the two bits above them;
  // limiting the value to 16383 leaves those at 0.
  if (value > kRefTuningMax) value = kRefTuningMax;
  AD5640_setValue(board->ad5640, value);
  board->referenceTuning = value;
  return 0;
}
uint32_t TQSG2040_DDS_getReferenceTuning(DdsBoardRecord* board) { return board->referenceTuning; }
int32_t TQSG2040_DDS_isReferenceSourceExternal(DdsBoardRecord* board) { return board->referenceSource == 0; }
int32_t TQSG2040_DDS_isReferenceSourceInternal(DdsBoardRecord* board) { return board->referenceSource == 1; }
int32_t TQSG2040_DDS_isReferenceOutputEnabled(DdsBoardRecord* board) { return board->referenceOutputEnabled; }

int32_t TQSG2040_DDS_enableReferenceOutput(DdsBoardRecord* board) {
  board->referenceOutputEnabled = 1;
  SRI_setBit(board->outputShiftRegister, kBitRefOut);
  TQSG2040_DDS_syncIoupdate(board);
  return 0;
}

int32_t TQSG2040_DDS_disableReferenceOutput(DdsBoardRecord* board) {
  board->referenceOutputEnabled = 0;
  SRI_clearBit(board->outputShiftRegister, kBitRefOut);
  TQSG2040_DDS_syncIoupdate(board);
  return 0;
}

// The answer points into the record, and referenceFrequency is rewritten by the next call here or
// to setReferenceFrequency. Copy it to keep it.
const tq_freq* TQSG2040_DDS_getReferenceFrequency(DdsBoardRecord* board) {
  tqfreqMultiplyByInt32(&board->referenceFrequency, ADF4153_getPLLRef(board->adf4153), board->referenceMultiplier);
  return &board->referenceFrequency;
}

// Leaves the divided value in referenceFrequency: with multiplier 8, 10 MHz is stored and sent as
// 1.25 MHz. Read the undivided value back through getReferenceFrequency.
int32_t TQSG2040_DDS_setReferenceFrequency(DdsBoardRecord* board, tq_freq frequency) {
  tqfreqDivideByInt32(&board->referenceFrequency, &frequency, static_cast<int32_t>(board->referenceMultiplier));
  ADF4153_setPLLRef(board->adf4153, board->referenceFrequency);
  return 0;
}

namespace {
// Higher and lower share one result field, so the second call overwrites what the first pointer
// shows.
const tq_freq* nextReference(DdsBoardRecord* board, bool higher) {
  tq_freq lower{}, upper{};
  ADF4153_getNextFref(board->adf4153, &lower, &upper);
  tqfreqMultiplyByInt32(&board->referenceFrequencyStep, higher ? &upper : &lower, board->referenceMultiplier);
  return &board->referenceFrequencyStep;
}
}  // namespace

const tq_freq* TQSG2040_DDS_getReferenceFrequencyHigher(DdsBoardRecord* board) { return nextReference(board, true); }
const tq_freq* TQSG2040_DDS_getReferenceFrequencyLower(DdsBoardRecord* board) { return nextReference(board, false); }

// Makes a small change move at least one step of the ADF4153. If 10 MHz is set and the next step
// up is 12.5 MHz, asking for 11 MHz sets 12.5 MHz, while 20 MHz is passed on unchanged. Downwards
// works the same way.
int32_t TQSG2040_DDS_setReferenceFrequencyJump(DdsBoardRecord* board, tq_freq frequency) {
  const tq_freq current = *TQSG2040_DDS_getReferenceFrequency(board);
  const int order = tqfreqCompare(&frequency, &current);
  tq_freq target = frequency;
  if (order > 0) {
    const tq_freq next = *TQSG2040_DDS_getReferenceFrequencyHigher(board);
    if (tqfreqCompare(&frequency, &next) < 0) target = next;
  } else if (order < 0) {
    const tq_freq next = *TQSG2040_DDS_getReferenceFrequencyLower(board);
    if (tqfreqCompare(&frequency, &next) > 0) target = next;
  }
  return TQSG2040_DDS_setReferenceFrequency(board, target);
}

int32_t TQSG2040_DDS_setMuxout(DdsBoardRecord* board, uint32_t value) { return ADF4153_setMux(board->adf4153, value); }
int32_t TQSG2040_DDS_setFMGain(DdsBoardRecord* board, uint32_t gain) { return AD9910_setFMGain(board->ad9910, gain); }

// Changes the AD9912 alone and takes effect at once; the AD9910 keeps its word.
int32_t TQSG2040_DDS_setFtw(DdsBoardRecord* board, uint64_t ftw) {
  AD9912_setFtw(board->ad9912, ftw);
  ioupdate();
  return 0;
}

int32_t TQSG2040_DDS_setDDSOut(DdsBoardRecord* board, tq_freq frequency) {
  const int32_t result = AD9910_setDDSOut(board->ad9910, frequency);
  const int32_t second = AD9912_setDDSOut(board->ad9912, frequency);
  return result != 0 ? result : second;
}

const double* TQSG2040_DDS_getPhase(DdsBoardRecord* board) { return &board->phase; }

namespace {
// Brings any angle into 0 up to but not including two pi. Adding two pi to a tiny negative angle
// can round to exactly two pi, which the last line turns into 0. Infinite and NaN angles give 0.
double reduceAngle(double a) {
  if (!std::isfinite(a)) return 0.0;
  a = std::fmod(a, kTwoPi);
  if (a < 0.0) a += kTwoPi;
  return a < kTwoPi ? a : 0.0;
}
// Sixteen bits for a full turn: pi gives 32768. The upper limit keeps the conversion in range.
uint16_t phaseWord(double a) {
  const double w = reduceAngle(a) * 65536.0 / kTwoPi;
  return w >= 65535.0 ? 65535 : static_cast<uint16_t>(w);
}
}  // namespace

int32_t TQSG2040_DDS_setPhase(DdsBoardRecord* board, double radians) {
  // Also ensures that the division by the output frequency below is not by zero.
  if (board->outputFrequency.integer < kPhaseMinOutput) return SCPI_ERROR_SETTINGS_CONFLICT;
  const double angle = reduceAngle(radians);
  // A phase at the AD9910 appears at the output multiplied by output / DDS frequency, so the
  // wanted angle is scaled down by the inverse. With 250 MHz for 1 GHz, pi at the output needs
  // pi/4 at the chip.
  const double scale =
      static_cast<double>(integerPart(board->ad9910->ftw.f_out)) / static_cast<double>(board->outputFrequency.integer);
  double at = board->phase * scale;
  const double to = angle * scale;
  // The chip moves at most 30 degrees per update. The pi/4 of that example takes two updates, pi/6
  // and then pi/12. The walk covers the plain difference and does not look for a shorter way round
  // the circle.
  const double step = kTwoPi / 12.0;
  // Bounded: |to - at| / step steps at most.
  while (std::fabs(to - at) > 0.0) {
    const double delta = to - at;
    at = std::fabs(delta) > step ? at + (delta > 0 ? step : -step) : to;
    AD9910_setPhaseOffsetU16(board->ad9910, phaseWord(at));
    ioupdate();
  }
  board->phase = angle;
  return 0;
}

uint32_t TQSG2040_DDS_getLutPoint(DdsBoardRecord* board, tq_freq frequency) {
  return TQSG2040_DDS_LUT_getPoint(&board->lut, integerPart(frequency));
}

// Appends the lowest whole frequency of each divider from 1 to 256, nine entries: 3,000,000,000,
// 1,500,000,000 and so on down to 11,718,750 Hz. If the list fills up, *count stays as it was,
// although some entries may have been written.
int32_t TQSG2040_DDS_getFrequencyBands(DdsBoardRecord*, tq_freq* list, uint32_t capacity, uint32_t* count) {
  uint32_t at = *count;
  for (int64_t d = 1; d <= 256; d *= 2) {
    if (at >= capacity) return SCPI_ERROR_OUT_OF_MEMORY;
    list[at++] = hz((kVcoMin + d) / d);
  }
  *count = at;
  return 0;
}

// Repeats the clock calculation of configureSynthesizer without touching the board, so both must
// use the same limits and substitution. 1.3 GHz gives a 1.3 GHz reference with the input divider
// on.
int32_t TQSG2040_DDS_getRfDdsConfiguration(DdsBoardRecord* board, tq_freq frequency, tq_freq* reference,
                                           int32_t* inputDivider) {
  if (frequency.integer < kLowFrequency) frequency = hz(kLowSubstitute);
  const DividerCode* code = chooseDivider(frequency);
  const uint64_t fr = integerPart(frequency) * (code ? code->divider : 1) / 4;
  *reference = hz(static_cast<int64_t>(fr));
  *inputDivider = fr > board->inputDividerThreshold;
  return 0;
}

const tq_time* TQSG2040_DDS_getChirpTimebaseClosest(DdsBoardRecord* board, tq_freq frequency, tq_time time) {
  tq_freq reference{};
  int32_t divider = 0;
  TQSG2040_DDS_getRfDdsConfiguration(board, frequency, &reference, &divider);
  board->chirpTimebase = AD9910_getChirpTimebaseClosest(board->ad9910, &reference, divider, &time);
  return &board->chirpTimebase;
}

// The flag goes first so that the update can leave the half-clock mode before the ramp generator
// starts.
int32_t TQSG2040_DDS_enableChirp(DdsBoardRecord* board, ChirpConfigRecord* chirp) {
  board->chirpEnabled = 1;
  TQSG2040_DDS_ad9910div2update(board);
  return AD9910_enableChirp(board->ad9910, chirp);
}

int32_t TQSG2040_DDS_disableChirp(DdsBoardRecord* board) {
  AD9910_disableDrg(board->ad9910);
  ioupdate();
  board->chirpEnabled = 0;
  return 0;
}

// ---- FM and PM ----

int32_t TQSG2040_DDS_enableFm(DdsBoardRecord* board) {
  const bool external = board->fmSource == TQSG2040_DDS_SOURCE_EXTERNAL;
  const int32_t result = external ? TQSG2040_DDS_enableFmExt(board) : TQSG2040_DDS_enableFmInt(board);
  if (result != 0) return result;
  // Passing on a DC sensitivity that is already rounded selects the same gain again: 1.5 times the
  // step exceeds it, 1.5 times the next lower step is only 0.75 of it.
  if (external && board->fmCoupling == TQSG2040_DDS_COUPLING_DC)
    TQSG2040_DDS_setFmSensitivity(board, board->fmSensitivity);
  return 0;
}

int32_t TQSG2040_DDS_disableFm(DdsBoardRecord* board) {
  if (!board->fmEnabled) return 0;
  return board->fmSource == TQSG2040_DDS_SOURCE_EXTERNAL ? TQSG2040_DDS_disableFmExt(board)
                                                         : TQSG2040_DDS_disableFmInt(board);
}

// Starts FM with the input held and a nominal offset, then replaces the offset by a measured zero:
// at once on _1D boards, after TQSG2040_DDS_FM_ZERO_DELAY_US on the others. The flag is set first
// so that a half-clock tuning is left before the port is opened.
int32_t TQSG2040_DDS_enableFmExt(DdsBoardRecord* board) {
  board->fmEnabled = 1;
  TQSG2040_DDS_ad9910div2update(board);
  SRI_setBit(board->outputShiftRegister, kBitFmPath1);
  SRI_clearBit(board->outputShiftRegister, kBitFmPath0);
  SRI_setBit(board->outputShiftRegister, kBitFmHold);
  ioupdate();
  AD9910_enableParPort(board->ad9910);
  AD9910_setFTWoffset(board->ad9910, kFmOffsetHold);
  // Uses the requested value, since the gain found for it may differ after a retuning.
  TQSG2040_DDS_setFmSensitivity(board, board->fmSensitivityRequested);
  ioupdate();
  if (board->version == TQSG2040_DDS_VERSION_1D) {
    TQSG2040_DDS_enableFmExtDeferred(board);
    return 0;
  }
  const int32_t queued =
      tqstuff_deferredCall(deferredZero, reinterpret_cast<uintptr_t>(board), TQSG2040_DDS_FM_ZERO_DELAY_US);
  if (queued != 0) {
    // FM stays on with the held input and the hold offset until the next
    // switch-on; the caller learns that its zero was not measured.
    printd("TQSG2040_DDS_enableFmExt(): FM zero measurement not queued (%d)\n", static_cast<int>(queued));
    return queued;
  }
  return 0;
}

void TQSG2040_DDS_enableFmExtDeferred(DdsBoardRecord* board) {
  // During the delay FM may have been switched off or changed to the internal source; the measured
  // offset would then be written over a different setting.
  if (!board->fmEnabled || board->fmSource != TQSG2040_DDS_SOURCE_EXTERNAL) return;
  const uint16_t adc = TQSG2040_DDS_getFmAdcValue(board);
  board->fmAdcOffset = adc;
  // The input is still held while the zero is measured. The offset goes in before the hold is
  // released, and the update follows both.
  AD9910_setFTWoffset(board->ad9910, kFmOffsetZero + adc);
  SRI_clearBit(board->outputShiftRegister, kBitFmHold);
  ioupdate();
}

uint16_t TQSG2040_DDS_getFmAdcValue(DdsBoardRecord* board) {
  SRO_readValue(board->inputShiftRegister);
  uint32_t accepted = 0, discarded = 0;
  uint64_t sum = 0;
  while (accepted < kFmAdcReadings) {
    // A stopped run is being abandoned: the readings so far give its zero, and
    // the rest (a wait task each from a thread that is not real-time) would
    // hold the stop up for a second or more.
    if (accepted > 0 && tqstop_requested() != 0) break;
    tqstuff_delay_us(10);
    // The 14-bit reading starts at bit 1 of the register.
    const uint32_t v = static_cast<uint32_t>(SRO_getValue64(board->inputShiftRegister) >> 1) & 0x3FFF;
    // Outliers are dropped until 500 have been discarded. From then on every reading counts, so
    // the loop ends after 1000 readings at most even if the input never settles.
    if ((v < kFmAdcLow || v > kFmAdcHigh) && discarded < kFmAdcReadings) {
      ++discarded;
      continue;
    }
    sum += v;
    ++accepted;
  }
  // Mean rounded to nearest: a sum of 4,096,300 over 500 readings gives 8193. At least one reading
  // has been accepted, so the divisor is not 0.
  return static_cast<uint16_t>((sum + accepted / 2) / accepted);
}

// The port is closed and the offset removed before the update, which may retune to the half-clock
// mode now that the flag is off.
int32_t TQSG2040_DDS_disableFmExt(DdsBoardRecord* board) {
  board->fmEnabled = 0;
  SRI_clearBit(board->outputShiftRegister, kBitFmPath1);
  AD9910_disableParPort(board->ad9910);
  AD9910_setFTWoffset(board->ad9910, 0);
  TQSG2040_DDS_ad9910div2update(board);
  return 0;
}

// Deviation at the output for an AD9910 FM gain of 2^gain; a negative gain asks for the range of
// the whole tuning word. With 1 GHz out, 250 MHz from the DDS and a 1 GHz clock, gain 0 gives 4 x
// 1 GHz / 262144, about 15,259 Hz. The input divider halves this because the chip's clock is
// halved.
float TQSG2040_DDS_calcMaxFmDeviation(DdsBoardRecord* board, int32_t gain) {
  const float out = static_cast<float>(board->outputFrequency.integer);
  const float dds = static_cast<float>(board->ad9910->ftw.f_out.integer);
  const float clock = static_cast<float>(board->ad9910->ftw.f_in.integer);
  // Before the first configuration the AD9910 has no output: no deviation.
  if (!(dds > 0.0f)) return 0.0f;
  const float factor = gain < 0 ? 262144.0f : std::ldexp(1.0f, gain);
  float deviation = out / dds * factor * clock * (1.0f / 262144.0f);
  if (board->ad9910->inputDivider) deviation *= 0.5f;
  return deviation;
}

float TQSG2040_DDS_calcDcFmSensitivity(DdsBoardRecord* board, int32_t gain) {
  return TQSG2040_DDS_calcMaxFmDeviation(board, gain) * (board->version != TQSG2040_DDS_VERSION_1B ? 0.1f : 0.5f);
}

float TQSG2040_DDS_calcAcFmSensitivity(DdsBoardRecord* board, int32_t gain) {
  return TQSG2040_DDS_calcMaxFmDeviation(board, gain) * 3.77775f;
}

// Maps 0 to 1 onto the 10-bit code with rounding, so 0.5 gives 512. Larger values give 1023;
// negative ones and NaN give 0. PM uses the same DAC.
int32_t TQSG2040_DDS_setFmSensitivityDac(DdsBoardRecord* board, float value) {
  printd("TQSG2040_DDS_setFmSensitivityDac(): %f\n", static_cast<double>(value));
  uint32_t code = 0;
  if (value > 0.0f) {
    const float x = value * 1023.0f + 0.5f;
    code = x < 1023.0f ? static_cast<uint32_t>(x) : 1023u;
  }
  printd("TQSG2040_DDS_setFmSensitivityDac(): %u raw\n", code);
  return AD5432_setValue(board->ad5432, code);
}

int32_t TQSG2040_DDS_setFmSensitivity(DdsBoardRecord* board, double s) {
  board->fmSensitivity = s;
  board->fmSensitivityRequested = s;
  // AC coupling combines a coarse gain with the DAC as fine setting. The lowest gain is taken at
  // which a tenth of the range exceeds s. With 15,259 Hz at gain 0 the range is about 57,644, so s
  // = 1000 keeps gain 0 and code 18, and s = 10,000 needs gain 1 and code 89. Gain 15 is the last
  // resort. While FM is off the value is only stored.
  if (board->fmCoupling == TQSG2040_DDS_COUPLING_AC) {
    if (!board->fmEnabled) return 0;
    int32_t g = 0;
    while (g < 15 && !(0.1 * TQSG2040_DDS_calcAcFmSensitivity(board, g) > s)) ++g;
    AD9910_setFMGain(board->ad9910, static_cast<uint32_t>(g));
    const float ac = TQSG2040_DDS_calcAcFmSensitivity(board, g);
    TQSG2040_DDS_setFmSensitivityDac(board, ac > 0.0f ? static_cast<float>(s / ac) : 0.0f);
    return 0;
  }
  // DC coupling has the gain alone, so sensitivities come in factors of two. With steps of 1526
  // and 3052 Hz/V, a request for 2000 gives 1526 and one for 2500 gives 3052. fmSensitivity then
  // holds the step in force, not the request.
  int32_t g = 0;
  while (g < 15 && !(1.5 * TQSG2040_DDS_calcDcFmSensitivity(board, g) > s)) ++g;
  AD9910_setFMGain(board->ad9910, static_cast<uint32_t>(g));
  board->fmSensitivity = TQSG2040_DDS_calcDcFmSensitivity(board, g);
  return 0;
}

int32_t TQSG2040_DDS_setFmCouplingDc(DdsBoardRecord* board) {
  board->fmCoupling = TQSG2040_DDS_COUPLING_DC;
  SRI_setBit(board->outputShiftRegister, kBitFmDc);
  // The two couplings scale differently, so the gain has to be chosen anew.
  TQSG2040_DDS_setFmSensitivity(board, board->fmSensitivity);
  return 0;
}

int32_t TQSG2040_DDS_setFmCouplingAc(DdsBoardRecord* board) {
  board->fmCoupling = TQSG2040_DDS_COUPLING_AC;
  SRI_clearBit(board->outputShiftRegister, kBitFmDc);
  return 0;
}

int32_t TQSG2040_DDS_setFmSourceExternal(DdsBoardRecord* board) {
  // A running modulation is moved over: the old source is stopped before fmSource changes and the
  // new one started after it. When FM is off only the choice is stored. The other source setters
  // follow the same pattern.
  const bool was = board->fmEnabled && board->fmSource != TQSG2040_DDS_SOURCE_EXTERNAL;
  if (was) TQSG2040_DDS_disableFmInt(board);
  board->fmSource = TQSG2040_DDS_SOURCE_EXTERNAL;
  if (was) TQSG2040_DDS_enableFmExt(board);
  return 0;
}

int32_t TQSG2040_DDS_setFmSourceInternal(DdsBoardRecord* board) {
  const bool was = board->fmEnabled && board->fmSource != TQSG2040_DDS_SOURCE_INTERNAL;
  if (was) TQSG2040_DDS_disableFmExt(board);
  board->fmSource = TQSG2040_DDS_SOURCE_INTERNAL;
  if (was) TQSG2040_DDS_enableFmInt(board);
  return 0;
}

double TQSG2040_DDS_getFmSensitivityMin(DdsBoardRecord* board) {
  return board->fmCoupling == TQSG2040_DDS_COUPLING_DC ? TQSG2040_DDS_calcDcFmSensitivity(board, 0) : 0.0;
}

// For DC coupling the answer is a value the gain can really produce: the highest step not above
// 900 MHz/V. AC coupling can be set finely, so its range is simply cut at that limit.
double TQSG2040_DDS_getFmSensitivityMax(DdsBoardRecord* board) {
  constexpr double kLimit = 900'000'000.0;
  if (board->fmCoupling == TQSG2040_DDS_COUPLING_DC) {
    for (int32_t g = 15; g >= 0; --g) {
      const double s = TQSG2040_DDS_calcDcFmSensitivity(board, g);
      if (!(s > kLimit)) return s;
    }
    return TQSG2040_DDS_calcDcFmSensitivity(board, 0);
  }
  const double s = TQSG2040_DDS_calcAcFmSensitivity(board, 15);
  return s < kLimit ? s : kLimit;
}

int32_t TQSG2040_DDS_isFmEnabled(DdsBoardRecord* board) { return board->fmEnabled; }
int32_t TQSG2040_DDS_isFmSourceExternal(DdsBoardRecord* board) { return board->fmSource == 1; }
int32_t TQSG2040_DDS_isFmSourceInternal(DdsBoardRecord* board) { return board->fmSource == 0; }
int32_t TQSG2040_DDS_isFmCouplingDc(DdsBoardRecord* board) { return board->fmCoupling == 1; }
int32_t TQSG2040_DDS_isFmCouplingAc(DdsBoardRecord* board) { return board->fmCoupling == 0; }
double TQSG2040_DDS_getFmSensitivity(DdsBoardRecord* board) { return board->fmSensitivity; }
double TQSG2040_DDS_getFmDeviation(DdsBoardRecord* board) { return board->fmDeviation; }
double TQSG2040_DDS_getFmInternalFrequency(DdsBoardRecord* board) { return board->fmInternalFrequency; }
int32_t TQSG2040_DDS_isFmInternalShape(DdsBoardRecord* board, uint32_t shape) { return board->fmShape == shape; }

namespace {

// Stores one setting of a modulation, then rebuilds that modulation's
// internal source when it runs (update: TQSG2040_DDS_updateFmInt or _PmInt).
template <class T>
int32_t setModulationValue(DdsBoardRecord* board, T DdsBoardRecord::*field, T value,
                           int32_t (*update)(DdsBoardRecord*)) {
  board->*field = value;
  update(board);
  return 0;
}

int32_t setModulationShape(DdsBoardRecord* board, uint32_t DdsBoardRecord::*field, uint32_t shape,
                           int32_t (*update)(DdsBoardRecord*)) {
  // Ramp down is the highest shape number. Anything above it is refused before it is stored, so
  // the running waveform stays untouched.
  if (shape > TQSG2040_DDS_SHAPE_RAMPDOWN) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  return setModulationValue(board, field, shape, update);
}

}  // namespace

// The RAM holds finished samples, so a new setting becomes audible only by stopping and refilling
// it. With FM off or external, nothing is done and the stored value waits for the next switch-on.
int32_t TQSG2040_DDS_updateFmInt(DdsBoardRecord* board) {
  if (board->fmSource != TQSG2040_DDS_SOURCE_INTERNAL || !board->fmEnabled) return 0;
  TQSG2040_DDS_disableFmInt(board);
  return TQSG2040_DDS_enableFmInt(board);
}

int32_t TQSG2040_DDS_setFmDeviation(DdsBoardRecord* board, double hzValue) {
  return setModulationValue(board, &DdsBoardRecord::fmDeviation, hzValue, TQSG2040_DDS_updateFmInt);
}

int32_t TQSG2040_DDS_setFmInternalFrequency(DdsBoardRecord* board, double hzValue) {
  return setModulationValue(board, &DdsBoardRecord::fmInternalFrequency, hzValue, TQSG2040_DDS_updateFmInt);
}

int32_t TQSG2040_DDS_setFmInternalShape(DdsBoardRecord* board, uint32_t shape) {
  return setModulationShape(board, &DdsBoardRecord::fmShape, shape, TQSG2040_DDS_updateFmInt);
}

int32_t TQSG2040_DDS_enableFmInt(DdsBoardRecord* board) {
  board->fmEnabled = 1;
  // Has to precede the RAM filling: the samples are centred on the carrier's tuning word and
  // scaled by the clock, and both may change here.
  TQSG2040_DDS_ad9910div2update(board);
  TQSG2040_DDS_writeModulationRam(board, 0);
  AD9910_enableRamModeFtw(board->ad9910);
  return 0;
}

int32_t TQSG2040_DDS_disableFmInt(DdsBoardRecord* board) {
  board->fmEnabled = 0;
  AD9910_disableRamMode(board->ad9910);
  TQSG2040_DDS_ad9910div2update(board);
  return 0;
}

int32_t TQSG2040_DDS_enablePm(DdsBoardRecord* board) {
  // FM and PM share the parallel port, the sensitivity DAC and the RAM, so PM does not start while
  // FM is on.
  if (board->fmEnabled) return SCPI_ERROR_SETTINGS_CONFLICT;
  return board->pmSource == TQSG2040_DDS_SOURCE_EXTERNAL ? TQSG2040_DDS_enablePmExt(board)
                                                         : TQSG2040_DDS_enablePmInt(board);
}

int32_t TQSG2040_DDS_disablePm(DdsBoardRecord* board) {
  if (!board->pmEnabled) return 0;
  return board->pmSource == TQSG2040_DDS_SOURCE_EXTERNAL ? TQSG2040_DDS_disablePmExt(board)
                                                         : TQSG2040_DDS_disablePmInt(board);
}

// PM is selected by both path bits, FM by path bit 1 alone. PM has no zero measurement, so the
// offset is 0 and the input hold is released straight away.
int32_t TQSG2040_DDS_enablePmExt(DdsBoardRecord* board) {
  board->pmEnabled = 1;
  TQSG2040_DDS_ad9910div2update(board);
  SRI_setBit(board->outputShiftRegister, kBitFmPath1);
  SRI_setBit(board->outputShiftRegister, kBitFmPath0);
  AD9910_enableParPort(board->ad9910);
  AD9910_setFTWoffset(board->ad9910, 0);
  SRI_clearBit(board->outputShiftRegister, kBitFmHold);
  TQSG2040_DDS_setPmSensitivity(board, board->pmSensitivity);
  ioupdate();
  return 0;
}

int32_t TQSG2040_DDS_disablePmExt(DdsBoardRecord* board) {
  board->pmEnabled = 0;
  SRI_clearBit(board->outputShiftRegister, kBitFmPath1);
  AD9910_disableParPort(board->ad9910);
  // Comes after the port is closed and the flag cleared, so a return to the half-clock mode
  // happens without modulation.
  TQSG2040_DDS_ad9910div2update(board);
  return 0;
}

int32_t TQSG2040_DDS_enablePmInt(DdsBoardRecord* board) {
  board->pmEnabled = 1;
  TQSG2040_DDS_ad9910div2update(board);
  // Written after the possible retuning, because the samples depend on the DDS frequency in force.
  // RAM mode starts once they are in place.
  TQSG2040_DDS_writeModulationRam(board, 1);
  AD9910_enableRamModePow(board->ad9910);
  return 0;
}

int32_t TQSG2040_DDS_disablePmInt(DdsBoardRecord* board) {
  board->pmEnabled = 0;
  AD9910_disableRamMode(board->ad9910);
  TQSG2040_DDS_ad9910div2update(board);
  return 0;
}

int32_t TQSG2040_DDS_setPmSourceExternal(DdsBoardRecord* board) {
  const bool was = board->pmEnabled && board->pmSource != TQSG2040_DDS_SOURCE_EXTERNAL;
  if (was) TQSG2040_DDS_disablePmInt(board);
  board->pmSource = TQSG2040_DDS_SOURCE_EXTERNAL;
  if (was) TQSG2040_DDS_enablePmExt(board);
  return 0;
}

int32_t TQSG2040_DDS_setPmSourceInternal(DdsBoardRecord* board) {
  const bool was = board->pmEnabled && board->pmSource != TQSG2040_DDS_SOURCE_INTERNAL;
  if (was) TQSG2040_DDS_disablePmExt(board);
  board->pmSource = TQSG2040_DDS_SOURCE_INTERNAL;
  if (was) TQSG2040_DDS_enablePmInt(board);
  return 0;
}

int32_t TQSG2040_DDS_isPmEnabled(DdsBoardRecord* board) { return board->pmEnabled; }
int32_t TQSG2040_DDS_isPmSourceExternal(DdsBoardRecord* board) { return board->pmSource == 1; }
int32_t TQSG2040_DDS_isPmSourceInternal(DdsBoardRecord* board) { return board->pmSource == 0; }
double TQSG2040_DDS_getPmDeviation(DdsBoardRecord* board) { return board->pmDeviation; }
double TQSG2040_DDS_getPmInternalFrequency(DdsBoardRecord* board) { return board->pmInternalFrequency; }
double TQSG2040_DDS_getPmSensitivity(DdsBoardRecord* board) { return board->pmSensitivity; }
double TQSG2040_DDS_getPmSensitivityMin(DdsBoardRecord*) { return 0.0; }
int32_t TQSG2040_DDS_isPmInternalShape(DdsBoardRecord* board, uint32_t shape) { return board->pmShape == shape; }

int32_t TQSG2040_DDS_updatePmInt(DdsBoardRecord* board) {
  if (board->pmSource != TQSG2040_DDS_SOURCE_INTERNAL || !board->pmEnabled) return 0;
  TQSG2040_DDS_disablePmInt(board);
  return TQSG2040_DDS_enablePmInt(board);
}

int32_t TQSG2040_DDS_setPmDeviation(DdsBoardRecord* board, double radians) {
  return setModulationValue(board, &DdsBoardRecord::pmDeviation, radians, TQSG2040_DDS_updatePmInt);
}

int32_t TQSG2040_DDS_setPmInternalFrequency(DdsBoardRecord* board, double hzValue) {
  return setModulationValue(board, &DdsBoardRecord::pmInternalFrequency, hzValue, TQSG2040_DDS_updatePmInt);
}

int32_t TQSG2040_DDS_setPmInternalShape(DdsBoardRecord* board, uint32_t shape) {
  return setModulationShape(board, &DdsBoardRecord::pmShape, shape, TQSG2040_DDS_updatePmInt);
}

// A full turn at the AD9910 seen at the output: with 1 GHz from 250 MHz it is 4 x two pi, about
// 25.13 rad.
float TQSG2040_DDS_calcMaxPmDeviation(DdsBoardRecord* board) {
  const float dds = static_cast<float>(board->ad9910->ftw.f_out.integer);
  if (!(dds > 0.0f)) return 0.0f;
  return 6.2831853f * static_cast<float>(board->outputFrequency.integer) / dds;
}

float TQSG2040_DDS_calcAcPmSensitivity(DdsBoardRecord* board) {
  return TQSG2040_DDS_calcMaxPmDeviation(board) * 3.77775f;
}

double TQSG2040_DDS_getPmSensitivityMax(DdsBoardRecord* board) { return TQSG2040_DDS_calcMaxPmDeviation(board) * 0.25f; }

// While PM is off the value is only kept; enablePmExt passes it in again once the flag is set.
// With an output four times the DDS frequency, full scale is about 23.74 rad, so 2.4048 rad gives
// DAC code 104.
int32_t TQSG2040_DDS_setPmSensitivity(DdsBoardRecord* board, double value) {
  board->pmSensitivity = value;
  if (!board->pmEnabled) return 0;
  const float full = TQSG2040_DDS_calcAcPmSensitivity(board) * 0.25f;
  TQSG2040_DDS_setFmSensitivityDac(board, full > 0.0f ? static_cast<float>(value / full) : 0.0f);
  return 0;
}

int32_t TQSG2040_DDS_setFmPmFtwOffset(DdsBoardRecord* board, uint64_t offset) {
  AD9910_setFTWoffset(board->ad9910, offset);
  ioupdate();
  return 0;
}

namespace {
// Saturating conversion to the 64-bit word (NaN gives 0).
int64_t toWord(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2233720368547748e18) return INT64_MAX;
  if (v <= -9.2233720368547748e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}
}  // namespace

// Fills the AD9910 RAM with one waveform: tuning words for FM, phase words for PM (mode 1). It
// reads the clock, tuning word and output frequency of the current setting, so a later retuning
// makes the contents stale and they must be written again.
int32_t TQSG2040_DDS_writeModulationRam(DdsBoardRecord* board, uint32_t mode) {
  static constexpr uint32_t kSamplesMax = 1024;
  uint32_t words[kSamplesMax];
  double clock = static_cast<double>(board->ad9910->ftw.f_in.integer);
  if (board->ad9910->inputDivider) clock *= 0.5;
  const bool pm = mode == 1;
  const uint32_t shape = pm ? board->pmShape : board->fmShape;
  const double fm = pm ? board->pmInternalFrequency : board->fmInternalFrequency;
  const bool periodic = shape != TQSG2040_DDS_SHAPE_RAMPUP && shape != TQSG2040_DDS_SHAPE_RAMPDOWN;
  // Checked before the division; NaN is refused as well.
  if (!(fm > 0.0) || !(clock > 0.0)) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  // The RAM advances at a quarter of the clock. Ramps store a whole period. The other shapes store
  // half a period, to be played forwards and then backwards, so they need half as many samples.
  const double r = clock / (fm * (periodic ? 8.0 : 4.0));
  const double m = r / 1024.0;
  // M is the dwell per sample and N the number of samples, with M x N close to r. A sine of 400 Hz
  // at 1 GHz has r = 312,500, so M becomes 306 and N 1021, which gives about 400.1 Hz.
  uint32_t M = m >= 65535.0 ? 65535u : static_cast<uint32_t>(m);
  uint32_t N = kSamplesMax;
  // For short dwells, truncating M alone would be too coarse, so it is rounded up and N shortened
  // to match. From 1024 upwards the error stays below a thousandth and N keeps the full 1024.
  if (M < 1024) {
    M += 1;
    const double n = r / M;
    N = n >= kSamplesMax ? kSamplesMax : static_cast<uint32_t>(n);
  }
  // Very high modulation frequencies leave less than one sample; one is kept so that the step
  // below stays finite.
  if (N == 0) N = 1;
  const double step = (periodic ? 3.141592653589793 : kTwoPi) / N;
  double scale = 0.0, offset = 0.0;
  if (pm) {
    const float max = TQSG2040_DDS_calcMaxPmDeviation(board);
    // Turns the deviation at the output into RAM units, where 2^32 is a full turn: 2.4048 rad of a
    // possible 25.13 is about 6270 steps of the 16-bit phase.
    scale = max > 0.0f ? board->pmDeviation * 4294967296.0 / max : 0.0;
  } else {
    const float max = TQSG2040_DDS_calcMaxFmDeviation(board, -1);
    // Gain -1 asks for the full word range. With output four times the DDS frequency and a 1 GHz
    // clock, 1000 Hz becomes about 1074 units of the tuning word.
    scale = max > 0.0f ? board->fmDeviation * 4294967296.0 / max : 0.0;
    // The stored word refers to the undivided clock. With the input divider on it is doubled to
    // fit the halved clock that plays the RAM.
    offset = static_cast<double>(board->ad9910->ftw.ftw << (board->ad9910->inputDivider ? 1 : 0));
  }
  for (uint32_t i = 0; i < N; ++i) {
    const double angle = i * step;
    double value = 0.0;
    switch (shape) {
      // Cosine, because it is symmetric about both ends of the stored half period, so playing it
      // backwards continues the wave without a jump.
      case TQSG2040_DDS_SHAPE_SINE: value = std::cos(angle); break;
      case TQSG2040_DDS_SHAPE_TRIANGLE: value = tqmath_triangle(angle); break;
      case TQSG2040_DDS_SHAPE_SQUARE: value = tqmath_square(angle); break;
      case TQSG2040_DDS_SHAPE_RAMPUP: value = tqmath_rampup(angle); break;
      default: value = tqmath_rampdown(angle); break;
    }
    // Unsigned addition lets a negative sample subtract from the carrier word by wrapping; the low
    // 32 bits kept below are still correct.
    uint64_t word = static_cast<uint64_t>(toWord(offset)) + static_cast<uint64_t>(toWord(value * scale));
    // In phase mode the AD9910 uses the upper 16 bits of a RAM word; the rest is cleared.
    if (pm) word &= ~uint64_t{0xFFFF};
    words[i] = static_cast<uint32_t>(word);
  }
  return AD9910_writeProfile0Ram(board->ad9910, M, N, words, periodic ? 1 : 0);
}
