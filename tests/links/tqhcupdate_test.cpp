// Front-panel state mirroring over the simulated /dev/tqhc: the notice lines
// and their value texts, the guards (closed link, unregistered slots), the
// 128-byte line, the whole-state push with the analyser's registrations,
// notices after a successful set from another link and none for the panel's
// own commands (through the real command tree), and the connection lines of
// the link events with the remote LED.
#include "links/tqhcupdate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "links/tq_event_handling.h"
#include "links/tqhc.h"
#include "links/tqsocket.h"
#include "sim/sim_tqhc.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_units.h"
#include "tests/links/chardev_link_fixture.h"
#include "tests/support/hook_slots.h"
#include "tests/support/test_support.h"

using namespace chardevtest;

namespace {

constexpr int kWaitMs = 10000;

// Slots replaced for one test and put back afterwards.
using Slots = dfwtest::HookSlots;

// An opened panel (plain unless told otherwise) as the mirror's link; no
// front-panel thread.
struct Mirror {
  explicit Mirror(SimTqhcKind kind = SimTqhcKind::Plain, bool open = true) {
    panel.setKind(kind);
    Tqhc_init(state.get());
    if (panel.install("/dev/tqhc") != 0) return;
    if (open && Tqhc_open(state.get(), "/dev/tqhc", 0) != 0) return;
    panel.clearLog();
    Tqhcupdate_init(state.get());
    ok = true;
  }
  ~Mirror() {
    Tqhcupdate_init(nullptr);
    Tqhc_close(state.get());
    panel.uninstall();
    pthread_mutex_destroy(&state->mutex);
    pthread_mutex_destroy(&state->threadLock);
    pthread_cond_destroy(&state->threadCond);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const SimTqhcLine& l : panel.lines()) out.push_back(l.text);
    return out;
  }
  SimTqhc panel;
  std::unique_ptr<tqhc_state> state = std::make_unique<tqhc_state>();
  bool ok = false;
};

// Values the fake slots answer.
tq_freq gFreq{};
tq_pow gPow = 0;
tq_time gTime = 0;
double gDouble = 0;
uint32_t gCount = 0;
int32_t gState = 0;
int gAsked = 0;

const tq_freq* fakeFreq(DeviceRecord*) { return ++gAsked, &gFreq; }
const tq_pow* fakePow(DeviceRecord*) { return ++gAsked, &gPow; }
const tq_time* fakeTime(DeviceRecord*) { return ++gAsked, &gTime; }
double fakeDouble(DeviceRecord*) { return ++gAsked, gDouble; }
uint32_t fakeCount(DeviceRecord*) { return ++gAsked, gCount; }
int32_t fakeState(DeviceRecord*) { return ++gAsked, gState; }
int32_t yes(DeviceRecord*) { return ++gAsked, 1; }
int32_t no(DeviceRecord*) { return ++gAsked, 0; }

