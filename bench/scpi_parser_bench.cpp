// The command tree on its own: scpi_parser over a mix of units (common
// commands, deep SOURce paths written in full, typed settings with unit
// suffixes, enumerations, the error queue), with device operations that only
// store their values. Reports units per second and the heap allocations per
// unit (a replaced operator new in this program counts them; the command path
// should show 0).
//
// BM_HeaderMatch: the header match alone (scpi_tree_find, no handler) over a
// line of 50 queries from every root of the tree, short and long forms, the
// roots behind the optional SOURce among them; BM_HeaderMatchLinear the same
// with the reference walk that tests every child in turn. us_per_match is the
// time of one match.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_tree.h"

namespace {

// Measures the command path in two ways on one thread of calls. The mix benchmark sets up a
// device, the parser and a link, points the device operations at fakes over a few variables, and
// sends whole units through scpi_parser. The header benchmarks skip that setup and hand each query
// straight to a find function. Every plain new in the program passes through one counter, which
// the mix reads before and after its loop. The link's stored header path carries over from unit to
// unit and is cleared after each pass, so passes start alike.
std::atomic<long> allocations{0};

void* countedAlloc(std::size_t size) {
  // Relaxed order is enough, since the counter guards no other data and just its total matters.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would pass for exhausted memory here, so an empty request
  // takes one byte.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// The array form goes to countedAlloc directly, so one new[] counts once. All the deletes below
// must stay paired with these, because the memory comes from malloc and has to go back through
// free.
void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

tq_freq frequency{100000000, 0};
const tq_freq frequencyMin{1000, 0};
const tq_freq frequencyMax{7000000000, 0};
tq_pow power = 0.0f;
// The limits enclose what the mix sets: its -12.5 lies between -100 and 20.
const tq_pow powerMin = -100.0f;
const tq_pow powerMax = 20.0f;
int32_t rf = 0;
int32_t triggerSource = 0;

// The getters hand out addresses of namespace variables, so the pointers stay valid after the call
// and show later settings.
const tq_freq* getFrequency(DeviceRecord*) { return &frequency; }
const tq_freq* getFrequencyMin(DeviceRecord*) { return &frequencyMin; }
const tq_freq* getFrequencyMax(DeviceRecord*) { return &frequencyMax; }
// Copies the value, so the caller's object need not outlive the call.
int32_t setFrequency(DeviceRecord*, const tq_freq* f) {
  frequency = *f;
  return 0;
}
const tq_pow* getPower(DeviceRecord*) { return &power; }
const tq_pow* getPowerMin(DeviceRecord*) { return &powerMin; }
const tq_pow* getPowerMax(DeviceRecord*) { return &powerMax; }
int32_t setPower(DeviceRecord*, const tq_pow* p) {
  power = *p;
  return 0;
}
// The comma stores the new state first and then yields 0 as the result.
int32_t enableRf(DeviceRecord*) { return rf = 1, 0; }
int32_t disableRf(DeviceRecord*) { return rf = 0, 0; }
int32_t isRfEnabled(DeviceRecord*) { return rf; }
// 1 stands for the key and 2 for the bus. At the initial 0 both queries below answer 0.
int32_t setSourceKey(DeviceRecord*) { return triggerSource = 1, 0; }
int32_t setSourceBus(DeviceRecord*) { return triggerSource = 2, 0; }
int32_t isSourceKey(DeviceRecord*) { return triggerSource == 1; }
int32_t isSourceBus(DeviceRecord*) { return triggerSource == 2; }

void registerFakes() {
  Device_getFrequencyFixed = getFrequency;
  Device_getFrequencyMin = getFrequencyMin;
  Device_getFrequencyMax = getFrequencyMax;
  Device_setFrequencyFixed = setFrequency;
  Device_getPowerFixed = getPower;
  Device_getPowerMin = getPowerMin;
  Device_getPowerMax = getPowerMax;
  Device_setPowerFixed = setPower;
  Device_enableRf = enableRf;
  Device_disableRf = disableRf;
  Device_isRfEnabled = isRfEnabled;
  Device_setTriggerSourceKey = setSourceKey;
  Device_setTriggerSourceBus = setSourceBus;
  Device_isTriggerSourceKey = isSourceKey;
  Device_isTriggerSourceBus = isSourceBus;
}

// The order matters to the fakes: the power query reads back the level set earlier in the pass,
// and the trigger query follows the setting to BUS.
const char* const kUnits[] = {
    "*IDN?",
    "SOURce2:POWer:LEVel:IMMediate:AMPLitude -12.5dBm",
    "SOUR:FREQ:CW 1.25GHz",
    "*OPC?",
    "FREQ 100.000001MHz",
    "POW?",
    "TRIGger:SEQuence:SOURce BUS",
    "TRIG:SOUR?",
    "OUTP:STAT ON",
    "*ESE 12",
    "STATus:OPERation:ENABle 3",
    "SYSTem:ERRor?",
    "source:frequency:fixed?",
    "*CLS",
};
constexpr size_t kUnitCount = sizeof kUnits / sizeof kUnits[0];

void BM_ScpiParserMix(benchmark::State& state) {
  // The library may call this function several times while it searches for an iteration count. The
  // static context and link are then reused, and each call sets them up again.
  static scpi_parser_context context{};
  context.device = Device_create();
  Device_init(context.device);
  scpi_parser_init(&context);
  // Comes after the device and parser setup, so nothing those calls store can replace the fakes.
  registerFakes();
  scpi_link_record* list = nullptr;
  scpi_link_initAll(&list);
  static scpi_link_record link{};
  scpi_link_init(&list, &link, 1024, 1024, "bench");

  // strcpy does not check the length: a unit must fit in 128 bytes with its terminator. The
  // longest now has 48 characters.
  char text[128];
  char answer[256];
  int64_t units = 0;
  // Taken after the setup, whose allocations would otherwise be charged to the units.
  const long before = allocations.load();
  for (auto _ : state) {
    for (size_t i = 0; i < kUnitCount; ++i) {
      // The parser takes a writable buffer, so each unit is copied afresh from its literal. The
      // copy is part of the measured time.
      std::strcpy(text, kUnits[i]);
      const int32_t n = scpi_parser(&link, text, answer, sizeof answer, 0, 0);
      benchmark::DoNotOptimize(n);
    }
    scpi_clearStoredPath(&link.headerPath);
    units += static_cast<int64_t>(kUnitCount);
  }
  // Read before the counters are filled in, since adding them allocates through the same
  // operators.
  const long allocated = allocations.load() - before;
  state.counters["units"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
  // One allocation in every pass of 14 units would show as 1/14, about 0.07.
  state.counters["allocs/unit"] = units > 0 ? static_cast<double>(allocated) / static_cast<double>(units) : 0.0;
  scpi_link_destroy(&link);
}
BENCHMARK(BM_ScpiParserMix);

const char* const kLine[] = {
    "*IDN?",
    "SYSTem:ERRor?",
    ":SOURce:FREQuency:CW?",
    ":FREQ?",
    ":POW:LEV:IMM:AMPL?",
    ":SOUR2:POW:ALC:BWID?",
    ":OUTPut:STATe?",
    ":OUTP:BLAN?",
    ":SENSe:PN:AVERage?",
    ":SENS:PN:FREQ:SPOT?",
    ":SENS:PN:REF2:SENS?",
    ":SENSe:TRANsient:POINts?",
    ":CALCulate:PN:TRACe:SPOT?",
    ":CALC:POW:RAW?",
    ":CONFigure:FREQuency:STARt?",
    ":CONF:NOIS:GAIN?",
    ":DIAGnostic:PN:FD2:CORRelations?",
    ":DIAG:VOR:AM1:CORR?",
    ":DIAG:FVST:DIV:B?",
    ":DIAG:PLL:IDIV?",
    ":DIAGnostic:FPGA:COMMands:IMMediate?",
    ":MEMory:RAM:FNA1:SIZE?",
    ":MEM:FILE:LIST:LOAD?",
    ":STATus:OPERation:CONDition?",
    ":STAT:QUES:ENAB?",
    ":SYST:COMM:LAN:IP?",
    ":SYSTem:COMMunicate:GPIB:ADDRess?",
    ":SYST:VERS?",
    ":UNIT:POWer?",
    ":INIT:CONT?",
    ":TRIGger:SEQuence:SOURce?",
    ":TRIG:SLOP?",
    ":TRIG:OUTP:MODE?",
    "*ESR?",
    "*STB?",
    "*OPC?",
    ":AM:SOUR?",
    ":SOUR:AM:HPAS?",
    ":PM:DEV?",
    ":FM:SOUR?",
    ":PULM:INT:PWID?",
    ":SWE:DWEL?",
    ":LIST:COUN?",
    ":ROSC:EXT:FREQ?",
    ":LFO:SHAP?",
    ":FREQ:MODE?",
    ":POW:MODE?",
    ":DIAG:BUIL?",
    ":SYST:NAME?",
    "*ESE?",
};
constexpr size_t kLineCount = sizeof kLine / sizeof kLine[0];
// Stops the build when a query is added or removed without adjusting the count.
static_assert(kLineCount == 50, "a line of 50 queries");

// Both walks run through this same loop, so their figures differ by the find function alone.
void headerMatch(benchmark::State& state, int32_t (*find)(scpi_unit_state*)) {
  static scpi_link_record link{};
  scpi_clearStoredPath(&link.headerPath);
  // Each query has its own row and must fit in 64 bytes with its terminator, as strcpy does not
  // check.
  char texts[kLineCount][64];
  char answer[64];
  int64_t matches = 0;
  int32_t found = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kLineCount; ++i) {
      std::strcpy(texts[i], kLine[i]);
      // A fresh zeroed state for each query keeps results of the previous match out of the next
      // one.
      scpi_unit_state unit{};
      unit.link = &link;
      unit.text = texts[i];
      unit.answer = answer;
      unit.room = sizeof answer;
      const int32_t node = find(&unit);
      // A negative node means no match. The share is reported as found: 1 when all match, 0.98
      // when one of the 50 fails in every pass.
      found += node >= 0 ? 1 : 0;
      benchmark::DoNotOptimize(node);
    }
    scpi_clearStoredPath(&link.headerPath);
    matches += static_cast<int64_t>(kLineCount);
  }
  // The rate is millions of matches per second, and kInvert turns it into microseconds per match:
  // 1,000,000 matches in 0.5 s give a rate of 2, shown as 0.5.
  state.counters["us_per_match"] = benchmark::Counter(static_cast<double>(matches) * 1e-6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["found"] = matches > 0 ? static_cast<double>(found) / static_cast<double>(matches) : 0.0;
}

void BM_HeaderMatch(benchmark::State& state) { headerMatch(state, scpi_tree_find); }
BENCHMARK(BM_HeaderMatch);

void BM_HeaderMatchLinear(benchmark::State& state) { headerMatch(state, scpi_tree_findLinear); }
BENCHMARK(BM_HeaderMatchLinear);

}  // namespace

BENCHMARK_MAIN();
