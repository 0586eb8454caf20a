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

const char Device_modelName[9] = "TQPN3000";

namespace {

DeviceRecord device_instance;

constexpr tq_freq kDefaultFrequency{100000000, 0};
constexpr uint32_t kDefaultAverageCount = 16;
constexpr uint32_t kLockWaitTimeUs[2] = {70000, 20000};
constexpr uint32_t kBaseSampleFrequency = 4128000;
constexpr uint32_t kPhaseNoiseSampleMax = 65535;

bool hasDdsBoards() { return device_config_usesTQPN_2040DDS() != 0; }

// No reference-source board (RS450, RS7G) is driven yet: every unit takes the
// DDS path or the fall-back where the delegates would ask one.
bool hasReferenceSourceBoard() { return false; }

// ---- own operations ----

const char* getName(DeviceRecord* /*device*/) { return Device_modelName; }

device_status_registers* getStatusRegisters(DeviceRecord* device) { return &device->statusRegisters; }

const tq_freq* getFrequency(DeviceRecord* device) { return &device->frequency; }

int32_t getRFOutputState(DeviceRecord* device) { return device->rfState; }

const char* getSynthesizerLutFilename(DeviceRecord* /*device*/) { return DEVICE_SYNTHESIZER_LUT_FILE; }

uint32_t getPhaseNoiseSampleMin(DeviceRecord* /*device*/) { return 0; }
uint32_t getPhaseNoiseSampleMax(DeviceRecord* /*device*/) { return kPhaseNoiseSampleMax; }
uint32_t getBaseSampleFrequency(DeviceRecord* /*device*/) { return kBaseSampleFrequency; }

ControllerBoardRecord* getFuncoutBoardPtr(DeviceRecord* device) { return device->controllerBoard; }

float getContTemperature(DeviceRecord* device) { return TQCONT_getTemperature(device->controllerBoard); }

// Tunes every source of the current channel, then one IO update so that they
// change together. Board results are not reported.
int32_t setFrequency(DeviceRecord* device, const tq_freq* frequency) {
  device->frequency = *frequency;
  // The current analog board takes the DUT frequency here and answers the
  // mixer frequency its reference source has to deliver; until it is fitted
  // the sources get the DUT frequency itself.
  const tq_freq mixer = *frequency;
  if (DdsBoardRecord* dds = device->currentDdsBoard.load()) TQSG2040_DDS_setFrequency(dds, mixer);
  // (RS450 and RS7G parts of the current channel are tuned here.)
  Device_ioupdate();
  return 0;
}

// Channel selection touches no hardware; the next setting reaches the newly
// selected boards. Pointer and index are each stored whole for the
// measurement thread.
void selectChannel(DeviceRecord* device, uint32_t index) {
  device->boardIndex.store(index);
  // (The current analog board and the reference-source part selectors follow here.)
  if (device->currentDdsBoard.load() != nullptr)
    device->currentDdsBoard.store(index == 0 ? &device->ddsBoardA : &device->ddsBoardB);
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
  device->rfState = 1;
  TQCONT_enableRF(device->controllerBoard);
  if (DdsBoardRecord* dds = device->currentDdsBoard.load()) TQSG2040_DDS_powerUp(dds);
  return 0;
}

int32_t disableRf(DeviceRecord* device) {
  device->rfState = 0;
  if (DdsBoardRecord* dds = device->currentDdsBoard.load()) TQSG2040_DDS_powerDown(dds);
  TQCONT_disableRF(device->controllerBoard);
  return 0;
}

int32_t setReferenceSourceInternal(DeviceRecord* device) {
  if (!device_config_hasInternalRef()) return -1;
  device->internalReference = 1;
  // (The current analog board selects its internal reference here.)
  return 0;
}

// ---- delegates to the DDS board of the current channel ----

double getFmSensitivity(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  return dds ? TQSG2040_DDS_getFmSensitivity(dds) : 0.0;
}

int32_t setFmSensitivity(DeviceRecord* device, double hzPerVolt) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  const int32_t result = dds ? TQSG2040_DDS_setFmSensitivity(dds, hzPerVolt) : SCPI_ERROR_SETTINGS_CONFLICT;
  Device_ioupdate();
  return result;
}

int32_t enableFm(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  int32_t result = dds ? TQSG2040_DDS_enableFm(dds) : 0;
  if (hasReferenceSourceBoard()) result = 0;
  Device_ioupdate();
  return result;
}

int32_t disableFm(DeviceRecord* device) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  int32_t result = dds ? TQSG2040_DDS_disableFm(dds) : 0;
  if (hasReferenceSourceBoard()) result = 0;
  Device_ioupdate();
  return result;
}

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

// ---- delegates to the reference-source boards: their fall-backs until one is fitted ----

double getIsTuneVoltage(DeviceRecord* /*device*/) { return 10.0; }
double getVcoSensitivity(DeviceRecord* /*device*/) { return 0.0; }
int32_t setVcoSensitivity(DeviceRecord* /*device*/, double /*value*/) { return SCPI_ERROR_UNDEFINED_HEADER; }
int32_t enableOCXO(DeviceRecord* /*device*/) { return 0; }
int32_t disableOCXO(DeviceRecord* /*device*/) { return 0; }
int32_t enableFrequencyRounding(DeviceRecord* /*device*/) { return 0; }
int32_t disableFrequencyRounding(DeviceRecord* /*device*/) { return 0; }
int32_t isFrequencyRoundingEnabled(DeviceRecord* /*device*/) { return 0; }
int32_t test(DeviceRecord* /*device*/) { return SCPI_ERROR_UNDEFINED_HEADER; }

