// Simulated analog phase-detector boards (channel A at chip addresses 160 to
// 171, channel B at 176 to 187): chip models behind the simulated tqko.
//
// They decode what the firmware writes to the boards' chips (24-bit control
// register, ADF4002, ADF4106, HMC624, AD5290 x2, AD5640, AD5235 x2, AD5262)
// and publish each channel's SimAnalogState (sim/sim_instrument.h) after
// every write; the AD5235 read addresses answer the last word written to
// their chip. The lock-status pin is not theirs (the analog world drives it).
//
// Decoding rules that the wire alone does not settle:
// - The revision is a property of the fitted board (set with
//   sim_boards_analog_set_revision, 1E by default as on the simulation
//   unit); it decides the meaning of control bits 2-3 (prescaler on 1F), the
//   LNA stage gains and the tune-output scale.
// - Loop: the PLL chip of the active range with bit 17 clear is the PLL lock
//   (mode 2); bit 17 set with both PLL chips powered down is the analog loop
//   (modes 3 and 4, which the bits do not tell apart after mode 2); anything
//   else (mode 1: a PLL chip powered) is an open loop.
// - Loop bandwidth: the designed natural frequency 2.8284 / (2 pi R2 C) of
//   the written R2 and the selected capacitor while locked, else 0.
// - Tune output: the VCO potentiometer's voltage, held between the AD5262
//   limits once both have been written (before 1F).
#pragma once

#include <cstdint>

// Installs the models on the simulated tqko (call after sim_tqko_install,
// which removes every responder) and publishes both channels as not yet
// configured. 0, or -1 when the tqko device is not installed.
int sim_boards_install_analog();

// The fitted board's revision (0 = 1C .. 3 = 1F) of channel 0 or 1; kept
// across installs. Republishes the channel.
void sim_boards_analog_set_revision(uint32_t channel, uint32_t revision);
