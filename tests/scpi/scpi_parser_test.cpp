// The command tree through the real executor: each row runs a program message
// on a link (or the front-panel link) with some fake device operations
// registered and checks the bytes answered, the error queue afterwards and the
// operations called.
#include "scpi/scpi_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "links/tqhcupdate.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_store_recall.h"
#include "scpi/scpi_units.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/alloc_count.h"
#include "tests/support/hook_slots.h"
#include "tests/support/test_support.h"


namespace {

constexpr char kSerial[] = "220-223300210-0001";  // GPIB fitted

// ---- fake device operations ------------------------------------------------------

std::vector<std::string> calls;
bool recording = true;  // off while allocations are counted
// Shared result of the fakes that can fail: the RF and status switches, abortRun and
// setSourceIndex. Slots::install() rewrites it on each call, so a row's failure does not outlast
// the next install.
int32_t switchResult = 0;

// Takes a C string so that, with recording off, no std::string is built and the fakes add nothing
// to the allocation count.
void called(const char* what) {
  if (recording) calls.push_back(what);
}

const tq_freq kFrequency{1000000000, 0};
// Limits that a written frequency is moved into before the setter sees it: "FREQ 1" arrives as
// 1000 and "FREQ 1e12" as 7000000000.
const tq_freq kFrequencyMin{1000, 0};
const tq_freq kFrequencyMax{7000000000, 0};
const tq_pow kPower = -10.0f;
const tq_pow kPowerMin = -100.0f;
const tq_pow kPowerMax = 20.0f;

// The getters hand out the address of a namespace-scope constant, so the pointer stays valid after
// they return. The setters only record their call, so a query after a setting still answers the
// constant.
const tq_freq* getFrequencyFixed(DeviceRecord*) { return &kFrequency; }
const tq_freq* getFrequencyMin(DeviceRecord*) { return &kFrequencyMin; }
const tq_freq* getFrequencyMax(DeviceRecord*) { return &kFrequencyMax; }
// Records the integer part only. The text is formatted on the stack because the allocation test
// runs through this fake; 48 bytes hold the 18 leading characters, the longest 64-bit number and
// the NUL.
int32_t setFrequencyFixed(DeviceRecord*, const tq_freq* f) {
  char text[48];
  std::snprintf(text, sizeof text, "setFrequencyFixed %lld", static_cast<long long>(f->integer));
  called(text);
  return 0;
}
const tq_pow* getPowerFixed(DeviceRecord*) { return &kPower; }
const tq_pow* getPowerMin(DeviceRecord*) { return &kPowerMin; }
const tq_pow* getPowerMax(DeviceRecord*) { return &kPowerMax; }
// Two decimals are enough to tell units apart: 1 V into 50 ohms is 20 mW, about 13.0103 dBm, and
// is recorded as "setPowerFixed 13.01".
int32_t setPowerFixed(DeviceRecord*, const tq_pow* p) {
  char text[32];
  std::snprintf(text, sizeof text, "setPowerFixed %.2f", static_cast<double>(*p));
  called(text);
  return 0;
}
// The call is recorded before the result is returned, so a failing row sees both the call and its
// -240.
int32_t enableRf(DeviceRecord*) {
  called("enableRf");
  return switchResult;
}
int32_t disableRf(DeviceRecord*) {
  called("disableRf");
  return switchResult;
}
int32_t isRfEnabled(DeviceRecord*) { return 1; }
int32_t enableStatus(DeviceRecord*) {
  called("enableStatus");
  return switchResult;
}
int32_t disableStatus(DeviceRecord*) {
  called("disableStatus");
  return switchResult;
}
// Any nonzero state would do, and 7 is chosen over 1 to tell them apart: the row "STAT:NOIS
// ON;NOIS?" expects the answer 1, so the query has to reduce the state to 0 or 1.
int32_t getStatus(DeviceRecord*) { return 7; }
// The ALC fakes return 0 whatever switchResult holds, so kFailing has no effect on them.
int32_t enableAlc(DeviceRecord*) {
  called("enableAlc");
  return 0;
}
int32_t disableAlc(DeviceRecord*) {
  called("disableAlc");
  return 0;
}
int32_t triggerKey(DeviceRecord*) {
  called("triggerKey");
  return 0;
}
int32_t setTriggerSourceKey(DeviceRecord*) {
  called("setTriggerSourceKey");
  return 0;
}
int32_t isTriggerSourceKey(DeviceRecord*) { return 1; }
int32_t initImmediate(DeviceRecord*) {
  called("initImmediate");
  return 0;
}
// Recorded as "abort", which is what the rows list; the function itself cannot share the name of
// the C library's abort().
int32_t abortRun(DeviceRecord*) {
  called("abort");
  return switchResult;
}
int32_t setPowerModeFixed(DeviceRecord*) {
  called("setPowerModeFixed");
  return 0;
}
int32_t isPowerModeSweep(DeviceRecord*) { return 1; }
int32_t isAnalyzer(DeviceRecord*) { return 1; }
// Shows which suffix the tree passed on. SOUR2 gives 2, while a header without the SOURce keyword
// gives 2147483647, the largest int32_t. A failing result keeps the query behind it from
// answering.
int32_t setSourceIndex(DeviceRecord*, int32_t index) {
  called(("setSourceIndex " + std::to_string(index)).c_str());
  return switchResult;
}
int32_t configReset(DeviceRecord*) {
  called("configReset");
  return 0;
}

// Groups of fake operations a row registers.
enum : uint32_t {
  kFreq = 1u << 0,
  kPow = 1u << 1,
  kRf = 1u << 2,
  kStatus = 1u << 3,
  kAlc = 1u << 4,
  kTrigger = 1u << 5,
  kMeasure = 1u << 6,
  kPowerMode = 1u << 7,
  kAnalyzer = 1u << 8,     // Device_isAnalyzer registered: SOURce must be written
  kSourceIndex = 1u << 9,  // Device_setSourceIndex registered
  kFailing = 1u << 10,     // the switches answer -240
  kNoStatus = 1u << 11,    // the status slots the analog board fills, unregistered again
};

// Registers fakes into slots and puts the slots back afterwards.
class Slots : public dfwtest::HookSlots {
 public:
  // Groups add up: a second call registers more and takes nothing out. Only switchResult is
  // replaced outright, going back to 0 when kFailing is absent.
  void install(uint32_t groups) {
    if (groups & kFreq) {
      set(Device_getFrequencyFixed, getFrequencyFixed);
      set(Device_getFrequencyMin, getFrequencyMin);
      set(Device_getFrequencyMax, getFrequencyMax);
      set(Device_setFrequencyFixed, setFrequencyFixed);
    }
    if (groups & kPow) {
      set(Device_getPowerFixed, getPowerFixed);
      set(Device_getPowerMin, getPowerMin);
      set(Device_getPowerMax, getPowerMax);
      set(Device_setPowerFixed, setPowerFixed);
    }
    if (groups & kRf) {
      set(Device_enableRf, enableRf);
      set(Device_disableRf, disableRf);
      set(Device_isRfEnabled, isRfEnabled);
    }
    // Comes before the kStatus block, so a mask holding both bits ends with the fakes registered.
    if (groups & kNoStatus) {
      clear(Device_enableStatus);
      clear(Device_disableStatus);
      clear(Device_getStatus);
    }
    if (groups & kStatus) {
      set(Device_enableStatus, enableStatus);
      set(Device_disableStatus, disableStatus);
      set(Device_getStatus, getStatus);
    }
    if (groups & kAlc) {
      set(Device_enableAlc, enableAlc);
      set(Device_disableAlc, disableAlc);
    }
    if (groups & kTrigger) {
      set(Device_triggerKey, triggerKey);
      set(Device_setTriggerSourceKey, setTriggerSourceKey);
      set(Device_isTriggerSourceKey, isTriggerSourceKey);
    }
    if (groups & kMeasure) {
      set(Device_initImmediate, initImmediate);
      set(Device_abort, abortRun);
      set(Automeasure_config_reset, configReset);
    }
    if (groups & kPowerMode) {
      set(Device_setPowerModeFixed, setPowerModeFixed);
      set(Device_isPowerModeSweep, isPowerModeSweep);
    }
    // Kept apart from the other groups because registering this slot changes the grammar for the
    // whole message: "FREQ?" without SOURce then gives -113 while ":SOUR:FREQ?" still answers.
    if (groups & kAnalyzer) set(Device_isAnalyzer, isAnalyzer);
    if (groups & kSourceIndex) set(Device_setSourceIndex, setSourceIndex);
    switchResult = (groups & kFailing) ? -240 : 0;
  }
};

// ---- fixture -----------------------------------------------------------------------

class Tree : public ::testing::Test {
 protected:
  // Saves the globals before anything overwrites them, then builds a device and a parser context
  // for this one test. A test calls slots_.install() afterwards, so its fakes land on top of what
  // Device_init registered and are not overwritten by it.
  void SetUp() override {
    savedHooks_ = scpi_execute_hooks;
    savedParser_ = parser;
    savedLinkFile_ = link_file;
    // Assigning a slot its own value changes nothing in it but enters it among those that Slots
    // puts back. It has to happen before the device is created and initialised below.
    slots_.set(Device_getName, Device_getName);
    slots_.set(Device_getStatusRegisters, Device_getStatusRegisters);
    context_.device = Device_create();
    Device_init(context_.device);
    // The rows fake the frequency slots or expect them unregistered.
    slots_.clear(Device_getFrequencyFixed);
    // With both frequency slots cleared, a row without kFreq gets -113 for "FREQ?" instead of an
    // answer from the real device.
    slots_.clear(Device_setFrequencyFixed);
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
    // The serial number is part of the *IDN? answer, so it has to be the same text that kIdn is
    // built from.
    device_config_testSetSN(kSerial);
    device_config_loadModelNameExt();
    // UNIT:POWer keeps its choice in this global. Null is the state in which "UNIT:POW?" answers
    // dBmW, so each row starts from dBm whatever ran before it.
    unitPower.current.store(nullptr);
    // Recalled settings files run on this link, not on the link that sent *RCL.
    link_file = &file_.rec;
    calls.clear();
  }
  // Runs before the fixture's members are destroyed. The hooks, parser and link_file must be put
  // back here, or they could go on pointing at context_ and file_ after both are gone.
  void TearDown() override {
    unitPower.current.store(nullptr);
    scpi_execute_hooks = savedHooks_;
    parser = savedParser_;
    link_file = savedLinkFile_;
  }

