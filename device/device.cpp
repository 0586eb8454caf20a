/*
 * Holds the single device record and connects the Device_* function hooks to the boards behind it.
 * Device_create points the record at the board instances; Device_init then drops what the
 * configuration does not name, installs the hooks, writes the defaults and brings the boards up in
 * a fixed order. From then on a call through a hook lands in a small function here, which takes
 * the current channel's board from the record and forwards to it. selectChannel switches those
 * pointers and selectors between channels A and B, and a mutex guards the frequency kept in the
 * record.
 */
#include "device/device.h"

#include <cstdio>

#include "device/csvtables.h"
#include "device/device_fptrs.h"
#include "device/funcout.h"
#include "device/tqcont_commons.h"
#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "platform/tqpath.h"

// Eight characters plus the terminating zero fill the nine bytes exactly; a longer name does not
// compile until the array grows with it. getName hands out this address, so the text must stay
// valid for the whole run.
const char Device_modelName[9] = "TQPN3000";

namespace {

// Static storage, so its address stays valid for the whole run. Device_create hands it out, and
// hasReferenceSourceBoard reads it directly instead of taking a record as argument.
DeviceRecord device_instance;

constexpr tq_freq kDefaultFrequency{100000000, 0};
constexpr uint32_t kDefaultAverageCount = 16;
// Device_setDefaults copies the entries one by one into the spot settings, so the position
// matters: entry 0 is the longer wait, entry 1 the shorter.
constexpr uint32_t kLockWaitTimeUs[2] = {70000, 20000};
constexpr uint32_t kBaseSampleFrequency = 4128000;
constexpr uint32_t kPhaseNoiseSampleMax = 65535;

bool hasDdsBoards() { return device_config_usesTQPN_2040DDS() != 0; }

// ---- reference-source boards (RS450, RS7G) ----
// Each board serves the current channel through its part selector; every
// operation skips a board that is not fitted.

bool hasReferenceSourceBoard() { return device_instance.rs450Board != nullptr || device_instance.rs7gBoard != nullptr; }

// Start-up step 1: a board the serial number does not name is not driven.
void referenceSourcesDropUnfitted(DeviceRecord* device) {
  // Clearing the pointer is what marks a board as not fitted: the later operations test it before
  // they call the driver. Nothing in the start-up sets it again, only Device_create does.
  if (!device_config_usesTQPN_RS450()) device->rs450Board = nullptr;
  if (!device_config_usesTQPN_RS7G()) device->rs7gBoard = nullptr;
}

// Start-up steps 7 and 8: both parts of each fitted board.
void referenceSourcesInit(DeviceRecord* device) {
  if (Rs450Record* rs = device->rs450Board) {
    printd("TQPN_RS450_init()\n");
    TQPN_RS450_init(rs, TQPN_RS_PART_BOTH);
    // The selector addresses both parts for the rest of the start-up. The last step of Device_init
    // narrows it to part 0, and selectChannel moves it after that.
    device->rs450PartSelector.store(TQPN_RS_PART_BOTH);
  }
  if (Rs7gRecord* rs = device->rs7gBoard) {
    printd("TQPN_RS7G_init()\n");
    TQPN_RS7G_init(rs, TQPN_RS_PART_BOTH);
    device->rs7gPartSelector.store(TQPN_RS_PART_BOTH);
  }
}

// The record's frequency has more than one field, so an unlocked read could mix an old and a new
// value. The return value is copied before the guard releases the mutex. Do not call this with
// frequencyLock already held: std::mutex is not recursive.
tq_freq frequencyOf(DeviceRecord* device) {
  std::lock_guard<std::mutex> lock(device->frequencyLock);
  return device->frequency;
}

// Start-up step 15: both parts powered and tuned to the device frequency.
void referenceSourcesPowerUp(DeviceRecord* device) {
  // Uses TQPN_RS_PART_BOTH directly rather than the stored selector, so the result does not depend
  // on the channel. Power comes first, then the frequency, and the boards see the default
  // frequency because Device_setDefaults has run by then.
  if (Rs450Record* rs = device->rs450Board) {
    TQPN_RS450_powerUp(rs, TQPN_RS_PART_BOTH);
    TQPN_RS450_setFrequency(rs, TQPN_RS_PART_BOTH, frequencyOf(device));
  }
  if (Rs7gRecord* rs = device->rs7gBoard) {
    TQPN_RS7G_powerUp(rs, TQPN_RS_PART_BOTH);
    TQPN_RS7G_setFrequency(rs, TQPN_RS_PART_BOTH, frequencyOf(device));
  }
}

// The part selectors follow the channel (0 A, 1 B).
void referenceSourcesSelect(DeviceRecord* device, uint32_t index) {
  // The index is used as the part number without conversion, so the part numbering of both drivers
  // has to match the channel numbering. Only the selector changes; the part that was selected
  // before keeps its settings.
  if (device->rs450Board) device->rs450PartSelector.store(index);
  if (device->rs7gBoard) device->rs7gPartSelector.store(index);
}

// mixer: the frequency the reference source delivers to the analog board's mixer.
void referenceSourcesSetFrequency(DeviceRecord* device, const tq_freq& mixer) {
  // Two separate tests, not an either-or: with both boards fitted, both are tuned. The getters
  // further down differ, as they return from the first board found.
  if (Rs450Record* rs = device->rs450Board) TQPN_RS450_setFrequency(rs, device->rs450PartSelector.load(), mixer);
  if (Rs7gRecord* rs = device->rs7gBoard) TQPN_RS7G_setFrequency(rs, device->rs7gPartSelector.load(), mixer);
}

// The two drivers switch by different means: the RS450 part is powered up as a whole, while the
// RS7G part gets an RF-on call and relies on the power-up done at start-up. referenceSourcesRfOff
// mirrors this.
void referenceSourcesRfOn(DeviceRecord* device) {
  if (Rs450Record* rs = device->rs450Board) TQPN_RS450_powerUp(rs, device->rs450PartSelector.load());
  if (Rs7gRecord* rs = device->rs7gBoard) TQPN_RS7G_RFOn(rs, device->rs7gPartSelector.load());
}

void referenceSourcesRfOff(DeviceRecord* device) {
  if (Rs450Record* rs = device->rs450Board) TQPN_RS450_powerDown(rs, device->rs450PartSelector.load());
  if (Rs7gRecord* rs = device->rs7gBoard) TQPN_RS7G_RFOff(rs, device->rs7gPartSelector.load());
}

// FM sensitivity of the fitted board's part (RS450 first); 0.0 without one.
double referenceSourcesFmSensitivity(DeviceRecord* device) {
  // A single number has to be answered, so the first fitted board wins and RS7G is asked only when
  // RS450 is absent. getFmSensitivity comes here when there is no DDS board.
  if (Rs450Record* rs = device->rs450Board) return TQPN_RS450_getFmSensitivity(rs, device->rs450PartSelector.load());
  if (Rs7gRecord* rs = device->rs7gBoard) return TQPN_RS7G_getFmSensitivity(rs, device->rs7gPartSelector.load());
  return 0.0;
}

// Delegates (hook slots). Without a board: tune voltage 10.0, sensitivity
// 0.0, -113 for the setter and the test menu, 0 for the rest.
double getIsTuneVoltage(DeviceRecord* device) {
  // With both boards fitted only RS450 answers. The selector is loaded on each call, so the value
  // belongs to the channel selected at that moment.
  if (Rs450Record* rs = device->rs450Board) return TQPN_RS450_getVtune(rs, device->rs450PartSelector.load());
  if (Rs7gRecord* rs = device->rs7gBoard) return TQPN_RS7G_getVtune_ocxo(rs, device->rs7gPartSelector.load());
  return 10.0;
}

double getVcoSensitivity(DeviceRecord* device) {
  if (Rs450Record* rs = device->rs450Board) return TQPN_RS450_getVcoSensitivity(rs, device->rs450PartSelector.load());
  if (Rs7gRecord* rs = device->rs7gBoard) return TQPN_RS7G_getVcoSensitivity(rs, device->rs7gPartSelector.load());
  return 0.0;
}

// Only one board is written, in the same order of preference that getVcoSensitivity uses, so a
// value set here is read back from the same board and part as long as the channel stays the same.
int32_t setVcoSensitivity(DeviceRecord* device, double hzPerVolt) {
  if (Rs450Record* rs = device->rs450Board)
    return TQPN_RS450_setVcoSensitivity(rs, device->rs450PartSelector.load(), hzPerVolt);
  if (Rs7gRecord* rs = device->rs7gBoard)
    return TQPN_RS7G_setVcoSensitivity(rs, device->rs7gPartSelector.load(), hzPerVolt);
  return SCPI_ERROR_UNDEFINED_HEADER;
}

// Reaches every fitted board and drops what the drivers return. The answer is 0 even when no board
// is fitted, so a caller cannot tell from it whether anything was switched.
int32_t enableOCXO(DeviceRecord* device) {
  if (Rs450Record* rs = device->rs450Board) TQPN_RS450_enableOCXO(rs, device->rs450PartSelector.load());
  if (Rs7gRecord* rs = device->rs7gBoard) TQPN_RS7G_enableOCXO(rs, device->rs7gPartSelector.load());
  return 0;
}

int32_t disableOCXO(DeviceRecord* device) {
  if (Rs450Record* rs = device->rs450Board) TQPN_RS450_disableOCXO(rs, device->rs450PartSelector.load());
  if (Rs7gRecord* rs = device->rs7gBoard) TQPN_RS7G_disableOCXO(rs, device->rs7gPartSelector.load());
  return 0;
}

// Only the RS7G driver is asked. A device without that board answers 0, the same as for success,
// and isFrequencyRoundingEnabled then reports 0, so the request has no effect but raises no error.
int32_t enableFrequencyRounding(DeviceRecord* device) {
  Rs7gRecord* rs = device->rs7gBoard;
  return rs ? TQPN_RS7G_enableFrequencyRounding(rs, device->rs7gPartSelector.load()) : 0;
}

int32_t disableFrequencyRounding(DeviceRecord* device) {
  Rs7gRecord* rs = device->rs7gBoard;
  return rs ? TQPN_RS7G_disableFrequencyRounding(rs, device->rs7gPartSelector.load()) : 0;
}

int32_t isFrequencyRoundingEnabled(DeviceRecord* device) {
  Rs7gRecord* rs = device->rs7gBoard;
  return rs ? TQPN_RS7G_isFrequencyRoundingEnabled(rs, device->rs7gPartSelector.load()) : 0;
}

// Takes no part selector, unlike the other RS7G calls: the driver gets the whole board.
int32_t test(DeviceRecord* device) {
  Rs7gRecord* rs = device->rs7gBoard;
  return rs ? TQPN_RS7G_test(rs) : SCPI_ERROR_UNDEFINED_HEADER;
}

// ---- end of reference-source boards ----

// ---- own operations ----

const char* getName(DeviceRecord* /*device*/) { return Device_modelName; }

// Hands out the address inside the record, not a copy, so a caller's writes change the device
// state. Device_init overwrites the contents in step 12, but the address stays the same.
device_status_registers* getStatusRegisters(DeviceRecord* device) { return &device->statusRegisters; }

// A per-thread copy, like the limits below: the record's value may change
// under a reader that holds its address.
const tq_freq* getFrequency(DeviceRecord* device) {
  // The next call on the same thread overwrites this slot. A caller that wants to compare an old
  // frequency with a new one must copy the first result, since both calls return the same address.
  static thread_local tq_freq copy;
  copy = frequencyOf(device);
  return &copy;
}

int32_t getRFOutputState(DeviceRecord* device) { return device->rfState; }

// The limits are handed out by address. One slot per thread, not one static:
// the executor and the measurement thread both ask, and neither may see the
// other's answer change under it. The address stays valid for the thread's life.
const tq_freq* getFrequencyMin(DeviceRecord* device) {
  // Minimum and maximum have a slot each, so a caller can hold both pointers at once for a range
  // check. The limit is computed again on each call and follows the selected analog board.
  static thread_local tq_freq limit;
  TQPN3000_ALG_getFrequencyMin(&limit, device->currentAlgBoard.load());
  return &limit;
}
const tq_freq* getFrequencyMax(DeviceRecord* device) {
  static thread_local tq_freq limit;
  TQPN3000_ALG_getFrequencyMax(&limit, device->currentAlgBoard.load());
  return &limit;
}

const char* getSynthesizerLutFilename(DeviceRecord* /*device*/) { return DEVICE_SYNTHESIZER_LUT_FILE; }

uint32_t getPhaseNoiseSampleMin(DeviceRecord* /*device*/) { return 0; }
uint32_t getPhaseNoiseSampleMax(DeviceRecord* /*device*/) { return kPhaseNoiseSampleMax; }
uint32_t getBaseSampleFrequency(DeviceRecord* /*device*/) { return kBaseSampleFrequency; }

// The caller gets the controller board itself, not a copy; the record keeps using the same object.
ControllerBoardRecord* getFuncoutBoardPtr(DeviceRecord* device) { return device->controllerBoard; }

float getContTemperature(DeviceRecord* device) { return TQCONT_getTemperature(device->controllerBoard); }

// Tunes every source of the current channel, then one IO update so that they
// change together. Board results are not reported.
int32_t setFrequency(DeviceRecord* device, const tq_freq* frequency) {
  {
    // The lock covers only the store and ends with this block, before any board is driven. Readers
    // in other threads are therefore not held up by the hardware calls.
    std::lock_guard<std::mutex> lock(device->frequencyLock);
    device->frequency = *frequency;
  }
  // The analog board answers the frequency its reference source has to deliver.
  AnalogBoardRecord* alg = device->currentAlgBoard.load();
  // This call has to come before the mixer frequency is read: the board works that value out for
  // the frequency it was just given. With the order reversed, the sources would be tuned for the
  // previous setting.
  TQPN3000_ALG_setFrequency(alg, *frequency);
  // Copied by value, so the two source drivers get the same number whatever happens to the board's
  // own field in the meantime.
  const tq_freq mixer = *TQPN3000_ALG_getFrequencyMixer(alg);
  // Only the current channel's DDS board is tuned. The other one keeps its old frequency until its
  // channel is selected and a frequency is set again.
  if (DdsBoardRecord* dds = device->currentDdsBoard.load()) TQSG2040_DDS_setFrequency(dds, mixer);
  referenceSourcesSetFrequency(device, mixer);
  Device_ioupdate();
  return 0;
}

// Channel selection touches no hardware; the next setting reaches the newly
// selected boards. Pointer and index are each stored whole for the
// measurement thread.
void selectChannel(DeviceRecord* device, uint32_t index) {
  // Index 0 means channel A and any other value takes the B boards; the two callers pass 0 and 1.
  // isAlgBoardASelected and isAlgBoardBSelected answer from this index, not from the pointers.
  device->boardIndex.store(index);
  device->currentAlgBoard.store(index == 0 ? &device->algBoardA : &device->algBoardB);
  // A null pointer means that no DDS boards are fitted, and it must stay null. Without this test a
  // channel change would point the device at a DDS record that Device_init has not initialised.
  if (device->currentDdsBoard.load() != nullptr)
    device->currentDdsBoard.store(index == 0 ? &device->ddsBoardA : &device->ddsBoardB);
  referenceSourcesSelect(device, index);
}

int32_t selectAlgBoardA(DeviceRecord* device) {
  selectChannel(device, 0);
  return 0;
}
int32_t selectAlgBoardB(DeviceRecord* device) {
  selectChannel(device, 1);
  return 0;
}
int32_t isAlgBoardASelected(DeviceRecord* device) { return device->boardIndex.load() == 0 ? 1 : 0; }
int32_t isAlgBoardBSelected(DeviceRecord* device) { return device->boardIndex.load() == 1 ? 1 : 0; }

int32_t enableRf(DeviceRecord* device) {
  // getRFOutputState answers from this field alone; no board is asked. Any other path that
  // switches the output has to keep the field in step.
  device->rfState = 1;
  // The controller's RF output is opened first and the sources follow. disableRf runs the other
  // way round, sources first and controller last, so keep the two orders mirrored when adding a
  // source.
  TQCONT_enableRF(device->controllerBoard);
  if (DdsBoardRecord* dds = device->currentDdsBoard.load()) TQSG2040_DDS_powerUp(dds);
  referenceSourcesRfOn(device);
  return 0;
}

int32_t disableRf(DeviceRecord* device) {
  device->rfState = 0;
  if (DdsBoardRecord* dds = device->currentDdsBoard.load()) TQSG2040_DDS_powerDown(dds);
  referenceSourcesRfOff(device);
  TQCONT_disableRF(device->controllerBoard);
  return 0;
}

int32_t setReferenceSourceInternal(DeviceRecord* device) {
  // The configuration is checked before anything is changed, so a device without an internal
  // reference keeps both its record and its board setting. Source 0 is the internal one here,
  // source 1 the external one in setReferenceSourceExternal.
  if (!device_config_hasInternalRef()) return -1;
  device->internalReference = 1;
  TQPN3000_ALG_selectRefSource(device->currentAlgBoard.load(), 0);
  return 0;
}

// ---- delegates to the DDS board of the current channel ----

double getFmSensitivity(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  // The DDS board has priority. The reference-source boards are asked only when no DDS board is
  // fitted, and without either the answer is 0.0.
  return dds ? TQSG2040_DDS_getFmSensitivity(dds) : referenceSourcesFmSensitivity(device);
}

int32_t setFmSensitivity(DeviceRecord* device, double hzPerVolt) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  // Only a DDS board accepts a new sensitivity. A device that has just reference-source boards can
  // report one through getFmSensitivity, but gets a settings conflict here. The IO update below is
  // sent in both cases.
  const int32_t result = dds ? TQSG2040_DDS_setFmSensitivity(dds, hzPerVolt) : SCPI_ERROR_SETTINGS_CONFLICT;
  Device_ioupdate();
  return result;
}

