// Unit tables of SCPI parameters and replies, and the power unit chosen with
// UNIT:POWer. Powers live in dBm inside the firmware; this is where they are
// converted to and from the user's unit (50-ohm reference).
#pragma once

#include <atomic>
#include <cstdint>

// Unit classes of scpi_unit_entry::unitClass.
constexpr uint8_t SCPI_UNIT_CLASS_END = 0;     // ends a table
constexpr uint8_t SCPI_UNIT_CLASS_LINEAR = 1;  // watt for power; every frequency, time and ratio unit
constexpr uint8_t SCPI_UNIT_CLASS_VOLT = 2;
constexpr uint8_t SCPI_UNIT_CLASS_AMPERE = 3;
constexpr uint8_t SCPI_UNIT_CLASS_DBW = 4;  // decibel of watt
constexpr uint8_t SCPI_UNIT_CLASS_DBV = 5;  // decibel of volt
constexpr uint8_t SCPI_UNIT_CLASS_DBA = 6;  // decibel of ampere
constexpr uint8_t SCPI_UNIT_CLASS_RADIAN = 7;
constexpr uint8_t SCPI_UNIT_CLASS_DEGREE = 8;
constexpr uint8_t SCPI_UNIT_CLASS_ALIAS = 9;  // another name of the nearest preceding non-alias entry

struct scpi_unit_entry {
  char name[5];       // up to 4 characters, NUL-padded; compared without case
  uint8_t unitClass;  // SCPI_UNIT_CLASS_*
  int8_t exponent;    // power of ten of the unit relative to the base unit
};
static_assert(sizeof(scpi_unit_entry) == 7);

struct scpi_unit_table {
  // Unit of a value written without a suffix; null: the first entry (the base
  // unit). Only unitPower's is ever set; the front-panel mirroring reads it
  // from another thread, hence atomic.
  std::atomic<const scpi_unit_entry*> current;
  // Entries in order, ended by an entry of class SCPI_UNIT_CLASS_END.
  const scpi_unit_entry* entries;
};

extern scpi_unit_table unitFrequency;  // Hz kHz MHz MAHz GHz
extern scpi_unit_table unitPower;      // dBmW dBm uW mW W uV mV V uA mA A dBuW dBW dB dBuA dBmA dBA dBuV dBmV dBV
extern scpi_unit_table unitTime;       // s ps ns us ms
extern scpi_unit_table unitAngle;      // rad deg
extern scpi_unit_table unitRatio;      // (none) PCT PPM

// 1 for the logarithmic classes (dBW, dBV, dBA), else 0.
int isLogUnit(uint8_t unitClass);

// UNIT:POWer: takes the unit suffix of `text` (digits before it are ignored;
// a text without a suffix keeps the current unit). Answers 0, or -131 for a
// suffix not in unitPower or a scaled linear unit (uW, mW, uV, mV, uA, mA).
// An alias is stored as the entry it names (DBM as dBmW).
int scpi_unit_setPowerUnit(char* text);
// Copies the current power unit's name ("dBmW" while none is set) into `text`
// (room for 5 bytes) and the entry into `entry`, each when given. Answers 0.
int scpi_unit_getPowerUnit(char* text, const scpi_unit_entry** entry);

// dBm value -> the current UNIT:POWer unit, as a float in `result`.
// Answers 0, or -222 when the result is infinite (it is stored all the same).
int scpi_tq_pow_unit_dev2user(float dBm, float* result);
// A power value in a unit of class `unitClass` -> dBm in `result`. For linear
// classes `value` is already scaled to W, V or A; for decibel classes
// `exponent` is the unit's power of ten (dBuV: -6). Answers 0, or -222 when
// the result is not a finite number (zero or negative linear values).
int scpi_tq_powIndBm(float value, int exponent, uint8_t unitClass, double* result);
