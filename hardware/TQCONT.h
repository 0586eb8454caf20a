// Controller board (TQCONT_...): RF and DC/DC switches, the front LEDs, the
// electronic step attenuator (EATT), the low-frequency generator (LFG: AD5932
// with an AD5432 setting its amplitude), the function-output routing, the
// user DAC (revision 1E) or user ADC (other revisions), the board temperature
// (TC77), the battery voltage, the IO-update and trigger-output requests of
// "tqko" and the pin reads.
//
// Most lines are bits of one 3-byte output shift register (address 0xF0):
//    0 function-output path (pulse modulation, LFG square)   1 output from LFG or DAC
//    2 pulse modulation external                              3 pulse-modulation polarity
//    4 LFG powered down                                       6 LFG CTRL strobe
//    7 RF output on                                  8..11 EATT lines D, A, B, C
//   12 DC/DC converter on                                    14 AM (UMOD) source is the LFG
//   15 function output from the user DAC             16..18 LEDs ready, remote, error (1E)
//   19 RESET pin routed to the PHSTATUS input
// Every bit change rewrites the whole chain. The board holds no lock: its
// image is changed only from the executor (and start-up); the SPI layer
// serialises each transfer.
//
// Results: 0, the shift-register write's -1 (error block printed, image keeps
// the change), SCPI_ERROR_HARDWARE_MISSING for what revision 1E alone has,
// SCPI_ERROR_ILLEGAL_PARAMETER_VALUE for a refused argument,
// SCPI_ERROR_EXECUTION for a failed trigger-output request.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"
#include "hardware/AD5432.h"
#include "hardware/AD5640.h"
#include "hardware/AD5932.h"
#include "hardware/AD7680.h"
#include "hardware/ShiftRegisterIn.h"
#include "hardware/TC77.h"

enum : uint32_t {
  TQCONT_ADDRESS_SHIFT_REGISTER = 0xF0,
  TQCONT_ADDRESS_USER_CONVERTER = 0xF3,  // AD5640 on 1E, else AD7680
  TQCONT_ADDRESS_LFG_DDS = 0xF4,         // AD5932
  TQCONT_ADDRESS_LFG_DAC = 0xF5,         // AD5432
  TQCONT_ADDRESS_TC77 = 0xF6,
};

// LFG reference clock (Hz).
inline constexpr int64_t LFG_DDS_REF_FREQ = 10'000'000;
// LFG amplitude limit and the AD5432's full scale (V).
inline constexpr float TQCONT_LFG_VOLTAGE_MAX = 1.8f;
inline constexpr float TQCONT_LFG_DAC_FULL_SCALE = 2.25f;
// What the square output delivers whatever the amplitude (V).
inline constexpr float TQCONT_LFG_SQUARE_VOLTAGE = 2.5f;

enum : uint32_t { TQCONT_LFG_SINE = 0, TQCONT_LFG_TRIANGLE = 1, TQCONT_LFG_SQUARE = 2 };
enum : uint32_t {
  TQCONT_FUNCOUT_PULM = 0,
  TQCONT_FUNCOUT_LFG = 1,
  TQCONT_FUNCOUT_TRIGGER = 2,
  TQCONT_FUNCOUT_LOW = 3,
  TQCONT_FUNCOUT_HIGH = 4,
  TQCONT_FUNCOUT_DAC = 5,
};
enum : uint32_t { TQCONT_PULM_INTERNAL = 0, TQCONT_PULM_EXTERNAL = 1, TQCONT_PULM_BITSTREAM = 2 };

struct TqcontPulmRecord {
  uint32_t source;    // TQCONT_PULM_*
  int32_t enabled;
  uint32_t polarity;  // 1 inverted
  tq_freq internalFrequency;
  tq_time internalPeriod;      // s
  tq_time internalPulseWidth;  // s
  int32_t loaded;
  int32_t paused;
  uint32_t ones, zeros, divider;  // internal pattern
  uint8_t bits[512];
  uint32_t bitstreamTotalBits, bitstreamStartBit, bitstreamBitCount;
  uint32_t bitstreamDividerA, bitstreamDividerB;
  uint32_t bitDirection;  // 1 most significant bit first
};

