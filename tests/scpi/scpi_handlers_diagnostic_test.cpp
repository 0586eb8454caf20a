// DIAGnostic rows through the real executor: each row runs a program message
// with some fake device operations registered and checks the bytes answered,
// the error queue and the operations called. File transfers follow as single
// cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/staged_file.h"
#include "frame/device_config.h"
#include "frame/tqstuff.h"
#include "platform/shell.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_fwupdate.h"
#include "scpi/scpi_parser.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/hook_slots.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> calls;
int32_t fakeResult = 0;  // what the fake setters answer

void called(const std::string& what) { calls.push_back(what); }

// Writes the name and the arguments separated by single blanks, so joined("setResistance", 2,
// 1000) gives setResistance 2 1000, the form the rows compare with. std::to_string prints 64-bit
// integers in full but a float with six decimals, which is why setFastLockFactor formats its own
// text.
template <class... A>
std::string joined(const char* name, A... args) {
  std::string s = name;
  ((s += " " + std::to_string(args)), ...);
  return s;
}

// Fakes by signature: each records its slot's name and its arguments.
#define FAKE_SET(slot, T)                          \
  int32_t fake_##slot(DeviceRecord*, T v) {        \
    called(joined(#slot, v));                      \
    return fakeResult;                             \
  }
#define FAKE_VOID(slot)                  \
  int32_t fake_##slot(DeviceRecord*) {   \
    called(#slot);                       \
    return fakeResult;                   \
  }

// The type given here has to match the parameter of the device slot the fake is registered in. The
// 64-bit ones matter for the tuning words, whose rows go to the ends of the uint64_t and int64_t
// ranges.
FAKE_SET(setTotalStepAttenuation, uint32_t)
FAKE_SET(selectPnLoopMode, uint32_t)
FAKE_SET(setIFPath, uint32_t)
FAKE_SET(setVoutPos, int32_t)
FAKE_SET(setFtw, uint64_t)
FAKE_SET(setFtwStep, int64_t)
FAKE_SET(setReferenceDdsFtw, uint64_t)
FAKE_SET(setSupplyOutputVoltageDac, uint32_t)
FAKE_VOID(setFdChannelCrosscorrelation)
FAKE_VOID(setTriggerModePositive)
FAKE_VOID(setFmCouplingAc)
FAKE_VOID(setFmCouplingDc)
FAKE_VOID(test)
FAKE_VOID(enableLedError)
FAKE_VOID(disableLedError)

uint32_t getTotalStepAttenuation(DeviceRecord*) { return 30; }
uint32_t getTotalStepAttenuationMax(DeviceRecord*) { return 70; }
int32_t isTriggerModePositive(DeviceRecord*) { return 1; }
// The largest uint64_t, 2 to the 64 minus 1: an answer printed through a signed type would come
// out as -1.
uint64_t getFtw(DeviceRecord*) { return 18446744073709551615ull; }
int32_t setResistance(DeviceRecord*, uint32_t which, uint32_t ohms) {
  called(joined("setResistance", which, ohms));
  return fakeResult;
}
int32_t setFastLockFactor(DeviceRecord*, uint32_t which, float value) {
  char text[48];
  std::snprintf(text, sizeof text, "setFastLockFactor %u %.2f", which, static_cast<double>(value));
  called(text);
  return fakeResult;
}
// Returns nothing, so kFailing cannot make it fail. LOCK:TIME carries only the time; the mode 2 in
// its row is added by the handler.
void setLockWaitTime(DeviceRecord*, uint32_t mode, uint32_t microseconds) {
  called(joined("setLockWaitTime", mode, microseconds));
}
int32_t setFdCorrelations(DeviceRecord*, int32_t index, uint32_t value) {
  called(joined("setFdCorrelations", index, value));
  return 0;
}
// Fills three entries without looking at room; the handler offers 100, as the row's call shows.
// The result tells the handler how many entries to print: 1000,2000,3000.
int32_t getFrequencyBands(DeviceRecord*, tq_freq* bands, uint32_t room) {
  called(joined("getFrequencyBands", room));
  for (int i = 0; i < 3; ++i) bands[i] = tq_freq{1000LL * (i + 1), 0};
  return 3;
}
// Fills its whole buffer without a terminator.
int32_t getCalibrationDate(DeviceRecord*, char* text, uint32_t room) {
  std::memset(text, 'd', room);
  return 0;
}
int32_t getPnMeasInfo(DeviceRecord*, char* text, uint32_t room) {
  std::snprintf(text, room, "beat: 1.00Vpp");
  return 0;
}
const char* getName(DeviceRecord*) { return "TQPN3000"; }

// Groups of fakes a row registers.
enum : uint32_t {
  // One bit each, so a row can join groups: kMisc | kFailing is 16 + 32 = 48. A row with 0 still
  // has the operations that Device_init registered, which is why kNoAtt is needed to take some
  // away.
  kAtt = 1u << 0,
  kLoop = 1u << 1,  // PN:MODE, IF:PATH, resistances, fast-lock factors
  kFvst = 1u << 2,  // trigger mode, FD channel and correlations
  kDds = 1u << 3,
  kMisc = 1u << 4,  // bands, texts, test menu, LED, supply DAC, VOUT, FM coupling
  kFailing = 1u << 5,  // the setters answer -240
  kNoAtt = 1u << 6,    // the attenuation slots the analog board fills, unregistered again
};

class Slots : public dfwtest::HookSlots {
 public:
  // Runs after SetUp has called Device_init, so the fakes replace what the device registered for
  // itself. Groups a row leaves out are not touched.
  void install(uint32_t groups) {
    if (groups & kNoAtt) {
      clear(Device_getTotalStepAttenuation);
      clear(Device_setTotalStepAttenuation);
    }
    if (groups & kAtt) {
      set(Device_getTotalStepAttenuation, getTotalStepAttenuation);
      set(Device_getTotalStepAttenuationMax, getTotalStepAttenuationMax);
      set(Device_setTotalStepAttenuation, fake_setTotalStepAttenuation);
    }
    if (groups & kLoop) {
      set(Device_selectPnLoopMode, fake_selectPnLoopMode);
      set(Device_setIFPath, fake_setIFPath);
      set(Device_setResistance, setResistance);
      set(Device_setFastLockFactor, setFastLockFactor);
      set(Device_setLockWaitTime, setLockWaitTime);
    }
    if (groups & kFvst) {
      set(Device_setTriggerModePositive, fake_setTriggerModePositive);
      set(Device_isTriggerModePositive, isTriggerModePositive);
      set(Device_setFdChannelCrosscorrelation, fake_setFdChannelCrosscorrelation);
      set(Device_setFdCorrelations, setFdCorrelations);
    }
    if (groups & kDds) {
      set(Device_setFtw, fake_setFtw);
      set(Device_getFtw, getFtw);
      set(Device_setFtwStep, fake_setFtwStep);
      set(Device_setReferenceDdsFtw, fake_setReferenceDdsFtw);
    }
    if (groups & kMisc) {
      set(Device_getFrequencyBands, getFrequencyBands);
      set(Device_getCalibrationDate, getCalibrationDate);
      set(Device_getPnMeasInfo, getPnMeasInfo);
      set(Device_test, fake_test);
      set(Device_enableLedError, fake_enableLedError);
      set(Device_disableLedError, fake_disableLedError);
      set(Device_setSupplyOutputVoltageDac, fake_setSupplyOutputVoltageDac);
      set(Device_setVoutPos, fake_setVoutPos);
      set(Device_setFmCouplingAc, fake_setFmCouplingAc);
      set(Device_setFmCouplingDc, fake_setFmCouplingDc);
    }
    // Set on each install, so a row without kFailing starts at 0. It reaches only the fakes that
    // return fakeResult; setFdCorrelations, for one, answers 0 regardless.
    fakeResult = (groups & kFailing) ? -240 : 0;
  }
};

// Runs messages through the real parser and executor on a device set up afresh for each test, with
// a temporary file root. Executor and parser are tied together through the globals
// scpi_execute_hooks and parser, so SetUp saves both before it installs its own and TearDown puts
// them back.
class Diag : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHooks_ = scpi_execute_hooks;
    savedParser_ = parser;
    slots_.set(Device_getName, getName);
    context_.device = Device_create();
    Device_init(context_.device);
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
    calls.clear();
    fakeResult = 0;
  }
  void TearDown() override {
    // The test's parser context is a member and ends with the fixture; with its hooks left in
    // place, a later test could run into a dead object.
    scpi_execute_hooks = savedHooks_;
    parser = savedParser_;
  }

  std::vector<int32_t> drainErrors() { return dfwtest::drainErrors(&context_.errorQueue); }

  dfwtest::TempRoot root_;
  Slots slots_;
  scpi_parser_context context_{};

 private:
  scpi_execute_hooks_record savedHooks_{};
  scpi_parser_context* savedParser_ = nullptr;
};

