// The legacy old-style commands through the command tree and the executor on
// a link that is not the socket link: each row runs a program message with
// some fake device operations registered (every other slot the commands use
// holds its default) and checks the reply, the error queue and the calls.
// The socket transfers run over a real connection in
// tests/links/legacy_transfer_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/device_fptrs.h"
#include "links/tqsocket.h"
#include "scpi/scpi_errorqueue.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parser.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/hook_slots.h"
#include "tests/support/test_support.h"

namespace {

// The fakes are free functions that see only the device record and a value, so they note their
// calls in this file-wide list. A row compares the whole list, so a missing, extra or reordered
// call fails it.
std::vector<std::string> calls;
// Result handed back by the six setter fakes. Slots::install writes it each time, so it holds 0 or
// -240 for the row being run; loadCalibration does not use it.
int32_t setterResult = 0;

// The value keeps its own type up to std::to_string, so an unsigned argument prints as unsigned. A
// -3 passed on unclamped would show as 4294967293, which is why the entry "setTotalStepAttenuation
// 0" proves that the negative number was cut to 0 before the call.
template <class T>
void called(const char* what, T value) {
  calls.push_back(std::string(what) + " " + std::to_string(value));
}

int32_t setAlcDac(DeviceRecord*, int32_t v) {
  called("setAlcDac", v);
  return setterResult;
}
int32_t setAlcDac16(DeviceRecord*, int32_t v) {
  called("setAlcDac16", v);
  return setterResult;
}
int32_t setTotalStepAttenuation(DeviceRecord*, uint32_t v) {
  called("setTotalStepAttenuation", v);
  return setterResult;
}
int32_t setEattStage(DeviceRecord*, uint32_t v) {
  called("setEattStage", v);
  return setterResult;
}
int32_t enableAutoAttenuation(DeviceRecord*) {
  calls.push_back("enableAutoAttenuation");
  return setterResult;
}
int32_t disableAutoAttenuation(DeviceRecord*) {
  calls.push_back("disableAutoAttenuation");
  return setterResult;
}
// The getters record nothing because the reply already shows their results. The values differ, so
// two swapped slots would change the expected "9;-7;3".
int32_t getAlcAdc(DeviceRecord*) { return 9; }
int32_t getAlcDac(DeviceRecord*) { return -7; }
uint32_t getEattStage(DeviceRecord*) { return 3; }
int32_t rfOn(DeviceRecord*) { return 1; }
int32_t rfOff(DeviceRecord*) { return 0; }
// 41.25 is exact in binary, so the four printed decimals do not depend on rounding.
float temperature(DeviceRecord*) { return 41.25f; }
// Records its call so that the tcs/ row, which expects an empty list, can show that the operation
// is not reached on this link even when its slot is filled.
int32_t loadCalibration(DeviceRecord*) {
  calls.push_back("loadCalibrationData");
  return 0;
}

// Bits to be combined in Row::fakes. kRfOff only chooses between two getters and so needs
// kGetters; kFailing only changes what the setter fakes return and so needs kSetters.
enum : uint32_t { kSetters = 1, kGetters = 2, kRfOff = 4, kFailing = 8, kCalibration = 16 };

class Slots : public dfwtest::HookSlots {
 public:
  // Clears the slots first and then fills the chosen groups, so a group left out is back at its
  // default rather than at a fake from an earlier install. A new command that uses another slot
  // needs that slot in the clear list too.
  void install(uint32_t groups) {
    clear(Device_setAlcDac);
    clear(Device_setAlcDac16);
    clear(Device_setTotalStepAttenuation);
    clear(Device_setEattStage);
    clear(Device_enableAutoAttenuation);
    clear(Device_disableAutoAttenuation);
    clear(Device_getAlcAdc);
    clear(Device_getAlcDac);
    clear(Device_getEattStage);
    clear(Device_isRfEnabled);
    clear(Device_getContTemperature);
    clear(Device_loadCalibrationData);
    // No group registers a fake for this slot, so it is at its default in each row.
    clear(Device_loadSynthesizerLut);
    if (groups & kSetters) {
      set(Device_setAlcDac, setAlcDac);
      set(Device_setAlcDac16, setAlcDac16);
      set(Device_setTotalStepAttenuation, setTotalStepAttenuation);
      set(Device_setEattStage, setEattStage);
      set(Device_enableAutoAttenuation, enableAutoAttenuation);
      set(Device_disableAutoAttenuation, disableAutoAttenuation);
    }
    if (groups & kGetters) {
      set(Device_getAlcAdc, getAlcAdc);
      set(Device_getAlcDac, getAlcDac);
      set(Device_getEattStage, getEattStage);
      set(Device_isRfEnabled, (groups & kRfOff) ? rfOff : rfOn);
      set(Device_getContTemperature, temperature);
    }
    if (groups & kCalibration) set(Device_loadCalibrationData, loadCalibration);
    setterResult = (groups & kFailing) ? -240 : 0;
  }
};

class Legacy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals are saved before the parser is initialised and installed; saving them later
    // would make TearDown restore this test's own state.
    savedHooks_ = scpi_execute_hooks;
    savedParser_ = parser;
    savedSocket_ = link_socket;
    // With no socket link set, the link a test creates cannot be taken for it, which the -113 rows
    // of the file transfers depend on.
    link_socket = nullptr;
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
    calls.clear();
  }
  // context_ is a member and goes away with the fixture, so the globals must be put back here or
  // they could keep pointing into a destroyed object.
  void TearDown() override {
    scpi_execute_hooks = savedHooks_;
    parser = savedParser_;
    link_socket = savedSocket_;
  }
  std::vector<int32_t> drainErrors() { return dfwtest::drainErrors(&context_.errorQueue); }

  dfwtest::TempRoot root_;
  Slots slots_;
  scpi_parser_context context_{};

 private:
  scpi_execute_hooks_record savedHooks_{};
  scpi_parser_context* savedParser_ = nullptr;
  scpi_link_record* savedSocket_ = nullptr;
};