  // Empties the queue while reading it, so a second call returns only what was queued in between.
  std::vector<int32_t> drainErrors() { return dfwtest::drainErrors(&context_.errorQueue); }

  // Each test has its own root with no settings files in it, which is why the plain "*RCL3" row
  // finds nothing to recall.
  dfwtest::TempRoot root_;
  Slots slots_;
  scpi_parser_context context_{};
  exectest::Link file_{128, 128, "File"};

 private:
  scpi_execute_hooks_record savedHooks_{};
  scpi_parser_context* savedParser_ = nullptr;
  scpi_link_record* savedLinkFile_ = nullptr;
};

// One table entry. The fixture is rebuilt for each row, so rows do not depend on their order;
// anything that must carry over has to stand in the same message text.
struct Row {
  const char* message;  // one or more program messages, each ended by LF
  // A mask of the group bits above; 0 leaves just what the fixture itself registered.
  uint32_t fakes;
  bool fromPanel;       // sent on the front-panel link
  // Compared byte for byte, including the LF that ends an answered message. It is empty when no
  // unit of the message replied.
  std::string reply;
  // What is left in the queue after the last message, oldest first. Errors that the row itself
  // read with SYST:ERR? or removed with *CLS are no longer there.
  std::vector<int32_t> errors;
  std::vector<std::string> calls;
};

// Makes a failing row show its message; without it GoogleTest would print the bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << '"' << row.message << '"'; }

class TreeRows : public Tree, public ::testing::WithParamInterface<Row> {};

// The fakes are installed before the link runs anything, and the queue is drained only after the
// exchange, since messages in the row may read or clear it themselves.
TEST_P(TreeRows, AnswersQueuesAndCalls) {
  const Row& row = GetParam();
  slots_.install(row.fakes);
  exectest::Link link(256, 256, row.fromPanel ? "HC Front Panel" : "Socket Port 18");
  // The panel is treated differently from a socket: "UNIT:POW V;:POW 1" sets 13.01 from a socket
  // but 1.00 from the panel, whose numbers stay in dBm, and TRIG:KEY is accepted from the panel
  // alone.
  if (row.fromPanel) link.rec.flags |= SCPI_LINK_FLAG_PANEL;
  const std::string reply = exectest::exchange(&link.rec, row.message);
  EXPECT_EQ(reply, row.reply);
  EXPECT_EQ(drainErrors(), row.errors);
  EXPECT_EQ(calls, row.calls);
}

// Must stay above kRows. Objects of one source file are initialised in the order of their
// definition, and the rows copy this string while they are being built.
const std::string kIdn = std::string("Tolvane AG,TQPN3000,") + kSerial + ",0.4.34";

// Some expected numbers are derived. *ESE and *SRE keep eight bits, so 300 reads back as 300 - 256
// = 44 and 511 as 255, while the negative -5 becomes 0. "FREQ 1" after SOUR: is raised to the
// minimum, 1000. "POW" following "SOUR:FREQ 1;*CLS" is still looked up below SOUR:, because the
// common command between them leaves the path alone. After "POW:LEV:IMM:AMPL -6" a bare "AMPL" is
// found on the same level.
const Row kRows[] = {
    // The omitted SOURce keyword and its suffix.
    {"FREQ?\n", kFreq, false, "1000000000.00000000000000000000\n", {}, {}},
    {"SOUR:FREQ?\n", kFreq, false, "1000000000.00000000000000000000\n", {}, {}},
    {"SOUR2:FREQ?\n", kFreq, false, "1000000000.00000000000000000000\n", {}, {}},
    {"sour:freq:fix?;:FREQUENCY:CW?\n", kFreq, false,
     "1000000000.00000000000000000000;1000000000.00000000000000000000\n", {}, {}},
    {"FREQ 1e9\n", kFreq, false, "", {}, {"setFrequencyFixed 1000000000"}},
    {"FREQ 1e12\n", kFreq, false, "", {}, {"setFrequencyFixed 7000000000"}},  // clamped
    {"FREQ?\n", 0, false, "", {-113}, {}},  // typed slot not registered
    {"SOUR:SYST:ERR?\n", 0, false, "", {-113}, {}},
    // A registered Device_isAnalyzer makes the SOURce keyword mandatory; a
    // registered Device_setSourceIndex gets the suffix of a used branch.
    {"FREQ?;:SOUR:FREQ?\n", kFreq | kAnalyzer, false, "1000000000.00000000000000000000\n", {-113}, {}},
    {"SOUR2:FREQ?;:FREQ?;:SYST:VERS?\n", kFreq | kSourceIndex, false,
     "1000000000.00000000000000000000;1000000000.00000000000000000000;1999.0\n", {},
     {"setSourceIndex 2", "setSourceIndex 2147483647"}},
    {"SOUR3:FREQ?;:FREQ?\n", kFreq | kSourceIndex | kFailing, false, "", {-240, -240},
     {"setSourceIndex 3", "setSourceIndex 2147483647"}},
    {"POW:FOO 1\n", kPow, false, "", {-113}, {}},
    {"FOO\n", 0, false, "", {-113}, {}},
    // Optional nodes: implied for a complete header, passed over when not
    // written, continued below when written.
    {"POW -5\n", kPow, false, "", {}, {"setPowerFixed -5.00"}},
    {"POW:LEV:IMM:AMPL -6;AMPL -7\n", kPow, false, "", {}, {"setPowerFixed -6.00", "setPowerFixed -7.00"}},
    {"SOUR:POW:LEVEL:IMMEDIATE?\n", kPow, false, "-10.000000\n", {}, {}},
    {"POW ALC\n", kPow | kAlc, false, "", {-131}, {}},
    {"POW:ALC ON\n", kPow | kAlc, false, "", {}, {"enableAlc"}},
    {"POW:MODE CW;MODE?\n", kPowerMode, false, "SWE\n", {}, {"setPowerModeFixed"}},
    {"POW:MODE FOO\n", kPowerMode, false, "", {-113}, {}},
    {"POW:LEV:FOO 1\n", kPow, false, "", {-113}, {}},
    {"OUTP:STAT:FOO 1\n", kRf, false, "", {-113}, {}},
    // Common commands, forms and parameters.
    {"*IDN\n", 0, false, "", {-113}, {}},
    {"*CLS?\n", 0, false, "", {-113}, {}},
    {"*CLS 1\n", 0, false, "", {-108}, {}},
    {"*CLS;;*OPC?\n", 0, false, "1\n", {}, {}},
    {"*IDN?\n", 0, false, kIdn + "\n", {}, {}},
    {"*ESE 300;*ESE?\n", 0, false, "44\n", {}, {}},
    {"*SRE 511;*SRE?;*STB?;*ESR?\n", 0, false, "255;0;0\n", {}, {}},
    {"*ESE -5;*ESE?\n", 0, false, "0\n", {}, {}},
    {"*ESE\n", 0, false, "", {-109}, {}},
    {"*OPT?;*TST?;*WAI\n", 0, false, "\"0\";0\n", {}, {}},
    {"*RCL10\n", 0, false, "", {-113}, {}},
    {"*RCL 3\n", 0, false, "", {-113}, {}},
    {"*RCL1000\n", 0, false, "", {-113}, {}},
    {"*RCL3\n", 0, false, "", {}, {}},  // no file: nothing to recall
    {"*SAV\n", 0, false, "", {-113}, {}},
    {"*SAV1\n", 0, false, "", {-113}, {}},  // nothing tells which settings to keep
    {"*SDS4\n", 0, false, "", {}, {}},
    {"*RST\n", 0, false, "", {-113}, {}},
    {"*RST\n", kMeasure, false, "", {}, {"abort", "configReset"}},
    // Common commands after a compound header leave the stored path alone.
    {"SOUR:FREQ 1;*CLS;POW 2\n", kFreq | kPow, false, "", {}, {"setFrequencyFixed 1000", "setPowerFixed 2.00"}},
    {"SYST:COMM:QUER:ECHO 0;*OPC?;ECHO?\n", 0, false, "1;0\n", {}, {}},
    // *CLS empties the error queue as well.
    {"FOO;BAR\n*CLS\n", 0, false, "", {}, {}},
    // The error queue, oldest first.
    {"FOO;*CLS 1\nSYST:ERR?;ERR?;ERR?\n", 0, false,
     "-113,\"Undefined header\";-108,\"Parameter not allowed\";0,\"No error\"\n", {}, {}},
    {"FOO;*CLS 1\nSYST:ERR:ALL?\n", 0, false, "-113,\"Undefined header\",-108,\"Parameter not allowed\"\n", {}, {}},
    {"SYST:VERS?\n", 0, false, "1999.0\n", {}, {}},
    {"SYST:VERS? 1\n", 0, false, "", {-108}, {}},
    // An empty unit is no error; query echo answers a query without reply.
    {" \n", 0, false, "", {}, {}},
    {"SYST:COMM:QUER:ECHO ON;:TRIG:SOUR?\n", 0, false, "\n", {-113}, {}},
    {"TRIG:SOUR?\n", 0, false, "", {-113}, {}},
    // Switch results reach the error queue when they fail.
    {"OUTP ON;:OUTP:STAT ON\n", kRf, false, "", {}, {"enableRf", "enableRf"}},
    {"OUTP OFF\n", kRf | kFailing, false, "", {-240}, {"disableRf"}},
    {"OUTP ON\n", 0, false, "", {}, {}},  // untested switch: the default's 0
    {"OUTP?\n", kRf, false, "1\n", {}, {}},
    {"STAT:NOIS ON;NOIS?\n", kStatus, false, "1\n", {}, {"enableStatus"}},
    {"STAT:NOIS OFF\n", kStatus | kFailing, false, "", {-240}, {"disableStatus"}},
    {"STAT:NOIS OPER\n", kStatus, false, "", {-224}, {}},
    {"STAT:NOIS ON\n", kNoStatus, false, "", {-113}, {}},
    {"STAT:OPER:ENAB 5;ENAB?;:STAT:QUES?\n", 0, false, "5;0\n", {}, {}},
    // GPIB address: an integer 0 to 30 only.
    {"SYST:COMM:GPIB:ADDR \"7\";ADDR?\n", 0, false, "\"7\"\n", {}, {}},
    {"SYST:COMM:GPIB:ADDR \"31\"\n", 0, false, "", {-224}, {}},
    {"SYST:COMM:GPIB:ADDR \"2.5\"\n", 0, false, "", {-224}, {}},
    // The model-name extension.
    {"SYST:NAME \"X1\";NAME?;*IDN?\n", 0, false,
     std::string("\"X1\";Tolvane AG,TQPN3000[X1],") + kSerial + ",0.4.34\n", {}, {}},
    {"SYST:NAME \"X1\";NAME \"\";NAME?\n", 0, false, "\"\"\n", {}, {}},
    // LAN settings change the record in memory; malformed texts change nothing.
    {"SYST:COMM:LAN:IP \"192.168.1.10\";IP?\n", 0, false, "\"192.168.1.10\"\n", {}, {}},
    {"SYST:COMM:LAN:GATE \"010.0.0.1\";GATE?\n", 0, false, "\"10.0.0.1\"\n", {}, {}},
    {"SYST:COMM:LAN:SUBN \"255.255.255.0\";SUBN \"255.0.255.0\";SUBN?\n", 0, false, "\"255.255.255.0\"\n",
     {-224}, {}},
    {"SYST:COMM:LAN:CONF MAN;CONF?;CONF AUTO;CONF?\n", 0, false, "STAT;DHCP\n", {}, {}},
    {"SYST:COMM:LAN:IP? 1\n", 0, false, "", {-108}, {}},
    // UNIT:POWer and the front panel's dBm.
    {"UNIT:POW?\n", 0, false, "dBmW\n", {}, {}},
    {"UNIT:POW V;:POW 1\n", kPow, false, "", {}, {"setPowerFixed 13.01"}},
    {"UNIT:POW V;:POW 1\n", kPow, true, "", {}, {"setPowerFixed 1.00"}},
    {"UNIT:POW FOO\n", 0, false, "", {-131}, {}},
    // ABORt, INIT, TRIGger.
    {"ABOR\n", 0, false, "", {}, {}},
    {"ABOR\n", kMeasure | kFailing, false, "", {-240}, {"abort"}},
    {"INIT\n", kMeasure, false, "", {}, {"initImmediate"}},
    {"INIT:IMM\n", 0, false, "", {-113}, {}},
    {"INIT:CONT?\n", 0, false, "", {-113}, {}},
    {"TRIG:KEY\n", kTrigger, false, "", {-113}, {}},
    {"TRIG:KEY\n", kTrigger, true, "", {}, {"triggerKey"}},
    {"TRIG:SOUR KEY;SOUR?\n", kTrigger, false, "KEY\n", {}, {"setTriggerSourceKey"}},
    {"TRIG:SEQ3:SOUR KEYBOARD\n", kTrigger, false, "", {-113}, {}},
    {"TRIG:SOUR FOO\n", kTrigger, false, "", {-113}, {}},
    {"TRIG:SLOP FOO\n", 0, false, "", {-113}, {}},
    {"TRIG:MODE?\n", 0, false, "", {-113}, {}},
    {"TRIG\n", 0, false, "", {-113}, {}},
    {"SYST:LOCK;LOCK:REL\n", 0, false, "", {}, {}},
};

// Turns each row into a test of its own with a fresh fixture, so one failing row does not stop the
// others.
INSTANTIATE_TEST_SUITE_P(Rows, TreeRows, ::testing::ValuesIn(kRows));

// ---- single cases ------------------------------------------------------------------

TEST_F(Tree, RecallRunsTheFileOnTheFileLink) {
  slots_.install(kFreq);
  // The empty line at the end belongs to the format: it marks the file as complete, and a file
  // without it is refused.
  root_.write("/tolvane/cust/sav3", ":FREQ 5000\n\n");
  exectest::Link link(256, 256);
  // *OPC? stands behind the recall to show that the rest of the message still runs and that its
  // answer goes to the link that asked.
  EXPECT_EQ(exectest::exchange(&link.rec, "*RCL3;*OPC?\n"), "1\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"setFrequencyFixed 5000"}));
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  // A line that is no setting refuses the whole file.
  calls.clear();
  // The first line is valid by itself. That no setter call is recorded shows that the file is
  // checked as a whole before any of it is applied.
  root_.write("/tolvane/cust/sav3", ":FREQ 6000\n:FOO\n\n");
  EXPECT_EQ(exectest::exchange(&link.rec, "*RCL3;*OPC?\n"), "1\n");
  // *OPC? was answered above although the recall was refused, so the refusal shows only here, as a
  // single -200 in place of one error per bad line.
  EXPECT_EQ(calls, std::vector<std::string>{});
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-200});
}

