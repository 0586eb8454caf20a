// Link events: the mask of connected links, the remote LED, the panel's
// connection lines and the device clear; and the USB and GPIB activity
// watches that raise the connect and disconnect events.
#include "links/tq_event_handling.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_fptrs.h"
#include "links/tqgpib.h"
#include "links/tqusb.h"
#include "scpi/scpi_execute.h"
#include "tests/links/chardev_link_fixture.h"

using namespace chardevtest;

namespace {

constexpr int kWaitMs = 10000;

// What the event handling did, in order: "LED on", "LED off", "clear" and
// the panel's lines ("CONN USB", ...). Written under the device access lock.
std::mutex callLock;
std::vector<std::string> calls;

void note(const char* what) {
  std::lock_guard<std::mutex> g(callLock);
  calls.emplace_back(what);
}

std::vector<std::string> takeCalls() {
  std::lock_guard<std::mutex> g(callLock);
  std::vector<std::string> out;
  out.swap(calls);
  return out;
}

// Counting stand-ins for the LED and clear operations and the panel's lines;
// the originals come back afterwards.
struct EventFakes {
  EventFakes() {
    takeCalls();
    Device_enableLedRemote = [](DeviceRecord*) -> int32_t { return note("LED on"), 0; };
    Device_disableLedRemote = [](DeviceRecord*) -> int32_t { return note("LED off"), 0; };
    Device_clear = [](DeviceRecord*) -> int32_t { return note("clear"), 0; };
    tq_event_notices = {
        [] { return note("CONN LAN"), 0; },  [] { return note("DISC LAN"), 0; },
        [] { return note("CONN USB"), 0; },  [] { return note("DISC USB"), 0; },
        [] { return note("CONN GPIB"), 0; }, [] { return note("DISC GPIB"), 0; },
    };
    openSynchronousDeviceAccess();
    global_activeLinks = 0;
    closeSynchronousDeviceAccess();
  }
  ~EventFakes() {
    Device_enableLedRemote = enable;
    Device_disableLedRemote = disable;
    Device_clear = clear;
    tq_event_notices = notices;
    openSynchronousDeviceAccess();
    global_activeLinks = 0;
    closeSynchronousDeviceAccess();
  }
  decltype(Device_enableLedRemote) enable = Device_enableLedRemote;
  decltype(Device_disableLedRemote) disable = Device_disableLedRemote;
  decltype(Device_clear) clear = Device_clear;
  tq_event_notices_record notices = tq_event_notices;
};

uint32_t activeLinks() {
  openSynchronousDeviceAccess();
  uint32_t mask = global_activeLinks;
  closeSynchronousDeviceAccess();
  return mask;
}

TEST(TqEventHandle, EventsDriveTheMaskTheLedAndThePanel) {
  struct Row {
    const char* name;
    std::vector<int32_t> codes;
    uint32_t mask;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"USB connects", {3}, 2, {"CONN USB", "LED on"}},
      {"LED stays on while a link is left", {3, 1, 4}, 1, {"CONN USB", "LED on", "CONN LAN", "DISC USB"}},
      {"last link gone", {5, 6}, 0, {"CONN GPIB", "LED on", "DISC GPIB", "LED off"}},
      {"all three",
       {1, 3, 5, 2, 4, 6},
       0,
       {"CONN LAN", "LED on", "CONN USB", "CONN GPIB", "DISC LAN", "DISC USB", "DISC GPIB", "LED off"}},
      {"connect twice", {1, 1}, 1, {"CONN LAN", "LED on", "CONN LAN"}},
      {"disconnect of a link never connected", {4}, 0, {"DISC USB"}},
      {"device clear", {7}, 0, {"clear"}},
      {"device clear keeps the mask", {1, 7}, 1, {"CONN LAN", "LED on", "clear"}},
      {"unknown codes", {0, 8, -1}, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestLink link(16, 16);  // sets up the device access lock
    EventFakes fakes;
    openSynchronousDeviceAccess();
    for (int32_t code : row.codes) tq_event_handle(nullptr, code);
    EXPECT_EQ(global_activeLinks, row.mask);
    closeSynchronousDeviceAccess();
    EXPECT_EQ(takeCalls(), row.calls);
  }
}

TEST(TqEventHandle, UnregisteredClearDoesNothing) {
  TestLink link(16, 16);
  EventFakes fakes;
  Device_clear = Device_unregisteredHook<int32_t(DeviceRecord*)>;
  const uint32_t before = Device_unregisteredFunctionCalls.load();
  openSynchronousDeviceAccess();
  tq_event_handle(nullptr, LINK_EVENT_DEVICE_CLEAR);
  closeSynchronousDeviceAccess();
  EXPECT_EQ(Device_unregisteredFunctionCalls.load(), before);
  EXPECT_TRUE(takeCalls().empty());
}

// Traffic raises the connect event once, in the transport thread; idle
// watchdog ticks (here from the test thread) raise the disconnect on the
// second tick, in the ticking thread; both under the device access lock, and
// the remote LED follows.
template <class Rig>
void activityScenario(void (*check)(tqchardev_link*, scpi_link_record*, int32_t), int32_t connect,
                      int32_t disconnect, bool (*ask)(Rig&, const char*)) {
  EventFakes fakes;
  Rig rig(1024, 1024, /*realEvents=*/true);
  ASSERT_TRUE(rig.ok);
  ASSERT_TRUE(ask(rig, "*IDN?"));
  ASSERT_TRUE(ask(rig, "A?"));
  std::vector<EventCall> events = rig.tree.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, connect);
  EXPECT_TRUE(events[0].deviceLockHeld);
  EXPECT_NE(events[0].thread, std::this_thread::get_id());
  EXPECT_NE(events[0].thread, rig.executor->id());
  EXPECT_NE(activeLinks(), 0u);

