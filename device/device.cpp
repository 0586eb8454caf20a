#include "device/device.h"

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"

const char Device_modelName[9] = "TQPN3000";

namespace {

DeviceRecord device_instance;

const char* getName(DeviceRecord* /*device*/) { return Device_modelName; }

device_status_registers* getStatusRegisters(DeviceRecord* device) { return &device->statusRegisters; }

ControllerBoardRecord* getFuncoutBoardPtr(DeviceRecord* device) { return device->controllerBoard; }

float getContTemperature(DeviceRecord* device) { return TQCONT_getTemperature(device->controllerBoard); }

const char* getSynthesizerLutFilename(DeviceRecord* /*device*/) { return DEVICE_SYNTHESIZER_LUT_FILE; }

}  // namespace

DeviceRecord* Device_create() {
  device_instance.controllerBoard = &tqcont_instance;
  device_instance.currentDdsBoard = &device_instance.ddsBoardA;
  return &device_instance;
}

int32_t Device_loadSynthesizerLutBoards(DeviceRecord* device, uint32_t* count) {
  DdsBoardRecord* current = device->currentDdsBoard.load();
  if (!current) return 0;
  DdsBoardRecord* other = current == &device->ddsBoardA ? &device->ddsBoardB : &device->ddsBoardA;
  TQSG2040_DDS_loadSynthesizerLut(other, DEVICE_SYNTHESIZER_LUT_FILE, nullptr);
  return TQSG2040_DDS_loadSynthesizerLut(current, DEVICE_SYNTHESIZER_LUT_FILE, count);
}

void registerDeviceFunctions() {
  Device_getName = getName;
  Device_getStatusRegisters = getStatusRegisters;
  Device_getFuncoutBoardPtr = getFuncoutBoardPtr;
  Device_getContTemperature = getContTemperature;
  Device_getSynthesizerLutFilename = getSynthesizerLutFilename;
  Device_loadSynthesizerLut = Device_loadSynthesizerLutBoards;
}

int32_t Device_init(DeviceRecord* device) {
  registerDeviceFunctions();
  printd("Device_init()\n");
  device->statusRegisters = device_status_registers{};
  return 0;
}