TEST_F(Tree, IgnoredErrorsStayOutOfTheQueue) {
  exectest::Link link(256, 256);
  // The parser takes a writable unit, so a string literal cannot be passed; the second call gets
  // its own copy and does not rely on what the first left in this one.
  char unit[] = "FOO";
  char answer[32];
  // The last argument, 1, asks for errors to be ignored. The result is 0, as for any unit without
  // a reply, so the caller cannot tell the unknown header from a plain setting here.
  EXPECT_EQ(scpi_parser(&link.rec, unit, answer, sizeof answer, 0, 1), 0);
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  char again[] = "FOO";
  scpi_parser(&link.rec, again, answer, sizeof answer, 0, 0);
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-113});
}

TEST_F(Tree, PartialUnitsAnswerQueueOverflowOnParameters) {
  exectest::Link link(256, 256);
  char unit[] = "*CLS";
  char answer[32];
  // The 1 marks the unit as partial. *CLS as a whole unit is valid and would empty the queue; as a
  // partial one it is not carried out as usual and leaves -350.
  scpi_parser(&link.rec, unit, answer, sizeof answer, 1, 0);
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-350});
}

// A reply that does not fit is cut so that it and its terminator fit the
// room: the executor's LF then always has its byte.
TEST_F(Tree, RepliesAreCutToTheRoom) {
  exectest::Link link(256, 256);
  struct Case {
    const char* unit;
    int32_t room;
    int32_t length;
    const char* text;
  };
  // The room counts the terminator: 6 bytes hold "Tolva" and its NUL, 7 hold all of "1999.0", and
  // 1 holds only the NUL, which gives an empty reply of length 0.
  const Case cases[] = {
      {"*IDN?", 6, 5, "Tolva"},
      {"SYST:VERS?", 3, 2, "19"},
      {"SYST:VERS?", 1, 0, ""},
      {"SYST:VERS?", 7, 6, "1999.0"},
  };
  for (const Case& c : cases) {
    // These calls bypass the executor, so no end of message resets the path. A SYST: left behind
    // by one case would put the next "SYST:VERS?" below it.
    scpi_clearStoredPath(&link.rec.headerPath);
    char unit[32];
    std::strcpy(unit, c.unit);
    char answer[16];
    // The filler makes a write past the room visible: the byte at index room must still be 'x'.
    // The largest room is 7, well inside the 16 bytes.
    std::memset(answer, 'x', sizeof answer);
    EXPECT_EQ(scpi_parser(&link.rec, unit, answer, c.room, 0, 0), c.length) << c.unit << " room " << c.room;
    EXPECT_STREQ(answer, c.text) << c.unit << " room " << c.room;
    EXPECT_EQ(answer[c.room], 'x') << c.unit << " room " << c.room;
  }
  // The same cut seen from outside: on a link with a small second size the executor's LF still
  // follows the shortened reply.
  exectest::Link small(64, 8);
  EXPECT_EQ(exectest::exchange(&small.rec, "*IDN?\n"), "Tolva\n");
}

