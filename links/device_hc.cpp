/*
 * Each wrapper returns a failed switch's code before the notice, so the panel hears only of
 * switches that succeeded; registration tests the two slots separately, so either may be installed
 * alone.
 */
#include "links/device_hc.h"

#include "device/device_fptrs.h"
#include "links/tqhcupdate.h"

int32_t _enableRf(DeviceRecord* device) {
  const int32_t r = Device_enableRf(device);
  if (r != 0) return r;
  hcupdate_rfOutputState(device);
  return 0;
}

int32_t _disableRf(DeviceRecord* device) {
  const int32_t r = Device_disableRf(device);
  if (r != 0) return r;
  hcupdate_rfOutputState(device);
  return 0;
}

void devhc_registerDevhcFunctions() {
  if (device_hookRegistered(Device_enableRf)) DevHc_enableRf = _enableRf;
  if (device_hookRegistered(Device_disableRf)) DevHc_disableRf = _disableRf;
}
