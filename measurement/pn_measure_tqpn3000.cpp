/*
 * Computes phase noise in software from two-channel captures whose filter stages each run at an
 * eighth of the rate before. For a trace, unfold corrects a stage's magnitudes, fillStage writes
 * them at the wanted offsets and marks them in written, and deembed and onePerBin clear marks
 * before compact closes the gaps. The spot path correlates both channels with a precomputed sine
 * and cosine at one frequency. Locking works out the loop values, sets both boards to PLL mode and
 * then moves them to QUAD. The meas3000 globals carry settings, beat amplitudes, loop values and
 * spot results between these steps.
 */
#include "measurement/pn_measure_tqpn3000.h"

#include <cmath>
#include <cstdio>

#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqmath.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "hardware/TQPN_AD_filter.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_beat.h"
#include "measurement/pn_measure_data.h"
#include "measurement/pn_measure_lock.h"
#include "measurement/pn_measure_stats.h"

namespace {

// Backing arrays that meas3000_data points to; they exist for the whole program and are not freed.
float traceStore[PN_POINTS_MAX];
float offsetStore[PN_POINTS_MAX];

constexpr uint32_t kBeatSamples = 262144;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

Meas3000Config meas3000_config{};
Meas3000Data meas3000_data{traceStore, offsetStore, 0, 0.0, 0.0, 0.0};

// Four-term Blackman-Harris window times 1.9689. The cosines of the double and triple angle come
// from c by identity, so each sample needs one cosine. The weight is about 0.0001 at both ends and
// 1.9689 in the middle; n = 1 uses step 0 instead of dividing by zero.
void getWindowingWeights(int32_t n, float* out) {
  const float step = (n > 1) ? 6.2831853f / static_cast<float>(n - 1) : 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float c = std::cos(static_cast<float>(i) * step);
    out[i] = 1.9689f * (0.35875f - 0.48829f * c + 0.14128f * (2.0f * c * c - 1.0f) -
                        0.01168f * (4.0f * c * c * c - 3.0f * c));
  }
}

// Samples at the input rate that leave the deepest stage enough for its averages. Ten averages
// need ceil(9 / 3 + 1) = 4 blocks of 256, so 2^10; with 4 stages three decimations by 8 add 9
// bits, giving 2^19.
uint32_t pn_measure_tqpn3000_getNumberOfSamples(int32_t averages, int32_t stages) {
  const double blocks = std::ceil((averages - 1) / 3.0 + 1.0);
  const float length = static_cast<float>(256.0 * blocks);
  const double k = std::ceil(std::log2(static_cast<double>(length)));
  const double shift = k + 3.0 * (stages - 1);
  // A shift by 32 or more is undefined for this type, so such a request answers 0, which callers
  // must treat as out of range.
  if (!(shift >= 0.0 && shift < 32.0)) return 0;
  return uint32_t{1} << static_cast<uint32_t>(shift);
}

// Number of overlapping segments of length n in m samples. With m = 1024, n = 256 and divisor 3
// the step is 85, and 1024 / 85 - 2 gives 10; the last one starts at 765 and ends within the
// capture.
int32_t pn_measure_tqpn3000_segments(int32_t m, int32_t n, int32_t divisor) {
  const int32_t step = n / divisor;
  if (step <= 0) return 0;
  const int32_t s = m / step - 2;
  return s > 0 ? s : 0;
}

int32_t pn_measure_tqpn3000_bin(double f, double df, int32_t bins) {
  const double kd = std::trunc(f / df - 1.0);
  if (!(kd >= 0.0)) return 0;
  // Holding k to at most bins - 2 below keeps the answer k + 1 inside the array.
  if (kd >= bins - 1) return bins - 1;
  const auto k = static_cast<int32_t>(kd);
  const double d1 = std::fabs(std::trunc(f - (k + 1) * df)), d2 = std::fabs(std::trunc(f - (k + 2) * df));
  return d1 < d2 ? k : k + 1;
}

int32_t pn_measure_tqpn3000_traceValue(double magnitude, double beatPowerDbm, double gainDb, double fs, float* out) {
  // Zero is refused because it has no logarithm; unfold relies on this when it zeroes a bin to
  // take it out of the trace.
  if (!(magnitude > 0.0) || !std::isfinite(magnitude) || !(fs > 0.0)) return ATE_ERROR_MEASUREMENT_FAILED;
  const double rbw = 10.0 * std::log10(fs / 512.0);
  // The first term equals 10 log10(magnitude) + 10. With magnitude 1e-10, beat 0 dBm, gain 40 dB
  // and fs 51200 Hz (rbw 20 dB) the result is -90 - 66 = -156.
  const double v = 20.0 * std::log10(std::sqrt(magnitude) * std::sqrt(10.0)) - (beatPowerDbm + gainDb + 6.0 + rbw);
  if (!std::isfinite(v)) return ATE_ERROR_MEASUREMENT_FAILED;
  *out = static_cast<float>(v);
  return 0;
}

