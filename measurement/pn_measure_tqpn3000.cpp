#include "measurement/pn_measure_tqpn3000.h"

#include <cmath>
#include <cstdio>

#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_beat.h"
#include "measurement/pn_measure_data.h"

namespace {

float traceStore[PN_POINTS_MAX];
float offsetStore[PN_POINTS_MAX];

constexpr uint32_t kBeatSamples = 262144;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

Meas3000Config meas3000_config{};
Meas3000Data meas3000_data{traceStore, offsetStore, 0, 0.0, 0.0, 0.0};

void getWindowingWeights(int32_t n, float* out) {
  const float step = (n > 1) ? 6.2831853f / static_cast<float>(n - 1) : 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float c = std::cos(static_cast<float>(i) * step);
    out[i] = 1.9689f * (0.35875f - 0.48829f * c + 0.14128f * (2.0f * c * c - 1.0f) -
                        0.01168f * (4.0f * c * c * c - 3.0f * c));
  }
}

uint32_t pn_measure_tqpn3000_getNumberOfSamples(int32_t averages, int32_t stages) {
  const double blocks = std::ceil((averages - 1) / 3.0 + 1.0);
  const float length = static_cast<float>(256.0 * blocks);
  const double k = std::ceil(std::log2(static_cast<double>(length)));
  const double shift = k + 3.0 * (stages - 1);
  if (!(shift >= 0.0 && shift < 32.0)) return 0;
  return uint32_t{1} << static_cast<uint32_t>(shift);
}

int32_t pn_measure_tqpn3000_segments(int32_t m, int32_t n, int32_t divisor) {
  const int32_t step = n / divisor;
  if (step <= 0) return 0;
  const int32_t s = m / step - 2;
  return s > 0 ? s : 0;
}

int32_t pn_measure_tqpn3000_bin(double f, double df, int32_t bins) {
  const double kd = std::trunc(f / df - 1.0);
  if (!(kd >= 0.0)) return 0;
  if (kd >= bins - 1) return bins - 1;
  const auto k = static_cast<int32_t>(kd);
  const double d1 = std::fabs(std::trunc(f - (k + 1) * df)), d2 = std::fabs(std::trunc(f - (k + 2) * df));
  return d1 < d2 ? k : k + 1;
}

int32_t pn_measure_tqpn3000_traceValue(double magnitude, double beatPowerDbm, double gainDb, double fs, float* out) {
  if (!(magnitude > 0.0) || !std::isfinite(magnitude) || !(fs > 0.0)) return ATE_ERROR_MEASUREMENT_FAILED;
  const double rbw = 10.0 * std::log10(fs / 512.0);
  const double v = 20.0 * std::log10(std::sqrt(magnitude) * std::sqrt(10.0)) - (beatPowerDbm + gainDb + 6.0 + rbw);
  if (!std::isfinite(v)) return ATE_ERROR_MEASUREMENT_FAILED;
  *out = static_cast<float>(v);
  return 0;
}

// ---- the software measurement ----

double pn_measure_tqpn3000_stageLower(int32_t stage) { return 1e5 / std::pow(10.0, stage); }

double pn_measure_tqpn3000_stageUpper(int32_t stage) { return stage == 0 ? 2e6 : 1e6 / std::pow(10.0, stage); }

int32_t pn_measure_tqpn3000_getNumberOfStages(double offsetMinHz) {
  if (!(offsetMinHz > 0.0)) return PN3000_STAGES_MAX;
  const double s = std::trunc(6.0 - std::log10(offsetMinHz));
  if (s < 1.0) return 1;
  if (s > PN3000_STAGES_MAX) return PN3000_STAGES_MAX;
  return static_cast<int32_t>(s);
}

