/*
 * Fills the spur list of meas_data along two separate paths. One works on the trace: smooth gives
 * a baseline, findSpurs lists and flattens what stands above it, mergeSpurs reduces each run of
 * points to its peak, and cleanSpurs drops low and synthesizer-related entries. The other gathers
 * spurs from the stage spectra in stageSpurs, over scanStage calls that follow a clear and end
 * with a publish. Both paths overwrite spurCount, so the one that ran last decides the list. The
 * work arrays are static, so only one run may be active at a time.
 */
#include "measurement/spur_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"
#include "frame/tqmem.h"
#include "frame/tqstuff.h"
#include "measurement/pn_measure_tqpn3000.h"

namespace {

// Work arrays, sized for the largest trace.
float original[PN_POINTS_MAX];
float smoothedStore[PN_POINTS_MAX];
float localStdStore[PN_POINTS_MAX];
int32_t spurList[PN_SPUR_CAPACITY];

// Spurs of the stage spectra of the current run, in the order found.
struct StageSpur {
  double offset;  // Hz
  double binWidth;  // of the stage that found it
  float level;
};
StageSpur stageSpurs[PN_SPURS_MAX];
int32_t stageSpurCount = 0;

// Median of the magnitudes in [lo, hi] outside the lobe around k.
double localMedian(const double* m, int32_t lo, int32_t hi, int32_t k) {
  // The window spans at most 2 * 16 + 1 = 33 bins, so the array would hold it even with the lobe
  // included.
  double around[2 * SPUR_STAGE_SPAN + 1];
  int32_t n = 0;
  for (int32_t j = lo; j <= hi; ++j)
    if (j < k - SPUR_STAGE_LOBE || j > k + SPUR_STAGE_LOBE) around[n++] = m[j];
  if (n == 0) return 0.0;
  // A partial sort is enough for the middle value. A full window leaves 33 - 9 = 24 values, and
  // index 12 is the upper of the two middle ones.
  std::nth_element(around, around + n / 2, around + n);
  return around[n / 2];
}

// Root of the summed squared deviation over the window, divided by its length.
float windowDeviation(const float* trace, const float* smoothed, int32_t lo, int32_t hi) {
  double s = 0.0;
  for (int32_t k = lo; k <= hi; ++k) {
    const double d = static_cast<double>(trace[k]) - smoothed[k];
    s += d * d;
  }
  // The length divides outside the root, so the result is smaller than an RMS value: nine points
  // each 3 dB off give sqrt(81) / 9 = 1, not 3.
  return static_cast<float>(std::sqrt(s) / (hi - lo + 1));
}

}  // namespace

int32_t spur_detector_window(int32_t n) { return n > 0 ? static_cast<int32_t>(n * 0.07 * 0.5) : 0; }

void smooth(const float* in, float* out, int32_t n, int32_t w) {
  if (n < 1) return;
  if (w < 1) w = 1;
  if (w > PN_POINTS_MAX) w = PN_POINTS_MAX;
  static float ring[PN_POINTS_MAX];
  const int32_t h = w / 2;
  // Starts the ring as if in[0] repeated to the left of the trace. With w = 5 the first output
  // averages in[0] three times with in[1] and in[2].
  for (int32_t k = 0; k < w; ++k) ring[k] = k < h && k < n ? in[k] : in[0];
  int32_t pos = h;
  const float wf = static_cast<float>(w);
  for (int32_t i = 0; i < n; ++i) {
    pos = (pos + 1) % w;
    ring[pos] = in[std::min(i + h, n - 1)];
    double sum = 0.0;
    // Summing the whole ring anew for each point costs n * w steps but lets no rounding error
    // build up along the trace.
    for (int32_t k = 0; k < w; ++k) sum += ring[k] / wf;
    out[i] = static_cast<float>(sum);
  }
}

int32_t addToSpurList(int32_t* spurs, int32_t count, int32_t index) {
  // On a full list the write lands in the spare slot behind the counted entries and the count
  // stays, so further points are dropped.
  spurs[count] = index;
  return std::min(count + 1, PN_SPURS_MAX);
}

void printSpursToConsole(const int32_t* spurs, int32_t count, const float* offsets, const float* levels) {
  printd("all spurs:\n");
  for (int32_t j = 0; j < count; ++j) {
    const int32_t p = spurs[j];
    if (p < 0) continue;
    printd("   | spur %d (%d): %.3f kHz / %.1f dBc/Hz\n", static_cast<int>(j), static_cast<int>(p),
           offsets[p] / 1000.0, static_cast<double>(levels[p]));
  }
}

