// Analog phase-detector board of the TQPN3000 (TQPN3000_ALG_...): the DUT
// input attenuator (HMC624), an optional input prescaler (revision 1F), the
// phase-locked loop against the internal reference (ADF4002 up to 450 MHz,
// ADF4106 above), its loop filter and lock helper (two AD5235), the LNA
// stages and paths behind a 24-bit control shift register, and the DUT tune
// (AD5290, AD5262 limits) and supply (AD5640) outputs.
//
// Chip addresses (board base 160 channel A, 176 channel B): + 0 control
// register, + 1 HMC624, + 2 AD5290 "TUNE" (1F), + 3 ADF4106, + 4 ADF4002,
// + 5/+ 6 AD5235 "Mixer" read/write (wiper 1 R1, wiper 2 R2), + 7 AD5290
// "VCO" (tune output), + 8/+ 9 AD5235 "PFD" write/read (wiper 1 R3, wiper 2
// lock helper), + 10 AD5640 "Supply", + 11 AD5262 tune limits (1C to 1E).
//
// Control register bits: 0 lock mode; 1-3, 22 high-pass select (1F: 1 HP,
// 2-3 prescaler code, 22 MUX path); 4, 5, 7 LNA stages 1-3; 6 PN path; 8 PLL
// range; 9 reference source; 10-11 ADF4106 selected; 12-14 (1F: 12, 13, 23)
// loop capacitor, active low; 15-17 lock mode; 18 BB path; 19 AM path; 20
// DUT supply output; 21 lock-status output.
//
// Every setting reaches its chip at once; each bit change rewrites all three
// register bytes. Called from the executor's thread (and the measurement
// thread through the device object); the SPI layer serialises transfers.
// Results: 0 or the chip driver's result (-1 a failed transfer, printed by
// the driver; -224 a refused argument) where an operation returns one.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"
#include "hardware/AD5235.h"
#include "hardware/AD5262.h"
#include "hardware/AD5290.h"
#include "hardware/AD5640.h"
#include "hardware/ADF4002.h"
#include "hardware/ADF4106.h"
#include "hardware/HMC624.h"
#include "hardware/ShiftRegisterIn.h"

enum : uint32_t {
  TQPN3000_ALG_VERSION_1C = 0,
  TQPN3000_ALG_VERSION_1D = 1,
  TQPN3000_ALG_VERSION_1E = 2,
  TQPN3000_ALG_VERSION_1F = 3,
};
enum : uint32_t { TQPN3000_ALG_PLL_ADF4002 = 0, TQPN3000_ALG_PLL_ADF4106 = 1 };

// SPI base address of board 0 (channel A) and board 1 (channel B).
inline constexpr uint32_t TQPN3000_ALG_BASE_A = 160;
inline constexpr uint32_t TQPN3000_ALG_BASE_B = 176;
// Local chip addresses (board base + offset).
enum : uint32_t {
  TQPN3000_ALG_ADDR_CONTROL = 0,
  TQPN3000_ALG_ADDR_HMC624 = 1,
  TQPN3000_ALG_ADDR_TUNE = 2,
  TQPN3000_ALG_ADDR_ADF4106 = 3,
  TQPN3000_ALG_ADDR_ADF4002 = 4,
  TQPN3000_ALG_ADDR_MIXER_READ = 5,
  TQPN3000_ALG_ADDR_MIXER_WRITE = 6,
  TQPN3000_ALG_ADDR_VCO = 7,
  TQPN3000_ALG_ADDR_PFD_WRITE = 8,
  TQPN3000_ALG_ADDR_PFD_READ = 9,
  TQPN3000_ALG_ADDR_SUPPLY = 10,
  TQPN3000_ALG_ADDR_TUNE_LIMITS = 11,
  TQPN3000_ALG_ADDR_COUNT = 12,
};
// End-to-end resistances (ohms).
inline constexpr uint32_t TQPN3000_ALG_MIXER_OHMS = 250'000;
inline constexpr uint32_t TQPN3000_ALG_PFD_OHMS = 25'000;
inline constexpr uint32_t TQPN3000_ALG_POT_OHMS = 50'000;  // AD5290 both, AD5262
// The DUT supply DAC's codes per volt.
inline constexpr double TQPN3000_ALG_SUPPLY_CODES_PER_VOLT = 3276.8;

