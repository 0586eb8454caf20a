// Start-up fills the hook table: every slot the table names a registrant for
// holds an operation after Device_init (measurement start-up included), on
// every hardware variant; the software measurement's start-up check passes.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/tqdebug.h"
#include "hardware/tqspi.h"
#include "measurement/pn_measure.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "sim/sim_tqko.h"
#include "tests/support/hook_slots.h"
#include "tests/support/test_support.h"
#include "tests/support/variants.h"

namespace {

struct Slot {
  const char* name;
  DeviceHookRegistrant registrant;
  bool (*registered)();
  void (*reset)();  // back to the slot's default
};

template <class P>
using Sig = std::remove_pointer_t<P>;

const Slot kSlots[] = {
#define DEVICE_FPTRS_REGISTRANT(name)
#define DEVICE_FPTRS_GROUP(count, title)
#define DEVICE_FPTRS_SLOT(name, registrant, known)                                      \
  {#name, DeviceHookRegistrant::registrant, [] { return device_hookRegistered(name); }, \
   [] { name = Device_unregisteredHook<Sig<decltype(name)>>; }},
#include "device/device_fptrs_list.inc"
#undef DEVICE_FPTRS_REGISTRANT
#undef DEVICE_FPTRS_GROUP
#undef DEVICE_FPTRS_SLOT
};

class Registration : public ::testing::TestWithParam<dfwtest::Variant> {
 protected:
  void SetUp() override {
    tqdebug_disable();
    ASSERT_EQ(sim_tqko_install(), 0);
    ASSERT_EQ(tqspiOpen(), 0);
    // As at program load, whatever an earlier case of this program filled.
    for (const Slot& s : kSlots) s.reset();
    device_config_testSetSN(GetParam().sn);
    tqpn_rs450_instance = Rs450Record{};
    Device_setMeasurementInit(pn_measure_init);
    device_ = Device_create();
    Device_init(device_);
  }
  void TearDown() override {
    pn_measure_stopMeasurement(device_);
    Device_setMeasurementInit(nullptr);
    tqspiClose();
    sim_tqko_uninstall();
  }
  dfwtest::TempRoot root_;
  DeviceRecord* device_ = nullptr;
};

TEST_P(Registration, EveryOwnedSlotIsFilledAfterStartUp) {
  unsigned filled = 0, owned = 0;
  for (const Slot& s : kSlots) {
    if (s.registrant == DeviceHookRegistrant::None) continue;
    ++owned;
    EXPECT_TRUE(s.registered()) << s.name << " (registrant " << static_cast<int>(s.registrant) << ")";
    filled += s.registered();
  }
  EXPECT_EQ(owned, 270u);
  EXPECT_EQ(filled, owned);
  // The slots nobody owns keep their default.
  for (const Slot& s : kSlots) {
    if (s.registrant == DeviceHookRegistrant::None) {
      EXPECT_FALSE(s.registered()) << s.name;
    }
  }
}

// The software measurement's start-up check finds its record through the
// device on every family (it answered -113 while the slot was empty).
TEST_P(Registration, SoftwareMeasurementRecordIsReachable) {
  EXPECT_EQ(Device_getPnMeasurePtr(device_), static_cast<void*>(&meas3000_data));
  EXPECT_EQ(pn_measure_tqpn3000_init(device_), 0);
}

// The report names the boards this variant has, then their own reports, the
// controller board's last.
TEST_P(Registration, PrintInfoListsTheFittedBoards) {
  testing::internal::CaptureStdout();
  Device_printInfo(device_);
  const std::string out = testing::internal::GetCapturedStdout();
  const struct {
    const char* line;
    bool present;
  } rows[] = {
      {"Device contains:\n\tTQPN3000 analog board: ", true},
      {"\t(optional)\n", true},
      {"\tTQSG2040_DDS board: ", device_config_usesTQPN_2040DDS() != 0},
      {"\tTQPN_RS450 board: ", device_config_usesTQPN_RS450() != 0},
      {"\tTQPN_RS7G board: ", device_config_usesTQPN_RS7G() != 0},
      {"\tTQCONT board: ", true},
      {"TQSG2040_DDS_1", device_config_usesTQPN_2040DDS() != 0},
      {"TQPN_RS450: ", device_config_usesTQPN_RS450() != 0},
      {"TQPN_RS7G: ", device_config_usesTQPN_RS7G() != 0},
  };
  for (const auto& r : rows) EXPECT_EQ(out.find(r.line) != std::string::npos, r.present) << r.line;
  EXPECT_EQ(out.rfind("\nTQCONT: "), out.find("\nTQCONT: ")) << "one controller report";
  EXPECT_LT(out.find("\tTQCONT board: "), out.find("\nTQCONT: ")) << "the list before the reports";
}

INSTANTIATE_TEST_SUITE_P(Variants, Registration, ::testing::ValuesIn(dfwtest::kVariants),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The registrant nothing calls at start-up fills the same slot.
TEST(RegistrationAlone, MeasurementRegistrantFillsTheFrequencyHook) {
  dfwtest::HookSlots slots;
  slots.clear(Device_measureDutFrequency);
  pn_measure_registerDeviceFunctions();
  EXPECT_TRUE(device_hookRegistered(Device_measureDutFrequency));
}

}  // namespace