TEST(TqhcupdateNotice, LinesAndValueTexts) {
  struct Row {
    const char* name;
    std::function<void(Slots&)> setUp;
    std::function<int32_t()> notice;
    int32_t result;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"frequency of 1 GHz", [](Slots& s) { gFreq = {1000000000, 0}; s.set(Device_getFrequency, fakeFreq); },
       [] { return hcupdate_frequencyFixed(nullptr); }, 0, {"FREQ 1000000000.00000000000000000000"}},
      {"power in dBm whatever UNIT:POWer says",
       [](Slots& s) {
         gPow = -10;
         s.set(Device_getPowerStart, fakePow);
         char unit[] = "V";
         scpi_unit_setPowerUnit(unit);
       },
       [] { return hcupdate_powerStart(nullptr); }, 0, {"POW:STAR -10.00"}},
      {"dwell time of 10 ms", [](Slots& s) { gTime = 0.01; s.set(Device_getDwellTime, fakeTime); },
       [] { return hcupdate_sweepDwellTime(nullptr); }, 0, {"SWE:DWEL 0.010000000"}},
      {"LF amplitude", [](Slots& s) { gDouble = 0.5; s.set(Device_getLfgAmplitude, fakeDouble); },
       [] { return hcupdate_lfoAmplitude(nullptr); }, 0, {"LFO:AMPL 0.500000000"}},
      {"AM depth", [](Slots& s) { gDouble = 30; s.set(Device_getAmDepth, fakeDouble); },
       [] { return hcupdate_amDepth(nullptr); }, 0, {"AM:DEPT 30.000000000"}},
      {"sweep count", [](Slots& s) { gCount = 7; s.set(Device_getSweepCount, fakeCount); },
       [] { return hcupdate_sweepCount(nullptr); }, 0, {"SWE:COUN 7"}},
      {"RF output on", [](Slots& s) { gState = 1; s.set(Device_isRfEnabled, fakeState); },
       [] { return hcupdate_rfOutputState(nullptr); }, 0, {"OUTP:STAT 1"}},
      {"pulse modulation state", [](Slots& s) { gState = 1; s.set(Device_isPulmEnabled, fakeState); },
       [] { return hcupdate_pulmState(nullptr); }, 0, {"PULM:STAT 1"}},
      {"external reference", [](Slots& s) { s.set(Device_isReferenceSourceExternal, yes); },
       [] { return hcupdate_roscSour(nullptr); }, 0, {"ROSC:SOUR EXT"}},
      {"reference frequency", [](Slots& s) { gFreq = {10000000, 0}; s.set(Device_getReferenceFrequency, fakeFreq); },
       [] { return hcupdate_roscExtFreq(nullptr); }, 0, {"ROSC:EXT:FREQ 10000000.00000000000000000000"}},
      {"enumeration with no member set",
       [](Slots& s) {
         s.set(Device_isLfgShapeSine, no);
         s.set(Device_isLfgShapeTriangle, no);
         s.set(Device_isLfgShapeSquare, no);
       },
       [] { return hcupdate_lfoShape(nullptr); }, 0, {}},
      {"enumeration with two members set, in table order",
       [](Slots& s) {
         s.set(Device_isFrequencyModeList, yes);
         s.set(Device_isFrequencyModeFixed, yes);
         s.set(Device_isFrequencyModeSweep, no);
       },
       [] { return hcupdate_frequencyMode(nullptr); }, 0, {"FREQ:MODE FIX", "FREQ:MODE LIST"}},
      {"battery", [](Slots&) {}, [] { return hcupdate_batteryState(5); }, 0, {"BATT 5"}},
      {"fixed lines", [](Slots&) {},
       [] { return hcupdate_lock() + hcupdate_release() + hcupdate_remoteOPC() + hcupdate_clearQuesPow(nullptr); },
       0, {"SYST:LOCK", "SYST:LOCK:REL", "*OPC", "NTR:POW"}},
      // A value whose text would overrun the line is not sent at all.
      {"value too long for the line", [](Slots& s) { gDouble = 1e300; s.set(Device_getAmSensitivity, fakeDouble); },
       [] { return hcupdate_amSensitivity(nullptr); }, -1, {}},
      {"unregistered slot", [](Slots&) {}, [] { return hcupdate_powerStop(nullptr); }, -1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Mirror mirror;
    ASSERT_TRUE(mirror.ok);
    {
      Slots slots;
      row.setUp(slots);
      EXPECT_EQ(row.notice(), row.result);
    }
    unitPower.current.store(nullptr);
    EXPECT_EQ(mirror.texts(), row.lines);
    for (const SimTqhcEntry& e : mirror.panel.log()) {
      EXPECT_FALSE(e.ioctl);
      EXPECT_LE(e.bytes.size(), TQHCUPDATE_LINE_SIZE - 1);
    }
  }
}

// A closed panel link: value notices do not even ask their slot; fixed lines
// answer 0 and write nothing.
TEST(TqhcupdateNotice, ClosedLinkSendsNothing) {
  Mirror mirror(SimTqhcKind::Plain, /*open=*/false);
  ASSERT_TRUE(mirror.ok);
  Slots slots;
  slots.set(Device_isRfEnabled, yes);
  gAsked = 0;
  EXPECT_EQ(hcupdate_rfOutputState(nullptr), -1);
  EXPECT_EQ(gAsked, 0);
  EXPECT_EQ(hcupdate_lock(), 0);
  EXPECT_EQ(hcupdate_everything(nullptr), 0);
  EXPECT_TRUE(mirror.panel.log().empty());
}

TEST(TqhcupdateNotice, TouchPanelNoticesGoToPortOne) {
  Mirror mirror(SimTqhcKind::Touch);
  ASSERT_TRUE(mirror.ok);
  ASSERT_EQ(hcupdate_lock(), 0);
  const std::vector<SimTqhcLine> lines = {{'1', "SYST:LOCK"}};
  EXPECT_EQ(mirror.panel.lines(), lines);
}

