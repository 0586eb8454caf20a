// RF switch wrappers that tell the front panel: the switch through the
// device's own operation, then the output-state notice when it succeeded.
// Installed into the DevHc_ slots by devhc_registerDevhcFunctions.
#pragma once

#include <cstdint>

struct DeviceRecord;

// Device_enableRf / Device_disableRf (called without a registration test);
// a non-zero result is answered unchanged, 0 sends hcupdate_rfOutputState.
int32_t _enableRf(DeviceRecord* device);
int32_t _disableRf(DeviceRecord* device);

// DevHc_enableRf / DevHc_disableRf get the wrappers when Device_enableRf /
// Device_disableRf are registered.
void devhc_registerDevhcFunctions();