int32_t enableFm(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  int32_t result = dds ? TQSG2040_DDS_enableFm(dds) : 0;
  // A fitted reference-source board makes the call succeed whatever the DDS driver answered.
  // isFmEnabled matches this: without a DDS board it reports FM as on when such a board is
  // present.
  if (hasReferenceSourceBoard()) result = 0;
  Device_ioupdate();
  return result;
}

int32_t disableFm(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  int32_t result = dds ? TQSG2040_DDS_disableFm(dds) : 0;
  if (hasReferenceSourceBoard()) result = 0;
  // The update comes after the driver call, as in setFrequency, so that the new setting takes
  // effect. It is sent even if the driver reported an error.
  Device_ioupdate();
  return result;
}

// Changing the coupling needs a DDS board, so its absence is reported as an undefined header.
// setFmSourceExternal differs and answers 0, because the external source is what the device
// reports without a DDS board anyway.
int32_t setFmCouplingAc(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  return dds ? TQSG2040_DDS_setFmCouplingAc(dds) : SCPI_ERROR_UNDEFINED_HEADER;
}
int32_t setFmCouplingDc(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  return dds ? TQSG2040_DDS_setFmCouplingDc(dds) : SCPI_ERROR_UNDEFINED_HEADER;
}
int32_t setFmSourceExternal(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  return dds ? TQSG2040_DDS_setFmSourceExternal(dds) : 0;
}
// Answers 0 without a DDS board, which agrees with isFmCouplingDc: a reference-source board counts
// as DC coupled, so the two never both report 1 in that case.
int32_t isFmCouplingAc(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  return dds ? TQSG2040_DDS_isFmCouplingAc(dds) : 0;
}
// Without a DDS board a reference-source board counts as FM on, DC coupled,
// external.
int32_t isFmSourceExternal(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  return dds ? TQSG2040_DDS_isFmSourceExternal(dds) : (hasReferenceSourceBoard() ? 1 : 0);
}
int32_t isFmCouplingDc(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  return dds ? TQSG2040_DDS_isFmCouplingDc(dds) : (hasReferenceSourceBoard() ? 1 : 0);
}
int32_t isFmEnabled(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  return dds ? TQSG2040_DDS_isFmEnabled(dds) : (hasReferenceSourceBoard() ? 1 : 0);
}

