/*
 * Drives one analog phase-locked-loop board through a 24-bit control register and a set of PLL,
 * attenuator, DAC and digital potentiometer chips. Start with the init, which assumes revision 1D,
 * then set the real revision, because nearly every rule here branches on it. Setting a frequency
 * picks one of two PLL chips, and the choice is kept in the record for later MUX calls. Loop
 * design is computed and stored separately from the lock modes, so fast lock can use its own
 * values and the normal mode can return to the stored ones. Save and restore bracket a measurement
 * that may fail.
 */
#include "hardware/TQPN3000_ALG.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"

namespace {

// Control register bits.
constexpr uint32_t kBitLock = 0;
constexpr uint32_t kBitHp1 = 1;
constexpr uint32_t kBitHp2 = 2;  // 1F: prescaler code bit 0
constexpr uint32_t kBitHp3 = 3;  // 1F: prescaler code bit 1
constexpr uint32_t kBitLna1 = 4;
constexpr uint32_t kBitLna2 = 5;
constexpr uint32_t kBitPn = 6;
constexpr uint32_t kBitLna3 = 7;
constexpr uint32_t kBitRange = 8;
constexpr uint32_t kBitRefSource = 9;
constexpr uint32_t kBitAdf4106a = 10;
constexpr uint32_t kBitAdf4106b = 11;
constexpr uint32_t kBitCap1 = 12;
constexpr uint32_t kBitCap2 = 13;
constexpr uint32_t kBitCap3 = 14;
constexpr uint32_t kBitMode15 = 15;
constexpr uint32_t kBitMode16 = 16;
constexpr uint32_t kBitMode17 = 17;
constexpr uint32_t kBitBb = 18;
constexpr uint32_t kBitAm = 19;
constexpr uint32_t kBitSupply = 20;
constexpr uint32_t kBitStatus = 21;
constexpr uint32_t kBitHp22 = 22;  // 1F: MUX path
constexpr uint32_t kBitCap3F = 23;

// Start-up image for the control register; three bytes cover bits 0 to 23.
constexpr uint8_t kControlInit[3] = {0x02, 0xBD, 0x0F};
constexpr tq_freq kDefaultMixer{1'000'000'000, 0};
constexpr tq_freq kDefaultLoopBandwidth{400, 0};
constexpr uint32_t kDefaultR1 = 10'000;
constexpr uint32_t kDefaultR2 = 10'000;
constexpr uint32_t kDefaultR3 = 1'000;
// With automatic prescaling on 1F the input is halved until it is at or below this, three times at
// most. An input above 3.2 GHz therefore still exceeds it after /8.
constexpr int64_t kPrescalerLimit = 400'000'000;
// Applied to the frequency after the prescaler: below it the ADF4002 is used, from exactly this
// value on the ADF4106.
constexpr int64_t kAdf4002Limit = 450'000'000;
constexpr int64_t kLowRangeLimit = 230'000'000;
constexpr char kLnaGainList[] = "0,10,20,30,40,50,60";

bool is1F(const AnalogBoardRecord* board) { return board->revision == TQPN3000_ALG_VERSION_1F; }
bool isNew(const AnalogBoardRecord* board) {  // 1E or 1F
  return board->revision == TQPN3000_ALG_VERSION_1E || board->revision == TQPN3000_ALG_VERSION_1F;
}

int32_t setBit(AnalogBoardRecord* board, uint32_t n) { return SRI_setBit(board->controlRegister, n); }
int32_t clearBit(AnalogBoardRecord* board, uint32_t n) { return SRI_clearBit(board->controlRegister, n); }
int32_t putBit(AnalogBoardRecord* board, uint32_t n, bool on) { return on ? setBit(board, n) : clearBit(board, n); }

// Lets a sequence run to its end after a failure and still report the first error, so one failed
// write does not leave the remaining bits untouched.
void keepFirst(int32_t& result, int32_t step) {
  if (result == 0) result = step;
}

// Truncation toward zero of a float into 0..max; NaN and negatives give 0,
// so that no float outside the integer's range is ever converted.
uint32_t saturate(double value, uint32_t max) {
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, also
  // ends here.
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(max)) return max;
  return static_cast<uint32_t>(value);
}

// f <= limit Hz, fraction included.
bool atMost(tq_freq f, int64_t limit) { return f.integer < limit || (f.integer == limit && f.fraction == 0); }

// AD5262 code of a tune limit before 1F: (V / 9 + 2.612) / 5 x 255 (the
// constant makes it double arithmetic).
uint32_t tuneLimitCode(float volts) { return saturate((volts / 9 + 2.612) / 5 * 255, 255); }

uint32_t gridOhms(double ohms) { return static_cast<uint32_t>(roundResistance(ohms)); }

// Prescaler code on bits 2 and 3 (1F): /1 00, /2 11, /4 01 (bit 3 only), /8 10 (bit 2 only).
int32_t writePrescalerCode(AnalogBoardRecord* board) {
  // A ratio other than 2, 4 or 8 writes 00, the same as /1. TQPN3000_ALG_setPrescaler keeps the
  // stored ratio to 1, 2, 4 or 8.
  const uint32_t p = board->prescaler;
  int32_t result = putBit(board, kBitHp2, p == 2 || p == 8);
  keepFirst(result, putBit(board, kBitHp3, p == 2 || p == 4));
  return result;
}

}  // namespace

// ---- start-up ----

