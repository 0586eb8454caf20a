// HMC624: 6-bit step attenuator, 0.5 dB per step (0..63 steps).
//
// One-byte frames; the control inputs are active low, so the byte sent is
// the inverse of the step count. A part wired with an inverted latch enable
// is driven in load-strobe mode (TQKO_SPI_FLAG_LOAD). Operations return 0 or
// -1 after a failed transfer (error block on standard error).
#pragma once

#include <cstdint>

struct HMC624Record {
  uint32_t address;
  uint32_t board;
  uint32_t flags;        // transfer flags: 0, or TQKO_SPI_FLAG_LOAD
  uint32_t attenuation;  // 0.5 dB steps
};

// Register the slave name, set 0 steps and write it.
int HMC624_init(HMC624Record* record, uint32_t address, uint32_t board);
int HMC624_initInvertedLE(HMC624Record* record, uint32_t address, uint32_t board);
// Steps above 63 become 63.
int HMC624_setAttenuation(HMC624Record* record, uint32_t steps);
// One step up or down; at the limit nothing changes and nothing is written.
int HMC624_increaseAttenuation(HMC624Record* record);
int HMC624_decreaseAttenuation(HMC624Record* record);
uint32_t HMC624_getAttenuation(const HMC624Record* record);
int HMC624_writeValue(HMC624Record* record);
int HMC624_printInfo(const HMC624Record* record);
