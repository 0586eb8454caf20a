// Settings of the phase-noise (PN) and baseband-noise (BB) measurements, the
// operations behind the Automeasure_config_ hook slots and the split of the
// offset range into stages. May use the device hooks and pn_measure_data.h
// only: the engine (measurement/pn_measure.h) builds on it and registers its
// operations into the slots.
//
// selected_config picks the record the accessors work on: 0 PN, 1 BB; any
// other value makes them fail. "PN only" operations refuse the BB record.
// Every operation takes the device record first (the pure accessors ignore
// it). Setters answer 0 or SCPI_ERROR_ILLEGAL_PARAMETER_VALUE (-224), which
// changes nothing; getters with an invalid selection answer a marker value
// (-224.0, -1.0, -1, 0 or 3, as noted).
//
// Setters with a hardware effect apply the value to both analog boards
// through the device hook slots, channel B first, then channel A, leaving
// channel A selected.
//
// All of it runs in the command executor's thread; the measurement thread
// reads and writes some of configPN and of the measured values while a run
// goes on (see configLock).
#pragma once

#include <cstdint>
#include <mutex>

#include "measurement/pn_measure_data.h"

struct DeviceRecord;

// Redo modes of the detection steps (the DETect nodes' ALWays, ONCe, NEVer).
enum : uint32_t { CONFIG_REDO_ALWAYS = 0, CONFIG_REDO_ONCE = 1, CONFIG_REDO_NEVER = 2 };
// Measurement methods; 2 correlates channels A and B.
enum : uint32_t { CONFIG_METHOD_CROSS = 2 };

struct PnConfigRecord {
  uint32_t detectFrequency;  // 1: run the detection at the next run
  uint32_t detectAttenuation;
  uint32_t detectKphi;
  uint32_t detectIFgain;
  double frequency;     // DUT frequency, Hz
  double frequencyRaw;  // Hz, written by the frequency search
  uint32_t autoFrequency;
  uint32_t redoFrequency;
  double attenuation;  // dB
  uint32_t autoAttenuation;
  uint32_t redoAttenuation;
  uint32_t autoKphi;
  uint32_t redoKphi;
  uint32_t autoIFgain;
  uint32_t redoIFgain;
  uint32_t method;
  uint32_t reference;          // 0 internal, 1 external
  double extRefSensitivity;    // Hz/V
  double refVoltage1;          // V
  double refVoltage2;          // V
  uint32_t iterations;
  uint32_t pointsPerDecade;
  uint32_t points;
  double offsetMin;  // Hz
  double offsetMax;  // Hz
  double spotFrequency;  // Hz
  double loopBandwidth;  // Hz
  uint32_t autoLoopBandwidth;
  uint32_t spurOmission;
  double spurThreshold;  // dB
  double functionStart;  // Hz
  double functionEnd;    // Hz
};

struct BbConfigRecord {
  uint32_t method;
  uint32_t iterations;
  uint32_t pointsPerDecade;
  double offsetMin;
  double offsetMax;
  double spotFrequency;
  double spurThreshold;
};

extern PnConfigRecord configPN;
extern BbConfigRecord configBB;
extern int32_t selected_config;  // 0 PN, 1 BB
extern uint32_t measurement_mode;  // 0 full, 1 reference outputs off, 4 reduced
extern uint32_t measureFullPnWithEverything;  // 1 for mode 0, else 0

// Guards configPN, configBB and the values a run measures or the settings
// set in meas_data (power, powerRaw, ifGain, kphiA/B, sensitivityA/B).
// The executor's accessors and the run take it for each copy in or out.
// Lock order: device access lock, meas_data.runLock, meas_data.dataLock,
// configLock. configLock is the innermost: held only while fields are copied,
// never across a hook, a wait or another lock, so taking it never waits
// long, also under the device access lock.
extern std::mutex configLock;

// One field read or written under configLock.
template <class T>
T config_load(const T& field) {
  std::lock_guard<std::mutex> lock(configLock);
  return field;
}
template <class T>
void config_store(T& field, T value) {
  std::lock_guard<std::mutex> lock(configLock);
  field = value;
}

