// Model of the ADC sampler board's control register on the simulated wire
// (SPI address 248, one byte): it decodes each write and publishes the board's
// state into SimInstrumentState::sampler (sim/sim_instrument.h), which
// the simulated ADC reads for its frame rate.
//
// Byte (revision 1B): bits 0-2 divider code into {1, 2, 8, 16, 32, 64, 128,
// 256}, bits 3-6 the filter one-cold, bit 7 high. A byte whose bits 3-6 do
// not select exactly one filter is read as revision 1A: divider 1, bit 0
// high for one channel, else two.
#pragma once

#include <cstdint>

constexpr uint32_t SIM_SAMPLER_BOARD_ADDRESS = 248;

// Installs the model as the responder of address 248 on the simulated tqko
// (after sim_tqko_install, which clears responders).
void sim_boards_sampler_install();
// Decodes one register byte into the published state.
void sim_boards_sampler_decode(uint8_t value);
