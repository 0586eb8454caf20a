// AD5235: dual digital potentiometer, 1024 steps per wiper.
//
// Frames are 24 bits (command byte, 16-bit data), flags 0. The chip is never
// read back: the record caches the words it was sent. Resistances are in
// ohms; operations return 0 or a negative error number (-1 a failed
// transfer, -224 a potentiometer configured with end-to-end resistance 0).
#pragma once

#include <cstdint>

struct AD5235Record {
  uint32_t addressRead;   // kept for the reports only
  uint32_t addressWrite;  // every write goes here
  uint32_t board;
  uint32_t resistance;       // end to end (ohms)
  uint32_t wiperResistance;  // ohms
  uint32_t tolerance;        // per mille
  uint32_t rdac1;  // command byte in bits 16-23, code in bits 0-9
  uint32_t rdac2;
};

// Stores the configuration and sets both wipers to 1023 ohms.
int AD5235_init(AD5235Record* record, uint32_t addressRead, uint32_t addressWrite, uint32_t board,
                uint32_t resistance);
// Wiper-to-B resistance of wiper 1 / wiper 2.
int AD5235_setResistanceWB1(AD5235Record* record, uint32_t ohms);
int AD5235_setResistanceWB2(AD5235Record* record, uint32_t ohms);
// Code 0..1023 for a wiper-to-B resistance (0 at or below the wiper
// resistance, 1023 at or above end to end plus wiper).
uint32_t AD5235_calcValueRWB(const AD5235Record* record, uint32_t ohms);
// Sends the 3 low bytes of word; error block on failure.
int AD5235_writeValue(AD5235Record* record, uint32_t word);
uint32_t AD5235_getMaxResistance(const AD5235Record* record);
uint32_t AD5235_getMinResistance(const AD5235Record* record);
int AD5235_readTolerance(AD5235Record* record);
int AD5235_printInfo(const AD5235Record* record);