void TQPN3000_ALG_setDefaults(AnalogBoardRecord* board) {
  // The chip pointers refer to records inside this same board record. A copied or moved board
  // would still point into the old one, so keep it at a fixed address after this call.
  board->controlRegister = &board->controlRegisterRecord;
  board->adf4002 = &board->adf4002Record;
  board->adf4106 = &board->adf4106Record;
  board->hmc624 = &board->hmc624Record;
  board->vco = &board->vcoRecord;
  board->tune = &board->tuneRecord;
  board->supply = &board->supplyRecord;
  board->mixer = &board->mixerRecord;
  board->pfd = &board->pfdRecord;
  board->tuneVoltage = &board->tuneVoltageRecord;
  board->mixerFrequency = kDefaultMixer;
  board->prescaler = 1;
  board->autoPrescaler = 1;
  board->loopBandwidth = kDefaultLoopBandwidth;
  board->R1 = kDefaultR1;
  board->R2 = kDefaultR2;
  board->R3 = kDefaultR3;
  board->capacitorIndex = 0;
  board->fastLockFactor1 = 1.0f;
  board->fastLockFactor2 = 1.0f;
  board->lnaGain = 0;
  board->activePll = TQPN3000_ALG_PLL_ADF4106;
}

// The order matters: clearing the record comes first, the defaults set the chip pointers that the
// chip calls use, and the frequency can be set only once the chips are initialised. The return
// value is 0 whatever the chip calls report.
int32_t TQPN3000_ALG_init(AnalogBoardRecord* board, uint32_t number) {
  *board = AnalogBoardRecord{};
  board->revision = TQPN3000_ALG_VERSION_1D;
  board->board = number;
  // Any number other than 0 selects the second address base.
  board->spiBase = number == 0 ? TQPN3000_ALG_BASE_A : TQPN3000_ALG_BASE_B;
  TQPN3000_ALG_setDefaults(board);
  const uint32_t base = board->spiBase;
  SRI_init(board->controlRegister, base + TQPN3000_ALG_ADDR_CONTROL, number, kControlInit, 3);
  ADF4002_init(board->adf4002, base + TQPN3000_ALG_ADDR_ADF4002, number);
  ADF4106_init(board->adf4106, base + TQPN3000_ALG_ADDR_ADF4106, number);
  HMC624_init(board->hmc624, base + TQPN3000_ALG_ADDR_HMC624, number);
  AD5290_init(board->vco, base + TQPN3000_ALG_ADDR_VCO, number, TQPN3000_ALG_POT_OHMS);
  AD5290_init(board->tune, base + TQPN3000_ALG_ADDR_TUNE, number, TQPN3000_ALG_POT_OHMS);
  AD5640_init(board->supply, base + TQPN3000_ALG_ADDR_SUPPLY, number);
  AD5235_init(board->mixer, base + TQPN3000_ALG_ADDR_MIXER_READ, base + TQPN3000_ALG_ADDR_MIXER_WRITE, number,
              TQPN3000_ALG_MIXER_OHMS);
  AD5235_init(board->pfd, base + TQPN3000_ALG_ADDR_PFD_READ, base + TQPN3000_ALG_ADDR_PFD_WRITE, number,
              TQPN3000_ALG_PFD_OHMS);
  AD5262_init(board->tuneVoltage, base + TQPN3000_ALG_ADDR_TUNE_LIMITS, number, TQPN3000_ALG_POT_OHMS);
  // Runs under the 1D rules: 1 GHz selects the ADF4106 with a reference of 1 GHz / 32 = 31.25 MHz.
  // It also fills inputFrequency, which later mode changes apply again.
  TQPN3000_ALG_setFrequency(board, board->mixerFrequency);
  TQPN3000_ALG_setResistance(board, 3, kDefaultR3);
  return 0;
}

// The four version setters change only the stored revision and send nothing. Dividers already
// programmed follow the previous revision until the frequency is set again.
void TQPN3000_ALG_setVersion1C(AnalogBoardRecord* board) { board->revision = TQPN3000_ALG_VERSION_1C; }
void TQPN3000_ALG_setVersion1D(AnalogBoardRecord* board) { board->revision = TQPN3000_ALG_VERSION_1D; }
void TQPN3000_ALG_setVersion1E(AnalogBoardRecord* board) { board->revision = TQPN3000_ALG_VERSION_1E; }
void TQPN3000_ALG_setVersion1F(AnalogBoardRecord* board) { board->revision = TQPN3000_ALG_VERSION_1F; }

int32_t TQPN3000_ALG_printInfo(AnalogBoardRecord* board) {
  static const char* const kNames[] = {"TQPN3000_ALG_1C", "TQPN3000_ALG_1D", "TQPN3000_ALG_1E", "TQPN3000_ALG_1F"};
  // The revision indexes kNames, so a value past 1F skips the title line instead of reading beyond
  // the table.
  if (board->revision <= TQPN3000_ALG_VERSION_1F)
    std::printf("%s: %p\n", kNames[board->revision], static_cast<void*>(board));
  std::printf("\tboard = %u\n", board->board);
  std::printf("\t\tshift register: %p\n", static_cast<void*>(board->controlRegister));
  std::printf("\t\tADF4002: %p\n", static_cast<void*>(board->adf4002));
  std::printf("\t\tADF4106: %p\n", static_cast<void*>(board->adf4106));
  std::printf("\t\tHMC624: %p\n", static_cast<void*>(board->hmc624));
  std::printf("\t\tAD5290 VCO: %p\n", static_cast<void*>(board->vco));
  std::printf("\t\tAD5290 TUNE: %p\n", static_cast<void*>(board->tune));
  std::printf("\t\tAD5640 Supply: %p\n", static_cast<void*>(board->supply));
  std::printf("\t\tAD5235 Mixer: %p\n", static_cast<void*>(board->mixer));
  std::printf("\t\tAD5235 PFD: %p\n", static_cast<void*>(board->pfd));
  std::printf("\t\tAD5262 tune voltage: %p\n", static_cast<void*>(board->tuneVoltage));
  std::printf("\n");
  SRI_printInfo(board->controlRegister);
  ADF4002_printInfo(board->adf4002);
  ADF4106_printInfo(board->adf4106);
  HMC624_printInfo(board->hmc624);
  AD5290_printInfo(board->vco);
  AD5290_printInfo(board->tune);
  AD5640_printInfo(board->supply);
  AD5235_printInfo(board->mixer);
  AD5235_printInfo(board->pfd);
  return AD5262_printInfo(board->tuneVoltage);
}

