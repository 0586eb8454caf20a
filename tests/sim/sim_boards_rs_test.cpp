#include "sim/sim_boards_rs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <vector>

#include "platform/rtdm.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The device opened as the firmware opens it; frames written in wire order
// (the device sends a buffer from its last byte).
class SimBoardsRs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim_tqko_install(), 0);
    sim_instrument_reset();
    fd = rt_dev_open("tqko", O_RDWR);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    sim_boards_rs_install(SimRsBoard::None);
    if (fd >= 0) rt_dev_close(fd);
    sim_tqko_uninstall();
  }
  void send(uint32_t address, Bytes wire) {
    Bytes buffer(wire.rbegin(), wire.rend());
    TqkoSpiTransfer t{address, int32_t(buffer.size()), 0, 0, buffer.data()};
    ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1SEND_C, &t), 0);
  }
  // The ADC code of a 2-byte AD7940 receive (code in bits 1-14).
  uint16_t adcCode(uint32_t address) {
    uint8_t buffer[2] = {};
    TqkoSpiTransfer t{address, 2, 0, 0, buffer};
    EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1RECV_C, &t), 0);
    return static_cast<uint16_t>(((buffer[1] << 8 | buffer[0]) >> 1) & 0x3FFF);
  }
  static Bytes ftw(uint64_t w) {
    Bytes b{0x61, 0xAB};
    for (int i = 5; i >= 0; --i) b.push_back(uint8_t(w >> (8 * i)));
    return b;
  }
  int fd = -1;
};

uint16_t codeOf(double adcVolts) { return static_cast<uint16_t>(std::lround(adcVolts / 3.3 * 16384)); }

TEST_F(SimBoardsRs, Rs450PartPublishesItsChannel) {
  ASSERT_EQ(sim_boards_rs_install(SimRsBoard::Rs450), 0);
  EXPECT_TRUE(sim_instrument_state().source[0].fitted);
  EXPECT_TRUE(sim_instrument_state().source[1].fitted);
  EXPECT_FALSE(sim_instrument_state().source[1].tuned);

  send(0, {0x00, 0x0E});  // oscillator, X, amplifier on; DDS on
  send(1, {0x24, 0x0C, 0x00, 0x2E});
  send(1, ftw(0x199999999999));  // 100 MHz
  SimSourceState a = sim_instrument_state().source[0];
  EXPECT_TRUE(a.tuned);
  EXPECT_NEAR(a.frequencyHz, 1e8, 1e-3);
  EXPECT_TRUE(a.poweredUp);
  EXPECT_TRUE(a.fmEnabled);
  EXPECT_NEAR(a.fmSensitivityHzPerV, 7000.0 / 3.0, 1e-6);
  EXPECT_EQ(sim_boards_rs_part(0).fsc, 46);
  EXPECT_FALSE(sim_instrument_state().source[1].tuned);  // part B untouched
  EXPECT_EQ(adcCode(2), codeOf(1.65));
  EXPECT_EQ(adcCode(10), 0);  // part B's oscillator is off

  send(1, {0x00, 0x10, 0xD2});  // AD9912 powered down
  EXPECT_FALSE(sim_instrument_state().source[0].poweredUp);
  send(1, {0x00, 0x10, 0xD0});
  send(0, {0x00, 0x0F});  // DDS off
  EXPECT_FALSE(sim_instrument_state().source[0].poweredUp);
}

TEST_F(SimBoardsRs, Rs7gExtensionLocksOnlyWithTheDacReleased) {
  SimRsOptions options;
  options.vcoSensitivityHzPerV = 100.0;
  ASSERT_EQ(sim_boards_rs_install(SimRsBoard::Rs7g, options), 0);
  // Part B: base and amplifiers on, extension with /4 output and /16 loop,
  // the DDS at 250 MHz: 4 GHz VCO, 1 GHz out.
  send(8, {0xE0});
  send(9, {0xDA});
  send(12, ftw(0x400000000000));
  send(11, {0x19, 0x99});  // pre-tune 6553: 2.0 V on the tune line
  SimRsPart b = sim_boards_rs_part(1);
  EXPECT_NEAR(b.ddsHz, 250e6, 1e-3);
  EXPECT_NEAR(b.outputHz, 1e9, 1e-3);
  EXPECT_NEAR(b.loopTuneVolts, 6553 * 5.0 / 16384, 1e-12);
  EXPECT_EQ(adcCode(10), codeOf(b.loopTuneVolts / 4.7));

  send(11, {0xD9, 0x99});  // three-state: the loop takes over
  b = sim_boards_rs_part(1);
  EXPECT_DOUBLE_EQ(b.loopTuneVolts, sim_boards_rs_lockedTuneVolts(4e9));
  EXPECT_DOUBLE_EQ(b.loopTuneVolts, 5.0);
  EXPECT_EQ(adcCode(10), codeOf(5.0 / 4.7));
  EXPECT_EQ(adcCode(13), codeOf(1.65));  // OCXO on

  SimSourceState s = sim_instrument_state().source[1];
  EXPECT_NEAR(s.frequencyHz, 1e9, 1e-3);
  EXPECT_TRUE(s.poweredUp);
  EXPECT_TRUE(s.fmEnabled);
  EXPECT_NEAR(s.fmSensitivityHzPerV, 1000.0, 1e-6);

  send(9, {0x5A});  // extension amplifier off
  EXPECT_FALSE(sim_instrument_state().source[1].poweredUp);
  send(9, {0x1A});  // extension off: the DDS alone
  EXPECT_NEAR(sim_instrument_state().source[1].frequencyHz, 250e6, 1e-3);
  EXPECT_EQ(adcCode(10), 0);
}

TEST_F(SimBoardsRs, LockedTuneVoltageSpansTheVcoRange) {
  struct Row {
    double vco, volts;
  };
  for (const Row& r : {Row{2.9e9, 0.2}, Row{3e9, 1.0}, Row{4.5e9, 7.0}, Row{6e9, 13.0}, Row{6.1e9, 14.0}})
    EXPECT_DOUBLE_EQ(sim_boards_rs_lockedTuneVolts(r.vco), r.volts) << r.vco;
}

TEST_F(SimBoardsRs, NoneLeavesOtherModelsAlone) {
  sim_tqko_set_responder(2, sim_tqko_fixed_answer({0x12, 0x34}));
  sim_instrument_update([](SimInstrumentState& st) { st.source[0].frequencyHz = 5.0; });
  ASSERT_EQ(sim_boards_rs_install(SimRsBoard::None), 0);
  EXPECT_EQ(sim_boards_rs_fitted(), SimRsBoard::None);
  EXPECT_EQ(adcCode(2), ((0x1234 >> 1) & 0x3FFF));
  EXPECT_EQ(sim_instrument_state().source[0].frequencyHz, 5.0);
  EXPECT_FALSE(sim_instrument_state().source[0].fitted);
}

}  // namespace
