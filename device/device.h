// The device object: the analyser seen from the command side. One static
// DeviceRecord, created once at start-up, initialised from the hardware
// variant; it registers its operations into the hook table
// (device/device_fptrs.h), and every command reaches it through those slots
// with the record as first argument.
//
// For now the record holds what the command tree needs of the instrument as
// a whole: its status block. The calibration model (first, so that the
// record's address is the model's), the board records and pointers, the
// channel, the device frequency, the RF state and the spot-noise state join
// it with the board modules, in that order in front of the status block.
//
// Errors: every device operation answers 0 or a negative SCPI error number
// (frame/scpi_errors.h), extended device codes included.
#pragma once

#include <cstdint>

#include "device/device_status_block.h"

struct DeviceRecord {
  // Status registers of IEEE 488.2 and SCPI (*ESE, *ESR, *SRE, *STB, STATus).
  device_status_registers statusRegisters;
};

// The model name, "TQPN3000".
extern const char Device_modelName[9];

// Answers the one device record. Allocates nothing, touches no hardware.
DeviceRecord* Device_create();

// Starts the device: registers its operations and clears the status block.
// Answers 0.
int32_t Device_init(DeviceRecord* device);

// Fills the hook slots of the device's own operations.
void registerDeviceFunctions();
