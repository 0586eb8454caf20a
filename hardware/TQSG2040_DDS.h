// DDS synthesizer board of the TQSG2040 family (TQSG2040_DDS_...): a 3-6 GHz
// VCO held by an AD9910 (clocked by VCO / 4) and an AD9912 (900 MHz clock)
// set to the same output, a power-of-two output divider (1..2048), the
// loop-filter potentiometer (AD8402), the FM sensitivity DAC (AD5432), the
// external-reference PLL (ADF4153), the internal-reference tuning DAC
// (AD5640), a 16-bit output shift register and the FM ADC read through a
// 16-bit input shift register.
//
// Output shift register (base + 0): bits 0, 1, 14 FM paths; 2 internal
// reference; 3 board reset; 4 band (at or above 375 MHz); 5-6 and 8-13 the
// output divider chain; 7 reference output; 15 FM coupling DC.
// Chip addresses: base + 1 AD9910, + 2 AD9912, + 3 ADF4153, + 4 AD5640,
// + 5 AD5432, + 6 input shift register, + 7 AD8402 (base 0 board A, 16 B).
//
// Threads: the executor (under deviceAccessMutex), start-up, and the
// measurement thread through the device object without that lock; the board
// has no lock of its own, each SPI transfer is serialised by the SPI layer.
// Results: 0 or a negative SCPI error number; chip-driver failures during
// configuration are printed by the drivers and not examined.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frame/tqtypes.h"
#include "hardware/AD5432.h"
#include "hardware/AD5640.h"
#include "hardware/AD8402.h"
#include "hardware/AD9910.h"
#include "hardware/AD9912.h"
#include "hardware/ADF4153.h"
#include "hardware/FTW.h"
#include "hardware/ShiftRegisterIn.h"
#include "hardware/ShiftRegisterOut.h"
#include "hardware/TQSG2040_DDS_LUT.h"

enum : uint32_t { TQSG2040_DDS_VERSION_1B = 0, TQSG2040_DDS_VERSION_1C = 1, TQSG2040_DDS_VERSION_1D = 2 };
enum : uint32_t { TQSG2040_DDS_COUPLING_AC = 0, TQSG2040_DDS_COUPLING_DC = 1 };
enum : uint32_t { TQSG2040_DDS_SOURCE_INTERNAL = 0, TQSG2040_DDS_SOURCE_EXTERNAL = 1 };
enum : uint32_t {
  TQSG2040_DDS_SHAPE_SINE = 0,
  TQSG2040_DDS_SHAPE_TRIANGLE = 1,
  TQSG2040_DDS_SHAPE_SQUARE = 2,
  TQSG2040_DDS_SHAPE_RAMPUP = 3,
  TQSG2040_DDS_SHAPE_RAMPDOWN = 4,
};

// Delay of the FM zero measurement on revisions 1B and 1C (µs).
inline constexpr uint32_t TQSG2040_DDS_FM_ZERO_DELAY_US = 5'000'000;
// Highest AD9910 output the configuration hands out (Hz).
inline constexpr uint64_t TQSG2040_DDS_FD_MAX = 360'000'000;

