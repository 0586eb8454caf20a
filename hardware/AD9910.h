// AD9910 direct digital synthesizer (32-bit tuning word): the VCO loop of the
// DDS synthesizer board with its FM, phase-RAM and digital-ramp features.
//
// Frames on the wire: one instruction byte (the register), then the register
// word most significant byte first. A failed transfer prints the error block
// to standard error and keeps the new images in the record.
// Every operation answers 0 or a negative error number: -1 for a failed
// transfer where nothing else is said, -200 for failed CFR1/CFR2 and ramp
// writes, -224 for a refused argument (nothing written, old settings kept).
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"
#include "hardware/FTW.h"

struct AD9910Record {
  uint32_t address;       // peripheral address (board base + local address)
  uint32_t board;
  FtwRecord ftw;          // 32 bits; f_in is the reference before the input divider
  uint16_t phaseOffset;   // POW and profile-0 phase word
  uint64_t ftwOffset;     // FM centre correction, subtracted shifted by the FM gain
  uint32_t fmGain;        // 0..15, CFR2 bits 0-3
  uint32_t inputDivider;  // 1: the reference is divided by 2 inside the chip
  uint32_t powerDown;
  uint32_t cfr1, cfr2, cfr3;
  uint64_t ramProfile0;   // RAM image of profile 0 (instruction 0x0E)
};

// Sweep settings and their results (AD9910_enableChirp).
struct ChirpConfigRecord {
  double time;              // s
  tq_freq start, stop;
  uint32_t direction;       // 0 up, 1 down
  uint32_t bidirectional;
  uint32_t count;
  uint32_t manual;          // 1: manualPoints and manualStepTime decide
  uint32_t manualPoints;
  double manualStepTime;    // s
  // results
  double actualTime;        // s
  tq_freq stepFrequency;
  uint32_t actualPoints;
  uint32_t divider;         // ramp rate word
  double actualStepTime;    // s
};

// Registers "AD9910", clears the record, powered-down flag, default CFR images
// (CFR1 0, CFR2 0x60, CFR3 0x0F3FC400), writes CFR1, CFR2 and CFR3.
int AD9910_init(AD9910Record* record, uint32_t address, uint32_t board);
// The same images without writing.
int AD9910_setDefaultValues(AD9910Record* record);

// ---- frequencies ----
int AD9910_presetDDSIn(AD9910Record* record, const tq_freq* f_in);
int AD9910_presetDDSOut(AD9910Record* record, const tq_freq* f_out);
int AD9910_calculatePreset(AD9910Record* record);
// Calculates and copies the whole FtwRecord to out (when not null).
int AD9910_calculateFtw(AD9910Record* record, FtwRecord* out);
// Copies in (when not null) and writes the tuning word (AD9910_writeFtw).
int AD9910_applyFtw(AD9910Record* record, const FtwRecord* in);
int AD9910_applyFtwOnly(AD9910Record* record, const uint64_t* ftw);
int AD9910_getFtwOnly(AD9910Record* record, uint64_t* ftw);
// Store, calculate, write the single-tone FTW and profile 0. A reference that
// is not above 0 Hz is refused (-224).
int AD9910_setDDSIn(AD9910Record* record, tq_freq f_in);
int AD9910_setDDSOut(AD9910Record* record, tq_freq f_out);
tq_freq* AD9910_getDdsIn(AD9910Record* record);
tq_freq* AD9910_getDdsOut(AD9910Record* record);
int AD9910_applyPreset(AD9910Record* record);
// Half the chip's system clock: 2^31 >> input divider, not written.
int AD9910_presetDiv2(AD9910Record* record);
int AD9910_applyDiv2(AD9910Record* record);
// f_out := f_in * (low 32 bits of the word) / 2^32, exact; its address.
tq_freq* AD9910_calculateAndGetRealFout(AD9910Record* record);

// ---- register writes ----
// The word sent: (ftw << input divider) - (offset << FM gain), modulo 2^32.
int AD9910_writeSingleToneFtw(AD9910Record* record);
int AD9910_writeProfile0(AD9910Record* record);
// Single-tone FTW when the parallel port is on (CFR2 bit 4), else profile 0.
int AD9910_writeFtw(AD9910Record* record);
int AD9910_writePOW(AD9910Record* record);
int AD9910_writeCFR1(AD9910Record* record);  // -200 on failure
int AD9910_writeCFR2(AD9910Record* record);  // -200 on failure
int AD9910_writeCFR3(AD9910Record* record);  // -1 on failure
// Generic frame: count (at most 8) data bytes, least significant first in
// data, after the instruction byte reg. -224 for a larger count or no data.
int AD9910_write(AD9910Record* record, uint8_t reg, uint32_t count, const void* data);

// ---- settings ----
int AD9910_setFMGain(AD9910Record* record, uint32_t gain);
int AD9910_setFTWoffset(AD9910Record* record, uint64_t offset);
int AD9910_presetPhaseOffsetU16(AD9910Record* record, uint16_t word);
int AD9910_setPhaseOffsetU16(AD9910Record* record, uint16_t word);
int AD9910_presetInputDividerEnabled(AD9910Record* record);
int AD9910_presetInputDividerDisabled(AD9910Record* record);
int AD9910_enableInputDivider(AD9910Record* record);
int AD9910_disableInputDivider(AD9910Record* record);
int AD9910_isInputDividerEnabled(const AD9910Record* record);
int AD9910_enableParPort(AD9910Record* record);
int AD9910_disableParPort(AD9910Record* record);
int AD9910_inSingleToneMode(const AD9910Record* record);
int AD9910_powerUp(AD9910Record* record);
int AD9910_powerDown(AD9910Record* record);

// ---- digital ramp ----
int AD9910_setDrgLimits(AD9910Record* record, uint32_t lower, uint32_t upper);  // -200 when lower > upper
int AD9910_setDrgStepSize(AD9910Record* record, uint32_t increment, uint32_t decrement);
int AD9910_setDrgRate(AD9910Record* record, uint16_t positive, uint16_t negative);
int AD9910_setDrgDestinationFrequency(AD9910Record* record);
int AD9910_enableDrg(AD9910Record* record);
int AD9910_disableDrg(AD9910Record* record);
int AD9910_enableAutoClearDigitalRampAccumulator(AD9910Record* record);
int AD9910_disableAutoClearDigitalRampAccumulator(AD9910Record* record);
// n x 4 / f closest to *time (n 1..65535), f the given reference (halved when
// inputDivider) or the record's (halved when its divider is on). Seconds.
double AD9910_getChirpTimebaseClosest(AD9910Record* record, const tq_freq* reference, int32_t inputDivider,
                                      const double* time);
int AD9910_enableChirp(AD9910Record* record, ChirpConfigRecord* chirp);
int AD9910_disableChirp(AD9910Record* record);
int AD9910_startChirp(AD9910Record* record);

// ---- RAM modulation ----
int AD9910_enableRamModeFtw(AD9910Record* record);
int AD9910_enableRamModePow(AD9910Record* record);
int AD9910_disableRamMode(AD9910Record* record);
// Loads count (1..1024) 32-bit words into the RAM (profile 0: addresses 0 to
// count - 1, the given address step rate, continuous bidirectional when
// continuous is set, else continuous recirculate). Does nothing while powered
// down. -224 for a count outside 1..1024 or no words.
int AD9910_writeProfile0Ram(AD9910Record* record, uint32_t rate, uint32_t count, const uint32_t* words,
                            int32_t continuous);

int AD9910_printInfo(const AD9910Record* record);
