// The [SOURce<n>] root through the real executor and command tree: each row
// starts from a hook table with nothing registered, registers some fake
// operations, runs a program message on a link (or the front-panel link) and
// checks the bytes answered, the error queue and the calls the fakes recorded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "links/tqhc.h"
#include "links/tqhcupdate.h"
#include "sim/sim_tqhc.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_panel.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_tree.h"
#include "scpi/scpi_tree_notices.h"
#include "scpi/scpi_units.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/hook_slots.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> calls;

// ---- argument text of the recorded calls ----

void arg(std::string& out, double v) {
  char text[48];
  std::snprintf(text, sizeof text, "%g", v);
  out += text;
}
void arg(std::string& out, float v) { arg(out, static_cast<double>(v)); }
void arg(std::string& out, int32_t v) { out += std::to_string(v); }
void arg(std::string& out, uint32_t v) { out += std::to_string(v); }
void arg(std::string& out, const char* v) { out += v != nullptr ? v : "null"; }
void arg(std::string& out, const tq_freq* v) {
  if (v == nullptr) {
    out += "null";
    return;
  }
  out += std::to_string(v->integer);
  if (v->fraction != 0) out += "+frac";
}
void arg(std::string& out, const tq_pow* v) {
  if (v == nullptr) {
    out += "null";
  } else {
    arg(out, *v);
  }
}
void arg(std::string& out, const double* v) {  // angles and times
  if (v == nullptr) {
    out += "null";
  } else {
    arg(out, *v);
  }
}

// The fake of one slot: records "<name>(<args>)" and answers `result`.
template <auto Slot>
struct Fake;
template <class R, class... A, R (**Slot)(DeviceRecord*, A...)>
struct Fake<Slot> {
  static inline const char* name = "";
  static inline R result{};
  static R call(DeviceRecord*, A... args) {
    std::string text = std::string(name) + "(";
    bool first = true;
    ((text += first ? "" : ",", arg(text, args), first = false), ...);
    calls.push_back(text + ")");
    if constexpr (!std::is_void_v<R>) return result;
  }
};

// Holds every slot of the table and puts it back afterwards; starts with
// nothing registered, whatever earlier tests registered.
class Hooks {
 public:
  Hooks() {
#define DEVICE_FPTRS_REGISTRANT(name)
#define DEVICE_FPTRS_GROUP(count, title)
#define DEVICE_FPTRS_SLOT(name, registrant, known) clear(name);
#include "device/device_fptrs_list.inc"
#undef DEVICE_FPTRS_REGISTRANT
#undef DEVICE_FPTRS_GROUP
#undef DEVICE_FPTRS_SLOT
  }
  ~Hooks() {
    for (auto it = restore_.rbegin(); it != restore_.rend(); ++it) (*it)();
  }
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // fake<&Device_setSweepCount>("setSweepCount", -222): the slot records its
  // calls under that name and answers the value.
  template <auto Slot, class V = int>
  void fake(const char* name, V result = V{}) {
    using Op = Fake<Slot>;
    Op::name = name;
    using R = decltype(Op::result);
    if constexpr (std::is_pointer_v<R> && std::is_integral_v<V>) {
      Op::result = nullptr;
    } else {
      Op::result = static_cast<R>(result);
    }
    *Slot = &Op::call;
  }
  template <class F>
  void set(DeviceHook<F>& slot, DeviceHook<F> op) {
    slot = op;
  }

 private:
  template <class F>
  void clear(DeviceHook<F>& slot) {
    DeviceHook<F> old = slot;
    restore_.push_back([&slot, old] { slot = old; });
    slot = Device_unregisteredHook<F>;
  }
  std::vector<std::function<void()>> restore_;
};

// ---- values the fake getters point at ----

const tq_freq kGHz{1000000000, 0};
const tq_freq kLower{9000000, 0};
const tq_pow kAttenuations[] = {0.0f, 10.0f, 20.0f};
const double kVolts = 5.0;

int32_t flatnessPoint(DeviceRecord*, uint32_t index, tq_freq* f, tq_pow* p) {
  calls.push_back("getFlatnessPoint(" + std::to_string(index) + ")");
  *f = kGHz;
  *p = -5.0f;
  return 0;
}
int32_t flatnessPointFails(DeviceRecord*, uint32_t, tq_freq*, tq_pow*) { return -222; }
const tq_pow* attenuations(DeviceRecord*, uint32_t* count) {
  *count = 3;
  return kAttenuations;
}
const tq_pow* noAttenuations(DeviceRecord*, uint32_t* count) {
  *count = 2;
  return nullptr;
}
const tq_pow* emptyAttenuations(DeviceRecord*, uint32_t* count) {
  *count = 0;
  return nullptr;
}
// A device supply operation without an index, as the analyser registers it.
int32_t supplyVoltage(DeviceRecord*, double volts) {
  std::string text = "supplyVoltage(";
  arg(text, volts);
  calls.push_back(text + ")");
  return 0;
}

