/*
 * Passes measurement requests from calling threads to one worker thread and gives the published
 * results back to callers. A start copies the settings and stages into startSettings, sets running
 * and raises startSignal; the worker takes its own copy, measures without holding dataLock, then
 * clears running and wakes the sleepers. Stops and waits sleep on the same condition variable, so
 * each rechecks its own condition after a wake-up. Result queries hold dataLock while they copy or
 * calculate, and the derived values leave their refusal reason in derivedError for a separate
 * call. Callers reach most of this through function slots, so registration has to come before
 * their use.
 */
#include "measurement/pn_measure.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config_options.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "frame/tqtypes.h"
#include "measurement/pn_measure_results.h"
#include "measurement/pn_measure_sequence.h"
#include "measurement/pn_measure_stats.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "measurement/pn_measure_tqpn3000_run.h"

namespace {

// Everything below is guarded by meas_data.dataLock.
std::condition_variable& changed = pn_measure_changed();
// A flag rather than a bare notification, so a start given before the thread reaches its wait is
// not lost.
bool startSignal = false;
PnRunSettings startSettings;
bool threadStarted = false;
pthread_t measurementThread;
// Storage behind the pointer that pn_measure_measureDutFrequency returns; the next successful call
// overwrites it.
tq_freq dutFrequency;

constexpr int32_t kThreadStack = 16384;
// Atomic because pn_measure_setStopWaitMs writes it without taking dataLock.
std::atomic<int32_t> stopWaitMs{20000};
// Why the last derived value was refused (pn_measure_takeDerivedError).
std::atomic<int32_t> derivedError{0};

// Serves one start per pass and has no way out of the loop, so the device passed at thread
// creation must stay valid as long as the thread runs.
void* pn_measure_handler(void* argument) {
  DeviceRecord* device = static_cast<DeviceRecord*>(argument);
  PnRunSettings run;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(meas_data.dataLock);
      // The wait gives up dataLock while asleep, and the predicate sends the thread back to sleep
      // on wake-ups meant for stops or waits.
      changed.wait(lock, [] { return startSignal; });
      startSignal = false;
      // With its own copy the run needs no lock on startSettings while it measures.
      run = startSettings;
    }
    int32_t result;
    {
      // Taken before dataLock and held until running is cleared; code that needs both locks must
      // take them in this order or risk a deadlock.
      std::lock_guard<std::mutex> runLock(meas_data.runLock);
      {
        // The inner scope ends this object's life before tqstop_takeStopped is asked below.
        const TqStopRun stop;
        result = measureFull(device, run);
      }
      // The next wait reports the stopped run.
      if (tqstop_takeStopped() != 0) result = pn_measure_storeError(SCPI_ERROR_DATA_STALE);
      std::lock_guard<std::mutex> lock(meas_data.dataLock);
      // Cleared only after a stopped run has stored its error, so a waiter woken by the end of the
      // run finds the code already there.
      meas_data.running = 0;
    }
    // Both locks are released by now, so woken threads can go on at once; notify_all because a
    // stop and several waits may be asleep together.
    changed.notify_all();
    printd("---> measureFull has finished with error code (%d).\n", static_cast<int>(result));
  }
  return nullptr;
}

// Shared by both waits; deadline null: untimed.
int32_t waitForMeasurement(int32_t noTrigger, int32_t averages, const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock<std::mutex> lock(meas_data.dataLock);
  if (meas_data.running != 0) {
    // Averages published before the call do not satisfy it: with 3 already published, the wait
    // needs a fourth, an error or the end of the run.
    const int32_t base = meas_data.averagesPublished;
    if (noTrigger == 0) {
      // Set under the same hold of dataLock that read base, so no average can slip in between the
      // two. With noTrigger set, the earlier trigger and averagesWanted stay as they are.
      meas_data.preliminaryTrigger = 1;
      meas_data.averagesWanted = averages;
      printd("---> TRIGGER SET\n");
    }
    // An error stored before the call ends the wait immediately, since the predicate is tested
    // before the first sleep.
    const auto done = [base] {
      return meas_data.averagesPublished > base || meas_data.errorCode != 0 || meas_data.running == 0;
    };
    if (deadline == nullptr) {
      changed.wait(lock, done);
    } else if (!changed.wait_until(lock, *deadline, done)) {
      // wait_until answers the predicate's final value, so this branch is reached only while the
      // run goes on with no new average and no error; a result arriving just at the deadline still
      // counts.
      meas_data.errorCode = 0;
      return ATE_ERROR_TIMEOUT;
    }
  }
  // The code is handed out once: the first caller to get here takes it, even when idle, and the
  // next reads 0 unless another error has been stored.
  const int32_t code = meas_data.errorCode;
  meas_data.errorCode = 0;
  return code;
}