TEST_F(Tree, SecondBlockSendIsRefusedAndLeavesTheFirst) {
  exectest::Link link(256, 256);
  static const char first[] = "abc";
  static const char second[] = "defgh";
  scpi_unit_state unit{};
  unit.link = &link.rec;
  // "#13" is the header of a definite-length block: one digit of length follows, and the length is
  // 3. The refused second call must leave both this header and the payload length as they are.
  EXPECT_EQ(scpi_unit_sendBlockMemory(&unit, 3, first, 1), 0);
  EXPECT_EQ(scpi_unit_sendBlockMemory(&unit, 5, second, 1), -200);
  EXPECT_EQ(link.rec.bdSend.payloadLength, 3u);
  EXPECT_STREQ(link.rec.bdSend.headerText, "#13");
  uint8_t out[16] = {};
  // Six bytes go out: three of header and the three of the first payload, with nothing of "defgh".
  EXPECT_EQ(scpi_exec_handleBlockDataSend(&link.rec, out, sizeof out), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "#13abc");
}

TEST_F(Tree, EnumerationHelpersAskOnlyRegisteredSlots) {
  // Asking about an unregistered slot gives 0, "not this element", so a query can go on to the
  // next candidate. Setting through one has to report -113, because the requested choice does not
  // exist here.
  EXPECT_EQ(scpi_isEnumElement(Device_isTriggerSourceKey), 0);
  EXPECT_EQ(scpi_setEnumElement(Device_setTriggerSourceKey), -113);
  // A hook holding a null pointer counts as unregistered too, and is not called.
  EXPECT_EQ(scpi_setEnumElement(DeviceHook<int32_t(DeviceRecord*)>{nullptr}), -113);
  slots_.install(kTrigger);
  EXPECT_EQ(scpi_isEnumElement(Device_isTriggerSourceKey), 1);
  EXPECT_EQ(scpi_setEnumElement(Device_setTriggerSourceKey), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"setTriggerSourceKey"}));
}

