// AD8402: dual digital potentiometer, 256 steps per wiper.
//
// Frames are 10 bits sent as 2 bytes (address bits A1 A0 in bits 8-9: 00
// wiper 1, 01 wiper 2), flags 0. The record caches the words sent.
// Operations return 0 or a negative error number (-1 a failed transfer,
// -224 end-to-end resistance 0).
#pragma once

#include <cstdint>

struct AD8402Record {
  uint32_t address;
  uint32_t board;
  uint32_t resistance;       // end to end (ohms)
  uint32_t wiperResistance;  // ohms
  uint32_t wiper1;  // code
  uint32_t wiper2;  // 0x100 | code
};

// Registers the slave name, stores the configuration and sets both wipers to
// 0 ohms.
int AD8402_init(AD8402Record* record, uint32_t address, uint32_t board, uint32_t resistance);
// Only the low 8 bits of code count.
int AD8402_setValueWB1(AD8402Record* record, uint32_t code);
int AD8402_setValueWB2(AD8402Record* record, uint32_t code);
int AD8402_setResistanceWB1(AD8402Record* record, uint32_t ohms);
int AD8402_setResistanceWB2(AD8402Record* record, uint32_t ohms);
// Code 0..255 for a wiper-to-B resistance in ohms.
uint32_t AD8402_calcValueRWB(const AD8402Record* record, uint32_t ohms);
// Sends the 2 low bytes of word; error block on failure.
int AD8402_writeValue(AD8402Record* record, uint32_t word);
int AD8402_printInfo(const AD8402Record* record);
