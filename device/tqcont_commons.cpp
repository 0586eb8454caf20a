/*
 * Adapts operations that take a board record to hook slots that take a device record. The wrappers
 * share one template, which looks the board up anew on each call, so no board pointer is kept here
 * and the slots may be filled before a board can be found.
 */
#include "device/tqcont_commons.h"

#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "hardware/TQCONT.h"

namespace {

// Op is fixed at compile time and must have exactly this signature; its result goes back to the
// caller unchanged.
template <int32_t (*Op)(ControllerBoardRecord*)>
int32_t onBoard(DeviceRecord* device) {
  ControllerBoardRecord* board = tqcont_commons_getTqcontPtr(device);
  // Op never runs on a null board: an empty lookup slot and a filled one that returns null both
  // end in this error.
  return board ? Op(board) : SCPI_ERROR_UNDEFINED_HEADER;
}

}  // namespace

ControllerBoardRecord* tqcont_commons_getTqcontPtr(DeviceRecord* device) {
  // The slot is tested before the call; device is passed on unchecked.
  return device_hookRegistered(Device_getTqcontPtr) ? Device_getTqcontPtr(device) : nullptr;
}

int32_t tqcont_commons_enableLedReady(DeviceRecord* d) { return onBoard<TQCONT_enableLedReady>(d); }
int32_t tqcont_commons_disableLedReady(DeviceRecord* d) { return onBoard<TQCONT_disableLedReady>(d); }
int32_t tqcont_commons_enableLedRemote(DeviceRecord* d) { return onBoard<TQCONT_enableLedRemote>(d); }
int32_t tqcont_commons_disableLedRemote(DeviceRecord* d) { return onBoard<TQCONT_disableLedRemote>(d); }
int32_t tqcont_commons_enableLedError(DeviceRecord* d) { return onBoard<TQCONT_enableLedError>(d); }
int32_t tqcont_commons_disableLedError(DeviceRecord* d) { return onBoard<TQCONT_disableLedError>(d); }
int32_t tqcont_commons_getPinStateRESET(DeviceRecord* d) { return onBoard<TQCONT_getPinStateRESET>(d); }
int32_t tqcont_commons_getPinStatePHSTATUS(DeviceRecord* d) { return onBoard<TQCONT_getPinStatePHSTATUS>(d); }

// Overwrites whatever the slots held, so a repeated call leaves the same state.
// Device_getTqcontPtr is not set here and has to be filled separately.
void tqcont_commons_registerDeviceFunctions() {
  Device_enableLedReady = tqcont_commons_enableLedReady;
  Device_disableLedReady = tqcont_commons_disableLedReady;
  Device_enableLedRemote = tqcont_commons_enableLedRemote;
  Device_disableLedRemote = tqcont_commons_disableLedRemote;
  Device_enableLedError = tqcont_commons_enableLedError;
  Device_disableLedError = tqcont_commons_disableLedError;
  Device_getPinStateRESET = tqcont_commons_getPinStateRESET;
  Device_getPinStatePHSTATUS = tqcont_commons_getPinStatePHSTATUS;
}

void tqcont_commons_init() { tqcont_commons_registerDeviceFunctions(); }
