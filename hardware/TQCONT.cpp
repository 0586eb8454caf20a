/*
 * Operates the controller board: switches, LEDs and attenuator lines through one output shift
 * register, the low-frequency generator and converters through their own chip drivers, and pins
 * and triggers through the real-time driver. TQCONT_init must run first, because it attaches the
 * shift register to the record. The generator's shape, frequency and voltage are stored even while
 * it is off and sent when TQCONT_LFG_enable runs. The function output's configuration switches the
 * generator on or off as its source requires. Sequences of several steps mostly run to the end and
 * return the first error.
 */
#include "hardware/TQCONT.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/device_config_options.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "hardware/tqspi.h"
#include "platform/rtdm.h"

ControllerBoardRecord tqcont_instance;

namespace {

// One image serves whichever record TQCONT_init is given, so two records would share the same
// output bits.
ShiftRegisterInRecord tqcont_shiftRegister;

// Bit positions in the shift-register image; bit 14, for example, is bit 6 of byte 1. The
// attenuator lines are not in alphabetical order: D sits at bit 8, below A, B and C. kBitLfgOff
// works inversely: a set bit switches the generator off.
enum : uint32_t {
  kBitFuncoutPath = 0,
  kBitFuncoutLfgOrDac = 1,
  kBitPulmExternal = 2,
  kBitPulmPolarity = 3,
  kBitLfgOff = 4,
  kBitLfgCtrl = 6,
  kBitRf = 7,
  kBitEattD = 8,
  kBitEattA = 9,
  kBitEattB = 10,
  kBitEattC = 11,
  kBitDcdc = 12,
  kBitUmodamLfg = 14,
  kBitFuncoutDac = 15,
  kBitLedReady = 16,
  kBitLedRemote = 17,
  kBitLedError = 18,
  kBitResetToPhstatus = 19,
};

constexpr uint32_t kEattStageMask = 15;
constexpr uint32_t kEattSettleUs = 50'000;
constexpr uint32_t kLfgPowerUpUs = 10'000;
constexpr uint32_t kLfgCtrlPulseUs = 1'000;
constexpr uint32_t kBatteryReadings = 20;

bool is1E() { return device_config_usesTqcont_1E() != 0; }

int32_t setBit(ControllerBoardRecord* record, uint32_t bit) { return SRI_setBit(record->shiftRegister, bit); }
int32_t clearBit(ControllerBoardRecord* record, uint32_t bit) { return SRI_clearBit(record->shiftRegister, bit); }

// The LEDs are reached only on the 1E board; others get the error and their image stays unchanged.
int32_t ledBit(ControllerBoardRecord* record, uint32_t bit, bool on) {
  if (!is1E()) return SCPI_ERROR_HARDWARE_MISSING;
  return on ? setBit(record, bit) : clearBit(record, bit);
}

// The step is a function argument, so its hardware access has already happened when this runs. An
// earlier error therefore does not stop later steps; it only decides which code is returned.
void keepFirst(int32_t& result, int32_t step) {
  if (result == 0) result = step;
}

// The amplitude DAC's code for a voltage already saturated to 0 .. 1.8 V.
uint32_t lfgDacCode(float volts) {
  // The fraction is cut off, so only the full-scale voltage itself reaches code 1023. The input
  // must already be limited, because converting a negative or NaN float to unsigned is undefined.
  return static_cast<uint32_t>(volts * 1023.0f / TQCONT_LFG_DAC_FULL_SCALE);
}

// Sends the stored shape to the generator. Square takes the DDS's MSB output with kBitFuncoutPath
// set; sine and triangle clear that bit and turn the MSB output off. While the generator is off
// nothing is sent, and TQCONT_LFG_enable calls this again later.
int32_t applyShape(ControllerBoardRecord* record) {
  if (!record->lfgEnabled) return 0;
  int32_t result = 0;
  if (record->lfgShape == TQCONT_LFG_SQUARE) {
    keepFirst(result, setBit(record, kBitFuncoutPath));
    keepFirst(result, AD5932_enableMsbout(&record->lfgDds));
  } else {
    keepFirst(result, clearBit(record, kBitFuncoutPath));
    keepFirst(result, record->lfgShape == TQCONT_LFG_TRIANGLE ? AD5932_setTriangleOut(&record->lfgDds)
                                                               : AD5932_setSineOut(&record->lfgDds));
    keepFirst(result, AD5932_disableMsbout(&record->lfgDds));
  }
  keepFirst(result, TQCONT_LFG_pulseCtrl(record));
  return result;
}

int32_t setShape(ControllerBoardRecord* record, uint32_t shape) {
  record->lfgShape = shape;
  return applyShape(record);
}

int32_t pinRead(uint32_t request) { return tqspiReadPinState(request); }

// The capture is asked first, so a captured update returns 0 even when no driver handle is open.
// Otherwise the value goes to the driver as the ioctl argument itself, not as a pointer.
int32_t ioupdateWith(int32_t code, uintptr_t value) {
  if (tqspi_doCapture(code, 0, 0, nullptr) != 0) return 0;
  if (tqkono == -1) return -1;
  return rt_dev_ioctl(tqkono, TQKO_IOC_IOUPDATE, value);
}

// Unlike the IO update, this request passes the address of the word. A closed handle and a driver
// error both become SCPI_ERROR_EXECUTION.
int32_t setTriggerOutput(uint32_t word) {
  if (tqkono == -1) return SCPI_ERROR_EXECUTION;
  return rt_dev_ioctl(tqkono, TQKO_IOC_SET_TRIGGER_OUTPUT, &word) != 0 ? SCPI_ERROR_EXECUTION : 0;
}

}  // namespace

