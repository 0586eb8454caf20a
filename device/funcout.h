// Function output: the device-level facade of the low-frequency output
// ([SOURce<n>]:LFOutput). Its operations fill 31 hook slots; each finds the
// controller board through Device_getFuncoutBoardPtr and runs the board's
// operation on it, answering that operation's result.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

struct ControllerBoardRecord;
struct DeviceRecord;

inline constexpr tq_freq DEFAULT_LFG_FREQUENCY{400, 0};
inline constexpr float DEFAULT_LFG_AMPLITUDE = 1.0f;  // V
inline constexpr tq_freq FUNCOUT_LFG_FREQUENCY_MIN{10, 0};
inline constexpr tq_freq FUNCOUT_LFG_FREQUENCY_MAX{5'000'000, 0};

// Stores the 31 operations in their slots.
void Funcout_registerDeviceFunctions();
// The LFG frequency limits; answers the board.
ControllerBoardRecord* Funcout_setDefaults(DeviceRecord* device);
// When Device_getFuncoutBoardPtr is registered: registers, sets the limits,
// then output off, source LFG, 400 Hz, 1.0 V, sine (stored; the LFG stays
// powered down); answers the last step's result. Otherwise registers nothing
// and answers SCPI_ERROR_EXECUTION.
int32_t Funcout_init(DeviceRecord* device);