// ---- block completion callbacks ------------------------------------------------

int32_t loadLut(DeviceRecord*, uint32_t* count) {
  *count = 12;
  // A failure, so that there is something for the completion callback to queue; a result of 0
  // would look the same as no call at all.
  return -200;
}
int32_t isRamList(DeviceRecord*, const char* name) { return std::strcmp(name, "/ram") == 0; }
// Fails on purpose, to show that the cleanup after a load does not depend on its success.
int32_t loadList(DeviceRecord*, const char* name) {
  called((std::string("loadList ") + name).c_str());
  return -222;
}
// A null name stands for the temporary list. A call with a real name would record that name alone,
// so deleting a named list by mistake would show up in the comparison.
int32_t deleteList(DeviceRecord*, const char* name) {
  called(name == nullptr ? "deleteList temporary" : name);
  return 0;
}

TEST_F(Tree, CompletionCallbacksQueueTheLoadersResults) {
  slots_.clear(Device_loadSynthesizerLut);
  DiagLutWrit_Callback(&context_, "/lut");  // nothing registered: nothing queued
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  slots_.set(Device_loadSynthesizerLut, loadLut);
  DiagLutWrit_Callback(&context_, "/lut");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-200});

  // An unregistered verifier is reported with -113, unlike the missing LUT loader above, which is
  // passed over in silence.
  MemFileListWrite_Callback(&context_, "/file");  // verifier unregistered
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-113});
  slots_.set(Device_isRamList, isRamList);
  slots_.set(Device_loadList, loadList);
  slots_.set(Device_deleteList, deleteList);
  // Across the two callbacks the loader runs once and its -222 is queued once, while the temporary
  // list is deleted twice, the failed load notwithstanding.
  MemFileListWrite_Callback(&context_, "/ram");
  MemFileListRead_Callback(&context_, "/ram");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-222});
  EXPECT_EQ(calls, (std::vector<std::string>{"loadList /ram", "deleteList temporary", "deleteList temporary"}));
}

