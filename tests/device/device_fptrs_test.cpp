// The device hook table: its description (groups, counts, registrants), the
// start state of every slot, the typed defaults and the "registered" test.
#include "device/device_fptrs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/tqdebug.h"

namespace {

// Calls a hook with value-initialised arguments and tells whether it answered
// the typed zero of its result.
template <class F>
struct ZeroCall;

// A{}... passes a null pointer or a zero for each parameter, so one template can call slots of
// differing signatures. A void hook has no result to compare: run() then only shows that the call
// returns. The constexpr branch is needed because the comparison would not compile for void.
template <class R, class... A>
struct ZeroCall<R(A...)> {
  static bool run(DeviceHook<R(A...)> hook) {
    if constexpr (std::is_void_v<R>) {
      hook(A{}...);
      return true;
    } else {
      return hook(A{}...) == R{};
    }
  }
};

// The slots are pointers to functions, while ZeroCall and Device_unregisteredHook take the plain
// function type.
template <class P>
using Sig = std::remove_pointer_t<P>;

// One row of the generated list: a group header or a slot.
struct Item {
  // Tells which fields count: a header has a count and a title but null function pointers, so
  // registered and zeroCall may be called only on slots. slots() filters the headers out.
  bool group;
  unsigned count;  // groups only
  const char* text;
  DeviceHookRegistrant registrant;
  bool signatureKnown;
  // This and zeroCall read the slot when called, not when the table is built, so they see its
  // current content.
  bool (*registered)();
  bool (*zeroCall)();
};

// The list file is included with macros that turn each entry into one row, so headers and slots
// keep the order of the list and groups() can rely on it. Lambdas without captures convert to the
// plain function pointers of Item.
const Item kItems[] = {
#define DEVICE_FPTRS_REGISTRANT(name)
#define DEVICE_FPTRS_GROUP(count, title) {true, count, title, DeviceHookRegistrant::None, false, nullptr, nullptr},
#define DEVICE_FPTRS_SLOT(name, registrant, known)                                          \
  {false, 0, #name, DeviceHookRegistrant::registrant, known,                              \
   [] { return device_hookRegistered(name); },                                            \
   [] { return ZeroCall<Sig<decltype(name)>>::run(name); }},
#include "device/device_fptrs_list.inc"
#undef DEVICE_FPTRS_REGISTRANT
#undef DEVICE_FPTRS_GROUP
#undef DEVICE_FPTRS_SLOT
};

struct Group {
  std::string title;
  unsigned declared;
  // Points into kItems, which lives as long as the program, so the pointers stay valid after
  // groups() returns.
  std::vector<const Item*> slots;
};

std::vector<Group> groups() {
  std::vector<Group> out;
  for (const Item& it : kItems) {
    if (it.group) {
      out.push_back({it.text, it.count, {}});
    } else if (!out.empty()) {
      // A slot belongs to the nearest header before it. One that came before the first header
      // would be dropped here, which is why a test asserts that the list opens with a header.
      out.back().slots.push_back(&it);
    }
  }
  return out;
}

// Takes the slots straight from the table, without regard to groups, so the totals do not depend
// on how the headers are placed.
std::vector<const Item*> slots() {
  std::vector<const Item*> out;
  for (const Item& it : kItems)
    if (!it.group) out.push_back(&it);
  return out;
}

// substr clips at the end of s, so a name shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

TEST(DeviceFptrs, EveryGroupHoldsTheSlotsItCounts) {
  auto gs = groups();
  ASSERT_EQ(gs.size(), 15u);  // 13 Device_ groups, Automeasure_, DevHc_
  ASSERT_TRUE(kItems[0].group) << "a slot before the first group";
  // The declared number comes from the header and the other from counting, so a slot added without
  // raising its header's count fails here under the group's title.
  for (const Group& g : gs) EXPECT_EQ(g.slots.size(), g.declared) << g.title;
}

TEST(DeviceFptrs, TotalsByPrefix) {
  struct Row {
    const char* prefix;
    unsigned count;
  };
  // 853 + 107 + 2 = 962. No name can start with two of these prefixes, so if the sum equals the
  // number of slots, none has a different prefix.
  const Row rows[] = {{"Device_", 853}, {"Automeasure_", 107}, {"DevHc_", 2}};
  auto all = slots();
  unsigned sum = 0;
  for (const Row& r : rows) {
    unsigned n = 0;
    for (const Item* s : all) n += startsWith(s->text, r.prefix);
    EXPECT_EQ(n, r.count) << r.prefix;
    sum += n;
  }
  EXPECT_EQ(all.size(), 962u);
  EXPECT_EQ(sum, all.size()) << "a slot with another prefix";
  // A prefix group holds only its own prefix.
  for (const Group& g : groups()) {
    for (const Item* s : g.slots) {
      // The group's kind is taken from its title, and a group whose title names neither of the two
      // special prefixes must hold Device_ slots.
      if (g.title.find("Automeasure") != std::string::npos) {
        EXPECT_TRUE(startsWith(s->text, "Automeasure_")) << s->text;
      } else if (g.title.find("DevHc") != std::string::npos) {
        EXPECT_TRUE(startsWith(s->text, "DevHc_")) << s->text;
      } else {
        EXPECT_TRUE(startsWith(s->text, "Device_")) << g.title << ": " << s->text;
      }
    }
  }
}

TEST(DeviceFptrs, NamesAreUnique) {
  std::set<std::string> seen;
  // insert() answers false in second for a name already in the set, so the message names the
  // repeated slot.
  for (const Item* s : slots()) EXPECT_TRUE(seen.insert(s->text).second) << s->text;
}

// The slots declared apart from the main list in the old interface are
// ordinary entries of the table, once each.
TEST(DeviceFptrs, SlotsDeclaredApartAreInTheTableOnce) {
  const char* const apart[] = {
      "Device_variateHoldPower",        "Device_isAlcControllerExternal", "Device_measureDutFrequency",
      "Device_setAlcControlValue16",    "Device_getAlcControlValue",      "Device_getVvaSensitivity",
      "Device_fpgaCommandsImmediate",   "Device_setAlcControlValue",      "Device_isVvaSensitivyLow",
      "Device_setDetectorCoupler",      "Device_enableAlcLownoise",       "Device_getFlatnessAbsolutePath",
      "Device_getAlcSlope",             "Device_setAlcControllerInternal", "Device_setAlcMargin",
      "Device_setVvaSensitivity",       "Device_disableAlcLownoise",      "Device_setAlcControllerExternal",
      "Device_getAlcMargin",            "Device_setFpgaBytes",            "Device_isAlcLownoiseEnabled",
      "Device_isAlcControllerInternal",
  };
  static_assert(std::size(apart) == 22);
  auto all = slots();
  for (const char* name : apart) {
    unsigned n = 0;
    for (const Item* s : all) n += std::strcmp(s->text, name) == 0;
    // Exactly one: 0 would mean the slot is missing from the table, 2 that it is listed twice.
    EXPECT_EQ(n, 1u) << name;
  }
  EXPECT_FALSE(device_hookRegistered(Device_measureDutFrequency));
  // Stricter than the line above: the slot must hold the default made for its own signature, not
  // just count as unregistered.
  EXPECT_EQ(Device_isAlcControllerInternal, Device_unregisteredHook<Sig<decltype(Device_isAlcControllerInternal)>>);
}

// What start-up registers, per registration function in the order it runs
// them: 270 distinct slots in all.
TEST(DeviceFptrs, RegistrantsFillTheirSlotCounts) {
  struct Row {
    DeviceHookRegistrant registrant;
    unsigned count;
  };
  // 125 + 8 + 31 + 1 + 105 = 270. With the 692 slots that have no registrant this makes 962, so a
  // slot given to a registrant outside these rows would leave one of the counts short.
  const Row rows[] = {
      {DeviceHookRegistrant::None, 962 - 270},
      {DeviceHookRegistrant::registerDeviceFunctions, 125},
      {DeviceHookRegistrant::tqcont_commons_init, 8},
      {DeviceHookRegistrant::Funcout_registerDeviceFunctions, 31},
      {DeviceHookRegistrant::pn_measure_init, 1},
      {DeviceHookRegistrant::registerAutomeasureFunctions, 105},
  };
  std::map<DeviceHookRegistrant, unsigned> n;
  for (const Item* s : slots()) n[s->registrant]++;
  for (const Row& r : rows) EXPECT_EQ(n[r.registrant], r.count) << static_cast<int>(r.registrant);
  // Comparing the enumerators ties their order to the order in which start-up runs the functions,
  // so a new one must be inserted at its place.
  EXPECT_LT(DeviceHookRegistrant::registerDeviceFunctions, DeviceHookRegistrant::tqcont_commons_init);
  EXPECT_LT(DeviceHookRegistrant::tqcont_commons_init, DeviceHookRegistrant::Funcout_registerDeviceFunctions);
  EXPECT_LT(DeviceHookRegistrant::Funcout_registerDeviceFunctions, DeviceHookRegistrant::pn_measure_init);
  EXPECT_LT(DeviceHookRegistrant::pn_measure_init, DeviceHookRegistrant::registerAutomeasureFunctions);
}

// Nothing in this test program registers anything: every slot holds its
// default, none is empty.
TEST(DeviceFptrs, EverySlotStartsUnregistered) {
  for (const Item* s : slots()) EXPECT_FALSE(s->registered()) << s->text;
}

TEST(DeviceFptrs, CallThroughUnregisteredSlotCountsAndAnswersTypedZero) {
  // The counter is shared by the whole program, so a test that checks it starts from 0 and clears
  // it again when done.
  Device_unregisteredFunctionCalls = 0;
  uint32_t expected = 0;
  for (const Item* s : slots()) {
    EXPECT_TRUE(s->zeroCall()) << s->text;
    // Checked after each call rather than once at the end, so a slot that counts twice or not at
    // all is reported by name.
    EXPECT_EQ(Device_unregisteredFunctionCalls.load(), ++expected) << s->text;
  }
  Device_unregisteredFunctionCalls = 0;
}

TEST(DeviceFptrs, TypedDefaultsAnswerZeroOfTheirType) {
  Device_unregisteredFunctionCalls = 0;
  EXPECT_EQ(Device_getFrequencyFixed(nullptr), nullptr);
  tq_freq f{1000, 0};
  EXPECT_EQ(Device_setFrequencyFixed(nullptr, &f), 0);
  // The default must not write through its arguments: the frequency passed in keeps its 1000.
  EXPECT_EQ(f.integer, 1000);
  EXPECT_EQ(Device_getFmSensitivity(nullptr), 0.0);
  EXPECT_EQ(Device_setSupplyOutputVoltage(nullptr, 2, 5.0), 0);
  EXPECT_EQ(Device_getPowerFixed(nullptr), nullptr);
  // One for each of the five calls above, whether the result is a pointer, a double or a status.
  EXPECT_EQ(Device_unregisteredFunctionCalls.load(), 5u);
  Device_unregisteredFunctionCalls = 0;
}

TEST(DeviceFptrs, UntypedDefaultTakesAnyArgumentsCountsAndPrints) {
  Device_unregisteredFunctionCalls = 0;
  // The message is printed only while debug output is on. It is switched off again below so that
  // later tests run quietly.
  tqdebug_enable();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Device_unregisteredFunction(), 0);
  // A null pointer, an integer, a double and a string are accepted together, and the answer is
  // still 0.
  EXPECT_EQ(Device_unregisteredFunction(nullptr, 3, 2.5, "x"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  tqdebug_disable();
  EXPECT_EQ(out,
            "FATAL: Calling an unregistered device function!\n"
            "FATAL: Calling an unregistered device function!\n");
  EXPECT_EQ(Device_unregisteredFunctionCalls.load(), 2u);
  Device_unregisteredFunctionCalls = 0;
}

TEST(DeviceFptrs, DefaultPrintsNothingWhileDebugIsOff) {
  tqdebug_disable();
  testing::internal::CaptureStdout();
  Device_getFmSensitivity(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The silent call may still have raised the counter, so it is cleared for whatever test runs
  // next.
  Device_unregisteredFunctionCalls = 0;
}

// 7 differs from the default's 0, so the answer shows which of the two functions the slot called.
int32_t fakeEnable(DeviceRecord*) { return 7; }

// Registered means neither empty nor the slot's own default; a default of
// another signature is never mistaken for it.
TEST(DeviceFptrs, RegisteredMeansNeitherEmptyNorDefault) {
  using Status = int32_t(DeviceRecord*);
  DeviceHook<Status> hook = Device_unregisteredHook<Status>;
  EXPECT_FALSE(device_hookRegistered(hook));
  hook = nullptr;
  EXPECT_FALSE(device_hookRegistered(hook));
  hook = fakeEnable;
  EXPECT_TRUE(device_hookRegistered(hook));

  // The slots are global, so the old content is kept and put back. A fake left behind would make
  // tests that expect unregistered slots fail when they run later, for example in shuffled order.
  auto saved = Device_enableAm;
  Device_enableAm = fakeEnable;
  EXPECT_TRUE(device_hookRegistered(Device_enableAm));
  EXPECT_EQ(Device_enableAm(nullptr), 7);
  Device_enableAm = saved;
  EXPECT_FALSE(device_hookRegistered(Device_enableAm));
}

struct SupplyLog {
  DeviceRecord* device = nullptr;
  // -1.0 is not among the voltages set below, so a set call that never arrived cannot look like a
  // match.
  double volts = -1.0;
  int calls = 0;
};
SupplyLog supplyLog;

int32_t fakeSetSupply(DeviceRecord* d, double v) {
  supplyLog.device = d;
  supplyLog.volts = v;
  supplyLog.calls++;
  // An unusual status, so finding it at the caller proves that the adapter passes the result
  // through unchanged.
  return -221;
}
double fakeGetSupply(DeviceRecord*) { return 4.5; }

// The SUPPly<n> nodes pass an index the device's supply operations do not
// take: the adapter drops it, every index reaches the same operation.
TEST(DeviceFptrs, IndexIgnoredAdapterDropsTheIndex) {
  auto savedSet = Device_setSupplyOutputVoltage;
  auto savedGet = Device_getSupplyOutputVoltage;
  // call has the slot's signature with the index, while the fake takes only device and voltage.
  // The template is bound to the function itself, so the slot can stay a plain function pointer.
  Device_setSupplyOutputVoltage = DeviceIndexIgnored<&fakeSetSupply>::call;
  Device_getSupplyOutputVoltage = DeviceIndexIgnored<&fakeGetSupply>::call;
  // Used only as a recognisable address: the fakes store or ignore the pointer and never read
  // through it, so it need not point to a real device record.
  auto* device = reinterpret_cast<DeviceRecord*>(&supplyLog);
  // The indices include the largest 32-bit value and a negative one, because a dropped index needs
  // no range check. The voltages differ from row to row, so one left from the previous row would
  // not match.
  const struct {
    int32_t index;
    double volts;
  } rows[] = {{1, 5.0}, {2, 12.0}, {0x7FFFFFFF, 0.25}, {-3, 1.0}};
  for (const auto& r : rows) {
    EXPECT_EQ(Device_setSupplyOutputVoltage(device, r.index, r.volts), -221) << r.index;
    EXPECT_EQ(supplyLog.device, device);
    EXPECT_EQ(supplyLog.volts, r.volts);
    EXPECT_EQ(Device_getSupplyOutputVoltage(device, r.index), 4.5);
  }
  // Only the set fake counts, so four rows give 4 although the get hook was called as often.
  EXPECT_EQ(supplyLog.calls, 4);
  EXPECT_TRUE(device_hookRegistered(Device_setSupplyOutputVoltage));
  Device_setSupplyOutputVoltage = savedSet;
  Device_getSupplyOutputVoltage = savedGet;
}

}  // namespace
