// AD7680: 16-bit ADC, read as a 24-bit frame (value in bits 5-20), flags 0.
#pragma once

#include <cstdint>

struct AD7680Record {
  uint32_t address;
  uint16_t value;  // last reading
};

// Stores the address and takes a first reading: 0, or -1 when it failed.
int AD7680_init(AD7680Record* record, uint32_t address);
// Reads and returns the value. A failed receive is not decoded: the last
// reading stays and is returned.
uint16_t AD7680_getValue(AD7680Record* record);