void pn_measure_tqpn3000_configure(const PnConfigRecord& pn, Meas3000Config* out) {
  out->dutFrequency = pn.frequency;
  out->averages = pn.iterations > 0 && pn.iterations < 0x7FFFFFFFu ? static_cast<int32_t>(pn.iterations) : 1;
  out->pointsPerDecade = static_cast<int32_t>(pn.pointsPerDecade);
  out->offsetMin = pn.offsetMin;
  out->offsetMax = pn.offsetMax;
  out->spotFrequency = pn.spotFrequency;
  out->loopBandwidth = pn.loopBandwidth;
  out->automaticBandwidth = pn.autoLoopBandwidth != 0 ? 1 : 0;
}

int32_t pn_measure_tqpn3000_offsets(double fmin, double fmax, int32_t n, float* out) {
  if (n < 1 || !(fmin > 0.0) || !(fmax > 0.0)) return 0;
  for (int32_t j = 0; j < n; ++j) {
    const double t = n > 1 ? static_cast<double>(j) / (n - 1) : 0.0;
    out[j] = static_cast<float>(fmin * std::pow(fmax / fmin, t));
  }
  return n;
}

int32_t pn_measure_tqpn3000_fillStage(const double* magnitudes, int32_t bins, double fs, double lower, double upper,
                                      double fmin, double fmax, const float* offsets, int32_t n,
                                      double beatPowerDbm, double gainDb, float* trace, uint8_t* written) {
  if (bins < 1 || !(fs > 0.0)) return 0;
  const double df = fs / PN3000_FFT_SIZE;
  int32_t stored = 0;
  for (int32_t j = 0; j < n; ++j) {
    const double f = offsets[j];
    if (f < lower || f > upper || f < fmin || f > fmax) continue;
    const int32_t bin = pn_measure_tqpn3000_bin(f, df, bins);
    float v;
    if (pn_measure_tqpn3000_traceValue(magnitudes[bin], beatPowerDbm, gainDb, fs, &v) != 0) continue;
    trace[j] = v;
    written[j] = 1;
    ++stored;
  }
  return stored;
}

int32_t pn_measure_tqpn3000_compact(float* trace, float* offsets, const uint8_t* written, int32_t n) {
  int32_t k = 0;
  for (int32_t j = 0; j < n; ++j) {
    if (written[j] == 0) continue;
    trace[k] = trace[j];
    offsets[k] = offsets[j];
    ++k;
  }
  return k;
}

int32_t pn_measure_tqpn3000_saturated(const uint16_t* samples, uint32_t n, uint32_t lo, uint32_t hi) {
  if (samples == nullptr || n == 0) return 0;
  lo &= 0xFFFFu;
  hi &= 0xFFFFu;
  const int64_t margin = hi > lo ? (hi - lo) / 10 : 0;
  uint16_t mn = 0xFFFF, mx = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (samples[i] < mn) mn = samples[i];
    if (samples[i] > mx) mx = samples[i];
  }
  return (mn < static_cast<int64_t>(lo) + margin || mx > static_cast<int64_t>(hi) - margin) ? 1 : 0;
}

int32_t pn_measure_tqpn3000_init(DeviceRecord* device) {
  if (!device_hookRegistered(Device_getPnMeasurePtr) || Device_getPnMeasurePtr(device) == nullptr)
    return SCPI_ERROR_UNDEFINED_HEADER;
  return 0;
}

int32_t pn_measure_tqpn3000_getAdcChannel(DeviceRecord* device) {
  return Device_isPhaseNoiseAlgBoardASelected(device) == 0 ? 1 : 0;
}

int32_t pn_measure_tqpn3000_capture(DeviceRecord* device, uint16_t** out, uint32_t samples, uint32_t divider,
                                    uint32_t depth) {
  *out = nullptr;
  Device_setPhaseNoiseSamples(device, samples);
  Device_setPhaseNoiseChannels(device, 2);
  Device_setPhaseNoiseDivider(device, divider);
  if (Device_getFilteredSamples(device, depth) != 0) return 0;
  uint16_t* codes = nullptr;
  const int32_t bytes =
      Device_getPhaseNoiseFbuffer(device, static_cast<uint32_t>(pn_measure_tqpn3000_getAdcChannel(device)), 0, &codes);
  if (codes == nullptr || bytes < 2) return 0;
  // Never beyond what this capture wrote.
  uint32_t n = static_cast<uint32_t>(bytes) / 2;
  if (n > samples) n = samples;
  *out = codes;
  return static_cast<int32_t>(n);
}

