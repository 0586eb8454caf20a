/*
 * Keeps one process-wide instrument state behind a mutex, hands out copies, and calls the observer
 * after each update or reset. The call comes after stateLock is released, so the observer may read
 * the state.
 */
#include "sim/sim_instrument.h"

#include <mutex>
#include <shared_mutex>

namespace {
std::mutex stateLock;
SimInstrumentState state{};

// Readers lock observerLock shared while they call; removal takes it alone,
// so the old observer has returned when set_observer does.
std::shared_mutex observerLock;
SimInstrumentObserver observerFn = nullptr;
void* observerContext = nullptr;

void notify() {
  std::shared_lock<std::shared_mutex> lock(observerLock);
  if (observerFn) observerFn(observerContext);
}
}  // namespace

SimInstrumentState sim_instrument_state() {
  std::lock_guard<std::mutex> lock(stateLock);
  return state;
}

void sim_instrument_update(const std::function<void(SimInstrumentState&)>& change) {
  {
    std::lock_guard<std::mutex> lock(stateLock);
    change(state);
    state.generation++;
  }
  notify();
}

void sim_instrument_reset() {
  {
    std::lock_guard<std::mutex> lock(stateLock);
    // Carried over the reset so the number keeps rising: a reset at generation 7 gives 8, not 0.
    const uint64_t generation = state.generation + 1;
    state = SimInstrumentState{};
    state.generation = generation;
  }
  notify();
}

// Must not be called from inside the observer, which runs with observerLock held shared.
void sim_instrument_set_observer(SimInstrumentObserver fn, void* context) {
  std::unique_lock<std::shared_mutex> lock(observerLock);
  observerFn = fn;
  observerContext = context;
}
