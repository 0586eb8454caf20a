/*
 * Checks an AD5290 driver that sends a single code byte and can turn that code back into ohms.
 * Setting by resistance subtracts three wiper resistances, 150 ohm here, and scales by 255 over
 * the end-to-end value. Reading back does the reverse from the cached code, so the result can
 * differ slightly from the request. The fixture's init already sends a setting, which is cleared
 * from the log before a test begins.
 */
#include "hardware/AD5290.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x27;

class AD5290 : public chiptest::ChipTest {
 protected:
  AD5290Record chip{};
  void SetUp() override {
    ChipTest::SetUp();
    ASSERT_EQ(AD5290_init(&chip, kAddress, 2, 10000), 0);
    sim_tqko_clear_log();
  }
};

struct Row {
  const char* name;
  bool byOhms;
  // 64 bits wide so that one column can carry unsigned 32-bit ohms as well as negative codes.
  int64_t input;  // ohms or code
  uint8_t code;
  uint32_t resistance;  // AD5290_getResistanceWB afterwards
};

TEST_F(AD5290, SettingToFrame) {
  const Row rows[] = {
      {"120 ohm is below three wipers", true, 120, 0, 150},
      {"three wipers", true, 150, 0, 150},
      {"10k", true, 10000, 251, 9993},
      {"just below full scale", true, 10049, 252, 10032},
      {"end to end plus wiper", true, 10050, 255, 10150},
      {"code 128", false, 128, 128, 5169},
      {"code 255", false, 255, 255, 10150},
      {"code 300", false, 300, 255, 10150},
      {"code -1", false, -1, 255, 10150},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    int result = row.byOhms ? AD5290_setResistanceWB(&chip, static_cast<uint32_t>(row.input))
                            : AD5290_setValueWB(&chip, static_cast<int32_t>(row.input));
    EXPECT_EQ(result, 0);
    auto sends = sim_tqko_sends(kAddress);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes, Bytes{row.code});
    EXPECT_EQ(sim_decode_ad5290(sends[0].bytes).code, row.code);
    EXPECT_EQ(chip.code, row.code);
    EXPECT_EQ(AD5290_getResistanceWB(&chip), row.resistance);
  }
}

TEST_F(AD5290, InitSets10kOhm) {
  AD5290Record tune{};
  ASSERT_EQ(AD5290_init(&tune, 0x22, 2, 50000), 0);
  // (10000 - 150) * 255 / 50000 = 50.
  EXPECT_EQ(chiptest::wireSends(0x22), (std::vector<Bytes>{{50}}));
  EXPECT_EQ(tune.wiperResistance, 50u);
}

TEST_F(AD5290, ZeroEndToEndResistanceIsRefused) {
  AD5290Record unset{};
  EXPECT_EQ(AD5290_init(&unset, 0x22, 2, 0), -224);
  // The planted code shows that a refused setting leaves the cache alone.
  unset.code = 7;
  EXPECT_EQ(AD5290_setResistanceWB(&unset, 1000), -224);
  EXPECT_EQ(unset.code, 7);
  EXPECT_TRUE(sim_tqko_transfers().empty());
}

TEST_F(AD5290, FailedWriteReturnsMinusOne) {
  chiptest::failNextSend();
  std::string err = chiptest::capturedStderr([&] { EXPECT_EQ(AD5290_setValueWB(&chip, 9), -1); });
  EXPECT_EQ(err, "");  // this driver has no error block
  EXPECT_EQ(chip.code, 9);
}

TEST_F(AD5290, PrintInfo) {
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD5290_printInfo(&chip), 0); });
  // The 251 comes from the 10000 ohm setting that init made in SetUp.
  EXPECT_EQ(out, "AD5290: " + chiptest::pointerText(&chip) +
                     "\n\tboard = 2\n\taddress = 39\n\tmaximum Resistance = 10000\n\tDAC value = 251\n\n");
}

}  // namespace
