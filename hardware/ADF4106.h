// ADF4106 integer-N synthesizer with R, A and B counters and a dual-modulus
// prescaler (analog phase-detector board). N = B * P + A.
//
// Every latch is a 24-bit frame, most significant bit first; the low two bits
// select it (00 R counter, 01 A/B counter, 10 function). A failed transfer
// prints the error block to standard error and answers -1; -224 refuses an
// argument with nothing written and the old settings kept.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

struct ADF4106Record {
  uint32_t address;  // peripheral address (board base + local address)
  uint32_t board;
  uint32_t R;
  uint32_t N;
  uint32_t A;
  uint32_t B;
  uint32_t prescaler;  // code 0..3 (8/9 .. 64/65) once set; init leaves 8
  uint32_t rCounter;   // R in bits 2-15
  uint32_t nCounter;   // A in bits 2-7, B in bits 8-20
  uint32_t funcLatch;  // as the ADF4002, bit 8 CP three-state, prescaler code in bits 22-23
  tq_freq f_ref;
  tq_freq f_rf;
};

// R 1, A 0, B 4, prescaler field 8, 1 GHz on both inputs; writes function
// (counter reset), R and A/B latches, then the function latch without reset.
int ADF4106_init(ADF4106Record* record, uint32_t address, uint32_t board);
int ADF4106_setDefaultValues(ADF4106Record* record);
// Store the frequency and search R, A, B and the prescaler (the previous
// dividers stay when nothing fits); writes the A/B, R and function latches.
// A frequency whose integer part is not above 0 Hz is refused.
int ADF4106_setPLLRf(ADF4106Record* record, tq_freq f_rf);
int ADF4106_setPLLRef(ADF4106Record* record, tq_freq f_ref);
// Prescaler 64/65: B = N / 64 (at most 8191), A the rest (kept to 6 bits).
int ADF4106_setManualRNConfig(ADF4106Record* record, uint32_t R, uint32_t N);
int ADF4106_setRDivider(ADF4106Record* record, uint32_t R);
// prescaler: 16, 32 or 64; anything else selects 8.
int ADF4106_setNDivider(ADF4106Record* record, uint32_t A, uint32_t B, uint32_t prescaler);
int ADF4106_setCPPolarity(ADF4106Record* record, uint32_t on);
int ADF4106_setMUX(ADF4106Record* record, uint32_t mux);
int ADF4106_powerUp(ADF4106Record* record);
int ADF4106_powerDown(ADF4106Record* record);
int ADF4106_setCpPinOutput(ADF4106Record* record);
int ADF4106_setCpPinThreeState(ADF4106Record* record);

int ADF4106_writeFuncLatch(ADF4106Record* record);
int ADF4106_writeRCounter(ADF4106Record* record);
int ADF4106_writeNCounter(ADF4106Record* record);

int ADF4106_printInfo(const ADF4106Record* record);
