// Spot-noise measurement: the single-sideband phase noise of the DUT at one
// offset (the spot frequency), in dBc/Hz, on channel A.
//
// Two steps, each run inside one command in the executor's thread: the
// preparation (beat level, input attenuator, loop filter, LNA gain search for
// lock, tables) and the measurement (filtered read of the sampler, windowed
// single-bin DFT over overlapping frames, level referred to the beat).
//
// The tables live in fixed storage sized for the largest frame the filter
// stage can deliver, so nothing is allocated and an early return leaks
// nothing. They are made for the frame that is actually measured: the
// sample count capped at the stage's capacity, divided by the averages.
#pragma once

#include <cstdint>

#include "frame/tqtypes.h"

struct DeviceRecord;

// Reference rates; three distinct values, each used only where named.
inline constexpr uint64_t SPOT_SAMPLE_COUNT_RATE = 4166000;      // sample-count calculation
inline constexpr double SPOT_TABLE_RATE = 4166666.6667;          // sine and cosine tables
inline constexpr double SPOT_RBW_RATE = 4166666.7;               // resolution bandwidth
inline constexpr double SPOT_VOLTS_PER_CODE = 4.938888888888888;  // x (code - mean) / 65536
inline constexpr double SPOT_BEAT_VOLTS_PER_CODE = 9.877777777777776;  // x (max - min) / 65536

// The filter stage read and its decimation once a spot frequency is set.
inline constexpr uint32_t SPOT_FILTER_STAGE = 2;
inline constexpr uint32_t SPOT_DECIMATION = 64;
// Samples the read stage holds: no frame is longer.
inline constexpr uint32_t SPOT_STAGE_CAPACITY = 262144;
// Highest spot offset the read stage resolves: its Nyquist frequency at the
// sampler's base rate (4,128,000 Hz / 64 / 2 = 32,250 Hz). Above it the bin
// would read an alias.
inline constexpr double SPOT_MAX_FREQUENCY_HZ = 4128000.0 / SPOT_DECIMATION / 2.0;
// Shortest frame the estimator reads right: the window's sum of squares over
// F points is (F - 1) / F of the unit RMS the level formula assumes, 0.1 dB
// short at 44 points and more below. The averages share the stage's
// capacity, so this bounds their count.
inline constexpr uint32_t SPOT_MIN_FRAME = 44;
inline constexpr uint32_t SPOT_MAX_AVERAGES = SPOT_STAGE_CAPACITY / SPOT_MIN_FRAME;  // 5,957
// Smallest level reported: a perfectly clean input would otherwise give -inf.
inline constexpr double SPOT_LEVEL_FLOOR = -250.0;

// Status of the last preparation and special measurement results. NO_BEAT
// also stands for "nothing prepared": none yet, or the last preparation was
// stopped, refused or reset (its beat level is 0).
inline constexpr int32_t SPOT_STATUS_NO_BEAT = -1;
inline constexpr int32_t SPOT_STATUS_NO_LOCK = -2;

// Working state of the measurement, inside the device record.
struct SpotNoiseState {
  tq_freq spotFrequency;
  tq_freq startFrequency;  // stored only
  tq_freq stopFrequency;   // stored only
  uint32_t averageCount;   // at least 1
  uint32_t correlationCount;  // stored only
  float beatLevel;            // V peak to peak found by the preparation; 0 when none holds
  uint32_t filterStage;
  uint32_t decimation;
  uint32_t lockFlag;
  uint32_t lockWaitTimeUs[2];  // mode 2 (fast lock), mode 3 (normal loop)
  uint32_t tableLength;        // entries of the tables below that are valid
  int64_t tableSpotHz;         // spot frequency the tables were made for
  int32_t measureError;        // 0, or the error of the last measurement
};

// ---- arithmetic (pure) ----

// Frame length for a sample quotient q: every set bit of q-1 also sets the
// three bits below it, plus one (65,536 for q = 41,660; not a power of two
// in general). 0 for q = 0.
uint32_t spot_frameLength(uint64_t q);

