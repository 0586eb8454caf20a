// The TQPN3000 family's software measurement on the device (executor's
// thread, while it holds the device): DUT frequency, beats, lock, gain, the
// capture and the stage spectra, and the publication of the trace into the
// results record (pn_measure_results.h). Uses the family's steps
// (pn_measure_tqpn3000.h) and transforms; the engine (pn_measure.h) calls it
// and it never calls the engine. Errors: 0 or a device error code
// (ATE_ERROR_*) or a negative SCPI error number.
#pragma once

#include <cstdint>

struct DeviceRecord;
struct tq_freq;

// MEASure:FREQuency: the search, the attenuation and kPhi; the frequency
// found (also the DUT frequency of the phase-noise settings), or null when
// no DUT was found.
const tq_freq* pn_measure_tqpn3000_measureDutFrequency(DeviceRecord* device);
// The measurement proper on prepared boards (meas3000_config, beat
// amplitudes and gain set): fills meas3000_data's trace. 0 or an error.
int32_t pn_measure_tqpn3000_measurePhaseNoise(DeviceRecord* device);
// INIT on the family: settings, DUT frequency, beats, lock, gain, the
// measurement, then the publication into meas_data (trace, offsets, spurs)
// for the result queries. 0 or an error (the previous results are then
// cleared).
int32_t pn_measure_tqpn3000_startMeasurement(DeviceRecord* device);
