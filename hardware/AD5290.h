// AD5290: single digital potentiometer, 256 steps.
//
// One-byte frames, flags 0. The record caches the code sent. Operations
// return 0 or a negative error number (-1 a failed transfer, -224 end-to-end
// resistance 0).
#pragma once

#include <cstdint>

struct AD5290Record {
  uint32_t address;
  uint32_t board;
  uint32_t resistance;       // end to end (ohms)
  uint32_t wiperResistance;  // ohms
  uint8_t code;
};

// Stores the configuration and sets 10,000 ohms.
int AD5290_init(AD5290Record* record, uint32_t address, uint32_t board, uint32_t resistance);
// Codes of 255 and more (negative ones too) become 255.
int AD5290_setValueWB(AD5290Record* record, int32_t code);
// 0 at or below three wiper resistances, 255 at or above end to end plus
// wiper, else (R - 3W) * 255 / E.
int AD5290_setResistanceWB(AD5290Record* record, uint32_t ohms);
// The resistance the cached code gives: 3W + E * code / 255.
uint32_t AD5290_getResistanceWB(const AD5290Record* record);
// Sends the cached code.
int AD5290_writeValue(AD5290Record* record);
int AD5290_printInfo(const AD5290Record* record);
