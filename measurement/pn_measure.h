// The hardware-assisted phase-noise measurement engine: the measurement
// thread, its start and stop, the waits for averages, the result queries and
// the registration of every Automeasure_ slot. May use the settings, the
// sequence, the TQPN3000 run, the results record and the statistics; none
// of them calls it.
//
// Threads: the command executor calls start, stop, the waits and the queries;
// the measurement thread runs one measurement per start (the sequence,
// pn_measure_sequence.h; the TQPN3000 family's run, pn_measure_tqpn3000_run.h,
// in the caller instead). Both write the results record
// (pn_measure_results.h) and never call the engine. A start marks the
// run as running before it returns, so a wait or query right after it sees
// the run; a start while a run goes on is ignored. A run works on a copy of
// the PN settings and the stage table taken under the data lock at its start.
// Every query copies out of meas_data under the data lock; settings and
// measured values are copied under configLock (measurement_configuration.h),
// which nests inside the data lock, never around it.
//
// Errors: device error codes (ATE_ERROR_*) as int32_t; 0 for success.
#pragma once

#include <cstdint>

#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_data.h"

struct DeviceRecord;
struct tq_freq;

// Start-up: registers the engine's slots, resets the settings and starts the
// measurement thread. 0, or the thread creation's error (starts then have no
// effect beyond marking the run; stop and the waits still return).
int32_t pn_measure_init(DeviceRecord* device);
// Fills Device_measureDutFrequency (the TQPN3000 family's search on that
// family); pn_measure_init starts with it.
void pn_measure_registerDeviceFunctions();
// Fills the engine's Automeasure_ and Device_ slots (start, stop, waits,
// results). Called by registerAutomeasureFunctions.
void pn_measure_registerEngineFunctions();
// Registration, measureFullPnWithEverything 1, then config_reset.
void initMeasurementConfiguration(DeviceRecord* device);
// Fills the Automeasure_ slots of the settings and, through
// pn_measure_registerEngineFunctions, the engine's start, stop, wait and
// result slots.
void registerAutomeasureFunctions();
// *RST's settings reset (slot Automeasure_config_reset): stops a running
// measurement first; a stop that fails answers its error and keeps the
// settings. Else config_reset's answer.
int32_t pn_measure_resetConfiguration(DeviceRecord* device);
// Starts the thread once; later calls answer 0 and do nothing.
int32_t startMeasurementThread(DeviceRecord* device);

// INIT: snapshot of the settings, running set, start signal given. 0, or
// SCPI_ERROR_EXECUTION (nothing marked) when the measurement thread did not
// start.
int32_t pn_measure_startMeasurement(DeviceRecord* device);
// Tests: 0 stands for a thread whose creation failed, 1 puts it back.
void pn_measure_setThreadStarted(int32_t started);
// ABORt: raises the stop request (frame/tqstop.h) and returns 0 once no run
// is in progress (at once when idle); a run stopped so reports
// SCPI_ERROR_DATA_STALE at the next wait. The
// caller holds the device access lock, so the wait is bounded: a run that
// has not ended after the stop time (pn_measure_setStopWaitMs) keeps its stop
// request, ends at its next check, and the stop answers SCPI_ERROR_EXECUTION.
int32_t pn_measure_stopMeasurement(DeviceRecord* device);
// The stop time in ms (default 20,000; tests shorten it).
void pn_measure_setStopWaitMs(int32_t ms);
int32_t pn_measure_triggerPreliminaryResult(DeviceRecord* device);
// Frequency search for SENSe:FREQuency:EXECute, a run stopped first: 0,
// SCPI_ERROR_EXECUTION, or the stop's error.
int32_t pn_measure_execfrequencySearch(DeviceRecord* device);
// SENSe:PN:REFerences<n>:SENS:EXECute: -224 unless the PN settings are
// selected and the reference is external; else a run is stopped first (its
// error answered) and the references' sensitivities measured
// (measureSensitivity, pn_measure_sequence.h).
int32_t pn_measure_measureSensitivity(DeviceRecord* device);
// Waits until a run publishes more averages, fails or ends; idle: at once.
// Answers the stored error code (0 when none) and clears it. noTrigger 0
// asks the run for a preliminary result once `averages` are done. Ends when
// the run ends, so it never outlives the run.
int32_t pn_measure_waitForMeasurement(DeviceRecord* device, int32_t noTrigger, int32_t averages);
// The same; after timeoutMs milliseconds ATE_ERROR_TIMEOUT (the run goes on).
int32_t pn_measure_timedWaitForMeasurement(DeviceRecord* device, int32_t noTrigger, int32_t averages,
                                           int32_t timeoutMs);

// Result blocks: copy at most `capacity` floats; answer 4 * floats copied.
int32_t pn_measure_getSpectrumData(DeviceRecord* device, float* out, uint32_t capacity);
int32_t pn_measure_getSpectrumFreq(DeviceRecord* device, float* out, uint32_t capacity);
int32_t pn_measure_getSpurData(DeviceRecord* device, float* out, uint32_t capacity);
int32_t pn_measure_getSpurFreq(DeviceRecord* device, float* out, uint32_t capacity);
// ---- values derived from the published trace ----
// CALC:PN:TRAC:SPOT?, FUNC:INT? and FUNC:JITT? answer a value only where the
// trace holds one; otherwise the status value (-1.0; 0.0 for the spot on a
// one-point trace) and a reason that pn_measure_takeDerivedError hands to the
// command: SCPI_ERROR_DATA_STALE without a trace; SCPI_ERROR_DATA_OUT_OF_RANGE
// for a spot offset outside the trace's first .. last offset, or a function
// range that the trace does not wholly cover (a partly covered range is
// refused, never clipped: an integral over less than the range asked for
// would read as that range's) or that holds no complete segment.

// Trace value (dBc/Hz) at the spot offset of configPN, linearly interpolated.
double pn_measure_getSpotSpectrumData(DeviceRecord* device);
// -1.0 outside the trace or with no trace; 0.0 for a one-point trace.
double pn_measure_spotValue(const float* offsets, const float* trace, int32_t n, double spotHz);  // pure
// Integral (dBc) and jitter (s) of the published trace over configPN's
// function range (pn_measure_statistics), under the data lock.
double pn_measure_getRangeIntegral(DeviceRecord* device);
double pn_measure_getRangeJitter(DeviceRecord* device);
// 0 when [start, end] lies inside the trace's offsets and holds at least one
// complete segment (bounds in whole hertz, as the statistics take them);
// else the reason above. Pure.
int32_t pn_measure_rangeCovered(const float* offsets, int32_t n, double start, double end);
// The reason the last derived value was refused (0: none), cleared by the
// call. The command executor reads it right after the value.
int32_t pn_measure_takeDerivedError();
double pn_measure_getSpotSpectrumFreq(DeviceRecord* device);
int32_t pn_measure_getPreliminaryAverageCount(DeviceRecord* device);
// Duration of the last completed run, ms (truncated).
int32_t pn_measure_getLastTimeMs(DeviceRecord* device);
// With measureFullPnWithEverything: 0 locked, -1 not; else the spot-noise
// status (Device_getPreparePnMeasStatus).
int32_t pn_measure_getMeasStatus(DeviceRecord* device);
// The DUT frequency of the PN settings; null when none has been found.
const tq_freq* pn_measure_measureDutFrequency(DeviceRecord* device);