struct AnalogBoardRecord {
  uint32_t board;          // 0 channel A, 1 channel B
  uint32_t spiBase;        // TQPN3000_ALG_BASE_A or _B
  uint32_t revision;       // TQPN3000_ALG_VERSION_*
  tq_freq mixerFrequency;  // what the internal reference has to deliver
  tq_freq inputFrequency;  // DUT frequency last set
  uint32_t prescaler;      // input divide ratio 1, 2, 4, 8
  uint32_t autoPrescaler;  // 1: chosen from the frequency (1F)
  tq_freq loopBandwidth;   // wanted PLL loop bandwidth
  uint32_t R1, R2, R3;     // loop-filter design (ohms)
  uint32_t capacitorIndex; // loop capacitor 1..3 of the design, 0 none
  float fastLockFactor1, fastLockFactor2;
  uint32_t lnaGain;        // dB, last set
  uint32_t activePll;      // TQPN3000_ALG_PLL_*
  uint32_t lockWaitTimeMode2, lockWaitTimeMode3;
  // chips
  ShiftRegisterInRecord* controlRegister;
  ADF4002Record* adf4002;
  ADF4106Record* adf4106;
  HMC624Record* hmc624;
  AD5290Record* vco;      // tune output level
  AD5290Record* tune;     // tune supply (1F)
  AD5640Record* supply;   // DUT supply
  AD5235Record* mixer;    // R1, R2
  AD5235Record* pfd;      // R3, lock helper
  AD5262Record* tuneVoltage;  // positive and negative tune limits (1C-1E)
  ShiftRegisterInRecord controlRegisterRecord;
  ADF4002Record adf4002Record;
  ADF4106Record adf4106Record;
  HMC624Record hmc624Record;
  AD5290Record vcoRecord;
  AD5290Record tuneRecord;
  AD5640Record supplyRecord;
  AD5235Record mixerRecord;
  AD5235Record pfdRecord;
  AD5262Record tuneVoltageRecord;
};