using Setup = std::function<void(Hooks&)>;

struct Row {
  const char* message;  // one or more program messages, each ended by LF
  Setup setup;
  bool fromPanel;       // sent on the front-panel link
  std::string reply;
  std::vector<int32_t> errors;
  std::vector<std::string> calls;
};

void PrintTo(const Row& row, std::ostream* os) { *os << '"' << row.message << '"'; }

class SourceRows : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    savedExecute_ = scpi_execute_hooks;
    savedParser_ = parser;
    context_.device = Device_create();
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
    // The panel's notices as start-up registers them, without a panel.
    Tqhcupdate_init(nullptr);
    unitPower.current.store(nullptr);
    calls.clear();
  }
  void TearDown() override {
    scpi_panel_setSink(nullptr);
    unitPower.current.store(nullptr);
    scpi_execute_hooks = savedExecute_;
    parser = savedParser_;
  }
  std::vector<int32_t> drainErrors() { return dfwtest::drainErrors(&context_.errorQueue); }

  dfwtest::TempRoot root_;
  Hooks hooks_;
  scpi_parser_context context_{};

 private:
  scpi_execute_hooks_record savedExecute_{};
  scpi_parser_context* savedParser_ = nullptr;
};

TEST_P(SourceRows, AnswersQueuesAndCalls) {
  const Row& row = GetParam();
  if (row.setup) row.setup(hooks_);
  exectest::Link link(512, 512, row.fromPanel ? "HC Front Panel" : "Socket Port 18");
  if (row.fromPanel) link.rec.flags |= SCPI_LINK_FLAG_PANEL;
  EXPECT_EQ(exectest::exchange(&link.rec, row.message), row.reply);
  EXPECT_EQ(drainErrors(), row.errors);
  EXPECT_EQ(calls, row.calls);
}

// Setups used by several rows.
void fixedFrequency(Hooks& h) {
  h.fake<&Device_getFrequencyFixed>("getFrequencyFixed", &kGHz);
  h.fake<&Device_setFrequencyFixed>("setFrequencyFixed");
}
void sweepCount(Hooks& h, uint32_t value) {
  h.fake<&Device_getSweepCount>("getSweepCount", value);
  h.fake<&Device_setSweepCount>("setSweepCount");
}

const std::string kGHzText = "1000000000.00000000000000000000";