// Limits (the getMin/getMax operations answer these).
inline constexpr double CONFIG_FREQUENCY_OFFSET_MIN = 0.1;   // Hz (spot and offset range)
inline constexpr double CONFIG_FREQUENCY_OFFSET_MAX = 5e7;   // Hz
inline constexpr double CONFIG_SPUR_THRESHOLD_MIN = 1.0;     // dB
inline constexpr double CONFIG_SPUR_THRESHOLD_MAX = 70.0;
inline constexpr int32_t CONFIG_ITERATIONS_MIN = 1;
inline constexpr int32_t CONFIG_ITERATIONS_MAX = 100000;
inline constexpr double CONFIG_LOOP_BANDWIDTH_MIN = 1.0;     // Hz
inline constexpr double CONFIG_LOOP_BANDWIDTH_MAX = 1000.0;
inline constexpr double CONFIG_ATTENUATION_MIN = 0.0;        // dB
inline constexpr double CONFIG_ATTENUATION_MAX = 32.0;
inline constexpr double CONFIG_KPHI_MIN = 0.01;
inline constexpr double CONFIG_KPHI_MAX = 50.0;
inline constexpr double CONFIG_IFGAIN_MIN = 0.0;             // dB
inline constexpr double CONFIG_IFGAIN_MAX = 46.0;
inline constexpr double CONFIG_DUT_FREQUENCY_MIN = 5e6;      // Hz
inline constexpr double CONFIG_DUT_FREQUENCY_MAX = 2.65e10;
inline constexpr double CONFIG_POWER_MIN = -20.0;            // dBm
inline constexpr double CONFIG_POWER_MAX = 20.0;

// ---- stages ----

// The stage split for the offset minimum f (Hz, > 0): 3 stages above 5 kHz
// up to 8 below 5 Hz, with the exact values 0.1, 0.5, 1.0 and 5.0 Hz taking
// longer lowest segments. Pure.
void getStaging(double offsetMinHz, StagingTable* out);
// Computes the table for configPN's offset minimum into meas_data and passes
// it to the sampler's stage control where that is registered. 0.
int32_t config_staging(DeviceRecord* device);
// Points of a trace: pointsPerDecade * stages + 1, at most PN_POINTS_MAX
// (at least 1).
int32_t config_pointCount(uint32_t pointsPerDecade, int32_t stages);

// ---- accessors by selection ----

int32_t config_selectConfiguration(DeviceRecord* device, int32_t n);
int32_t config_setSpurThreshold(DeviceRecord* device, double dB);
double config_getSpurThreshold(DeviceRecord* device);  // -1.0
double config_getMinSpurThreshold(DeviceRecord* device);
double config_getMaxSpurThreshold(DeviceRecord* device);
// 2 .. 500; other values -224 (they would overrun the per-point arrays).
int32_t config_setPointsPerDecade(DeviceRecord* device, int32_t points);
int32_t config_getPointsPerDecade(DeviceRecord* device);  // -1
int32_t config_getMinPointsPerDecade(DeviceRecord* device);
int32_t config_getMaxPointsPerDecade(DeviceRecord* device);
int32_t config_setIterations(DeviceRecord* device, int32_t iterations);
int32_t config_getIterations(DeviceRecord* device);  // -1
int32_t config_getMinIterations(DeviceRecord* device);
int32_t config_getMaxIterations(DeviceRecord* device);
// 0.1 .. 5e7 Hz, else -224; then the stages are recomputed.
int32_t config_setOffsetMin(DeviceRecord* device, double hz);
int32_t config_setOffsetMax(DeviceRecord* device, double hz);
double config_getOffsetMin(DeviceRecord* device);  // -224.0
double config_getOffsetMax(DeviceRecord* device);  // -1.0
double config_getMinOffsetMin(DeviceRecord* device);
double config_getMaxOffsetMin(DeviceRecord* device);
double config_getMinOffsetMax(DeviceRecord* device);
double config_getMaxOffsetMax(DeviceRecord* device);
// Tunes the spot-noise measurement (Device_setSpotFreq) when registered, then
// stores into the selected record; an offset the measurement refuses (its
// error) is not stored.
int32_t config_setSpotFrequency(DeviceRecord* device, double hz);
double config_getSpotFrequency(DeviceRecord* device);  // -224.0
double config_getMinSpotFrequency(DeviceRecord* device);
double config_getMaxSpotFrequency(DeviceRecord* device);
// PN only; also switches the automatic loop bandwidth off.
int32_t config_setLoopBandwidth(DeviceRecord* device, double hz);
double config_getLoopBandwidth(DeviceRecord* device);  // -1.0
double config_getMinLoopBandwidth(DeviceRecord* device);
double config_getMaxLoopBandwidth(DeviceRecord* device);

// Switches, PN only (-224 otherwise); the is-operations answer 0 for BB.
int32_t config_enableSpurOmission(DeviceRecord* device);
int32_t config_disableSpurOmission(DeviceRecord* device);
int32_t isSpurOmissionEnabled(DeviceRecord* device);
int32_t config_enableAutoLoopBW(DeviceRecord* device);
int32_t config_disableAutoLoopBW(DeviceRecord* device);
int32_t config_isAutoLoopBW(DeviceRecord* device);
int32_t config_enableAutoKphi(DeviceRecord* device);
int32_t config_disableAutoKphi(DeviceRecord* device);
int32_t config_isAutoKphi(DeviceRecord* device);
int32_t config_enableAutoIFgain(DeviceRecord* device);
int32_t config_disableAutoIFgain(DeviceRecord* device);
int32_t config_isAutoIFgain(DeviceRecord* device);
int32_t config_enableAutoAttenuation(DeviceRecord* device);
int32_t config_disableAutoAttenuation(DeviceRecord* device);
int32_t config_isAutoAttenuation(DeviceRecord* device);  // PN flag, any selection
int32_t config_enableAutoFrequency(DeviceRecord* device);
int32_t config_disableAutoFrequency(DeviceRecord* device);
int32_t config_isAutoFrequency(DeviceRecord* device);  // PN flag, any selection