// ---- the software measurement ----

double pn_measure_tqpn3000_stageLower(int32_t stage) { return 1e5 / std::pow(10.0, stage); }

// Stage 0 covers 100 kHz to 2 MHz and each deeper stage one decade: stage 1 is 10 to 100 kHz.
// Neighbouring stages share their boundary frequency.
double pn_measure_tqpn3000_stageUpper(int32_t stage) { return stage == 0 ? 2e6 : 1e6 / std::pow(10.0, stage); }

int32_t pn_measure_tqpn3000_getNumberOfStages(double offsetMinHz) {
  if (!(offsetMinHz > 0.0)) return PN3000_STAGES_MAX;
  // An offset of 100 Hz gives 6 - 2 = 4 stages, the last of which begins at 100 Hz.
  const double s = std::trunc(6.0 - std::log10(offsetMinHz));
  if (s < 1.0) return 1;
  if (s > PN3000_STAGES_MAX) return PN3000_STAGES_MAX;
  return static_cast<int32_t>(s);
}

void pn_measure_tqpn3000_configure(const PnConfigRecord& pn, Meas3000Config* out) {
  out->dutFrequency = pn.frequency;
  // A count of zero or one too large for int32_t becomes a single average, so later arithmetic has
  // a positive value.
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
    // Logarithmic spacing: 10 to 1000 Hz in 3 points gives 10, 100 and 1000. A single point gets
    // fmin, which avoids dividing by n - 1 = 0.
    const double t = n > 1 ? static_cast<double>(j) / (n - 1) : 0.0;
    out[j] = static_cast<float>(fmin * std::pow(fmax / fmin, t));
  }
  return n;
}

int32_t pn_measure_tqpn3000_fillStage(const double* magnitudes, int32_t bins, double fs, double lower, double upper,
                                      double fmin, double fmax, const float* offsets, int32_t n,
                                      double beatPowerDbm, double gainDb, float* trace, uint8_t* written,
                                      float* readAt) {
  if (bins < 1 || !(fs > 0.0)) return 0;
  const double df = fs / PN3000_FFT_SIZE;
  int32_t stored = 0;
  for (int32_t j = 0; j < n; ++j) {
    const double f = offsets[j];
    // A point is taken only inside the stage's band, the requested range and the stage's Nyquist
    // limit. A point on a shared boundary passes for both stages, and the later call overwrites
    // the earlier.
    if (f < lower || f > upper || f < fmin || f > fmax || f > fs / 2.0) continue;
    const int32_t bin = pn_measure_tqpn3000_bin(f, df, bins);
    float v;
    // A refused bin leaves trace and mark untouched, so a value from another stage stays valid.
    if (pn_measure_tqpn3000_traceValue(magnitudes[bin], beatPowerDbm, gainDb, fs, &v) != 0) continue;
    trace[j] = v;
    written[j] = 1;
    // The bin's own frequency is kept because deembed and onePerBin work from where the value was
    // read, not from the nominal offset.
    if (readAt != nullptr) readAt[j] = static_cast<float>(bin * df);
    ++stored;
  }
  return stored;
}

// Evaluates the filter's frequency response directly from its taps, with x as a fraction of the
// input rate. The taps are integers scaled by a power of two; the scale is divided out twice
// because the result is a power.
double pn_measure_tqpn3000_filterPower(double x) {
  double re = 0.0, im = 0.0;
  for (uint32_t k = 0; k < TQPN_AD_FILTER_TAPS; ++k) {
    const double a = 2.0 * kPi * x * k;
    re += TQPN_AD_filterTaps[k] * std::cos(a);
    im -= TQPN_AD_filterTaps[k] * std::sin(a);
  }
  constexpr double kScale = 1.0 / (1u << TQPN_AD_FILTER_SHIFT);
  return (re * re + im * im) * kScale * kScale;
}