// ---- analog phase-detector boards: start-up and the delegates to the current channel's board ----

// Steps 9 and 10 of the start-up: both boards, then the revision the serial
// number names (the first that holds).
void initAnalogBoards(DeviceRecord* device) {
  printd("TQPN3000_ALG_init()\n");
  // The second argument is the board's index, 0 for A and 1 for B, the same numbering
  // selectChannel uses. Both boards are initialised even if only one channel is used later.
  TQPN3000_ALG_init(&device->algBoardA, 0);
  printd("TQPN3000_ALG_init()\n");
  TQPN3000_ALG_init(&device->algBoardB, 1);
  // The conditions are tested from top to bottom and the first true one picks the setter. One
  // function pointer is chosen for both boards, so A and B cannot end up with different revisions.
  void (*setVersion)(AnalogBoardRecord*) = device_config_usesTQPN3000_ALG_1CorOlder() ? TQPN3000_ALG_setVersion1C
                                           : device_config_usesTQPN3000_ALG_1D()      ? TQPN3000_ALG_setVersion1D
                                           : device_config_usesTQPN3000_ALG_1E()      ? TQPN3000_ALG_setVersion1E
                                           : device_config_usesTQPN3000_ALG_1ForNewer() ? TQPN3000_ALG_setVersion1F
                                                                                        : nullptr;
  // No condition held: both boards keep the revision that TQPN3000_ALG_init gave them.
  if (!setVersion) return;
  // The revision has to be set after the init calls above, which prepare the records it is written
  // to.
  setVersion(&device->algBoardA);
  setVersion(&device->algBoardB);
}

