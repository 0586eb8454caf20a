/*
 * Keeps the source callback and its context as one pair under a lock that stays held while the
 * callback runs. Replacing the source therefore waits for a fill in progress, and a callback must
 * not set the source itself.
 */
#include "sim/sim_adc_source.h"

#include <cstring>
#include <mutex>

namespace {
std::mutex sourceLock;
SimAdcSourceFn sourceFn = nullptr;
void* sourceContext = nullptr;
}  // namespace

void sim_adc_set_source(SimAdcSourceFn fn, void* context) {
  std::lock_guard<std::mutex> lock(sourceLock);
  sourceFn = fn;
  sourceContext = context;
}

void sim_adc_source_fill(const SimAdcBlock& block, int16_t* samples) {
  std::lock_guard<std::mutex> lock(sourceLock);
  if (sourceFn == nullptr) {
    std::memset(samples, 0, sizeof(int16_t) * block.frames * block.channels);
    return;
  }
  sourceFn(sourceContext, block, samples);
}
