/*
 * Lays out and clears a run's trace grid, stores its error code and wakes waiting threads through
 * one shared condition variable; an error is stored under the data lock and announced after its
 * release.
 */
#include "measurement/pn_measure_results.h"

#include <cmath>
#include <mutex>

std::condition_variable& pn_measure_changed() {
  static std::condition_variable& changed = *new std::condition_variable;
  return changed;
}

void prepareOutputArrays(const PnRunSettings& run) {
  const int32_t n = config_pointCount(run.config.pointsPerDecade, run.stages.stages);
  const double lo = run.config.offsetMin;
  const double hi = run.config.offsetMax;
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  meas_data.points = n;
  meas_data.averagesPublished = meas_data.averagesWanted = 0;
  meas_data.errorCode = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double t = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
    // 10 Hz to 1 kHz in 3 points gives 10, 100, 1000; a limit of zero or less puts all points at
    // lo.
    meas_data.offsets[i] = static_cast<float>(lo > 0.0 && hi > 0.0 ? lo * std::pow(hi / lo, t) : lo);
    meas_data.accReal[i] = meas_data.accImag[i] = 0.0;
  }
}

int32_t pn_measure_storeError(int32_t code) {
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    meas_data.errorCode = code;
  }
  pn_measure_changed().notify_all();
  return code;
}

void pn_measure_notifyPublished() { pn_measure_changed().notify_all(); }