// Loads the pointer anew on each call, so the forwarding functions below follow a channel change
// at once. The result should not be kept across calls for that reason.
AnalogBoardRecord* alg(DeviceRecord* device) { return device->currentAlgBoard.load(); }

int32_t setReferenceSourceExternal(DeviceRecord* device) {
  TQPN3000_ALG_selectRefSource(alg(device), 1);
  return 0;
}

// The lock-status pin, read with the board's status output switched on.
int32_t getStatus(DeviceRecord* device) {
  // The pin is valid only while the output is on, so the read has to stay between these two calls.
  // Afterwards the output is off, even if enableStatus had switched it on earlier; a pin value
  // other than 1 counts as not locked.
  TQPN3000_ALG_enableStatus(alg(device));
  const int32_t pin = TQCONT_getPinStatePHSTATUS(device->controllerBoard);
  TQPN3000_ALG_disableStatus(alg(device));
  return pin == 1 ? 1 : 0;
}

int32_t setLnaGain(DeviceRecord* device, uint32_t dB) {
  return static_cast<int32_t>(TQPN3000_ALG_setLNAGain(alg(device), dB));
}
int32_t getLnaGain(DeviceRecord* device) { return static_cast<int32_t>(TQPN3000_ALG_getLnaGain(alg(device))); }
int32_t getLnaGainList(DeviceRecord* device, char* buffer, uint32_t room) {
  return TQPN3000_ALG_getLnaGainList(alg(device), buffer, room);
}
int32_t setCPPolarity(DeviceRecord* device, uint32_t polarity) {
  return TQPN3000_ALG_setCPPolarity(alg(device), polarity);
}
int32_t setAm(DeviceRecord* device, int32_t on) { return TQPN3000_ALG_setAm(alg(device), on); }
int32_t setBb(DeviceRecord* device, int32_t on) { return TQPN3000_ALG_setBb(alg(device), on); }
int32_t setPn(DeviceRecord* device, int32_t on) { return TQPN3000_ALG_setPn(alg(device), on); }
int32_t selectLoopC(DeviceRecord* device, uint32_t index) { return TQPN3000_ALG_selectLoopC(alg(device), index); }
int32_t selectHP(DeviceRecord* device, uint32_t filter) { return TQPN3000_ALG_selectHP(alg(device), filter); }
int32_t selectRefSource(DeviceRecord* device, uint32_t source) {
  return TQPN3000_ALG_selectRefSource(alg(device), source);
}
int32_t setTuneOutputVoltage(DeviceRecord* device, float volts) {
  return TQPN3000_ALG_setTuneOutputVoltage(alg(device), volts);
}
int32_t setSupDACValue(DeviceRecord* device, uint32_t code) { return TQPN3000_ALG_setSupDACValue(alg(device), code); }
int32_t isSupplyOutputEnabled(DeviceRecord* device) { return TQPN3000_ALG_isSupplyOutputEnabled(alg(device)); }
int32_t disableStatus(DeviceRecord* device) { return TQPN3000_ALG_disableStatus(alg(device)); }
int32_t enableStatus(DeviceRecord* device) { return TQPN3000_ALG_enableStatus(alg(device)); }
int32_t isStatusEnabled(DeviceRecord* device) { return TQPN3000_ALG_isStatusEnabled(alg(device)); }
int32_t isAutoPrescaler(DeviceRecord* device) { return TQPN3000_ALG_isAutoPrescaler(alg(device)); }
uint32_t getPrescaler(DeviceRecord* device) { return TQPN3000_ALG_getPrescaler(alg(device)); }
int32_t setFastLockFactor(DeviceRecord* device, uint32_t index, float factor) {
  return TQPN3000_ALG_setFastLockFactor(alg(device), index, factor);
}
int32_t setLockhelperVoltage(DeviceRecord* device, float volts) {
  return TQPN3000_ALG_setLockhelperVoltage(alg(device), volts);
}
int32_t disableLNAStage(DeviceRecord* device, uint32_t stage) {
  return TQPN3000_ALG_disableLNAStage(alg(device), stage);
}
int32_t enableLNAStage(DeviceRecord* device, uint32_t stage) { return TQPN3000_ALG_enableLNAStage(alg(device), stage); }
// The slot is signed but the driver takes an unsigned number, so a negative argument arrives as a
// very large one: -1 becomes 4294967295.
int32_t setMuxDivider(DeviceRecord* device, int32_t n) {
  return TQPN3000_ALG_setMuxDivider(alg(device), static_cast<uint32_t>(n));
}
int32_t setMuxPath(DeviceRecord* device, int32_t path) { return TQPN3000_ALG_setMUXPath(alg(device), path); }
uint32_t getAttenuation(DeviceRecord* device) { return TQPN3000_ALG_getAttenuation(alg(device)); }
// Answers 0 whatever the board did with the value. The same holds for the other forwarding
// functions here that end in a plain return 0, so a caller who needs the effective setting has to
// read it back.
int32_t setAttenuation(DeviceRecord* device, uint32_t steps) {
  TQPN3000_ALG_setAttenuation(alg(device), steps);
  return 0;
}
int32_t setPath(DeviceRecord* device, uint32_t path) {
  TQPN3000_ALG_setPath(alg(device), path);
  return 0;
}
int32_t selectPnLoopMode(DeviceRecord* device, uint32_t mode) {
  TQPN3000_ALG_selectPnLoopMode(alg(device), mode);
  return 0;
}
int32_t setResistance(DeviceRecord* device, uint32_t number, uint32_t ohms) {
  TQPN3000_ALG_setResistance(alg(device), number, ohms);
  return 0;
}
int32_t setVoutPosVoltage(DeviceRecord* device, float volts) {
  TQPN3000_ALG_setTunePosVoltage(alg(device), volts);
  return 0;
}
int32_t setVoutNegVoltage(DeviceRecord* device, float volts) {
  return TQPN3000_ALG_setTuneNegVoltage(alg(device), volts);
}
int32_t disableAutoPrescaler(DeviceRecord* device) {
  TQPN3000_ALG_disableAutoPrescaler(alg(device));
  return 0;
}
int32_t enableAutoPrescaler(DeviceRecord* device) {
  TQPN3000_ALG_enableAutoPrescaler(alg(device));
  return 0;
}
int32_t setPrescaler(DeviceRecord* device, uint32_t ratio) {
  TQPN3000_ALG_setPrescaler(alg(device), ratio);
  return 0;
}
int32_t disableSupplyOutput(DeviceRecord* device) {
  TQPN3000_ALG_disableSupplyOutput(alg(device));
  return 0;
}
int32_t enableSupplyOutput(DeviceRecord* device) {
  TQPN3000_ALG_enableSupplyOutput(alg(device));
  return 0;
}
// Raw potentiometer codes: the low 8 bits of the value.
int32_t setOutPotiValue(DeviceRecord* device, uint32_t code) {
  // The cast keeps the value modulo 256 and reports no range error: 300 is 0x12C and reaches the
  // board as 0x2C, which is 44.
  return TQPN3000_ALG_setOutPotiValue(alg(device), static_cast<uint8_t>(code));
}
int32_t setVoutNeg(DeviceRecord* device, int32_t code) {
  // The signed argument wraps in the same way: -1 is sent as 255, and 256 as 0.
  return TQPN3000_ALG_setTuneNegPotiValue(alg(device), static_cast<uint8_t>(code));
}
int32_t setVoutPos(DeviceRecord* device, int32_t code) {
  return TQPN3000_ALG_setTunePosPotiValue(alg(device), static_cast<uint8_t>(code));
}
// The board computes in single precision; a double out of float's range
// becomes an infinity, which the board saturates.
int32_t setSupplyOutputVoltage(DeviceRecord* device, double volts) {
  TQPN3000_ALG_setSupplyOutputVoltage(alg(device), static_cast<float>(volts));
  return 0;
}
double getSupplyOutputVoltage(DeviceRecord* device) {
  // Widening does not add digits: a voltage held as the float 3.3 comes back as about 3.29999995.
  // Compare it with a tolerance, not for equality with the double that was set.
  return static_cast<double>(TQPN3000_ALG_getSupplyOutputVoltage(alg(device)));
}