TEST(TqhcupdateNotice, GpibAddressLine) {
  struct Row {
    const char* name;
    const char* sn;
    const char* file;  // nullptr: missing
    std::vector<std::string> lines;
  };
  const std::string longAddress(200, '7');
  const std::string cut = "SYST:COMM:GPIB:ADDR " + longAddress.substr(0, TQHCUPDATE_LINE_SIZE - 22);
  const Row rows[] = {
      {"no GPIB interface", "220-223300200-0001", "7\n", {}},
      {"address file missing", DEVICE_CONFIG_SIMULATION_SN, nullptr, {"SYST:COMM:GPIB:ADDR 0"}},
      {"stored address", DEVICE_CONFIG_SIMULATION_SN, "7\n", {"SYST:COMM:GPIB:ADDR 7"}},
      {"overlong address stays within the line", DEVICE_CONFIG_SIMULATION_SN, longAddress.c_str(), {cut}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dfwtest::TempRoot root;
    if (row.file) root.write("/tolvane/dev/gpib", row.file);
    device_config_testSetSN(row.sn);
    Mirror mirror;
    ASSERT_TRUE(mirror.ok);
    EXPECT_EQ(hcupdate_gpibAddress(nullptr), 0);
    EXPECT_EQ(mirror.texts(), row.lines);
    for (const SimTqhcEntry& e : mirror.panel.log()) EXPECT_LE(e.bytes.size(), TQHCUPDATE_LINE_SIZE - 1);
  }
  device_config_testSetSN(DEVICE_CONFIG_SIMULATION_SN);
}

TEST(TqhcupdateNotice, OwnAddressInQuotes) {
  Mirror mirror;
  ASSERT_TRUE(mirror.ok);
  char address[16];
  if (TqsocketGetMyAddr(address) != 0) std::strcpy(address, "0.0.0.0");
  EXPECT_EQ(hcupdate_ipAddress(), 0);
  EXPECT_EQ(mirror.texts(), std::vector<std::string>{std::string("SYST:COMM:SOCK:ADDR \"") + address + "\""});
}

// The real device: its registrations, the tree and the panel on one executor.
class TqhcupdateDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHooks_ = scpi_execute_hooks;
    savedParser_ = parser;
    savedLinkHc_ = link_hc;
    slots_.set(Device_getName, Device_getName);
    slots_.set(Device_getStatusRegisters, Device_getStatusRegisters);
    device_config_testSetSN(DEVICE_CONFIG_SIMULATION_SN);
    context_.device = Device_create();
    Device_init(context_.device);
    scpi_parser_init(&context_);
  }
  void TearDown() override {
    scpi_execute_hooks = savedHooks_;
    parser = savedParser_;
    link_hc = savedLinkHc_;
  }
  dfwtest::TempRoot root_;
  Slots slots_;
  scpi_parser_context context_{};

 private:
  scpi_execute_hooks_record savedHooks_{};
  scpi_parser_context* savedParser_ = nullptr;
  scpi_link_record* savedLinkHc_ = nullptr;
};

// The slots the analyser registers among those the mirroring asks (the
// device hook table's registrants), answering as a unit at rest would.
void installAnalyserSlots(Slots& s) {
  gFreq = {100000000, 0};
  gDouble = 0.5;
  s.set(Device_getFrequency, fakeFreq);
  s.set(Device_isFmEnabled, no);
  s.set(Device_getFmSensitivity, fakeDouble);
  s.set(Device_isFmCouplingAc, yes);
  s.set(Device_isFmCouplingDc, no);
  s.set(Device_isFmSourceExternal, yes);
  s.set(Device_isFuncoutEnabled, yes);
  s.set(Device_isFuncoutSourceLfg, yes);
  s.set(Device_isFuncoutSourcePulm, no);
  s.set(Device_isFuncoutSourceTrigger, no);
  s.set(Device_getLfgFrequency, fakeFreq);
  s.set(Device_getLfgAmplitude, fakeDouble);
  s.set(Device_isLfgShapeSine, yes);
  s.set(Device_isLfgShapeTriangle, no);
  s.set(Device_isLfgShapeSquare, no);
}

// What start-up pushes once the panel answered: with the analyser's
// registrations only the frequency, the FM and LF-output items, the own
// address, the GPIB address and NTR:POW; every other item's slot is not
// registered and is skipped.
TEST_F(TqhcupdateDevice, WholeStatePushAfterOpen) {
  Mirror mirror;
  ASSERT_TRUE(mirror.ok);
  installAnalyserSlots(slots_);
  EXPECT_EQ(hcupdate_everything(context_.device), 0);
  char address[16];
  if (TqsocketGetMyAddr(address) != 0) std::strcpy(address, "0.0.0.0");
  const std::vector<std::string> expected = {
      "FREQ 100000000.00000000000000000000",
      "FM:STAT 0",
      "FM:SENS 0.500000000",
      "FM:COUP AC",
      "FM:SOUR EXT",
      "LFO:STAT 1",
      "LFO:SOUR LFG",
      "LFO:FREQ 100000000.00000000000000000000",
      "LFO:AMPL 0.500000000",
      "LFO:SHAP SINE",
      std::string("SYST:COMM:SOCK:ADDR \"") + address + "\"",
      "SYST:COMM:GPIB:ADDR 0",
      "NTR:POW",
  };
  EXPECT_EQ(mirror.texts(), expected);
}