// ---- no allocation per command ------------------------------------------------

TEST_F(Tree, TenThousandCommandsThroughTheTreeAllocateNothing) {
  slots_.install(kFreq | kPow | kRf | kTrigger);
  exectest::Link link(256, 256);
  // The messages leave the state as they found it, so each round answers like the first: "FOO 1"
  // queues an error, but the *CLS after it empties the queue before SYST:ERR? is asked again in
  // the next round.
  const char* const messages[] = {
      "*IDN?;*OPC?\n",
      "SOUR:FREQ 1.5GHz;POW -3.5;:OUTP ON\n",
      "FREQ?;:SYST:ERR?;*ESE 12;*ESE?\n",
      "POW:LEV:IMM:AMPL? MAX;:TRIG:SOUR KEY;SOUR?\n",
      "FOO 1;*CLS;STAT:OPER:ENAB 3;ENAB?\n",
  };
  // Warm up (first uses of stdio and the like may allocate once) and take
  // each message's answer.
  std::vector<std::string> expected;
  for (const char* m : messages) expected.push_back(exectest::exchange(&link.rec, m));
  EXPECT_EQ(expected[0], kIdn + ";1\n");
  // Appending to calls would allocate and be counted against the command tree.
  recording = false;
  // Mismatches are only counted inside the loop, since a failing assertion builds its message on
  // the heap.
  long wrong = 0;
  dfwtest::startCountingAllocationsOnThisThread();
  // 2000 rounds of 5 messages make the ten thousand commands of the test's name.
  for (int i = 0; i < 2000; ++i) {
    for (size_t k = 0; k < sizeof messages / sizeof messages[0]; ++k) {
      // exchange() builds a std::string; the transport's side by hand.
      tqcommWriteCmd(&link.rec, messages[k], static_cast<int32_t>(std::strlen(messages[k])));
      char got[256];
      size_t length = 0;
      int32_t more = 0;
      // One pass hands the link over, executes it inside the device-access bracket and takes the
      // part of the answer that is ready. The value of more after tqcommClearAns decides whether
      // another pass is needed.
      do {
        scpi_link_doHandle(&link.rec);
        openSynchronousDeviceAccess();
        scpi_execute_link(&link.rec);
        closeSynchronousDeviceAccess();
        scpi_link_waitHandled(&link.rec);
        char* answer = nullptr;
        int32_t n = tqcommPeekAns(&link.rec, &answer, &more);
        // An answer larger than the buffer is not copied, but its length is still added up, so it
        // fails the size comparison below and does not overrun got.
        if (length + static_cast<size_t>(n) <= sizeof got) std::memcpy(got + length, answer, static_cast<size_t>(n));
        length += static_cast<size_t>(n);
        tqcommClearAns(&link.rec, n, &more);
      } while (more);
      if (length != expected[k].size() || std::memcmp(got, expected[k].data(), length) != 0) ++wrong;
    }
  }
  // Counting stops before recording is switched on again and before the assertions, which may
  // allocate freely.
  const long allocations = dfwtest::stopCountingAllocations();
  recording = true;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
