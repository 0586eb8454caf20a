/*
 * Connects the device's function-output slots to the controller board. A call through a slot looks
 * the board up again and passes it to a TQCONT operation, whose result goes back to the caller;
 * the settings themselves stay in the board record. Selecting a source may take two steps, first
 * the trigger line through another slot and then the board's own source switch. Funcout_init
 * depends on the board lookup being registered beforehand: it fills the slots, writes the limits
 * and then applies the defaults through those same slots.
 */
#include "device/funcout.h"

#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "hardware/TQCONT.h"

namespace {

ControllerBoardRecord* board(DeviceRecord* device) { return Device_getFuncoutBoardPtr(device); }

// Op is a template argument, so each instantiation is a plain function of the slot's exact
// signature and can be stored there without a hand-written wrapper.
template <int32_t (*Op)(ControllerBoardRecord*)>
int32_t onBoard(DeviceRecord* device) {
  return Op(board(device));
}

// The trigger-line hook is optional for these sources: its answer is ignored.
template <int32_t (*Op)(ControllerBoardRecord*)>
int32_t afterLineOff(DeviceRecord* device) {
  // The check also keeps the default from running, which would print its FATAL line and raise the
  // unregistered-call counter.
  if (device_hookRegistered(Device_setTriggerOutputLineOff)) Device_setTriggerOutputLineOff(device);
  return Op(board(device));
}

// High treats its line hook as optional, unlike Low and Trigger below: only the board's result is
// reported.
int32_t setFuncoutSourceHigh(DeviceRecord* device) {
  if (device_hookRegistered(Device_setTriggerOutputLineHigh)) Device_setTriggerOutputLineHigh(device);
  return TQCONT_setFuncoutSourceHigh(board(device));
}

// These sources need the trigger line set: without its hook they fail.
template <int32_t (*Op)(ControllerBoardRecord*)>
int32_t withLine(DeviceRecord* device, DeviceHook<int32_t(DeviceRecord*)> line) {
  // Calling the default would not reveal the missing hook, because it returns 0, the same as
  // success.
  if (!device_hookRegistered(line)) return SCPI_ERROR_EXECUTION;
  const int32_t result = line(device);
  // A failed line step returns before the board is touched, so its source selection is not changed
  // here.
  if (result != 0) return result;
  return Op(board(device));
}

int32_t setFuncoutSourceLow(DeviceRecord* device) {
  // The line slot is read on each call, so a hook stored after this function was registered is
  // still used.
  return withLine<TQCONT_setFuncoutSourceLow>(device, Device_setTriggerOutputLineLow);
}
int32_t setFuncoutSourceTrigger(DeviceRecord* device) {
  return withLine<TQCONT_setFuncoutSourceTrigger>(device, Device_setTriggerOutputLineTrigger);
}

int32_t setLfgFrequency(DeviceRecord* device, const tq_freq* frequency) {
  return TQCONT_LFG_setFrequency(board(device), frequency);
}
const tq_freq* getLfgFrequency(DeviceRecord* device) { return TQCONT_LFG_getFrequency(board(device)); }
// Hands out the address of the board's own field, so the caller sees the value Funcout_setDefaults
// wrote and any later change.
const tq_freq* getLfgFrequencyMin(DeviceRecord* device) { return &board(device)->lfgFrequencyMin; }
const tq_freq* getLfgFrequencyMax(DeviceRecord* device) { return &board(device)->lfgFrequencyMax; }

int32_t setLfgAmplitude(DeviceRecord* device, double volts) {
  // Narrowed explicitly: a double beyond float's range would be undefined.
  float v = 0.0f;
  if (volts > TQCONT_LFG_VOLTAGE_MAX) {
    v = TQCONT_LFG_VOLTAGE_MAX;
  } else if (volts > 0.0) {
    // Zero, negative and NaN input fail both comparisons and leave v at 0: -0.5 becomes 0 V, while
    // 0.25 passes unchanged if the maximum allows it.
    v = static_cast<float>(volts);
  }
  return TQCONT_LFG_setVoltage(board(device), v);
}
double getLfgAmplitude(DeviceRecord* device) { return TQCONT_LFG_getVoltage(board(device)); }

int32_t setFuncoutDac(DeviceRecord* device, uint32_t code) { return TQCONT_setUserOutputDac(board(device), code); }

int32_t enableTriggerOutputPulseAtIoupdate(DeviceRecord* device, int32_t low) {
  return TQCONT_enableTriggerOutputPulseAtIoupdate(board(device), low);
}

}  // namespace

