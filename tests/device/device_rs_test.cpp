// The device object on units with an RS450 or RS7G reference-source board:
// the part of the current channel serves every delegate.
#include <gtest/gtest.h>

#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "hardware/tqspi.h"
#include "sim/sim_boards_rs.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"
#include "tests/support/test_support.h"

namespace {

// Starts the whole device object against simulated reference-source boards and checks three things
// for each call: the result, the record fields and the traffic on the wire. The serial number
// chooses the board type, and a matching model decodes what the drivers send, so the tests can ask
// which frequency and power state a source really has. The channel is switched through the analog
// board selection, which also moves the part selector. Later calls must then change that part and
// leave the other as it was.
constexpr char kRs450Ocxo[] = "220-223300410-0003";
constexpr char kRs7g[] = "220-223300510-0004";

class DeviceRsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tqdebug_disable();
    ASSERT_EQ(sim_tqko_install(), 0);
    sim_instrument_reset();
    ASSERT_EQ(tqspiOpen(), 0);
  }
  // Undoes the set-up from the top down: the board model goes first, then the SPI layer closes,
  // and the simulated driver it ran on is removed last.
  void TearDown() override {
    sim_boards_rs_install(SimRsBoard::None);
    tqspiClose();
    sim_tqko_uninstall();
  }
  // The serial number has to be set before the device is created and initialised, because it
  // decides which board pointer gets filled. The model has to be installed by then too, or it
  // would miss the start-up writes that the tests read back as 100 MHz. Clearing the log last
  // leaves each test with its own traffic alone.
  DeviceRecord* start(const char* sn, SimRsBoard model) {
    device_config_testSetSN(sn);
    sim_boards_rs_install(model);
    DeviceRecord* device = Device_create();
    Device_init(device);
    sim_tqko_clear_log();
    return device;
  }
  dfwtest::TempRoot root_;
};

// Addresses of every send since the log was cleared.
std::vector<uint32_t> sendAddresses() {
  std::vector<uint32_t> out;
  // The filter drops IO updates and other events, so they cannot be mistaken for an address.
  for (const SimTqkoEvent& e : sim_tqko_log({.kind = SimTqkoEventKind::SpiSend})) out.push_back(e.address);
  return out;
}

// Every send went to the part's chips, the same channel's analog board or the
// controller board (240 and up).
void expectOnlyPart(uint32_t part) {
  const std::vector<uint32_t> sends = sendAddresses();
  // An empty log would let the loop below pass without checking anything, so a call that sent
  // nothing counts as a failure.
  EXPECT_FALSE(sends.empty());
  const uint32_t analog = part == 0 ? TQPN3000_ALG_BASE_A : TQPN3000_ALG_BASE_B;
  for (uint32_t a : sends) {
    if (a >= 240 || (a >= analog && a < analog + TQPN3000_ALG_ADDR_COUNT)) continue;
    // Each part owns eight consecutive addresses, 0 to 7 for part 0 and 8 to 15 for part 1.
    // Address 11, for example, gives 11 / 8 = 1.
    EXPECT_EQ(a / 8, part) << "address " << a;
  }
}

