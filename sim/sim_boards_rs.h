// Simulated RS450 and RS7G reference-source boards behind the simulated tqko.
//
// The models decode what the firmware writes to each part's chips (control
// shift registers, AD9912, AD5640) and publish the source of each channel
// (part A = channel A, part B = channel B) into the instrument state
// (sim/sim_instrument.h): the output frequency the hardware would
// deliver, whether it is powered, and FM through the oscillator's tune input.
// Receives are answered from that written state: the AD7940 tune-voltage
// ADCs (the RS7G loop reads locked only with the 6-GHz extension on, the
// pre-tune DAC released and the VCO inside 3..6 GHz) and zeros for the
// status registers.
//
// Chip addresses as on the boards: part A base 0, part B base 8.
// RS450: +0 control (2 bytes), +1 AD9912, +2 tune ADC, +6 status.
// RS7G: +0 control 1, +1 control 2, +2 loop tune ADC, +3 AD5640, +4 AD9912,
// +5 OCXO tune ADC, +6 and +7 status.
//
// A tuning word takes effect when written: the simulated tqko has no
// IO-update notification yet, and the boards always follow a word with one.
// Thread-safe (one lock of its own; called under the tqko's lock).
#pragma once

#include <cstdint>

enum class SimRsBoard : uint8_t { None = 0, Rs450 = 1, Rs7g = 2 };

struct SimRsOptions {
  // Oscillator tune-input sensitivity at 100 MHz (Hz/V); the published FM
  // sensitivity scales it by output frequency / 100 MHz.
  double vcoSensitivityHzPerV = 0.0;  // 0: the board's nominal value
  // Voltage at the oscillator tune ADC's input while the oscillator runs.
  double oscillatorAdcVolts = 1.65;
};

// Decoded state of one part, for tests.
struct SimRsPart {
  uint32_t control;       // RS450: 16-bit image; RS7G: control 1 in bits 0-7, control 2 in 8-15
  uint64_t ftw;           // 48-bit tuning word last written
  bool ftwWritten;
  uint16_t fsc;           // full-scale current code
  uint8_t ddsPower;       // AD9912 register 0x0010
  uint16_t dacWord;       // RS7G AD5640: code bits 0-13, power-down bits 14-15
  double ddsHz;           // DDS output
  double outputHz;        // part output (RS7G: through the extension when on)
  double loopTuneVolts;   // RS7G loop tune voltage (before the ADC's divider)
};

// Installs the models of `board` on addresses 0..15 of the simulated tqko
// (call after sim_tqko_install, which clears responders) with the parts at
// power-on, and marks both channels' sources fitted. None installs nothing
// and leaves the addresses and the sources to other boards' models. 0.
int sim_boards_rs_install(SimRsBoard board, const SimRsOptions& options = {});
SimRsBoard sim_boards_rs_fitted();
// index 0 part A, 1 part B.
SimRsPart sim_boards_rs_part(uint32_t index);

// The RS7G loop's tune voltage for a VCO frequency while locked: 1 V at
// 3 GHz rising to 13 V at 6 GHz; 0.2 V below the range and 14 V above it.
double sim_boards_rs_lockedTuneVolts(double vcoHz);