float* floatdup(const float* array, int32_t n) {
  // Beyond the pool also keeps the byte count within a 32-bit size_t.
  if (array == nullptr || n < 1 || static_cast<uint32_t>(n) > tqmemBufferSize / sizeof(float)) return nullptr;
  const size_t bytes = sizeof(float) * static_cast<size_t>(n);
  float* copy = static_cast<float*>(tqmemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, array, bytes);
  return copy;
}

int32_t findSpurs(int32_t n, int32_t w, double factor, const float*, float* trace, const float* measured,
                  float* smoothed, float* localStd, int32_t* spurs, int32_t count) {
  const int32_t h = w / 2;
  // The first w/2 points are not tested, so a spur there is not detected; growth from a later
  // point can still reach them.
  for (int32_t i = h; i < n; ++i) {
    const int32_t lo = std::max(i - h, 0), hi = std::min(i + h, n - 1);
    const float d = windowDeviation(trace, smoothed, lo, hi);
    localStd[i] = d;
    // A deviation of 0.4 dB counts as 1, so with factor 2 the point must rise more than 2 dB above
    // the baseline; a deviation of 1.8 dB demands more than 3.6 dB.
    if (static_cast<double>(trace[i]) - smoothed[i] > factor * std::max(1.0, static_cast<double>(d))) {
      count = addToSpurList(spurs, count, i);
      // Flattened at once, so that this spike no longer raises the deviation of the windows to its
      // right and hides a neighbour.
      trace[i] = smoothed[i];
    }
  }
  // Grow each detected point into its skirts: the levels keep rising toward
  // it from the left and keep falling away from it to the right.
  const int32_t found = count;
  for (int32_t j = 0; j < found; ++j) {
    if (j > 0 && spurs[j] <= spurs[j - 1]) break;
    const int32_t p = spurs[j];
    for (int32_t k = p - 1, g = 0; g < SPUR_DETECTOR_GROWTH && k > 0 && k + 1 < n; --k, ++g) {
      // Compares measured levels because trace is already flattened at the peaks. With -110, -108,
      // -103 and a peak of -90, the points at -103 and -108 both join; equal levels do not stop
      // the growth.
      if (!(measured[k - 1] <= measured[k] && measured[k] <= measured[k + 1])) break;
      count = addToSpurList(spurs, count, k);
    }
    for (int32_t k = p + 1, g = 0; g < SPUR_DETECTOR_GROWTH && k + 1 < n; ++k, ++g) {
      if (!(measured[k - 1] >= measured[k] && measured[k] >= measured[k + 1])) break;
      count = addToSpurList(spurs, count, k);
    }
  }
  // mergeSpurs needs ascending points. Neighbouring detections can add each other's points, so
  // duplicates may remain; it folds them into one group.
  std::sort(spurs, spurs + count);
  // In the first pass the skirts still hold measured levels and lift the average. They are
  // replaced at its end, so the second pass averages a trace without them.
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int32_t i = 0; i < n; ++i) {
      const int32_t lo = std::max(i - h, 0), hi = std::min(i + h, n - 1);
      double s = 0.0;
      for (int32_t k = lo; k <= hi; ++k) s += trace[k];
      smoothed[i] = static_cast<float>(s / (hi - lo + 1));
      localStd[i] = windowDeviation(trace, smoothed, lo, hi);
    }
    for (int32_t j = 0; j < count; ++j) {
      const int32_t p = spurs[j];
      trace[p] = smoothed[p] + tqstuff_randn(0.0f, 1.0f) * localStd[p];
    }
  }
  return count;
}

int32_t mergeSpurs(int32_t* spurs, int32_t count, const float* measured) {
  if (count < 2) return count;
  int32_t groups = 0;
  int32_t best = spurs[0];
  // The extra turn at j == count closes the last group. Writing in place cannot overtake the
  // reading, as groups stays below j: points 10, 11, 11, 12, 20 with the peak at 11 become 11, 20.
  for (int32_t j = 1; j <= count; ++j) {
    if (j < count && spurs[j] <= spurs[j - 1] + 1) {
      if (measured[spurs[j]] > measured[best]) best = spurs[j];
      continue;
    }
    spurs[groups++] = best;
    if (j < count) best = spurs[j];
  }
  return groups;
}

