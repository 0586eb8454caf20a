#include "sim/sim_boards_analog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <vector>

#include "platform/rtdm.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kB = 176;  // channel B's chips

class SimBoardsAnalog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim_tqko_install(), 0);
    ASSERT_EQ(sim_boards_install_analog(), 0);
    sim_boards_analog_set_revision(1, 2);  // 1E
    fd = rt_dev_open("tqko", O_RDWR);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) rt_dev_close(fd);
    sim_boards_analog_set_revision(1, 2);
    sim_tqko_uninstall();
  }
  // Bytes in wire order (the device sends its buffer from the end).
  void wire(uint32_t address, Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    TqkoSpiTransfer t{address, int32_t(bytes.size()), 0, 0, bytes.data()};
    ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1SEND_C, &t), 0);
  }
  SimAnalogState b() const { return sim_instrument_state().analog[1]; }
  int fd = -1;
};

TEST_F(SimBoardsAnalog, DecodesChannelBOnly) {
  EXPECT_FALSE(b().configured);
  wire(kB + 0, {0x0F, 0xBD, 0x02});  // start-up image: capacitor 3 (bit 14 low), loop open
  wire(kB + 1, {0xEA});              // 21 steps
  wire(kB + 4, {0x1F, 0x80, 0x02});  // ADF4002 up, N 16, R 4
  wire(kB + 4, {0x00, 0x10, 0x01});
  wire(kB + 4, {0x00, 0x00, 0x10});
  wire(kB + 3, {0x1F, 0x80, 0x0A});  // ADF4106 down
  wire(kB + 6, {0xB0, 0x00, 0x14});  // R1 code 20
  wire(kB + 6, {0xB1, 0x00, 0x04});  // R2 code 4
  wire(kB + 8, {0xB0, 0x03, 0xFB});  // R3 code 1019
  wire(kB + 7, {0x80});              // tune output code 128
  wire(kB + 10, {0x0C, 0xCC});       // supply code 3276
  SimAnalogState s = b();
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.revision, 2u);
  EXPECT_DOUBLE_EQ(s.inputAttenuationDb, 10.5);
  EXPECT_EQ(s.prescaler, 1u);
  EXPECT_FALSE(s.pllAdf4106);
  EXPECT_EQ(s.pllR, 4u);
  EXPECT_EQ(s.pllN, 16u);
  EXPECT_EQ(s.loopMode, SimLoopMode::Open);
  EXPECT_EQ(s.capacitorIndex, 3u);
  EXPECT_EQ(s.loopBandwidthHz, 0.0);
  EXPECT_DOUBLE_EQ(s.r1Ohm, 20 * 250000.0 / 1024 + 50);
  EXPECT_DOUBLE_EQ(s.r2Ohm, 4 * 250000.0 / 1024 + 50);
  EXPECT_DOUBLE_EQ(s.r3Ohm, 1019 * 25000.0 / 1024 + 50);
  EXPECT_DOUBLE_EQ(s.tuneVoltageV, 5.0);  // 1E: code / 256 x 20 - 5
  EXPECT_DOUBLE_EQ(s.supplyVoltageV, 3276 / 3276.8);
  EXPECT_FALSE(s.supplyOutputEnabled);
  EXPECT_FALSE(sim_instrument_state().analog[0].configured);

  // The ADF4106 takes over: R 1, N = 8 x B + A with prescaler 8/9.
  wire(kB + 4, {0x1F, 0x80, 0x0A});
  wire(kB + 3, {0x1F, 0x80, 0x12});
  wire(kB + 3, {0x00, 0x08, 0x05});  // B 8, A 1
  wire(kB + 3, {0x00, 0x00, 0x04});
  s = b();
  EXPECT_TRUE(s.pllAdf4106);
  EXPECT_EQ(s.pllR, 1u);
  EXPECT_EQ(s.pllN, 65u);
  wire(kB + 3, {0xDF, 0x80, 0x12});  // prescaler 64/65
  EXPECT_EQ(b().pllN, 8u * 64 + 1);

  // The potentiometers' read addresses answer the last word written.
  uint8_t answer[3] = {};
  TqkoSpiTransfer t{kB + 5, 3, 0, 1, answer};
  ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1RECV_C, &t), 0);
  EXPECT_EQ(Bytes(answer, answer + 3), (Bytes{0x04, 0x00, 0xB1}));  // buffer: first wire byte last
}

