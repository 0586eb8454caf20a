// ADF4153 fractional-N synthesizer (DDS synthesizer board):
// RF = (REF * (1 + D) / R) * (INT + FRAC / MOD).
//
// Every register is a 24-bit frame, most significant bit first; the low two
// bits select it (00 N, 01 R, 10 control, 11 noise and spur). The control and
// noise registers are 16 bits wide: their frame's first byte carries 0.
// Writes answer the SPI layer's result (0 or -1); there is no error block.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

struct ADF4153Record {
  uint32_t address;  // peripheral address (board base + local address)
  uint32_t board;
  uint32_t R;        // 1..15
  uint32_t D;        // reference doubler, 0 or 1
  uint32_t INT;      // 31..511
  uint32_t FRAC;
  uint32_t MOD;
  uint32_t rReg;      // MOD bits 2-13, R bits 14-17, MUXOUT bits 20-22
  uint32_t nReg;      // FRAC bits 2-13, INT bits 14-22
  uint16_t ctrlReg;   // bit 2 counter reset, 4 power-down, 6 PD polarity, 11 doubler
  uint16_t noiseReg;
  tq_freq f_ref;
  tq_freq f_rf;
};

// Defaults (100 MHz reference, 900 MHz output), calculation, then noise,
// control (counter reset), R, N and control registers and MUXOUT 1.
int ADF4153_init(ADF4153Record* record, uint32_t address, uint32_t board);
// Store (an f_ref whose integer part is not above 0 becomes exactly 1 Hz),
// calculate and write the R, N and control registers.
int ADF4153_setPLLRef(ADF4153Record* record, tq_freq f_ref);
int ADF4153_setPLLRf(ADF4153Record* record, tq_freq f_rf);
// D, R, INT, FRAC and MOD for the record's frequencies, put into the images
// (nothing written).
int ADF4153_calcValues(ADF4153Record* record);
int ADF4153_alternativeCalcValues(ADF4153Record* record, uint32_t ignored);
// The reference that gives f_rf exactly with the record's dividers:
// f_rf * R * MOD / ((INT * MOD + FRAC) * (1 + D)). -224 (out untouched) when
// the divisor is 0 (dividers never calculated).
int ADF4153_getActualFref(const ADF4153Record* record, tq_freq* out);
// The nearest references below and above the current one at which f_rf is
// produced exactly (outputs may be null); the record is not changed.
int ADF4153_getNextFref(const ADF4153Record* record, tq_freq* lower, tq_freq* upper);
tq_freq* ADF4153_getPLLRef(ADF4153Record* record);
int ADF4153_setMux(ADF4153Record* record, uint32_t mux);
int ADF4153_powerUp(ADF4153Record* record);
int ADF4153_powerDown(ADF4153Record* record);
int ADF4153_setPDPolarity(ADF4153Record* record, uint32_t positive);

int ADF4153_writeRReg(ADF4153Record* record);
int ADF4153_writeNReg(ADF4153Record* record);
int ADF4153_writeCtrlReg(ADF4153Record* record);
int ADF4153_writeNoiseReg(ADF4153Record* record);

int ADF4153_printInfo(const ADF4153Record* record);
