/*
 * Turns raw ADC codes and loop settings into the published figures: volts, loop resistors, a
 * de-embedded trace, integrated noise and jitter. The formulas take their input as arguments,
 * while thin wrappers such as calcLoopParams, deembed and calculateStatistics fetch it from
 * meas_data, configPN or the device. Sensitivity and kphi give a loop gain, the gain gives
 * capacitor and resistors, and the resulting omegaN and zeta later tell how much suppression to
 * add back to the trace. The statistics integrate that trace under the data lock and take
 * configLock inside it, so code holding configLock must not wait for the data lock.
 */
#include "measurement/pn_measure_stats.h"

#include <cmath>

#include "device/device_fptrs.h"
#include "frame/device_config_options.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff_plot.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_capture.h"

namespace {
constexpr int32_t kOutOfRange = SCPI_ERROR_DATA_OUT_OF_RANGE;
// NaN fails the comparison and infinity the second test, so a value that passes has a finite
// logarithm.
bool positive(double v) { return v > 0.0 && std::isfinite(v); }
}  // namespace

double adc2volt(uint32_t code) { return code * PN_ADC_VOLTS_PER_CODE - PN_ADC_OFFSET_VOLTS; }
double adc2absvolt(uint32_t code) { return code * PN_ADC_VOLTS_PER_CODE; }
uint32_t volt2adc(double volts) {
  const double c = (volts + PN_ADC_OFFSET_VOLTS) / PN_ADC_VOLTS_PER_CODE;
  // The negated test catches NaN too, which must not reach the cast. -0.9 V gives about -4096 and
  // so answers 0.
  if (!(c > 0.0)) return 0;
  if (c >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(c);
}

double adc2volt_array(double* out, const uint16_t* codes, int32_t n, const float* factors) {
  if (n <= 0) return 0.0;
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += out[i] = adc2volt(codes[i]);
  const double mean = sum / n;
  if (factors)
    for (int32_t i = 0; i < n; ++i) out[i] = (out[i] - mean) * factors[i];
  return mean;
}

void volt2adc_array(uint16_t* out, const double* volts, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // Clamped before narrowing: 1.0 V is about code 73728, which a bare cast would wrap to 8192.
    const uint32_t c = volt2adc(volts[i]);
    out[i] = static_cast<uint16_t>(c > 0xFFFFu ? 0xFFFFu : c);
  }
}

// ---- loop parameters ----

double pn_measure_loopGain(double sensitivity, double kphi) {
  // A kphi below one count truncates to 0 and makes the gain 0. With kphi 8192.7 the factor is
  // 8192 codes, or 0.2 V per radian.
  return PN_TWO_PI * sensitivity * (std::trunc(kphi) * PN_ADC_VOLTS_PER_CODE);
}

