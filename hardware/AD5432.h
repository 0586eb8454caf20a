// AD5432: 10-bit current-output DAC.
//
// 16-bit frames (control nibble in bits 12-15, code in bits 2-11), sent with
// the clock idling low. Operations return 0 or -1 after a failed transfer
// (error block on standard error).
#pragma once

#include <cstdint>

struct AD5432Record {
  uint32_t address;
  uint32_t board;
  uint16_t word;  // last word sent
};

// Stores the configuration and resets the chip.
int AD5432_init(AD5432Record* record, uint32_t address, uint32_t board);
// Sends the reset word 0x9000, then code 0.
int AD5432_reset(AD5432Record* record);
// Codes of 1024 and more are ignored: nothing stored, nothing sent, 0.
int AD5432_setValue(AD5432Record* record, uint32_t code);
uint32_t AD5432_getValue(const AD5432Record* record);
int AD5432_writeValue(AD5432Record* record);
int AD5432_printInfo(const AD5432Record* record);