void Funcout_registerDeviceFunctions() {
  Device_enableFuncout = onBoard<TQCONT_enableFuncout>;
  Device_disableFuncout = onBoard<TQCONT_disableFuncout>;
  Device_isFuncoutEnabled = onBoard<TQCONT_isFuncoutEnabled>;
  Device_setFuncoutSourcePulm = afterLineOff<TQCONT_setFuncoutSourcePulm>;
  Device_setFuncoutSourceLfg = afterLineOff<TQCONT_setFuncoutSourceLfg>;
  Device_setFuncoutSourceDac = afterLineOff<TQCONT_setFuncoutSourceDac>;
  Device_setFuncoutSourceHigh = setFuncoutSourceHigh;
  Device_setFuncoutSourceLow = setFuncoutSourceLow;
  Device_setFuncoutSourceTrigger = setFuncoutSourceTrigger;
  Device_isFuncoutSourcePulm = onBoard<TQCONT_isFuncoutSourcePulm>;
  Device_isFuncoutSourceLfg = onBoard<TQCONT_isFuncoutSourceLfg>;
  Device_isFuncoutSourceTrigger = onBoard<TQCONT_isFuncoutSourceTrigger>;
  Device_isFuncoutSourceLow = onBoard<TQCONT_isFuncoutSourceLow>;
  Device_isFuncoutSourceHigh = onBoard<TQCONT_isFuncoutSourceHigh>;
  Device_isFuncoutSourceDac = onBoard<TQCONT_isFuncoutSourceDac>;
  Device_setLfgFrequency = setLfgFrequency;
  Device_getLfgFrequency = getLfgFrequency;
  Device_getLfgFrequencyMin = getLfgFrequencyMin;
  Device_getLfgFrequencyMax = getLfgFrequencyMax;
  Device_setLfgAmplitude = setLfgAmplitude;
  Device_getLfgAmplitude = getLfgAmplitude;
  Device_setLfgShapeSine = onBoard<TQCONT_LFG_setShapeSine>;
  Device_setLfgShapeTriangle = onBoard<TQCONT_LFG_setShapeTriangle>;
  Device_setLfgShapeSquare = onBoard<TQCONT_LFG_setShapeSquare>;
  Device_isLfgShapeSine = onBoard<TQCONT_LFG_isShapeSine>;
  Device_isLfgShapeTriangle = onBoard<TQCONT_LFG_isShapeTriangle>;
  Device_isLfgShapeSquare = onBoard<TQCONT_LFG_isShapeSquare>;
  Device_setFuncoutDac = setFuncoutDac;
  Device_enableTriggerOutputPulseAtIoupdate = enableTriggerOutputPulseAtIoupdate;
  Device_disableTriggerOutputPulseAtIoupdate = onBoard<TQCONT_disableTriggerOutputPulseAtIoupdate>;
  Device_isTriggerOutputPulseAtIoupdateEnabled = onBoard<TQCONT_isTriggerOutputPulseAtIoupdateEnabled>;
}

// Writes through the looked-up pointer without testing it, so the lookup must already yield a real
// board.
ControllerBoardRecord* Funcout_setDefaults(DeviceRecord* device) {
  ControllerBoardRecord* b = board(device);
  b->lfgFrequencyMin = FUNCOUT_LFG_FREQUENCY_MIN;
  b->lfgFrequencyMax = FUNCOUT_LFG_FREQUENCY_MAX;
  return b;
}

int32_t Funcout_init(DeviceRecord* device) {
  // Comes first because the lookup's default yields a null board, which the limit writes would
  // dereference.
  if (!device_hookRegistered(Device_getFuncoutBoardPtr)) {
    printd("Funcout_init(): Error: Device_getFuncoutBoardPtr not registered!\n");
    return SCPI_ERROR_EXECUTION;
  }
  Funcout_registerDeviceFunctions();
  Funcout_setDefaults(device);
  // Switched off before the source and signal change. The results of this and the next three calls
  // are dropped, so a failure there neither stops the sequence nor reaches the caller.
  Device_disableFuncout(device);
  Device_setFuncoutSourceLfg(device);
  Device_setLfgFrequency(device, &DEFAULT_LFG_FREQUENCY);
  Device_setLfgAmplitude(device, DEFAULT_LFG_AMPLITUDE);
  return Device_setLfgShapeSine(device);
}