namespace {

// |H|^2 in steps of 1 / 2048 of a filter's input rate over [0, 1/2],
// between them linear (the response varies over some 50 steps).
constexpr int32_t kPowerSteps = PN3000_FFT_SIZE * static_cast<int32_t>(TQPN_AD_FILTER_DECIMATION);

double filterPowerAt(double x) {
  static double table[kPowerSteps / 2 + 1];
  static bool ready = false;
  // The table is built on the first call, so that call costs a full filter evaluation per entry.
  // The flag has no lock, so calls belong on one thread.
  if (!ready) {
    for (int32_t m = 0; m <= kPowerSteps / 2; ++m) table[m] = pn_measure_tqpn3000_filterPower(static_cast<double>(m) / kPowerSteps);
    ready = true;
  }
  // The response of real taps repeats with period 1 and is symmetric about 0.5, so x = 0.9 reads
  // the entry for 0.1.
  x -= std::floor(x);
  if (x > 0.5) x = 1.0 - x;
  const double u = x * kPowerSteps;
  auto lo = static_cast<int32_t>(u);
  // Keeps lo + 1 inside the table; x = 0.5 then takes the last entry with weight 1.
  if (lo > kPowerSteps / 2 - 1) lo = kPowerSteps / 2 - 1;
  return table[lo] + (u - lo) * (table[lo + 1] - table[lo]);
}

}  // namespace

// Removes what decimation folded into each bin, estimated from the spectra of the earlier stages,
// then undoes the filters' droop. Stage 0 has no predecessor and keeps its positive values. For
// deeper stages previous must hold bins values for each earlier stage, and bins must be at least 2
// for the interpolation. Answers how many bins were given up.
int32_t pn_measure_tqpn3000_unfold(double* magnitudes, const double* const* previous, int32_t stage, int32_t bins) {
  constexpr double kRatio = TQPN_AD_FILTER_DECIMATION;
  int32_t zeroed = 0;
  for (int32_t i = 0; i < bins; ++i) {
    // Bin i of this stage as a part of stage j's rate: i / 256 / 8^(stage - j).
    double fold = 0.0;    // in this stage's magnitude
    double droop = 1.0;   // |H|^2 of the filters after stage j at bin i
    double scale = 1.0 / kRatio;  // this stage's rate over stage j's
    for (int32_t j = stage - 1; j >= 0; --j) {
      // Bin 64 of stage 2 lies at 64 / 2048 = 0.03125 of stage 1's rate and at an eighth of that
      // of stage 0's.
      const double x0 = i / (PN3000_FFT_SIZE / scale);
      double images = 0.0;
      // The frequencies k / 8 of the rate away land on this same bin after decimation. k = 0 is
      // the wanted signal itself and is left out.
      for (int32_t k = 1; k < static_cast<int32_t>(kRatio); ++k) {
        double x = x0 + k / kRatio;
        x -= std::floor(x);
        if (x > 0.5) x = 1.0 - x;
        const double u = x * PN3000_FFT_SIZE;
        auto lo = static_cast<int32_t>(u);
        if (lo > bins - 2) lo = bins - 2;
        const double t = u - lo;
        images += filterPowerAt(x) * ((1.0 - t) * previous[j][lo] + t * previous[j][lo + 1]);
      }
      // Stage j's magnitude per unit of this stage's: the rate ratio.
      fold += droop * images * scale;
      // Updated after its use above: images from stage j pass its own decimation filter through
      // filterPowerAt(x) and only the later filters through droop.
      droop *= filterPowerAt(x0);
      scale /= kRatio;
    }
    const double v = magnitudes[i];
    // When the folded part is too large a share, the difference would be mostly estimation error.
    // Zero marks the bin as unusable for traceValue.
    if (!(v > 0.0) || fold > PN3000_MAX_FOLD_SHARE * v) {
      magnitudes[i] = 0.0;
      ++zeroed;
      continue;
    }
    // The fold is subtracted first because it is part of the magnitude as measured, after the
    // filters.
    magnitudes[i] = (v - fold) / droop;
  }
  return zeroed;
}

int32_t pn_measure_tqpn3000_deembed(float* trace, const float* readAt, uint8_t* written, int32_t n, double omegaN,
                                    double zeta, double maxCorrectionDb) {
  if (!(omegaN > 0.0)) return 0;
  int32_t dropped = 0;
  for (int32_t j = 0; j < n; ++j) {
    if (written[j] == 0) continue;
    const double w = 2.0 * kPi * readAt[j];
    // A bin at 0 Hz makes the correction infinite or NaN, and the negated comparison below drops
    // both.
    const double r = w > 0.0 ? (omegaN / w) * (omegaN / w) : INFINITY;
    // The loop's suppression in dB, from squared magnitudes. At w = omegaN with zeta 1 it is 10
    // log10(4), about 6 dB.
    const double correction = 10.0 * std::log10(1.0 + r * r + 2.0 * (2.0 * zeta * zeta - 1.0) * r);
    if (!(correction <= maxCorrectionDb)) {
      written[j] = 0;
      ++dropped;
    } else {
      trace[j] = static_cast<float>(trace[j] + correction);
    }
  }
  return dropped;
}

