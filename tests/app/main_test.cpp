// The program frame: command line, signal decisions, the exit statuses of
// the signals (death tests), the crash record, the watchdog's cycle.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "app/main.h"
#include "links/tqgpib.h"
#include "links/tqsocket.h"
#include "links/tqusb.h"
#include "platform/netif.h"
#include "scpi/scpi_execute.h"
#include "tests/support/test_support.h"

namespace {

// ---- command line ----

TEST(MainOptions, OnlyOneExactArgumentCounts) {
  struct Row {
    std::vector<const char*> argv;
    main_option option;
  };
  const Row rows[] = {
      {{"devicefw"}, MAIN_OPTION_NONE},
      {{"devicefw", "-d"}, MAIN_OPTION_DAEMON},
      {{"devicefw", "-v"}, MAIN_OPTION_VERBOSE},
      {{"devicefw", "-dv"}, MAIN_OPTION_NONE},
      {{"devicefw", "-d "}, MAIN_OPTION_NONE},
      {{"devicefw", "-V"}, MAIN_OPTION_NONE},
      {{"devicefw", ""}, MAIN_OPTION_NONE},
      {{"devicefw", "-v", "-d"}, MAIN_OPTION_NONE},
      {{"devicefw", "-d", "-v"}, MAIN_OPTION_NONE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(main_parseOptions(static_cast<int>(row.argv.size()), row.argv.data()), row.option)
        << row.argv.size() << " arguments";
  }
  EXPECT_EQ(main_parseOptions(0, nullptr), MAIN_OPTION_NONE);
}

// ---- signals ----

TEST(MainSignals, DecisionPerSignal) {
  struct Row {
    int signal;
    main_signal_action action;
    int status;
    int thread;
  };
  const Row rows[] = {
      {0, MAIN_SIGNAL_NOT_INSTALLED, 0, 0},  {9, MAIN_SIGNAL_NOT_INSTALLED, 0, 0},
      {19, MAIN_SIGNAL_NOT_INSTALLED, 0, 0}, {17, MAIN_SIGNAL_NOT_INSTALLED, 0, 0},
      {18, MAIN_SIGNAL_NOT_INSTALLED, 0, 0}, {23, MAIN_SIGNAL_NOT_INSTALLED, 0, 0},
      {27, MAIN_SIGNAL_NOT_INSTALLED, 0, 0}, {28, MAIN_SIGNAL_NOT_INSTALLED, 0, 0},
      {32, MAIN_SIGNAL_NOT_INSTALLED, 0, 0}, {-1, MAIN_SIGNAL_NOT_INSTALLED, 0, 0},
      {13, MAIN_SIGNAL_IGNORE, 0, 0},        {26, MAIN_SIGNAL_IGNORE, 0, 0},
      {29, MAIN_SIGNAL_IGNORE, 0, 0},        {24, MAIN_SIGNAL_BACKTRACE, 0, 0},
      {11, MAIN_SIGNAL_CRASH, 139, 0},       {4, MAIN_SIGNAL_FAULT, 132, 0},
      {6, MAIN_SIGNAL_FAULT, 134, 0},        {7, MAIN_SIGNAL_FAULT, 135, 0},
      {8, MAIN_SIGNAL_FAULT, 136, 0},        {1, MAIN_SIGNAL_TERMINATE, 0, 1},
      {2, MAIN_SIGNAL_TERMINATE, 0, 1},      {3, MAIN_SIGNAL_TERMINATE, 0, 1},
      {14, MAIN_SIGNAL_TERMINATE, 0, 1},     {15, MAIN_SIGNAL_TERMINATE, 0, 1},
      {20, MAIN_SIGNAL_TERMINATE, 0, 1},     {21, MAIN_SIGNAL_TERMINATE, 0, 1},
      {22, MAIN_SIGNAL_TERMINATE, 0, 1},     {5, MAIN_SIGNAL_TERMINATE, 0, 0},
      {25, MAIN_SIGNAL_TERMINATE, 0, 0},     {31, MAIN_SIGNAL_TERMINATE, 0, 0},
  };
  for (const Row& row : rows) {
    const main_signal_decision d = main_signalDecision(row.signal);
    EXPECT_EQ(d.action, row.action) << row.signal;
    EXPECT_EQ(d.exitStatus, row.status) << row.signal;
    EXPECT_EQ(d.signalThread, row.thread) << row.signal;
  }
}

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST(MainSignals, CrashRecordIsTheBannerThenOneLinePerFrame) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  void* frames[2] = {reinterpret_cast<void*>(&readAll), reinterpret_cast<void*>(&main_parseOptions)};
  main_writeCrashRecord(p[1], frames, 2);
  main_writeCrashRecord(p[1], frames, 0);
  ::close(p[1]);
  const std::string text = readAll(p[0]);
  ::close(p[0]);
  const std::string banner = "\nSegmentation violation Tolvane device firmware\n";
  ASSERT_EQ(banner.size(), 48u);
  ASSERT_EQ(text.compare(0, banner.size(), banner), 0) << text;
  // Two frame lines, then the second record: its banner alone.
  const std::string rest = text.substr(banner.size());
  const size_t first = rest.find('\n');
  ASSERT_NE(first, std::string::npos);
  const size_t second = rest.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(rest.substr(second + 1), banner);
}

// The process's end for a signal, in a child of its own. Termination
// requests are sent to the whole process (the signal thread takes them),
// the others are raised in the calling thread as the faults would be.
struct ExitRow {
  int signal;
  bool toProcess;
  int status;  // 42: the signal was ignored and the program went on
};

[[noreturn]] void sendAndWait(const ExitRow& row) {
  main_installSignalHandlers();
  if (row.toProcess) {
    ::kill(::getpid(), row.signal);
  } else {
    ::raise(row.signal);
  }
  // A termination request ends the process from the signal thread.
  for (int i = 0; i < 100 && row.toProcess; ++i) ::usleep(100000);
  _exit(42);
}

TEST(MainSignalsDeathTest, ExitStatusPerSignal) {
  const ExitRow rows[] = {
      {SIGTERM, true, 0}, {SIGINT, true, 0},  {SIGHUP, true, 0},  {SIGTSTP, true, 0},
      {SIGUSR1, true, 0}, {SIGALRM, true, 0}, {SIGTRAP, false, 0}, {SIGSEGV, false, 139},
      {SIGBUS, false, 135}, {SIGFPE, false, 136}, {SIGILL, false, 132}, {SIGABRT, false, 134},
      {SIGPIPE, false, 42}, {SIGXCPU, false, 42},
  };
  for (const ExitRow& row : rows) {
    EXPECT_EXIT(sendAndWait(row), ::testing::ExitedWithCode(row.status), "") << "signal " << row.signal;
  }
}

TEST(MainSignalsDeathTest, SegmentationViolationAppendsTheCrashRecordOnlyWhenWriteable) {
  dfwtest::TempRoot root;
  root.write("/tolvane/segv", "earlier\n");
  const ExitRow segv{SIGSEGV, false, 139};
  EXPECT_EXIT(sendAndWait(segv), ::testing::ExitedWithCode(139), "");
  EXPECT_EQ(root.read("/tolvane/segv"), "earlier\n") << "written while the data file system was read-only";

  root.write("/var/fs/tq.rw", "");
  EXPECT_EXIT(sendAndWait(segv), ::testing::ExitedWithCode(139), "");
  const std::string log = root.read("/tolvane/segv");
  EXPECT_EQ(log.rfind("earlier\n\nSegmentation violation Tolvane device firmware\n", 0), 0u) << log;
  EXPECT_EQ(log.back(), '\n');
}

// ---- watchdog ----

struct WatchdogFixture : ::testing::Test {
  dfwtest::TempRoot root;
  NetifFake net;
  ipAddressChangeState state;
  static inline int ipNotices = 0;
  static inline int ipNoticesUnlocked = 0;
  static inline std::vector<int32_t> batteryNotices;

