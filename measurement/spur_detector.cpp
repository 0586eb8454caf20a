#include "measurement/spur_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"

namespace {

// Work arrays, sized for the largest trace.
float original[PN_POINTS_MAX];
float smoothedStore[PN_POINTS_MAX];
float localStdStore[PN_POINTS_MAX];
int32_t spurList[PN_SPUR_CAPACITY];

// Root of the summed squared deviation over the window, divided by its length.
float windowDeviation(const float* trace, const float* smoothed, int32_t lo, int32_t hi) {
  double s = 0.0;
  for (int32_t k = lo; k <= hi; ++k) {
    const double d = static_cast<double>(trace[k]) - smoothed[k];
    s += d * d;
  }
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
  for (int32_t k = 0; k < w; ++k) ring[k] = k < h && k < n ? in[k] : in[0];
  int32_t pos = h;
  const float wf = static_cast<float>(w);
  for (int32_t i = 0; i < n; ++i) {
    pos = (pos + 1) % w;
    ring[pos] = in[std::min(i + h, n - 1)];
    double sum = 0.0;
    for (int32_t k = 0; k < w; ++k) sum += ring[k] / wf;
    out[i] = static_cast<float>(sum);
  }
}

int32_t addToSpurList(int32_t* spurs, int32_t count, int32_t index) {
  spurs[count] = index;
  return std::min(count + 1, PN_SPURS_MAX);
}

int32_t findSpurs(int32_t n, int32_t w, double factor, const float*, float* trace, const float* measured,
                  float* smoothed, float* localStd, int32_t* spurs, int32_t count) {
  const int32_t h = w / 2;
  for (int32_t i = h; i < n; ++i) {
    const int32_t lo = std::max(i - h, 0), hi = std::min(i + h, n - 1);
    const float d = windowDeviation(trace, smoothed, lo, hi);
    localStd[i] = d;
    if (static_cast<double>(trace[i]) - smoothed[i] > factor * std::max(1.0, static_cast<double>(d))) {
      count = addToSpurList(spurs, count, i);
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
      if (!(measured[k - 1] <= measured[k] && measured[k] <= measured[k + 1])) break;
      count = addToSpurList(spurs, count, k);
    }
    for (int32_t k = p + 1, g = 0; g < SPUR_DETECTOR_GROWTH && k + 1 < n; ++k, ++g) {
      if (!(measured[k - 1] >= measured[k] && measured[k] >= measured[k + 1])) break;
      count = addToSpurList(spurs, count, k);
    }
  }
  std::sort(spurs, spurs + count);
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
  if (!(x > 4e8) || !std::isfinite(x)) return x;
  while (x < 3e9) x *= 2.0;
  if ((x > 3e9 && x < 3.9e9) || (x > 4.1e9 && x <= 4.5e9)) {
    x /= 12.0;
  } else if ((x > 3.9e9 && x < 4.1e9) || (x > 4.5e9 && x <= 5.2e9) || (x > 5.4e9 && x <= 6.1e9)) {
    x /= 16.0;
  } else if (x > 5.2e9 && x < 5.4e9) {
    x /= 24.0;
  }
  return x;
}

int32_t cleanSpurs(double x, int32_t* spurs, int32_t count, const float* offsets, const float* trace,
                   const float* measured) {
  static constexpr double kHalfFactors[] = {0.5, 1.5, 2.0, 2.5, 3.5};
  for (int32_t j = 0; j < count; ++j) {
    const int32_t p = spurs[j];
    if (p < 0) continue;
    if (static_cast<double>(measured[p]) - trace[p] < SPUR_DETECTOR_MIN_HEIGHT) {
      spurs[j] = -1;
      continue;
    }
    const double fo = offsets[p];
    if (!(fo > 0.0)) continue;
    const auto near = [fo](double product) { return std::fabs(std::trunc(product - fo)) / fo <= 0.05; };
    for (int32_t k = 1; k <= 4 && spurs[j] >= 0; ++k) {
      // k * x folded into (0, 1e9].
      double r = k * x / 1e9;
      while (r > 1.0) r -= 1.0;
      r *= 1e9;
      const double ad = std::fabs(std::trunc(r - x));
      if (!(ad < 9.0e15)) continue;
      const auto a = static_cast<int64_t>(ad);
      bool drop = near(static_cast<float>(a));
      for (double m : kHalfFactors) drop = drop || near(m * static_cast<double>(a));
      for (int64_t m = 3; m <= 48 && !drop; ++m) drop = near(static_cast<float>(m * a));
      if (drop) spurs[j] = -1;
    }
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
    meas_data.spurCount = 0;
    return 0;
  }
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