struct ControllerBoardRecord {
  uint32_t board;
  ShiftRegisterInRecord* shiftRegister;
  TC77Record temperatureSensor;
  TqcontPulmRecord pulm;
  int32_t funcoutEnabled;
  uint32_t funcoutSource;  // TQCONT_FUNCOUT_*
  tq_freq lfgFrequency;
  tq_freq lfgFrequencyMin, lfgFrequencyMax;
  float lfgVoltage;        // V, 0 .. TQCONT_LFG_VOLTAGE_MAX
  uint32_t lfgShape;       // TQCONT_LFG_*
  int32_t lfgEnabled;
  uint32_t umodamSource;   // 0 LFG, 1 external
  int32_t triggerOutputPulseAtIoupdate;
  AD5432Record lfgDac;
  AD5932Record lfgDds;
  AD7680Record userAdc;
  AD5640Record userDac;
  uint32_t eattStage;      // 0..15
};

// The one controller board.
extern ControllerBoardRecord tqcont_instance;

// Clears the record and brings the board up (shift register, TC77, LFG chips,
// user converter, EATT reset, AM source LFG, DC/DC on, LED and pin hooks).
// Waits 100 ms (EATT reset). Returns 0.
int32_t TQCONT_init(ControllerBoardRecord* record, uint32_t board);
int32_t TQCONT_printInfo(ControllerBoardRecord* record);

int32_t TQCONT_enableRF(ControllerBoardRecord* record);
int32_t TQCONT_disableRF(ControllerBoardRecord* record);
int32_t TQCONT_enableDcdc(ControllerBoardRecord* record);
int32_t TQCONT_disableDcdc(ControllerBoardRecord* record);
int32_t TQCONT_isDcdcEnabled(ControllerBoardRecord* record);
int32_t TQCONT_selectUmodamSourceLfg(ControllerBoardRecord* record);
int32_t TQCONT_selectUmodamSourceExternal(ControllerBoardRecord* record);
int32_t TQCONT_isUmodamSourceLfg(ControllerBoardRecord* record);
int32_t TQCONT_isUmodamSourceExternal(ControllerBoardRecord* record);
// Revision 1E only (SCPI_ERROR_HARDWARE_MISSING elsewhere, nothing sent).
int32_t TQCONT_enableLedReady(ControllerBoardRecord* record);
int32_t TQCONT_enableLedRemote(ControllerBoardRecord* record);
int32_t TQCONT_enableLedError(ControllerBoardRecord* record);
int32_t TQCONT_disableLedReady(ControllerBoardRecord* record);
int32_t TQCONT_disableLedRemote(ControllerBoardRecord* record);
int32_t TQCONT_disableLedError(ControllerBoardRecord* record);

// EATT line code 0..15 (bits 0..3 = lines A, B, C, D); higher bits ignored.
int32_t TQCONT_setEattLine(ControllerBoardRecord* record, uint32_t code);
uint32_t TQCONT_getEattLine(ControllerBoardRecord* record);
// Stage 0..15 (kept to 4 bits), coded for the unit's attenuator variant;
// the stored stage again writes nothing.
int32_t TQCONT_setEattStage(ControllerBoardRecord* record, uint32_t stage);
uint32_t TQCONT_getEattStage(ControllerBoardRecord* record);
// Stage 15, 50 ms, stage 0, 50 ms.
int32_t TQCONT_resetEattLine(ControllerBoardRecord* record);

// Low-frequency generator. Settings are stored always and reach the chips
// only while the LFG is enabled (enabling applies them all).
int32_t TQCONT_LFG_enable(ControllerBoardRecord* record);
int32_t TQCONT_LFG_disable(ControllerBoardRecord* record);
int32_t TQCONT_LFG_pulseCtrl(ControllerBoardRecord* record);
int32_t TQCONT_LFG_setShapeSine(ControllerBoardRecord* record);
int32_t TQCONT_LFG_setShapeTriangle(ControllerBoardRecord* record);
int32_t TQCONT_LFG_setShapeSquare(ControllerBoardRecord* record);
// TQCONT_LFG_*; any other value SCPI_ERROR_ILLEGAL_PARAMETER_VALUE.
int32_t TQCONT_LFG_setShape(ControllerBoardRecord* record, uint32_t shape);
int32_t TQCONT_LFG_setFrequency(ControllerBoardRecord* record, const tq_freq* frequency);
// Volts, saturated to 0 .. 1.8 (NaN gives 0); the stored value is the one
// whose code trunc(V * 1023 / 2.25) goes to the amplitude DAC.
int32_t TQCONT_LFG_setVoltage(ControllerBoardRecord* record, float volts);
// 2.5 V with the square shape, else the stored voltage.
float TQCONT_LFG_getVoltage(ControllerBoardRecord* record);
const tq_freq* TQCONT_LFG_getFrequency(ControllerBoardRecord* record);
int32_t TQCONT_LFG_isEnabled(ControllerBoardRecord* record);
int32_t TQCONT_LFG_isShapeSine(ControllerBoardRecord* record);
int32_t TQCONT_LFG_isShapeTriangle(ControllerBoardRecord* record);
int32_t TQCONT_LFG_isShapeSquare(ControllerBoardRecord* record);