struct DdsBoardRecord {
  uint32_t slot;            // 0 board A, 1 board B
  uint32_t version;         // TQSG2040_DDS_VERSION_*
  uint32_t chipSelectBase;  // 0 or 16
  uint32_t referenceSource; // 1 internal, 0 external
  uint32_t referenceTuning; // AD5640 code 0..16383
  int32_t referenceOutputEnabled;
  uint32_t band;            // 1 at or above the band threshold, else 2
  uint32_t outputDivider;   // 1..2048
  uint64_t inputDividerThreshold;  // Hz
  int32_t div2Mode;         // AD9910 at half its clock instead of a computed word
  int32_t ratioNearTwo;
  int32_t div2Allowed;
  int32_t inputDividerEnabled;
  uint64_t fmAdcOffset;
  float ddsRatio;           // ratio in use
  uint64_t bandThreshold;   // Hz
  // FM and PM
  int32_t fmEnabled;
  uint32_t fmCoupling;      // TQSG2040_DDS_COUPLING_*
  uint32_t fmSource;        // TQSG2040_DDS_SOURCE_*
  uint32_t fmShape;         // TQSG2040_DDS_SHAPE_*
  double fmSensitivity;     // in effect, Hz/V
  double fmSensitivityRequested;
  double fmDeviation;       // Hz
  double fmInternalFrequency;
  int32_t pmEnabled;
  uint32_t pmSource;
  uint32_t pmShape;
  double pmSensitivity;     // rad/V
  double pmDeviation;       // rad
  double pmInternalFrequency;
  // chips
  ShiftRegisterInRecord* outputShiftRegister;
  ShiftRegisterOutRecord* inputShiftRegister;
  AD9912Record* ad9912;
  AD9910Record* ad9910;
  AD5432Record* ad5432;
  ADF4153Record* adf4153;
  AD5640Record* ad5640;
  AD8402Record* ad8402;
  FtwRecord vcoLowAd9912, vcoLowAd9910, vcoHighAd9912, vcoHighAd9910;
  ShiftRegisterInRecord outputShiftRegisterRecord;
  ShiftRegisterOutRecord inputShiftRegisterRecord;
  AD9912Record ad9912Record;
  AD9910Record ad9910Record;
  AD5432Record ad5432Record;
  ADF4153Record adf4153Record;
  AD5640Record ad5640Record;
  AD8402Record ad8402Record;
  tq_freq configuredFrequency;  // after the low-frequency substitution
  tq_freq outputFrequency;      // last requested
  double phase;                 // rad
  tq_freq referenceFrequency;
  // Results handed out by address: one per board, not shared between boards
  // or with another module.
  tq_freq referenceFrequencyStep;
  tq_time chirpTimebase;
  SynthesizerLutRecord lut;
  int32_t tuneHighRequest;
  uint32_t referenceMultiplier;  // 8 on 1C and 1D, 1 on 1B
  int32_t chirpEnabled;
};