int32_t pn_measure_tqpn3000_getBeat(DeviceRecord* device, uint16_t** out, uint32_t samples) {
  return pn_measure_tqpn3000_capture(device, out, samples, 2, 0);
}

int32_t pn_measure_tqpn3000_isBeatSaturated(DeviceRecord* device, const uint16_t* samples, uint32_t n) {
  const uint32_t lo = Device_getPhaseNoiseSampleMin(device), hi = Device_getPhaseNoiseSampleMax(device);
  const int32_t s = pn_measure_tqpn3000_saturated(samples, n, lo, hi);
  if (samples != nullptr && n > 0) {
    uint16_t mn = 0xFFFF, mx = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (samples[i] < mn) mn = samples[i];
      if (samples[i] > mx) mx = samples[i];
    }
    std::printf("pn_measure_isBeatSaturated(): min %d, max %d\n", mn, mx);
  }
  return s;
}

int32_t pn_measure_tqpn3000_adjustInputAttenuation(DeviceRecord* device) {
  std::printf("pn_measure_adjustInputAttenuation()");
  uint32_t lo = 0, hi = 63;
  uint16_t* beat = nullptr;
  int32_t n = 0;
  while (hi - lo > 1) {
    const uint32_t mid = (lo + hi) / 2;
    std::printf("testing %u\n", mid);
    Device_setTotalStepAttenuation(device, mid);
    n = pn_measure_tqpn3000_getBeat(device, &beat, kBeatSamples);
    if (pn_measure_tqpn3000_isBeatSaturated(device, beat, static_cast<uint32_t>(n)) != 0) {
      std::printf("beat is saturated\n");
      lo = mid;
    } else {
      std::printf("beat is ok\n");
      hi = mid;
    }
  }
  std::printf("found attenuation %d\n", static_cast<int>(hi));
  std::printf("mean %hu\n", pn_measure_getBeatMean(nullptr, beat, n > 0 ? static_cast<uint32_t>(n) : 0));
  return 0;
}

int32_t pn_measure_tqpn3000_kPhi(DeviceRecord* device, const uint16_t* samples, uint32_t n) {
  if (samples == nullptr) n = 0;
  const double range = static_cast<double>((Device_getPhaseNoiseSampleMax(device) & 0xFFFFu)) -
                       static_cast<double>((Device_getPhaseNoiseSampleMin(device) & 0xFFFFu));
  if (!(range > 0.0)) return 0;
  std::printf("pn_measure_kPhi(): AC effective value kPhi %lf\n",
              pn_measure_getBeatAmplitude(nullptr, samples, n) * 5.0 / range * std::sqrt(2.0) / kPi);
  const uint16_t p = pn_measure_getBeatPeakPeak(nullptr, samples, n);
  const double volts = 2.0 * p * 5.0 / range;
  std::printf("pn_measure_kPhi(): Peak-to-peak voltage %lf\n", volts);
  std::printf("pn_measure_kPhi(): Peak-to-peak kPhi %lf\n", volts / kPi);
  const uint16_t mean = pn_measure_getBeatMean(nullptr, samples, n);
  const auto hysteresis = static_cast<uint16_t>(p * 0.05);
  static uint32_t crossings[1000];
  const uint32_t z = pn_measure_getBeatZeroCrossings(samples, n, mean, hysteresis, crossings, 1000);
  const double theta = 10.0 * kPi / 180.0;
  // Without a crossing there is no period to take the test angle from.
  const auto s = z > 0 ? static_cast<uint32_t>(2.0 * n * (theta / (2.0 * kPi)) / z) : 0u;
  double sum = 0.0;
  int32_t count = 0;
  for (uint32_t i = 0; i < z && i < 1000; ++i) {
    const uint32_t c = crossings[i];
    if (s == 0 || c < s || c + s >= n) continue;
    const double a = 2.0 * 5.0 * samples[c - s] / range, b = 2.0 * 5.0 * samples[c + s] / range;
    std::printf("index A %d, value A %f\n", static_cast<int>(c - s), a);
    std::printf("index B %d, value B %f\n", static_cast<int>(c + s), b);
    const double k = std::fabs(a - b) / theta;
    std::printf("kphi %f\n", k);
    sum += k;
    ++count;
  }
  std::printf("samplesPerPeriod %f\n", z > 0 ? 2.0 * n / z : 0.0);
  std::printf("testAngle %f rad, %f deg\n", theta, 10.0);
  std::printf("kphi %f, n %d, samplesPerTestAngle %d, zeroCrossings %d\n", count > 0 ? sum / count : 0.0,
              static_cast<int>(n), static_cast<int>(s), static_cast<int>(z));
  return 0;
}