// Function output: the only place that sets the routing bits 0, 1 and 15.
int32_t TQCONT_applyFuncoutConfiguration(ControllerBoardRecord* record);
int32_t TQCONT_enableFuncout(ControllerBoardRecord* record);
int32_t TQCONT_disableFuncout(ControllerBoardRecord* record);
int32_t TQCONT_setFuncoutSourcePulm(ControllerBoardRecord* record);
int32_t TQCONT_setFuncoutSourceLfg(ControllerBoardRecord* record);
int32_t TQCONT_setFuncoutSourceTrigger(ControllerBoardRecord* record);
// Low and high share one routing: switching between them rewrites nothing.
int32_t TQCONT_setFuncoutSourceLow(ControllerBoardRecord* record);
int32_t TQCONT_setFuncoutSourceHigh(ControllerBoardRecord* record);
int32_t TQCONT_setFuncoutSourceDac(ControllerBoardRecord* record);  // revision 1E only
int32_t TQCONT_isFuncoutEnabled(ControllerBoardRecord* record);
int32_t TQCONT_isFuncoutSourcePulm(ControllerBoardRecord* record);
int32_t TQCONT_isFuncoutSourceLfg(ControllerBoardRecord* record);
int32_t TQCONT_isFuncoutSourceTrigger(ControllerBoardRecord* record);
int32_t TQCONT_isFuncoutSourceLow(ControllerBoardRecord* record);
int32_t TQCONT_isFuncoutSourceHigh(ControllerBoardRecord* record);
int32_t TQCONT_isFuncoutSourceDac(ControllerBoardRecord* record);

// User DAC (revision 1E): 14-bit code. User ADC (other revisions): the
// reading (0..65535), or SCPI_ERROR_HARDWARE_MISSING on 1E.
int32_t TQCONT_setUserOutputDac(ControllerBoardRecord* record, uint32_t code);
int32_t TQCONT_getUserInputAdcValue(ControllerBoardRecord* record);
// degC.
float TQCONT_getTemperature(ControllerBoardRecord* record);
// Volts: the mean of 20 readings on the second bus; 0 without a battery.
float TQCONT_getBatteryVoltage(ControllerBoardRecord* record);

// Pin levels 0 or 1, -1 when the device is not open or the read failed.
int32_t TQCONT_getPinStatePHSTATUS(ControllerBoardRecord* record);
int32_t TQCONT_getPinStateREF_LD(ControllerBoardRecord* record);
int32_t TQCONT_getPinStateREF_LD_FILT(ControllerBoardRecord* record);
int32_t TQCONT_getStatus(ControllerBoardRecord* record);
// The RESET pin, read through PHSTATUS with bit 19 set around the read.
int32_t TQCONT_getPinStateRESET(ControllerBoardRecord* record);

// IO update (offered to an active capture list first): 0 or the request's
// negative result; -1 when the device is not open. Callable from any thread.
int32_t TQCONT_ioupdate();
// The same; a non-zero frame asks for the trigger output around the pulse.
int32_t TQCONT_ioupdateTrigger(int32_t frame);
// Trigger output pulse at IO updates, active low when low is non-zero.
int32_t TQCONT_enableTriggerOutputPulseAtIoupdate(ControllerBoardRecord* record, int32_t low);
int32_t TQCONT_disableTriggerOutputPulseAtIoupdate(ControllerBoardRecord* record);
int32_t TQCONT_isTriggerOutputPulseAtIoupdateEnabled(ControllerBoardRecord* record);
