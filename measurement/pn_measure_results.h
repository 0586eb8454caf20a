// The hardware-assisted run's results record as the runs write it: the
// settings a run works on, the start of a run's trace, its error and the
// wake-up of whoever waits for a publication. Below the engine, the sequence
// and the TQPN3000 run, which all use it and none of which it calls.
//
// Threads and locks as in pn_measure_data.h: the data lock guards what these
// write; the wake-up is given without it.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_data.h"

// Settings one run works on.
struct PnRunSettings {
  PnConfigRecord config;
  StagingTable stages;
};

// Trace value published for a point without a usable sum, dBc/Hz.
inline constexpr float PN_TRACE_FLOOR_DBC = -200.0f;

// Offsets log-spaced over the run's range, accumulators zeroed, counters
// and error code cleared (under the data lock). Point count capped at
// PN_POINTS_MAX.
void prepareOutputArrays(const PnRunSettings& run);
// Stores a run's error code (under the data lock), wakes the waits and
// answers the code.
int32_t pn_measure_storeError(int32_t code);
// Wakes the waits after a publication.
void pn_measure_notifyPublished();
// Notified when a run starts, publishes, fails or ends; waited on under
// meas_data.dataLock. Never destroyed: the measurement thread waits on it
// until the process ends.
std::condition_variable& pn_measure_changed();