// Callers hold dataLock. The test for count <= 0 comes before the unsigned comparison, where a
// negative count would turn into a huge one. Excess values are dropped silently: a count of 500
// with a capacity of 200 copies 200 floats and answers 800, the bytes written.
int32_t copyBlock(const float* source, int32_t count, float* out, uint32_t capacity) {
  if (out == nullptr || count <= 0) return 0;
  const uint32_t n = static_cast<uint32_t>(count) < capacity ? static_cast<uint32_t>(count) : capacity;
  std::memcpy(out, source, n * sizeof(float));
  return static_cast<int32_t>(n * sizeof(float));
}

}  // namespace

// ---- start-up ----

void pn_measure_registerDeviceFunctions() {
  // Every family searches the DUT the same way.
  Device_measureDutFrequency = pn_measure_tqpn3000_measureDutFrequency;
}

int32_t pn_measure_init(DeviceRecord* device) {
  pn_measure_registerDeviceFunctions();
  // The device hands the software measurement's record out (Device_getPnMeasurePtr).
  if (device != nullptr) device->pnMeasure = &meas3000_data;
  // Slots and settings are in place before the thread that works with them exists.
  initMeasurementConfiguration(device);
  // The result is kept rather than returned here, so the family's own initialisation still runs
  // when thread creation fails.
  const int32_t r = startMeasurementThread(device);
  if (device_config_isTQPN3000Family() != 0) pn_measure_tqpn3000_init(device);
  return r;
}

int32_t startMeasurementThread(DeviceRecord* device) {
  // The new thread's first step is to take dataLock, so it cannot go on until threadStarted has
  // been written.
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  if (threadStarted) return 0;
  printd("Init measurement thread\n");
  const int32_t r = tqstuffPthreadCreate(&measurementThread, pn_measure_handler, device, kThreadStack);
  // A failed creation leaves this false, so a later call tries again and starts are refused in the
  // meantime.
  threadStarted = r == 0;
  return r;
}

void initMeasurementConfiguration(DeviceRecord* device) {
  registerAutomeasureFunctions();
  measureFullPnWithEverything = 1;
  // Calls config_reset directly, not the slot's pn_measure_resetConfiguration, so it does not stop
  // a run; it belongs before the first start.
  config_reset(device);
}