// ---- start-up ----
// Revision 1D, board number (0 base 160, otherwise 176), defaults, every chip
// initialised and written (control register 0x02 0xBD 0x0F first), then the
// default mixer frequency (1 GHz) and R3 1,000 ohms. Answers 0.
int32_t TQPN3000_ALG_init(AnalogBoardRecord* board, uint32_t number);
// The record's defaults (no chip written): 1 GHz mixer, prescaler 1 (auto),
// 400 Hz loop bandwidth, R1 R2 10 kohm, R3 1 kohm, fast-lock factors 1, LNA
// 0 dB, the ADF4106 active. Also wires the chip pointers.
void TQPN3000_ALG_setDefaults(AnalogBoardRecord* board);
void TQPN3000_ALG_setVersion1C(AnalogBoardRecord* board);
void TQPN3000_ALG_setVersion1D(AnalogBoardRecord* board);
void TQPN3000_ALG_setVersion1E(AnalogBoardRecord* board);
void TQPN3000_ALG_setVersion1F(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_printInfo(AnalogBoardRecord* board);

// ---- frequency ----
// Stores f (Hz) as the input frequency; on 1F divides it by the prescaler
// (automatic: the smallest of 1, 2, 4, 8 bringing it to 400 MHz or below);
// the result is the mixer frequency. Below 450 MHz the ADF4002 serves (R 2
// N 2 up to 230 MHz; above R 4 and N 32 on 1E/1F, 16 on 1C/1D), else the
// ADF4106 with reference mixer/64 (1E, 1F) or /32 and RF the mixer. The last
// PLL step's result.
int32_t TQPN3000_ALG_setFrequency(AnalogBoardRecord* board, tq_freq frequency);
// 30 GHz on 1F, else 6.2 GHz / 9 kHz.
void TQPN3000_ALG_getFrequencyMax(tq_freq* result, const AnalogBoardRecord* board);
void TQPN3000_ALG_getFrequencyMin(tq_freq* result, const AnalogBoardRecord* board);
// Addresses of the board's fields.
const tq_freq* TQPN3000_ALG_getFrequencyMixer(const AnalogBoardRecord* board);
const tq_freq* TQPN3000_ALG_getFrequencyInput(const AnalogBoardRecord* board);
// 0 stores 1, 3 stores 4, above 4 stores 8; 1, 2, 4 stay. Takes effect with
// the next frequency.
void TQPN3000_ALG_setPrescaler(AnalogBoardRecord* board, uint32_t ratio);
uint32_t TQPN3000_ALG_getPrescaler(const AnalogBoardRecord* board);
// What the DUT is divided by ahead of the phase detector at the frequency
// last set: the prescaler on 1F, 1 before (the stored ratio has no effect
// there).
uint32_t TQPN3000_ALG_getInputDivision(const AnalogBoardRecord* board);
void TQPN3000_ALG_enableAutoPrescaler(AnalogBoardRecord* board);
void TQPN3000_ALG_disableAutoPrescaler(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_isAutoPrescaler(const AnalogBoardRecord* board);
// Revision 1F only (else 0, nothing written): the active PLL gets R 1, N n.
int32_t TQPN3000_ALG_setMuxDivider(AnalogBoardRecord* board, uint32_t n);

// ---- PLL chips ----
// Power up then MUXOUT 1 / MUXOUT 0 then power down.
int32_t TQPN3000_ALG_enableADF4106(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_disableADF4106(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_enableADF4002(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_disableADF4002(AnalogBoardRecord* board);
// MUXOUT of the active PLL.
int32_t TQPN3000_ALG_setMUXMode(AnalogBoardRecord* board, uint32_t mode);
// Charge-pump polarity of both PLLs; the ADF4106's result.
int32_t TQPN3000_ALG_setCPPolarity(AnalogBoardRecord* board, uint32_t polarity);
// Bit 9: 1 for a non-zero source.
int32_t TQPN3000_ALG_selectRefSource(AnalogBoardRecord* board, uint32_t source);

// ---- lock modes and loop filter ----
// 1 and 2 lock (the frequency is set again), 3 and 4 open the loop (both
// PLLs off); another mode prints a warning and changes nothing (0).
int32_t TQPN3000_ALG_selectPnLoopMode(AnalogBoardRecord* board, uint32_t mode);
// Loop capacitor 1..3 (0 none; above 3 as 3 before 1F).
int32_t TQPN3000_ALG_selectLoopC(AnalogBoardRecord* board, uint32_t index);
// 1 R1, 2 R2 (Mixer wipers), 3 R3, 4 lock helper (PFD wipers), ohms; another
// number prints "unknown potentiometer number" and answers -224.
int32_t TQPN3000_ALG_setResistance(AnalogBoardRecord* board, uint32_t number, uint32_t ohms);
// Designs R1, R2 and the capacitor for the stored loop bandwidth from the
// VCO sensitivity (Hz/V) and the phase-detector constant, and writes them.
// A design that finds no capacitor keeps the stored one.
int32_t TQPN3000_ALG_calcLoopParam(AnalogBoardRecord* board, uint32_t ignored, double vcoSensitivity,
                                   double phaseDetectorConstant);
// Lock mode 3 with the designed loop (R3 25 kohm) / mode 2 with the fast-lock
// loop (capacitor 2, 250, 500, 250 ohms), on the potentiometer grid.
int32_t TQPN3000_ALG_setNormalLoopBandwidth(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_setFastLockLoopBandwidth(AnalogBoardRecord* board);
void TQPN3000_ALG_setLoopBandwidth(AnalogBoardRecord* board, const tq_freq* bandwidth);
void TQPN3000_ALG_getLoopBandwidth(tq_freq* result, const AnalogBoardRecord* board);
// Index 1 or 2; other indexes are ignored. Answers 0.
int32_t TQPN3000_ALG_setFastLockFactor(AnalogBoardRecord* board, uint32_t index, float factor);
// Mode 2 or 3 (µs); other modes are ignored.
void TQPN3000_ALG_setLockWaitTime(AnalogBoardRecord* board, uint32_t mode, uint32_t time);
// PFD wiper 2 = volts / 5 of its end-to-end resistance (saturated).
int32_t TQPN3000_ALG_setLockhelperVoltage(AnalogBoardRecord* board, float volts);

// ---- signal path ----
// dB; 1D and newer: stage 1 30 dB, 2 20 dB, 3 10 dB; 1C: stages 1 and 2 of
// 30 dB. Answers the gain set (an unknown revision: the stored gain, nothing
// written).
uint32_t TQPN3000_ALG_setLNAGain(AnalogBoardRecord* board, uint32_t gain);
uint32_t TQPN3000_ALG_getLnaGain(const AnalogBoardRecord* board);
// "0,10,20,30,40,50,60" and its zero into buffer; -223 (nothing copied)
// when room is smaller than its 20 bytes.
int32_t TQPN3000_ALG_getLnaGainList(const AnalogBoardRecord* board, char* buffer, uint32_t room);
// Stage 1, 2, 3: bit 4, 5, 7; other stages do nothing (0).
int32_t TQPN3000_ALG_enableLNAStage(AnalogBoardRecord* board, uint32_t stage);
int32_t TQPN3000_ALG_disableLNAStage(AnalogBoardRecord* board, uint32_t stage);
int32_t TQPN3000_ALG_selectHP(AnalogBoardRecord* board, uint32_t filter);
// 1 BB+PN, 2 AM+PN, 3 AM+BB, 4 all with MUX path 0, else all.
int32_t TQPN3000_ALG_setPath(AnalogBoardRecord* board, uint32_t path);
// Revision 1F only (else 0).
int32_t TQPN3000_ALG_setMUXPath(AnalogBoardRecord* board, int32_t path);
int32_t TQPN3000_ALG_setAm(AnalogBoardRecord* board, int32_t on);
int32_t TQPN3000_ALG_setBb(AnalogBoardRecord* board, int32_t on);
int32_t TQPN3000_ALG_setPn(AnalogBoardRecord* board, int32_t on);
// Input attenuator, 0.5-dB steps (above 63 become 63).
int32_t TQPN3000_ALG_setAttenuation(AnalogBoardRecord* board, uint32_t steps);
uint32_t TQPN3000_ALG_getAttenuation(const AnalogBoardRecord* board);
int32_t TQPN3000_ALG_enableStatus(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_disableStatus(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_isStatusEnabled(const AnalogBoardRecord* board);

// ---- DUT tune and supply outputs (volts; codes truncated toward zero,
// saturated to the chip's range, NaN and negatives to 0) ----
int32_t TQPN3000_ALG_setTuneOutputVoltage(AnalogBoardRecord* board, float volts);
// 1F: TUNE resistance (V / 1.194 - 1) x 3300 - 4700 (0 below 2.5 V, 47,276
// above 20 V); before: AD5262 wiper 1, kept at or above wiper 2.
int32_t TQPN3000_ALG_setTunePosVoltage(AnalogBoardRecord* board, float volts);
// Before 1F: AD5262 wiper 2, kept at or below wiper 1; on 1F nothing (0).
int32_t TQPN3000_ALG_setTuneNegVoltage(AnalogBoardRecord* board, float volts);
int32_t TQPN3000_ALG_setOutPotiValue(AnalogBoardRecord* board, uint8_t code);
int32_t TQPN3000_ALG_setTunePosPotiValue(AnalogBoardRecord* board, uint8_t code);
int32_t TQPN3000_ALG_setTuneNegPotiValue(AnalogBoardRecord* board, uint8_t code);
int32_t TQPN3000_ALG_setSupDACValue(AnalogBoardRecord* board, uint32_t code);
int32_t TQPN3000_ALG_setSupplyOutputVoltage(AnalogBoardRecord* board, float volts);
float TQPN3000_ALG_getSupplyOutputVoltage(const AnalogBoardRecord* board);
int32_t TQPN3000_ALG_enableSupplyOutput(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_disableSupplyOutput(AnalogBoardRecord* board);
int32_t TQPN3000_ALG_isSupplyOutputEnabled(const AnalogBoardRecord* board);

// ---- what a failed measurement puts back ----
// Everything of the board a measurement step may change apart from its
// frequency: the control register (paths, lock mode, reference, LNA stages,
// loop capacitor), the PLL chips' function latches (power, MUXOUT,
// charge-pump polarity), attenuation, LNA gain and tune output.
struct AnalogBoardSettings {
  uint64_t control;
  uint32_t adf4002Function;
  uint32_t adf4106Function;
  uint32_t activePll;
  uint32_t attenuation;
  uint32_t lnaGain;
  uint8_t tuneOutputCode;
};
void TQPN3000_ALG_saveSettings(const AnalogBoardRecord* board, AnalogBoardSettings* out);
// Writes them back. Call it after the frequency is set again (the device's
// fan-out, which also tunes the reference): setting a frequency switches the
// PLL chips, and this puts their saved state over it. The last write's result.
int32_t TQPN3000_ALG_restoreSettings(AnalogBoardRecord* board, const AnalogBoardSettings* saved);