double spur_detector_synthesizerOffset(double dutHz, uint32_t prescaler) {
  double x = dutHz / (prescaler == 0 ? 1.0 : static_cast<double>(prescaler));
  // Also turns away zero and negative values, which doubling would never bring up to 3e9, so the
  // loop below would not end.
  if (!(x > 4e8) || !std::isfinite(x)) return x;
  while (x < 3e9) x *= 2.0;
  // 800 MHz doubles to 3.2 GHz and is divided by 12, giving about 266.7 MHz; 1 GHz reaches 4 GHz
  // and is divided by 16, giving 250 MHz.
  if ((x > 3e9 && x < 3.9e9) || (x > 4.1e9 && x <= 4.5e9)) {
    x /= 12.0;
  } else if ((x > 3.9e9 && x < 4.1e9) || (x > 4.5e9 && x <= 5.2e9) || (x > 5.4e9 && x <= 6.1e9)) {
    x /= 16.0;
  } else if (x > 5.2e9 && x < 5.4e9) {
    x /= 24.0;
  }
  return x;
}

// Tests fo against multiples of the distance between x and its folded harmonics. For x = 330 MHz
// the fourth harmonic, 1320 MHz, folds to 320 MHz, about 10 MHz away; fo = 20.5 MHz is then within
// 5 % of twice that distance.
bool spur_detector_synthesizerRelated(double x, double fo) {
  static constexpr double kHalfFactors[] = {0.5, 1.5, 2.0, 2.5, 3.5};
  if (!(fo > 0.0)) return false;
  const auto near = [fo](double product) { return std::fabs(std::trunc(product - fo)) / fo <= 0.05; };
  for (int32_t k = 1; k <= 4; ++k) {
    // k * x folded into (0, 1e9].
    double r = k * x / 1e9;
    while (r > 1.0) r -= 1.0;
    r *= 1e9;
    const double ad = std::fabs(std::trunc(r - x));
    // Keeps NaN and values too large for the cast out; below this limit even 48 * a fits in 64
    // bits.
    if (!(ad < 9.0e15)) continue;
    const auto a = static_cast<int64_t>(ad);
    bool drop = near(static_cast<float>(a));
    for (double m : kHalfFactors) drop = drop || near(m * static_cast<double>(a));
    for (int64_t m = 3; m <= 48 && !drop; ++m) drop = near(static_cast<float>(m * a));
    if (drop) return true;
  }
  return false;
}

int32_t cleanSpurs(double x, int32_t* spurs, int32_t count, const float* offsets, const float* trace,
                   const float* measured) {
  for (int32_t j = 0; j < count; ++j) {
    const int32_t p = spurs[j];
    if (p < 0) continue;
    // The replaced trace contains a random draw, so a spur close to the limit may be kept in one
    // run and dropped in the next.
    if (static_cast<double>(measured[p]) - trace[p] < SPUR_DETECTOR_MIN_HEIGHT) {
      spurs[j] = -1;
      continue;
    }
    if (spur_detector_synthesizerRelated(x, offsets[p])) spurs[j] = -1;
  }
  int32_t kept = 0;
  for (int32_t j = 0; j < count; ++j)
    if (spurs[j] > 0) spurs[kept++] = spurs[j];
  return kept;
}

int32_t spur_detector_detectSpurs(DeviceRecord* device, float* trace, const float* offsets, int32_t n) {
  printd("  ----> start\n");
  if (n > PN_POINTS_MAX) n = PN_POINTS_MAX;
  const int32_t w = spur_detector_window(n);
  // No window to smooth with: nothing is taken for a spur.
  if (w < 1) {
    // Without this the spurs of an earlier trace would stay listed.
    meas_data.spurCount = 0;
    return 0;
  }
  // findSpurs overwrites the trace, so the measured levels are saved first; merging, the height
  // test and the published levels read this copy.
  std::memcpy(original, trace, sizeof(float) * static_cast<size_t>(n));
  std::memcpy(smoothedStore, trace, sizeof(float) * static_cast<size_t>(n));
  printd("  ----> memcopy done\n");
  smooth(trace, smoothedStore, n, w);
  printd("  ----> smooth done\n");
  int32_t count = findSpurs(n, w, SPUR_DETECTOR_FACTOR, offsets, trace, original, smoothedStore, localStdStore,
                            spurList, 0);
  printd("  ----> findspurs done\n");
  count = mergeSpurs(spurList, count, original);
  printd("  ----> mergespurs done\n");
  const double x =
      spur_detector_synthesizerOffset(Automeasure_config_getFrequency(device), Device_getPrescaler(device));
  count = cleanSpurs(x, spurList, count, offsets, trace, original);
  for (int32_t j = 0; j < count; ++j) {
    meas_data.spurOffsets[j] = offsets[spurList[j]];
    meas_data.spurLevels[j] = original[spurList[j]];
  }
  meas_data.spurCount = count;
  return count;
}

