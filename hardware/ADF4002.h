// ADF4002 phase-frequency detector with R and N counters (analog
// phase-detector board).
//
// Every latch is a 24-bit frame, most significant bit first; the low two bits
// select it (00 R counter, 01 N counter, 10 function). A failed transfer
// prints the error block to standard error and answers -1; -224 refuses an
// argument with nothing written and the old settings kept.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

struct ADF4002Record {
  uint32_t address;  // peripheral address (board base + local address)
  uint32_t board;
  uint32_t R;
  uint32_t N;
  uint32_t rCounter;   // R in bits 2-15
  uint32_t nCounter;   // N in bits 8-20
  uint32_t funcLatch;  // bit 2 counter reset, 3 power-down, 4-6 MUXOUT, 7 PD polarity, 15-20 CP currents
  tq_freq f_ref;       // reference input
  tq_freq f_clk;       // RF input divided by N
};

// R = N = 1, 100 MHz on both inputs; writes function (counter reset), R and N
// latches, then the function latch without the counter reset.
int ADF4002_init(ADF4002Record* record, uint32_t address, uint32_t board);
// The init values without writing, counter reset clear.
int ADF4002_setDefaultValues(ADF4002Record* record);
// R into bits 2-15, N into bits 8-20; writes the N latch, then the R latch.
int ADF4002_setManualRNConfig(ADF4002Record* record, uint32_t R, uint32_t N);
int ADF4002_setCPPolarity(ADF4002Record* record, uint32_t on);
int ADF4002_setMUX(ADF4002Record* record, uint32_t mux);
int ADF4002_powerUp(ADF4002Record* record);
int ADF4002_powerDown(ADF4002Record* record);
// Store the frequency and compute R and N for a comparison frequency of at
// most 5 MHz; writes the N latch, then the R latch. A frequency whose integer
// part is not above 0 Hz is refused.
int ADF4002_setPLLRef(ADF4002Record* record, tq_freq f_ref);
int ADF4002_setPLLClk(ADF4002Record* record, tq_freq f_clk);
tq_freq* ADF4002_getPLLRef(ADF4002Record* record);

int ADF4002_writeFuncLatch(ADF4002Record* record);
int ADF4002_writeRCounter(ADF4002Record* record);
int ADF4002_writeNCounter(ADF4002Record* record);

int ADF4002_printInfo(const ADF4002Record* record);
