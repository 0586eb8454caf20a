#include "tests/links/chardev_link_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "links/tq_event_handling.h"
#include "links/tqgpib.h"
#include "links/tqusb.h"
#include "scpi/scpi_execute.h"

namespace chardevtest {

namespace {

std::mutex recordLock;
std::vector<std::string> unitLog;
std::vector<EventCall> eventLog;
bool forwardEvents = false;

// Logs the unit, then builds an answer from its text alone. "R?30" with a room of 10 is cut to 9,
// giving "abcdefghi" and a zero byte; other queries come back in angle brackets, and a unit
// without a question mark has length 0.
int32_t fakeParser(scpi_link_record* /*link*/, char* unit, char* answer, int32_t room, int32_t /*partial*/,
                   int32_t /*ignoreErrors*/) {
  {
    std::lock_guard<std::mutex> g(recordLock);
    unitLog.emplace_back(unit);
  }
  const char* u = unit;
  while (*u == ' ') ++u;
  if (room <= 0) return 0;
  if (std::strncmp(u, "R?", 2) == 0) {
    int32_t n = std::atoi(u + 2);
    if (n > room - 1) n = room - 1;
    for (int32_t i = 0; i < n; ++i) answer[i] = static_cast<char>('a' + i % 26);
    answer[n] = 0;
    return n;
  }
  int32_t len = 0;
  if (std::strcmp(u, "*IDN?") == 0)
    len = std::snprintf(answer, static_cast<size_t>(room), "%s", kIdn);
  else if (std::strchr(u, '?'))
    len = std::snprintf(answer, static_cast<size_t>(room), "<%s>", u);
  // snprintf returns the length it wanted, not what fitted: "<AB?>" in a room of 4 gives 5, and 3
  // is returned for the stored "<AB".
  return len < room ? len : room - 1;
}

void recordEvent(scpi_link_record* link, int32_t code) {
  // EBUSY shows that the mutex is locked, not by whom. A successful trylock has taken it, so it
  // must be given back at once.
  bool held = pthread_mutex_trylock(&deviceAccessMutex) == EBUSY;
  if (!held) pthread_mutex_unlock(&deviceAccessMutex);
  bool forward;
  {
    std::lock_guard<std::mutex> g(recordLock);
    eventLog.push_back({code, held, std::this_thread::get_id()});
    forward = forwardEvents;
  }
  // Called after recordLock is released, since a handler that raised another event would lock it
  // twice.
  if (forward) tq_event_handle(link, code);
}

}  // namespace

FakeTree::FakeTree(bool realEvents) {
  std::lock_guard<std::mutex> g(recordLock);
  unitLog.clear();
  eventLog.clear();
  forwardEvents = realEvents;
  scpi_execute_hooks.parser = fakeParser;
  scpi_execute_hooks.parserError = nullptr;
  scpi_execute_hooks.event = recordEvent;
}

FakeTree::~FakeTree() {
  scpi_execute_hooks.parser = nullptr;
  scpi_execute_hooks.event = nullptr;
}

std::vector<std::string> FakeTree::units() const {
  std::lock_guard<std::mutex> g(recordLock);
  return unitLog;
}

std::vector<EventCall> FakeTree::events() const {
  std::lock_guard<std::mutex> g(recordLock);
  return eventLog;
}

std::vector<int32_t> FakeTree::eventCodes() const {
  std::vector<int32_t> codes;
  // events() returns a copy, so the loop needs no lock.
  for (const EventCall& e : events()) codes.push_back(e.code);
  return codes;
}

TestLink::TestLink(int32_t cmdCapacity, int32_t ansCapacity, const char* name) {
  scpi_link_initAll(&list);
  scpi_link_init(&list, &rec, cmdCapacity, ansCapacity, name);
}

TestLink::~TestLink() {
  scpi_link_destroy(&rec);
  pthread_mutex_destroy(&rec.bufferLock);
  pthread_mutex_destroy(&rec.handleLock);
  pthread_cond_destroy(&rec.handleCond);
}

bool TestLink::bufferLockFree() {
  if (pthread_mutex_trylock(&rec.bufferLock) != 0) return false;
  pthread_mutex_unlock(&rec.bufferLock);
  return true;
}

ExecutorThread::ExecutorThread(scpi_link_record* list)
    : thread_([this, list] {
        while (!stop_.load()) scpi_execute(list, nullptr, 20);
      }) {}

ExecutorThread::~ExecutorThread() {
  // Set before the handle call, so that the loop ends as soon as scpi_execute returns.
  stop_.store(true);
  scpi_link_doHandle(nullptr);
  thread_.join();
}

UsbRig::UsbRig(int32_t cmdCapacity, int32_t ansCapacity, bool realEvents, bool threaded)
    : tree(realEvents), link(cmdCapacity, ansCapacity, "USB"), threaded(threaded) {
  if (dev.install("/dev/usbtmc") != 0 || tqusb_open(&state, "/dev/usbtmc") != 0) return;
  executor.emplace(link.list);
  if (threaded && tqusb_start(&state, &link.rec) != 0) return;
  ok = true;
}

UsbRig::~UsbRig() {
  if (threaded) {
    EXPECT_EQ(tqusb_stop(&state), 0);
  }
  // Joined here because the executor works on link.list, which must outlive it.
  executor.reset();
  tqusb_close(&state);
  dev.uninstall();
  destroyState(&state);
}

GpibRig::GpibRig(int32_t cmdCapacity, int32_t ansCapacity, bool realEvents, bool threaded)
    : tree(realEvents), link(cmdCapacity, ansCapacity, "GPIB"), threaded(threaded) {
  if (dev.install("/dev/gpib") != 0 || tqgpib_open(&state, "/dev/gpib") != 0) return;
  executor.emplace(link.list);
  if (threaded && tqgpib_start(&state, &link.rec) != 0) return;
  ok = true;
}

GpibRig::~GpibRig() {
  if (threaded) {
    EXPECT_EQ(tqgpib_stop(&state), 0);
  }
  executor.reset();
  tqgpib_close(&state);
  dev.uninstall();
  destroyState(&state);
}

void destroyState(tqchardev_link* state) {
  pthread_mutex_destroy(&state->activityLock);
  pthread_mutex_destroy(&state->threadLock);
  pthread_cond_destroy(&state->threadCond);
}

bool threadDone(tqchardev_link* state) {
  pthread_mutex_lock(&state->threadLock);
  bool done = state->threadDone != 0;
  pthread_mutex_unlock(&state->threadLock);
  return done;
}

// Tests the condition before the deadline, so even a timeout of 0 checks it once.
bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace chardevtest
