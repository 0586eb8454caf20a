// TC77: temperature sensor, read as a 16-bit frame: a 13-bit two's-complement
// reading in bits 3-15, 0.0625 degC per step.
#pragma once

#include <cstdint>

struct TC77Record {
  uint32_t address;
  uint32_t board;
  float temperature;  // last reading, degC
};

// Stores the configuration and takes a first reading.
int TC77_init(TC77Record* record, uint32_t address, uint32_t board);
// 0, or -1 after a failed receive (error block on standard error; the last
// reading stays).
int TC77_readValue(TC77Record* record);
// Reads and returns the temperature in degC (the last good one after a
// failure).
float TC77_getTemperature(TC77Record* record);
int TC77_printInfo(const TC77Record* record);