int32_t pn_measure_loopValues(const LoopRequest& in, LoopParamsRecord* a, LoopParamsRecord* b, double* bandwidth) {
  double bw = in.bandwidth;
  if (bw < 0.0) {
    // Refused before *bandwidth is written, so the caller's value survives a negative or NaN
    // sensitivity.
    if (!(in.sensitivityA >= 0.0)) return kOutOfRange;
    bw = std::sqrt(in.sensitivityA);
  }
  *bandwidth = bw;
  // Fixed resistors with the largest capacitor. A DUT at 1 GHz gets 10 k and 10 k; kA = 37.6 then
  // gives omegaN = sqrt(37.6 / 0.0376) = 31.6 rad/s, about 5 Hz, and zeta 0.59.
  if (in.automaticValues && bw <= 0.0) {
    const double r1 = in.dutFrequency < 3.2e9 ? 10000.0 : 30000.0;
    const double r2 = in.dutFrequency < 3e7 ? 30000.0 : 10000.0;
    const double c = PN_LOOP_CAPACITORS[4];
    if (!(in.kA >= 0.0 && in.kB >= 0.0)) return kOutOfRange;
    *bandwidth = std::sqrt(in.kA / r1 / c) / PN_TWO_PI;
    for (auto [loop, k] : {std::pair{a, in.kA}, std::pair{b, in.kB}}) {
      loop->r1 = r1;
      loop->r2 = r2;
      loop->capacitorIndex = 4;
      loop->omegaN = std::sqrt(k / r1 / c);
      loop->zeta = 0.5 * c * loop->omegaN * r2;
    }
    return 0;
  }
  if (!(bw > 0.0)) {
    // A zero sensitivity would make omega 0 and the resistors infinite.
    if (!positive(in.sensitivityA)) return kOutOfRange;
    // Default bandwidth for a request of zero: 1000 Hz/V gives sqrt(628.3), about 25 Hz.
    bw = std::sqrt(in.sensitivityA * 0.1 * PN_TWO_PI);
  }
  *bandwidth = bw;
  if (!positive(bw) || !positive(in.kA) || !(in.kB >= 0.0)) return kOutOfRange;
  double omega = PN_TWO_PI * bw;
  // Largest capacitor first; a smaller one is tried only when the resistors of this one fall
  // outside their limits.
  for (int32_t i = 4; i >= 1; --i) {
    const double c = PN_LOOP_CAPACITORS[i];
    double r1 = in.kA / omega / omega / c;
    if (r1 > 100000.0) {
      // R1 goes with 1 / omega squared, so this factor brings it to 100 kohm: 400 kohm doubles
      // omega. If R2 is still above 300 kohm, omega rises again and R1 drops further, hence the
      // recalculation.
      omega *= std::sqrt(r1 / 100000.0);
      if (2.0 / omega / c > 300000.0) omega *= (2.0 / omega / c) / 300000.0;
      r1 = in.kA / omega / omega / c;
    }
    double r2 = 2.0 / omega / c;
    if (r2 > 250.0 && r2 < 500.0) r2 = 500.0;
    if (r1 > 250.0 && r2 > 250.0 && r2 < 300000.0) {
      *bandwidth = omega / PN_TWO_PI;
      // Both loops share the resistors, but each gets omegaN and zeta from its own gain. Loop A
      // ends with zeta 1 unless R2 was raised to 500, since R2 is 2 / (omega * c).
      for (auto [loop, k] : {std::pair{a, in.kA}, std::pair{b, in.kB}}) {
        loop->r1 = r1;
        loop->r2 = r2;
        loop->capacitorIndex = i;
        loop->omegaN = std::sqrt(k / r1 / c);
        loop->zeta = 0.5 * c * loop->omegaN * r2;
      }
      return 0;
    }
    // Drops any raise made for this capacitor, so the next one starts from the requested
    // bandwidth.
    omega = PN_TWO_PI * bw;
  }
  return kOutOfRange;
}

int32_t calcLoopParams(DeviceRecord* device, double requestedHz) {
  double sA, sB, kphiA, kphiB, dutFrequency, bandwidth;
  bool automaticValues;
  uint32_t reference;
  {
    // Settings are copied under the lock and the lock is released before the device calls below.
    std::lock_guard<std::mutex> lock(configLock);
    sA = meas_data.sensitivityA, sB = meas_data.sensitivityB;
    kphiA = meas_data.kphiA, kphiB = meas_data.kphiB;
    reference = configPN.reference;
    automaticValues = configPN.autoLoopBandwidth != 0 && reference == 0;
    dutFrequency = configPN.frequency;
    bandwidth = configPN.loopBandwidth;
  }
  if (reference != 1) {
    // The sensitivity is read from the selected board, so each selection must precede its read.
    // Board A is left selected.
    Device_selectPhaseNoiseAlgBoardA(device);
    sA = Device_getFmSensitivity(device);
    Device_selectPhaseNoiseAlgBoardB(device);
    sB = Device_getFmSensitivity(device);
    Device_selectPhaseNoiseAlgBoardA(device);
  }
  const LoopRequest in{pn_measure_loopGain(sA, kphiA), pn_measure_loopGain(sB, kphiB), sA, requestedHz,
                       device_config_usesTQPN18G_ALG_2A() != 0 && automaticValues, dutFrequency};
  const int32_t result = pn_measure_loopValues(in, &meas_data.loopA, &meas_data.loopB, &bandwidth);
  // Stored even after a refusal. If the request was refused before a bandwidth was worked out,
  // this writes back the value read above.
  if (std::isfinite(bandwidth)) config_store(configPN.loopBandwidth, bandwidth);
  if (result == 0) {
    const LoopParamsRecord& a = meas_data.loopA;
    printd("   > Parameters: A: sens=%.1f Hz/V, Kphi=%.3f R1=%.1f R2=%.1f   BW=%.1f Hz  Zeta==%.1f\n", sA,
           kphiA * PN_ADC_VOLTS_PER_CODE, a.r1, a.r2, a.omegaN / 6.28, a.zeta);
  }
  return result;
}

