// RS450 reference-source board (TQPN_RS450_...): the internal reference of
// analysers fitted with it. Two identical parts, A and B, one per measurement
// channel; each an AD9912 DDS clocked at 1 GHz delivering the analog board's
// mixer frequency, a reference oscillator (OCXO or VCXO by variant) and an
// AD7940 reading the oscillator's tune voltage.
//
// Chip addresses of a part: base + 0 control shift register (2 bytes),
// + 1 AD9912, + 2 AD7940, + 6 status shift register (2 bytes); base 0 for
// part A, 8 for part B.
// Control register bits: 0 DDS off (set = off), 1 power amplifier on,
// 2 output "X" on, 3 oscillator on.
//
// Part selector (second argument of every board operation): 0 part A,
// 1 part B, 2 A then B; any other value selects no part, and the operation
// then does nothing and answers 0 (0.0 for the getters).
//
// Threads: the command executor only. Results: 0, or the negative SCPI error
// named per operation; chip transfer failures are printed by the chip drivers
// and the board goes on.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frame/tqtypes.h"
#include "hardware/AD7940.h"
#include "hardware/AD9912.h"
#include "hardware/ShiftRegisterIn.h"
#include "hardware/ShiftRegisterOut.h"

enum : uint32_t { TQPN_RS_PART_A = 0, TQPN_RS_PART_B = 1, TQPN_RS_PART_BOTH = 2 };

enum : uint32_t {
  TQPN_RS450_BIT_DDS_OFF = 0,
  TQPN_RS450_BIT_PA = 1,
  TQPN_RS450_BIT_X = 2,
  TQPN_RS450_BIT_OSCILLATOR = 3,
};

inline constexpr uint32_t TQPN_RS450_BASE_A = 0;
inline constexpr uint32_t TQPN_RS450_BASE_B = 8;

// Parts a selector names, [first, last) in the order A, B; empty for a
// selector other than 0, 1, 2. Shared by both reference-source boards.
struct TqpnRsParts {
  uint32_t first;
  uint32_t last;
};
TqpnRsParts TQPN_RS450_each(uint32_t selector);

// DDS clock of both reference-source boards.
inline constexpr tq_freq TQPN_RS_DDS_CLOCK{1'000'000'000, 0};
// Full-scale current fit of both boards: floor(5.2 y^2 + 67.7 y + 195.27),
// saturated into 64 bits (NaN gives 0) before its low 16 bits are taken.
uint16_t TQPN_RS_fullScalePolynomial(double y);

struct Rs450Part {
  uint32_t board;                  // board argument of the chip records (0)
  ShiftRegisterInRecord control;   // base + 0
  ShiftRegisterOutRecord status;   // base + 6
  AD9912Record dds;                // base + 1
  AD7940Record tuneAdc;            // base + 2
  tq_freq frequency;               // output frequency last set
  double fmSensitivity;            // Hz/V, last TQPN_RS450_getFmSensitivity
  double vcoSensitivity;           // Hz/V of the part's oscillator
};

struct Rs450Record {
  Rs450Part part[2];  // A, B
};

// The board of the unit (static storage, zero at load).
extern Rs450Record tqpn_rs450_instance;

// Start-up: loads the sensitivities; for each selected part wires both parts,
// switches the part on and powers the selected parts up at their own stored
// frequencies; then both stored frequencies become 100 MHz (applied by the
// next frequency setting).
int32_t TQPN_RS450_init(Rs450Record* record, uint32_t selector);
// Wires one part to its chip addresses (base 0 or 8) and writes its control
// register with zeros.
int32_t TQPN_RS450_path(Rs450Part* part, uint32_t base);
// Both stored frequencies 100 MHz; touches no hardware.
int32_t TQPN_RS450_setDefaultValues(Rs450Record* record);

int32_t TQPN_RS450_enableOCXO(Rs450Record* record, uint32_t selector);
int32_t TQPN_RS450_disableOCXO(Rs450Record* record, uint32_t selector);
// Amplifier off, DDS off, AD9912 powered down.
int32_t TQPN_RS450_powerDown(Rs450Record* record, uint32_t selector);
// AD9912 powered up, oscillator, X and amplifier on, DDS on, then each part
// tuned to its own stored frequency.
int32_t TQPN_RS450_powerUp(Rs450Record* record, uint32_t selector);

// Full-scale current code for an output frequency: polynomial over the whole
// megahertz (a steeper line inside 349,000,001 .. 400,999,999 Hz), floored,
// low 16 bits. Saturates before the conversion (NaN never occurs here).
uint16_t TQPN_RS450_fullScaleCode(const tq_freq* frequency);
// Per part: full-scale current (written to every selected part), the
// frequency stored, the 48-bit word for 1 GHz reference written, one IO update.
int32_t TQPN_RS450_setFrequency(Rs450Record* record, uint32_t selector, tq_freq frequency);
int32_t TQPN_RS450_setFSC(Rs450Record* record, uint32_t selector, uint16_t code);
int32_t TQPN_RS450_setFTW(Rs450Record* record, uint32_t selector, uint64_t ftw);
int32_t TQPN_RS450_sendByte(Rs450Record* record, uint32_t selector, uint16_t regAddress, uint8_t data);

// Tune voltage of the first selected part, volts (single precision): ADC code
// x 1.5106 x 3.3 / 16384, x 3 on the 15-V variant. Reads the ADC.
float TQPN_RS450_getVtune(Rs450Record* record, uint32_t selector);
double TQPN_RS450_getVcoSensitivity(const Rs450Record* record, uint32_t selector);
// Stores hzPerVolt in each selected part, then the files; 0 or -200.
int32_t TQPN_RS450_setVcoSensitivity(Rs450Record* record, uint32_t selector, double hzPerVolt);
// Reads each selected part's sensitivity (index 0 A, 1 B); an unreadable file
// gives 120 Hz/V on the OCXO variant, 7000/3 Hz/V otherwise. Answers 0.
int32_t TQPN_RS450_loadVcoSensitivity(Rs450Record* record, uint32_t selector);
// Writes each selected part's sensitivity until a write fails; 0 or -200.
int32_t TQPN_RS450_storeVcoSensitivity(Rs450Record* record, uint32_t selector);
// First selected part: frequency / 1e8 x VCO sensitivity, Hz/V (also stored).
double TQPN_RS450_getFmSensitivity(Rs450Record* record, uint32_t selector);

// Test-menu switch of the four control lines: non-zero dds switches the DDS
// on (clears bit 0); vcxo, pa, x set their bits. Debug lines name each state.
int32_t TQPN_RS450_state(Rs450Record* record, uint32_t selector, int32_t dds, int32_t vcxo, int32_t pa, int32_t x);
// Part A's chips and the chip reports, standard output.
int32_t TQPN_RS450_printInfo(Rs450Record* record);

// Interactive bench menu on standard input (prompts as debug lines); -1 or
// the end of input leaves it. Answers 0. Nothing in the firmware calls it.
int32_t TQPN_RS450_test(Rs450Record* record);
int32_t TQPN_RS450_testStream(Rs450Record* record, std::FILE* in);
