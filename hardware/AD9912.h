// AD9912 direct digital synthesizer (48-bit tuning word) of the DDS
// synthesizer board and the reference-source boards.
//
// Frames on the wire: two instruction bytes (write, byte-count code, register
// address), then the data most significant byte first. A failed transfer
// prints the error block to standard error and answers -1; -224 refuses an
// argument with nothing written and the old settings kept.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"
#include "hardware/FTW.h"

struct AD9912Record {
  uint32_t address;  // peripheral address (board base + local address)
  uint32_t board;
  FtwRecord ftw;     // 48 bits
  uint16_t fsc;      // full-scale-current word
  uint16_t regAddress;  // last raw byte write
  uint8_t regData;
  uint8_t power;     // register 0x0010 (power-down and enable)
};

// Registers "AD9912", stores address and board, power byte 0xD0; writes nothing.
int AD9912_init(AD9912Record* record, uint32_t address, uint32_t board);
int AD9912_setDefaultValues(AD9912Record* record);

// ---- frequencies ----
int AD9912_presetDDSIn(AD9912Record* record, const tq_freq* f_in);
int AD9912_presetDDSOut(AD9912Record* record, const tq_freq* f_out);
int AD9912_calculatePreset(AD9912Record* record);
// Calculates and copies the whole FtwRecord to out (when not null).
int AD9912_calculateFtw(AD9912Record* record, FtwRecord* out);
// Copies in (when not null) and writes the tuning word.
int AD9912_applyFtw(AD9912Record* record, const FtwRecord* in);
int AD9912_applyFtwOnly(AD9912Record* record, const uint64_t* ftw);
int AD9912_getFtwOnly(AD9912Record* record, uint64_t* ftw);
// Store, calculate and write. A reference that is not above 0 Hz is refused.
int AD9912_setDDSIn(AD9912Record* record, tq_freq f_in);
int AD9912_setDDSOut(AD9912Record* record, tq_freq f_out);

// ---- registers ----
// The six tuning-word bytes (streaming write from register 0x1AB down).
int AD9912_writeFTW(AD9912Record* record);
int AD9912_setFtw(AD9912Record* record, uint64_t ftw);
int AD9912_setFsc(AD9912Record* record, uint16_t fsc);
int AD9912_powerUp(AD9912Record* record);
int AD9912_powerDown(AD9912Record* record);
// One data byte to a register (13-bit address).
int AD9912_sendByte(AD9912Record* record, uint16_t regAddress, uint8_t data);

int AD9912_printInfo(const AD9912Record* record);