// ---- loop locking ----

void pn_measure_tqpn3000_calcPllParams(double dutHz, int32_t quadCapacitor, Pn3000Loop* out) {
  out->r1 = out->r3 = 538.0;
  out->r2 = dutHz < 20e6 ? 5000.0 : 538.0;
  out->capacitor = quadCapacitor;
  out->omegaN = 0.0;
}

void pn_measure_tqpn3000_calcQuadParams(double sensitivityHzPerV, double beatAmplitudeV, double bandwidthHz,
                                        int32_t automatic, Pn3000Loop* out) {
  const double kv = 2.0 * kPi * sensitivityHzPerV;
  const double k = kv * beatAmplitudeV;
  const double base = automatic == 0 ? bandwidthHz : std::sqrt(sensitivityHzPerV / 10.0);
  const auto limited = [kv](double w) { return w > kv ? kv : w; };
  const auto r2Of = [](double w, double c) {
    const double r = 2.0 / (w * c);
    return r > 300.0 && r < 1000.0 ? 1000.0 : r;
  };
  double wn = limited(2.0 * kPi * base);
  *out = Pn3000Loop{-1.0, -1.0, 25000.0, 1, wn};
  // Without a positive gain and bandwidth every resistance is undefined.
  if (!(k > 0.0) || !(wn > 0.0) || !std::isfinite(k) || !std::isfinite(wn)) return;
  double r1 = -1.0, r2 = -1.0;
  for (int32_t i = 3; i >= 0; --i) {
    const double c = PN3000_QUAD_CAPACITORS[i];
    r2 = r2Of(wn, c);
    r1 = k / (wn * wn * c);
    double factor = 1.0;
    // Each step raises omegaN by sqrt(1.2): R1 falls by 1.2 until it fits.
    while (r1 > 250000.0) {
      factor *= 1.2;
      wn = 2.0 * kPi * base * std::sqrt(factor);
      r2 = r2Of(wn, c);
      r1 = k / (wn * wn * c);
    }
    if (r1 > 500.0 && r2 > 999.0) {
      *out = Pn3000Loop{roundResistance(r1), roundResistance(r2), 25000.0, i + 1, wn};
      return;
    }
    wn = limited(2.0 * kPi * base);
  }
  *out = Pn3000Loop{r1, r2, 25000.0, 1, wn};
}

int32_t pn_measure_tqpn3000_isLocked(double minA, double maxA, double minB, double maxB, double beatA, double beatB,
                                     int32_t rangeCheck) {
  const double lowest = std::fmin(minA, minB), highest = std::fmax(maxA, maxB);
  const double centreA = std::fabs(minA + maxA) / 2.0, centreB = std::fabs(minB + maxB) / 2.0;
  const bool inRange = rangeCheck == 0 || (lowest >= -0.9 && highest <= 0.9);
  const bool quiet = maxA - minA < beatA || maxB - minB < beatB;
  const bool centred = centreA < 0.1 || centreB < 0.1;
  return inRange && quiet && centred ? 1 : 0;
}

