// The default operation of the device hook table and its call counter; the
// slots themselves are generated from device/device_fptrs.def.
#include "device/device_fptrs.h"

#include "frame/tqdebug.h"

std::atomic<uint32_t> Device_unregisteredFunctionCalls{0};

int32_t Device_unregisteredFunction(...) {
  printd("FATAL: Calling an unregistered device function!");
  printd("\n");
  Device_unregisteredFunctionCalls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
