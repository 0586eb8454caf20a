// Device hook slots replaced for one test and put back afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "device/device_fptrs.h"
#include "scpi/scpi_errorqueue.h"

namespace dfwtest {

// Every slot set through it is restored, newest first, when it goes away.
class HookSlots {
 public:
  HookSlots() = default;
  HookSlots(const HookSlots&) = delete;
  HookSlots& operator=(const HookSlots&) = delete;
  ~HookSlots() {
    for (auto it = restore_.rbegin(); it != restore_.rend(); ++it) (*it)();
  }

  template <class F>
  void set(DeviceHook<F>& slot, DeviceHook<F> value) {
    DeviceHook<F> old = slot;
    restore_.push_back([&slot, old] { slot = old; });
    slot = value;
  }

  // Back to the slot's default: unregistered for the rest of the test.
  template <class F>
  void clear(DeviceHook<F>& slot) {
    set(slot, Device_unregisteredHook<F>);
  }

 private:
  std::vector<std::function<void()>> restore_;
};

// Empties the queue and answers its codes, oldest first.
inline std::vector<int32_t> drainErrors(scpi_error_queue* queue) {
  std::vector<int32_t> codes;
  for (;;) {
    char text[128];
    int32_t code = 0;
    scpi_popErrorQueue(queue, &code, text, sizeof text, nullptr);
    if (code == 0) return codes;
    codes.push_back(code);
  }
}

}  // namespace dfwtest
