// AD5932 frequency-sweep generator (24-bit tuning word): the controller
// board's low-frequency generator.
//
// The chip takes 16-bit words, most significant byte first; bits 12-15 select
// the register. A start or delta frequency is one transfer of two words (low
// 12 bits, then high 12 bits). A failed transfer prints the error block to
// standard error and answers -1; -224 refuses an argument with nothing
// written and the old settings kept.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"
#include "hardware/FTW.h"

struct AD5932Record {
  uint32_t address;  // peripheral address (board base + local address)
  uint32_t board;
  FtwRecord ftw;     // 24 bits
  uint16_t control;  // control register bits 0-11
  uint8_t flags;     // transfer flags of every write (1: clock polarity inverted)
  uint32_t delta;    // delta-frequency word
};

// Inverted clock polarity, defaults (control 0x0EFB, delta 0, reference
// 50 MHz, output 5 MHz), writes the control word and the start frequency.
int AD5932_init(AD5932Record* record, uint32_t address, uint32_t board);
int AD5932_init_cpolinv(AD5932Record* record, uint32_t address, uint32_t board);
// Normal clock polarity; also writes the delta frequency.
int AD5932_init_cpolnorm(AD5932Record* record, uint32_t address, uint32_t board);

// FTW_setIn and the start frequency. A reference that is not above 0 Hz is
// refused.
int AD5932_setRefFreq(AD5932Record* record, tq_freq f_ref);
// Output on, FTW_setOut, control word and start frequency.
int AD5932_setStartFreq(AD5932Record* record, tq_freq f);
int AD5932_powerUp(AD5932Record* record);
int AD5932_powerDown(AD5932Record* record);
int AD5932_setSineOut(AD5932Record* record);
int AD5932_setTriangleOut(AD5932Record* record);
int AD5932_enableMsbout(AD5932Record* record);
int AD5932_disableMsbout(AD5932Record* record);
// Tuning word 2^24 halved once per halving of d down to 1.
int AD5932_setPow2Divider(AD5932Record* record, uint32_t d);

int AD5932_writeControl(AD5932Record* record);
int AD5932_writeStartFreq(AD5932Record* record);
int AD5932_writeDeltaFreq(AD5932Record* record);

int AD5932_printInfo(const AD5932Record* record);