void registerAutomeasureFunctions() {
// Pasting one name into both sides keeps slot and function paired: AM_CONFIG(setKphi) becomes
// Automeasure_config_setKphi = config_setKphi.
#define AM_CONFIG(name) Automeasure_config_##name = config_##name
  AM_CONFIG(selectConfiguration);
  AM_CONFIG(resetDetectFlags);
  AM_CONFIG(setOffsetMin);
  AM_CONFIG(setOffsetMax);
  AM_CONFIG(getOffsetMin);
  AM_CONFIG(getMinOffsetMin);
  AM_CONFIG(getMaxOffsetMin);
  AM_CONFIG(getOffsetMax);
  AM_CONFIG(getMinOffsetMax);
  AM_CONFIG(getMaxOffsetMax);
  AM_CONFIG(setIterations);
  AM_CONFIG(getIterations);
  AM_CONFIG(getMinIterations);
  AM_CONFIG(getMaxIterations);
  AM_CONFIG(setPointsPerDecade);
  AM_CONFIG(getPointsPerDecade);
  AM_CONFIG(getMinPointsPerDecade);
  AM_CONFIG(getMaxPointsPerDecade);
  AM_CONFIG(setLoopBandwidth);
  AM_CONFIG(getLoopBandwidth);
  AM_CONFIG(getMinLoopBandwidth);
  AM_CONFIG(getMaxLoopBandwidth);
  AM_CONFIG(enableAutoLoopBW);
  AM_CONFIG(disableAutoLoopBW);
  AM_CONFIG(isAutoLoopBW);
  AM_CONFIG(setKphi);
  AM_CONFIG(getKphi);
  AM_CONFIG(getMinKphi);
  AM_CONFIG(getMaxKphi);
  AM_CONFIG(enableAutoKphi);
  AM_CONFIG(disableAutoKphi);
  AM_CONFIG(isAutoKphi);
  AM_CONFIG(setIFgain);
  AM_CONFIG(getIFgain);
  AM_CONFIG(getMinIFgain);
  AM_CONFIG(getMaxIFgain);
  AM_CONFIG(enableAutoIFgain);
  AM_CONFIG(disableAutoIFgain);
  AM_CONFIG(isAutoIFgain);
  AM_CONFIG(setRedoFrequency);
  AM_CONFIG(getRedoFrequency);
  AM_CONFIG(setRedoAttenuation);
  AM_CONFIG(getRedoAttenuation);
  AM_CONFIG(setRedoKphi);
  AM_CONFIG(getRedoKphi);
  AM_CONFIG(setRedoIFgain);
  AM_CONFIG(getRedoIFgain);
  AM_CONFIG(setAttenuation);
  AM_CONFIG(getAttenuation);
  AM_CONFIG(getMinAttenuation);
  AM_CONFIG(getMaxAttenuation);
  AM_CONFIG(enableAutoAttenuation);
  AM_CONFIG(disableAutoAttenuation);
  AM_CONFIG(isAutoAttenuation);
  AM_CONFIG(setMeasurementMode);
  AM_CONFIG(setFrequency);
  AM_CONFIG(getFrequency);
  AM_CONFIG(getFrequencyRaw);
  AM_CONFIG(getMinFrequency);
  AM_CONFIG(getMaxFrequency);
  AM_CONFIG(setPower);
  AM_CONFIG(getPower);
  AM_CONFIG(getPowerRaw);
  AM_CONFIG(getMinPower);
  AM_CONFIG(getMaxPower);
  AM_CONFIG(setSpotFrequency);
  AM_CONFIG(getSpotFrequency);
  AM_CONFIG(getMinSpotFrequency);
  AM_CONFIG(getMaxSpotFrequency);
  AM_CONFIG(enableAutoFrequency);
  AM_CONFIG(disableAutoFrequency);
  AM_CONFIG(isAutoFrequency);
  AM_CONFIG(setMeasurementMethod);
  AM_CONFIG(setReference);
  AM_CONFIG(setReferenceVoltage);
  AM_CONFIG(setReferenceSens);
#undef AM_CONFIG
  // Written out because these names do not follow the macro's pattern.
  Automeasure_setSpurThreshold = config_setSpurThreshold;
  Automeasure_getSpurThreshold = config_getSpurThreshold;
  Automeasure_getMinSpurThreshold = config_getMinSpurThreshold;
  Automeasure_getMaxSpurThreshold = config_getMaxSpurThreshold;
  Automeasure_enableSpurOmission = config_enableSpurOmission;
  Automeasure_disableSpurOmission = config_disableSpurOmission;
  Automeasure_setFunctionRange = config_setFunctionRange;
  Automeasure_isSpurOmissionEnabled = isSpurOmissionEnabled;
  // The reset stops a running measurement first.
  Automeasure_config_reset = pn_measure_resetConfiguration;
  // The statistics of the published trace, then the engine's start, stop,
  // wait and result slots.
  Automeasure_getFunctionIntegral = pn_measure_getRangeIntegral;
  Automeasure_getFunctionJitter = pn_measure_getRangeJitter;
  pn_measure_registerEngineFunctions();
}

int32_t pn_measure_resetConfiguration(DeviceRecord* device) {
  // A running measurement ends before its records go back to the defaults.
  if (const int32_t r = pn_measure_stopMeasurement(device)) return r;
  return config_reset(device);
}

