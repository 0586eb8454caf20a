#include "device/device.h"

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"

const char Device_modelName[9] = "TQPN3000";

namespace {

DeviceRecord device_instance;

const char* getName(DeviceRecord* /*device*/) { return Device_modelName; }

device_status_registers* getStatusRegisters(DeviceRecord* device) { return &device->statusRegisters; }

}  // namespace

DeviceRecord* Device_create() { return &device_instance; }

void registerDeviceFunctions() {
  Device_getName = getName;
  Device_getStatusRegisters = getStatusRegisters;
}

int32_t Device_init(DeviceRecord* device) {
  registerDeviceFunctions();
  printd("Device_init()\n");
  device->statusRegisters = device_status_registers{};
  return 0;
}
