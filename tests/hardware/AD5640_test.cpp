/*
 * Checks one driver that serves two converters through the same record type, the variant being
 * chosen by AD5640_init or AD5660_init. The first sends two bytes with two mode bits above a
 * 14-bit code, the second three bytes with the mode above a 16-bit code. The setters afterwards
 * are shared and scale their input to the variant. The record's cached word links the calls: a
 * mode change reuses its code, and a new code resets its mode to normal.
 */
#include "hardware/AD5640.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x13;

// Init is left to the tests because it decides which of the two variants the record stands for.
class AD5640 : public chiptest::ChipTest {
 protected:
  AD5640Record chip{};
};

enum class Op { Value, Value16, OpMode };

struct Row {
  const char* name;
  Op op;
  uint32_t input;
  Bytes wire;
  uint32_t control;  // PD1 PD0
  uint32_t code;
};

// Runs the rows in order on a record that is already initialised, with the frame decoder of the
// matching variant. A failed ASSERT leaves this function, skipping the remaining rows but not the
// rest of the calling test.
void runRows(AD5640Record* chip, std::span<const Row> rows, SimDacFrame (*decode)(std::span<const uint8_t>)) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    int result = row.op == Op::Value     ? AD5640_setValue(chip, row.input)
                 : row.op == Op::Value16 ? AD5640_setValue16(chip, row.input)
                                         : AD5640_setOpMode(chip, row.input);
    EXPECT_EQ(result, 0);
    auto sends = sim_tqko_sends(kAddress);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].bytes, row.wire);
    EXPECT_EQ(sends[0].flags, uint32_t{TQKO_SPI_FLAG_CPOL_LOW});
    SimDacFrame f = decode(sends[0].bytes);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.control, row.control);
    EXPECT_EQ(f.code, row.code);
    // The cached word has to equal the decoded frame, as the next mode change is built from it.
    EXPECT_EQ(chip->word, f.word);
  }
}

TEST_F(AD5640, AD5640CodeToFrame) {
  ASSERT_EQ(AD5640_init(&chip, kAddress, 4), 0);
  // Rows run in order on one record.
  const Row rows[] = {
      {"code 8191", Op::Value, 8191, {0x1F, 0xFF}, 0, 8191},
      {"code 20000 is full scale", Op::Value, 20000, {0x3F, 0xFF}, 0, 16383},
      {"code 2^30 is full scale", Op::Value, 1u << 30, {0x3F, 0xFF}, 0, 16383},
      {"three-state keeps the code", Op::OpMode, 3, {0xFF, 0xFF}, 3, 16383},
      {"a new code ends power-down", Op::Value, 100, {0x00, 0x64}, 0, 100},
      {"1 kohm to ground", Op::OpMode, 1, {0x40, 0x64}, 1, 100},
      {"100 kohm to ground", Op::OpMode, 2, {0x80, 0x64}, 2, 100},
      {"mode 4 is normal", Op::OpMode, 4, {0x00, 0x64}, 0, 100},
      {"16-bit value is divided by 4", Op::Value16, 0xFFFF, {0x3F, 0xFF}, 0, 16383},
      {"16-bit value 400", Op::Value16, 400, {0x00, 0x64}, 0, 100},
  };
  runRows(&chip, rows, sim_decode_ad5640);
  EXPECT_EQ(AD5640_getValue(&chip), 100);
}

TEST_F(AD5640, AD5660CodeToFrame) {
  ASSERT_EQ(AD5660_init(&chip, kAddress, 4), 0);
  const Row rows[] = {
      {"code 16383", Op::Value, 16383, {0x00, 0xFF, 0xFC}, 0, 65532},
      {"code 20000 is full scale", Op::Value, 20000, {0x00, 0xFF, 0xFF}, 0, 65535},
      {"code 2^30 is full scale", Op::Value, 1u << 30, {0x00, 0xFF, 0xFF}, 0, 65535},
      {"three-state keeps the code", Op::OpMode, 3, {0x03, 0xFF, 0xFF}, 3, 65535},
      {"16-bit value as it is", Op::Value16, 0x1234, {0x00, 0x12, 0x34}, 0, 0x1234},
      {"100 kohm to ground", Op::OpMode, 2, {0x02, 0x12, 0x34}, 2, 0x1234},
      {"16-bit value above full scale", Op::Value16, 0x10000, {0x00, 0xFF, 0xFF}, 0, 65535},
  };
  runRows(&chip, rows, sim_decode_ad5660);
}

TEST_F(AD5640, InitRegistersAndWritesZero) {
  ASSERT_EQ(AD5640_init(&chip, kAddress, 4), 0);
  EXPECT_STREQ(tqspi_getSlaveName(kAddress), "AD5640 DAC");
  // A second record at its own address keeps the frames of the two variants apart in the log.
  AD5640Record wide{};
  ASSERT_EQ(AD5660_init(&wide, 0x14, 4), 0);
  EXPECT_STREQ(tqspi_getSlaveName(0x14), "(unknown)");
  EXPECT_EQ(chiptest::wireSends(kAddress), (std::vector<Bytes>{{0x00, 0x00}}));
  EXPECT_EQ(chiptest::wireSends(0x14), (std::vector<Bytes>{{0x00, 0x00, 0x00}}));
  sim_tqko_clear_log();
  ASSERT_EQ(AD5640_setValue(&chip, 5), 0);
  ASSERT_EQ(AD5640_reset(&chip), 0);
  EXPECT_EQ(chiptest::wireSends(kAddress), (std::vector<Bytes>{{0x00, 0x05}, {0x00, 0x00}}));
}

TEST_F(AD5640, FailedWritePrintsTheErrorBlockAndKeepsTheWord) {
  ASSERT_EQ(AD5660_init(&chip, kAddress, 4), 0);
  chiptest::failNextSend();
  int result = 0;
  std::string err = chiptest::capturedStderr([&] { result = AD5640_setValue(&chip, 7); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - writing value failed for: AD5640\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 4\n\taddress: 19\n");
  // The code is kept despite the failed send, and reads back in the 16-bit scale: 7 * 4 = 28.
  EXPECT_EQ(AD5640_getValue(&chip), 28);
}

TEST_F(AD5640, PrintInfoMasksTheModeBits) {
  ASSERT_EQ(AD5640_init(&chip, kAddress, 4), 0);
  AD5640_setValue(&chip, 0x2ABC);
  AD5640_setOpMode(&chip, 3);
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD5640_printInfo(&chip), 0); });
  EXPECT_EQ(out, "AD5640: " + chiptest::pointerText(&chip) + "\n\tboard = 4\n\taddress = 19\n\tvalue = 0x2ABC\n\n");
  // The mask depends on the variant: 0xABCD cut to 14 bits would print as 0x2BCD.
  ASSERT_EQ(AD5660_init(&chip, kAddress, 4), 0);
  AD5640_setValue16(&chip, 0xABCD);
  AD5640_setOpMode(&chip, 1);
  out = chiptest::capturedStdout([&] { AD5640_printInfo(&chip); });
  EXPECT_EQ(out, "AD5640: " + chiptest::pointerText(&chip) + "\n\tboard = 4\n\taddress = 19\n\tvalue = 0xABCD\n\n");
}

}  // namespace