  static int32_t ipNotice() {
    ++ipNotices;
    // The notice runs under the device access lock.
    if (pthread_mutex_trylock(&deviceAccessMutex) == 0) {
      ++ipNoticesUnlocked;
      pthread_mutex_unlock(&deviceAccessMutex);
    }
    return 0;
  }
  static int32_t batteryNotice(int32_t s) {
    batteryNotices.push_back(s);
    return 0;
  }

  void SetUp() override {
    std::snprintf(currentIpAddress, sizeof currentIpAddress, "0.0.0.0");
    tqsocket.resetRequested.store(0);
    device_config_lan = {"0.0.0.0", "0.0.0.0", "0.0.0.0", 1};
    ipNotices = ipNoticesUnlocked = 0;
    batteryNotices.clear();
    main_watchdog_notices = {ipNotice, batteryNotice};
  }
  void TearDown() override {
    main_watchdog_notices = {nullptr, nullptr};
    tqsocket.resetRequested.store(0);
    std::snprintf(currentIpAddress, sizeof currentIpAddress, "0.0.0.0");
  }
};

TEST_F(WatchdogFixture, AddressChangeNotifiesPanelRereadsLanAndDropsSocketClient) {
  struct Row {
    const char* eth0;     // nullptr: no address
    const char* avahi;    // nullptr: no alias
    int changed;
    const char* address;  // the own address afterwards
  };
  const Row rows[] = {
      {nullptr, nullptr, 0, "0.0.0.0"},           // the first cycle without an address is no change
      {"10.0.0.5", nullptr, 1, "10.0.0.5"},
      {"10.0.0.5", nullptr, 0, "10.0.0.5"},
      {"10.0.0.5", "169.254.3.4", 1, "169.254.3.4"},
      {"10.0.0.6", "169.254.3.4", 0, "169.254.3.4"},
      {nullptr, nullptr, 1, "0.0.0.0"},
  };
  net.setGateway("10.0.0.1");
  int notices = 0;
  for (const Row& row : rows) {
    if (row.eth0) {
      net.setInterface("eth0", row.eth0, "255.255.255.0");
    } else {
      net.removeInterface("eth0");
    }
    if (row.avahi) {
      net.setInterface("eth0:avahi", row.avahi, "255.255.0.0");
    } else {
      net.removeInterface("eth0:avahi");
    }
    tqsocket.resetRequested.store(0);
    device_config_lan.ip[0] = 0;  // shows whether the record was read again
    EXPECT_EQ(ipAddressChangeCycle(nullptr, &state), row.changed) << row.address;
    notices += row.changed;
    EXPECT_EQ(ipNotices, notices) << row.address;
    EXPECT_EQ(tqsocket.resetRequested.load(), row.changed) << row.address;
    EXPECT_STREQ(state.scratch, row.address);
    EXPECT_STREQ(currentIpAddress, row.address);
    if (row.changed) {
      EXPECT_STREQ(device_config_getIP(), row.address);
      EXPECT_STREQ(device_config_getGW(), row.eth0 || row.avahi ? "10.0.0.1" : "0.0.0.0");
    } else {
      EXPECT_STREQ(device_config_getIP(), "") << "the LAN record was read without an address change";
    }
  }
  EXPECT_EQ(ipNoticesUnlocked, 0) << "the panel's address notice ran without the device access lock";
}

TEST(MainBattery, StatePerVoltage) {
  struct Row {
    float volts;
    int state;
  };
  const Row rows[] = {
      {8.0f, 6}, {7.51f, 6}, {7.5f, 5},   // exactly 7.5 is not above it
      {7.3f, 5}, {7.2f, 4},               // 7.2f lies below the double 7.2
      {7.0f, 4}, {6.9f, 4},               // 6.9f lies above the double 6.9
      {6.7f, 3}, {6.6f, 1}, {0.0f, 1}, {-3.0f, 1},
      {std::numeric_limits<float>::infinity(), 6}, {std::numeric_limits<float>::quiet_NaN(), 1},
  };
  for (const Row& row : rows) EXPECT_EQ(main_batteryState(row.volts), row.state) << row.volts;
}

float fakeVolts = 0.0f;
int voltageCalls = 0;
float fakeBatteryVoltage(DeviceRecord*) {
  ++voltageCalls;
  return fakeVolts;
}

TEST_F(WatchdogFixture, BatteryStateGoesToThePanelWhenItChanges) {
  const auto savedSlot = Device_getBatteryVoltage;
  const std::string savedSn = device_config_getSN();
  Device_getBatteryVoltage = fakeBatteryVoltage;
  voltageCalls = 0;

  device_config_testSetSN("220-223300210-0001");  // no battery: the hook is not asked
  ipAddressChangeCycle(nullptr, &state);
  EXPECT_EQ(voltageCalls, 0);

  device_config_testSetSN("220-223301210-0006");
  for (float v : {7.6f, 7.7f, 7.0f, 7.0f, 5.0f, 7.6f}) {
    fakeVolts = v;
    ipAddressChangeCycle(nullptr, &state);
  }
  EXPECT_EQ(batteryNotices, (std::vector<int32_t>{6, 4, 1, 6}));
  EXPECT_EQ(state.lastBatteryState, 6);

  Device_getBatteryVoltage = Device_unregisteredHook<float(DeviceRecord*)>;  // not registered: nothing asked
  voltageCalls = 0;
  ipAddressChangeCycle(nullptr, &state);
  EXPECT_EQ(voltageCalls, 0);

  Device_getBatteryVoltage = savedSlot;
  device_config_testSetSN(savedSn.c_str());
}

TEST_F(WatchdogFixture, IdleTickAgesTheUsbAndGpibActivityWatches) {
  for (tqchardev_link* link : {&tqusb, &tqgpib}) {
    link->connected = 1;
    link->activityCountdown = 2;
  }
  ipAddressChangeCycle(nullptr, &state);
  EXPECT_EQ(tqusb.activityCountdown, 1);
  EXPECT_EQ(tqusb.connected, 1);
  ipAddressChangeCycle(nullptr, &state);
  for (tqchardev_link* link : {&tqusb, &tqgpib}) {
    EXPECT_EQ(link->activityCountdown, 0);
    EXPECT_EQ(link->connected, 0) << "no disconnect after two idle ticks";
  }
}

}  // namespace