// Leaves the marked points with strictly rising read frequencies. Offsets 98 and 101 both read at
// 100 keep 101, which is nearer. Must run before compact, which moves trace and offsets but not
// readAt.
int32_t pn_measure_tqpn3000_onePerBin(const float* offsets, const float* readAt, uint8_t* written, int32_t n) {
  int32_t dropped = 0;
  int32_t kept = -1;  // the last written point
  for (int32_t j = 0; j < n; ++j) {
    if (written[j] == 0) continue;
    if (kept >= 0 && readAt[j] <= readAt[kept]) {
      // A deeper stage's bin may lie exactly on a bin of the next one (8
      // bins to one), or a point above a band limit read below it.
      const bool nearer = readAt[j] == readAt[kept] &&
                          std::fabs(offsets[j] - readAt[j]) < std::fabs(offsets[kept] - readAt[kept]);
      // When the new point is nearer, the old one loses its mark and the new one becomes the
      // reference below; otherwise the reference stays.
      written[nearer ? kept : j] = 0;
      ++dropped;
      if (!nearer) continue;
    }
    kept = j;
  }
  return dropped;
}

// Copies forward in place, which works because k never passes j. The marks are not moved, so they
// no longer match the arrays afterwards, and only the first k entries are valid.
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
  // A tenth of the range is kept free at each end: with limits 0 and 65535 a code below 6553 or
  // above 58982 counts as saturated. Signed 64-bit arithmetic keeps hi - margin from wrapping.
  const int64_t margin = hi > lo ? (hi - lo) / 10 : 0;
  uint16_t mn = 0, mx = 0;
  tqmath_peakToPeakU16(samples, n, &mn, &mx);
  return (mn < static_cast<int64_t>(lo) + margin || mx > static_cast<int64_t>(hi) - margin) ? 1 : 0;
}

int32_t pn_measure_tqpn3000_init(DeviceRecord* device) {
  // The registration is tested first, so the hook is called only when it exists.
  if (!device_hookRegistered(Device_getPnMeasurePtr) || Device_getPnMeasurePtr(device) == nullptr)
    return SCPI_ERROR_UNDEFINED_HEADER;
  return 0;
}

// The channel follows the selected board, so a capture reads the board chosen before it.
int32_t pn_measure_tqpn3000_getAdcChannel(DeviceRecord* device) {
  return Device_isPhaseNoiseAlgBoardASelected(device) == 0 ? 1 : 0;
}

int32_t pn_measure_tqpn3000_capture(DeviceRecord* device, uint16_t** out, uint32_t samples, uint32_t divider,
                                    uint32_t depth) {
  *out = nullptr;
  // Sample count, channels and divider are set before the capture starts. A failed capture answers
  // 0 with *out still null.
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
  // The buffer's size is in bytes, two per code, and may exceed the request; codes past samples
  // are not from this capture.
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
    uint16_t mn = 0, mx = 0;
    tqmath_peakToPeakU16(samples, n, &mn, &mx);
    printd("pn_measure_isBeatSaturated(): min %d, max %d\n", mn, mx);
  }
  return s;
}

int32_t pn_measure_tqpn3000_adjustInputAttenuation(DeviceRecord* device) {
  printd("pn_measure_adjustInputAttenuation()");
  uint32_t lo = 0, hi = 63;
  uint16_t* beat = nullptr;
  int32_t n = 0;
  // Binary search between lo, taken as saturated, and hi, taken as good; the starting values 0 and
  // 63 are assumed, not tested. With saturation below 20 it tries 31, 15, 23, 19, 21 and 20 and
  // ends with hi = 20.
  while (hi - lo > 1) {
    // A run's stop ends the search where it stands (the caller reports it).
    if (tqstop_requested() != 0) return 0;
    const uint32_t mid = (lo + hi) / 2;
    printd("testing %u\n", mid);
    Device_setTotalStepAttenuation(device, mid);
    n = pn_measure_tqpn3000_getBeat(device, &beat, kBeatSamples);
    if (pn_measure_tqpn3000_isBeatSaturated(device, beat, static_cast<uint32_t>(n)) != 0) {
      printd("beat is saturated\n");
      lo = mid;
    } else {
      printd("beat is ok\n");
      hi = mid;
    }
  }
  printd("found attenuation %d\n", static_cast<int>(hi));
  printd("mean %hu\n", pn_measure_getBeatMean(nullptr, beat, n > 0 ? static_cast<uint32_t>(n) : 0));
  return 0;
}