// ---- de-embedding ----

void pn_measure_deembedTrace(float* trace, const float* offsets, int32_t n, double omegaN, double zeta,
                             double ifGainDb) {
  if (n < 1 || !(offsets[0] < 10.0 * omegaN)) return;
  const double wn2 = omegaN * omegaN;
  for (int32_t i = 0; i < n; ++i) {
    const double w = PN_TWO_PI * offsets[i];
    if (!(w > 0.0)) return;
    const double w2 = w * w;
    // Inverse of the loop's suppression as an amplitude ratio. At w = omegaN with zeta 1 it is
    // sqrt(1 + 1 + 2) = 2, or 6 dB.
    double g = std::sqrt(w2 * w2 + wn2 * wn2 + 2.0 * (2.0 * zeta * zeta - 1.0) * wn2 * w2) / w2;
    // Undoes a pole at 1 Hz: at an offset of 1 Hz this doubles g.
    g = g * (w + PN_TWO_PI) / w;
    if (ifGainDb > 40.0) g = g * (w + 2.5132741232) / w;  // second pole at 0.4 Hz
    const double correction = 20.0 * std::log10(g);
    trace[i] = static_cast<float>(trace[i] + correction);
    // Judged after the present point is corrected, so the first correction of 0.1 dB or less is
    // still applied and the walk ends behind it.
    if (i + 1 < n && !(offsets[i + 1] < 10.0 * omegaN && correction > 0.1)) return;
  }
}

void deembed(DeviceRecord*) {
  // Changes the trace in place; a second call on the same trace would add the correction twice.
  pn_measure_deembedTrace(meas_data.trace, meas_data.offsets, meas_data.points, meas_data.loopA.omegaN,
                          meas_data.loopA.zeta, config_load(meas_data.ifGain));
}

int32_t pn_measure_plotTimeData(DeviceRecord* device) {
  PnCapture cap;
  const int32_t n = getTimeSamples(device, &cap, 1024, 512, 2);
  if (n > 0) {
    tqstuff_plotADC2(cap.a, cap.b, static_cast<size_t>(n), 0, 65535, -PN_ADC_OFFSET_VOLTS,
                     65535 * PN_ADC_VOLTS_PER_CODE - PN_ADC_OFFSET_VOLTS, 9);
  }
  return n < 0 ? n : 0;
}

// ---- statistics ----

int32_t pn_measure_statistics(const StatisticsInput& in, int32_t mode, double* out) {
  if (in.n < 2) return kOutOfRange;
  const double lo = std::fmax(std::trunc(in.rangeStart), std::trunc(in.offsets[0]));
  const double hi = std::fmin(std::trunc(in.rangeEnd), std::trunc(in.offsets[in.n - 1]));
  const bool spurs = !in.spurOmission;
  int32_t next = 0;  // first spur not yet used
  double sum = 0.0;
  for (int32_t i = 0; i + 1 < in.n; ++i) {
    const double f0 = in.offsets[i], f1 = in.offsets[i + 1];
    // Complete segments inside the range only.
    if (f1 > hi) break;
    if (f0 < lo) continue;
    // Segments are integrated in linear power: -100 dBc/Hz becomes 1e-10.
    const double p0 = std::pow(10.0, in.trace[i] / 10.0), p1 = std::pow(10.0, in.trace[i + 1] / 10.0);
    // Spurs below this segment lie outside the range: passed over.
    while (spurs && next < in.spurCount && in.spurOffsets[next] < f0) ++next;
    double fa = f0, pa = p0;
    bool added = false;
    // The half-open interval gives a spur lying exactly on a trace point to one segment only.
    while (spurs && next < in.spurCount && in.spurOffsets[next] < f1) {
      const double fs = in.spurOffsets[next];
      const double level = in.spurLevels[next];
      ++next;
      const double pn = ((f1 - fs) * p0 + (fs - f0) * p1) / (f1 - f0);
      if (!(pn > 0.0) || level - 10.0 * std::log10(pn) < in.spurThreshold) continue;
      // Adds the spur and the noise up to it. One spur at 150 Hz in a segment of 100 to 200 Hz
      // leaves noise widths of 49.5 and 49.5 Hz, so 1 Hz around the spur is not counted as noise.
      sum += std::pow(10.0, level / 10.0) + (pa + pn) / 2.0 * (fs - fa - 0.5);
      fa = fs, pa = pn;
      added = true;
    }
    sum += added ? (pa + p1) / 2.0 * (f1 - fa - 0.5) : (p0 + p1) / 2.0 * (f1 - f0);
  }
  if (!std::isfinite(sum) || sum < 0.0) return kOutOfRange;
  // A sum of 0, as when no complete segment lies in the range, has no logarithm; the other modes
  // answer 0 for it. A sum of 5e-7 is 1 mrad RMS, or 1.6 ps of jitter at 100 MHz.
  if (mode == PN_STAT_INTEGRAL) {
    if (!(sum > 0.0)) return kOutOfRange;
    *out = 10.0 * std::log10(sum);
  } else if (mode == PN_STAT_RMS_PHASE) {
    *out = std::sqrt(2.0 * sum);
  } else {
    if (!positive(in.dutFrequency)) return kOutOfRange;
    *out = std::sqrt(2.0 * sum) / (PN_TWO_PI * in.dutFrequency);
  }
  return 0;
}

