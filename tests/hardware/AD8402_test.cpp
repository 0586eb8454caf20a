/*
 * Checks an AD8402 driver that sends two bytes, the wiper's channel and then its 8-bit code. Code
 * setters keep the low byte of their input, whereas resistance setters limit the computed code to
 * 255. Both paths cache channel and code as one word in the record, even if the send fails. Init
 * sends zero to both wipers, and the fixture clears those frames so that tests see their own
 * traffic.
 */
#include "hardware/AD8402.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x17;

class AD8402 : public chiptest::ChipTest {
 protected:
  AD8402Record chip{};
  void SetUp() override {
    ChipTest::SetUp();
    ASSERT_EQ(AD8402_init(&chip, kAddress, 1, 1000), 0);
    sim_tqko_clear_log();
  }
};

struct Row {
  const char* name;
  // Code and resistance setters share this signature, so input is a code or ohms depending on the
  // function.
  int (*set)(AD8402Record*, uint32_t);
  uint32_t input;
  uint8_t channel;
  uint8_t code;
};

TEST_F(AD8402, SettingToFrame) {
  const Row rows[] = {
      {"wiper 1 code 0x5A", AD8402_setValueWB1, 0x5A, 0, 0x5A},
      {"wiper 1 keeps the low byte", AD8402_setValueWB1, 0x1FF, 0, 0xFF},
      {"wiper 2 code 0x5A", AD8402_setValueWB2, 0x5A, 1, 0x5A},
      {"wiper 2 keeps the low byte", AD8402_setValueWB2, 0x301, 1, 0x01},
      // 1k end to end, 50 ohm wiper: (550 - 50) * 256 / 1000 = 128.
      {"wiper 1 550 ohm", AD8402_setResistanceWB1, 550, 0, 128},
      {"wiper 2 at the wiper resistance", AD8402_setResistanceWB2, 50, 1, 0},
      {"wiper 2 full scale", AD8402_setResistanceWB2, 1050, 1, 255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    EXPECT_EQ(row.set(&chip, row.input), 0);
    auto sends = sim_tqko_sends(kAddress);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes, (Bytes{row.channel, row.code}));
    SimPotFrame f = sim_decode_ad8402(sends[0].bytes);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.channel, row.channel);
    EXPECT_EQ(f.code, row.code);
    EXPECT_EQ(row.channel == 0 ? chip.wiper1 : chip.wiper2, f.word);
  }
}

TEST_F(AD8402, InitRegistersAndZeroesBothWipers) {
  // A separate record and address are used because SetUp has already cleared the frames of the
  // fixture's own init.
  AD8402Record loop{};
  ASSERT_EQ(AD8402_init(&loop, 0x27, 0, 1000), 0);
  EXPECT_STREQ(tqspi_getSlaveName(0x27), "AD8402 digital potentiometer");
  EXPECT_EQ(chiptest::wireSends(0x27), (std::vector<Bytes>{{0x00, 0x00}, {0x01, 0x00}}));
  EXPECT_EQ(loop.wiperResistance, 50u);
}

TEST_F(AD8402, ZeroEndToEndResistanceIsRefused) {
  AD8402Record unset{};
  EXPECT_EQ(AD8402_init(&unset, 0x27, 0, 0), -224);
  // Planted so that a write to the cache by the refused setter would be noticed.
  unset.wiper1 = 0x42;
  EXPECT_EQ(AD8402_setResistanceWB1(&unset, 100), -224);
  EXPECT_EQ(unset.wiper1, 0x42u);
  EXPECT_TRUE(sim_tqko_transfers().empty());
}

TEST_F(AD8402, FailedWritePrintsTheErrorBlockAndKeepsTheWord) {
  chiptest::failNextSend();
  int result = 0;
  std::string err = chiptest::capturedStderr([&] { result = AD8402_setValueWB2(&chip, 0x33); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - writing value failed for: AD8402\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 1\n\taddress: 23\n");
  // Channel 1 in bit 8 and code 0x33 make 0x133, kept although nothing was delivered.
  EXPECT_EQ(chip.wiper2, 0x133u);
}

TEST_F(AD8402, PrintInfo) {
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD8402_printInfo(&chip), 0); });
  EXPECT_EQ(out, "AD8402: " + chiptest::pointerText(&chip) +
                     "\n\tboard = 1\n\taddress = 23\n\tmaximum Resistance = 1000\n\n");
}

}  // namespace
