/*
 * Checks an AD5262 driver, whose setters take either a raw code or a resistance and send one
 * two-byte frame. Bit 8 of the frame selects the wiper and the low eight bits hold the code, so
 * code 7 on wiper 2 is 0x107. The record caches that whole word, while the value getters return
 * the code without the channel bit. Codes outside 0 to 255 become 255, negative ones included. The
 * fixture runs init before each test.
 */
#include "hardware/AD5262.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x2B;

class AD5262 : public chiptest::ChipTest {
 protected:
  AD5262Record chip{};
  // The log needs no clearing after init, since init sends nothing for this chip;
  // InitWritesNothing relies on seeing it untouched.
  void SetUp() override {
    ChipTest::SetUp();
    ASSERT_EQ(AD5262_init(&chip, kAddress, 1, 50000), 0);
  }
};

struct Row {
  const char* name;
  int (*set)(AD5262Record*, int32_t);
  int32_t code;
  uint32_t word;  // cached and sent
  uint32_t channel;
  uint32_t cachedCode;
};

TEST_F(AD5262, CodeToFrame) {
  const Row rows[] = {
      {"wiper 1 code 0", AD5262_setValueWB1, 0, 0x000, 0, 0},
      {"wiper 1 code 254", AD5262_setValueWB1, 254, 0x0FE, 0, 254},
      {"wiper 1 code 255", AD5262_setValueWB1, 255, 0x0FF, 0, 255},
      {"wiper 1 negative", AD5262_setValueWB1, -5, 0x0FF, 0, 255},
      {"wiper 1 above range", AD5262_setValueWB1, 300, 0x0FF, 0, 255},
      {"wiper 2 code 7", AD5262_setValueWB2, 7, 0x107, 1, 7},
      {"wiper 2 above range", AD5262_setValueWB2, 300, 0x1FF, 1, 255},
      {"wiper 2 negative", AD5262_setValueWB2, -1, 0x1FF, 1, 255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    EXPECT_EQ(row.set(&chip, row.code), 0);
    auto sends = sim_tqko_sends(kAddress);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes, (Bytes{static_cast<uint8_t>(row.word >> 8), static_cast<uint8_t>(row.word)}));
    SimPotFrame f = sim_decode_ad5262(sends[0].bytes);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.channel, row.channel);
    EXPECT_EQ(f.code, row.cachedCode);
    // The setter pointer tells which cache field and getter belong to the row, so one loop serves
    // both wipers.
    bool second = row.set == AD5262_setValueWB2;
    EXPECT_EQ(second ? chip.wiper2 : chip.wiper1, row.word);
    EXPECT_EQ(second ? AD5262_getValueWB2(&chip) : AD5262_getValueWB1(&chip), row.cachedCode);
  }
}

TEST_F(AD5262, InitWritesNothing) {
  EXPECT_TRUE(sim_tqko_transfers().empty());
  EXPECT_EQ(chip.wiperResistance, 60u);
  EXPECT_EQ(chip.wiper1, 0u);
  EXPECT_EQ(chip.wiper2, 0u);
}

TEST_F(AD5262, ResistanceSetters) {
  // 50k end to end, 60 ohm wiper: (25060 - 60) * 256 / 50000 = 128.
  EXPECT_EQ(AD5262_setResistanceWB1(&chip, 25060), 0);
  // 1000000 ohm is far beyond 50000, so the code stops at 255 and the frame is 0x01 0xFF.
  EXPECT_EQ(AD5262_setResistanceWB2(&chip, 1000000), 0);
  EXPECT_EQ(chiptest::wireSends(kAddress), (std::vector<Bytes>{{0x00, 0x80}, {0x01, 0xFF}}));

  AD5262Record unset{};
  EXPECT_EQ(AD5262_init(&unset, kAddress, 1, 0), -224);
  EXPECT_EQ(AD5262_setResistanceWB1(&unset, 1000), -224);
  EXPECT_EQ(AD5262_setResistanceWB2(&unset, 1000), -224);
  EXPECT_EQ(unset.wiper1, 0u);
  EXPECT_EQ(unset.wiper2, 0u);
  // The two frames are those of the successful setters above; the refused init and setters added
  // none.
  EXPECT_EQ(sim_tqko_transfers().size(), 2u);
}

TEST_F(AD5262, FailedWriteReturnsMinusOne) {
  chiptest::failNextSend();
  std::string err = chiptest::capturedStderr([&] { EXPECT_EQ(AD5262_setValueWB2(&chip, 9), -1); });
  EXPECT_EQ(err, "");  // this driver has no error block
  // The cache holds the requested word, channel bit plus 9, although the send failed.
  EXPECT_EQ(chip.wiper2, 0x109u);
}

TEST_F(AD5262, PrintInfo) {
  AD5262_setValueWB1(&chip, 0x12);
  AD5262_setValueWB2(&chip, 0x34);
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD5262_printInfo(&chip), 0); });
  // The printed values are the cached words, so wiper 2 shows 0x134 for code 0x34.
  EXPECT_EQ(out, "AD5262: " + chiptest::pointerText(&chip) +
                     "\n\tboard = 1\n\taddress = 43\n\tmaximum Resistance = 50000\n"
                     "\trdac value 1 = 0x012\n\trdac value 2 = 0x134\n\n");
}

}  // namespace
