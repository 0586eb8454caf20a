/*
 * Checks the AD9912 driver's bus frames, record state and text output on a simulated bus. Table
 * rows run one after another on the fixture's single record, and the last frame of each is also
 * decoded back into register address and value. That second check ties the raw bytes to their
 * meaning, so a mistake in the expected bytes does not pass unnoticed. Further tests cover refused
 * references, failed sends and the printed summary.
 */
#include "hardware/AD9912.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x22;
constexpr uint32_t kBoard = 3;

tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }

// Unlike a fixture that clears the log after init, this one leaves it alone, because
// InitWritesNothing inspects what init did to it.
class AD9912Test : public chiptest::ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    ASSERT_EQ(AD9912_init(&chip, kAddress, kBoard), 0);
  }
  AD9912Record chip{};
};

TEST_F(AD9912Test, InitWritesNothing) {
  EXPECT_TRUE(sim_tqko_log().empty());
  EXPECT_STREQ(tqspi_getSlaveName(kAddress), "AD9912");
  EXPECT_EQ(chip.power, 0xD0);
  EXPECT_EQ(chip.ftw.bits, 48u);
}

// The bytes in wire start with a 16-bit instruction: the register address in the low 13 bits and
// the transfer length above it. So 0x61AB is 0x6000 (streaming) plus 0x1AB, and 0x240C is 0x2000
// (two bytes) plus 0x40C.
struct Row {
  const char* name;
  std::function<int(AD9912Record&)> action;
  int result;
  std::vector<Bytes> wire;
  uint16_t address;  // decoded register of the last frame
  uint64_t value;    // and its data
};

