// Serial-in, parallel-out shift-register chain of 1 to 8 bytes (SRI_...):
// the boards' output lines.
//
// The chain cannot be read back, so the record keeps the whole output image
// and every change rewrites the whole chain. Bit n of the image is bit n % 8
// of image byte n / 8; byte count-1 leaves first on the wire, byte 0 last.
// Writing operations return 0, or -1 after a failed transfer (error block on
// standard error; the image keeps the change).
#pragma once

#include <cstdint>

struct ShiftRegisterInRecord {
  uint32_t address;
  uint32_t board;
  uint32_t count;  // bytes in the chain, 1..8
  uint64_t value;  // output image, byte 0 least significant
};

// Registers the slave name, copies count initial bytes (zeros for a null
// pointer) and writes the chain. A count above 8 is refused with -224 and
// leaves an empty chain.
int SRI_init(ShiftRegisterInRecord* record, uint32_t address, uint32_t board, const uint8_t* initial,
             uint32_t count);
// Bits 0..63; a larger bit number changes nothing but the chain is written.
int SRI_setBit(ShiftRegisterInRecord* record, uint32_t n);
int SRI_clearBit(ShiftRegisterInRecord* record, uint32_t n);
// 0 or 1; 0 for bits of 64 and more.
uint32_t SRI_getBit(const ShiftRegisterInRecord* record, uint32_t n);
// Byte index := (byte & ~mask) | (value & mask), then write; an index at or
// beyond the byte count changes and writes nothing.
int SRI_changeByte(ShiftRegisterInRecord* record, uint32_t index, uint8_t mask, uint8_t value);
int SRI_setValue(ShiftRegisterInRecord* record, uint64_t value);
uint64_t SRI_getValue(const ShiftRegisterInRecord* record);
// Change the image without writing; SRI_applyPreset writes it.
void SRI_presetSetBit(ShiftRegisterInRecord* record, uint32_t n);
void SRI_presetClearBit(ShiftRegisterInRecord* record, uint32_t n);
void SRI_presetChangeByte(ShiftRegisterInRecord* record, uint32_t index, uint8_t mask, uint8_t value);
int SRI_applyPreset(ShiftRegisterInRecord* record);
int SRI_writeValue(ShiftRegisterInRecord* record);
int SRI_printInfo(const ShiftRegisterInRecord* record);