// Redo modes, PN only; the getters answer 3 for another selection.
int32_t config_setRedoFrequency(DeviceRecord* device, uint32_t mode);
uint32_t config_getRedoFrequency(DeviceRecord* device);
int32_t config_setRedoAttenuation(DeviceRecord* device, uint32_t mode);
uint32_t config_getRedoAttenuation(DeviceRecord* device);
int32_t config_setRedoKphi(DeviceRecord* device, uint32_t mode);
uint32_t config_getRedoKphi(DeviceRecord* device);
int32_t config_setRedoIFgain(DeviceRecord* device, uint32_t mode);
uint32_t config_getRedoIFgain(DeviceRecord* device);

// ---- accessors without a selection test ----

double config_getAttenuation(DeviceRecord* device);
double config_getMinAttenuation(DeviceRecord* device);
double config_getMaxAttenuation(DeviceRecord* device);
double config_getFrequency(DeviceRecord* device);
double config_getFrequencyRaw(DeviceRecord* device);
double config_getMinFrequency(DeviceRecord* device);
double config_getMaxFrequency(DeviceRecord* device);
double config_getKphi(DeviceRecord* device);  // kphi of channel A
double config_getMinKphi(DeviceRecord* device);
double config_getMaxKphi(DeviceRecord* device);
double config_getIFgain(DeviceRecord* device);
double config_getMinIFgain(DeviceRecord* device);
double config_getMaxIFgain(DeviceRecord* device);
int32_t config_setPower(DeviceRecord* device, double dBm);
double config_getPower(DeviceRecord* device);
double config_getPowerRaw(DeviceRecord* device);
double config_getMinPower(DeviceRecord* device);
double config_getMaxPower(DeviceRecord* device);
int32_t config_setPoints(DeviceRecord* device, uint32_t points);
// Offset range (Hz) of the integral and jitter statistics.
int32_t config_setFunctionRange(DeviceRecord* device, float start, float end);

// ---- setters with a hardware effect ----

// PN only, 0 <= dB < 64: both boards get trunc(2 * dB) attenuator steps of
// 0.5 dB (the attenuator limits them to its range).
int32_t config_setAttenuation(DeviceRecord* device, double dB);
// 0 .. 50 dB: the gain used is 0 below 10, 26 below 30, else 46 dB; stored in
// meas_data, automatic IF gain off, both boards' LNA gain set to it.
int32_t config_setIFgain(DeviceRecord* device, double dB);
// PN only: kphi of both channels.
int32_t config_setKphi(DeviceRecord* device, double kphi);
// 5e6 .. 2.65e10 Hz: stored, automatic frequency off, both boards tuned to
// the integer hertz.
int32_t config_setFrequency(DeviceRecord* device, double hz);
// PN: 0 and 1 (single channel) only with the external reference; BB: any
// value but 1.
int32_t config_setMeasurementMethod(DeviceRecord* device, uint32_t method);
// PN only; 0 internal (tune supply 15 V, RF on), 1 external (each board the
// tune voltage of its reference, RF off).
int32_t config_setReference(DeviceRecord* device, uint32_t reference);
// PN only, index 1 or 2, 3.0 .. 20.0 V; applied at once with the external
// reference.
int32_t config_setReferenceVoltage(DeviceRecord* device, int32_t index, double volts);
// PN only, index 1 or 2, 0 < s < 100000 Hz/V.
int32_t config_setReferenceSens(DeviceRecord* device, int32_t index, double hzPerVolt);
// 0 full (reference applied again), 1 reference outputs off (RF off on both
// boards), 4 reduced; any other mode is only stored. 0.
int32_t config_setMeasurementMode(DeviceRecord* device, uint32_t mode);

// ---- detection flags (the measurement sequence) ----

// Each answers the item's detect flag and sets it to 1 when its redo mode is
// ALWays, else to 0.
uint32_t config_doFrequency();
uint32_t config_doAttenuation();
uint32_t config_doKphi();
uint32_t config_doIFgain();
// Every detect flag becomes 1 unless its redo mode is NEVer. 0.
int32_t config_resetDetectFlags(DeviceRecord* device);

// ---- reset ----

// The defaults: the boards to lock mode 1 and 7 V tune output, IF gain and
// attenuation 0, PN defaults, stages, meas_data counters cleared. 0. Stops
// nothing: *RST's slot (pn_measure_resetConfiguration) stops a run first.
int32_t config_reset(DeviceRecord* device);
