/*
 * Holds one process-wide instrument state under a mutex; readers get copies, a change callback
 * must not call back in, and a reset carries generation on instead of zeroing it.
 */
#include "platform/sim_instrument.h"

#include <mutex>

namespace {
std::mutex stateLock;
SimInstrumentState state{};
}  // namespace

SimInstrumentState sim_instrument_state() {
  std::lock_guard<std::mutex> lock(stateLock);
  return state;
}

void sim_instrument_update(const std::function<void(SimInstrumentState&)>& change) {
  std::lock_guard<std::mutex> lock(stateLock);
  change(state);
  state.generation++;
}

void sim_instrument_reset() {
  std::lock_guard<std::mutex> lock(stateLock);
  const uint64_t generation = state.generation + 1;
  state = SimInstrumentState{};
  state.generation = generation;
}