void spurDetection(DeviceRecord* device) {
  printd("   -> Spur Detection:\n");
  spur_detector_detectSpurs(device, meas_data.trace, meas_data.offsets, meas_data.points);
}

void spur_detector_clearStageSpurs() { stageSpurCount = 0; }

int32_t spur_detector_scanStage(const double* m, int32_t bins, double fs, double lower, double upper, double fmin,
                                double fmax, double beatPowerDbm, double gainDb) {
  if (m == nullptr || bins < 3 || !(fs > 0.0)) return stageSpurCount;
  const double df = fs / PN3000_FFT_SIZE;
  const double height = std::pow(10.0, SPUR_STAGE_HEIGHT / 10.0);
  for (int32_t k = SPUR_STAGE_FIRST_BIN; k + 1 < bins; ++k) {
    const double f = k * df;
    if (f < lower || f > upper || f < fmin || f > fmax) continue;
    // Starting at bin 1 keeps the DC bin out of the median.
    const int32_t lo = std::max(k - SPUR_STAGE_SPAN, 1), hi = std::min(k + SPUR_STAGE_SPAN, bins - 1);
    // Equality is allowed on the left only, so of two equal neighbouring bins just the right one
    // counts and a line is not listed twice.
    bool highest = m[k] > 0.0;
    for (int32_t j = std::max(k - SPUR_STAGE_LOBE, lo); j <= std::min(k + SPUR_STAGE_LOBE, hi) && highest; ++j)
      highest = j < k ? m[j] <= m[k] : (j == k || m[j] < m[k]);
    if (!highest || !(m[k] > height * localMedian(m, lo, hi, k))) continue;
    // Gaussian through the peak and its neighbours (magnitudes are powers).
    const double a = std::log(std::max(m[k - 1], 1e-300)), b = std::log(m[k]), c = std::log(std::max(m[k + 1], 1e-300));
    // Works on logarithms, where a Gaussian is a parabola. With a = -2, b = 0, c = -1 the curve is
    // -3, delta is 1/6 of a bin to the right, and the peak is exp(0.042), about 4 % above the bin.
    const double curve = a - 2.0 * b + c;
    const double delta = curve < 0.0 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
    const double peak = std::exp(b - 0.25 * (a - c) * delta);
    float level;
    if (pn_measure_tqpn3000_traceValue(peak, beatPowerDbm, gainDb, fs, &level) != 0) continue;
    const double offset = (k + delta) * df;
    // A coarser stage's find of the same line gives way to this one.
    int32_t same = -1;
    for (int32_t j = 0; j < stageSpurCount && same < 0; ++j)
      if (std::fabs(stageSpurs[j].offset - offset) <= std::max(stageSpurs[j].binWidth, df)) same = j;
    // Skips instead of stopping, because a later bin can still replace an entry of a full list.
    if (same < 0 && stageSpurCount == PN_SPURS_MAX) continue;
    stageSpurs[same >= 0 ? same : stageSpurCount++] = StageSpur{offset, df, level};
  }
  return stageSpurCount;
}

int32_t spur_detector_publishStageSpurs(DeviceRecord* device) {
  // Entries lie in the order of the stages and of replacement, not of offset, so they are sorted
  // before publication.
  std::sort(stageSpurs, stageSpurs + stageSpurCount,
            [](const StageSpur& l, const StageSpur& r) { return l.offset < r.offset; });
  const double x =
      spur_detector_synthesizerOffset(Automeasure_config_getFrequency(device), Device_getPrescaler(device));
  int32_t count = 0;
  for (int32_t j = 0; j < stageSpurCount; ++j) {
    if (spur_detector_synthesizerRelated(x, stageSpurs[j].offset)) continue;
    meas_data.spurOffsets[count] = static_cast<float>(stageSpurs[j].offset);
    meas_data.spurLevels[count] = stageSpurs[j].level;
    ++count;
  }
  meas_data.spurCount = count;
  return count;
}