int32_t TQCONT_init(ControllerBoardRecord* record, uint32_t board) {
  // Zeroing also sets eattStage to 0, so the first step of TQCONT_resetEattLine, stage 15, counts
  // as a change and is really written.
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->board = board;
  record->shiftRegister = &tqcont_shiftRegister;
  // Three bytes cover bits 0 to 23; the highest bit in use is 19. A new output above bit 23 would
  // need a longer chain here.
  const uint8_t zeros[3] = {0, 0, 0};
  SRI_init(record->shiftRegister, TQCONT_ADDRESS_SHIFT_REGISTER, board, zeros, 3);
  std::fflush(stdout);
  TC77_init(&record->temperatureSensor, TQCONT_ADDRESS_TC77, board);
  std::fflush(stdout);
  AD5432_init(&record->lfgDac, TQCONT_ADDRESS_LFG_DAC, 0);
  std::fflush(stdout);
  AD5932_init(&record->lfgDds, TQCONT_ADDRESS_LFG_DDS, 0);
  std::fflush(stdout);
  AD5932_setRefFreq(&record->lfgDds, tq_freq{LFG_DDS_REF_FREQ, 0});
  std::fflush(stdout);
  // Both converters use the same address: the 1E board has the user DAC there, the others the user
  // ADC. Only the matching member is initialised, which is why the access functions below repeat
  // this test.
  if (is1E()) {
    AD5640_init(&record->userDac, TQCONT_ADDRESS_USER_CONVERTER, 0);
  } else {
    AD7680_init(&record->userAdc, TQCONT_ADDRESS_USER_CONVERTER);
  }
  std::fflush(stdout);
  // Blocks for at least 100 ms because of the two settling times.
  TQCONT_resetEattLine(record);
  std::fflush(stdout);
  TQCONT_selectUmodamSourceLfg(record);
  std::fflush(stdout);
  TQCONT_enableDcdc(record);
  std::fflush(stdout);
  return 0;
}

int32_t TQCONT_printInfo(ControllerBoardRecord* record) {
  std::printf("TQCONT: %p\n", static_cast<void*>(record));
  std::printf("\tboard = %u\n", record->board);
  std::printf("\tcontains: \n");
  std::printf("\t\tshift register: %p\n", static_cast<void*>(record->shiftRegister));
  std::printf("\n");
  return SRI_printInfo(record->shiftRegister);
}

// ---- switches and LEDs ----