// Walks from channel A to B and back. Each step compares the record, which holds what was asked
// for, with the model, which holds what arrived on the wire.
TEST_F(DeviceRsTest, Rs450FollowsTheChannel) {
  DeviceRecord* device = start(kRs450Ocxo, SimRsBoard::Rs450);
  ASSERT_EQ(device->rs450Board, &tqpn_rs450_instance);
  EXPECT_EQ(device->rs7gBoard, nullptr);
  EXPECT_EQ(device->currentDdsBoard.load(), nullptr);
  EXPECT_EQ(device->rs450PartSelector.load(), 0u);
  for (const Rs450Part& p : device->rs450Board->part) EXPECT_EQ(p.frequency.integer, 100'000'000);
  for (const SimSourceState& s : sim_instrument_state().source) EXPECT_NEAR(s.frequencyHz, 1e8, 1e-3);

  ASSERT_EQ(Device_selectPhaseNoiseAlgBoardB(device), 0);
  EXPECT_EQ(device->rs450PartSelector.load(), 1u);
  EXPECT_TRUE(sim_tqko_log().empty());  // selection touches no hardware
  const tq_freq f{200'000'000, 0};
  ASSERT_EQ(Device_setFrequency(device, &f), 0);
  expectOnlyPart(1);
  // The IO update has to come last, after the sends it applies to.
  EXPECT_EQ(sim_tqko_log().back().kind, SimTqkoEventKind::IoUpdate);
  EXPECT_EQ(device->rs450Board->part[1].frequency.integer, 200'000'000);
  EXPECT_EQ(device->rs450Board->part[0].frequency.integer, 100'000'000);
  EXPECT_NEAR(sim_instrument_state().source[1].frequencyHz, 2e8, 1e-3);
  EXPECT_EQ(Device_getFrequency(device)->integer, 200'000'000);

  ASSERT_EQ(Device_selectPhaseNoiseAlgBoardA(device), 0);
  EXPECT_EQ(device->rs450PartSelector.load(), 0u);
  // The log still holds the sends to part 1 from the tuning above, which would fail the check for
  // part 0 at the end. From here it collects both the disable and the enable.
  sim_tqko_clear_log();
  ASSERT_EQ(Device_disableRf(device), 0);
  EXPECT_FALSE(sim_instrument_state().source[0].poweredUp);
  EXPECT_TRUE(sim_instrument_state().source[1].poweredUp);
  ASSERT_EQ(Device_enableRf(device), 0);
  EXPECT_TRUE(sim_instrument_state().source[0].poweredUp);
  // Switching the output off and on again must bring back the old frequency without a new set
  // call.
  EXPECT_NEAR(sim_instrument_state().source[0].frequencyHz, 1e8, 1e-3);
  expectOnlyPart(0);
}

