// RS7G reference-source board (TQPN_RS7G_...): the internal reference of
// analysers fitted with it. Two identical parts, A and B, one per measurement
// channel. Each part has a base section (AD9912 DDS clocked at 1 GHz, OCXO,
// output amplifier) delivering up to 400 MHz directly, and a 6-GHz extension:
// a 3-6 GHz VCO locked to the DDS through a loop divider (12, 16 or 24),
// followed by an output divider (1, 2, 4, 8), pre-tuned by an AD5640 DAC
// before the loop takes over. Two AD7940 ADCs read the OCXO and loop tune
// voltages.
//
// Chip addresses of a part: base + 0 control register 1, + 1 control
// register 2 (1-byte shift registers), + 2 loop tune ADC, + 3 pre-tune DAC,
// + 4 AD9912, + 5 OCXO tune ADC, + 6 and + 7 status registers; base 0 for
// part A, 8 for part B.
// Control register 1: bit 5 OCXO and base supply, 6 base section on, 7 base
// output amplifier on. Control register 2: bits 1-2 loop divider (12: none,
// 16: bit 1, 24: bit 2, 32: both), bits 3-5 output divider (1: none, 2: bit 3,
// 4: bits 3-4, 8: bits 3-5), 6 extension on, 7 extension amplifier on.
//
// Part selector as on the RS450 (hardware/TQPN_RS450.h): 0 A, 1 B, 2 A then
// B, other values select nothing (the operation answers 0 / 0.0). Several
// steps inside a per-part loop act on the whole selector, so with both parts
// selected they reach both parts once per part; the device selects a single
// part except at start-up.
//
// Threads: the command executor only; the bench menu blocks it while it waits
// for console input. Results: 0 or the negative SCPI error named per
// operation; chip transfer failures are printed by the chip drivers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frame/tqtypes.h"
#include "hardware/AD5640.h"
#include "hardware/AD7940.h"
#include "hardware/AD9912.h"
#include "hardware/ShiftRegisterIn.h"
#include "hardware/ShiftRegisterOut.h"
#include "hardware/TQPN_RS450.h"

enum : uint32_t {
  TQPN_RS7G_C1_OCXO = 5,
  TQPN_RS7G_C1_BASE = 6,
  TQPN_RS7G_C1_BASE_AMP = 7,
  TQPN_RS7G_C2_LOOP_16 = 1,
  TQPN_RS7G_C2_LOOP_24 = 2,
  TQPN_RS7G_C2_OUT_2 = 3,
  TQPN_RS7G_C2_OUT_4 = 4,
  TQPN_RS7G_C2_OUT_8 = 5,
  TQPN_RS7G_C2_EXT = 6,
  TQPN_RS7G_C2_EXT_AMP = 7,
};

inline constexpr uint32_t TQPN_RS7G_BASE_A = 0;
inline constexpr uint32_t TQPN_RS7G_BASE_B = 8;
// Highest output the base section delivers directly (Hz).
inline constexpr int64_t TQPN_RS7G_BASE_MAX = 400'000'000;
// Pre-tune DAC: volts to code and back.
inline constexpr float TQPN_RS7G_DAC_CODES_PER_VOLT = 3276.8f;

struct Rs7gPart {
  uint32_t board;                   // board argument of the chip records (0)
  ShiftRegisterInRecord control1;   // base + 0
  ShiftRegisterInRecord control2;   // base + 1
  ShiftRegisterOutRecord status1;   // base + 6
  ShiftRegisterOutRecord status2;   // base + 7
  AD9912Record dds;                 // base + 4
  AD7940Record ocxoAdc;             // base + 5
  AD7940Record loopAdc;             // base + 2
  AD5640Record dac;                 // base + 3
  tq_freq requestedFrequency;       // last frequency set (the self test reads it)
  tq_freq ddsFrequency;             // what the DDS delivers
  tq_freq outputFrequency;          // what the part delivers
  uint32_t rounding;                // 1: tuning words rounded to a fixed low pattern
  uint32_t rfOn;                    // 1 while the output is on
  double fmSensitivity;             // Hz/V, last TQPN_RS7G_getFmSensitivity
  double vcoSensitivity;            // Hz/V of the part's oscillator
};

struct Rs7gRecord {
  Rs7gPart part[2];  // A, B
};

// The board of the unit (static storage, zero at load).
extern Rs7gRecord tqpn_rs7g_instance;

// Clears the record, loads the sensitivities, then for each selected part
// wires both parts and powers the selected DDSs down.
int32_t TQPN_RS7G_init(Rs7gRecord* record, uint32_t selector);
// Wires one part (base 0 or 8) and writes both control registers with 0.
int32_t TQPN_RS7G_path(Rs7gPart* part, uint32_t base);