int32_t TQCONT_enableRF(ControllerBoardRecord* record) { return setBit(record, kBitRf); }
int32_t TQCONT_disableRF(ControllerBoardRecord* record) { return clearBit(record, kBitRf); }
int32_t TQCONT_enableDcdc(ControllerBoardRecord* record) { return setBit(record, kBitDcdc); }
int32_t TQCONT_disableDcdc(ControllerBoardRecord* record) { return clearBit(record, kBitDcdc); }
int32_t TQCONT_isDcdcEnabled(ControllerBoardRecord* record) {
  // Comes from the stored image, not from the hardware.
  return static_cast<int32_t>(SRI_getBit(record->shiftRegister, kBitDcdc));
}

int32_t TQCONT_selectUmodamSourceLfg(ControllerBoardRecord* record) {
  // The source is remembered in the record as well as in the image; the two query functions below
  // look at this field, which is set before the write and kept if it fails.
  record->umodamSource = 0;
  return setBit(record, kBitUmodamLfg);
}
int32_t TQCONT_selectUmodamSourceExternal(ControllerBoardRecord* record) {
  record->umodamSource = 1;
  return clearBit(record, kBitUmodamLfg);
}
int32_t TQCONT_isUmodamSourceLfg(ControllerBoardRecord* record) { return record->umodamSource == 0; }
int32_t TQCONT_isUmodamSourceExternal(ControllerBoardRecord* record) { return record->umodamSource == 1; }

int32_t TQCONT_enableLedReady(ControllerBoardRecord* record) { return ledBit(record, kBitLedReady, true); }
int32_t TQCONT_enableLedRemote(ControllerBoardRecord* record) { return ledBit(record, kBitLedRemote, true); }
int32_t TQCONT_enableLedError(ControllerBoardRecord* record) { return ledBit(record, kBitLedError, true); }
int32_t TQCONT_disableLedReady(ControllerBoardRecord* record) { return ledBit(record, kBitLedReady, false); }
int32_t TQCONT_disableLedRemote(ControllerBoardRecord* record) { return ledBit(record, kBitLedRemote, false); }
int32_t TQCONT_disableLedError(ControllerBoardRecord* record) { return ledBit(record, kBitLedError, false); }

// ---- electronic step attenuator ----

int32_t TQCONT_setEattLine(ControllerBoardRecord* record, uint32_t code) {
  // Code bits 0 to 3 stand for lines A to D. Code 5 sets A and C, that is image bits 9 and 11.
  const uint32_t a = code & 1, b = (code >> 1) & 1, c = (code >> 2) & 1, d = (code >> 3) & 1;
  // All four lines are changed in a copy of the image and written once; setting them one by one
  // would put intermediate codes on the attenuator.
  uint64_t image = SRI_getValue(record->shiftRegister);
  image &= ~((uint64_t{1} << kBitEattA) | (uint64_t{1} << kBitEattB) | (uint64_t{1} << kBitEattC) |
             (uint64_t{1} << kBitEattD));
  image |= (uint64_t{a} << kBitEattA) | (uint64_t{b} << kBitEattB) | (uint64_t{c} << kBitEattC) |
           (uint64_t{d} << kBitEattD);
  printd("TQCONT_setEattLine(): A:B:C:D = %d:%d:%d:%d\n", static_cast<int>(a), static_cast<int>(b),
         static_cast<int>(c), static_cast<int>(d));
  return SRI_setValue(record->shiftRegister, image);
}

uint32_t TQCONT_getEattLine(ControllerBoardRecord* record) {
  const ShiftRegisterInRecord* sr = record->shiftRegister;
  // Collects the lines in the order TQCONT_setEattLine spreads them, so it returns the line code
  // after any table lookup, not the stage.
  return SRI_getBit(sr, kBitEattA) | (SRI_getBit(sr, kBitEattB) << 1) | (SRI_getBit(sr, kBitEattC) << 2) |
         (SRI_getBit(sr, kBitEattD) << 3);
}

