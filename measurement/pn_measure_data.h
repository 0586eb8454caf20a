// The measurement engine's one state-and-result record, shared by the command
// executor and the measurement thread, and the capacities of its arrays.
//
// Capacities: the settings allow up to 500 points per decade over up to 8
// stages, so a trace has at most 500 * 8 + 1 = 4001 points; every per-point
// array (trace, offsets, accumulators, the spur detector's work arrays) holds
// that many, so no setting can make a run write past one. The spur list keeps
// at most 999 entries.
//
// Locks: dataLock guards the published results (point count, trace, offsets,
// spur list and their counts, running, the preliminary trigger, the average
// counters and the error code); runLock is held by the measurement thread for
// the length of a run. stopRequest is polled without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

inline constexpr int32_t PN_STAGES_MAX = 8;
inline constexpr int32_t PN_POINTS_PER_DECADE_MIN = 2;
inline constexpr int32_t PN_POINTS_PER_DECADE_MAX = 500;
// Largest trace (points) the settings allow.
inline constexpr int32_t PN_POINTS_MAX = PN_POINTS_PER_DECADE_MAX * PN_STAGES_MAX + 1;
// Spur list: room for 1000 entries, of which at most 999 are used.
inline constexpr int32_t PN_SPUR_CAPACITY = 1000;
inline constexpr int32_t PN_SPURS_MAX = PN_SPUR_CAPACITY - 1;

// Offset stages of a measurement; stage 0 covers the highest offsets.
struct StagingTable {
  double lower[PN_STAGES_MAX];   // Hz
  double upper[PN_STAGES_MAX];   // Hz
  int32_t correlations[PN_STAGES_MAX];
  int32_t segmentLength[PN_STAGES_MAX];  // spectrum bins (transform length 2 * (bins - 1))
  int32_t stages;                        // 3 .. 8
};

// Loop filter of one reference loop.
struct LoopParamsRecord {
  double r1;               // ohms; -1.0 after reset
  double r2;               // ohms; -1.0 after reset
  int32_t capacitorIndex;  // 1 .. 4 (200 nF, 940 nF, 1.88 uF, 3.76 uF); -1 after reset
  double omegaN;           // natural angular frequency, rad/s
  double zeta;             // damping
};

struct MeasDataRecord {
  double* accReal;  // PN_POINTS_MAX: per point, sum of the picked bins' real parts
  double* accImag;  // PN_POINTS_MAX: same, imaginary parts
  double power;     // DUT power, dBm
  double powerRaw;
  double ifGain;     // dB; -1.0 when not determined
  double kphiA;      // ADC counts per radian; -1.0 after reset, 0 when not measured
  double kphiB;
  double sensitivityA;  // Hz/V
  double sensitivityB;
  double appliedAttenuation;  // dB; negative: not set
  int32_t captureSamples;
  int32_t captureDivider;
  int32_t captureChannels;
  LoopParamsRecord loopA;
  LoopParamsRecord loopB;
  int32_t locked;
  std::mutex runLock;
  std::mutex dataLock;
  int32_t points;       // 0 .. PN_POINTS_MAX
  float* trace;         // PN_POINTS_MAX: dBc/Hz per point
  float* offsets;       // PN_POINTS_MAX: Hz per point, ascending
  int32_t spurCount;    // 0 .. PN_SPURS_MAX
  float* spurLevels;    // PN_SPUR_CAPACITY: dBc
  float* spurOffsets;   // PN_SPUR_CAPACITY: Hz, ascending
  int32_t preliminaryTrigger;
  int32_t averagesPublished;
  int32_t averagesWanted;
  int32_t errorCode;    // 0 or the device error code of the last failed run
  double duration;      // s
  std::atomic<int32_t> stopRequest;
  int32_t running;
  StagingTable stages;
};

// The one record; its arrays are static and sized as above.
extern MeasDataRecord meas_data;