// Diagnostic only: prints kphi estimated from amplitude, peak-to-peak value and slope at the
// crossings, stores none of them and answers 0 in each case.
int32_t pn_measure_tqpn3000_kPhi(DeviceRecord* device, const uint16_t* samples, uint32_t n) {
  if (samples == nullptr) n = 0;
  const double range = static_cast<double>((Device_getPhaseNoiseSampleMax(device) & 0xFFFFu)) -
                       static_cast<double>((Device_getPhaseNoiseSampleMin(device) & 0xFFFFu));
  // The range divides each voltage below, so equal or reversed limits end the calculation here.
  if (!(range > 0.0)) return 0;
  printd("pn_measure_kPhi(): AC effective value kPhi %lf\n",
              pn_measure_getBeatAmplitude(nullptr, samples, n) * 5.0 / range * std::sqrt(2.0) / kPi);
  const uint16_t p = pn_measure_getBeatPeakPeak(nullptr, samples, n);
  const double volts = 2.0 * p * 5.0 / range;
  printd("pn_measure_kPhi(): Peak-to-peak voltage %lf\n", volts);
  printd("pn_measure_kPhi(): Peak-to-peak kPhi %lf\n", volts / kPi);
  const uint16_t mean = pn_measure_getBeatMean(nullptr, samples, n);
  // Five percent of the peak-to-peak value, handed to the crossing search: 40000 codes give 2000.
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
    // Skips crossings whose neighbour on either side would lie outside the capture, and those
    // where s rounded down to 0.
    if (s == 0 || c < s || c + s >= n) continue;
    const double a = 2.0 * 5.0 * samples[c - s] / range, b = 2.0 * 5.0 * samples[c + s] / range;
    printd("index A %d, value A %f\n", static_cast<int>(c - s), a);
    printd("index B %d, value B %f\n", static_cast<int>(c + s), b);
    const double k = std::fabs(a - b) / theta;
    printd("kphi %f\n", k);
    sum += k;
    ++count;
  }
  printd("samplesPerPeriod %f\n", z > 0 ? 2.0 * n / z : 0.0);
  printd("testAngle %f rad, %f deg\n", theta, 10.0);
  printd("kphi %f, n %d, samplesPerTestAngle %d, zeroCrossings %d\n", count > 0 ? sum / count : 0.0,
              static_cast<int>(n), static_cast<int>(s), static_cast<int>(z));
  return 0;
}

// ---- loop locking ----

void pn_measure_tqpn3000_calcPllParams(double dutHz, int32_t quadCapacitor, Pn3000Loop* out) {
  out->r1 = out->r3 = 538.0;
  // The capacitor is the one chosen for QUAD because lockInQUAD does not select one: what the PLL
  // step sets stays in use.
  out->r2 = dutHz < 20e6 ? 5000.0 : 538.0;
  out->capacitor = quadCapacitor;
  out->omegaN = 0.0;
}

void pn_measure_tqpn3000_calcQuadParams(double sensitivityHzPerV, double beatAmplitudeV, double bandwidthHz,
                                        int32_t automatic, Pn3000Loop* out) {
  const double kv = 2.0 * kPi * sensitivityHzPerV;
  const double k = kv * beatAmplitudeV;
  // Automatic bandwidth comes from the sensitivity: 1000 Hz/V gives sqrt(100) = 10 Hz.
  const double base = automatic == 0 ? bandwidthHz : std::sqrt(sensitivityHzPerV / 10.0);
  // Keeps the starting omegaN from exceeding kv, the sensitivity in rad/s per volt.
  const auto limited = [kv](double w) { return w > kv ? kv : w; };
  const auto r2Of = [](double w, double c) {
    const double r = 2.0 / (w * c);
    // R2 = 2 / (w * c) gives a damping of 1. Values between 300 and 1000 ohms are raised to 1000
    // so that they pass the lower limit below.
    return r > 300.0 && r < 1000.0 ? 1000.0 : r;
  };
  // Until a valid set is found the result holds negative resistances, which
  // pn_measure_tqpn3000_lock reads as not yet calculated.
  double wn = limited(2.0 * kPi * base);
  *out = Pn3000Loop{-1.0, -1.0, 25000.0, 1, wn};
  // Without a positive gain and bandwidth every resistance is undefined.
  if (!(k > 0.0) || !(wn > 0.0) || !std::isfinite(k) || !std::isfinite(wn)) return;
  // Declared outside the loop because, when no capacitor fits, the values of the last try are
  // answered unrounded with capacitor 1.
  double r1 = -1.0, r2 = -1.0;
  for (int32_t i = 3; i >= 0; --i) {
    const double c = PN3000_QUAD_CAPACITORS[i];
    r2 = r2Of(wn, c);
    r1 = k / (wn * wn * c);
    double factor = 1.0;
    // Each step raises omegaN by sqrt(1.2): R1 falls by 1.2 until it fits.
    while (r1 > 250000.0) {
      factor *= 1.2;
      // Rebuilt from the base instead of multiplied step by step. An R1 of 400 kohm needs three
      // steps (333, 278, 231 kohm), which raises omegaN by sqrt(1.728), about 1.31.
      wn = 2.0 * kPi * base * std::sqrt(factor);
      r2 = r2Of(wn, c);
      r1 = k / (wn * wn * c);
    }
    if (r1 > 500.0 && r2 > 999.0) {
      *out = Pn3000Loop{roundResistance(r1), roundResistance(r2), 25000.0, i + 1, wn};
      return;
    }
    // The next smaller capacitor starts again from the requested bandwidth, not from the raised
    // one.
    wn = limited(2.0 * kPi * base);
  }
  *out = Pn3000Loop{r1, r2, 25000.0, 1, wn};
}