int32_t TQCONT_setEattStage(ControllerBoardRecord* record, uint32_t stage) {
  // The comparison uses the unmasked argument: with stage 0 stored, 0 returns without a write,
  // whereas 16 passes, is masked to 0 and is written again.
  if (stage == record->eattStage) return 0;
  record->eattStage = stage & kEattStageMask;
  uint32_t code = record->eattStage;
  if (device_config_usesPE3()) {
    // Four stages exist with this option, so the number wraps: stage 1 gives code 3, and stage 15
    // uses entry 3 and gives code 0.
    static constexpr uint32_t kPe3[4] = {15, 3, 12, 0};
    code = kPe3[stage & 3];
  }
  if (device_config_usesPE4() || device_config_usesPE5()) {
    // Indexed by the low two bits of the code so far: without the table above, stage 2 gives code
    // 5 and stage 15 gives code 9.
    static constexpr uint32_t kPe45[4] = {6, 10, 5, 9};
    code = kPe45[code & 3];
  }
  return TQCONT_setEattLine(record, code);
}

uint32_t TQCONT_getEattStage(ControllerBoardRecord* record) { return record->eattStage; }

int32_t TQCONT_resetEattLine(ControllerBoardRecord* record) {
  // Goes through stage 15 and ends at stage 0, with a pause after each so that the attenuator can
  // settle. Stage 0 is requested even if the first step fails.
  int32_t result = TQCONT_setEattStage(record, 15);
  tqstuff_delay_us(kEattSettleUs);
  keepFirst(result, TQCONT_setEattStage(record, 0));
  tqstuff_delay_us(kEattSettleUs);
  return result;
}

// ---- low-frequency generator ----

int32_t TQCONT_LFG_enable(ControllerBoardRecord* record) {
  // Has to come first: applyShape, TQCONT_LFG_setFrequency and TQCONT_LFG_setVoltage return
  // without touching the hardware while this is 0.
  record->lfgEnabled = 1;
  int32_t result = clearBit(record, kBitLfgOff);
  // Gives the generator 10 ms after the off bit is cleared before the DDS is addressed.
  tqstuff_delay_us(kLfgPowerUpUs);
  keepFirst(result, AD5932_powerUp(&record->lfgDds));
  keepFirst(result, applyShape(record));
  // Sends the stored frequency again; handing over the record's own field makes the callee skip
  // its copy.
  keepFirst(result, TQCONT_LFG_setFrequency(record, &record->lfgFrequency));
  keepFirst(result, TQCONT_LFG_setVoltage(record, record->lfgVoltage));
  return result;
}

int32_t TQCONT_LFG_disable(ControllerBoardRecord* record) {
  // Shape, frequency and voltage stay in the record, so the next enable restores them.
  record->lfgEnabled = 0;
  int32_t result = setBit(record, kBitLfgOff);
  keepFirst(result, AD5932_powerDown(&record->lfgDds));
  return result;
}

// Raises the control line for 1 ms through two writes of the whole chain. It follows a shape or
// frequency change, so enabling the generator produces two pulses.
int32_t TQCONT_LFG_pulseCtrl(ControllerBoardRecord* record) {
  int32_t result = setBit(record, kBitLfgCtrl);
  tqstuff_delay_us(kLfgCtrlPulseUs);
  keepFirst(result, clearBit(record, kBitLfgCtrl));
  return result;
}

int32_t TQCONT_LFG_setShapeSine(ControllerBoardRecord* record) { return setShape(record, TQCONT_LFG_SINE); }
int32_t TQCONT_LFG_setShapeTriangle(ControllerBoardRecord* record) {
  return setShape(record, TQCONT_LFG_TRIANGLE);
}
int32_t TQCONT_LFG_setShapeSquare(ControllerBoardRecord* record) { return setShape(record, TQCONT_LFG_SQUARE); }

int32_t TQCONT_LFG_setShape(ControllerBoardRecord* record, uint32_t shape) {
  switch (shape) {
    case TQCONT_LFG_SINE:
      return TQCONT_LFG_setShapeSine(record);
    case TQCONT_LFG_TRIANGLE:
      return TQCONT_LFG_setShapeTriangle(record);
    case TQCONT_LFG_SQUARE:
      return TQCONT_LFG_setShapeSquare(record);
    default:
      // An unknown shape is refused before anything is stored, so the previous one stays in force.
      return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  }
}

int32_t TQCONT_LFG_setFrequency(ControllerBoardRecord* record, const tq_freq* frequency) {
  if (frequency != &record->lfgFrequency) record->lfgFrequency = *frequency;
  // While the generator is off the new frequency is only stored, and 0 is returned.
  if (!record->lfgEnabled) return 0;
  int32_t result = AD5932_setStartFreq(&record->lfgDds, record->lfgFrequency);
  keepFirst(result, TQCONT_LFG_pulseCtrl(record));
  return result;
}

