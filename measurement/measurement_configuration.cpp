/*
 * Holds the settings of the phase-noise and baseband measurements, checks new values and passes
 * those with a hardware effect on to both analog boards. Setters that reach the hardware copy
 * fields in or out under configLock, release it and only then call device hooks or config_staging,
 * because the mutex is not recursive and config_staging takes it again. A new offset limit runs
 * through setOffset to config_staging, where getStaging fills meas_data.stages and the registered
 * sampler hooks receive the result. The config_do functions hand out the detect flags, and the
 * redo modes decide whether a flag is armed again. config_reset calls the setters first and then
 * overwrites the side effects they leave in the records.
 */
#include "measurement/measurement_configuration.h"

#include <cmath>

#include "device/device_fptrs.h"
#include "device/spot_noise.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqtypes.h"

// Static storage, so both records start as zeros. config_reset fills in the PN defaults, but it
// does not set frequencyRaw, points, spotFrequency, spurOmission or spurThreshold, nor any field
// of configBB.
PnConfigRecord configPN;
BbConfigRecord configBB;
int32_t selected_config = 0;
uint32_t measurement_mode = 0;
uint32_t measureFullPnWithEverything = 1;
std::mutex configLock;

namespace {

using Guard = std::lock_guard<std::mutex>;

constexpr int32_t kIllegal = SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;

bool pnSelected() { return selected_config == 0; }
bool bbSelected() { return selected_config == 1; }

// Runs op on board B, then on board A, leaving channel A selected.
template <class Op>
void bothBoards(DeviceRecord* device, Op op) {
  // Callers must have released configLock, as op calls device hooks. Values that op needs are
  // therefore captured as local copies beforehand.
  Device_selectPhaseNoiseAlgBoardB(device);
  op();
  Device_selectPhaseNoiseAlgBoardA(device);
  op();
}

// The PN flag when the PN record is selected; -224 otherwise.
int32_t setPnFlag(uint32_t& flag, uint32_t value) {
  // The reference is bound before the lock is taken; the selection test and the store share one
  // lock, so a refused call leaves the flag untouched.
  Guard g(configLock);
  if (!pnSelected()) return kIllegal;
  flag = value;
  return 0;
}
int32_t pnFlag(const uint32_t& flag) {
  Guard g(configLock);
  return pnSelected() ? static_cast<int32_t>(flag) : 0;
}
// 3 lies outside the redo modes 0 to 2, so a caller can tell an invalid selection from ALWays,
// which is 0.
uint32_t pnRedo(const uint32_t& mode) {
  Guard g(configLock);
  return pnSelected() ? mode : 3u;
}

bool inRange(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN

// Reads and rearms under one lock, so a config_resetDetectFlags from another thread cannot fall in
// between and get lost. With ALWays the flag is 1 again after each call. With ONCe or NEVer a 1 is
// handed out a single time and later calls get 0, until config_resetDetectFlags arms the ONCe
// items again.
uint32_t takeDetectFlag(uint32_t& flag, const uint32_t& redo) {
  Guard g(configLock);
  const uint32_t now = flag;
  flag = redo == CONFIG_REDO_ALWAYS ? 1u : 0u;
  return now;
}

// The limits are tested on the double before the cast, because converting a double outside the
// range of T is undefined behaviour. A value inside the limits is truncated toward zero.
template <class T>
T clampTo(double v, T lo, T hi) {
  if (!(v >= static_cast<double>(lo))) return lo;  // NaN included
  if (v > static_cast<double>(hi)) return hi;
  return static_cast<T>(v);
}

}  // namespace

// ---- stages ----

void getStaging(double f, StagingTable* out) {
  // Index 0 is the highest offset range and the index grows toward lower offsets. All
  // PN_STAGES_MAX entries are written to the result; those from index stages upward are merely not
  // counted as in use.
  double lower[PN_STAGES_MAX] = {1e6, 1e5, 1e4, 1e3, 100, 10, 1, 0.1};
  double upper[PN_STAGES_MAX] = {5e7, 1e6, 1e5, 1e4, 1e3, 100, 10, 5};
  int32_t stages, pivot;
  if (f < 5.0) {
    stages = 8, pivot = 7;
  } else if (f == 5.0) {
    stages = 7, pivot = 6;
  } else if (f <= 50.0) {
    stages = 6, pivot = 5;
  } else if (f <= 500.0) {
    stages = 5, pivot = 4;
  } else if (f <= 5000.0) {
    stages = 4, pivot = 3;
  } else {
    stages = 3, pivot = 2;
  }
  // Each stage but the lowest spans half a decade more upward: 5 x 10^k.
  for (int32_t j = pivot - 1; j >= 0; --j) {
    // Reached only with pivot 7, that is below 5 Hz. The edge between stages 6 and 7 lies at 5 Hz
    // there, not half a decade higher, and the block after the loop writes both stages explicitly.
    if (j == 6) continue;
    // With f = 10 (pivot 5) the first step turns upper[5] from 100 into 500 and sets lower[4] to
    // 500; the last one sets upper[1] and lower[0] to 5e6. Neighbouring stages so share an edge,
    // without gap or overlap.
    upper[j + 1] *= 5.0;
    lower[j] = upper[j + 1];
  }
  if (f < 5.0) {
    lower[6] = 5.0, upper[6] = 50.0, lower[7] = 1.0, upper[7] = 5.0;
    // The lowest edge moves in fixed steps instead of following f: 0.7 Hz gives 0.5, 0.3 Hz gives
    // 0.1, and exactly 0.5 Hz keeps 0.5.
    if (f < 1.0) lower[7] = 0.5;
    if (f < 0.5) lower[7] = 0.1;
  }
  for (int32_t i = 0; i < PN_STAGES_MAX; ++i) {
    out->lower[i] = lower[i];
    out->upper[i] = upper[i];
    out->segmentLength[i] = 512;
  }
  // n is the correlation count of stage 0 before clamping: 10 to the power of pivot, but held at
  // 10^6 for 8 stages. With f = 10 it is 100000.
  int64_t n = 1;
  for (int32_t k = 0; k < (stages == 8 ? 6 : pivot); ++k) n *= 10;
  // The lowest stages of the exact short ranges take longer segments.
  if (f == 0.1) {
    out->segmentLength[7] = 4096, n *= 8;
  } else if (f == 0.5) {
    out->segmentLength[7] = 2048, n *= 4;
  } else if (f == 1.0) {
    out->segmentLength[7] = 1024, n *= 2;
  } else if (f == 5.0) {
    out->segmentLength[6] = 256, out->segmentLength[7] = 256, n /= 2;
  }
  const double nd = static_cast<double>(n);
  // Each stage down to 5 gets a tenth of the count above it. With f = 10 the table reads 100000,
  // 10000, 1000, 100, 10, 1, 1, 1. With f = 0.1, n is 8000000, so stages 0 and 1 are both cut to
  // 500000 and stage 2 gets 80000. The lower limit keeps one correlation where the quotient falls
  // below 1, as in stage 4 for f = 1000.
  out->correlations[0] = clampTo<int32_t>(nd, 1, 500000);
  out->correlations[1] = clampTo<int32_t>(std::trunc(nd / 10.0), 1, 500000);
  double scale = 100.0;
  for (int32_t k = 2; k <= 5; ++k, scale *= 10.0)
    out->correlations[k] = clampTo<int32_t>(std::trunc(nd / scale), 1, 100000);
  // 4096 samples in stage 7 against 512 here give 8 * 3 - 2 = 22 correlations, 2048 give 10, 1024
  // give 4 and equal lengths give 1. The first operand is cast to double so that the ratio is not
  // an integer division.
  out->correlations[6] = clampTo<int32_t>(
      static_cast<double>(out->segmentLength[7]) / out->segmentLength[6] * 3.0 - 2.0, 1, 100000);
  out->correlations[7] = 1;
  out->stages = stages;
}

int32_t config_staging(DeviceRecord* device) {
  StagingTable& t = meas_data.stages;
  uint32_t method;
  {
    // The lock covers the reading of configPN and the computation only; the hooks below run
    // without it. The offset minimum is that of the PN record, whichever record is selected.
    Guard g(configLock);
    getStaging(configPN.offsetMin, &t);
    method = configPN.method;
  }
  // The sampler's own stage control exists only on some units; the table is
  // what the engine uses.
  if (device_hookRegistered(Device_setFdStages)) Device_setFdStages(device, static_cast<uint32_t>(t.stages));
  // Only the stages in use are sent, from index 0 up to the stage count.
  if (device_hookRegistered(Device_setFdCorrelations))
    for (int32_t i = 0; i < t.stages; ++i) Device_setFdCorrelations(device, i, static_cast<uint32_t>(t.correlations[i]));
  // Stages 6 and 7 are the ones whose segment length getStaging can change from 512, so only these
  // two are passed on, also when fewer stages are in use.
  if (device_hookRegistered(Device_setFdSamplesCount)) {
    Device_setFdSamplesCount(device, 6, static_cast<uint32_t>(t.segmentLength[6]));
    Device_setFdSamplesCount(device, 7, static_cast<uint32_t>(t.segmentLength[7]));
  }
  // Any method other than CROSS selects channel A alone, so methods 0 and 1 are the same to the
  // sampler here.
  if (method == CONFIG_METHOD_CROSS) {
    if (device_hookRegistered(Device_setFdChannelCrosscorrelation)) Device_setFdChannelCrosscorrelation(device);
  } else if (device_hookRegistered(Device_setFdChannelAOnly)) {
    Device_setFdChannelAOnly(device);
  }
  return 0;
}

int32_t config_pointCount(uint32_t pointsPerDecade, int32_t stages) {
  // The product is formed in 64 bits, so it cannot overflow before the limit is applied. 250
  // points per decade over 6 stages ask for 1501 points; zero or negative stages give 1.
  const int64_t n = static_cast<int64_t>(pointsPerDecade) * (stages > 0 ? stages : 0) + 1;
  return n > PN_POINTS_MAX ? PN_POINTS_MAX : static_cast<int32_t>(n);
}

// ---- accessors by selection ----

int32_t config_selectConfiguration(DeviceRecord*, int32_t n) {
  // Any number is accepted. With 2, for example, the accessors that test the selection refuse or
  // answer their markers, while config_isAutoAttenuation and config_isAutoFrequency go on reading
  // the PN record.
  selected_config = n;
  return 0;
}

int32_t config_setSpurThreshold(DeviceRecord*, double dB) {
  Guard g(configLock);
  if (pnSelected()) {
    configPN.spurThreshold = dB;
  } else if (bbSelected()) {
    configBB.spurThreshold = dB;
  } else {
    return kIllegal;
  }
  return 0;
}
double config_getSpurThreshold(DeviceRecord*) {
  Guard g(configLock);
  return pnSelected() ? configPN.spurThreshold : bbSelected() ? configBB.spurThreshold : -1.0;
}
double config_getMinSpurThreshold(DeviceRecord*) { return CONFIG_SPUR_THRESHOLD_MIN; }
double config_getMaxSpurThreshold(DeviceRecord*) { return CONFIG_SPUR_THRESHOLD_MAX; }

int32_t config_setPointsPerDecade(DeviceRecord*, int32_t points) {
  if (points < PN_POINTS_PER_DECADE_MIN || points > PN_POINTS_PER_DECADE_MAX) return kIllegal;
  Guard g(configLock);
  if (pnSelected()) {
    configPN.pointsPerDecade = static_cast<uint32_t>(points);
  } else if (bbSelected()) {
    configBB.pointsPerDecade = static_cast<uint32_t>(points);
  } else {
    return kIllegal;
  }
  return 0;
}
int32_t config_getPointsPerDecade(DeviceRecord*) {
  Guard g(configLock);
  return pnSelected()   ? static_cast<int32_t>(configPN.pointsPerDecade)
         : bbSelected() ? static_cast<int32_t>(configBB.pointsPerDecade)
                        : -1;
}
int32_t config_getMinPointsPerDecade(DeviceRecord*) { return PN_POINTS_PER_DECADE_MIN; }
int32_t config_getMaxPointsPerDecade(DeviceRecord*) { return PN_POINTS_PER_DECADE_MAX; }

int32_t config_setIterations(DeviceRecord*, int32_t iterations) {
  Guard g(configLock);
  if (pnSelected()) {
    configPN.iterations = static_cast<uint32_t>(iterations);
  } else if (bbSelected()) {
    configBB.iterations = static_cast<uint32_t>(iterations);
  } else {
    return kIllegal;
  }
  return 0;
}
int32_t config_getIterations(DeviceRecord*) {
  Guard g(configLock);
  return pnSelected()   ? static_cast<int32_t>(configPN.iterations)
         : bbSelected() ? static_cast<int32_t>(configBB.iterations)
                        : -1;
}
int32_t config_getMinIterations(DeviceRecord*) { return CONFIG_ITERATIONS_MIN; }
int32_t config_getMaxIterations(DeviceRecord*) { return CONFIG_ITERATIONS_MAX; }

namespace {
// An offset outside the limits would give stages and a log-spaced trace that
// the arrays and the logarithms cannot take.
int32_t setOffset(DeviceRecord* device, double hz, double PnConfigRecord::*pn, double BbConfigRecord::*bb) {
  // NaN fails this test too, so it never reaches getStaging, where each comparison with it would
  // be false.
  if (!inRange(hz, CONFIG_FREQUENCY_OFFSET_MIN, CONFIG_FREQUENCY_OFFSET_MAX)) return kIllegal;
  {
    Guard g(configLock);
    if (pnSelected()) {
      // The member pointers let the minimum and the maximum share this function; the caller names
      // the matching field of each record.
      configPN.*pn = hz;
    } else if (bbSelected()) {
      configBB.*bb = hz;
    } else {
      return kIllegal;
    }
  }
  // Called after the block has released configLock, since config_staging locks it again. It
  // recomputes the table from configPN.offsetMin, whichever field was just stored.
  return config_staging(device);
}
}  // namespace

int32_t config_setOffsetMin(DeviceRecord* device, double hz) {
  return setOffset(device, hz, &PnConfigRecord::offsetMin, &BbConfigRecord::offsetMin);
}
int32_t config_setOffsetMax(DeviceRecord* device, double hz) {
  return setOffset(device, hz, &PnConfigRecord::offsetMax, &BbConfigRecord::offsetMax);
}
double config_getOffsetMin(DeviceRecord*) {
  Guard g(configLock);
  return pnSelected() ? configPN.offsetMin : bbSelected() ? configBB.offsetMin : -224.0;
}
double config_getOffsetMax(DeviceRecord*) {
  Guard g(configLock);
  return pnSelected() ? configPN.offsetMax : bbSelected() ? configBB.offsetMax : -1.0;
}
double config_getMinOffsetMin(DeviceRecord*) { return CONFIG_FREQUENCY_OFFSET_MIN; }
double config_getMaxOffsetMin(DeviceRecord*) { return CONFIG_FREQUENCY_OFFSET_MAX; }
double config_getMinOffsetMax(DeviceRecord*) { return CONFIG_FREQUENCY_OFFSET_MIN; }
double config_getMaxOffsetMax(DeviceRecord*) { return CONFIG_FREQUENCY_OFFSET_MAX; }

int32_t config_setSpotFrequency(DeviceRecord* device, double hz) {
  {
    Guard g(configLock);
    // Tested before the hook, so that an invalid selection does not retune the spot measurement.
    if (!pnSelected() && !bbSelected()) return kIllegal;
  }
  // An offset the spot measurement cannot apply is not stored either: the
  // setting would read back what the next reading is not taken at.
  if (device_hookRegistered(Device_setSpotFreq)) {
    tq_freq f;
    double2tqfreq(&hz, &f);
    const int32_t applied = Device_setSpotFreq(device, &f);
    // Only a negative answer counts as a refusal; it is handed to the caller unchanged and the
    // record keeps its old frequency.
    if (applied < 0) return applied;
  }
  // The lock was given up for the hook call, so the selection is evaluated again together with the
  // store.
  Guard g(configLock);
  if (pnSelected()) {
    configPN.spotFrequency = hz;
  } else if (bbSelected()) {
    configBB.spotFrequency = hz;
  } else {
    return kIllegal;
  }
  return 0;
}
double config_getSpotFrequency(DeviceRecord*) {
  Guard g(configLock);
  return pnSelected() ? configPN.spotFrequency : bbSelected() ? configBB.spotFrequency : -224.0;
}
double config_getMinSpotFrequency(DeviceRecord*) { return CONFIG_FREQUENCY_OFFSET_MIN; }
double config_getMaxSpotFrequency(DeviceRecord*) { return CONFIG_FREQUENCY_OFFSET_MAX; }

int32_t config_setLoopBandwidth(DeviceRecord*, double hz) {
  Guard g(configLock);
  if (!pnSelected()) return kIllegal;
  // Both fields change under one lock, so the measurement thread cannot copy the new bandwidth
  // with the automatic mode still on.
  configPN.loopBandwidth = hz;
  configPN.autoLoopBandwidth = 0;
  return 0;
}
double config_getLoopBandwidth(DeviceRecord*) {
  Guard g(configLock);
  return pnSelected() ? configPN.loopBandwidth : -1.0;
}
double config_getMinLoopBandwidth(DeviceRecord*) { return CONFIG_LOOP_BANDWIDTH_MIN; }
double config_getMaxLoopBandwidth(DeviceRecord*) { return CONFIG_LOOP_BANDWIDTH_MAX; }

int32_t config_enableSpurOmission(DeviceRecord*) { return setPnFlag(configPN.spurOmission, 1); }
int32_t config_disableSpurOmission(DeviceRecord*) { return setPnFlag(configPN.spurOmission, 0); }
int32_t isSpurOmissionEnabled(DeviceRecord*) { return pnFlag(configPN.spurOmission); }
int32_t config_enableAutoLoopBW(DeviceRecord*) { return setPnFlag(configPN.autoLoopBandwidth, 1); }
int32_t config_disableAutoLoopBW(DeviceRecord*) { return setPnFlag(configPN.autoLoopBandwidth, 0); }
int32_t config_isAutoLoopBW(DeviceRecord*) { return pnFlag(configPN.autoLoopBandwidth); }
int32_t config_enableAutoKphi(DeviceRecord*) { return setPnFlag(configPN.autoKphi, 1); }
int32_t config_disableAutoKphi(DeviceRecord*) { return setPnFlag(configPN.autoKphi, 0); }
int32_t config_isAutoKphi(DeviceRecord*) { return pnFlag(configPN.autoKphi); }
int32_t config_enableAutoIFgain(DeviceRecord*) { return setPnFlag(configPN.autoIFgain, 1); }
int32_t config_disableAutoIFgain(DeviceRecord*) { return setPnFlag(configPN.autoIFgain, 0); }
int32_t config_isAutoIFgain(DeviceRecord*) { return pnFlag(configPN.autoIFgain); }
int32_t config_enableAutoAttenuation(DeviceRecord*) { return setPnFlag(configPN.autoAttenuation, 1); }
int32_t config_disableAutoAttenuation(DeviceRecord*) { return setPnFlag(configPN.autoAttenuation, 0); }
int32_t config_isAutoAttenuation(DeviceRecord*) { return static_cast<int32_t>(config_load(configPN.autoAttenuation)); }
int32_t config_enableAutoFrequency(DeviceRecord*) { return setPnFlag(configPN.autoFrequency, 1); }
int32_t config_disableAutoFrequency(DeviceRecord*) { return setPnFlag(configPN.autoFrequency, 0); }
int32_t config_isAutoFrequency(DeviceRecord*) { return static_cast<int32_t>(config_load(configPN.autoFrequency)); }

int32_t config_setRedoFrequency(DeviceRecord*, uint32_t mode) { return setPnFlag(configPN.redoFrequency, mode); }
uint32_t config_getRedoFrequency(DeviceRecord*) { return pnRedo(configPN.redoFrequency); }
int32_t config_setRedoAttenuation(DeviceRecord*, uint32_t mode) { return setPnFlag(configPN.redoAttenuation, mode); }
uint32_t config_getRedoAttenuation(DeviceRecord*) { return pnRedo(configPN.redoAttenuation); }
int32_t config_setRedoKphi(DeviceRecord*, uint32_t mode) { return setPnFlag(configPN.redoKphi, mode); }
uint32_t config_getRedoKphi(DeviceRecord*) { return pnRedo(configPN.redoKphi); }
int32_t config_setRedoIFgain(DeviceRecord*, uint32_t mode) { return setPnFlag(configPN.redoIFgain, mode); }
uint32_t config_getRedoIFgain(DeviceRecord*) { return pnRedo(configPN.redoIFgain); }

// ---- accessors without a selection test ----

double config_getAttenuation(DeviceRecord*) { return config_load(configPN.attenuation); }
double config_getMinAttenuation(DeviceRecord*) { return CONFIG_ATTENUATION_MIN; }
double config_getMaxAttenuation(DeviceRecord*) { return CONFIG_ATTENUATION_MAX; }
double config_getFrequency(DeviceRecord*) { return config_load(configPN.frequency); }
double config_getFrequencyRaw(DeviceRecord*) { return config_load(configPN.frequencyRaw); }
double config_getMinFrequency(DeviceRecord*) { return CONFIG_DUT_FREQUENCY_MIN; }
double config_getMaxFrequency(DeviceRecord*) { return CONFIG_DUT_FREQUENCY_MAX; }
// Reads channel A only. config_setKphi writes the same value to both channels, and config_reset
// leaves -1.0 in them.
double config_getKphi(DeviceRecord*) { return config_load(meas_data.kphiA); }
double config_getMinKphi(DeviceRecord*) { return CONFIG_KPHI_MIN; }
double config_getMaxKphi(DeviceRecord*) { return CONFIG_KPHI_MAX; }
// Answers the gain step in use, not the requested value: after config_setIFgain with 12 dB this is
// 26.
double config_getIFgain(DeviceRecord*) { return config_load(meas_data.ifGain); }
double config_getMinIFgain(DeviceRecord*) { return CONFIG_IFGAIN_MIN; }
double config_getMaxIFgain(DeviceRecord*) { return CONFIG_IFGAIN_MAX; }
int32_t config_setPower(DeviceRecord*, double dBm) {
  config_store(meas_data.power, dBm);
  return 0;
}
double config_getPower(DeviceRecord*) { return config_load(meas_data.power); }
double config_getPowerRaw(DeviceRecord*) { return config_load(meas_data.powerRaw); }
double config_getMinPower(DeviceRecord*) { return CONFIG_POWER_MIN; }
double config_getMaxPower(DeviceRecord*) { return CONFIG_POWER_MAX; }
int32_t config_setPoints(DeviceRecord*, uint32_t points) {
  config_store(configPN.points, points);
  return 0;
}
int32_t config_setFunctionRange(DeviceRecord*, float start, float end) {
  // Start and end are replaced together, so a reader that holds the lock sees a matching pair.
  Guard g(configLock);
  configPN.functionStart = start;
  configPN.functionEnd = end;
  return 0;
}

// ---- setters with a hardware effect ----

int32_t config_setAttenuation(DeviceRecord* device, double dB) {
  {
    Guard g(configLock);
    // Written as a negated range so that NaN is refused as well. The upper bound is wider than
    // CONFIG_ATTENUATION_MAX, which only the getMax operation answers.
    if (!pnSelected() || !(dB >= 0.0 && dB < 64.0)) return kIllegal;
    configPN.attenuation = dB;
  }
  // The cast drops what is left below half a decibel: 10.7 dB gives 21 steps, or 10.5 dB, while
  // the record keeps 10.7. autoAttenuation stays as it was, unlike the automatic flags in
  // config_setIFgain and config_setFrequency.
  const auto steps = static_cast<uint32_t>(2.0 * dB);
  bothBoards(device, [&] { Device_setTotalStepAttenuation(device, steps); });
  return 0;
}

int32_t config_setIFgain(DeviceRecord* device, double dB) {
  if (!inRange(dB, 0.0, 50.0)) return kIllegal;
  // The request is mapped to one of three gains: 9.9 dB gives 0, 10 gives 26, and 30 to 50 give
  // 46. There is no selection test, so this also works while the BB record is selected.
  const double gain = dB < 10.0 ? 0.0 : dB < 30.0 ? 26.0 : 46.0;
  {
    Guard g(configLock);
    meas_data.ifGain = gain;
    configPN.autoIFgain = 0;
  }
  bothBoards(device, [&] { Device_setLnaGain(device, static_cast<uint32_t>(gain)); });
  return 0;
}

int32_t config_setKphi(DeviceRecord*, double kphi) {
  Guard g(configLock);
  if (!pnSelected()) return kIllegal;
  meas_data.kphiA = kphi;
  meas_data.kphiB = kphi;
  return 0;
}

int32_t config_setFrequency(DeviceRecord* device, double hz) {
  if (!inRange(hz, CONFIG_DUT_FREQUENCY_MIN, CONFIG_DUT_FREQUENCY_MAX)) return kIllegal;
  {
    Guard g(configLock);
    configPN.frequency = hz;
    configPN.autoFrequency = 0;
  }
  // The fraction is cut off for the boards: 100000000.7 Hz is stored in full but tuned as
  // 100000000. The range check above keeps NaN and values too large for the integer away from this
  // cast.
  const tq_freq f{static_cast<int64_t>(hz), 0};
  bothBoards(device, [&] { Device_setFrequencyFixed(device, &f); });
  return 0;
}

int32_t config_setMeasurementMethod(DeviceRecord*, uint32_t method) {
  Guard g(configLock);
  if (pnSelected()) {
    // The reference has to be switched to external first: with reference 0, method 0 answers -224,
    // while CROSS is accepted with either reference.
    if (method <= 1 && configPN.reference != 1) return kIllegal;
    configPN.method = method;
  } else if (bbSelected()) {
    if (method == 1) return kIllegal;
    configBB.method = method;
  } else {
    return kIllegal;
  }
  return 0;
}

int32_t config_setReference(DeviceRecord* device, uint32_t reference) {
  if (!pnSelected()) return kIllegal;
  double voltage1, voltage2;
  {
    // Both voltages are copied out as a pair, because the hooks below must not run under
    // configLock.
    Guard g(configLock);
    voltage1 = configPN.refVoltage1;
    voltage2 = configPN.refVoltage2;
  }
  if (reference == 0) {
    bothBoards(device, [&] {
      Device_setVoutPosVoltage(device, 15.0f);
      Device_setReferenceSourceInternal(device);
      Device_enableRf(device);
    });
  } else if (reference == 1) {
    // The boards take different voltages here, so bothBoards does not fit: voltage 1 goes to board
    // B and voltage 2 to board A. The order B, then A is kept by hand, which leaves channel A
    // selected.
    Device_selectPhaseNoiseAlgBoardB(device);
    Device_setVoutPosVoltage(device, static_cast<float>(voltage1));
    Device_setReferenceSourceExternal(device);
    Device_disableRf(device);
    Device_selectPhaseNoiseAlgBoardA(device);
    Device_setVoutPosVoltage(device, static_cast<float>(voltage2));
    Device_setReferenceSourceExternal(device);
    Device_disableRf(device);
  } else {
    return kIllegal;
  }
  // Stored last, so an unknown reference such as 2 returns above without changing the record or
  // the boards.
  config_store(configPN.reference, reference);
  return 0;
}

int32_t config_setReferenceVoltage(DeviceRecord* device, int32_t index, double volts) {
  // All arguments are checked before anything is stored; the limits 3.0 and 20.0 V are themselves
  // allowed.
  if (!pnSelected() || !inRange(volts, 3.0, 20.0) || (index != 1 && index != 2)) return kIllegal;
  double voltage1, voltage2;
  uint32_t reference;
  {
    Guard g(configLock);
    (index == 1 ? configPN.refVoltage1 : configPN.refVoltage2) = volts;
    // Copied under the same lock as the store, so the values sent below include the new one.
    voltage1 = configPN.refVoltage1, voltage2 = configPN.refVoltage2, reference = configPN.reference;
  }
  // With the internal reference the voltage is only kept; config_setReference sends it when the
  // external reference is chosen. With the external one both boards are written again, also the
  // one whose voltage did not change.
  if (reference == 1) {
    Device_selectPhaseNoiseAlgBoardB(device);
    Device_setVoutPosVoltage(device, static_cast<float>(voltage1));
    Device_selectPhaseNoiseAlgBoardA(device);
    Device_setVoutPosVoltage(device, static_cast<float>(voltage2));
  }
  return 0;
}

int32_t config_setReferenceSens(DeviceRecord*, int32_t index, double hzPerVolt) {
  Guard g(configLock);
  if (!pnSelected() || !(hzPerVolt > 0.0 && hzPerVolt < 100000.0) || (index != 1 && index != 2)) return kIllegal;
  (index == 1 ? meas_data.sensitivityA : meas_data.sensitivityB) = hzPerVolt;
  // One field for both indexes: it holds the sensitivity set last, whichever channel that was for.
  configPN.extRefSensitivity = hzPerVolt;
  return 0;
}

int32_t config_setMeasurementMode(DeviceRecord* device, uint32_t mode) {
  measurement_mode = mode;
  if (mode == 0) {
    measureFullPnWithEverything = 1;
    // Mode 1 switches RF off on both boards. Applying the stored reference again is what brings RF
    // back on when that reference is internal.
    config_setReference(device, config_load(configPN.reference));
  } else if (mode == 1) {
    measureFullPnWithEverything = 0;
    bothBoards(device, [&] { Device_disableRf(device); });
  } else if (mode == 4) {
    // No hook is called, so RF stays as the previous mode left it.
    measureFullPnWithEverything = 0;
  }
  return 0;
}

// ---- detection flags ----

uint32_t config_doFrequency() { return takeDetectFlag(configPN.detectFrequency, configPN.redoFrequency); }
uint32_t config_doAttenuation() { return takeDetectFlag(configPN.detectAttenuation, configPN.redoAttenuation); }
uint32_t config_doKphi() { return takeDetectFlag(configPN.detectKphi, configPN.redoKphi); }
uint32_t config_doIFgain() { return takeDetectFlag(configPN.detectIFgain, configPN.redoIFgain); }

int32_t config_resetDetectFlags(DeviceRecord*) {
  Guard g(configLock);
  // An item set to NEVer is skipped, not cleared: a flag still at 1 stays 1 and is handed out once
  // more by its config_do function.
  if (configPN.redoFrequency != CONFIG_REDO_NEVER) configPN.detectFrequency = 1;
  if (configPN.redoAttenuation != CONFIG_REDO_NEVER) configPN.detectAttenuation = 1;
  if (configPN.redoKphi != CONFIG_REDO_NEVER) configPN.detectKphi = 1;
  if (configPN.redoIFgain != CONFIG_REDO_NEVER) configPN.detectIFgain = 1;
  return 0;
}

// ---- start and reset ----

int32_t config_reset(DeviceRecord* device) {
  printd("config_reset\n");
  // The boards go back to their defaults: a spot preparation no longer holds.
  Spot_discardPreparation(device);
  config_setMeasurementMode(device, 0);
  // The reference and attenuation setters below refuse to work unless PN is selected, so the
  // selection has to change before they are called.
  selected_config = 0;
  // Single-channel methods are allowed with the external reference only, so the method returns to
  // CROSS before the reference becomes internal.
  config_store(configPN.method, static_cast<uint32_t>(CONFIG_METHOD_CROSS));
  config_setReference(device, 0);
  bothBoards(device, [&] {
    Device_selectPnLoopMode(device, 1);
    Device_setTuneOutputVoltage(device, 7.0f);
  });
  // This clears autoIFgain as a side effect. The defaults block below sets it to 1 again and
  // therefore has to come after this call.
  config_setIFgain(device, 0.0);
  config_setAttenuation(device, 0.0);

  {
    Guard g(configLock);
    PnConfigRecord& c = configPN;
    c.detectFrequency = c.detectAttenuation = c.detectKphi = c.detectIFgain = 1;
    // Only the record changes; config_reset does not call config_setFrequency, which would tune
    // the boards and switch autoFrequency off.
    c.frequency = 1e8;
    c.autoFrequency = 1;
    c.redoFrequency = CONFIG_REDO_ALWAYS;
    c.autoAttenuation = 1;
    c.redoAttenuation = CONFIG_REDO_ALWAYS;
    c.autoKphi = 1;
    c.redoKphi = CONFIG_REDO_ALWAYS;
    c.autoIFgain = 1;
    c.redoIFgain = CONFIG_REDO_ALWAYS;
    c.method = CONFIG_METHOD_CROSS;
    c.extRefSensitivity = 1.0;
    // Kept for a later change to the external reference; the boards stay at the 15 V set with the
    // internal one.
    c.refVoltage1 = 3.0;
    c.refVoltage2 = 3.0;
    c.iterations = 1;
    c.offsetMin = 10.0;
    c.offsetMax = 5e7;
    c.loopBandwidth = 1.0;
    c.autoLoopBandwidth = 1;
    c.pointsPerDecade = 250;
    c.functionStart = 10.0;
    c.functionEnd = 5e7;
  }
  // Needs the new offsetMin: 10 Hz gives 6 stages. It also has to wait until the block above has
  // released configLock.
  config_staging(device);

  {
    // Taken before configLock, as the lock order demands; reversing the two could deadlock with a
    // thread that follows the order.
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    Guard g(configLock);
    MeasDataRecord& m = meas_data;
    m.duration = 0.0;
    // -1.0 marks the values as not measured yet. It also replaces the 0 that config_setIFgain
    // stored in ifGain above, so config_getIFgain answers -1.0 after a reset.
    m.ifGain = m.appliedAttenuation = m.kphiA = m.kphiB = -1.0;
    for (LoopParamsRecord* l : {&m.loopA, &m.loopB}) *l = LoopParamsRecord{-1.0, -1.0, -1, -1.0, -1.0};
    m.captureSamples = m.captureDivider = m.captureChannels = 0;
    m.spurCount = 0;
    m.running = 0;
    // A run has to be over by now: clearing the request would take back a stop that the
    // measurement thread has not seen yet.
    m.stopRequest.store(0);
    m.preliminaryTrigger = m.averagesPublished = m.averagesWanted = 0;
    m.locked = 0;
  }
  return 0;
}