// ---- frequency ----

int32_t TQPN3000_ALG_setFrequency(AnalogBoardRecord* board, tq_freq frequency) {
  // The undivided request is kept apart from mixerFrequency because the lock modes and the MUX
  // path call this method again with it. Passing the divided value there would apply the prescaler
  // twice.
  board->inputFrequency = frequency;
  tq_freq f = frequency;
  if (is1F(board)) {
    uint32_t shift = 0;
    // Finds the power of two for the prescaler. In automatic mode 3 GHz goes 1500, 750, 375 MHz,
    // so shift is 3 and the ratio 8. In manual mode the stored ratio is turned back into a shift,
    // and the bound of 3 ends the loop for any ratio above 8.
    if (board->autoPrescaler) {
      while (f.integer >> shift > kPrescalerLimit && shift < 3) ++shift;
      board->prescaler = 1u << shift;
    } else {
      while ((1u << shift) < board->prescaler && shift < 3) ++shift;
    }
    f.integer >>= shift;
    writePrescalerCode(board);
  }
  // From here on f is the frequency after the prescaler, and the chip choice, range bit and
  // dividers below are derived from that.
  board->mixerFrequency = f;
  int32_t result = 0;
  // The unused chip is powered down before the other is powered up. Only the result of the last
  // divider call is returned; the results of the bit writes and power changes are not.
  if (f.integer < kAdf4002Limit) {
    TQPN3000_ALG_disableADF4106(board);
    TQPN3000_ALG_enableADF4002(board);
    board->activePll = TQPN3000_ALG_PLL_ADF4002;
    // Exactly 230 MHz still counts as low range, but 230 MHz plus any fraction does not. This
    // branch leaves the two ADF4106 bits as they were.
    if (atMost(f, kLowRangeLimit)) {
      clearBit(board, kBitRange);
      result = ADF4002_setManualRNConfig(board->adf4002, 2, 2);
    } else {
      setBit(board, kBitRange);
      clearBit(board, kBitAdf4106a);
      clearBit(board, kBitAdf4106b);
      // The N count doubles on 1E and 1F: 400 MHz is divided to 12.5 MHz there and to 25 MHz on
      // older revisions.
      result = ADF4002_setManualRNConfig(board->adf4002, 4, isNew(board) ? 32 : 16);
    }
  } else {
    setBit(board, kBitRange);
    setBit(board, kBitAdf4106a);
    setBit(board, kBitAdf4106b);
    TQPN3000_ALG_disableADF4002(board);
    TQPN3000_ALG_enableADF4106(board);
    board->activePll = TQPN3000_ALG_PLL_ADF4106;
    // The reference follows the signal instead of being fixed: at 1 GHz it is 15.625 MHz on 1E and
    // 1F, and 31.25 MHz before.
    const tq_freq reference{f.integer / (isNew(board) ? 64 : 32), f.fraction};
    ADF4106_setPLLRef(board->adf4106, reference);
    result = ADF4106_setPLLRf(board->adf4106, f);
  }
  return result;
}