int32_t TQCONT_LFG_setVoltage(ControllerBoardRecord* record, float volts) {
  // Saturated here so that the stored value is the one the DAC receives: a
  // negative or NaN request is 0 V, not a silently unsent code.
  if (!(volts > 0.0f)) volts = 0.0f;
  if (volts > TQCONT_LFG_VOLTAGE_MAX) volts = TQCONT_LFG_VOLTAGE_MAX;
  record->lfgVoltage = volts;
  // The limited voltage is already stored at this point, so TQCONT_LFG_enable can send it later.
  if (!record->lfgEnabled) return 0;
  return AD5432_setValue(&record->lfgDac, lfgDacCode(volts));
}

float TQCONT_LFG_getVoltage(ControllerBoardRecord* record) {
  // For the square shape a fixed constant is reported; the stored voltage is kept and shows again
  // after a change to sine or triangle.
  return record->lfgShape == TQCONT_LFG_SQUARE ? TQCONT_LFG_SQUARE_VOLTAGE : record->lfgVoltage;
}

// Points into the record, so the value seen through it changes with the next
// TQCONT_LFG_setFrequency.
const tq_freq* TQCONT_LFG_getFrequency(ControllerBoardRecord* record) { return &record->lfgFrequency; }
int32_t TQCONT_LFG_isEnabled(ControllerBoardRecord* record) { return record->lfgEnabled; }
int32_t TQCONT_LFG_isShapeSine(ControllerBoardRecord* record) { return record->lfgShape == TQCONT_LFG_SINE; }
int32_t TQCONT_LFG_isShapeTriangle(ControllerBoardRecord* record) {
  return record->lfgShape == TQCONT_LFG_TRIANGLE;
}
int32_t TQCONT_LFG_isShapeSquare(ControllerBoardRecord* record) { return record->lfgShape == TQCONT_LFG_SQUARE; }

// ---- function output ----

int32_t TQCONT_applyFuncoutConfiguration(ControllerBoardRecord* record) {
  int32_t result = 0;
  // A disabled output clears the three routing bits and stops the generator whatever the source;
  // the source stays stored for the next enable.
  if (!record->funcoutEnabled) {
    keepFirst(result, clearBit(record, kBitFuncoutDac));
    keepFirst(result, clearBit(record, kBitFuncoutLfgOrDac));
    keepFirst(result, clearBit(record, kBitFuncoutPath));
    keepFirst(result, TQCONT_LFG_disable(record));
    return result;
  }
  switch (record->funcoutSource) {
    case TQCONT_FUNCOUT_PULM:
      keepFirst(result, clearBit(record, kBitFuncoutDac));
      keepFirst(result, clearBit(record, kBitFuncoutLfgOrDac));
      keepFirst(result, setBit(record, kBitFuncoutPath));
      keepFirst(result, TQCONT_LFG_disable(record));
      break;
    case TQCONT_FUNCOUT_LFG:
      keepFirst(result, clearBit(record, kBitFuncoutDac));
      keepFirst(result, setBit(record, kBitFuncoutLfgOrDac));
      keepFirst(result, setBit(record, kBitFuncoutPath));
      // Must follow the routing bits: for sine and triangle, applyShape inside this call clears
      // the kBitFuncoutPath bit set just above, and for square it leaves it set. The call takes at
      // least 12 ms, 10 for power-up and 2 for the control pulses.
      keepFirst(result, TQCONT_LFG_enable(record));
      break;
    case TQCONT_FUNCOUT_DAC:
      keepFirst(result, setBit(record, kBitFuncoutDac));
      keepFirst(result, setBit(record, kBitFuncoutLfgOrDac));
      keepFirst(result, clearBit(record, kBitFuncoutPath));
      keepFirst(result, TQCONT_LFG_disable(record));
      break;
    // These sources share one switch setting, the same as for a disabled output; setLowOrHigh
    // relies on this when it skips the hardware.
    default:  // trigger, low, high
      keepFirst(result, clearBit(record, kBitFuncoutDac));
      keepFirst(result, clearBit(record, kBitFuncoutLfgOrDac));
      keepFirst(result, clearBit(record, kBitFuncoutPath));
      keepFirst(result, TQCONT_LFG_disable(record));
      break;
  }
  return result;
}

