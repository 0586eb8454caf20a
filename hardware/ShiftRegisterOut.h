// Parallel-in, serial-out shift-register chain of 1 to 8 bytes (SRO_...):
// the boards' status inputs.
//
// A read stores the first received byte in the last position, so the bytes
// taken as a little-endian number hold the first received byte as the most
// significant one.
#pragma once

#include <cstdint>

struct ShiftRegisterOutRecord {
  uint32_t address;
  uint32_t board;
  uint32_t count;     // bytes in the chain, 1..8
  uint8_t bytes[8];   // last read
  uint8_t flags;      // transfer flags
};

// Stores the configuration; reads nothing. A count above 8 is refused with
// -224 and leaves an empty chain.
int SRO_init(ShiftRegisterOutRecord* record, uint32_t address, uint32_t board, uint32_t count);
// 0, or -1 after a failed receive (error block on standard error; the bytes
// last read stay).
int SRO_readValue(ShiftRegisterOutRecord* record);
// Reads, then the bytes as a number (0 for an empty chain).
uint64_t SRO_getValue64(ShiftRegisterOutRecord* record);
// Reads, then prints the bytes as SRI_printInfo prints its image.
int SRO_printInfo(ShiftRegisterOutRecord* record);
