// Shared pieces of the USB, GPIB, console and link-event tests: a fake
// command tree injected into the executor, a link on a list of its own, an
// executor thread, and a recorder of link events.
//
// The fake tree answers "*IDN?" with kIdn, "R?<n>" with n letters (cut to
// the room), any other query with the unit in angle brackets ("A?" ->
// "<A?>"), and nothing to a unit without '?'.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "links/tqchardev_link.h"
#include "sim/sim_gpib.h"
#include "sim/sim_usbtmc.h"
#include "scpi/scpi_link.h"

namespace chardevtest {

inline constexpr const char* kIdn = "Tolvane,TEST,000-000000000-0000,1.0";

// One link event as the recording hook saw it.
struct EventCall {
  int32_t code;
  bool deviceLockHeld;     // the device access lock was held during the call
  std::thread::id thread;  // the thread that handled it
};

// Installs the fake tree and an event hook into the executor; removes them
// again. With `realEvents` the events go to tq_event_handle (after being
// recorded), else only to the recorder.
class FakeTree {
 public:
  explicit FakeTree(bool realEvents = false);
  ~FakeTree();
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  std::vector<std::string> units() const;
  std::vector<EventCall> events() const;
  std::vector<int32_t> eventCodes() const;
};

// A link with its own buffers, alone on a list of its own. Creating one
// re-initialises the executor's locks: do it before any thread runs.
struct TestLink {
  TestLink(int32_t cmdCapacity, int32_t ansCapacity, const char* name = "test");
  ~TestLink();
  TestLink(const TestLink&) = delete;
  TestLink& operator=(const TestLink&) = delete;
  scpi_link_record rec{};
  scpi_link_record* list = nullptr;
  // 1 when no other thread holds the buffer lock.
  bool bufferLockFree();
};

// Runs scpi_execute over `list` (20 ms period) in a thread of its own until
// destroyed.
class ExecutorThread {
 public:
  explicit ExecutorThread(scpi_link_record* list);
  ~ExecutorThread();
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A link served by its transport over the simulated device, with the fake
// tree and an executor thread. `threaded`: the transport thread runs (else
// the test calls the pass itself). Torn down in order: transport thread,
// executor, device.
struct UsbRig {
  explicit UsbRig(int32_t cmdCapacity = 1024, int32_t ansCapacity = 1024, bool realEvents = false,
                  bool threaded = true);
  ~UsbRig();
  FakeTree tree;
  SimUsbtmc dev;
  TestLink link;
  tqchardev_link state = TQCHARDEV_LINK_INITIALIZER;
  std::optional<ExecutorThread> executor;
  bool threaded;
  bool ok = false;  // set up completely
};

struct GpibRig {
  explicit GpibRig(int32_t cmdCapacity = 1024, int32_t ansCapacity = 1024, bool realEvents = false,
                   bool threaded = true);
  ~GpibRig();
  FakeTree tree;
  SimGpib dev;
  TestLink link;
  tqchardev_link state = TQCHARDEV_LINK_INITIALIZER;
  std::optional<ExecutorThread> executor;
  bool threaded;
  bool ok = false;
};

// Destroys the state's locks (a state on the stack: the sanitizer must not
// take a later lock at the same address for this one).
void destroyState(tqchardev_link* state);

// The transport thread's body has returned.
bool threadDone(tqchardev_link* state);

// Waits (bounded, 10 s) until pred() holds; false when it never did.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

}  // namespace chardevtest
