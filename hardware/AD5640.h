// AD5640 (14-bit) and AD5660 (16-bit) voltage-output DACs, one driver.
//
// The register holds the code with the power-down bits PD1 PD0 directly
// above it; the AD5640 takes 2-byte frames, the AD5660 3-byte frames, both
// with the clock idling low. Operations return 0 or -1 after a failed
// transfer (error block "AD5640" on standard error for both chips).
#pragma once

#include <cstdint>

enum : uint32_t { AD5640_TYPE_AD5640 = 0, AD5640_TYPE_AD5660 = 1 };

struct AD5640Record {
  uint32_t address;
  uint32_t board;
  uint32_t word;  // code in bits 0-13 (AD5660: 0-15), PD bits above
  uint32_t type;  // AD5640_TYPE_*
};

// AD5640_init registers the slave name; both set code 0.
int AD5640_init(AD5640Record* record, uint32_t address, uint32_t board);
int AD5660_init(AD5640Record* record, uint32_t address, uint32_t board);
// A 14-bit code for either chip (x4 on the AD5660), limited to full scale;
// normal operation.
int AD5640_setValue(AD5640Record* record, uint32_t code);
// A 16-bit value for either chip (/4 on the AD5640), limited to full scale;
// normal operation.
int AD5640_setValue16(AD5640Record* record, uint32_t value);
// Power-down mode: 1 1 kohm to ground, 2 100 kohm to ground, 3 three-state,
// anything else normal operation. The code is kept.
int AD5640_setOpMode(AD5640Record* record, uint32_t mode);
// The low 16 bits of the register word.
uint16_t AD5640_getValue(const AD5640Record* record);
int AD5640_reset(AD5640Record* record);
int AD5640_writeValue(AD5640Record* record);
int AD5640_printInfo(const AD5640Record* record);
