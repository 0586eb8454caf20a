// The controller board's LED and pin hooks: eight slots of the device hook
// table whose operations find the board through Device_getTqcontPtr and run
// the TQCONT_ operation of the same name on it (SCPI_ERROR_UNDEFINED_HEADER
// while that slot yields no board).
#pragma once

#include <cstdint>

struct ControllerBoardRecord;
struct DeviceRecord;

// Fills the eight slots; the device start-up calls it right after
// TQCONT_init (the hook table lies above the boards, so the board cannot).
void tqcont_commons_init();
// The same eight slots.
void tqcont_commons_registerDeviceFunctions();
// The board behind Device_getTqcontPtr, or null while that slot is empty.
ControllerBoardRecord* tqcont_commons_getTqcontPtr(DeviceRecord* device);

int32_t tqcont_commons_enableLedReady(DeviceRecord* device);
int32_t tqcont_commons_disableLedReady(DeviceRecord* device);
int32_t tqcont_commons_enableLedRemote(DeviceRecord* device);
int32_t tqcont_commons_disableLedRemote(DeviceRecord* device);
int32_t tqcont_commons_enableLedError(DeviceRecord* device);
int32_t tqcont_commons_disableLedError(DeviceRecord* device);
int32_t tqcont_commons_getPinStateRESET(DeviceRecord* device);
int32_t tqcont_commons_getPinStatePHSTATUS(DeviceRecord* device);
