/*
 * Checks an AD5235 driver by setting a wiper in ohms and reading back the bytes that the simulated
 * bus logged. A setting becomes the code (R - wiperResistance) * 1024 / end-to-end resistance, cut
 * to a whole number and held within 0 to 1023. The code travels in a three-byte frame of command
 * 0xB, wiper index and 16 data bits, which is also cached in the record. The bus log is shared
 * state, so a test that counts frames has to clear whatever init sent before it acts.
 */
#include "hardware/AD5235.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kRead = 0x25;
constexpr uint32_t kWrite = 0x26;

class AD5235 : public chiptest::ChipTest {
 protected:
  AD5235Record chip{};
  void initWith(uint32_t resistance) {
    ASSERT_EQ(AD5235_init(&chip, kRead, kWrite, 3, resistance), 0);
    // Init sends one frame for each wiper; without this clear the row test would find three sends
    // instead of one.
    sim_tqko_clear_log();
  }
};

struct Row {
  const char* name;
  uint32_t resistance;
  int wiper;
  uint32_t ohms;
  uint16_t code;
  Bytes wire;
};

TEST_F(AD5235, ResistanceToFrame) {
  const Row rows[] = {
      {"1023 ohm of 10k", 10000, 1, 1023, 99, {0xB0, 0x00, 0x63}},
      {"at the wiper resistance", 10000, 1, 50, 0, {0xB0, 0x00, 0x00}},
      {"below the wiper resistance", 10000, 1, 0, 0, {0xB0, 0x00, 0x00}},
      {"one step above the wiper", 10000, 1, 60, 1, {0xB0, 0x00, 0x01}},
      {"just below full scale", 10000, 1, 10049, 1023, {0xB0, 0x03, 0xFF}},
      {"end to end plus wiper", 10000, 1, 10050, 1023, {0xB0, 0x03, 0xFF}},
      {"far above", 10000, 1, 0xFFFFFFFF, 1023, {0xB0, 0x03, 0xFF}},
      {"wiper 2 half way", 10000, 2, 5050, 512, {0xB1, 0x02, 0x00}},
      {"wiper 2 on 250k", 250000, 2, 25050, 102, {0xB1, 0x00, 0x66}},
      // (R - W) * 1024 needs more than 32 bits here.
      {"10 Mohm half way", 10000000, 1, 5000050, 512, {0xB0, 0x02, 0x00}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    initWith(row.resistance);
    int result = row.wiper == 1 ? AD5235_setResistanceWB1(&chip, row.ohms) : AD5235_setResistanceWB2(&chip, row.ohms);
    EXPECT_EQ(result, 0);
    auto sends = sim_tqko_sends(kWrite);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes, row.wire);
    EXPECT_EQ(sends[0].flags, 0u);
    SimAd5235Frame f = sim_decode_ad5235(sends[0].bytes);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.command, 0xB);
    EXPECT_EQ(f.rdac, row.wiper - 1);
    EXPECT_EQ(f.code, row.code);
    EXPECT_EQ(row.wiper == 1 ? chip.rdac1 : chip.rdac2, f.word);
    EXPECT_TRUE(sim_tqko_sends(kRead).empty());
  }
}

// Calls init directly because initWith would clear the two frames that are checked here.
TEST_F(AD5235, InitSetsBothWipersTo1023Ohm) {
  ASSERT_EQ(AD5235_init(&chip, kRead, kWrite, 3, 10000), 0);
  EXPECT_EQ(chiptest::wireSends(kWrite), (std::vector<Bytes>{{0xB0, 0x00, 0x63}, {0xB1, 0x00, 0x63}}));
  EXPECT_EQ(chip.wiperResistance, 50u);
  EXPECT_EQ(chip.tolerance, 0u);
  EXPECT_EQ(AD5235_getMaxResistance(&chip), 10000u);
  EXPECT_EQ(AD5235_getMinResistance(&chip), 50u);
}

TEST_F(AD5235, FailedWritePrintsTheErrorBlockAndKeepsTheWord) {
  initWith(10000);
  chiptest::failNextSend();
  int result = 0;
  std::string err = chiptest::capturedStderr([&] { result = AD5235_setResistanceWB2(&chip, 5050); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - writing value failed for: AD5235\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 3\n\taddress (Read): 37\n\taddress (Write): 38\n");
  // The word is cached even though the send failed: 5000 * 1024 / 10000 = 512 = 0x200, behind 0xB1
  // for wiper 2.
  EXPECT_EQ(chip.rdac2, 0xB10200u);
  EXPECT_TRUE(sim_tqko_sends(kWrite).empty());
}

TEST_F(AD5235, ZeroEndToEndResistanceIsRefused) {
  EXPECT_EQ(AD5235_init(&chip, kRead, kWrite, 3, 0), -224);
  // A recognisable word is planted so that a refused call which still touched the cache would
  // show.
  chip.rdac1 = 0xB00063;
  EXPECT_EQ(AD5235_setResistanceWB1(&chip, 5000), -224);
  EXPECT_EQ(chip.rdac1, 0xB00063u);
  EXPECT_TRUE(sim_tqko_transfers().empty());
}

TEST_F(AD5235, PrintInfo) {
  initWith(25000);
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD5235_printInfo(&chip), 0); });
  EXPECT_EQ(out, "AD5235: " + chiptest::pointerText(&chip) +
                     "\n\tboard = 3\n\taddress (Read) = 37\n\taddress (Write) = 38\n"
                     "\tmaximum Resistance = 25000\n\ttolerance [Promille]=   0\n\n");
}

}  // namespace