struct Row {
  const char* message;
  uint32_t fakes;
  std::string reply;
  std::vector<int32_t> errors;
  std::vector<std::string> calls;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would print the
// row's raw bytes instead of its message.
void PrintTo(const Row& row, std::ostream* os) { *os << '"' << row.message << '"'; }

class DiagRows : public Diag, public ::testing::WithParamInterface<Row> {};

TEST_P(DiagRows, AnswersQueuesAndCalls) {
  const Row& row = GetParam();
  slots_.install(row.fakes);
  exectest::Link link(512, 512, "Socket Port 18");
  EXPECT_EQ(exectest::exchange(&link.rec, row.message), row.reply);
  EXPECT_EQ(drainErrors(), row.errors);
  EXPECT_EQ(calls, row.calls);
}

const std::string kLongText(300, 'x');

// Words are matched without regard to case and turned into numbers: PLL is 2, quad is 3, and a
// bare 7 goes through as it is. An unknown word gives -113, a malformed number such as 1x gives
// -224. Tuning words use their full 64 bits: 18446744073709551615 passes and one more is -222; the
// step takes -9223372036854775808 but not 9223372036854775808. Of the three negative bus values
// only two give -222, as -0.4 does not convert to a negative count.
const Row kRows[] = {
    // Typed rows: ATTenuation and PN:ASET set the same attenuation.
    {"DIAG:ATT 10\n", kAtt, "", {}, {"setTotalStepAttenuation 10"}},
    {"DIAG:PN:ASET 10\n", kAtt, "", {}, {"setTotalStepAttenuation 10"}},
    {"DIAG:ATT?;ATT? MAX;:DIAG:PN:ASET?\n", kAtt, "30;70;30\n", {}, {}},
    {"DIAG:PN:ASET? MAX\n", kAtt, "", {-113}, {}},  // no maximum slot on PN:ASET
    {"DIAG:ATT 10\n", kNoAtt, "", {-113}, {}},
    {"DIAG:IO:PHST 1\n", 0, "", {-113}, {}},  // query only
    {"DIAG:LED:ERR ON;ERR OFF\n", kMisc, "", {}, {"enableLedError", "disableLedError"}},
    // Enumerations both ways; words and numbers.
    {"DIAG:FVST:MODE POS;MODE?\n", kFvst, "POS\n", {}, {"setTriggerModePositive"}},
    {"DIAG:FVST:MODE FOO\n", kFvst, "", {-113}, {}},
    {"DIAG:PN:FD:CHAN XCOR\n", kFvst, "", {}, {"setFdChannelCrosscorrelation"}},
    {"DIAG:PN:MODE PLL;MODE 7;MODE quad\n", kLoop, "", {}, {"selectPnLoopMode 2", "selectPnLoopMode 7", "selectPnLoopMode 3"}},
    {"DIAG:IF:PATH BP20M;PATH DC\n", kLoop, "", {}, {"setIFPath 3", "setIFPath 1"}},
    {"DIAG:PN:MODE?\n", kLoop, "", {-113}, {}},
    {"DIAG:PN:MODE FOO;:DIAG:IF:PATH BP1M\n", kLoop, "", {-113, -113}, {}},  // unknown words
    {"DIAG:PN:MODE 1x\n", kLoop, "", {-224}, {}},                           // a malformed number
    // FD and FD<n> are different nodes.
    {"DIAG:PN:FD2:CORR 5\n", kFvst, "", {}, {"setFdCorrelations 2 5"}},
    {"DIAG:PN:FD:CORR 5\n", kFvst, "", {-113}, {}},
    // Setters with one converted parameter.
    {"DIAG:PN:LOOP:R2 1000\n", kLoop, "", {}, {"setResistance 2 1000"}},
    {"DIAG:PN:LOOP:CORR:K1 0.5;K2 2\n", kLoop, "", {}, {"setFastLockFactor 1 0.50", "setFastLockFactor 2 2.00"}},
    {"DIAG:PN:LOOP:CORR:K1 0.5;K2 1\n", 0, "", {}, {}},  // when registered: skipped, no error
    {"DIAG:PN:LOOP:CORR:K1 x\n", 0, "", {-224}, {}},
    {"DIAG:PN:LOOP:R2 1000\n", 0, "", {}, {}},          // untested: the default's 0
    {"DIAG:PN:LOCK:TIME 7500\n", kLoop, "", {}, {"setLockWaitTime 2 7500"}},
    {"DIAG:PN:LOCK:TIME 7500\n", 0, "", {}, {}},
    {"DIAG:PN:LOCK:TIME\n", 0, "", {-109}, {}},
    {"DIAG:VOUT:POS -3\n", kMisc | kFailing, "", {-240}, {"setVoutPos -3"}},
    {"DIAG:MOD:ACDC 1;ACDC 0\n", kMisc, "", {}, {"setFmCouplingAc", "setFmCouplingDc"}},
    {"DIAG:SUPP2:VOLT:DAC 7\n", kMisc, "", {}, {"setSupplyOutputVoltageDac 7"}},
    {"DIAG:SUPP2:VOLT:DAC 7\n", 0, "", {-113}, {}},
    // 64-bit tuning words.
    {"DIAG:DDS:FTW 18446744073709551615;FTW?\n", kDds, "18446744073709551615\n", {},
     {"setFtw 18446744073709551615"}},
    {"DIAG:DDS:FTW 18446744073709551616\n", kDds, "", {-222}, {}},
    {"DIAG:DDS:FTW -1\n", kDds, "", {-224}, {}},
    {"DIAG:DDS:FTW:STEP -9223372036854775808\n", kDds, "", {}, {"setFtwStep -9223372036854775808"}},
    {"DIAG:DDS:FTW:STEP 9223372036854775808\n", kDds, "", {-222}, {}},
    {"DIAG:DDS:REF 12;REF:FTW 13\n", kDds, "", {}, {"setReferenceDdsFtw 12", "setReferenceDdsFtw 13"}},
    // Queries with fixed or filled texts.
    {"DIAG:BUIL?\n", 0, "Oct 23 2014, 15:23:02\n", {}, {}},
    {"DIAG:HC?\n", 0, "HC comm test: command only!\n", {}, {}},
    // These two queries take no parameter check (as BATT? and MOD:ADC?).
    {"DIAG:BUIL? 1;HC? 1\n", 0, "Oct 23 2014, 15:23:02;HC comm test: command only!\n", {}, {}},
    {"DIAG:FREQ:BANDS?\n", kMisc, "1000,2000,3000\n", {}, {"getFrequencyBands 100"}},
    {"DIAG:FREQ:BANDS:ALC?\n", kMisc, "", {-113}, {}},
    {"DIAG:CAL:DATE?\n", kMisc, std::string(255, 'd') + "\n", {}, {}},
    // Without the date's operations the unit lacks the row, both forms.
    {"DIAG:CAL:DATE?\n", 0, "", {-113}, {}},
    {"DIAG:CAL:DATE \"2020-01-01\"\n", 0, "", {-113}, {}},
    {"DIAG:PN:MEAS:INFO?\n", kMisc, "beat: 1.00Vpp\n", {}, {}},
    {"DIAG:PN:MEAS:INFO? 1\n", kMisc, "", {-108}, {}},
    {"DIAG:SPI1:CAPT?\n", 0, "0\n", {}, {}},
    // The bus settings take counts: a negative one is out of range.
    {"DIAG:SPI1:CSD 3;DIV 40\n", 0, "", {}, {}},
    {"DIAG:SPI1:CSD -5;DIV -5;DIV -0.4\n", 0, "", {-222, -222}, {}},
    {"DIAG:TEST:MATH 1024\n", 0, "value 1024, result 10\n\n", {}, {}},
    {"DIAG:TEST\n", kMisc, "", {}, {"test"}},
    {"DIAG:TEST\n", 0, "", {-113}, {}},
    {"DIAG:IOUP\n", 0, "", {}, {}},
    // Rows that act and answer nothing take no query: a client would wait for ever.
    {"DIAG:TEST?\n", kMisc, "", {-113}, {}},
    {"DIAG:IOUP?\n", 0, "", {-113}, {}},
    {"DIAG:MEM?\n", 0, "", {-113}, {}},
    {"DIAG:RES?\n", 0, "", {-113}, {}},
    {"DIAG:ALC:SOFT?\n", 0, "", {-113}, {}},
    {"DIAG:ALG:ADC1?\n", 0, "", {-113}, {}},
    {"DIAG:FPGA:COMM:IMM?\n", 0, "", {-113}, {}},
    {"DIAG:VCO:TEST:HIGH?\n", 0, "", {-113}, {}},
    {"DIAG:FW:UPD?\n", 0, "", {-113}, {}},
    // DIAG:HC takes a line that fits the panel's buffer; the text is copied.
    {"DIAG:HC \"mfoo=1\"\n", 0, "", {}, {}},
    {"DIAG:HC", 0, "", {}, {}},  // no line feed: nothing runs
    // SLEep: 0 to 60 seconds.
    {"DIAG:SLE? 0.01\n", 0, "0.010000\n", {}, {}},
    {"DIAG:SLE 0\n", 0, "", {}, {}},
    {"DIAG:SLE 61\n", 0, "", {-222}, {}},
    {"DIAG:SLE -0.5\n", 0, "", {-222}, {}},
    {"DIAG:SLE? 3000\n", 0, "", {-222}, {}},
    {"DIAG:SLE\n", 0, "", {-109}, {}},
    // The firmware update never runs without a checked archive.
    {"DIAG:FW:UPD\n", 0, "", {-200}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, DiagRows, ::testing::ValuesIn(kRows));

TEST_F(Diag, PanelLineTooLongForItsBufferIsRefused) {
  exectest::Link link(512, 512);
  // The text is 300 characters, too many for the panel's buffer, and is refused with -223 rather
  // than cut.
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:HC " + kLongText + "\n"), "");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-223});
}

TEST_F(Diag, SerialNumberChangesOnlyFromTheCurrentOne) {
  root_.write("/tolvane/dev/sn", "220-223300210-0001");
  exectest::Link link(512, 512);
  // The first parameter must be the number now in the file. Here it is not, so the unit answers
  // -113 and the file keeps its content; the second message names the stored one and the change
  // goes through without an error.
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:SN 220-000000000-0000,220-223300210-0002\n"), "");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-113});
  EXPECT_EQ(root_.read("/tolvane/dev/sn"), "220-223300210-0001");
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:SN \"220-223300210-0001\",\"220-223300210-0002\"\n"), "");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  EXPECT_EQ(root_.read("/tolvane/dev/sn"), "220-223300210-0002");
}

