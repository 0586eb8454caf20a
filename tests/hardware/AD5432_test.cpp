/*
 * Checks an AD5432 driver that packs a 10-bit code into a 16-bit frame, with a control nibble on
 * top and two zero bits below. A code above 1023 is dropped without a send, yet the call still
 * returns 0. The last word stays cached in the record and AD5432_getValue extracts the code from
 * it. The fixture leaves init's frames in the log because one test inspects them.
 */
#include "hardware/AD5432.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0xF5;

class AD5432 : public chiptest::ChipTest {
 protected:
  AD5432Record chip{};
  void SetUp() override {
    ChipTest::SetUp();
    ASSERT_EQ(AD5432_init(&chip, kAddress, 0), 0);
  }
};

struct Row {
  const char* name;
  uint32_t code;
  std::vector<Bytes> wire;  // empty: nothing sent
  uint16_t word;            // cached afterwards
};

TEST_F(AD5432, CodeToFrame) {
  // Rows run in order on one record.
  const Row rows[] = {
      {"code 1023", 1023, {{0x1F, 0xFC}}, 0x1FFC},
      {"code 1024 is ignored", 1024, {}, 0x1FFC},
      {"a negative code is ignored", static_cast<uint32_t>(-1), {}, 0x1FFC},
      {"code 1", 1, {{0x10, 0x04}}, 0x1004},
      {"code 512", 512, {{0x18, 0x00}}, 0x1800},
      {"code 0", 0, {{0x10, 0x00}}, 0x1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    EXPECT_EQ(AD5432_setValue(&chip, row.code), 0);
    EXPECT_EQ(chiptest::wireSends(kAddress), row.wire);
    // For an ignored code the log is empty and this loop does not run; the wire comparison above
    // covers that case.
    for (const SimTqkoEvent& e : sim_tqko_sends(kAddress)) {
      SimDacFrame f = sim_decode_ad5432(e.bytes);
      EXPECT_EQ(f.control, 1);
      EXPECT_EQ(f.code, row.code);
      EXPECT_EQ(e.flags, uint32_t{TQKO_SPI_FLAG_CPOL_LOW});
    }
    EXPECT_EQ(chip.word, row.word);
    EXPECT_EQ(AD5432_getValue(&chip), (row.word >> 2) & 0x3FFu);
  }
}

TEST_F(AD5432, InitResetsThenLoadsZero) {
  EXPECT_EQ(chiptest::wireSends(kAddress), (std::vector<Bytes>{{0x90, 0x00}, {0x10, 0x00}}));
  EXPECT_EQ(sim_decode_ad5432(sim_tqko_sends(kAddress)[0].bytes).control, 9);
}

TEST_F(AD5432, FailedWritePrintsTheErrorBlockAndKeepsTheWord) {
  chiptest::failNextSend();
  int result = 0;
  std::string err = chiptest::capturedStderr([&] { result = AD5432_setValue(&chip, 3); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - writing value failed for: AD5432\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 0\n\taddress: 245\n");
  EXPECT_EQ(AD5432_getValue(&chip), 3u);
}

TEST_F(AD5432, PrintInfo) {
  AD5432_setValue(&chip, 1023);
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD5432_printInfo(&chip), 0); });
  // The value is printed as it sits in the word, control nibble removed but not shifted down, so
  // 1023 appears as 0xFFC.
  EXPECT_EQ(out, "AD5432: " + chiptest::pointerText(&chip) + "\n\tboard = 0\n\taddress = 245\n\tvalue = 0xFFC\n\n");
}

}  // namespace
