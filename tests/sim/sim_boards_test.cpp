#include "sim/sim_boards.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <vector>

#include "platform/rtdm.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian bytes of the low n bytes of v.
Bytes be(uint64_t v, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  return out;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SimBoards : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim_tqko_install(), 0);
    fd = rt_dev_open("tqko", O_RDWR);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) rt_dev_close(fd);
    sim_tqko_uninstall();
  }

 public:
  // Bytes in wire order (the device sends a buffer from its end).
  void send(uint32_t address, Bytes wire) {
    Bytes buffer(wire.rbegin(), wire.rend());
    TqkoSpiTransfer t{address, int32_t(buffer.size()), 0, 0, buffer.data()};
    ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1SEND_C, &t), 0);
  }
  Bytes recv(uint32_t address, size_t n) {
    Bytes buffer(n);
    TqkoSpiTransfer t{address, int32_t(n), 0, 0, buffer.data()};
    EXPECT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1RECV_C, &t), 0);
    return Bytes(buffer.rbegin(), buffer.rend());
  }
  void ioupdate() { ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_IOUPDATE, 0), 0); }
  int fd = -1;
};

// One DDS board tuned the way the synthesizer board is: VCO = f x D, the
// AD9910 clocked by VCO / 4 (halved again by its input divider above 1.2 GHz)
// at a third of its clock, the AD9912 (900 MHz) set to the AD9910's output.
struct Tuning {
  double f;           // wanted output (Hz)
  uint32_t divider;   // D
  uint16_t image;     // shift register: divider code (and band)
  bool inputDivider;
  uint32_t w910;
  uint64_t w912;
};
Tuning tuning(double f, uint32_t divider, uint16_t dividerCode) {
  Tuning t{f, divider, dividerCode, false, 0, 0};
  const double fr = f * divider / 4;
  t.inputDivider = fr > 1.2e9;
  const double sysclk = t.inputDivider ? fr / 2 : fr;
  t.w910 = static_cast<uint32_t>(std::llround(std::ldexp(1.0 / 3.0, 32)));
  const double f910 = std::ldexp(t.w910 * sysclk, -32);
  t.w912 = static_cast<uint64_t>(std::llround(std::ldexp(f910 / 900e6, 48)));
  return t;
}

void writeTuning(SimBoards& test, uint32_t base, const Tuning& t) {
  test.send(base + 0, be(t.image, 2));
  test.send(base + 1, cat({0x02}, be(t.inputDivider ? 0x0F3F4400 : 0x0F3FC400, 4)));  // CFR3, bit 15 bypass
  test.send(base + 1, cat({0x0E}, be(t.w910, 8)));                                    // profile 0
  test.send(base + 2, cat({0x61, 0xAB}, be(t.w912, 6)));                              // FTW, streaming down
}

// The words take effect at the IO update, not before; each board is a channel.
TEST_F(SimBoards, DdsFrequencyFollowsTheWordsAtTheIoUpdate) {
  sim_boards_install_dds();
  // 500 MHz: D 8 (code 0x60 / 0x04), band bit 4; 700 MHz: VCO 5.6 GHz, AD9910 input divider on.
  const Tuning first = tuning(500e6, 8, 0x0470);
  const Tuning second = tuning(700e6, 8, 0x0470);
  writeTuning(*this, 0, first);
  EXPECT_TRUE(sim_instrument_state().source[0].fitted);
  EXPECT_FALSE(sim_instrument_state().source[0].tuned);
  ioupdate();
  SimSourceState a = sim_instrument_state().source[0];
  EXPECT_TRUE(a.tuned);
  // The words' resolution: the AD9912's 900 MHz / 2^48 scaled up to the VCO.
  EXPECT_NEAR(a.frequencyHz, first.f, 1e-3);
  EXPECT_FALSE(sim_instrument_state().source[1].tuned);

  writeTuning(*this, 0, second);
  EXPECT_NEAR(sim_instrument_state().source[0].frequencyHz, first.f, 1e-3) << "before the IO update";
  ioupdate();
  EXPECT_NEAR(sim_instrument_state().source[0].frequencyHz, second.f, 1e-3);

  // Board B at its own addresses.
  writeTuning(*this, 16, first);
  ioupdate();
  EXPECT_NEAR(sim_instrument_state().source[1].frequencyHz, first.f, 1e-3);
  EXPECT_NEAR(sim_instrument_state().source[0].frequencyHz, second.f, 1e-3);

  // External FM: the parallel port's resting word (32,768 + ADC reading,
  // shifted by the gain) replaces the offset the firmware subtracts.
  const uint32_t gain = 3;
  send(0, be(second.image | 0x0002, 2));                                       // FM path
  send(1, cat({0x01}, be(0x60 | 0x10 | gain, 4)));                             // CFR2: parallel port, gain
  send(1, cat({0x07}, be(uint32_t(second.w910 - ((32768u + 8192u) << gain)), 4)));
  send(5, be(0x1000 | (512 << 2), 2));                                         // sensitivity DAC
  EXPECT_FALSE(sim_instrument_state().source[0].fmEnabled) << "before the IO update";
  ioupdate();
  a = sim_instrument_state().source[0];
  EXPECT_TRUE(a.fmEnabled);
  EXPECT_NEAR(a.frequencyHz, second.f, 1e-3);
  // AC coupling: the full deviation (output x 2^(gain + 14) / word) x 3.77775 x DAC fraction.
  const double full = second.f * std::ldexp(1.0, gain + 14) / second.w910;
  EXPECT_NEAR(a.fmSensitivityHzPerV, full * 3.77775 * 512 / 1023, 1e-6 * full);
}