int32_t pn_measure_tqpn3000_isLocked(double minA, double maxA, double minB, double maxB, double beatA, double beatB,
                                     int32_t rangeCheck) {
  const double lowest = std::fmin(minA, minB), highest = std::fmax(maxA, maxB);
  const double centreA = std::fabs(minA + maxA) / 2.0, centreB = std::fabs(minB + maxB) / 2.0;
  const bool inRange = rangeCheck == 0 || (lowest >= -0.9 && highest <= 0.9);
  // One quiet channel and one centred channel are enough, and they need not be the same. With a
  // beat of 0.5 V, a channel between -0.05 and 0.07 V swings 0.12 V around 0.01 V and meets both
  // tests.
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
    // A stop answers 0 just like a failed lock; the caller has to ask tqstop_requested to tell
    // them apart.
    if (tqstop_requested()) return 0;
    Device_setPhaseNoiseSamples(device, 65536);
    Device_setPhaseNoiseChannels(device, 2);
    Device_setPhaseNoiseDivider(device, 2);
    // A failed capture uses up one of the six attempts.
    if (Device_getFilteredSamples(device, 0) != 0) continue;
    uint16_t* a = nullptr;
    uint16_t* b = nullptr;
    const int32_t bytesA = Device_getPhaseNoiseFbuffer(device, 0, 0, &a);
    const int32_t bytesB = Device_getPhaseNoiseFbuffer(device, 1, 0, &b);
    if (a == nullptr || b == nullptr || bytesA < 2 || bytesB < 2) {
      printd("  ERROR: pn_measure_SDmeasureP2PValue: could not read samples");
      continue;
    }
    // Both channels are judged over the same length, that of the shorter buffer and at most the
    // requested samples.
    uint32_t n = static_cast<uint32_t>(bytesA < bytesB ? bytesA : bytesB) / 2;
    if (n > 65536) n = 65536;
    uint16_t mnA = 0, mxA = 0, mnB = 0, mxB = 0;
    tqmath_peakToPeakU16(a, n, &mnA, &mxA);
    tqmath_peakToPeakU16(b, n, &mnB, &mxB);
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

// Converting a negative or too large double to uint32_t is undefined, so such values, including
// the -1 of an uncalculated loop, become 0.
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
    // The mode is switched last, when the board already has its resistors and capacitor.
    Device_selectPnLoopMode(device, 2);
  }
  selectBoard(device, 0);
  return waitForLock(device, 1);
}

// Expects lockInPLL to have run, since the capacitor is taken over from it. Both boards first
// change mode with R1 at a 25th, which makes the loops five times faster because omegaN goes with
// 1 / sqrt(R1); the second pass then sets the final values. An R1 of 100 kohm starts at 4 kohm.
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

// ---- locking by hand ----

Meas3000Loops meas3000_loops{{-1.0, -1.0, -1.0, 1, 0.0},
                             {-1.0, -1.0, -1.0, 1, 0.0},
                             {-1.0, -1.0, -1.0, 1, 0.0},
                             {-1.0, -1.0, -1.0, 1, 0.0},
                             0};

int32_t pn_measure_tqpn3000_measureP2PValue(DeviceRecord* device, int32_t* minA, int32_t* maxA, int32_t* minB,
                                            int32_t* maxB, uint32_t samples, uint32_t divider, int32_t channels) {
  return getP2PValue(device, minA, maxA, minB, maxB, samples, divider, channels, false);
}

