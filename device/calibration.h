// Calibration models held in memory.
//
// AnalyserCalibrationRecord: the analyser's factory calibration, filled from
// "/tolvane/dev/calibration.csv" (device/csvtables.h). It lives first in the
// device record; only the reset and the file readers write it.
//
// GeneratorCalibrationRecord: the output-level calibration of the product
// line's signal generators (level table over frequency and power, external
// attenuators A to D, ALC bands, AM calibration) with its look-ups. The
// analyser creates none; the operations are complete so that a generator
// build can use them.
//
// Units: frequencies in Hz (integer part of tq_freq), powers in dBm, external
// attenuations and their deviations in 1/1000 dB. The records hold no
// pointers; their layout is the same on the 32-bit target and on the host.
// Nothing here locks: a model belongs to the thread that loads it (start-up
// or the executor).
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

// ---------------------------------------------------------------------------
// Analyser calibration model

inline constexpr uint32_t CALIBRATION_TQPN_TABLES = 15;
inline constexpr uint32_t CALIBRATION_TQPN_TABLE_ENTRIES = 2047;
inline constexpr uint32_t CALIBRATION_TQPN_POWER_POINTS = 2047;
inline constexpr uint32_t CALIBRATION_TQPN_GAIN_POINTS = 512;
inline constexpr uint32_t CALIBRATION_TQPN_GAIN_STAGES = 6;
inline constexpr uint32_t CALIBRATION_TQPN_DUT_ROWS = 6;
inline constexpr uint32_t CALIBRATION_TQPN_DUT_VALUES = 5;

struct CalibrationTQPNTable {
  uint32_t count;  // entries in use
  uint32_t entry[CALIBRATION_TQPN_TABLE_ENTRIES];
};

struct AnalyserCalibrationRecord {
  uint32_t valid;  // 1 after a reset, 0 after a failed read
  CalibrationTQPNTable tables[CALIBRATION_TQPN_TABLES];
  double singleValue;
  // Power calibration; point i (from 1) is element i - 1.
  uint32_t powerPoints;
  double powerFrequency[CALIBRATION_TQPN_POWER_POINTS];  // Hz
  double powerValue1[CALIBRATION_TQPN_POWER_POINTS];
  double powerValue2[CALIBRATION_TQPN_POWER_POINTS];
  // Gain calibration header.
  uint32_t gainPoints;
  uint32_t gainPaths;
  uint32_t gainStages;
  double gainFrequency[CALIBRATION_TQPN_GAIN_POINTS];  // Hz
  // [stage][point]; paths 3 and higher share the first table.
  double gainPath3Up[CALIBRATION_TQPN_GAIN_STAGES][CALIBRATION_TQPN_GAIN_POINTS];
  double gainPath2[CALIBRATION_TQPN_GAIN_STAGES][CALIBRATION_TQPN_GAIN_POINTS];
  double gainPath1[CALIBRATION_TQPN_GAIN_STAGES][CALIBRATION_TQPN_GAIN_POINTS];
  // DUT-supply calibration: two tables of [row][value].
  float dutSupply1[CALIBRATION_TQPN_DUT_ROWS][CALIBRATION_TQPN_DUT_VALUES];
  float dutSupply2[CALIBRATION_TQPN_DUT_ROWS][CALIBRATION_TQPN_DUT_VALUES];
};

// Fixed by the device record's layout; the same with the 32-bit target's
// alignment (doubles on 8 bytes) and the host's.
static_assert(sizeof(AnalyserCalibrationRecord) == 250112, "analyser calibration layout");

// Both set the model to its built-in defaults (valid flag 1). The DUT-supply
// defaults follow the unit's supply variant (12 V / 1 A or other), so the
// serial number must have been read before. Gain paths and stages are kept.
void CalibrationTQPN_init(AnalyserCalibrationRecord* model);
void CalibrationTQPN_reset(AnalyserCalibrationRecord* model);

