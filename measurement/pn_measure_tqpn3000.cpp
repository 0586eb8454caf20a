#include "measurement/pn_measure_tqpn3000.h"

#include <cmath>

#include "frame/scpi_errors.h"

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