const Row kRows[] = {
    // FREQuency[:CW|:FIXed]: every spelling reaches the one setter.
    {"FREQ 1GHz;:FREQ:CW 1GHz;:SOUR:FREQ:FIX 1GHz;:SOUR2:FREQUENCY:FIXED 1e9\n", fixedFrequency, false, "", {},
     {"setFrequencyFixed(1000000000)", "setFrequencyFixed(1000000000)", "setFrequencyFixed(1000000000)",
      "setFrequencyFixed(1000000000)"}},
    {"FREQ 1.;FREQ 1.GHz\n", fixedFrequency, false, "", {},  // a point with no digits behind it
     {"setFrequencyFixed(1)", "setFrequencyFixed(1000000000)"}},
    {"FREQ:CW?;FIX?\n", fixedFrequency, false, kGHzText + ";" + kGHzText + "\n", {},
     {"getFrequencyFixed()", "getFrequencyFixed()"}},
    {"FREQ 1GHz\n",
     [](Hooks& h) {
       fixedFrequency(h);
       Fake<&Device_setFrequencyFixed>::result = -221;
     },
     false, "", {-221}, {"setFrequencyFixed(1000000000)"}},
    {"FREQ:CENT?;CENT 1\n", [](Hooks& h) { h.fake<&Device_getFrequencyCenter>("getFrequencyCenter", &kGHz); },
     false, kGHzText + "\n", {-113}, {"getFrequencyCenter()"}},
    {"FREQ:MODE CW;MODE SWE;MODE?\n",
     [](Hooks& h) {
       h.fake<&Device_setFrequencyModeFixed>("setFrequencyModeFixed");
       h.fake<&Device_setFrequencyModeSweep>("setFrequencyModeSweep");
       h.fake<&Device_isFrequencyModeChirp>("isFrequencyModeChirp", 1);
     },
     false, "CHIR\n", {},
     {"setFrequencyModeFixed()", "setFrequencyModeSweep()", "isFrequencyModeChirp()"}},
    {"FREQ:MODE FOO;MODE?\n", nullptr, false, "", {-113, -113}, {}},
    {"FREQ:MEAS;MEAS 1\n", nullptr, false, "", {-108}, {}},  // untested: the default's 0
    {"FREQ:MEAS\n", [](Hooks& h) { h.fake<&Device_measureFrequency>("measureFrequency", -240); }, false, "",
     {-240}, {"measureFrequency()"}},
    {"FREQ:MEAS:CMIN 5;:FREQ:PRE:AUTO ON;:FREQ:PRESCALER 4\n",
     [](Hooks& h) {
       h.fake<&Device_setCounterMinimum>("setCounterMinimum");
       h.fake<&Device_enableAutoPrescaler>("enableAutoPrescaler");
       h.fake<&Device_disableAutoPrescaler>("disableAutoPrescaler");
       h.fake<&Device_setPrescaler>("setPrescaler");
     },
     false, "", {}, {"setCounterMinimum(5)", "enableAutoPrescaler()", "setPrescaler(4)"}},

    // Counts with "infinite".
    {"SWE:COUN INF;COUN infinite;COUN 5\n", [](Hooks& h) { sweepCount(h, 0); }, false, "", {},
     {"setSweepCount(0)", "setSweepCount(0)", "setSweepCount(5)"}},
    {"SWE:COUN?\n", [](Hooks& h) { sweepCount(h, 0); }, false, "INF\n", {}, {"getSweepCount()"}},
    {"SWE:COUN?\n", [](Hooks& h) { sweepCount(h, 7); }, false, "7\n", {}, {"getSweepCount()", "getSweepCount()"}},
    {"SWE:COUN? MAX\n",
     [](Hooks& h) {
       sweepCount(h, 0);
       h.fake<&Device_getListSweepCountMax>("getListSweepCountMax", 100u);
     },
     false, "100\n", {}, {"getListSweepCountMax()"}},
    {"SWE:COUN INF,1\n", [](Hooks& h) { sweepCount(h, 0); }, false, "", {-108}, {}},
    {"SWE:COUN INF\n", [](Hooks& h) { h.fake<&Device_setSweepCount>("setSweepCount", -222); }, false, "", {-222},
     {"setSweepCount(0)"}},
    {"SWE:COUN INF;COUN?\n", nullptr, false, "", {-113, -113}, {}},
    {"LIST:COUN INF;:CHIR:COUN INF\n",
     [](Hooks& h) {
       h.fake<&Device_setListCount>("setListCount");
       h.fake<&Device_setChirpCount>("setChirpCount");
     },
     false, "", {}, {"setListCount(0)", "setChirpCount(0)"}},

    // POWer: the front panel's values are dBm whatever UNIT:POWer says.
    {"UNIT:POW V;:POW 0\n", [](Hooks& h) { h.fake<&Device_setPowerFixed>("setPowerFixed"); }, true, "", {},
     {"setPowerFixed(0)"}},
    {"UNIT:POW V;:POW 1\n", [](Hooks& h) { h.fake<&Device_setPowerFixed>("setPowerFixed"); }, false, "", {},
     {"setPowerFixed(13.0103)"}},
    {"POW:MODE CW;:POW:MODE LIST\n",
     [](Hooks& h) {
       h.fake<&Device_setPowerModeFixed>("setPowerModeFixed");
       h.fake<&Device_setPowerModeList>("setPowerModeList");
     },
     false, "", {}, {"setPowerModeFixed()", "setPowerModeList()"}},
    {"POW:ALC:BWID HIGH;BAND LOW;BAND?\n",
     [](Hooks& h) {
       h.fake<&Device_setAlcBandwidthHigh>("setAlcBandwidthHigh");
       h.fake<&Device_setAlcBandwidthLow>("setAlcBandwidthLow");
       h.fake<&Device_isAlcBandwidthLow>("isAlcBandwidthLow", 1);
     },
     false, "LOW\n", {}, {"setAlcBandwidthHigh()", "setAlcBandwidthLow()", "isAlcBandwidthLow()"}},
    {"POW:ALC:BAND FOO;BAND;BAND LOW;BAND HIGH,LOW\n",
     [](Hooks& h) { h.fake<&Device_setAlcBandwidthHigh>("setAlcBandwidthHigh"); }, false, "",
     {-224, -224, -224, -108}, {}},
    {"POW:ALC OFF;:POW:ALC:STAT?\n",
     [](Hooks& h) {
       h.fake<&Device_enableAlc>("enableAlc");
       h.fake<&Device_disableAlc>("disableAlc", -240);
       h.fake<&Device_isAlcEnabled>("isAlcEnabled", 1);
     },
     false, "1\n", {-240}, {"disableAlc()", "isAlcEnabled()"}},
    {"POW:ATT:LIST?\n", [](Hooks& h) { h.set(Device_getAvailableAttenuations, attenuations); }, false,
     "0.000000,10.000000,20.000000\n", {}, {}},
    {"POW:ATT:LIST?\n", [](Hooks& h) { h.set(Device_getAvailableAttenuations, noAttenuations); }, false, "",
     {-400}, {}},
    {"POW:ATT:LIST?\n", [](Hooks& h) { h.set(Device_getAvailableAttenuations, emptyAttenuations); }, false, "\n",
     {}, {}},
    {"POW:ATT:LIST?\n", nullptr, false, "", {-113}, {}},
    {"POW:ATT:AUTO:CROS?;CROS 1\n",
     [](Hooks& h) { h.fake<&Device_isExternalAttenuatorCrossing>("isExternalAttenuatorCrossing", 1); }, false,
     "1\n", {-113}, {"isExternalAttenuatorCrossing()"}},

    // ROSCillator.
    {"ROSC:SOUR EXT;SOUR?\n",
     [](Hooks& h) {
       h.fake<&Device_setReferenceSourceInternal>("setReferenceSourceInternal");
       h.fake<&Device_setReferenceSourceExternal>("setReferenceSourceExternal");
     },
     false, "", {-113}, {"setReferenceSourceExternal()"}},
    {"ROSC:EXT:FREQ? LOW;FREQ?;FREQ 10MHz\n",
     [](Hooks& h) {
       h.fake<&Device_getReferenceFrequencyLower>("getReferenceFrequencyLower", &kLower);
       h.fake<&Device_getReferenceFrequency>("getReferenceFrequency", &kGHz);
       h.fake<&Device_setReferenceFrequency>("setReferenceFrequency");
     },
     false, "9000000.00000000000000000000;" + kGHzText + "\n", {}, {"getReferenceFrequencyLower()", "getReferenceFrequency()", "setReferenceFrequency(10000000)",
      "getReferenceFrequency()"}},  // the last for the panel's notice
    {"ROSC:EXT:FREQ? HIGHER\n",  // no neighbour query: the typed node's -113
     [](Hooks& h) { h.fake<&Device_getReferenceFrequency>("getReferenceFrequency", &kGHz); }, false, "", {-113},
     {}},
    {"ROSC:EXT:FREQ? LOW\n",  // a registered neighbour query without a value
     [](Hooks& h) { h.fake<&Device_getReferenceFrequencyLower>("getReferenceFrequencyLower"); }, false, "",
     {-400}, {"getReferenceFrequencyLower()"}},
    {"ROSC:INT ON;INT:STAT OFF\n", nullptr, false, "", {}, {}},  // untested
    {"ROSC:INT ON;INT:STAT OFF\n",
     [](Hooks& h) {
       h.fake<&Device_enableOCXO>("enableOCXO", 3);
       h.fake<&Device_disableOCXO>("disableOCXO", -240);
     },
     false, "", {-240}, {"enableOCXO()", "disableOCXO()"}},
    {"ROSC:LOCK?;LOCK? 1\n", [](Hooks& h) { h.fake<&Device_isReferencePhaselocked>("isReferencePhaselocked", 1); },
     false, "1\n", {-108}, {"isReferencePhaselocked()"}},

    // SUPPly<n>: the suffix is the index; the analyser's adapter drops it.
    {"SUPP2:VOLT 5;:SUPP:VOLT?;:SOUR2:SUPP3:STAT ON\n",
     [](Hooks& h) {
       h.fake<&Device_setSupplyOutputVoltage>("setSupplyOutputVoltage");
       h.fake<&Device_getSupplyOutputVoltage>("getSupplyOutputVoltage", kVolts);
       h.fake<&Device_isSupplyOutputEnabled>("isSupplyOutputEnabled");
       h.fake<&Device_enableSupplyOutput>("enableSupplyOutput");
       h.fake<&Device_disableSupplyOutput>("disableSupplyOutput");
     },
     false, "5.000000000\n", {},
     {"setSupplyOutputVoltage(2,5)", "getSupplyOutputVoltage(2147483647)", "enableSupplyOutput(3)"}},
    {"SUPP2:VOLT 5;:SUPP:VOLT 6\n",
     [](Hooks& h) { h.set(Device_setSupplyOutputVoltage, &DeviceIndexIgnored<&supplyVoltage>::call); }, false, "",
     {}, {"supplyVoltage(5)", "supplyVoltage(6)"}},
    {"SUPP:CURR 1;CURR?\n", nullptr, false, "", {-113, -113}, {}},

    // TUNE: untested calls; a failure still reaches the queue.
    {"TUNE:VOLT 2.5;POL INV;POL NORM;POL FOO\n",
     [](Hooks& h) {
       h.fake<&Device_setTuneOutputVoltage>("setTuneOutputVoltage", 1);
       h.fake<&Device_setCPPolarity>("setCPPolarity");
     },
     false, "", {-113}, {"setTuneOutputVoltage(2.5)", "setCPPolarity(1)", "setCPPolarity(0)"}},
    {"TUNE:VOLT 2.5;POL INV\n",
     [](Hooks& h) {
       h.fake<&Device_setTuneOutputVoltage>("setTuneOutputVoltage", -221);
       h.fake<&Device_setCPPolarity>("setCPPolarity", -240);
     },
     false, "", {-221, -240}, {"setTuneOutputVoltage(2.5)", "setCPPolarity(1)"}},
    {"TUNE:VOLT FOO;VOLT;:TUNE:VOLT 1\n", nullptr, false, "", {-224, -109}, {}},

    // LFOutput.
    {"LFO:STAT ON;STAT?;STAT OFF\n",
     [](Hooks& h) {
       h.fake<&Device_enableFuncout>("enableFuncout", 1);
       h.fake<&Device_disableFuncout>("disableFuncout", -240);
       h.fake<&Device_isFuncoutEnabled>("isFuncoutEnabled", 1);
     },
     false, "1\n", {-240}, {"enableFuncout()", "isFuncoutEnabled()", "disableFuncout()"}},
    {"LFO:STAT ON;STAT?\n", nullptr, false, "", {-113, -113}, {}},
    {"LFO:SOUR LFG;SOUR?;SOUR TRIG;SOUR FOO\n",
     [](Hooks& h) {
       h.fake<&Device_setFuncoutSourceLfg>("setFuncoutSourceLfg");
       h.fake<&Device_setFuncoutSourceTrigger>("setFuncoutSourceTrigger");
       h.fake<&Device_isFuncoutSourceLfg>("isFuncoutSourceLfg", 1);
     },
     false, "LFGenerator\n", {-113}, {"setFuncoutSourceLfg()", "isFuncoutSourceLfg()", "setFuncoutSourceTrigger()"}},
    {"LFO:SHAP TRI;SHAP?;DAC 100;DAC?\n",
     [](Hooks& h) {
       h.fake<&Device_setLfgShapeTriangle>("setLfgShapeTriangle");
       h.fake<&Device_isLfgShapeSquare>("isLfgShapeSquare", 1);
       h.fake<&Device_setFuncoutDac>("setFuncoutDac");
     },
     false, "SQU\n", {-113}, {"setLfgShapeTriangle()", "isLfgShapeSquare()", "setFuncoutDac(100)"}},

    // CORRection:FLATness.
    {"CORR:FLAT:PAIR 1GHz,-5;PAIR? 3;PAIR 1GHz\n",
     [](Hooks& h) {
       h.fake<&Device_addFlatnessPoint>("addFlatnessPoint");
       h.set(Device_getFlatnessPoint, flatnessPoint);
     },
     false, kGHzText + ",-5.000000\n", {-109}, {"addFlatnessPoint(1000000000,-5)", "getFlatnessPoint(3)"}},
    {"UNIT:POW V;:CORR:FLAT:PAIR 1GHz,0\n", [](Hooks& h) { h.fake<&Device_addFlatnessPoint>("addFlatnessPoint"); },
     true, "", {}, {"addFlatnessPoint(1000000000,0)"}},
    {"CORR:FLAT:PAIR? 3\n", [](Hooks& h) { h.set(Device_getFlatnessPoint, flatnessPointFails); }, false, "",
     {-222}, {}},
    {"CORR:FLAT:PAIR 1GHz,-5;PAIR? 1;:CORR:FLAT:PRES\n", nullptr, false, "", {-113, -113, -113}, {}},
    {"CORR:FLAT:PRES;:CORR:FLAT:STAT ON;MODE HIGH\n",
     [](Hooks& h) {
       h.fake<&Device_flatnessPreset>("flatnessPreset");
       h.fake<&Device_enableFlatness>("enableFlatness");
       h.fake<&Device_disableFlatness>("disableFlatness");
       h.fake<&Device_setFlatnessModeHigher>("setFlatnessModeHigher");
     },
     false, "", {}, {"flatnessPreset()", "enableFlatness()", "setFlatnessModeHigher()"}},

    // LIST.
    {"LIST:FREQ 1e6,2e6\n", [](Hooks& h) { h.fake<&Device_setListFrequency>("setListFrequency"); }, false, "", {},
     {"setListFrequency(0,null)", "setListFrequency(1,1000000)", "setListFrequency(1,2000000)",
      "setListFrequency(2,null)"}},
    {"LIST:FREQ 1,2;:LIST:POW?\n", nullptr, false, "", {-113, -113}, {}},
    {"LIST:MAN UP;MAN down;MAN 5;MAN?\n",
     [](Hooks& h) {
       h.fake<&Device_setListManualUp>("setListManualUp");
       h.fake<&Device_setListManualDown>("setListManualDown");
       h.fake<&Device_setListManualPoint>("setListManualPoint");
       h.fake<&Device_getListManualPoint>("getListManualPoint", 5u);
     },
     false, "5\n", {}, {"setListManualUp()", "setListManualDown()", "setListManualPoint(5)", "getListManualPoint()"}},
    {"LIST:MAN UP;MAN 5\n", nullptr, false, "", {-113, -113}, {}},
    {"LIST:PROG?;:SWE:PROG?\n", [](Hooks& h) { h.fake<&Device_getSweepListProgress>("getSweepListProgress", 0.5); },
     false, "0.500000;0.500000\n", {}, {"getSweepListProgress()", "getSweepListProgress()"}},
    {"LIST:DEL:AUTO ON;:LIST:CURR:POIN?\n",
     [](Hooks& h) {
       h.fake<&Device_enableListDelayTimeAuto>("enableListDelayTimeAuto");
       h.fake<&Device_disableListDelayTimeAuto>("disableListDelayTimeAuto");
       h.fake<&Device_getListPoints>("getListPoints", 12u);
     },
     false, "12\n", {}, {"enableListDelayTimeAuto()", "getListPoints()"}},

    // AM: untested direct calls.
    {"AM 50PCT;AM?;:AM:SENS 2.5;SENS?\n",
     [](Hooks& h) {
       h.fake<&Device_setAmDepth>("setAmDepth");
       h.fake<&Device_getAmDepth>("getAmDepth", 0.25);
       h.fake<&Device_setAmSensitivity>("setAmSensitivity");
     },
     false, "0.250000;0.000000\n", {}, {"setAmDepth(0.5)", "getAmDepth()", "setAmSensitivity(2.5)"}},
    {"AM:HPAS LOW;HPAS HIGH;HPAS FOO;HPAS?\n",
     [](Hooks& h) {
       h.fake<&Device_setAmHighpass>("setAmHighpass");
       h.fake<&Device_getAmHighpass>("getAmHighpass", 1);
     },
     false, "LOW\n", {-113}, {"setAmHighpass(1)", "setAmHighpass(0)", "getAmHighpass()"}},
    {"AM:INT:FREQ 1kHz;FREQ?\n", [](Hooks& h) { h.fake<&Device_setAmInternalFrequency>("setAmInternalFrequency"); },
     false, "", {-113}, {"setAmInternalFrequency(1000)"}},
    {"AM:DEPT 50;:AM:STAT ON\n", nullptr, false, "", {-113}, {}},
    {"FM:INT:FREQ 2kHz;:PM:STAT ON;:FM:COUP DC\n",
     [](Hooks& h) {
       h.fake<&Device_setFmInternalFrequency>("setFmInternalFrequency");
       h.fake<&Device_enablePm>("enablePm");
       h.fake<&Device_disablePm>("disablePm");
       h.fake<&Device_setFmCouplingDc>("setFmCouplingDc");
     },
     false, "", {}, {"setFmInternalFrequency(2000)", "enablePm()", "setFmCouplingDc()"}},

    // VOR, ILS, PULM, SWEep, PHASe, COUPling.
    {"VOR:TEST 3;TEST 1;TEST?\n", [](Hooks& h) { h.fake<&Device_setVorModulationTest1>("setVorModulationTest1"); },
     false, "", {-113, -113}, {"setVorModulationTest1()"}},
    {"VOR ON;:VOR:BEAR 90deg;:ILS:LOC:AM1 0.2\n",
     [](Hooks& h) {
       h.fake<&Device_enableVorModulation>("enableVorModulation");
       h.fake<&Device_disableVorModulation>("disableVorModulation");
       h.fake<&Device_setVorBearing>("setVorBearing");
       h.fake<&Device_setIlsLocAm1>("setIlsLocAm1");
     },
     false, "", {}, {"enableVorModulation()", "setVorBearing(1.5708)", "setIlsLocAm1(0.2)"}},
    {"PULM:BITS 1010;:PULM:INT:MAN ON;:PULM:INT:WIDT 1us;PWID 2us\n",
     [](Hooks& h) {
       h.fake<&Device_setPulmBitstream>("setPulmBitstream");
       h.fake<&Device_setPulmIntline>("setPulmIntline");
       h.fake<&Device_setPulmInternalPulseWidth>("setPulmInternalPulseWidth");
     },
     false, "", {}, {"setPulmBitstream(1010)", "setPulmIntline(1)", "setPulmInternalPulseWidth(1e-06)",
                     "setPulmInternalPulseWidth(2e-06)"}},
    {"PULM:BITS 1010\n", nullptr, false, "", {-113}, {}},
    {"SWE:POIN 11;POIN?;:SWE:SPAC LOG\n",
     [](Hooks& h) {
       h.fake<&Device_setSweepPoints>("setSweepPoints");
       h.fake<&Device_getSweepPoints>("getSweepPoints", 11u);
       h.fake<&Device_setSweepSpacingLog>("setSweepSpacingLog");
     },
     false, "11\n", {}, {"setSweepPoints(11)", "getSweepPoints()", "setSweepSpacingLog()"}},
    {"SWE:POIN 11;POIN?\n", nullptr, false, "", {-113, -113}, {}},
    {"PHAS 1;:COUP ON;COUP:OFFS 1kHz\n",
     [](Hooks& h) {
       h.fake<&Device_setPhase>("setPhase");
       h.fake<&Device_enableSourceCoupling>("enableSourceCoupling");
       h.fake<&Device_disableSourceCoupling>("disableSourceCoupling");
       h.fake<&Device_setSourceCouplingOffsetFrequency>("setSourceCouplingOffsetFrequency");
     },
     false, "", {}, {"setPhase(1)", "enableSourceCoupling()", "setSourceCouplingOffsetFrequency(1000)"}},
    {"POW:FOO 1;:SOUR:FOO\n", nullptr, false, "", {-113, -113}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, SourceRows, ::testing::ValuesIn(kRows));

// ---- replies that do not fit --------------------------------------------------

class SourceReplies : public SourceRows {};

TEST_F(SourceReplies, ListedValuesThatDoNotFitAreAQueryError) {
  hooks_.set(Device_getAvailableAttenuations, attenuations);
  hooks_.set(Device_getFlatnessPoint, flatnessPoint);
  exectest::Link link(256, 256);
  struct Case {
    const char* unit;
    int32_t room;
    int32_t length;
  };
  const Case cases[] = {
      {"POW:ATT:LIST?", 29, 28},  // "0.000000,10.000000,20.000000" and its NUL
      {"POW:ATT:LIST?", 28, 0},
      {"POW:ATT:LIST?", 9, 0},
      {"CORR:FLAT:PAIR? 1", 42, 41},
      {"CORR:FLAT:PAIR? 1", 41, 0},
      {"CORR:FLAT:PAIR? 1", 33, 0},
  };
  for (const Case& c : cases) {
    scpi_clearStoredPath(&link.rec.headerPath);
    char unit[32];
    std::strcpy(unit, c.unit);
    char answer[64];
    std::memset(answer, 'x', sizeof answer);
    EXPECT_EQ(scpi_parser(&link.rec, unit, answer, c.room, 0, 0), c.length) << c.unit << " room " << c.room;
    EXPECT_EQ(drainErrors(), c.length == 0 ? std::vector<int32_t>{-400} : std::vector<int32_t>{})
        << c.unit << " room " << c.room;
    EXPECT_EQ(std::strlen(answer), static_cast<size_t>(c.length)) << c.unit << " room " << c.room;
    EXPECT_EQ(answer[c.room], 'x') << c.unit << " room " << c.room;
  }
}

// ---- front-panel notices ------------------------------------------------------

// The notice a successful set sends is the node's: every spelling of the
// fixed frequency tells the panel the fixed frequency, and so on.
TEST_F(SourceReplies, SettingsNameTheirFrontPanelNotice) {
  struct Case {
    const char* unit;
    uint16_t notice;
  };
  const Case cases[] = {
      {"FREQ 1GHz", SCPI_NOTICE_frequencyFixed},      {"FREQ:CW 1GHz", SCPI_NOTICE_frequencyFixed},
      {"SOUR:FREQ:FIX 1GHz", SCPI_NOTICE_frequencyFixed}, {"POW 0", SCPI_NOTICE_powerFixed},
      {"SWE:COUN INF", SCPI_NOTICE_sweepCount},       {"LIST:COUN 3", SCPI_NOTICE_listCount},
      {"ROSC:SOUR EXT", SCPI_NOTICE_roscSour},        {"ROSC:EXT:FREQ 10MHz", SCPI_NOTICE_roscExtFreq},
      {"LFO:STAT ON", SCPI_NOTICE_lfoState},          {"LFO:SOUR DAC", SCPI_NOTICE_lfoSource},
      {"PULM:INT:FREQ:JUMP 1", SCPI_NOTICE_pulmInternalPeriod}, {"AM 10", SCPI_NOTICE_amDepth},
      {"FREQ:MODE CW", SCPI_NOTICE_frequencyMode},    {"SWE:POIN 3", SCPI_NOTICE_sweepPoints},
      {"CHIR:COUN 3", 0},                    {"SUPP:VOLT 5", 0},
  };
  exectest::Link link(256, 256);
  for (const Case& c : cases) {
    scpi_clearStoredPath(&link.rec.headerPath);
    char text[40];
    std::strcpy(text, c.unit);
    char answer[16] = {};
    scpi_unit_state u{};
    u.link = &link.rec;
    u.text = text;
    u.answer = answer;
    u.room = sizeof answer;
    const int32_t node = scpi_tree_find(&u);
    ASSERT_GE(node, 0) << c.unit;
    EXPECT_EQ(scpi_tree_nodes[node].notice, c.notice) << c.unit;
  }
}

// Through the simulated panel: the three spellings of the fixed frequency
// reach one setter and each tells the panel the frequency; the panel's own
// command sends no line back, and its power is taken in dBm.
TEST_F(SourceReplies, FixedFrequencyAndPowerReachThePanel) {
  SimTqhc panel;
  auto state = std::make_unique<tqhc_state>();
  Tqhc_init(state.get());
  ASSERT_EQ(panel.install("/dev/tqhc"), 0);
  ASSERT_EQ(Tqhc_open(state.get(), "/dev/tqhc", 0), 0);
  panel.clearLog();
  Tqhcupdate_init(state.get());

  fixedFrequency(hooks_);
  hooks_.fake<&Device_getFrequency>("getFrequency", &kGHz);
  hooks_.fake<&Device_setPowerFixed>("setPowerFixed");
  exectest::Link socket(256, 256, "Socket Port 18");
  exectest::Link front(256, 256, "HC Front Panel");
  front.rec.flags |= SCPI_LINK_FLAG_PANEL;
  EXPECT_EQ(exectest::exchange(&socket.rec, "FREQ 1GHz;:FREQ:CW 1GHz;:SOUR:FREQ:FIX 1GHz\n"), "");
  EXPECT_EQ(exectest::exchange(&front.rec, "FREQ 1GHz;:UNIT:POW V;:POW 0\n"), "");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});

  std::vector<std::string> lines;
  for (const SimTqhcLine& l : panel.lines()) lines.push_back(l.text);
  const std::string line = "FREQ " + kGHzText;
  EXPECT_EQ(lines, (std::vector<std::string>{line, line, line}));
  EXPECT_EQ(calls, (std::vector<std::string>{"setFrequencyFixed(1000000000)", "getFrequency()",
                                             "setFrequencyFixed(1000000000)", "getFrequency()",
                                             "setFrequencyFixed(1000000000)", "getFrequency()",
                                             "setFrequencyFixed(1000000000)", "setPowerFixed(0)"}));

  Tqhcupdate_init(nullptr);
  Tqhc_close(state.get());
  panel.uninstall();
  pthread_mutex_destroy(&state->mutex);
  pthread_mutex_destroy(&state->threadLock);
  pthread_cond_destroy(&state->threadCond);
}

}  // namespace