double TQPN_RS7G_getVcoSensitivity(const Rs7gRecord* record, uint32_t selector);
// Stores hzPerVolt in each selected part, then the files; 0 or -200.
int32_t TQPN_RS7G_setVcoSensitivity(Rs7gRecord* record, uint32_t selector, double hzPerVolt);
// Index 0 A, 1 B; an unreadable file or a value below 10 gives 250 Hz/V.
int32_t TQPN_RS7G_loadVcoSensitivity(Rs7gRecord* record, uint32_t selector);
// Until a write fails; 0 or -200.
int32_t TQPN_RS7G_storeVcoSensitivity(Rs7gRecord* record, uint32_t selector);
// First selected part: output frequency / 1e8 x VCO sensitivity (also stored).
double TQPN_RS7G_getFmSensitivity(Rs7gRecord* record, uint32_t selector);

int32_t TQPN_RS7G_enableFrequencyRounding(Rs7gRecord* record, uint32_t selector);
int32_t TQPN_RS7G_disableFrequencyRounding(Rs7gRecord* record, uint32_t selector);
int32_t TQPN_RS7G_isFrequencyRoundingEnabled(const Rs7gRecord* record, uint32_t selector);
int32_t TQPN_RS7G_enableOCXO(Rs7gRecord* record, uint32_t selector);
int32_t TQPN_RS7G_disableOCXO(Rs7gRecord* record, uint32_t selector);
int32_t TQPN_RS7G_DDS_powerUp(Rs7gRecord* record, uint32_t selector);
int32_t TQPN_RS7G_DDS_powerDown(Rs7gRecord* record, uint32_t selector);
// DDS up, OCXO and base section on.
int32_t TQPN_RS7G_powerUp(Rs7gRecord* record, uint32_t selector);
// DDS down, base section and extension off.
int32_t TQPN_RS7G_powerDown(Rs7gRecord* record, uint32_t selector);
// RF flag off, DDS down, both sections and amplifiers off.
int32_t TQPN_RS7G_RFOff(Rs7gRecord* record, uint32_t selector);
// DDS up, base section and amplifier on at the stored DDS frequency; above
// 400 MHz the extension is locked and its amplifier switched on.
int32_t TQPN_RS7G_RFOn(Rs7gRecord* record, uint32_t selector);

// Full-scale current code of a DDS frequency: 800 inside 349,000,001 ..
// 400,999,999 Hz, else the polynomial over the whole megahertz + 250 (low
// 16 bits).
uint16_t TQPN_RS7G_fullScaleCode(const tq_freq* frequency);
// Output-divider and loop-divider choice for an output frequency above
// 400 MHz; the DDS frequency is f x output / loop.
struct Rs7gPlan {
  uint32_t outputDivider;  // 1, 2, 4, 8
  uint32_t loopDivider;    // 12, 16, 24
};
Rs7gPlan TQPN_RS7G_plan(const tq_freq* frequency);
// Output frequency of each selected part (the caller's value is not changed):
// up to 400 MHz the DDS alone, above it the extension with its dividers, the
// DDS at the loop's reference and a VCO lock.
int32_t TQPN_RS7G_setFrequency(Rs7gRecord* record, uint32_t selector, tq_freq frequency);
// Per part: full-scale current, frequency stored, tuning word (rounded when
// rounding is on), one IO update.
int32_t TQPN_RS7G_setDDSFrequency(Rs7gRecord* record, uint32_t selector, tq_freq frequency);
int32_t TQPN_RS7G_setFSC(Rs7gRecord* record, uint32_t selector, uint16_t code);
// 0 normal, 1 1 kohm to ground, 2 100 kohm to ground, 3 three-state (low 8
// bits of mode).
int32_t TQPN_RS7G_setDAC_OpMode(Rs7gRecord* record, uint32_t selector, uint32_t mode);
// code = volts x 3276.8 truncated, single precision; NaN and negative volts
// give 0, large ones full scale.
int32_t TQPN_RS7G_setDAC_Vout(Rs7gRecord* record, uint32_t selector, float volts);
// First selected part: code x 2 x 2.5 / 16384 V, the power-down bits masked.
float TQPN_RS7G_getDAC_Vout(const Rs7gRecord* record, uint32_t selector);
// DAC 2 V, 3 V, then three-state, 5 ms apart, for each selected part.
int32_t TQPN_RS7G_vcoLock(Rs7gRecord* record, uint32_t selector);
// Tune voltages of the first selected part (read now), volts.
float TQPN_RS7G_getVtune_ocxo(Rs7gRecord* record, uint32_t selector);
float TQPN_RS7G_getVtune_vco(Rs7gRecord* record, uint32_t selector);
// 1 when the loop tune voltage lies strictly between 0.5 and 13.5 V.
int32_t TQPN_RS7G_vcoLockCheck(Rs7gRecord* record, uint32_t selector);
// Both parts to 1 GHz and on; 0 when both loops lock, -3 part A fails, -4
// part B fails. Part A's former RF off switches both off again.
int32_t TQPN_RS7G_selftest(Rs7gRecord* record);
// Part A's chips and the chip reports, standard output.
int32_t TQPN_RS7G_printInfo(Rs7gRecord* record);

// Interactive bench menu on standard input (prompts as debug lines); a choice
// outside 0..18 or the end of input leaves it. Answers 0.
int32_t TQPN_RS7G_test(Rs7gRecord* record);
int32_t TQPN_RS7G_testStream(Rs7gRecord* record, std::FILE* in);