TEST_F(AD9912Test, Frames) {
  const std::vector<Row> rows = {
      {"250 MHz from 1 GHz: 2^46, streaming from 0x1AB",
       [](AD9912Record& c) {
         // Setting the reference already writes a tuning word. The output frequency is still zero
         // at this point, hence the first frame of zeros.
         AD9912_setDDSIn(&c, hz(1'000'000'000));
         // 250 MHz / 1 GHz x 2^48 = 2^46, or 0x4000'0000'0000.
         return AD9912_setDDSOut(&c, hz(250'000'000));
       },
       0,
       {{0x61, 0xAB, 0, 0, 0, 0, 0, 0}, {0x61, 0xAB, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}},
       0x1AB,
       uint64_t{1} << 46},
      {"a raw word, most significant byte first",
       [](AD9912Record& c) { return AD9912_setFtw(&c, 0x123456789ABC); },
       0,
       {{0x61, 0xAB, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
       0x1AB,
       0x123456789ABC},
      {"a preset word applied",
       [](AD9912Record& c) {
         const tq_freq in = hz(1'000'000'000), out = hz(1);
         AD9912_presetDDSIn(&c, &in);
         AD9912_presetDDSOut(&c, &out);
         FtwRecord copy{};
         // Puts the word in the separate copy: 2^48 / 10^9 = 281,474.98, cut to 281,474 (0x44B82).
         // The presets and this calculation send nothing.
         AD9912_calculateFtw(&c, &copy);
         // With the record's own word cleared, the expected frame can come from nowhere but the
         // copy.
         c.ftw.ftw = 0;
         return AD9912_applyFtw(&c, &copy);
       },
       0,
       {{0x61, 0xAB, 0x00, 0x00, 0x00, 0x04, 0x4B, 0x82}},  // 281,474
       0x1AB,
       281'474},
      {"full-scale current: two bytes from 0x40C",
       [](AD9912Record& c) { return AD9912_setFsc(&c, 0x1FF); },
       0,
       {{0x24, 0x0C, 0x01, 0xFF}},
       0x40C,
       0x1FF},
      {"power down sets bit 1, power up clears bits 0-1",
       [](AD9912Record& c) {
         // Bit 0 is set beforehand to show the asymmetry: power down gives 0xD1 | 2 = 0xD3, and
         // power up then clears both low bits, leaving 0xD0 rather than the starting value.
         c.power = 0xD1;
         AD9912_powerDown(&c);
         return AD9912_powerUp(&c);
       },
       0,
       {{0x00, 0x10, 0xD3}, {0x00, 0x10, 0xD0}},
       0x010,
       0xD0},
      {"raw bytes keep the whole register address",
       [](AD9912Record& c) {
         AD9912_sendByte(&c, 0x13, 0x80);
         // 0x504 needs more than eight bits; its upper part must reach the first instruction byte,
         // giving 0x05, 0x04.
         return AD9912_sendByte(&c, 0x504, 0x01);
       },
       0,
       {{0x00, 0x13, 0x80}, {0x05, 0x04, 0x01}},
       0x504,
       0x01},
  };
  // There is no new init between rows, so the 1 GHz reference and the power byte carry over.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    EXPECT_EQ(row.action(chip), row.result);
    const std::vector<Bytes> sends = chiptest::wireSends(kAddress);
    EXPECT_EQ(sends, row.wire);
    // Guards the back() call below, which is undefined on an empty list. The mismatch has been
    // reported by then.
    if (sends.empty()) continue;
    const SimDdsFrame f = sim_decode_ad9912(sends.back());
    EXPECT_FALSE(f.read);
    EXPECT_EQ(f.address, row.address);
    EXPECT_EQ(f.value, row.value);
  }
  // Holds because the raw-byte row is the last in the table; a row added after it that sends
  // another raw byte would change these values.
  EXPECT_EQ(chip.regAddress, 0x504);
  EXPECT_EQ(chip.regData, 0x01);
}

TEST_F(AD9912Test, ZeroReferenceRefusedAndKept) {
  ASSERT_EQ(AD9912_setDDSIn(&chip, hz(900'000'000)), 0);
  sim_tqko_clear_log();
  // A reference is the divisor of the tuning word, so zero and negative values are turned away
  // before anything is stored or sent.
  EXPECT_EQ(AD9912_setDDSIn(&chip, hz(0)), -224);
  EXPECT_EQ(AD9912_setDDSIn(&chip, hz(-5)), -224);
  EXPECT_TRUE(sim_tqko_log().empty());
  EXPECT_EQ(chip.ftw.f_in.integer, 900'000'000);
}

TEST_F(AD9912Test, FailedWrites) {
  struct FailRow {
    std::function<int(AD9912Record&)> action;
    const char* step;
  };
  // The raw byte call reports its failure with the power-mode text, so the message alone does not
  // tell these two apart.
  const FailRow rows[] = {
      {[](AD9912Record& c) { return AD9912_setFtw(&c, 5); }, "writing FTW failed for"},
      {[](AD9912Record& c) { return AD9912_setFsc(&c, 5); }, "writing FSC failed for"},
      {[](AD9912Record& c) { return AD9912_powerDown(&c); }, "writing power mode failed for"},
      {[](AD9912Record& c) { return AD9912_sendByte(&c, 0x500, 1); }, "writing power mode failed for"},
  };
  for (const FailRow& row : rows) {
    SCOPED_TRACE(row.step);
    chiptest::failNextSend();
    int result = 0;
    const std::string err = chiptest::capturedStderr([&] { result = row.action(chip); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, std::string("ERROR - ") + row.step + ": AD9912\n\tIC: " + chiptest::pointerText(&chip) +
                       "\n\tboard: 3\n\taddress: 34\n");
  }
  // The setters store the value before sending it, and a failed send does not roll it back.
  EXPECT_EQ(chip.ftw.ftw, 5u);  // kept for the next write
  EXPECT_EQ(chip.fsc, 5u);
}

TEST_F(AD9912Test, PrintInfo) {
  // The expectation is inside the lambda because capturedStdout hands back the printed text, not
  // the driver's return code.
  const std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD9912_printInfo(&chip), 0); });
  EXPECT_EQ(out, "AD9912: " + chiptest::pointerText(&chip) + "\n\taddress = 34\n\tboard = 3\n\tpower = 0xD0\n" +
                     "\tFTW instance = " + chiptest::pointerText(&chip.ftw) + "\n\n");
}

}  // namespace