TEST_F(DeviceRsTest, Rs450Delegates) {
  DeviceRecord* device = start(kRs450Ocxo, SimRsBoard::Rs450);
  // The expected value is worked out in float and widened afterwards, since the comparison is
  // exact and double arithmetic could differ in the last digits. 8192 / 16384 is one half, so the
  // result is about 1.5106 x 3.3 / 2 = 2.492.
  EXPECT_EQ(Device_getIsTuneVoltage(device), static_cast<double>(8192.0f * 1.5106f * 3.3f / 16384.0f));
  EXPECT_EQ(Device_getVcoSensitivity(device), 120.0);  // OCXO without a stored value
  EXPECT_EQ(Device_setVcoSensitivity(device, 300.0), 0);
  // Setting the value also stores it as text with six decimals, under the temporary root and not
  // in the real file system.
  EXPECT_EQ(root_.read("/tolvane/dev/vcosensa"), "300.000000\n");
  EXPECT_EQ(Device_getVcoSensitivity(device), 300.0);
  EXPECT_EQ(Device_getFmSensitivity(device), 300.0);  // at 100 MHz

  struct Row {
    const char* name;
    int32_t got;
    int32_t want;
  };
  // The calls run here, while the table is built, and a braced list is evaluated from top to
  // bottom. The rounding query therefore runs after the enable and still reads 0: this board
  // accepts the request without taking it up.
  const Row rows[] = {
      {"isFmEnabled", Device_isFmEnabled(device), 1},
      {"isFmCouplingDc", Device_isFmCouplingDc(device), 1},
      {"isFmSourceExternal", Device_isFmSourceExternal(device), 1},
      {"isFmCouplingAc", Device_isFmCouplingAc(device), 0},
      {"enableFm", Device_enableFm(device), 0},
      {"disableFm", Device_disableFm(device), 0},
      {"setFmCouplingAc", Device_setFmCouplingAc(device), SCPI_ERROR_UNDEFINED_HEADER},
      {"setFmSensitivity", Device_setFmSensitivity(device, 1.0), SCPI_ERROR_SETTINGS_CONFLICT},
      {"enableFrequencyRounding", Device_enableFrequencyRounding(device), 0},
      {"isFrequencyRoundingEnabled", Device_isFrequencyRoundingEnabled(device), 0},
      {"test", Device_test(device), SCPI_ERROR_UNDEFINED_HEADER},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;

  ASSERT_EQ(Device_selectPhaseNoiseAlgBoardB(device), 0);
  // From here on part 1 is current, so its oscillator bit must drop while the bit of part 0 stays
  // set.
  EXPECT_EQ(Device_disableOCXO(device), 0);
  EXPECT_EQ(SRI_getBit(&device->rs450Board->part[1].control, TQPN_RS450_BIT_OSCILLATOR), 0u);
  EXPECT_EQ(SRI_getBit(&device->rs450Board->part[0].control, TQPN_RS450_BIT_OSCILLATOR), 1u);
  EXPECT_EQ(Device_getIsTuneVoltage(device), 0.0);  // the model's oscillator is off
  EXPECT_EQ(Device_enableOCXO(device), 0);
  EXPECT_EQ(SRI_getBit(&device->rs450Board->part[1].control, TQPN_RS450_BIT_OSCILLATOR), 1u);
  EXPECT_EQ(Device_getVcoSensitivity(device), 120.0);  // part B kept its own
}

TEST_F(DeviceRsTest, Rs7gFollowsTheChannel) {
  DeviceRecord* device = start(kRs7g, SimRsBoard::Rs7g);
  ASSERT_EQ(device->rs7gBoard, &tqpn_rs7g_instance);
  EXPECT_EQ(device->rs450Board, nullptr);
  EXPECT_EQ(device->rs7gPartSelector.load(), 0u);
  for (const Rs7gPart& p : device->rs7gBoard->part) EXPECT_EQ(p.outputFrequency.integer, 100'000'000);

  ASSERT_EQ(Device_selectPhaseNoiseAlgBoardB(device), 0);
  EXPECT_EQ(device->rs7gPartSelector.load(), 1u);
  // 5 GHz does not fit in 32 bits, so this also exercises the wide integer field.
  const tq_freq f{5'000'000'000, 0};
  ASSERT_EQ(Device_setFrequency(device, &f), 0);
  // Checked before the output is enabled, so it covers the tuning sends alone.
  expectOnlyPart(1);
  ASSERT_EQ(Device_enableRf(device), 0);
  const SimSourceState b = sim_instrument_state().source[1];
  EXPECT_NEAR(b.frequencyHz, 5e9, 1e-3);
  EXPECT_TRUE(b.poweredUp);
  EXPECT_NEAR(sim_instrument_state().source[0].frequencyHz, 1e8, 1e-3);
  // The flag of part 0 is still 0 because start-up leaves the output off and only channel B was
  // enabled.
  EXPECT_EQ(device->rs7gBoard->part[1].rfOn, 1u);
  EXPECT_EQ(device->rs7gBoard->part[0].rfOn, 0u);
  // The loop reads locked through the model.
  EXPECT_EQ(TQPN_RS7G_vcoLockCheck(device->rs7gBoard, 1), 1);

  EXPECT_EQ(Device_enableFrequencyRounding(device), 0);
  EXPECT_EQ(Device_isFrequencyRoundingEnabled(device), 1);
  // Rounding is kept per part, so enabling it on channel B must not show up in part 0.
  EXPECT_EQ(device->rs7gBoard->part[0].rounding, 0u);
  EXPECT_EQ(Device_disableFrequencyRounding(device), 0);
  EXPECT_EQ(Device_isFrequencyRoundingEnabled(device), 0);
  EXPECT_EQ(Device_getVcoSensitivity(device), 250.0);
  // The factor 50 is 5 GHz over 100 MHz, the frequency at which the RS450 test finds both
  // sensitivities equal. Here it gives 50 x 250 = 12500.
  EXPECT_EQ(Device_getFmSensitivity(device), 50.0 * 250.0);
  EXPECT_EQ(Device_getIsTuneVoltage(device), static_cast<double>(8192.0f * 4.545f * 3.3f / 16384.0f));
  EXPECT_EQ(Device_disableOCXO(device), 0);
  EXPECT_EQ(SRI_getBit(&device->rs7gBoard->part[1].control1, TQPN_RS7G_C1_OCXO), 0u);
  EXPECT_EQ(SRI_getBit(&device->rs7gBoard->part[0].control1, TQPN_RS7G_C1_OCXO), 1u);

  // Drops the earlier sends, so the last check covers the disable alone.
  sim_tqko_clear_log();
  ASSERT_EQ(Device_disableRf(device), 0);
  EXPECT_FALSE(sim_instrument_state().source[1].poweredUp);
  EXPECT_EQ(device->rs7gBoard->part[1].rfOn, 0u);
  expectOnlyPart(1);
}

}  // namespace