// The higher 1F limit relies on the prescaler: 30 GHz / 8 leaves 3.75 GHz, within the 6.2 GHz that
// the other revisions accept directly.
void TQPN3000_ALG_getFrequencyMax(tq_freq* result, const AnalogBoardRecord* board) {
  *result = tq_freq{is1F(board) ? 30'000'000'000 : 6'200'000'000, 0};
}
void TQPN3000_ALG_getFrequencyMin(tq_freq* result, const AnalogBoardRecord* /*board*/) {
  *result = tq_freq{9'000, 0};
}
const tq_freq* TQPN3000_ALG_getFrequencyMixer(const AnalogBoardRecord* board) { return &board->mixerFrequency; }
const tq_freq* TQPN3000_ALG_getFrequencyInput(const AnalogBoardRecord* board) { return &board->inputFrequency; }
// Revisions without the prescaler report 1 even if a ratio has been stored.
uint32_t TQPN3000_ALG_getInputDivision(const AnalogBoardRecord* board) {
  return is1F(board) && board->prescaler > 1 ? board->prescaler : 1;
}

// Rounds up to a ratio the hardware code can express: 0 becomes 1, 3 becomes 4, and 5 or more
// becomes 8. Nothing is sent; the ratio takes effect at the next frequency setting, which replaces
// it when automatic mode is on.
void TQPN3000_ALG_setPrescaler(AnalogBoardRecord* board, uint32_t ratio) {
  if (ratio == 0) ratio = 1;
  else if (ratio == 3) ratio = 4;
  else if (ratio > 4) ratio = 8;
  board->prescaler = ratio;
}
uint32_t TQPN3000_ALG_getPrescaler(const AnalogBoardRecord* board) { return board->prescaler; }
void TQPN3000_ALG_enableAutoPrescaler(AnalogBoardRecord* board) { board->autoPrescaler = 1; }
// The ratio chosen last by the automatic mode stays stored and becomes the manual one.
void TQPN3000_ALG_disableAutoPrescaler(AnalogBoardRecord* board) { board->autoPrescaler = 0; }
int32_t TQPN3000_ALG_isAutoPrescaler(const AnalogBoardRecord* board) { return board->autoPrescaler ? 1 : 0; }

// Writes an R count of 1 and an N count of n to the active chip. The setting is temporary: a later
// frequency setting that selects the ADF4002 writes its own counts, and leaving the MUX path does
// this through TQPN3000_ALG_setMUXPath.
int32_t TQPN3000_ALG_setMuxDivider(AnalogBoardRecord* board, uint32_t n) {
  if (!is1F(board)) return 0;
  if (board->activePll == TQPN3000_ALG_PLL_ADF4002) return ADF4002_setManualRNConfig(board->adf4002, 1, n);
  return ADF4106_setManualRNConfig(board->adf4106, 1, n);
}

// ---- PLL chips ----

int32_t TQPN3000_ALG_enableADF4106(AnalogBoardRecord* board) {
  // Power comes first and the MUX output second; the disable methods use the reverse order, so the
  // output is switched off while the chip is still powered.
  int32_t result = ADF4106_powerUp(board->adf4106);
  keepFirst(result, ADF4106_setMUX(board->adf4106, 1));
  return result;
}
int32_t TQPN3000_ALG_disableADF4106(AnalogBoardRecord* board) {
  int32_t result = ADF4106_setMUX(board->adf4106, 0);
  keepFirst(result, ADF4106_powerDown(board->adf4106));
  return result;
}
int32_t TQPN3000_ALG_enableADF4002(AnalogBoardRecord* board) {
  int32_t result = ADF4002_powerUp(board->adf4002);
  keepFirst(result, ADF4002_setMUX(board->adf4002, 1));
  return result;
}
int32_t TQPN3000_ALG_disableADF4002(AnalogBoardRecord* board) {
  int32_t result = ADF4002_setMUX(board->adf4002, 0);
  keepFirst(result, ADF4002_powerDown(board->adf4002));
  return result;
}

// Goes to the chip chosen by the last frequency setting, so set the frequency first when the chip
// could change.
int32_t TQPN3000_ALG_setMUXMode(AnalogBoardRecord* board, uint32_t mode) {
  if (board->activePll == TQPN3000_ALG_PLL_ADF4002) return ADF4002_setMUX(board->adf4002, mode);
  return ADF4106_setMUX(board->adf4106, mode);
}

// Both chips get the polarity, so it still holds when a frequency change switches from one to the
// other. The returned result is that of the ADF4106 only.
int32_t TQPN3000_ALG_setCPPolarity(AnalogBoardRecord* board, uint32_t polarity) {
  ADF4002_setCPPolarity(board->adf4002, polarity);
  return ADF4106_setCPPolarity(board->adf4106, polarity);
}

int32_t TQPN3000_ALG_selectRefSource(AnalogBoardRecord* board, uint32_t source) {
  return putBit(board, kBitRefSource, source != 0);
}

// ---- lock modes and loop filter ----

int32_t TQPN3000_ALG_selectPnLoopMode(AnalogBoardRecord* board, uint32_t mode) {
  // Modes 1 and 2 end by setting the stored input frequency again, which powers up the matching
  // PLL chip and recomputes the range bit. Modes 3 and 4 clear the range bit and leave the switch
  // to the end of the method, where both chips are powered down. An unknown mode changes nothing
  // and returns 0.
  switch (mode) {
    case 1:
      clearBit(board, kBitLock);
      setBit(board, kBitMode15);
      setBit(board, kBitMode17);
      putBit(board, kBitMode16, !is1F(board));
      return TQPN3000_ALG_setFrequency(board, board->inputFrequency);
    case 2:
      clearBit(board, kBitLock);
      clearBit(board, kBitMode15);
      clearBit(board, kBitMode16);
      clearBit(board, kBitMode17);
      return TQPN3000_ALG_setFrequency(board, board->inputFrequency);
    case 3:
      // Mode 3 does not touch the lock bit or bit 15, so both keep the state the previous mode
      // gave them.
      setBit(board, kBitMode17);
      clearBit(board, kBitRange);
      if (is1F(board)) clearBit(board, kBitMode16);
      break;
    case 4:
      setBit(board, kBitMode17);
      clearBit(board, kBitLock);
      clearBit(board, kBitRange);
      clearBit(board, kBitMode15);
      if (is1F(board)) setBit(board, kBitMode16);
      break;
    default:
      printd("TQPN3000_ALG: invalid locking mode selected. IGNORING command!\n");
      return 0;
  }
  // activePll is not changed here, so MUX calls still address the chip that was last in use.
  TQPN3000_ALG_disableADF4002(board);
  return TQPN3000_ALG_disableADF4106(board);
}

int32_t TQPN3000_ALG_selectLoopC(AnalogBoardRecord* board, uint32_t index) {
  // The bits are active low: all are set first, then the chosen one is cleared, so two capacitors
  // are never selected at once. Index 0 leaves none selected.
  int32_t result = setBit(board, kBitCap1);
  keepFirst(result, setBit(board, kBitCap2));
  keepFirst(result, setBit(board, kBitCap3));
  if (is1F(board)) keepFirst(result, setBit(board, kBitCap3F));
  // Index 3 and higher values differ only on 1F, where 3 clears bit 23 and 4 or more clears bit
  // 14. On earlier revisions both clear bit 14.
  if (index == 1) keepFirst(result, clearBit(board, kBitCap1));
  else if (index == 2) keepFirst(result, clearBit(board, kBitCap2));
  else if (index == 3) keepFirst(result, clearBit(board, is1F(board) ? kBitCap3F : kBitCap3));
  else if (index > 3) keepFirst(result, clearBit(board, kBitCap3));
  return result;
}

// Numbers 1 and 2 are the two halves of the mixer potentiometer, 3 and 4 those of the PFD
// potentiometer. Number 4 is also what the lock helper voltage writes.
int32_t TQPN3000_ALG_setResistance(AnalogBoardRecord* board, uint32_t number, uint32_t ohms) {
  switch (number) {
    case 1: return AD5235_setResistanceWB1(board->mixer, ohms);
    case 2: return AD5235_setResistanceWB2(board->mixer, ohms);
    case 3: return AD5235_setResistanceWB1(board->pfd, ohms);
    case 4: return AD5235_setResistanceWB2(board->pfd, ohms);
    default:
      printd("unknown potentiometer number\n");
      return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  }
}

int32_t TQPN3000_ALG_calcLoopParam(AnalogBoardRecord* board, uint32_t /*ignored*/, double vcoSensitivity,
                                   double phaseDetectorConstant) {
  // Capacitors (F) by table position 1..3; tried from the largest.
  static constexpr float kCapacitor[4] = {0.0f, 1e-8f, 1e-6f, 1e-4f};
  constexpr float kTwoPi = 6.28318530717958647692f;
  constexpr float kRMin = 1000.0f;
  constexpr float kRMax = 200000.0f;
  // Each rescale brings one resistance to 200 kohm; float rounding can leave
  // it a hair above, so the repeat is bounded.
  constexpr int kMaxRounds = 64;
  const float kv = kTwoPi * static_cast<float>(vcoSensitivity);
  // Only whole hertz of the stored bandwidth count. A bandwidth of 0 makes the resistances
  // infinite, the rescale then turns wn into NaN, no capacitor fits in the next round, and the
  // stored design stays.
  float wn = kTwoPi * static_cast<float>(board->loopBandwidth.integer);
  // Revisions 1C and 1D have five times the loop gain, which makes R1 five times larger for the
  // same bandwidth.
  const float gain = board->revision <= TQPN3000_ALG_VERSION_1D ? 5.0f : 1.0f;
  const float k = gain * kv * (static_cast<float>(phaseDetectorConstant) * 0.5f);
  for (int round = 0; round < kMaxRounds; ++round) {
    uint32_t position = 0;
    float r1 = 0.0f, r2 = 0.0f;
    // Takes the largest capacitor that keeps both resistances at 1 kohm or more. At 400 Hz wn is
    // about 2513 rad/s, so R2 would be 11 ohm with 1e-4 F, which is rejected, and 1125 ohm with
    // 1e-6 F, which is accepted if R1 is large enough too.
    for (uint32_t p = 3; p >= 1 && position == 0; --p) {
      const float c = kCapacitor[p];
      r1 = k / (wn * wn * c);
      // The negated test also rejects NaN.
      if (!(r1 >= kRMin)) continue;
      r2 = 2.8284f / (wn * c);
      if (r2 >= kRMin) position = p;
    }
    if (position == 0) break;  // no capacitor fits: keep the stored design
    // A resistance that is too large is reduced by raising wn, so the resulting loop is wider than
    // requested while loopBandwidth keeps the request. The capacitor is chosen again in the next
    // round because both resistances change.
    if (r2 > kRMax && round + 1 < kMaxRounds) {
      wn = wn * r2 / kRMax;
    } else if (r1 > kRMax && round + 1 < kMaxRounds) {
      // R1 falls with the square of wn: 400 kohm doubles wn and gives 100 kohm with the same
      // capacitor, while R2 is halved.
      wn = wn * r1 / kRMax;
    } else {
      // The three values are stored together, so they always belong to one design. In the last
      // round they are accepted even if still above 200 kohm.
      board->R1 = saturate(r1, UINT32_MAX);
      board->R2 = saturate(r2, UINT32_MAX);
      board->capacitorIndex = position;
      break;
    }
  }
  // Before the first successful design the index is 0, which gives a capacitance of 0; the check
  // on r1c then avoids a division by zero.
  const float c = kCapacitor[board->capacitorIndex <= 3 ? board->capacitorIndex : 0];
  const float r1c = static_cast<float>(board->R1) * c;
  const float wnCalc = r1c > 0.0f ? std::sqrt(k / r1c) : 0.0f;
  printd("kv= %f rad/V   and wn calc = %f\n", static_cast<double>(kv), static_cast<double>(wnCalc));
  printd("stability crit = %f\n", static_cast<double>(0.5f * static_cast<float>(board->R2) * c * wnCalc));
  // The hardware is written even when no new design was found, which applies the stored values
  // again.
  int32_t result = TQPN3000_ALG_setResistance(board, 1, board->R1);
  keepFirst(result, TQPN3000_ALG_setResistance(board, 2, board->R2));
  keepFirst(result, TQPN3000_ALG_selectLoopC(board, board->capacitorIndex));
  printd("C = %e\nR1 = %u\nR2 = %u\nR3 = %u\n", static_cast<double>(c), board->R1, board->R2, board->R3);
  return result;
}

// Applies the stored design with R3 fixed at 25 kohm instead of the stored R3. Mode 3 powers both
// PLL chips down first.
int32_t TQPN3000_ALG_setNormalLoopBandwidth(AnalogBoardRecord* board) {
  TQPN3000_ALG_selectPnLoopMode(board, 3);
  int32_t result = TQPN3000_ALG_selectLoopC(board, board->capacitorIndex);
  const uint32_t r3 = gridOhms(25'000.0);
  const uint32_t r2 = gridOhms(board->R2);
  const uint32_t r1 = gridOhms(board->R1);
  keepFirst(result, TQPN3000_ALG_setResistance(board, 3, r3));
  keepFirst(result, TQPN3000_ALG_setResistance(board, 2, r2));
  keepFirst(result, TQPN3000_ALG_setResistance(board, 1, r1));
  printd("  * normal  : R1=%.3fk, R2=%.3fk, R3=%.3fk\n", r1 / 1000.0, r2 / 1000.0, r3 / 1000.0);
  return result;
}

// Uses capacitor 2 and small fixed resistances without touching the stored design, so the normal
// bandwidth can be applied afterwards without a new calculation. Mode 2 also sets the frequency
// again and so powers up a PLL chip.
int32_t TQPN3000_ALG_setFastLockLoopBandwidth(AnalogBoardRecord* board) {
  int32_t result = TQPN3000_ALG_selectLoopC(board, 2);
  TQPN3000_ALG_selectPnLoopMode(board, 2);
  const uint32_t r1 = gridOhms(250.0);
  const uint32_t r2 = gridOhms(500.0);
  const uint32_t r3 = gridOhms(250.0);
  keepFirst(result, TQPN3000_ALG_setResistance(board, 1, r1));
  keepFirst(result, TQPN3000_ALG_setResistance(board, 2, r2));
  keepFirst(result, TQPN3000_ALG_setResistance(board, 3, r3));
  printd("  * fastlock: R1=%.3fk, R2=%.3fk, R3=%.3fk\n", r1 / 1000.0, r2 / 1000.0, r3 / 1000.0);
  return result;
}

// Only stores the value; TQPN3000_ALG_calcLoopParam has to run before it affects the loop.
void TQPN3000_ALG_setLoopBandwidth(AnalogBoardRecord* board, const tq_freq* bandwidth) {
  board->loopBandwidth = *bandwidth;
}
void TQPN3000_ALG_getLoopBandwidth(tq_freq* result, const AnalogBoardRecord* board) {
  *result = board->loopBandwidth;
}

int32_t TQPN3000_ALG_setFastLockFactor(AnalogBoardRecord* board, uint32_t index, float factor) {
  if (index == 1) board->fastLockFactor1 = factor;
  if (index == 2) board->fastLockFactor2 = factor;
  return 0;
}

void TQPN3000_ALG_setLockWaitTime(AnalogBoardRecord* board, uint32_t mode, uint32_t time) {
  if (mode == 2) board->lockWaitTimeMode2 = time;
  if (mode == 3) board->lockWaitTimeMode3 = time;
}

// The potentiometer acts as a divider of 5 V, so 2.5 V asks for half of its full resistance.
// Negative values and NaN give 0 ohm.
int32_t TQPN3000_ALG_setLockhelperVoltage(AnalogBoardRecord* board, float volts) {
  const double ohms = volts / 5.0 * AD5235_getMaxResistance(board->pfd);
  return TQPN3000_ALG_setResistance(board, 4, saturate(ohms, UINT32_MAX));
}

// ---- signal path ----

uint32_t TQPN3000_ALG_setLNAGain(AnalogBoardRecord* board, uint32_t gain) {
  // Rounds down to a gain the stages can add up to. From 1D on the stages count 30, 20 and 10, so
  // 45 becomes 40 with stages 1 and 3; 1C knows only 0, 30 and 60, so 45 becomes 30. The caller
  // gets the gain really chosen.
  bool s1 = false, s2 = false, s3 = false;
  uint32_t set = 0;
  if (board->revision == TQPN3000_ALG_VERSION_1C) {
    if (gain >= 60) s1 = s2 = true, set = 60;
    else if (gain >= 30) s1 = true, set = 30;
  } else if (board->revision <= TQPN3000_ALG_VERSION_1F) {
    if (gain >= 60) s1 = s2 = s3 = true, set = 60;
    else if (gain >= 50) s1 = s2 = true, set = 50;
    else if (gain >= 40) s1 = s3 = true, set = 40;
    else if (gain >= 30) s1 = true, set = 30;
    else if (gain >= 20) s2 = true, set = 20;
    else if (gain >= 10) s3 = true, set = 10;
  } else {
    printd("unknown board version\n");
    return board->lnaGain;
  }
  putBit(board, kBitLna1, s1);
  putBit(board, kBitLna2, s2);
  putBit(board, kBitLna3, s3);
  board->lnaGain = set;
  return set;
}

uint32_t TQPN3000_ALG_getLnaGain(const AnalogBoardRecord* board) { return board->lnaGain; }

int32_t TQPN3000_ALG_getLnaGainList(const AnalogBoardRecord* /*board*/, char* buffer, uint32_t room) {
  // The size includes the terminating zero, so the buffer needs 20 bytes; with less, nothing is
  // written.
  if (room < sizeof kLnaGainList) return SCPI_ERROR_TOO_MUCH_DATA;
  std::memcpy(buffer, kLnaGainList, sizeof kLnaGainList);
  return 0;
}

namespace {
bool lnaBit(uint32_t stage, uint32_t* bit) {
  static constexpr uint32_t kBits[3] = {kBitLna1, kBitLna2, kBitLna3};
  if (stage < 1 || stage > 3) return false;
  *bit = kBits[stage - 1];
  return true;
}
}  // namespace

// Switches a single stage without updating lnaGain, so TQPN3000_ALG_getLnaGain keeps reporting the
// last gain set as a whole. A stage outside 1 to 3 sends nothing and returns 0.
int32_t TQPN3000_ALG_enableLNAStage(AnalogBoardRecord* board, uint32_t stage) {
  uint32_t bit = 0;
  return lnaBit(stage, &bit) ? setBit(board, bit) : 0;
}
int32_t TQPN3000_ALG_disableLNAStage(AnalogBoardRecord* board, uint32_t stage) {
  uint32_t bit = 0;
  return lnaBit(stage, &bit) ? clearBit(board, bit) : 0;
}

int32_t TQPN3000_ALG_selectHP(AnalogBoardRecord* board, uint32_t filter) {
  // On 1F bits 2, 3 and 22 carry the prescaler code and the MUX path, so only bit 1 may be written
  // here; changing the others would alter the frequency division.
  if (is1F(board)) return putBit(board, kBitHp1, filter < 1 || filter > 3);
  // Active low as well: all four are set before one is cleared. A filter other than 1, 2 or 3
  // clears bit 1.
  int32_t result = setBit(board, kBitHp1);
  keepFirst(result, setBit(board, kBitHp2));
  keepFirst(result, setBit(board, kBitHp3));
  keepFirst(result, setBit(board, kBitHp22));
  const uint32_t cleared = filter == 1 ? kBitHp2 : filter == 2 ? kBitHp3 : filter == 3 ? kBitHp22 : kBitHp1;
  keepFirst(result, clearBit(board, cleared));
  return result;
}

// The chosen path is the one whose bit is 0: path 2 writes AM 1, BB 0, PN 1. Path 4 leaves all
// three at 1 and uses the MUX path instead.
int32_t TQPN3000_ALG_setPath(AnalogBoardRecord* board, uint32_t path) {
  int32_t result = TQPN3000_ALG_setAm(board, path != 1);
  keepFirst(result, TQPN3000_ALG_setBb(board, path != 2));
  keepFirst(result, TQPN3000_ALG_setPn(board, path != 3));
  keepFirst(result, TQPN3000_ALG_setMUXPath(board, path == 4 ? 0 : 1));
  return result;
}

int32_t TQPN3000_ALG_setMUXPath(AnalogBoardRecord* board, int32_t path) {
  if (!is1F(board)) return 0;
  // Leaving the MUX path sets the stored input frequency again to bring back the normal dividers.
  // This also powers up a PLL chip, even if lock mode 3 or 4 had powered both down.
  if (path != 0) {
    TQPN3000_ALG_setMUXMode(board, 1);
    setBit(board, kBitHp22);
    return TQPN3000_ALG_setFrequency(board, board->inputFrequency);
  }
  TQPN3000_ALG_setMUXMode(board, 2);
  return clearBit(board, kBitHp22);
}

int32_t TQPN3000_ALG_setAm(AnalogBoardRecord* board, int32_t on) { return putBit(board, kBitAm, on != 0); }
int32_t TQPN3000_ALG_setBb(AnalogBoardRecord* board, int32_t on) { return putBit(board, kBitBb, on != 0); }
int32_t TQPN3000_ALG_setPn(AnalogBoardRecord* board, int32_t on) { return putBit(board, kBitPn, on != 0); }

int32_t TQPN3000_ALG_setAttenuation(AnalogBoardRecord* board, uint32_t steps) {
  return HMC624_setAttenuation(board->hmc624, steps);
}
uint32_t TQPN3000_ALG_getAttenuation(const AnalogBoardRecord* board) { return HMC624_getAttenuation(board->hmc624); }

int32_t TQPN3000_ALG_enableStatus(AnalogBoardRecord* board) { return setBit(board, kBitStatus); }
int32_t TQPN3000_ALG_disableStatus(AnalogBoardRecord* board) { return clearBit(board, kBitStatus); }
int32_t TQPN3000_ALG_isStatusEnabled(const AnalogBoardRecord* board) {
  return static_cast<int32_t>(SRI_getBit(board->controlRegister, kBitStatus));
}

// ---- DUT tune and supply outputs ----

int32_t TQPN3000_ALG_setTuneOutputVoltage(AnalogBoardRecord* board, float volts) {
  float code;
  if (is1F(board)) {
    // On 1F the full scale depends on the tune potentiometer, so TQPN3000_ALG_setTunePosVoltage
    // must come first, and changing it later moves the output. With 47276 ohm the full scale is
    // about 20 V, and 10 V gives code 128.
    const float rTune = static_cast<float>(AD5290_getResistanceWB(board->tune));
    code = volts * 256.0f / (1.194f * (1.0f + (rTune + 4700.0f) / 3300.0f));
  } else {
    // The range starts at -5 V and spans 20 V on 1E and 27 V before, so code 128 means 5 V on 1E
    // and 8.5 V on the older revisions.
    code = (volts + 5.0f) / (board->revision == TQPN3000_ALG_VERSION_1E ? 20.0f : 27.0f) * 256.0f;
  }
  return AD5290_setValueWB(board->vco, static_cast<int32_t>(saturate(code, 255)));
}

int32_t TQPN3000_ALG_setTunePosVoltage(AnalogBoardRecord* board, float volts) {
  if (is1F(board)) {
    uint32_t ohms;
    if (!(volts >= 2.5f)) ohms = 0;  // NaN too
    else if (volts > 20.0f) ohms = 47'276;
    else ohms = saturate((volts / 1.194 - 1) * 3300 - 4700, UINT32_MAX);
    return AD5290_setResistanceWB(board->tune, ohms);
  }
  uint32_t code = tuneLimitCode(volts);
  // The positive limit is never set below the negative one; a lower request stops at the negative
  // code. To move both limits up, set the positive one first, and to move both down, the negative
  // one first.
  const uint32_t negative = AD5262_getValueWB2(board->tuneVoltage);
  if (code < negative) code = negative;
  return AD5262_setValueWB1(board->tuneVoltage, static_cast<int32_t>(code));
}

int32_t TQPN3000_ALG_setTuneNegVoltage(AnalogBoardRecord* board, float volts) {
  // Revision 1F has no negative limit to set, so the call succeeds without sending anything.
  if (is1F(board)) return 0;
  uint32_t code = tuneLimitCode(volts);
  const uint32_t positive = AD5262_getValueWB1(board->tuneVoltage);
  if (code > positive) code = positive;
  return AD5262_setValueWB2(board->tuneVoltage, static_cast<int32_t>(code));
}

int32_t TQPN3000_ALG_setOutPotiValue(AnalogBoardRecord* board, uint8_t code) {
  return AD5290_setValueWB(board->vco, code);
}
// The raw potentiometer codes skip the check that keeps the positive limit at or above the
// negative one.
int32_t TQPN3000_ALG_setTunePosPotiValue(AnalogBoardRecord* board, uint8_t code) {
  return AD5262_setValueWB1(board->tuneVoltage, code);
}
int32_t TQPN3000_ALG_setTuneNegPotiValue(AnalogBoardRecord* board, uint8_t code) {
  return AD5262_setValueWB2(board->tuneVoltage, code);
}

int32_t TQPN3000_ALG_setSupDACValue(AnalogBoardRecord* board, uint32_t code) {
  return AD5640_setValue(board->supply, code);
}

int32_t TQPN3000_ALG_setSupplyOutputVoltage(AnalogBoardRecord* board, float volts) {
  // Truncated to a 14-bit code, so the voltage read back can be up to one code lower than
  // requested. The output itself is switched by a separate control bit.
  return AD5640_setValue(board->supply, saturate(volts * TQPN3000_ALG_SUPPLY_CODES_PER_VOLT, 0x3FFF));
}

float TQPN3000_ALG_getSupplyOutputVoltage(const AnalogBoardRecord* board) {
  return static_cast<float>((AD5640_getValue(board->supply) & 0x3FFF) / TQPN3000_ALG_SUPPLY_CODES_PER_VOLT);
}

int32_t TQPN3000_ALG_enableSupplyOutput(AnalogBoardRecord* board) { return setBit(board, kBitSupply); }
int32_t TQPN3000_ALG_disableSupplyOutput(AnalogBoardRecord* board) { return clearBit(board, kBitSupply); }
int32_t TQPN3000_ALG_isSupplyOutputEnabled(const AnalogBoardRecord* board) {
  return static_cast<int32_t>(SRI_getBit(board->controlRegister, kBitSupply));
}

// ---- what a failed measurement puts back ----

void TQPN3000_ALG_saveSettings(const AnalogBoardRecord* board, AnalogBoardSettings* out) {
  // Captures the control image, function latches, active chip, attenuation, gain and tune code.
  // Frequencies, divider counts, resistances and the loop design are not included.
  out->control = SRI_getValue(board->controlRegister);
  out->adf4002Function = board->adf4002->funcLatch;
  out->adf4106Function = board->adf4106->funcLatch;
  out->activePll = board->activePll;
  out->attenuation = HMC624_getAttenuation(board->hmc624);
  out->lnaGain = board->lnaGain;
  out->tuneOutputCode = board->vco->code;
}

int32_t TQPN3000_ALG_restoreSettings(AnalogBoardRecord* board, const AnalogBoardSettings* saved) {
  // The saved latch goes into the record first, because the write call takes only the chip record
  // and sends what it holds.
  board->adf4002->funcLatch = saved->adf4002Function;
  ADF4002_writeFuncLatch(board->adf4002);
  board->adf4106->funcLatch = saved->adf4106Function;
  ADF4106_writeFuncLatch(board->adf4106);
  board->activePll = saved->activePll;
  // Only the number is put back here; the stage bits return with the control image.
  board->lnaGain = saved->lnaGain;
  HMC624_setAttenuation(board->hmc624, saved->attenuation);
  AD5290_setValueWB(board->vco, saved->tuneOutputCode);
  // The whole control image is written last in one call, so mode, path, filter and supply bits
  // change together once the chips are back in their saved state. Its result is the only one
  // returned.
  return SRI_setValue(board->controlRegister, saved->control);
}