// Loop bandwidth for a spot frequency (0.4 f) and the wait times that follow
// from it; 0 when the bandwidth's integer hertz is 0 (spot below 2.5 Hz),
// which the caller refuses.
struct SpotLoopPlan {
  tq_freq bandwidth;  // as stored on the analog board (at most 4000 Hz)
  uint32_t waitUs[2];
};
int32_t spot_loopPlan(const tq_freq* bandwidth, SpotLoopPlan* out);

// Single-bin DFT amplitude of one frame of `length` samples against the
// tables: sqrt(S^2 + C^2) / length with S, C = sum 2 frame[j] sin/cos[j].
float spot_binAmplitude(const float* frame, const float* sine, const float* cosine, uint32_t length);

// SSB noise in dBc/Hz from the averaged amplitude, the frame length, the
// beat level (Vpp), the LNA gain in dB as measured and the decimation.
// Never below SPOT_LEVEL_FLOOR.
double spot_ssbLevel(float amplitude, uint32_t frameLength, float beatLevel, double gainDb, uint32_t decimation);

// The LNA gain the level is referred to: revisions 1D and 1E (codes 1, 2)
// use the measured gain of the nearest setting at or below it.
double spot_measuredGain(uint32_t revision, uint32_t setGainDb);

// Fills the sine, cosine and window tables for `length` samples (at most
// SPOT_STAGE_CAPACITY) at the spot frequency's integer hertz.
void spot_makeTables(uint32_t length, int64_t spotHz, uint32_t decimation);
const float* spot_sineTable();
const float* spot_cosineTable();
const float* spot_windowTable();

// Whether the spot offset lies within the read stage's band (above 0, at
// most SPOT_MAX_FREQUENCY_HZ).
bool spot_offsetInBand(const tq_freq* frequency);

// ---- device operations (hook slots) ----
// 0, also for an offset beyond the stage's band (kept: it serves the traces'
// spot value; the preparation and the measurement refuse it);
// SCPI_ERROR_DATA_OUT_OF_RANGE and nothing changed below 2.5 Hz, where the
// loop bandwidth's integer hertz, a divisor, is 0.
int32_t Spot_setSpotFreq(DeviceRecord* device, const tq_freq* frequency);
void Spot_setLoopBandwidth(DeviceRecord* device, const tq_freq* bandwidth);
// 0 counts as 1; above SPOT_MAX_AVERAGES SCPI_ERROR_DATA_OUT_OF_RANGE and
// nothing changed. Otherwise the sampler's result. The sampler's 32-bit
// sample count saturates at low spots (65,536 x averages at 1 kHz); only
// the stage's capacity is ever read, so the frame stays
// min(count / averages, capacity / averages).
int32_t Spot_setAverageCount(DeviceRecord* device, uint32_t count);
uint32_t Spot_getAverageCount(const DeviceRecord* device);
void Spot_setLockWaitTime(DeviceRecord* device, uint32_t mode, uint32_t microseconds);
int32_t Spot_preparePnMeas(DeviceRecord* device);
int32_t Spot_getPreparePnMeasStatus(DeviceRecord* device);
double Spot_measureSpotNoise(DeviceRecord* device);
int32_t Spot_getPnMeasInfo(DeviceRecord* device, char* buffer, uint32_t room);
// The external reference's sensitivity (Hz/V) into the device record, or,
// with the internal reference and a DDS board, that board's FM sensitivity.
int32_t Spot_setRefSensitivity(DeviceRecord* device, double hzPerVolt);
// The last preparation no longer holds (*RST): the status reads
// SPOT_STATUS_NO_BEAT and a measurement answers -1.0 until the next one.
// Null: nothing.
void Spot_discardPreparation(DeviceRecord* device);
// Error of the last measurement: 0 when it answered a level; otherwise its
// answer is a status value (-1.0 no beat or nothing prepared, -2.0 no lock or
// saturated, 0.0 no samples or offset out of band) and this is the error to
// queue.
int32_t Spot_lastMeasureError(const DeviceRecord* device);