  check(&rig.state, nullptr, 0);
  EXPECT_EQ(rig.tree.events().size(), 1u);
  check(&rig.state, nullptr, 0);
  events = rig.tree.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].code, disconnect);
  EXPECT_TRUE(events[1].deviceLockHeld);
  EXPECT_EQ(events[1].thread, std::this_thread::get_id());
  EXPECT_EQ(activeLinks(), 0u);
  check(&rig.state, nullptr, 0);

  ASSERT_TRUE(ask(rig, "A?"));
  EXPECT_EQ(rig.tree.eventCodes(), (std::vector<int32_t>{connect, disconnect, connect}));
  std::vector<std::string> seen = takeCalls();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1], "LED on");
  EXPECT_EQ(seen[3], "LED off");
  EXPECT_EQ(seen[5], "LED on");
}

TEST(TqEventHandle, UsbActivityRaisesConnectAndDisconnect) {
  activityScenario<UsbRig>(tqusb_check_connection, LINK_EVENT_USB_CONNECT, LINK_EVENT_USB_DISCONNECT,
                           [](UsbRig& rig, const char* query) {
                             return rig.dev.send(std::string(query) + "\n") && rig.dev.readMessage(kWaitMs);
                           });
}

TEST(TqEventHandle, GpibActivityRaisesConnectAndDisconnect) {
  activityScenario<GpibRig>(tqgpib_check_connection, LINK_EVENT_GPIB_CONNECT, LINK_EVENT_GPIB_DISCONNECT,
                            [](GpibRig& rig, const char* query) {
                              return rig.dev.send(query, true) && rig.dev.readMessage(kWaitMs).has_value();
                            });
}

// The transport thread's activity and the watchdog's ticks race on one
// watch: the events must still alternate, connect first, each handled under
// the device access lock, and end in the state the watch is left in.
TEST(TqEventHandle, ActivityWatchIsSafeAcrossThreads) {
  TestLink link(16, 16);
  FakeTree tree;
  tqchardev_link state = TQCHARDEV_LINK_INITIALIZER;
  std::thread transport([&] {
    for (int i = 0; i < 2000; ++i) tqusb_check_connection(&state, nullptr, 1);
  });
  std::thread watchdog([&] {
    for (int i = 0; i < 2000; ++i) tqusb_check_connection(&state, nullptr, 0);
  });
  transport.join();
  watchdog.join();
  std::vector<EventCall> events = tree.events();
  ASSERT_FALSE(events.empty());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].code, i % 2 == 0 ? LINK_EVENT_USB_CONNECT : LINK_EVENT_USB_DISCONNECT) << i;
    EXPECT_TRUE(events[i].deviceLockHeld) << i;
  }
  EXPECT_EQ(state.connected, events.size() % 2 == 1 ? 1 : 0);
  destroyState(&state);
}

}  // namespace