void pn_measure_registerEngineFunctions() {
  Device_initImmediate = pn_measure_startMeasurement;
  // Shares its function with Device_initImmediate, so outside the TQPN3000 family a second call
  // through either slot during a run answers 0 and changes nothing.
  Automeasure_preparePnMeas = pn_measure_startMeasurement;
  Device_abort = pn_measure_stopMeasurement;
  Automeasure_triggerPreliminaryResult = pn_measure_triggerPreliminaryResult;
  Automeasure_waitForMeasurement = pn_measure_waitForMeasurement;
  Automeasure_timedWaitForMeasurement = pn_measure_timedWaitForMeasurement;
  Automeasure_getPnSpectrumData = pn_measure_getSpectrumData;
  Automeasure_getPnSpectrumFreq = pn_measure_getSpectrumFreq;
  Automeasure_getSpurData = pn_measure_getSpurData;
  Automeasure_getSpurFreq = pn_measure_getSpurFreq;
  Automeasure_getPnSpotSpectrumData = pn_measure_getSpotSpectrumData;
  Automeasure_getPnSpotSpectrumFreq = pn_measure_getSpotSpectrumFreq;
  Automeasure_getPreliminaryAverageCount = pn_measure_getPreliminaryAverageCount;
  Automeasure_getLastMeasurementTimeMs = pn_measure_getLastTimeMs;
  Automeasure_getPreparePnMeasStatus = pn_measure_getMeasStatus;
  Automeasure_config_searchForDUT = pn_measure_execfrequencySearch;
  Automeasure_execSensitivity = pn_measure_measureSensitivity;
  Automeasure_plotTimeData = pn_measure_plotTimeData;
}

// ---- run control ----

int32_t pn_measure_startMeasurement(DeviceRecord* device) {
  // The family's software measurement runs to its end in the caller.
  if (device_config_isTQPN3000Family() != 0) return pn_measure_tqpn3000_startMeasurement(device);
  {
    // The idle check and the marking of the run share one hold of the lock, so two simultaneous
    // starts cannot both find the engine idle.
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    if (meas_data.running != 0) return 0;
    // Without its thread a run marked here would never end, nor its waits.
    if (!threadStarted) return SCPI_ERROR_EXECUTION;
    {
      std::lock_guard<std::mutex> settings(configLock);
      startSettings.config = configPN;
    }
    startSettings.stages = meas_data.stages;
    // A stop that timed out leaves this request at 1, and it must not carry over into the new run.
    meas_data.stopRequest.store(0);
    // The average and spur counts restart, but points and the trace are left alone, so spectrum
    // queries still answer the previous trace until the run replaces it.
    meas_data.averagesPublished = 0;
    meas_data.spurCount = 0;
    meas_data.errorCode = 0;
    meas_data.running = 1;
    startSignal = true;
  }
  changed.notify_all();
  return 0;
}

void pn_measure_setThreadStarted(int32_t started) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  // Changes only the flag; no thread is created or ended.
  threadStarted = started != 0;
}

void pn_measure_setStopWaitMs(int32_t ms) { stopWaitMs.store(ms); }

int32_t pn_measure_stopMeasurement(DeviceRecord*) {
  std::unique_lock<std::mutex> lock(meas_data.dataLock);
  // An idle stop raises neither request, so nothing is left behind to end the next run.
  if (meas_data.running == 0) return 0;
  printd("Stopping measurement\n");
  meas_data.stopRequest.store(1);
  tqstop_request();
  if (threadStarted) {
    // The wait releases dataLock, which the measurement thread needs in order to clear running;
    // holding it throughout would make each stop of a run time out.
    if (!changed.wait_for(lock, std::chrono::milliseconds(stopWaitMs.load()),
                          [] { return meas_data.running == 0; })) {
      printd("Measurement did not stop in time\n");
      return SCPI_ERROR_EXECUTION;
    }
  } else {
    // No thread to run it: the start only marked the run.
    startSignal = false;
    meas_data.running = 0;
  }
  // Reached only once no run is left, so the request is not withdrawn from a run that has yet to
  // see it.
  meas_data.stopRequest.store(0);
  return 0;
}