TEST_F(SimBoardsAnalog, LoopModesGainAndOutputs) {
  struct Row {
    const char* name;
    uint32_t revision;
    uint32_t control;
    bool adf4002Up;
    SimLoopMode mode;
    double lnaGainDb;
    uint32_t prescaler;
    uint32_t capacitor;
  };
  const Row rows[] = {
      {"mode 1: PLL chip up, 17 set", 2, 0x0FBD02, true, SimLoopMode::Open, 0, 1, 3},
      {"mode 2: 17 clear", 2, 0x0C3D02, true, SimLoopMode::Locked, 0, 1, 3},
      {"mode 3: 17 and 15 set, chips down", 2, 0x0FBC02, false, SimLoopMode::Locked, 0, 1, 3},
      {"mode 3 after the fast lock (15 clear), or 4: chips down", 2, 0x0F3C02, false, SimLoopMode::Locked, 0, 1, 3},
      {"LNA stages 1 and 3 on 1E, capacitor 1", 2, 0x0FED92, true, SimLoopMode::Open, 40, 1, 1},
      {"LNA stages 1 and 2 on 1C", 0, 0x0FFD32, true, SimLoopMode::Open, 60, 1, 0},
      {"1F /8 (bit 2), capacitor 3 on bit 23", 3, 0x0FFD06, true, SimLoopMode::Open, 0, 8, 3},
      {"1F /4 (bit 3)", 3, 0x8FFD0A, true, SimLoopMode::Open, 0, 4, 0},
      {"1F /2 (bits 2 and 3), outputs on", 3, 0xBFFD0E, true, SimLoopMode::Open, 0, 2, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim_boards_analog_set_revision(1, r.revision);
    wire(kB + 3, {0x1F, 0x80, 0x0A});
    wire(kB + 4, {0x1F, 0x80, static_cast<uint8_t>(r.adf4002Up ? 0x02 : 0x0A)});
    wire(kB + 0, {static_cast<uint8_t>(r.control >> 16), static_cast<uint8_t>(r.control >> 8),
                  static_cast<uint8_t>(r.control)});
    const SimAnalogState s = b();
    EXPECT_EQ(s.loopMode, r.mode);
    EXPECT_EQ(s.lnaGainDb, r.lnaGainDb);
    EXPECT_EQ(s.prescaler, r.prescaler);
    EXPECT_EQ(s.capacitorIndex, r.capacitor);
    EXPECT_EQ(s.supplyOutputEnabled, (r.control >> 20) & 1);
    EXPECT_EQ(s.statusOutputEnabled, (r.control >> 21) & 1);
  }
  // Locked with capacitor 3 (0.1 mF) and R2 code 4: 2.8284 / (2 pi R2 C).
  sim_boards_analog_set_revision(1, 2);
  wire(kB + 6, {0xB1, 0x00, 0x04});
  wire(kB + 0, {0x0C, 0x3D, 0x02});
  const double r2 = 4 * 250000.0 / 1024 + 50;
  EXPECT_NEAR(b().loopBandwidthHz, 2.8284 / (2 * 3.14159265358979323846 * r2 * 1e-4), 1e-9);

  // Tune output before 1F, held between the AD5262 limits once both are set.
  wire(kB + 7, {0xFF});  // 1E: 255 / 256 x 20 - 5 = 14.92 V
  EXPECT_NEAR(b().tuneVoltageV, 14.921875, 1e-9);
  wire(kB + 11, {0x00, 0xB8});  // positive limit code 184: (184 / 255 x 5 - 2.612) x 9
  wire(kB + 11, {0x01, 0x00});
  EXPECT_NEAR(b().tuneVoltageV, (184 / 255.0 * 5 - 2.612) * 9, 1e-9);
  // 1F: code x 1.194 x (1 + (R_TUNE + 4700) / 3300) / 256, R_TUNE from its AD5290.
  sim_boards_analog_set_revision(1, 3);
  wire(kB + 2, {0x32});
  wire(kB + 7, {0xC5});
  EXPECT_NEAR(b().tuneVoltageV, 197 * 1.194 * (1 + (150 + 50000 * 50 / 255.0 + 4700) / 3300) / 256, 1e-9);
}

}  // namespace