// The message is a plain C string and would end at a NUL byte, which is enough for these text
// commands. The errors and calls are listed in the order they are expected.
struct Row {
  const char* message;
  uint32_t fakes;
  std::string reply;
  std::vector<int32_t> errors;
  std::vector<std::string> calls;
};

// Found by GoogleTest through the argument's namespace; without it a failing row would be shown as
// the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << '"' << row.message << '"'; }

class LegacyRows : public Legacy, public ::testing::WithParamInterface<Row> {};

// The fakes go in after SetUp and before the exchange. The error queue and the call list are read
// only once the whole message has run, so they cover all commands joined by semicolons.
TEST_P(LegacyRows, AnswersQueuesAndCalls) {
  const Row& row = GetParam();
  slots_.install(row.fakes);
  exectest::Link link(256, 256, "Console");
  EXPECT_EQ(exectest::exchange(&link.rec, row.message), row.reply);
  EXPECT_EQ(drainErrors(), row.errors);
  EXPECT_EQ(calls, row.calls);
}

// A few rows show limits: 99999999999 saturates at 2147483647, "abc" reads as 0, and of "10?20?30"
// only the 10 reaches the setter. With kFailing the call is still recorded and its -240 is queued.
// alccorr and fp are accepted without a call or an error, and two refused transfers in one message
// queue -113 twice.
const Row kRows[] = {
    // Settings: the value behind the prefix as a decimal integer.
    {"ALCDAC=123\n", kSetters, "", {}, {"setAlcDac 123"}},
    {"alcdac16=-5\n", kSetters, "", {}, {"setAlcDac16 -5"}},
    {"alcdac= 12abc\n", kSetters, "", {}, {"setAlcDac 12"}},
    {"alcdac=abc\n", kSetters, "", {}, {"setAlcDac 0"}},
    {"alcdac=99999999999\n", kSetters, "", {}, {"setAlcDac 2147483647"}},
    {"alcdac=:5\n", kSetters, "", {-113}, {}},
    {"alcdac=1\n", kSetters | kFailing, "", {-240}, {"setAlcDac 1"}},
    {"alcdac=1\n", 0, "", {}, {}},  // untested: the default succeeds
    {"ta=10;TA=-3\n", kSetters, "", {}, {"setTotalStepAttenuation 10", "setTotalStepAttenuation 0"}},
    {"tae=4\n", kSetters, "", {}, {"setEattStage 4"}},
    {"taeauto=1;taeauto=0\n", kSetters, "", {}, {"enableAutoAttenuation", "disableAutoAttenuation"}},
    {"taeauto=1;taeauto=0\n", 0, "", {}, {}},
    {"tax=10?20?30\n", kSetters, "", {}, {"setTotalStepAttenuation 10"}},
    {"tax=-5?1?2;tax=7\n", kSetters, "", {}, {"setTotalStepAttenuation 0", "setTotalStepAttenuation 7"}},
    {"alccorr=5;fp=3\n", kSetters, "", {}, {}},
    // Queries.
    {"alcadc/;alcdac/;tae/\n", kGetters, "9;-7;3\n", {}, {}},
    {"mrf/\n", kGetters, "rf on\n", {}, {}},
    {"MRF/\n", kGetters | kRfOff, "rf off\n", {}, {}},
    {"mt/\n", kGetters, "temp_celsius=41.2500/\n", {}, {}},
    {"mt/\n", 0, "temp_celsius=0.0000/\n", {}, {}},
    {"fmpmset/\n", 0, "LFO DAC: 0, FM/PM DAC: 0\n", {}, {}},
    // The file transfers run only for the socket link.
    {"tcg/\n", 0, "", {-113}, {}},
    {"tcs/\n", kCalibration, "", {-113}, {}},
    {"flutrd/;flutwr/\n", 0, "", {-113, -113}, {}},
    // Blanks alone are no command and no error.
    {"  \n", 0, "", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, LegacyRows, ::testing::ValuesIn(kRows));

// EXPECT_EXIT runs the exchange in a child process, so the exit ends that child and the test
// program goes on to check its status.
TEST_F(Legacy, ExitEndsTheProcessWithStatusZero) {
  exectest::Link link(256, 256, "Console");
  EXPECT_EXIT(exectest::exchange(&link.rec, "EXIT\n"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