int32_t pn_measure_tqpn3000_lock(DeviceRecord* device) {
  Meas3000Loops& l = meas3000_loops;
  // A negative r1 of board A makes both boards' values be calculated. Later calls reuse them, so
  // changed settings take effect only after r1 is negative again.
  if (l.quadA.r1 < 0.0) {
    const double beat[2] = {meas3000_data.beatA, meas3000_data.beatB};
    Pn3000Loop* quad[2] = {&l.quadA, &l.quadB};
    for (int32_t board = 0; board < 2; ++board) {
      // The sensitivity belongs to the selected board, so the selection comes before its read.
      selectBoard(device, board);
      pn_measure_tqpn3000_calcQuadParams(Device_getFmSensitivity(device), beat[board], meas3000_config.loopBandwidth,
                                         meas3000_config.automaticBandwidth, quad[board]);
    }
  }
  // Must follow the QUAD calculation, whose capacitors it takes over.
  if (l.pllA.r1 < 0.0) {
    pn_measure_tqpn3000_calcPllParams(meas3000_config.dutFrequency, l.quadA.capacitor, &l.pllA);
    pn_measure_tqpn3000_calcPllParams(meas3000_config.dutFrequency, l.quadB.capacitor, &l.pllB);
  }
  // An unlocked PLL is only reported; QUAD is tried anyway and alone decides the answer.
  const int32_t pll = pn_measure_tqpn3000_lockInPLL(device, l.pllA, l.pllB);
  if (pll == 0) printd("  PLL %slocked!\n", "not ");
  l.quadLocked = pn_measure_tqpn3000_lockInQUAD(device, l.quadA, l.quadB);
  printd("  QUAD %slocked! (fnA=%.1fHz, fnB=%.1fHz)\n", l.quadLocked != 0 ? "" : "not ",
         l.quadA.omegaN / (2.0 * kPi), l.quadB.omegaN / (2.0 * kPi));
  return l.quadLocked;
}

// ---- the spot variant ----

Meas3000Spot meas3000_spot{};

int32_t pn_measure_tqpn3000_getFFTSize() { return PN3000_FFT_SIZE; }

void pn_measure_tqpn3000_preCalcSinCosHann(int32_t n, double f, double fs) {
  Meas3000Spot& t = meas3000_spot;
  if (n > PN3000_FFT_SIZE) n = PN3000_FFT_SIZE;
  if (n < 1) n = 1;
  // Tables are reused while length, frequency and rate are exactly the same, so repeated spots at
  // one setting skip the trigonometry.
  if (n == t.n && f == t.frequency && fs == t.sampleRate) return;
  const double w = fs > 0.0 ? 2.0 * kPi * f / fs : 0.0;
  for (int32_t i = 0; i < n; ++i) {
    // The phase is formed from i in double precision each time, so no error builds up along the
    // table. The frequency need not fall on an FFT bin.
    t.sine[i] = static_cast<float>(std::sin(w * i));
    t.cosine[i] = static_cast<float>(std::cos(w * i));
  }
  getWindowingWeights(n, t.window);
  t.n = n;
  t.frequency = f;
  t.sampleRate = fs;
}

// A Fourier sum at the single frequency of the tables. preCalcSinCosHann must have run first with
// a length of at least n.
void pn_measure_tqpn3000_spotFFT(const double* volts, int32_t n, double* sinPart, double* cosPart) {
  double s = 0.0, c = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    s += volts[i] * meas3000_spot.sine[i];
    c += volts[i] * meas3000_spot.cosine[i];
  }
  *sinPart = s;
  *cosPart = c;
}

namespace {

// One segment in volts, its mean removed, windowed.
void spotSegment(const uint16_t* x, int32_t n, double* out) {
  double mean = 0.0;
  for (int32_t i = 0; i < n; ++i) mean += out[i] = codeVolts(x[i]);
  mean /= n;
  // The mean goes before the window is applied; otherwise it would spread over the bins near 0 Hz.
  for (int32_t i = 0; i < n; ++i) out[i] = (out[i] - mean) * meas3000_spot.window[i];
}

}  // namespace

double pn_measure_tqpn3000_SDfft_spot(const uint16_t* a, const uint16_t* b, int32_t m, int32_t n, int32_t averages) {
  // Limits n to the tables and thereby to the arrays below. Without prepared tables n becomes 0
  // and the answer is 0.0.
  if (n > meas3000_spot.n) n = meas3000_spot.n;
  if (a == nullptr || b == nullptr || n < 3) return 0.0;
  // Segments overlap by two thirds; n of at least 3 keeps the step from being 0. With m = 1024 and
  // n = 256 the step is 85, and the loop stops after ten segments because the eleventh would end
  // at 1106.
  const int32_t step = n / 3;
  const int32_t segments = m / step;
  int32_t count = averages < segments - 1 ? averages : segments - 1;
  double re = 0.0, im = 0.0;
  double xa[PN3000_FFT_SIZE], xb[PN3000_FFT_SIZE];
  int32_t used = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t start = k * step;
    if (start + n > m) break;  // only segments wholly inside the capture
    spotSegment(a + start, n, xa);
    spotSegment(b + start, n, xb);
    double sa, ca, sb, cb;
    pn_measure_tqpn3000_spotFFT(xa, n, &sa, &ca);
    pn_measure_tqpn3000_spotFFT(xb, n, &sb, &cb);
    // (A / n) conj(B / n) with A = ca - j sa, B = cb - j sb.
    re += (ca * cb + sa * sb) / n / n;
    // Real and imaginary parts are summed with their signs and the magnitude is taken only at the
    // end, so noise unrelated between the channels averages towards zero while the common part
    // remains.
    im += (ca * sb - sa * cb) / n / n;
    ++used;
  }
  if (used == 0) return 0.0;
  return std::hypot(re / used, im / used);
}