// ---- file transfers ----------------------------------------------------------

std::string le32(uint32_t v) {
  // Lowest byte first: 1000 becomes E8 03 00 00. The cast keeps the low 8 bits of the shifted
  // value, so no mask is needed. The binary framing builds on it: framed("xyz") is four zero
  // bytes, then 03 00 00 00, then xyz, 11 bytes in all.
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The binary framing of a block with L = 0.
std::string framed(const std::string& payload) { return le32(0) + le32(static_cast<uint32_t>(payload.size())) + payload; }

// Answered by both loader fakes on each call until a test changes it, so a failing row also fails
// the second load, that of the restored file.
int32_t loaderResult = 0;
std::vector<std::string> loaded;  // the calibration file's content at each load
// The loader fakes are plain functions and cannot see the fixture, so DiagFiles leads them to its
// root here; it is set only while such a test runs.
dfwtest::TempRoot* currentRoot = nullptr;

// Reads the file at the moment of the load, so the list tells which content was in place when the
// handler called, and in what order.
int32_t loadCalibration(DeviceRecord*) {
  loaded.push_back(currentRoot->read("/tolvane/dev/calibration.csv"));
  return loaderResult;
}
int32_t storeHalvex(DeviceRecord*) {
  loaded.push_back(currentRoot->read("/tolvane/dev/halvex_calibration.csv"));
  return loaderResult;
}

class DiagFiles : public Diag {
 protected:
  void SetUp() override {
    Diag::SetUp();
    currentRoot = &root_;
    loaded.clear();
    loaderResult = 0;
    slots_.set(Device_loadCalibrationData, loadCalibration);
    slots_.set(Device_storeCalibrationData, storeHalvex);
    root_.write("/tolvane/dev/calibration.csv", "old");
    root_.write("/tolvane/dev/halvex_calibration.csv", "old");
  }
  void TearDown() override {
    currentRoot = nullptr;
    Diag::TearDown();
  }
  // Neither the new file under its temporary name nor the old one kept aside may be left behind,
  // whether the transfer succeeded, failed or was cancelled.
  void expectNoLeftovers(const char* target) {
    const std::string t = target;
    EXPECT_FALSE(root_.exists(t + STAGED_FILE_SUFFIX));
    EXPECT_FALSE(root_.exists(t + STAGED_FILE_KEPT_SUFFIX));
  }
};

struct LoadRow {
  const char* name;
  int32_t loaderResult;
  std::string finalContent;
  std::vector<int32_t> errors;
  std::vector<std::string> loads;
};

TEST_F(DiagFiles, CalibrationWriteReplacesTheFileOnlyWhenItLoads) {
  // In the failing row the loader answers -240 twice, for the new file and for the old one put
  // back, yet only one -240 is expected: the second failure adds no error.
  const LoadRow rows[] = {
      {"loads", 0, "new;1", {}, {"new;1"}},
      {"fails: old file back and loaded again", -240, "old", {-240}, {"new;1", "old"}},
  };
  for (const LoadRow& row : rows) {
    SCOPED_TRACE(row.name);
    root_.write("/tolvane/dev/calibration.csv", "old");
    loaded.clear();
    loaderResult = row.loaderResult;
    exectest::Link link(512, 512);
    // The block has no end mark: its count of 5 tells where the file stops and *OPC? starts. The
    // reply 1 shows that the link reads messages again after the transfer, also after a failed
    // load.
    EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:CAL:WRIT\n" + framed("new;1") + "*OPC?\n"), "1\n");
    EXPECT_EQ(root_.read("/tolvane/dev/calibration.csv"), row.finalContent);
    EXPECT_EQ(drainErrors(), row.errors);
    EXPECT_EQ(loaded, row.loads);
    expectNoLeftovers("/tolvane/dev/calibration.csv");
    EXPECT_EQ(root_.commands().find("protect_tq") != std::string::npos, true);
  }
}

TEST_F(DiagFiles, CancelledTransferKeepsTheOldFileAndLoadsNothing) {
  exectest::Link link(512, 512);
  // 100 bytes are announced but only the 7 of "partial" arrive, so the transfer stays open until
  // the cancel; an unfinished file must not reach the target.
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:CAL:WRIT\n" + le32(0) + le32(100) + "partial"), "");
  EXPECT_EQ(scpi_exec_receivingBlockData(&link.rec), 1);
  scpi_exec_cancelBlockDataReceive(&link.rec);
  EXPECT_EQ(root_.read("/tolvane/dev/calibration.csv"), "old");
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  expectNoLeftovers("/tolvane/dev/calibration.csv");
}

TEST_F(DiagFiles, CalibrationWriteTakesNoParameter) {
  exectest::Link link(512, 512);
  // #13abc is one length digit, the count 3 and three bytes. The count is honoured although the
  // parameter is refused, so *OPC? is found right behind abc and answered.
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:CAL:WRIT #13abc*OPC?\n"), "1\n");
  EXPECT_EQ(drainErrors(), (std::vector<int32_t>{-108, -200}));  // the block is skipped, never run
  EXPECT_EQ(root_.read("/tolvane/dev/calibration.csv"), "old");
}

TEST_F(DiagFiles, HalvexTakesAnAsciiBlockOrTheBinaryFraming) {
  exectest::Link link(512, 512);
  // #15abcde carries its count, 5, in the ASCII header; the next transfer has no parameter, and
  // its data follow the line feed in the binary framing.
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:HAL:TCS #15abcde*OPC?\n"), "1\n");
  EXPECT_EQ(root_.read("/tolvane/dev/halvex_calibration.csv"), "abcde");
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:HAL:TCS\n" + framed("xyz") + "*OPC?\n"), "1\n");
  EXPECT_EQ(root_.read("/tolvane/dev/halvex_calibration.csv"), "xyz");
  EXPECT_EQ(loaded, (std::vector<std::string>{"abcde", "xyz"}));
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:HAL:TCS foo\n"), "");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-224});
  expectNoLeftovers("/tolvane/dev/halvex_calibration.csv");
}

// The device's own loader: a file its reader stops in (a cell longer than
// the reader's line room) is an error on both paths, and WRITe keeps the old
// file, loaded again.
TEST_F(Diag, CalibrationReadOnlyInPartIsAnErrorAndNotKept) {
  const std::string good = "33001;1;2\n";
  // The first cell alone outruns the reader's line: it stops inside it.
  const std::string cut = std::string(40000, '7') + ";1\n";
  // A full load leaves a copy of what was read at this path, a load that stops part way leaves
  // none, and the test tells the two apart by it.
  const char* check = DEVICE_CALIBRATION_CHECK_PATH;
  AnalyserCalibrationRecord& model = context_.device->calibration;
  // The first size is 65536 instead of the usual 512, as the file sent below has 40003 bytes plus
  // the 8 of the framing.
  exectest::Link link(65536, 512);

  root_.write("/tolvane/dev/calibration.csv", cut);
  // Removed first, so that its absence after the failed load means the load wrote none.
  root_.remove(check);
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:CAL:LOAD\n"), "");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-200});
  EXPECT_EQ(model.valid, 0u);
  EXPECT_FALSE(root_.exists(check));

  root_.write("/tolvane/dev/calibration.csv", good);
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:CAL:LOAD\n"), "");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  EXPECT_EQ(model.valid, 1u);
  EXPECT_EQ(root_.read(check), good);

  // The transfer itself is complete and the failure comes from the load. The good content must
  // then be back in all three places: the file, the device's model and the check copy.
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:CAL:WRIT\n" + framed(cut) + "*OPC?\n"), "1\n");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-200});
  EXPECT_EQ(root_.read("/tolvane/dev/calibration.csv"), good);
  EXPECT_EQ(model.valid, 1u);  // the old file loaded again
  EXPECT_EQ(root_.read(check), good);
  EXPECT_FALSE(root_.exists(std::string("/tolvane/dev/calibration.csv") + STAGED_FILE_SUFFIX));
}

TEST_F(DiagFiles, CalibrationReadSendsTheCheckFileInBinaryFraming) {
  root_.write("/tolvane/temp/calibration-check.csv", "a,b\n");
  exectest::Link link(512, 512);
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:CAL:READ?\n"), framed("a,b\n"));
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
}

TEST_F(DiagFiles, FirmwareDataReceivesTheArchiveAndLeavesBothFileSystemsWritable) {
  exectest::Link link(512, 512);
  EXPECT_EQ(exectest::exchange(&link.rec, "DIAG:FW:DATA\n" + framed("archive") + "*OPC?\n"), "1\n");
  EXPECT_EQ(root_.read(SCPI_FWUPDATE_ARCHIVE), "archive");
  // The exact text fixes the order, root first, and also that no protecting command follows the
  // transfer.
  EXPECT_EQ(root_.commands(), "write_root\nwrite_tq\n");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  // The transfer leaves both file systems writable, so the test protects them again itself and no
  // later test starts from that state.
  tqstuffProtectTq();
  tqstuffProtectRoot();
}

}  // namespace