// Slot and function names do not always match: the total step attenuation slots take
// getAttenuation and setAttenuation, and Device_setOutDACValue takes setOutPotiValue. Search by
// the slot name when tracing a call.
void registerAnalogBoardFunctions() {
  Device_setReferenceSourceExternal = setReferenceSourceExternal;
  Device_getStatus = getStatus;
  Device_setLnaGain = setLnaGain;
  Device_getLnaGain = getLnaGain;
  Device_getLnaGainList = getLnaGainList;
  Device_setCPPolarity = setCPPolarity;
  Device_setAm = setAm;
  Device_setBb = setBb;
  Device_setPn = setPn;
  Device_selectLoopC = selectLoopC;
  Device_selectHP = selectHP;
  Device_selectRefSource = selectRefSource;
  Device_setTuneOutputVoltage = setTuneOutputVoltage;
  Device_setSupDACValue = setSupDACValue;
  // The supply output slots get their functions through the DeviceIndexIgnored adapter instead of
  // directly. A new supply output function should be assigned in the same form.
  Device_isSupplyOutputEnabled = DeviceIndexIgnored<isSupplyOutputEnabled>::call;
  Device_disableStatus = disableStatus;
  Device_enableStatus = enableStatus;
  Device_isStatusEnabled = isStatusEnabled;
  Device_isAutoPrescaler = isAutoPrescaler;
  Device_getPrescaler = getPrescaler;
  Device_setFastLockFactor = setFastLockFactor;
  Device_setLockhelperVoltage = setLockhelperVoltage;
  Device_disableLNAStage = disableLNAStage;
  Device_enableLNAStage = enableLNAStage;
  Device_setMuxDivider = setMuxDivider;
  Device_setMuxPath = setMuxPath;
  Device_getTotalStepAttenuation = getAttenuation;
  Device_setTotalStepAttenuation = setAttenuation;
  Device_setPath = setPath;
  Device_selectPnLoopMode = selectPnLoopMode;
  Device_setResistance = setResistance;
  Device_setVoutPosVoltage = setVoutPosVoltage;
  Device_setVoutNegVoltage = setVoutNegVoltage;
  Device_disableAutoPrescaler = disableAutoPrescaler;
  Device_enableAutoPrescaler = enableAutoPrescaler;
  Device_setPrescaler = setPrescaler;
  Device_disableSupplyOutput = DeviceIndexIgnored<disableSupplyOutput>::call;
  Device_enableSupplyOutput = DeviceIndexIgnored<enableSupplyOutput>::call;
  Device_setOutDACValue = setOutPotiValue;
  Device_setVoutNeg = setVoutNeg;
  Device_setVoutPos = setVoutPos;
  Device_setSupplyOutputVoltage = DeviceIndexIgnored<setSupplyOutputVoltage>::call;
  Device_getSupplyOutputVoltage = DeviceIndexIgnored<getSupplyOutputVoltage>::call;
}

// ---- end of the analog phase-detector boards ----

// ---- ADC sampler (tqpn_ad_instance): delegates, registration, start-up ----