int32_t pn_measure_tqpn3000_SDmeasureSpotPhaseNoise(DeviceRecord* device) {
  const Meas3000Config c = meas3000_config;
  // Both beat amplitudes must be known beforehand; a zero one would have no logarithm in the
  // scaling below.
  if (!(meas3000_data.beatA > 0.0) || !(meas3000_data.beatB > 0.0)) return ATE_ERROR_NO_VALID_BEAT_DETECTED;
  const double f = c.spotFrequency;
  const int32_t stages = pn_measure_tqpn3000_getNumberOfStages(c.offsetMin);
  int32_t stage = -1;
  for (int32_t s = 0; s < stages; ++s) {
    // The last match wins, so a boundary frequency goes to the deeper stage: 100 kHz is read from
    // stage 1 when there is one.
    if (f >= pn_measure_tqpn3000_stageLower(s) && f <= pn_measure_tqpn3000_stageUpper(s)) stage = s;
  }
  // The capture is sized for the full number of stages, not just the one that is read.
  const uint32_t samples = pn_measure_tqpn3000_getNumberOfSamples(c.averages > 0 ? c.averages : 1, stages);
  if (stage < 0 || samples == 0) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  const tq_freq* rate = Device_getPhaseNoiseSamplingFrequency(device);
  // Each stage divides the rate by 8, so stage 2 runs at a 64th. A missing rate becomes 0 and is
  // refused by the next test.
  const double fs = rate != nullptr ? static_cast<double>(rate->integer) / std::pow(8.0, stage) : 0.0;
  // Above the stage's Nyquist frequency the correlation would read an alias.
  if (!(fs > 2.0 * f)) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  printd("  measure spot noise: N=2^%.0f, div=%d, %d stages (%.0fkHz)\n", std::log2(samples), 2,
         static_cast<int>(stages), f / 1000.0);
  Device_selectPhaseNoiseAlgBoardA(device);
  Device_setPhaseNoiseSamples(device, samples);
  Device_setPhaseNoiseChannels(device, 2);
  Device_setPhaseNoiseDivider(device, 2);
  // A single capture fills the stages of both channels, so the two buffers read below cover the
  // same time, as the correlation needs.
  if (Device_getFilteredSamples(device, static_cast<uint32_t>(stages)) != 0) return ATE_ERROR_MEASUREMENT_FAILED;
  uint16_t* a = nullptr;
  uint16_t* b = nullptr;
  const int32_t bytesA = Device_getPhaseNoiseFbuffer(device, 0, static_cast<uint32_t>(stage), &a);
  const int32_t bytesB = Device_getPhaseNoiseFbuffer(device, 1, static_cast<uint32_t>(stage), &b);
  if (a == nullptr || b == nullptr || bytesA < 2 || bytesB < 2) return ATE_ERROR_MEASUREMENT_FAILED;
  pn_measure_tqpn3000_preCalcSinCosHann(PN3000_FFT_SIZE, f, fs);
  const double v = pn_measure_tqpn3000_SDfft_spot(a, b, (bytesA < bytesB ? bytesA : bytesB) / 2, PN3000_FFT_SIZE,
                                                  c.averages > 0 ? c.averages : 1);
  if (!(v > 0.0)) return ATE_ERROR_MEASUREMENT_FAILED;
  // Beat power in dBm for an amplitude in volts across 50 ohms: 1 V gives 10 dBm.
  const double pA = 10.0 * std::log10(10.0 * meas3000_data.beatA * meas3000_data.beatA);
  const double rbw = 10.0 * std::log10(fs / 512.0);
  // The same scaling as pn_measure_tqpn3000_traceValue. Value and offset are stored only on
  // success, so a failed run leaves the former spot result in place.
  meas3000_spot.value = static_cast<float>(20.0 * std::log10(std::sqrt(v) * std::sqrt(10.0)) -
                                           (pA + meas3000_data.gain + rbw + 6.0));
  meas3000_spot.offset = static_cast<float>(f);
  printd("   %d: [beat: %.1fdBm, RBW=%.1fdB] %.1f dBc/Hz\n", static_cast<int>(stage), pA, rbw, meas3000_spot.value);
  return 0;
}