// ---------------------------------------------------------------------------
// Signal-generator calibration model

inline constexpr int32_t CALIBRATION_MAX_FREQUENCIES = 2048;
inline constexpr int32_t CALIBRATION_MAX_POWERS = 16;
inline constexpr int32_t CALIBRATION_LEVEL_VALUES = 5;

// Values of a level-table entry.
enum CalibrationLevelValue : int32_t {
  CALIBRATION_ALC_SETPOINT = 0,
  CALIBRATION_STEP_ATT_A = 1,
  CALIBRATION_STEP_ATT_B = 2,
};

// Values of the AM table's pairs and of the path-C triple.
enum CalibrationAmValue : int32_t {
  CALIBRATION_AM_DEPTH = 0,
  CALIBRATION_AM_PREWARP = 1,
};

struct GeneratorCalibrationRecord {
  int32_t frequencyCount;  // 2..2048 when valid
  int32_t powerCount;      // 2..16 when valid
  tq_freq frequency[CALIBRATION_MAX_FREQUENCIES];  // ascending
  float power[CALIBRATION_MAX_POWERS];             // dBm, ascending
  uint32_t alcAttConfig[CALIBRATION_MAX_POWERS];
  // 2^32 / (p[j+1] - p[j]) with the powers truncated to integers (saturated
  // for a 1 dB interval); 0 for equal powers.
  uint32_t powerFactor[CALIBRATION_MAX_POWERS];
  int16_t level[CALIBRATION_MAX_POWERS][CALIBRATION_MAX_FREQUENCIES][CALIBRATION_LEVEL_VALUES];
  int32_t extAttNominal[4];  // A..D, 1/1000 dB
  int16_t extAttDeviation[CALIBRATION_MAX_FREQUENCIES][4];  // A..D, 1/1000 dB
  uint32_t alcMargin;
  int32_t amPowerCount;                          // 1..16
  float amPower[CALIBRATION_MAX_POWERS];         // dBm, ascending
  int16_t am[CALIBRATION_MAX_POWERS][CALIBRATION_MAX_FREQUENCIES][2];  // depth, prewarp
  // Path C per frequency point: AM depth (1/1000), prewarp at the VVA,
  // prewarp at the ALC (1/1000).
  int16_t amPathC[CALIBRATION_MAX_FREQUENCIES][3];
  uint8_t alcBand[CALIBRATION_MAX_FREQUENCIES];  // bit 0: the point starts a band
};

static_assert(sizeof(GeneratorCalibrationRecord) == 522528, "generator calibration layout");

// Where a frequency and a power fall in the tables.
struct CalibrationCoord {
  int32_t frequencyLow;
  int32_t frequencyUp;
  int32_t powerLow;
  int32_t powerUp;
};

// AM values of one look-up (Calibration_getAm).
struct CalibrationAmTriple {
  int32_t depth;
  int32_t prewarp;
  int32_t amPowerCount;  // AM power points the values came from
};

// Counts 1, first entries 0, ALC margin 16, AM power count 1.
void Calibration_reset(GeneratorCalibrationRecord* model);
void Calibration_init(GeneratorCalibrationRecord* model);

// The look-ups answer 0 (and a coordinate of zeros) when the model's counts
// are outside their limits, -1 then for the find functions.
//
// Frequency: lower = last point not above the wanted frequency (0 below all);
// upper = lower + 1 unless that point is missing or starts a new ALC band.
int32_t Calibration_findFrequencyCoord(const GeneratorCalibrationRecord* model, const tq_freq* frequency,
                                       CalibrationCoord* coord);
// Power: lower = last point not above the wanted power; at the top the last
// interval is taken (lower = count - 2, upper = count - 1).
int32_t Calibration_findPowerCoord(const GeneratorCalibrationRecord* model, tq_pow power, CalibrationCoord* coord);
// Both of the above.
int32_t Calibration_findCoord(const GeneratorCalibrationRecord* model, const tq_freq* frequency, tq_pow power,
                              CalibrationCoord* coord);