const tq_freq* samplerSamplingFrequency(DeviceRecord* d) { return TQPN_AD_getSamplingFrequency(d->sampler); }
// The sampler is shared by both channels: these functions use d->sampler and do not look at the
// selected channel, so a channel change does not redirect them.
uint32_t samplerFNSamples(DeviceRecord* d, uint32_t stage) { return TQPN_AD_getFNSamples(d->sampler, stage); }
uint32_t samplerFNSize(DeviceRecord* d, uint32_t stage) { return TQPN_AD_getFNSize(d->sampler, stage); }
int32_t samplerFbuffer(DeviceRecord* d, uint32_t channel, uint32_t stage, uint16_t** out) {
  return TQPN_AD_getPhaseNoiseFbuffer(d->sampler, channel, stage, out);
}
int32_t samplerFilteredSamples(DeviceRecord* d, uint32_t depth) { return TQPN_AD_getFilteredSamples(d->sampler, depth); }
uint32_t samplerGetSamples(DeviceRecord* d) { return TQPN_AD_getSamples(d->sampler); }
// The driver call gives no result to pass on, so this answers 0 for every n. Use samplerGetSamples
// to see the number in effect.
int32_t samplerSetSamples(DeviceRecord* d, uint32_t n) {
  TQPN_AD_setSamples(d->sampler, n);
  return 0;
}
uint32_t samplerGetDivider(DeviceRecord* d) { return TQPN_AD_getDivider(d->sampler); }
int32_t samplerSetDivider(DeviceRecord* d, uint32_t v) { return TQPN_AD_setDivider(d->sampler, v); }
uint32_t samplerGetChannels(DeviceRecord* d) { return TQPN_AD_getChannels(d->sampler); }
int32_t samplerSetChannels(DeviceRecord* d, uint32_t v) { return TQPN_AD_setChannels(d->sampler, v); }
uint32_t samplerGetFilter(DeviceRecord* d) { return TQPN_AD_getFilter(d->sampler); }
int32_t samplerSetFilter(DeviceRecord* d, uint32_t v) { return TQPN_AD_setFilter(d->sampler, v); }
uint32_t samplerGetDelay(DeviceRecord* d) { return TQPN_AD_getDelay(d->sampler); }
int32_t samplerSetDelay(DeviceRecord* d, uint32_t v) { return TQPN_AD_setDelay(d->sampler, v); }
int32_t samplerDisableClock(DeviceRecord* d) { return TQPN_AD_disableSscClock(d->sampler); }
int32_t samplerEnableClock(DeviceRecord* d) { return TQPN_AD_enableSscClock(d->sampler); }
int32_t samplerHandler(DeviceRecord* d, uint32_t count, uint32_t offset, uint8_t* buffer) {
  return TQPN_AD_handler(d->sampler, count, offset, buffer);
}
uint32_t samplerHBytes(DeviceRecord* d) { return TQPN_AD_getHBytes(d->sampler); }
int32_t samplerStartHMode(DeviceRecord* d) { return TQPN_AD_startHMode(d->sampler); }
int32_t samplerEndHMode(DeviceRecord* d) { return TQPN_AD_endHMode(d->sampler); }
uint32_t samplerValidCount(DeviceRecord* d) { return TQPN_AD_getValidSamplesCount(d->sampler); }
int32_t samplerStartSampling(DeviceRecord* d) { return TQPN_AD_startSampling(d->sampler); }
int32_t samplerIs1A(DeviceRecord* d) { return TQPN_AD_isVersion1A(d->sampler); }
int32_t samplerIs1B(DeviceRecord* d) { return TQPN_AD_isVersion1B(d->sampler); }
int32_t samplerSet1A(DeviceRecord* d) { return TQPN_AD_setVersion1A(d->sampler); }
int32_t samplerSet1B(DeviceRecord* d) { return TQPN_AD_setVersion1B(d->sampler); }

// The device clear of every link reaches the sampler's cancel.
int32_t clear(DeviceRecord* d) {
  printd("clear()\n");
  return TQPN_AD_cancel(d->sampler);
}

void registerSamplerFunctions() {
  Device_getPhaseNoiseSamplingFrequency = samplerSamplingFrequency;
  Device_getFNSamples = samplerFNSamples;
  Device_getFNSize = samplerFNSize;
  Device_getPhaseNoiseFbuffer = samplerFbuffer;
  Device_getFilteredSamples = samplerFilteredSamples;
  Device_getPhaseNoiseSamples = samplerGetSamples;
  Device_setPhaseNoiseSamples = samplerSetSamples;
  Device_getPhaseNoiseDivider = samplerGetDivider;
  Device_setPhaseNoiseDivider = samplerSetDivider;
  Device_getPhaseNoiseChannels = samplerGetChannels;
  Device_setPhaseNoiseChannels = samplerSetChannels;
  Device_getPhaseNoiseFilter = samplerGetFilter;
  Device_setPhaseNoiseFilter = samplerSetFilter;
  Device_getPhaseNoiseDelay = samplerGetDelay;
  Device_setPhaseNoiseDelay = samplerSetDelay;
  Device_disableSscClock = samplerDisableClock;
  Device_enableSscClock = samplerEnableClock;
  Device_phaseNoiseSampling_handler = samplerHandler;
  Device_phaseNoiseSampling_getHBytes = samplerHBytes;
  Device_phaseNoiseSampling_startHMode = samplerStartHMode;
  Device_phaseNoiseSampling_endHMode = samplerEndHMode;
  Device_getPhaseNoiseValidSamplesCount = samplerValidCount;
  Device_startPhaseNoiseSampling = samplerStartSampling;
  Device_isPhaseNoiseVersion1A = samplerIs1A;
  Device_isPhaseNoiseVersion1B = samplerIs1B;
  Device_setPhaseNoiseVersion1A = samplerSet1A;
  Device_setPhaseNoiseVersion1B = samplerSet1B;
  Device_clear = clear;
}

// ---- end of the ADC sampler block ----