StatisticsInput pn_measure_statisticsInput() {
  std::lock_guard<std::mutex> settings(configLock);
  // The arrays are passed as pointers into meas_data and only the scalars are copied, so the data
  // lock has to outlast the use of the result.
  return StatisticsInput{meas_data.offsets,     meas_data.trace,        meas_data.points,
                         meas_data.spurOffsets, meas_data.spurLevels,   meas_data.spurCount,
                         configPN.spurOmission != 0, configPN.spurThreshold, configPN.functionStart,
                         configPN.functionEnd,  configPN.frequency};
}

double calculateStatistics(DeviceRecord*, int32_t mode) {
  const StatisticsInput in = pn_measure_statisticsInput();
  double v = -1.0;
  return pn_measure_statistics(in, mode, &v) == 0 ? v : -1.0;
}

double pn_measure_getFunctionIntegral(DeviceRecord* device) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  return calculateStatistics(device, PN_STAT_INTEGRAL);
}

double pn_measure_getFunctionJitter(DeviceRecord* device) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  return calculateStatistics(device, PN_STAT_JITTER);
}

// ---- guarded formulas ----

int32_t pn_measure_captureTime(double s, double* seconds) {
  // 100 Hz/V gives 5 ms; above 2500 Hz/V the lower limit of 0.2 ms applies.
  if (!positive(s)) return kOutOfRange;
  *seconds = std::fmax(0.5 / s, 2e-4);
  return 0;
}

int32_t pn_measure_gainDb(double kphiA, double kphiB, double ifGainDb, uint32_t prescaler, double* gainDb) {
  const double a = std::trunc(kphiA) * PN_ADC_VOLTS_PER_CODE, b = std::trunc(kphiB) * PN_ADC_VOLTS_PER_CODE;
  if (!positive(a) || !positive(b)) return ATE_ERROR_NO_VALID_BEAT_DETECTED;
  if (prescaler == 0 || !std::isfinite(ifGainDb)) return kOutOfRange;
  *gainDb = 10.0 * std::log10(a) + 10.0 * std::log10(b) + ifGainDb - 20.0 * std::log10(static_cast<double>(prescaler));
  return 0;
}

int32_t pn_measure_traceValue(double re, double im, int32_t iterations, double gainDb, float* out) {
  const double magnitude = std::sqrt(re * re + im * im);
  if (iterations < 1 || !positive(magnitude) || !std::isfinite(gainDb)) return ATE_ERROR_MEASUREMENT_FAILED;
  // The cross-spectrum is already a power, hence 10 log10. A magnitude of 1e-8 over 100 iterations
  // with 20 dB gain gives -120.
  const double v = 10.0 * std::log10(magnitude / iterations) - gainDb;
  if (!(std::fabs(v) < 3.0e38)) return ATE_ERROR_MEASUREMENT_FAILED;  // beyond a float
  *out = static_cast<float>(v);
  return 0;
}