// Power indices over the AM power points (1 point: both 0).
int32_t Calibration_findAmPowerCoord(const GeneratorCalibrationRecord* model, tq_pow power, CalibrationCoord* coord);

// Linear over power between the coordinate's power points (their powers
// truncated to whole dBm): the lower value when the indices or the truncated
// powers are equal. Truncated toward zero, negatives 0, at most 32767.
int32_t Calibration_interpolate(const GeneratorCalibrationRecord* model, tq_pow power, const CalibrationCoord* coord,
                                int32_t valueLow, int32_t valueUp);
// Over power at both frequency indices, then linearly over frequency (rounded
// to nearest; the frequency clamped to the interval); equal indices or equal
// frequencies give the lower-frequency result.
int32_t Calibration_interpolate2D(const GeneratorCalibrationRecord* model, tq_pow power, const tq_freq* frequency,
                                  const CalibrationCoord* coord, int32_t valueIndex);

// Power interpolation at the lower frequency index.
int32_t Calibration_getAlcSetpoint(const GeneratorCalibrationRecord* model, tq_pow power, const CalibrationCoord* coord);
int32_t Calibration_getStepAttenuationA(const GeneratorCalibrationRecord* model, tq_pow power,
                                        const CalibrationCoord* coord);
int32_t Calibration_getStepAttenuationB(const GeneratorCalibrationRecord* model, tq_pow power,
                                        const CalibrationCoord* coord);
int32_t Calibration_getAlcSetpoint2D(const GeneratorCalibrationRecord* model, tq_pow power, const tq_freq* frequency,
                                     const CalibrationCoord* coord);
// dBm per ALC setpoint step between the power points at the lower frequency
// index; 0 when the two setpoints are equal.
float Calibration_getAlcSlope(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord);
uint32_t Calibration_getAlcAttConfig(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord);

// External attenuators in dB: nominal + deviation at the lower frequency index.
float Calibration_getExtAttA(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord);
float Calibration_getExtAttB(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord);
float Calibration_getExtAttC(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord);
float Calibration_getExtAttD(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord);
float Calibration_getNomExtAttA(const GeneratorCalibrationRecord* model);
float Calibration_getNomExtAttB(const GeneratorCalibrationRecord* model);
float Calibration_getNomExtAttC(const GeneratorCalibrationRecord* model);
float Calibration_getNomExtAttD(const GeneratorCalibrationRecord* model);
uint32_t Calibration_getAlcMargin(const GeneratorCalibrationRecord* model);

// AM depth and prewarp at the lower frequency index, over the AM power points
// of the coordinate (Calibration_findAmPowerCoord). The answer lives in one
// static triple, valid until the next call (executor thread only).
const CalibrationAmTriple* Calibration_getAm(const GeneratorCalibrationRecord* model, tq_pow power,
                                             const CalibrationCoord* coord);
float Calibration_getAmDepthPathC(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord);
float Calibration_getAmPrewPathCVva(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord);
float Calibration_getAmPrewPathCAlc(const GeneratorCalibrationRecord* model, const CalibrationCoord* coord);

// Marks, for each ascending band limit (Hz), the first calibration point at or
// above it as the start of a band. Answers the number of limits used.
int32_t Calibration_defineAlcBands(GeneratorCalibrationRecord* model, const tq_freq* limits, int32_t count);
// Moves, for each limit that is not a calibration point, the next point onto
// it. Answers the number of points moved.
int32_t Calibration_forceAlcBands(GeneratorCalibrationRecord* model, const tq_freq* limits, int32_t count);

// After loading: -1 (model reset) when the counts are outside their limits;
// else computes the power factors and ALC attenuator configurations, clears
// the band flags, brings external-attenuator deviations given in 1/10 dB to
// 1/1000 dB, and answers 0.
int32_t Calibration_validate(GeneratorCalibrationRecord* model);
