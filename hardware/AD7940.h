// AD7940: 14-bit ADC, read as a 16-bit frame (value in bits 1-14) with the
// clock idling low.
#pragma once

#include <cstdint>

struct AD7940Record {
  uint32_t address;
  uint32_t board;
  uint16_t value;  // last reading, 14 bits
};

// Stores the configuration and takes a first reading.
int AD7940_init(AD7940Record* record, uint32_t address, uint32_t board);
// 0, or -1 after a failed receive (error block on standard error; the last
// reading stays).
int AD7940_readValue(AD7940Record* record);
// Reads and returns the value (the last good one after a failure).
uint16_t AD7940_getValue(AD7940Record* record);
int AD7940_printInfo(const AD7940Record* record);