int32_t pn_measure_measureSensitivity(DeviceRecord* device) {
  {
    std::lock_guard<std::mutex> lock(configLock);
    // Checked before the stop, so a refused request leaves a running measurement undisturbed. The
    // scope also drops configLock before the stop takes dataLock, which keeps the lock order.
    if (selected_config != 0 || configPN.reference != 1) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  }
  // The beats share the boards and the capture settings with a run.
  if (const int32_t r = pn_measure_stopMeasurement(device)) return r;
  PnConfigRecord c;
  {
    std::lock_guard<std::mutex> lock(configLock);
    // Copied after the stop, so the measurement works on the settings as they stand then and holds
    // no lock while it runs.
    c = configPN;
  }
  return measureSensitivity(device, c);
}

int32_t pn_measure_execfrequencySearch(DeviceRecord* device) {
  // The search shares the boards and the capture settings with a run.
  if (const int32_t r = pn_measure_stopMeasurement(device)) return r;
  PnConfigRecord c;
  {
    std::lock_guard<std::mutex> lock(configLock);
    // Set in the shared settings before the copy, so the search sees it and it stays set
    // afterwards.
    configPN.detectFrequency = 1;
    c = configPN;
  }
  return frequencySearch(device, c);
}

int32_t pn_measure_triggerPreliminaryResult(DeviceRecord*) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  // Leaves averagesWanted at its last value and does not look at running, unlike the trigger given
  // by a wait.
  meas_data.preliminaryTrigger = 1;
  printd("---> TRIGGER SET\n");
  return 0;
}

int32_t pn_measure_waitForMeasurement(DeviceRecord*, int32_t noTrigger, int32_t averages) {
  return waitForMeasurement(noTrigger, averages, nullptr);
}

int32_t pn_measure_timedWaitForMeasurement(DeviceRecord*, int32_t noTrigger, int32_t averages, int32_t timeoutMs) {
  // Fixed before dataLock is taken, so time spent getting the lock counts towards the timeout. A
  // zero or negative timeout gives a deadline of now, which still tests the condition once; an
  // idle engine answers its stored code, not a timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  return waitForMeasurement(noTrigger, averages, &deadline);
}

// ---- results ----

int32_t pn_measure_getSpectrumData(DeviceRecord*, float* out, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  return copyBlock(meas_data.trace, meas_data.points, out, capacity);
}

int32_t pn_measure_getSpectrumFreq(DeviceRecord*, float* out, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  // Uses the same count as the spectrum data, so entry i is the offset of trace value i.
  return copyBlock(meas_data.offsets, meas_data.points, out, capacity);
}

int32_t pn_measure_getSpurData(DeviceRecord*, float* out, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  // Answers 0 bytes after a start until the run has stored spurs, because the start zeroes
  // spurCount.
  return copyBlock(meas_data.spurLevels, meas_data.spurCount, out, capacity);
}

int32_t pn_measure_getSpurFreq(DeviceRecord*, float* out, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  return copyBlock(meas_data.spurOffsets, meas_data.spurCount, out, capacity);
}

double pn_measure_spotValue(const float* offsets, const float* trace, int32_t n, double s) {
  // The test of n comes first so that offsets is not read when empty. Offsets are taken to be in
  // ascending order.
  if (n < 1 || s < offsets[0] || s > offsets[n - 1]) return -1.0;
  if (n == 1) return 0.0;
  for (int32_t i = 0; i + 1 < n; ++i) {
    const double lo = offsets[i];
    const double hi = offsets[i + 1];
    if (lo <= s && s <= hi) {
      // Two equal offsets would make the divisor below zero.
      if (hi == lo) return trace[i];
      // Each end is weighted by the distance to the other, linearly in offset rather than its
      // logarithm. Between 100 (-80) and 200 (-100), a spot of 125 gives (75 * -80 + 25 * -100) /
      // 100 = -85.
      return ((hi - s) * trace[i] + (s - lo) * trace[i + 1]) / (hi - lo);
    }
  }
  // A NaN spot gets here: it passes the range test, whose comparisons are both false, and matches
  // no segment.
  return 0.0;
}