// Copies the calibration file to its check copy inside the data root.
int32_t copyCalibrationCheck() {
  FILE* in = tqfopen(CSVTABLES_CALIBRATION_PATH, "rb");
  if (!in) return SCPI_ERROR_EXECUTION;
  FILE* out = tqfopen(DEVICE_CALIBRATION_CHECK_PATH, "wb");
  if (!out) {
    std::fclose(in);
    return SCPI_ERROR_EXECUTION;
  }
  char buffer[4096];
  bool ok = true;
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
    if (std::fwrite(buffer, 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  return ok ? 0 : SCPI_ERROR_EXECUTION;
}

}  // namespace

DeviceRecord* Device_create() {
  device_instance.controllerBoard = &tqcont_instance;
  device_instance.currentDdsBoard = &device_instance.ddsBoardA;
  // (The current analog board, the reference-source boards and the sampler are wired here.)
  return &device_instance;
}

int32_t Device_ioupdate() { return TQCONT_ioupdate(); }

int32_t Device_ioupdateTrigger(int32_t frame) { return TQCONT_ioupdateTrigger(frame); }

int32_t Device_loadSynthesizerLutBoards(DeviceRecord* device, uint32_t* count) {
  DdsBoardRecord* current = device->currentDdsBoard.load();
  if (!current) return 0;
  DdsBoardRecord* other = current == &device->ddsBoardA ? &device->ddsBoardB : &device->ddsBoardA;
  TQSG2040_DDS_loadSynthesizerLut(other, DEVICE_SYNTHESIZER_LUT_FILE, nullptr);
  return TQSG2040_DDS_loadSynthesizerLut(current, DEVICE_SYNTHESIZER_LUT_FILE, count);
}

int32_t Device_loadCalibrationDataFile(DeviceRecord* device) {
  const int32_t read = Csvtables_TQPN_Csv2Cal(&device->calibration, CSVTABLES_CALIBRATION_PATH);
  if (read < 0) return read;
  return copyCalibrationCheck();
}

void Device_setDefaults(DeviceRecord* device) {
  device->frequency = kDefaultFrequency;
  device->rfState = 0;
  device->extRefSensitivity = 0.0;
  device->boardIndex.store(0);
  device->internalReference = device_config_hasInternalRef() ? 1 : 0;
  device->spot.averageCount = kDefaultAverageCount;
  device->spot.lockWaitTimeUs[0] = kLockWaitTimeUs[0];
  device->spot.lockWaitTimeUs[1] = kLockWaitTimeUs[1];
}

void registerDeviceFunctions() {
  Device_getName = getName;
  Device_getStatusRegisters = getStatusRegisters;
  Device_getFrequency = getFrequency;
  Device_getFrequencyFixed = getFrequency;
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
  // (The analog-board, sampler and spot-noise delegates, getFrequencyMin/Max,
  // setReferenceSourceExternal, getStatus, clear and printInfo are registered
  // here with their boards.)
}

int32_t Device_init(DeviceRecord* device) {
  // 1. Drop what is not fitted.
  const bool dds = hasDdsBoards();
  device->currentDdsBoard.store(dds ? &device->ddsBoardA : nullptr);
  // 2.-3.
  registerDeviceFunctions();
  Device_setDefaults(device);
  printd("Device_init()\n");
  // 4.
  printd("TQCONT_init()\n");
  TQCONT_init(device->controllerBoard, 1);
  tqcont_commons_init();
  // 5. (The sampler is initialised here.)
  // 6.
  if (dds) {
    printd("TQSG2040_DDS_init()\n");
    const uint32_t version = device_config_uses_2040_DDS_1D()   ? TQSG2040_DDS_VERSION_1D
                             : device_config_uses_2040_DDS_1C() ? TQSG2040_DDS_VERSION_1C
                                                                : TQSG2040_DDS_VERSION_1B;
    TQSG2040_DDS_init(&device->ddsBoardA, 0, version);
    TQSG2040_DDS_init(&device->ddsBoardB, 1, version);
    Device_loadSynthesizerLut(device, nullptr);
  }
  // 7.-8. (The RS450 and RS7G reference-source boards are initialised here.)
  // 9.-10. (Analog boards A and B are initialised with their revision here.)
  // 11.
  CalibrationTQPN_init(&device->calibration);
  Device_loadCalibrationData(device);
  // 12.
  device->statusRegisters = device_status_registers{};
  // 13. (The measurement engine is initialised after the function output.)
  printd("Funcout_init() and pn_measure_init()\n");
  Funcout_init(device);
  // 14.
  if (dds) {
    for (DdsBoardRecord* board : {&device->ddsBoardA, &device->ddsBoardB}) {
      TQSG2040_DDS_setFmSensitivity(board, 0.0);
      TQSG2040_DDS_disableExtRef(board);
      TQSG2040_DDS_disableFm(board);
      TQSG2040_DDS_powerUp(board);
      TQSG2040_DDS_setFrequency(board, device->frequency);
    }
  }
  // 15. (The RS450 and RS7G boards are powered up and tuned here.)
  // 16. (The result becomes the sampler's clock switch-off once it is fitted.)
  Device_ioupdate();
  TQCONT_enableRF(device->controllerBoard);
  // 17. Channel A, no hardware access.
  device->boardIndex.store(0);
  if (dds) device->currentDdsBoard.store(&device->ddsBoardA);
  return 0;
}