TEST_F(SimBoards, DdsDividerCodesAndReads) {
  sim_boards_install_dds();
  struct Row {
    uint16_t image;
    uint32_t divider;
  };
  const Row rows[] = {{0x0000, 1}, {0x0400, 2}, {0x0420, 4}, {0x2D60, 128}, {0x3F60, 2048}, {0x0100, 0}};
  for (const Row& r : rows) EXPECT_EQ(sim_dds_output_divider(r.image), r.divider) << std::hex << r.image;
  // The FM ADC rests at mid-scale (bits 1-14); a read instruction is answered
  // from the register written.
  EXPECT_EQ(recv(6, 2), be(8192 << 1, 2));
  send(1, cat({0x02}, be(0x0F3FC400, 4)));
  send(1, {0x82});
  EXPECT_EQ(recv(1, 4), be(0x0F3FC400, 4));
}

TEST_F(SimBoards, ControllerSwitchesAttenuatorAndLfGenerator) {
  struct Row {
    SimEattCoding coding;
    uint32_t image;
    bool rf, dcdc;
    double attenuationDb;  // NaN: a code the variant never writes
  };
  // Lines A, B, C, D (code bits 0-3) are bits 9, 10, 11, 8.
  const Row rows[] = {
      {SimEattCoding::Direct, 0x1080 | 0x0A00, true, true, 5 * SIM_EATT_STEP_DB},  // code 5
      {SimEattCoding::PE45, 0x0500, false, false, 1 * SIM_EATT_STEP_DB},           // code 10
      {SimEattCoding::PE3, 0x0F00, false, false, 0.0},                             // code 15
      {SimEattCoding::PE45, 0x0200, false, false, NAN},                            // code 1
  };
  for (const Row& r : rows) {
    ASSERT_EQ(sim_tqko_install(), 0);
    sim_boards_install_controller(r.coding);
    send(0xF0, be(r.image, 3));
    const SimControllerState c = sim_instrument_state().controller;
    EXPECT_EQ(c.rfOn, r.rf) << std::hex << r.image;
    EXPECT_EQ(c.dcdcOn, r.dcdc) << std::hex << r.image;
    if (std::isnan(r.attenuationDb))
      EXPECT_TRUE(std::isnan(c.outputAttenuationDb));
    else
      EXPECT_EQ(c.outputAttenuationDb, r.attenuationDb) << std::hex << r.image;
  }

  ASSERT_EQ(sim_tqko_install(), 0);
  sim_boards_install_controller();
  // LF generator: sine, output on, 400 Hz (word 671 of 2^24 x 10 MHz); amplitude code 454.
  const uint32_t lfRoute = 0x03;  // bits 0, 1: the LFG path
  send(0xF0, be(lfRoute, 3));
  send(0xF4, cat(be(0x0600, 2), cat(be(0xC000 | 671, 2), be(0xD000, 2))));
  send(0xF5, be(0x1000 | (454 << 2), 2));
  EXPECT_EQ(sim_instrument_state().controller.lfFrequencyHz, 0.0) << "runs from the CTRL strobe on";
  send(0xF0, be(lfRoute | 0x40, 3));
  send(0xF0, be(lfRoute, 3));
  SimControllerState c = sim_instrument_state().controller;
  EXPECT_NEAR(c.lfFrequencyHz, 671 * 10e6 / 16777216.0, 1e-9);
  EXPECT_EQ(c.lfShape, 0u);
  EXPECT_NEAR(c.lfAmplitudeV, 454 * 2.25 / 1023, 1e-12);
  EXPECT_EQ(c.funcoutRoute, 3u);
  send(0xF0, be(lfRoute | 0x10, 3));  // LFG powered down
  EXPECT_EQ(sim_instrument_state().controller.lfFrequencyHz, 0.0);

  ioupdate();
  ioupdate();
  EXPECT_EQ(sim_instrument_state().controller.ioUpdates, 2u);
  // 35 degC in the sensor's 1/16 degC steps, bit 2 "converted".
  EXPECT_EQ(recv(0xF6, 2), be((560 << 3) | 4, 2));
}

// Installing the device again starts the decoded state afresh.
TEST_F(SimBoards, InstallResetsTheDecodedState) {
  sim_boards_install_controller();
  send(0xF0, be(0x80, 3));
  EXPECT_TRUE(sim_instrument_state().controller.rfOn);
  ASSERT_EQ(sim_tqko_install(), 0);
  EXPECT_FALSE(sim_instrument_state().controller.rfOn);
  send(0xF0, be(0x80, 3));  // the models went with the reset
  EXPECT_FALSE(sim_instrument_state().controller.rfOn);
}

}  // namespace