double pn_measure_getSpotSpectrumData(DeviceRecord*) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  const double spot = config_load(configPN.spotFrequency);
  const float* offsets = meas_data.offsets;
  const int32_t n = meas_data.points;
  // The reason is worked out apart from the value, since a returned -1.0 or 0.0 could also be a
  // genuine trace level.
  int32_t error = 0;
  if (n < 1) {
    error = SCPI_ERROR_DATA_STALE;
  } else if (n < 2 || !(spot >= offsets[0] && spot <= offsets[n - 1])) {
    error = SCPI_ERROR_DATA_OUT_OF_RANGE;
  }
  // Stored on success too, so a reason left by an earlier query does not attach to this value.
  derivedError.store(error);
  return pn_measure_spotValue(offsets, meas_data.trace, n, spot);
}

int32_t pn_measure_rangeCovered(const float* offsets, int32_t n, double start, double end) {
  if (n < 1) return SCPI_ERROR_DATA_STALE;
  if (n < 2) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  // Whole hertz on both sides lets a range starting at 100 match a trace whose first offset is
  // 100.4.
  const double lo = std::trunc(start), hi = std::trunc(end);
  // Written as a negated condition so that a NaN bound is refused as well.
  if (!(lo >= std::trunc(offsets[0]) && hi <= std::trunc(offsets[n - 1]))) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  // The statistics take the segments with both ends inside [lo, hi].
  int32_t i = 0;
  while (i < n && offsets[i] < lo) ++i;
  // With offsets 100, 200 and 300, the range 120 to 280 stops at i = 1 and is refused because 300
  // lies beyond it; 120 to 300 holds the segment from 200 to 300 and passes.
  return i + 1 < n && offsets[i + 1] <= hi ? 0 : SCPI_ERROR_DATA_OUT_OF_RANGE;
}

namespace {

double rangeStatistic(int32_t mode) {
  // One hold of the lock covers gathering the input, the range check and the calculation, so all
  // three see the same trace.
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  const StatisticsInput in = pn_measure_statisticsInput();
  double value = -1.0;
  int32_t error = pn_measure_rangeCovered(in.offsets, in.n, in.rangeStart, in.rangeEnd);
  if (error == 0) error = pn_measure_statistics(in, mode, &value);
  // Puts the status value back in case the calculation wrote to value before it failed.
  if (error != 0) value = -1.0;
  derivedError.store(error);
  return value;
}

}  // namespace

double pn_measure_getRangeIntegral(DeviceRecord*) { return rangeStatistic(PN_STAT_INTEGRAL); }

double pn_measure_getRangeJitter(DeviceRecord*) { return rangeStatistic(PN_STAT_JITTER); }

// Reading and clearing are one atomic step, so a reason stored at the same moment is not wiped
// unseen.
int32_t pn_measure_takeDerivedError() { return derivedError.exchange(0); }

// Answers the configured offset, whether or not a trace covers it.
double pn_measure_getSpotSpectrumFreq(DeviceRecord*) { return config_load(configPN.spotFrequency); }

int32_t pn_measure_getPreliminaryAverageCount(DeviceRecord*) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  return meas_data.averagesPublished;
}

int32_t pn_measure_getLastTimeMs(DeviceRecord*) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  const double ms = meas_data.duration * 1000.0;
  // The range is tested before the cast because converting an out-of-range double is undefined;
  // NaN fails the test and gives 0. A duration of 1.2345 becomes 1234.
  return ms >= 0.0 && ms < 2147483647.0 ? static_cast<int32_t>(ms) : 0;
}

int32_t pn_measure_getMeasStatus(DeviceRecord* device) {
  if (measureFullPnWithEverything != 0) {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    // The lock state is read under dataLock; the other branch calls the device without holding it.
    return meas_data.locked != 0 ? 0 : -1;
  }
  return Device_getPreparePnMeasStatus(device);
}

const tq_freq* pn_measure_measureDutFrequency(DeviceRecord*) {
  const double f = config_load(configPN.frequency);
  // The negated form turns away NaN along with zero and negative values.
  if (!(f > 0.0)) return nullptr;
  // The cast drops any fraction, so 10.7 is stored as 10.
  dutFrequency = tq_freq{static_cast<int64_t>(f), 0};
  return &dutFrequency;
}