// Sends one message on a link served by the test itself and collects the
// whole answer.
std::string exchange(scpi_link_record* link, const std::string& message) {
  tqcommWriteCmd(link, message.data(), static_cast<int32_t>(message.size()));
  std::string answer;
  int32_t more = 0;
  do {
    scpi_link_doHandle(link);
    scpi_link_waitHandled(link);
    char* at = nullptr;
    const int32_t n = tqcommPeekAns(link, &at, &more);
    answer.append(at, static_cast<size_t>(n > 0 ? n : 0));
    tqcommClearAns(link, n, &more);
  } while (more == 1);
  return answer;
}

// A successful set from another link notifies the panel; a query, a failed
// set and the panel's own commands do not.
std::atomic<int32_t> gRf{0};

TEST_F(TqhcupdateDevice, NoticesFollowSetsFromOtherLinksOnly) {
  Mirror mirror;
  ASSERT_TRUE(mirror.ok);
  gRf.store(0);
  slots_.set(Device_enableRf, +[](DeviceRecord*) -> int32_t { return gRf.store(1), 0; });
  slots_.set(Device_disableRf, +[](DeviceRecord*) -> int32_t { return gRf.store(0), 0; });
  slots_.set(Device_isRfEnabled, +[](DeviceRecord*) -> int32_t { return gRf.load(); });
  TestLink panelLink(256, 256, "HC Front Panel");
  scpi_link_record socket{};
  ASSERT_EQ(scpi_link_init(&panelLink.list, &socket, 1024, 1024, "Socket Port 18"), 0);
  link_hc = &panelLink.rec;
  scpi_parser_installIntoExecutor();
  {
    ExecutorThread executor(panelLink.list);
    ASSERT_EQ(Tqhc_start(mirror.state.get(), link_hc), 0);

    struct Step {
      bool fromPanel;
      const char* message;
      std::vector<std::string> lines;  // what the panel receives
    };
    const Step steps[] = {
        {false, "OUTP ON\n", {"OUTP:STAT 1"}},
        {false, "OUTP OFF\n", {"OUTP:STAT 0"}},
        {false, "OUTP?\n", {}},
        {false, "OUTP FOO\n", {}},
        {true, "OUTP ON;*OPC?\n", {"1"}},
        {true, "OUTP OFF;*OPC?\n", {"1"}},
        {false, "OUTP ON;:OUTP OFF\n", {"OUTP:STAT 1", "OUTP:STAT 0"}},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.message);
      mirror.panel.clearLog();
      if (step.fromPanel) {
        mirror.panel.inject(0, step.message);
        ASSERT_TRUE(mirror.panel.waitLines(step.lines.size(), kWaitMs));
        // The answer is the pass's last write: nothing can follow it.
      } else {
        exchange(&socket, step.message);
      }
      EXPECT_EQ(mirror.texts(), step.lines);
    }
    EXPECT_EQ(Tqhc_stop(mirror.state.get()), 0);
  }
  scpi_link_destroy(&socket);
  pthread_mutex_destroy(&socket.bufferLock);
  pthread_mutex_destroy(&socket.handleLock);
  pthread_cond_destroy(&socket.handleCond);
}

// Link events: the connection lines in the order of the events, the remote
// LED switched around them (the LED stand-ins write to the panel too, so one
// log shows the order).
TEST_F(TqhcupdateDevice, LinkEventsSendConnectionLinesAndSwitchTheLed) {
  Mirror mirror;
  ASSERT_TRUE(mirror.ok);
  TestLink link(16, 16);  // the device access lock
  tq_event_installIntoExecutor();
  slots_.set(Device_enableLedRemote, +[](DeviceRecord*) -> int32_t { return hcupdate("LED on"); });
  slots_.set(Device_disableLedRemote, +[](DeviceRecord*) -> int32_t { return hcupdate("LED off"); });
  openSynchronousDeviceAccess();
  global_activeLinks = 0;
  closeSynchronousDeviceAccess();

  for (int32_t code : {LINK_EVENT_USB_CONNECT, LINK_EVENT_LAN_CONNECT, LINK_EVENT_USB_DISCONNECT,
                       LINK_EVENT_LAN_DISCONNECT, LINK_EVENT_GPIB_CONNECT, LINK_EVENT_GPIB_DISCONNECT})
    tqcommEvent(nullptr, code);
  const std::vector<std::string> expected = {
      "SYST:COMM:CONN USB", "LED on",  "SYST:COMM:CONN LAN",  "SYST:COMM:DISC USB", "SYST:COMM:DISC LAN",
      "LED off",            "SYST:COMM:CONN GPIB", "LED on", "SYST:COMM:DISC GPIB", "LED off"};
  EXPECT_EQ(mirror.texts(), expected);
  openSynchronousDeviceAccess();
  global_activeLinks = 0;
  closeSynchronousDeviceAccess();
}

}  // namespace