// Copies the calibration file to its check copy inside the data root.
int32_t copyCalibrationCheck() {
  // The input is opened first, so a missing calibration file leaves an existing check copy
  // untouched. Opening the output with "wb" empties it.
  FILE* in = tqfopen(CSVTABLES_CALIBRATION_PATH, "rb");
  if (!in) return SCPI_ERROR_EXECUTION;
  FILE* out = tqfopen(DEVICE_CALIBRATION_CHECK_PATH, "wb");
  if (!out) {
    std::fclose(in);
    return SCPI_ERROR_EXECUTION;
  }
  char buffer[4096];
  bool ok = true;
  // Writes exactly the number of bytes read, so the last short block is handled too: a file of
  // 10000 bytes goes through as 4096, 4096 and 1808, and the next read returns 0 and ends the
  // loop.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
    if (std::fwrite(buffer, 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  // fread returns 0 both at the end of the file and on a read error; only ferror tells the two
  // apart. It must be asked before the stream is closed.
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  // Buffered data may reach the disk only when the stream is closed, so a full disk can show up
  // here for the first time. That is why this result counts and the one for the input does not.
  if (std::fclose(out) != 0) ok = false;
  return ok ? 0 : SCPI_ERROR_EXECUTION;
}

void* getPnMeasurePtr(DeviceRecord* device) { return device->pnMeasure; }

// The boards the device drives and their own reports, on standard output.
int32_t printInfo(DeviceRecord* device) {
  // Loaded once, so the address printed and the report further down belong to the same board even
  // if the channel changes in between. Both analog boards are listed, but only the DDS board of
  // the current channel.
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  std::printf("Device contains:\n");
  std::printf("\tTQPN3000 analog board: %p\n", static_cast<void*>(&device->algBoardA));
  std::printf("\tTQPN3000 analog board: %p\t(optional)\n", static_cast<void*>(&device->algBoardB));
  if (dds != nullptr) std::printf("\tTQSG2040_DDS board: %p\n", static_cast<void*>(dds));
  if (device->rs450Board != nullptr) std::printf("\tTQPN_RS450 board: %p\n", static_cast<void*>(device->rs450Board));
  if (device->rs7gBoard != nullptr) std::printf("\tTQPN_RS7G board: %p\n", static_cast<void*>(device->rs7gBoard));
  std::printf("\tTQCONT board: %p\n", static_cast<void*>(device->controllerBoard));
  std::printf("\n");
  TQPN3000_ALG_printInfo(&device->algBoardA);
  TQPN3000_ALG_printInfo(&device->algBoardB);
  if (dds != nullptr) TQSG2040_DDS_printInfo(dds);
  if (device->rs450Board != nullptr) TQPN_RS450_printInfo(device->rs450Board);
  if (device->rs7gBoard != nullptr) TQPN_RS7G_printInfo(device->rs7gBoard);
  // The controller board's report comes last and its result is the result of the whole call.
  return TQCONT_printInfo(device->controllerBoard);
}

}  // namespace

DeviceRecord* Device_create() {
  device_instance.controllerBoard = &tqcont_instance;
  device_instance.currentAlgBoard = &device_instance.algBoardA;
  device_instance.currentDdsBoard = &device_instance.ddsBoardA;
  // Assumes that every board is present. Device_init can only clear the two reference-source
  // pointers, it never sets them, so this function has to run before it.
  device_instance.rs450Board = &tqpn_rs450_instance;
  device_instance.rs7gBoard = &tqpn_rs7g_instance;
  device_instance.sampler = &tqpn_ad_instance;
  return &device_instance;
}

int32_t Device_ioupdate() { return TQCONT_ioupdate(); }

int32_t Device_ioupdateTrigger(int32_t frame) { return TQCONT_ioupdateTrigger(frame); }

int32_t Device_loadSynthesizerLutBoards(DeviceRecord* device, uint32_t* count) {
  DdsBoardRecord* current = device->currentDdsBoard.load();
  // No DDS boards means no table to load, which counts as success. The count is not written in
  // this case, so the caller should set it beforehand.
  if (!current) return 0;
  DdsBoardRecord* other = current == &device->ddsBoardA ? &device->ddsBoardB : &device->ddsBoardA;
  // Both boards get the table, so a later channel change needs no reload. The result of this load
  // is dropped and a null count is passed; what the caller sees describes the current board alone.
  TQSG2040_DDS_loadSynthesizerLut(other, DEVICE_SYNTHESIZER_LUT_FILE, nullptr);
  return TQSG2040_DDS_loadSynthesizerLut(current, DEVICE_SYNTHESIZER_LUT_FILE, count);
}

int32_t Device_loadCalibrationDataFile(DeviceRecord* device) {
  const int32_t read = Csvtables_TQPN_Csv2Cal(&device->calibration, CSVTABLES_CALIBRATION_PATH);
  // Three outcomes: a negative code is passed on as it is, a positive one becomes an execution
  // error, and only 0 goes on to the check copy. A damaged file therefore does not replace the
  // previous copy.
  if (read < 0) return read;
  // A file read only in part left the model invalid: not a loaded table.
  if (read != 0) return SCPI_ERROR_EXECUTION;
  return copyCalibrationCheck();
}

// Writes the record only; no board is driven. The start-up relies on this running before the
// boards are tuned, because frequencyOf then delivers the default of 100000000 to them.
void Device_setDefaults(DeviceRecord* device) {
  {
    std::lock_guard<std::mutex> lock(device->frequencyLock);
    device->frequency = kDefaultFrequency;
  }
  device->rfState = 0;
  device->extRefSensitivity = 0.0;
  device->boardIndex.store(0);
  // Follows the configuration, so a device without an internal reference starts with 0.
  // setReferenceSourceInternal refuses to set it to 1 on such a device.
  device->internalReference = device_config_hasInternalRef() ? 1 : 0;
  device->spot.averageCount = kDefaultAverageCount;
  device->spot.lockWaitTimeUs[0] = kLockWaitTimeUs[0];
  device->spot.lockWaitTimeUs[1] = kLockWaitTimeUs[1];
}

int32_t Device_setSpotCorrelationCount(DeviceRecord* device, uint32_t count) {
  device->spot.correlationCount = count;
  return 0;
}

int32_t Device_setSpotStartFreq(DeviceRecord* device, const tq_freq* frequency) {
  // The frequency is copied into the record, so the caller's object need not outlive the call. A
  // null pointer is refused before the stored value is touched.
  if (frequency == nullptr) return SCPI_ERROR_EXECUTION;
  device->spot.startFrequency = *frequency;
  return 0;
}

int32_t Device_setSpotStopFreq(DeviceRecord* device, const tq_freq* frequency) {
  if (frequency == nullptr) return SCPI_ERROR_EXECUTION;
  device->spot.stopFrequency = *frequency;
  return 0;
}

// Fills the slots and touches no hardware. Device_init calls through some of these slots itself,
// so this has to run before its later steps. A new operation needs its assignment here or in one
// of the two helper functions called below.
void registerDeviceFunctions() {
  Device_getName = getName;
  Device_getStatusRegisters = getStatusRegisters;
  Device_getFrequency = getFrequency;
  // The fixed and the plain frequency slots share one function, for the getter as well as for the
  // setter further down, so both pairs work on the same stored value.
  Device_getFrequencyFixed = getFrequency;
  Device_getFrequencyMin = getFrequencyMin;
  Device_getFrequencyMax = getFrequencyMax;
  Device_setFrequency = setFrequency;
  Device_setFrequencyFixed = setFrequency;
  Device_isRfEnabled = getRFOutputState;
  Device_enableRf = enableRf;
  Device_disableRf = disableRf;
  Device_getSynthesizerLutFilename = getSynthesizerLutFilename;
  Device_loadSynthesizerLut = Device_loadSynthesizerLutBoards;
  Device_loadCalibrationData = Device_loadCalibrationDataFile;
  Device_getPhaseNoiseSampleMin = getPhaseNoiseSampleMin;
  Device_getPhaseNoiseSampleMax = getPhaseNoiseSampleMax;
  Device_getBaseSampleFrequency = getBaseSampleFrequency;
  Device_selectPhaseNoiseAlgBoardA = selectAlgBoardA;
  Device_selectPhaseNoiseAlgBoardB = selectAlgBoardB;
  Device_isPhaseNoiseAlgBoardASelected = isAlgBoardASelected;
  Device_isPhaseNoiseAlgBoardBSelected = isAlgBoardBSelected;
  Device_setReferenceSourceInternal = setReferenceSourceInternal;
  Device_getFuncoutBoardPtr = getFuncoutBoardPtr;
  Device_getContTemperature = getContTemperature;

  Device_getFmSensitivity = getFmSensitivity;
  Device_setFmSensitivity = setFmSensitivity;
  Device_enableFm = enableFm;
  Device_disableFm = disableFm;
  Device_setFmCouplingAc = setFmCouplingAc;
  Device_setFmCouplingDc = setFmCouplingDc;
  Device_setFmSourceExternal = setFmSourceExternal;
  Device_isFmCouplingAc = isFmCouplingAc;
  Device_isFmSourceExternal = isFmSourceExternal;
  Device_isFmCouplingDc = isFmCouplingDc;
  Device_isFmEnabled = isFmEnabled;

  Device_getIsTuneVoltage = getIsTuneVoltage;
  Device_getVcoSensitivity = getVcoSensitivity;
  Device_setVcoSensitivity = setVcoSensitivity;
  Device_enableOCXO = enableOCXO;
  Device_disableOCXO = disableOCXO;
  Device_enableFrequencyRounding = enableFrequencyRounding;
  Device_disableFrequencyRounding = disableFrequencyRounding;
  Device_isFrequencyRoundingEnabled = isFrequencyRoundingEnabled;
  Device_test = test;
  // The analog board and sampler slots are filled by their own functions, kept next to the code
  // they assign.
  registerAnalogBoardFunctions();
  registerSamplerFunctions();
  // Spot noise (device/spot_noise.h).
  Device_setSpotFreq = Spot_setSpotFreq;
  Device_setLoopBandwidth = Spot_setLoopBandwidth;
  Device_setAverageCount = Spot_setAverageCount;
  Device_setLockWaitTime = Spot_setLockWaitTime;
  Device_preparePnMeas = Spot_preparePnMeas;
  Device_getPreparePnMeasStatus = Spot_getPreparePnMeasStatus;
  Device_measSpotNoise = Spot_measureSpotNoise;
  Device_getPnMeasInfo = Spot_getPnMeasInfo;
  Device_getPnMeasurePtr = getPnMeasurePtr;
  Device_printInfo = printInfo;
}

namespace {
// Stays null until Device_setMeasurementInit is called, and Device_init then skips the measurement
// engine. It has to be set before Device_init, which calls it just once.
int32_t (*measurementInit)(DeviceRecord* device) = nullptr;
}  // namespace

void Device_setMeasurementInit(int32_t (*init)(DeviceRecord* device)) { measurementInit = init; }

int32_t Device_init(DeviceRecord* device) {
  // 1. Drop what is not fitted.
  const bool dds = hasDdsBoards();
  // The pointer set by Device_create is replaced by null if no DDS boards are configured. This
  // comes first because the later steps and the delegates use null as the sign for a missing
  // board.
  device->currentDdsBoard.store(dds ? &device->ddsBoardA : nullptr);
  referenceSourcesDropUnfitted(device);
  // 2.-3.
  registerDeviceFunctions();
  Device_setDefaults(device);
  printd("Device_init()\n");
  // 4.
  printd("TQCONT_init()\n");
  // The controller board is brought up before the sampler and the other boards.
  TQCONT_init(device->controllerBoard, 1);
  tqcont_commons_init();
  // 5.
  printd("TQPN_AD_init()\n");
  TQPN_AD_init(device->sampler);
  // 6.
  if (dds) {
    printd("TQSG2040_DDS_init()\n");
    // Tested from the newest named version downwards; if neither condition holds, 1B is used. Both
    // boards get the same version.
    const uint32_t version = device_config_uses_2040_DDS_1D()   ? TQSG2040_DDS_VERSION_1D
                             : device_config_uses_2040_DDS_1C() ? TQSG2040_DDS_VERSION_1C
                                                                : TQSG2040_DDS_VERSION_1B;
    TQSG2040_DDS_init(&device->ddsBoardA, 0, version);
    TQSG2040_DDS_init(&device->ddsBoardB, 1, version);
    // Goes through the hook, so step 2 must be done, and the boards must have been initialised
    // just above. The null count says the caller does not want the number, and the result is
    // dropped, so start-up continues if the table cannot be loaded.
    Device_loadSynthesizerLut(device, nullptr);
  }
  // 7.-8.
  referenceSourcesInit(device);
  // 9.-10.
  initAnalogBoards(device);
  // 11.
  CalibrationTQPN_init(&device->calibration);
  // Runs after CalibrationTQPN_init, so the loader fills a model that has been set up. Its result
  // is dropped: a missing or unreadable file does not stop the start-up.
  Device_loadCalibrationData(device);
  // 12.
  device->statusRegisters = device_status_registers{};
  // 13. (The measurement engine is initialised after the function output.)
  printd("Funcout_init() and pn_measure_init()\n");
  Funcout_init(device);
  if (measurementInit != nullptr) measurementInit(device);
  // 14.
  if (dds) {
    // Both boards are treated alike, not just the current one, so channel B is ready when it is
    // first selected. FM and the external reference are switched off before power-up, and the
    // frequency is set last.
    for (DdsBoardRecord* board : {&device->ddsBoardA, &device->ddsBoardB}) {
      TQSG2040_DDS_setFmSensitivity(board, 0.0);
      TQSG2040_DDS_disableExtRef(board);
      TQSG2040_DDS_disableFm(board);
      TQSG2040_DDS_powerUp(board);
      TQSG2040_DDS_setFrequency(board, frequencyOf(device));
    }
  }
  // 15.
  referenceSourcesPowerUp(device);
  // 16.
  Device_ioupdate();
  TQCONT_enableRF(device->controllerBoard);
  // This is the only board result that Device_init returns. A result of 0 therefore says nothing
  // about the tables or boards handled in the earlier steps.
  const int32_t result = TQPN_AD_disableSscClock(device->sampler);
  // 17. Channel A, no hardware access.
  device->boardIndex.store(0);
  device->currentAlgBoard.store(&device->algBoardA);
  if (dds) device->currentDdsBoard.store(&device->ddsBoardA);
  // Ends the addressing of both parts that began in steps 7 and 8. From here on a frequency or RF
  // call reaches part 0 only, until a channel is selected.
  referenceSourcesSelect(device, 0);
  return result;
}