int32_t TQCONT_enableFuncout(ControllerBoardRecord* record) {
  record->funcoutEnabled = 1;
  return TQCONT_applyFuncoutConfiguration(record);
}
int32_t TQCONT_disableFuncout(ControllerBoardRecord* record) {
  record->funcoutEnabled = 0;
  return TQCONT_applyFuncoutConfiguration(record);
}

namespace {
int32_t setSource(ControllerBoardRecord* record, uint32_t source) {
  // Stored even while the output is disabled; the call below then just applies the disabled state
  // again.
  record->funcoutSource = source;
  return TQCONT_applyFuncoutConfiguration(record);
}
bool lowOrHigh(uint32_t source) { return source == TQCONT_FUNCOUT_LOW || source == TQCONT_FUNCOUT_HIGH; }
int32_t setLowOrHigh(ControllerBoardRecord* record, uint32_t source) {
  // Has to be taken before the source is overwritten. Changing between low and high needs no new
  // switch setting, so only the record changes; coming from another source, the full configuration
  // is applied.
  const bool same = lowOrHigh(record->funcoutSource);
  record->funcoutSource = source;
  return same ? 0 : TQCONT_applyFuncoutConfiguration(record);
}
}  // namespace

int32_t TQCONT_setFuncoutSourcePulm(ControllerBoardRecord* record) { return setSource(record, TQCONT_FUNCOUT_PULM); }
int32_t TQCONT_setFuncoutSourceLfg(ControllerBoardRecord* record) { return setSource(record, TQCONT_FUNCOUT_LFG); }
int32_t TQCONT_setFuncoutSourceTrigger(ControllerBoardRecord* record) {
  return setSource(record, TQCONT_FUNCOUT_TRIGGER);
}
int32_t TQCONT_setFuncoutSourceLow(ControllerBoardRecord* record) { return setLowOrHigh(record, TQCONT_FUNCOUT_LOW); }
int32_t TQCONT_setFuncoutSourceHigh(ControllerBoardRecord* record) {
  return setLowOrHigh(record, TQCONT_FUNCOUT_HIGH);
}
int32_t TQCONT_setFuncoutSourceDac(ControllerBoardRecord* record) {
  // Checked before the source is stored, so a refused request leaves the present one active.
  if (!is1E()) return SCPI_ERROR_HARDWARE_MISSING;
  return setSource(record, TQCONT_FUNCOUT_DAC);
}

int32_t TQCONT_isFuncoutEnabled(ControllerBoardRecord* record) { return record->funcoutEnabled; }
int32_t TQCONT_isFuncoutSourcePulm(ControllerBoardRecord* record) {
  return record->funcoutSource == TQCONT_FUNCOUT_PULM;
}
int32_t TQCONT_isFuncoutSourceLfg(ControllerBoardRecord* record) { return record->funcoutSource == TQCONT_FUNCOUT_LFG; }
int32_t TQCONT_isFuncoutSourceTrigger(ControllerBoardRecord* record) {
  return record->funcoutSource == TQCONT_FUNCOUT_TRIGGER;
}
int32_t TQCONT_isFuncoutSourceLow(ControllerBoardRecord* record) { return record->funcoutSource == TQCONT_FUNCOUT_LOW; }
int32_t TQCONT_isFuncoutSourceHigh(ControllerBoardRecord* record) {
  return record->funcoutSource == TQCONT_FUNCOUT_HIGH;
}
int32_t TQCONT_isFuncoutSourceDac(ControllerBoardRecord* record) { return record->funcoutSource == TQCONT_FUNCOUT_DAC; }

// ---- user DAC, ADC, temperature, battery ----

int32_t TQCONT_setUserOutputDac(ControllerBoardRecord* record, uint32_t code) {
  if (!is1E()) return SCPI_ERROR_HARDWARE_MISSING;
  AD5640_setValue(&record->userDac, code);
  return 0;
}

