// AD5262: dual digital potentiometer, 256 steps per wiper.
//
// Frames are 9 bits sent as 2 bytes (bit 8 selects wiper 2), flags 0. The
// record caches the words sent. Operations return 0 or a negative error
// number (-1 a failed transfer, -224 end-to-end resistance 0).
#pragma once

#include <cstdint>

struct AD5262Record {
  uint32_t address;
  uint32_t board;
  uint32_t resistance;       // end to end (ohms)
  uint32_t wiperResistance;  // ohms
  uint32_t wiper1;  // code
  uint32_t wiper2;  // 0x100 | code
};

// Stores the configuration; writes nothing.
int AD5262_init(AD5262Record* record, uint32_t address, uint32_t board, uint32_t resistance);
// Codes outside 0..255 become 255.
int AD5262_setValueWB1(AD5262Record* record, int32_t code);
int AD5262_setValueWB2(AD5262Record* record, int32_t code);
uint32_t AD5262_getValueWB1(const AD5262Record* record);
uint32_t AD5262_getValueWB2(const AD5262Record* record);
int AD5262_setResistanceWB1(AD5262Record* record, uint32_t ohms);
int AD5262_setResistanceWB2(AD5262Record* record, uint32_t ohms);
// Code 0..255 for a wiper-to-B resistance in ohms.
uint32_t AD5262_calcValueRWB(const AD5262Record* record, uint32_t ohms);
// Sends the 2 low bytes of word.
int AD5262_writeValue(AD5262Record* record, uint32_t word);
int AD5262_printInfo(const AD5262Record* record);