namespace {

double codeVolts(uint16_t code) { return code * 2.44140625e-5 - 0.8; }

// Up to six captures of both channels (raw, divider 2) until the lock test
// passes.
int32_t waitForLock(DeviceRecord* device, int32_t rangeCheck) {
  for (int32_t attempt = 0; attempt < 6; ++attempt) {
    if (tqstop_requested()) return 0;
    Device_setPhaseNoiseSamples(device, 65536);
    Device_setPhaseNoiseChannels(device, 2);
    Device_setPhaseNoiseDivider(device, 2);
    if (Device_getFilteredSamples(device, 0) != 0) continue;
    uint16_t* a = nullptr;
    uint16_t* b = nullptr;
    const int32_t bytesA = Device_getPhaseNoiseFbuffer(device, 0, 0, &a);
    const int32_t bytesB = Device_getPhaseNoiseFbuffer(device, 1, 0, &b);
    if (a == nullptr || b == nullptr || bytesA < 2 || bytesB < 2) {
      std::printf("  ERROR: pn_measure_SDmeasureP2PValue: could not read samples");
      continue;
    }
    uint32_t n = static_cast<uint32_t>(bytesA < bytesB ? bytesA : bytesB) / 2;
    if (n > 65536) n = 65536;
    uint16_t mnA = 0xFFFF, mxA = 0, mnB = 0xFFFF, mxB = 0;
    for (uint32_t i = 0; i < n; ++i) {
      mnA = a[i] < mnA ? a[i] : mnA;
      mxA = a[i] > mxA ? a[i] : mxA;
      mnB = b[i] < mnB ? b[i] : mnB;
      mxB = b[i] > mxB ? b[i] : mxB;
    }
    if (pn_measure_tqpn3000_isLocked(codeVolts(mnA), codeVolts(mxA), codeVolts(mnB), codeVolts(mxB),
                                     meas3000_data.beatA, meas3000_data.beatB, rangeCheck) != 0)
      return 1;
  }
  return 0;
}

void selectBoard(DeviceRecord* device, int32_t board) {
  if (board == 0)
    Device_selectPhaseNoiseAlgBoardA(device);
  else
    Device_selectPhaseNoiseAlgBoardB(device);
}

uint32_t ohms(double r) { return r > 0.0 && r < 4294967295.0 ? static_cast<uint32_t>(r) : 0u; }

}  // namespace

int32_t pn_measure_tqpn3000_lockInPLL(DeviceRecord* device, const Pn3000Loop& a, const Pn3000Loop& b) {
  const Pn3000Loop* loops[2] = {&a, &b};
  for (int32_t board = 0; board < 2; ++board) {
    const Pn3000Loop& l = *loops[board];
    selectBoard(device, board);
    Device_setTuneOutputVoltage(device, 7.5f);
    Device_setCPPolarity(device, 1);
    Device_setResistance(device, 1, ohms(l.r1));
    Device_setResistance(device, 3, ohms(l.r3));
    Device_setResistance(device, 2, ohms(l.r2));
    Device_selectLoopC(device, static_cast<uint32_t>(l.capacitor));
    Device_selectPnLoopMode(device, 2);
  }
  selectBoard(device, 0);
  return waitForLock(device, 1);
}

int32_t pn_measure_tqpn3000_lockInQUAD(DeviceRecord* device, const Pn3000Loop& a, const Pn3000Loop& b) {
  const Pn3000Loop* loops[2] = {&a, &b};
  for (int32_t board = 0; board < 2; ++board) {
    selectBoard(device, board);
    Device_selectPnLoopMode(device, 3);
    Device_setResistance(device, 3, 25000);
    Device_setResistance(device, 1, ohms(loops[board]->r1 / 25.0));
  }
  for (int32_t board = 0; board < 2; ++board) {
    selectBoard(device, board);
    Device_setResistance(device, 1, ohms(loops[board]->r1));
    Device_setResistance(device, 2, ohms(loops[board]->r2));
  }
  selectBoard(device, 0);
  return waitForLock(device, 1);
}