// ---- start-up, tuning, power ----
// Zeroes the record (the table too) and brings the board up; returns the
// result of switching to the internal reference.
int32_t TQSG2040_DDS_init(DdsBoardRecord* board, uint32_t slot, uint32_t version);
int32_t TQSG2040_DDS_setDefaultValues(DdsBoardRecord* board);
// Records the output frequency and configures the synthesizer, switching FM
// and PM off around it and on again as they were. The last step's result.
int32_t TQSG2040_DDS_setFrequency(DdsBoardRecord* board, tq_freq frequency);
// Below 10 MHz the synthesizer runs at 45 MHz. One IO update's result.
int32_t TQSG2040_DDS_configureSynthesizer(DdsBoardRecord* board, tq_freq frequency);
// Smallest power of two D (1..2048) with D x f above 2,999,999,999 Hz, as a
// shift-register preset; the divider chosen, or 0 when none reaches it.
uint32_t TQSG2040_DDS_setDivider(DdsBoardRecord* board, tq_freq frequency);
int32_t TQSG2040_DDS_powerUp(DdsBoardRecord* board);
int32_t TQSG2040_DDS_powerDown(DdsBoardRecord* board);
int32_t TQSG2040_DDS_enableExtRef(DdsBoardRecord* board);
int32_t TQSG2040_DDS_disableExtRef(DdsBoardRecord* board);
// IO update after a shift-register change, on revision 1D only.
int32_t TQSG2040_DDS_syncIoupdate(DdsBoardRecord* board);
// Loads the table file (fall-back: the built-in table, SCPI_ERROR_EXECUTION);
// the row count to *count when count is not null.
int32_t TQSG2040_DDS_loadSynthesizerLut(DdsBoardRecord* board, const char* path, uint32_t* count);
int32_t TQSG2040_DDS_printInfo(DdsBoardRecord* board);
int32_t TQSG2040_DDS_reset(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setLoopFilterValue(DdsBoardRecord* board, uint32_t value);
int32_t TQSG2040_DDS_enableInputDivider(DdsBoardRecord* board);
int32_t TQSG2040_DDS_disableInputDivider(DdsBoardRecord* board);
int32_t TQSG2040_DDS_prepareTuneVcoLow(DdsBoardRecord* board);
int32_t TQSG2040_DDS_prepareTuneVcoHigh(DdsBoardRecord* board);
int32_t TQSG2040_DDS_tuneVcoLow(DdsBoardRecord* board);
int32_t TQSG2040_DDS_tuneVcoHigh(DdsBoardRecord* board);
// Configures again when FM, PM or chirp switching changes whether the
// divide-by-two mode may be used.
int32_t TQSG2040_DDS_ad9910div2update(DdsBoardRecord* board);
int32_t TQSG2040_DDS_ad9910div2allowed(DdsBoardRecord* board);
int32_t TQSG2040_DDS_testTuneHigh(DdsBoardRecord* board);
// Stores the output frequency without reconfiguring (FM/PM restarted).
int32_t TQSG2040_DDS_setDeviceOutputFrequency(DdsBoardRecord* board, tq_freq frequency);

// ---- references and outputs ----
int32_t TQSG2040_DDS_setReferenceTuning(DdsBoardRecord* board, uint32_t value);  // kept to 16383
uint32_t TQSG2040_DDS_getReferenceTuning(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isReferenceSourceExternal(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isReferenceSourceInternal(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isReferenceOutputEnabled(DdsBoardRecord* board);
int32_t TQSG2040_DDS_enableReferenceOutput(DdsBoardRecord* board);
int32_t TQSG2040_DDS_disableReferenceOutput(DdsBoardRecord* board);
// Addresses of fields of this board's record.
const tq_freq* TQSG2040_DDS_getReferenceFrequency(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setReferenceFrequency(DdsBoardRecord* board, tq_freq frequency);
const tq_freq* TQSG2040_DDS_getReferenceFrequencyHigher(DdsBoardRecord* board);
const tq_freq* TQSG2040_DDS_getReferenceFrequencyLower(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setReferenceFrequencyJump(DdsBoardRecord* board, tq_freq frequency);
int32_t TQSG2040_DDS_setMuxout(DdsBoardRecord* board, uint32_t value);
int32_t TQSG2040_DDS_setFMGain(DdsBoardRecord* board, uint32_t gain);
int32_t TQSG2040_DDS_setFtw(DdsBoardRecord* board, uint64_t ftw);
int32_t TQSG2040_DDS_setDDSOut(DdsBoardRecord* board, tq_freq frequency);
const double* TQSG2040_DDS_getPhase(DdsBoardRecord* board);
// SCPI_ERROR_SETTINGS_CONFLICT below 1 MHz output.
int32_t TQSG2040_DDS_setPhase(DdsBoardRecord* board, double radians);
uint32_t TQSG2040_DDS_getLutPoint(DdsBoardRecord* board, tq_freq frequency);
// Appends the 9 lower band edges; SCPI_ERROR_OUT_OF_MEMORY when the list is
// full (entries written stay, *count unchanged).
int32_t TQSG2040_DDS_getFrequencyBands(DdsBoardRecord* board, tq_freq* list, uint32_t capacity, uint32_t* count);
int32_t TQSG2040_DDS_getRfDdsConfiguration(DdsBoardRecord* board, tq_freq frequency, tq_freq* reference,
                                           int32_t* inputDivider);
const tq_time* TQSG2040_DDS_getChirpTimebaseClosest(DdsBoardRecord* board, tq_freq frequency, tq_time time);
int32_t TQSG2040_DDS_enableChirp(DdsBoardRecord* board, ChirpConfigRecord* chirp);
int32_t TQSG2040_DDS_disableChirp(DdsBoardRecord* board);

// ---- FM and PM ----
// External FM: zero measurement of the FM ADC at once on 1D, deferred by
// TQSG2040_DDS_FM_ZERO_DELAY_US through the executor on 1B and 1C; a full
// deferred-call queue answers its error (FM stays on, unzeroed).
int32_t TQSG2040_DDS_enableFm(DdsBoardRecord* board);
int32_t TQSG2040_DDS_disableFm(DdsBoardRecord* board);
int32_t TQSG2040_DDS_enableFmExt(DdsBoardRecord* board);
// The zero measurement; does nothing unless external FM is on.
void TQSG2040_DDS_enableFmExtDeferred(DdsBoardRecord* board);
int32_t TQSG2040_DDS_disableFmExt(DdsBoardRecord* board);
int32_t TQSG2040_DDS_enableFmInt(DdsBoardRecord* board);
int32_t TQSG2040_DDS_disableFmInt(DdsBoardRecord* board);
// Mean of 500 accepted 14-bit readings (up to 500 outside 8,092..8,292 are
// discarded first).
uint16_t TQSG2040_DDS_getFmAdcValue(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setFmSensitivity(DdsBoardRecord* board, double hzPerVolt);
// Fraction of full scale, saturated to codes 0..1023 (NaN gives 0).
int32_t TQSG2040_DDS_setFmSensitivityDac(DdsBoardRecord* board, float value);
int32_t TQSG2040_DDS_setFmCouplingDc(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setFmCouplingAc(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setFmSourceExternal(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setFmSourceInternal(DdsBoardRecord* board);
float TQSG2040_DDS_calcMaxFmDeviation(DdsBoardRecord* board, int32_t gain);
float TQSG2040_DDS_calcDcFmSensitivity(DdsBoardRecord* board, int32_t gain);
float TQSG2040_DDS_calcAcFmSensitivity(DdsBoardRecord* board, int32_t gain);
double TQSG2040_DDS_getFmSensitivityMin(DdsBoardRecord* board);
double TQSG2040_DDS_getFmSensitivityMax(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isFmEnabled(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isFmSourceExternal(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isFmSourceInternal(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isFmCouplingDc(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isFmCouplingAc(DdsBoardRecord* board);
double TQSG2040_DDS_getFmSensitivity(DdsBoardRecord* board);
double TQSG2040_DDS_getFmDeviation(DdsBoardRecord* board);
double TQSG2040_DDS_getFmInternalFrequency(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isFmInternalShape(DdsBoardRecord* board, uint32_t shape);
int32_t TQSG2040_DDS_setFmDeviation(DdsBoardRecord* board, double hz);
int32_t TQSG2040_DDS_setFmInternalFrequency(DdsBoardRecord* board, double hz);
int32_t TQSG2040_DDS_setFmInternalShape(DdsBoardRecord* board, uint32_t shape);
int32_t TQSG2040_DDS_updateFmInt(DdsBoardRecord* board);
// SCPI_ERROR_SETTINGS_CONFLICT while FM is on.
int32_t TQSG2040_DDS_enablePm(DdsBoardRecord* board);
int32_t TQSG2040_DDS_disablePm(DdsBoardRecord* board);
int32_t TQSG2040_DDS_enablePmExt(DdsBoardRecord* board);
int32_t TQSG2040_DDS_disablePmExt(DdsBoardRecord* board);
int32_t TQSG2040_DDS_enablePmInt(DdsBoardRecord* board);
int32_t TQSG2040_DDS_disablePmInt(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setPmSourceExternal(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setPmSourceInternal(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isPmEnabled(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isPmSourceExternal(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isPmSourceInternal(DdsBoardRecord* board);
double TQSG2040_DDS_getPmDeviation(DdsBoardRecord* board);
double TQSG2040_DDS_getPmInternalFrequency(DdsBoardRecord* board);
double TQSG2040_DDS_getPmSensitivity(DdsBoardRecord* board);
double TQSG2040_DDS_getPmSensitivityMin(DdsBoardRecord* board);
double TQSG2040_DDS_getPmSensitivityMax(DdsBoardRecord* board);
int32_t TQSG2040_DDS_isPmInternalShape(DdsBoardRecord* board, uint32_t shape);
int32_t TQSG2040_DDS_setPmDeviation(DdsBoardRecord* board, double radians);
int32_t TQSG2040_DDS_setPmInternalFrequency(DdsBoardRecord* board, double hz);
int32_t TQSG2040_DDS_setPmInternalShape(DdsBoardRecord* board, uint32_t shape);
int32_t TQSG2040_DDS_updatePmInt(DdsBoardRecord* board);
float TQSG2040_DDS_calcMaxPmDeviation(DdsBoardRecord* board);
float TQSG2040_DDS_calcAcPmSensitivity(DdsBoardRecord* board);
int32_t TQSG2040_DDS_setPmSensitivity(DdsBoardRecord* board, double radiansPerVolt);
int32_t TQSG2040_DDS_setFmPmFtwOffset(DdsBoardRecord* board, uint64_t offset);
// Internal FM (mode 0) or PM (mode 1) waveform into the AD9910's RAM.
int32_t TQSG2040_DDS_writeModulationRam(DdsBoardRecord* board, uint32_t mode);

// ---- board test menu (TQSG2040_DDS_TEST) ----
// Interactive AD9912 menu on standard input/output; powers the board up and
// returns 0 at the end of input.
int32_t tqsg2040_dds_test(DdsBoardRecord* board);
// The same menu on the given streams.
int32_t tqsg2040_dds_testStreams(DdsBoardRecord* board, std::FILE* in, std::FILE* out);
