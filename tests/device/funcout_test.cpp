/*
 * Checks the function output through the device hooks, the way callers reach it. The fixture
 * brings up the simulated driver and the controller board and supplies the hook that finds that
 * board. Funcout_init then fills the remaining slots, and the tests call through them. The hooks
 * are global, so their old values are put on record before a test changes them.
 */
#include "device/funcout.h"

#include <gtest/gtest.h>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "hardware/TQCONT.h"
#include "hardware/tqspi.h"
#include "sim/sim_tqko.h"
#include "tests/support/hook_slots.h"

namespace {

// Ignores its argument, so the operations work on the global board record that the fixture has
// initialised.
ControllerBoardRecord* theBoard(DeviceRecord*) { return &tqcont_instance; }

class FuncoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim_tqko_install(), 0);
    ASSERT_EQ(tqspiOpen(), 0);
    device_config_testSetSN(DEVICE_CONFIG_SIMULATION_SN);
    ASSERT_EQ(TQCONT_init(&tqcont_instance, 1), 0);
    // Every slot Funcout_init fills goes back to its old value afterwards.
    slots.set(Device_getFuncoutBoardPtr, theBoard);
// Hands each slot its own current value, which changes nothing yet but puts that value on record
// for restoring. A slot that Funcout_init newly fills belongs in this list, or it would leak into
// later tests.
#define KEEP(slot) slots.set(slot, slot)
    KEEP(Device_enableFuncout); KEEP(Device_disableFuncout); KEEP(Device_isFuncoutEnabled);
    KEEP(Device_setFuncoutSourcePulm); KEEP(Device_setFuncoutSourceLfg); KEEP(Device_setFuncoutSourceDac);
    KEEP(Device_setFuncoutSourceHigh); KEEP(Device_setFuncoutSourceLow); KEEP(Device_setFuncoutSourceTrigger);
    KEEP(Device_isFuncoutSourcePulm); KEEP(Device_isFuncoutSourceLfg); KEEP(Device_isFuncoutSourceTrigger);
    KEEP(Device_isFuncoutSourceLow); KEEP(Device_isFuncoutSourceHigh); KEEP(Device_isFuncoutSourceDac);
    KEEP(Device_setLfgFrequency); KEEP(Device_getLfgFrequency); KEEP(Device_getLfgFrequencyMin);
    KEEP(Device_getLfgFrequencyMax); KEEP(Device_setLfgAmplitude); KEEP(Device_getLfgAmplitude);
    KEEP(Device_setLfgShapeSine); KEEP(Device_setLfgShapeTriangle); KEEP(Device_setLfgShapeSquare);
    KEEP(Device_isLfgShapeSine); KEEP(Device_isLfgShapeTriangle); KEEP(Device_isLfgShapeSquare);
    KEEP(Device_setFuncoutDac); KEEP(Device_enableTriggerOutputPulseAtIoupdate);
    KEEP(Device_disableTriggerOutputPulseAtIoupdate); KEEP(Device_isTriggerOutputPulseAtIoupdateEnabled);
#undef KEEP
  }
  void TearDown() override {
    tqspiClose();
    sim_tqko_uninstall();
  }
  dfwtest::HookSlots slots;
  // Created but not passed to Device_init, so the output's hooks come from Funcout_init and not
  // from a full start-up.
  DeviceRecord* device = Device_create();
};

TEST_F(FuncoutTest, StartsOffOnTheLfgWithItsDefaults) {
  ASSERT_EQ(Funcout_init(device), 0);
  EXPECT_EQ(Device_isFuncoutEnabled(device), 0);
  EXPECT_EQ(Device_isFuncoutSourceLfg(device), 1);
  EXPECT_EQ(Device_getLfgFrequency(device)->integer, 400);
  EXPECT_EQ(Device_getLfgFrequencyMin(device)->integer, 10);
  EXPECT_EQ(Device_getLfgFrequencyMax(device)->integer, 5'000'000);
  EXPECT_EQ(Device_getLfgAmplitude(device), 1.0);
  EXPECT_EQ(Device_isLfgShapeSine(device), 1);
  EXPECT_EQ(TQCONT_LFG_isEnabled(&tqcont_instance), 0) << "stored only";
}

TEST_F(FuncoutTest, OperationsAndTheirFallbacks) {
  ASSERT_EQ(Funcout_init(device), 0);
  struct Row {
    const char* name;
    int32_t (*op)(DeviceRecord*);
    int32_t result;
  };
  // The lambdas read the hook slots when the loop calls them, not while the table is built. The
  // order matters: the DAC row is last because the check after the loop expects the DAC to be the
  // selected source.
  const Row rows[] = {
      {"low needs the trigger-line hook", [](DeviceRecord* d) { return Device_setFuncoutSourceLow(d); }, -200},
      {"trigger needs it too", [](DeviceRecord* d) { return Device_setFuncoutSourceTrigger(d); }, -200},
      {"high proceeds", [](DeviceRecord* d) { return Device_setFuncoutSourceHigh(d); }, 0},
      {"DAC on 1E", [](DeviceRecord* d) { return Device_setFuncoutSourceDac(d); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.op(device), row.result);
  }
  EXPECT_EQ(Device_isFuncoutSourceDac(device), 1);
  EXPECT_EQ(Device_setLfgAmplitude(device, 2.0), 0);
  // The sine shape from start-up is still active, and the requested 2.0 is limited to 1.8. The
  // comparison is in float because 1.8 has no exact binary form.
  EXPECT_FLOAT_EQ(static_cast<float>(Device_getLfgAmplitude(device)), 1.8f);
  // 1e300 is far above the largest float, about 3.4e38, so it has to be limited before it is
  // narrowed.
  EXPECT_EQ(Device_setLfgAmplitude(device, 1e300), 0) << "narrowed without overflow";
  EXPECT_FLOAT_EQ(static_cast<float>(Device_getLfgAmplitude(device)), 1.8f);
  EXPECT_EQ(Device_setLfgShapeSquare(device), 0);
  // No amplitude was set after the shape change, so selecting the square wave alone moves the
  // reading from 1.8 to 2.5.
  EXPECT_EQ(Device_getLfgAmplitude(device), 2.5);
}

TEST_F(FuncoutTest, WithoutTheBoardHookNothingIsRegistered) {
  slots.clear(Device_getFuncoutBoardPtr);
  // Emptied first so that the last check shows what Funcout_init did and not what an earlier test
  // left behind.
  slots.clear(Device_enableFuncout);
  // The missing board hook must be noticed before any slot is filled, which is why the enable slot
  // stays unregistered.
  EXPECT_EQ(Funcout_init(device), -200);
  EXPECT_FALSE(device_hookRegistered(Device_enableFuncout));
}

}  // namespace