int32_t TQCONT_getUserInputAdcValue(ControllerBoardRecord* record) {
  // The ADC was initialised only on boards other than 1E.
  if (is1E()) return SCPI_ERROR_HARDWARE_MISSING;
  return AD7680_getValue(&record->userAdc);
}

float TQCONT_getTemperature(ControllerBoardRecord* record) {
  return TC77_getTemperature(&record->temperatureSensor);
}

// Returns the mean of 20 readings in volts, or 0 without a battery option.
float TQCONT_getBatteryVoltage(ControllerBoardRecord* /*record*/) {
  if (!device_config_usesBattery()) return 0.0f;
  float sum = 0.0f;
  for (uint32_t i = 0; i < kBatteryReadings; ++i) {
    uint16_t reading = 0;
    tqspiModule0Recv(2, &reading);
    // The 10-bit code lies in bits 3 to 12: a reading of 0x1000 gives code 512, or 4.95 V. A
    // reading of all ones counts as 0 V but still takes part in the mean, which is divided by 20
    // in any case.
    const uint32_t code = reading == 0xFFFF ? 0u : (static_cast<uint32_t>(reading) >> 3) & 0x3FFu;
    sum += static_cast<float>(code) * 9.9f / 1024.0f;
  }
  return sum / static_cast<float>(kBatteryReadings);
}

// ---- pins, IO update, trigger output ----

int32_t TQCONT_getPinStatePHSTATUS(ControllerBoardRecord*) { return pinRead(TQKO_IOC_READ_PHSTATUS); }
int32_t TQCONT_getPinStateREF_LD(ControllerBoardRecord*) { return pinRead(TQKO_IOC_READ_REF_LD); }
int32_t TQCONT_getPinStateREF_LD_FILT(ControllerBoardRecord*) { return pinRead(TQKO_IOC_READ_REF_LD_FILT); }
int32_t TQCONT_getStatus(ControllerBoardRecord*) { return pinRead(TQKO_IOC_RECV_STATUS); }

int32_t TQCONT_getPinStateRESET(ControllerBoardRecord* record) {
  // The RESET level is read through the PHSTATUS input, which this bit switches over. Until the
  // bit is cleared again, TQCONT_getPinStatePHSTATUS would not see its own signal, so the two
  // reads must not overlap.
  setBit(record, kBitResetToPhstatus);
  const int32_t level = pinRead(TQKO_IOC_READ_PHSTATUS);
  clearBit(record, kBitResetToPhstatus);
  return level;
}

int32_t TQCONT_ioupdate() { return ioupdateWith(TQKO_CAPTURE_IOUPDATE, 0); }

int32_t TQCONT_ioupdateTrigger(int32_t frame) {
  // The step through uint32_t prevents sign extension where uintptr_t has 64 bits: frame -1 is
  // passed as 0xFFFFFFFF.
  return ioupdateWith(TQKO_CAPTURE_IOUPDATE_TRIGGER, static_cast<uintptr_t>(static_cast<uint32_t>(frame)));
}

int32_t TQCONT_enableTriggerOutputPulseAtIoupdate(ControllerBoardRecord* record, int32_t low) {
  // A non-zero low adds the active-low flag to the enable flag.
  const uint32_t word = low ? (TQKO_TRIGGER_OUTPUT_ENABLE | TQKO_TRIGGER_OUTPUT_ACTIVE_LOW)
                            : TQKO_TRIGGER_OUTPUT_ENABLE;
  const int32_t result = setTriggerOutput(word);
  // The record's flag changes only after the driver has accepted the word, so the query function
  // reports the last setting that took effect.
  if (result != 0) return result;
  record->triggerOutputPulseAtIoupdate = 1;
  return 0;
}

int32_t TQCONT_disableTriggerOutputPulseAtIoupdate(ControllerBoardRecord* record) {
  // The word 0 carries neither the enable nor the active-low flag, so the polarity must be given
  // again when enabling.
  const int32_t result = setTriggerOutput(0);
  if (result != 0) return result;
  record->triggerOutputPulseAtIoupdate = 0;
  return 0;
}

int32_t TQCONT_isTriggerOutputPulseAtIoupdateEnabled(ControllerBoardRecord* record) {
  return record->triggerOutputPulseAtIoupdate;
}
