/*
 * Checks the ADF4153 driver, a fractional PLL where RF = REF x (1 + D) / R x (INT + FRAC / MOD).
 * Table rows start from a fresh init at 900 MHz from 100 MHz, run one action and compare raw
 * registers, decoded fields and the record with each other. A frequency change sends the R, N and
 * control registers in that order. Out-of-range requests are clamped instead of refused, so the
 * rows expect a return code of 0. Separate tests cover rounding, the search for neighbouring
 * references, debug output, failed sends and the printed summary.
 */
#include "hardware/ADF4153.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x23;
constexpr uint32_t kBoard = 2;

// The fraction counts in units of 2^-64 Hz, so 2^63 is half a hertz.
tq_freq hz(int64_t integer, uint64_t fraction = 0) { return tq_freq{integer, fraction}; }

class ADF4153Test : public chiptest::ChipTest {};

// The field order matters, as the table and the check against the record fill it by position.
struct Decoded {
  uint32_t D, R, INT, FRAC, MOD;  // from the last control, R and N registers on the wire
  bool operator==(const Decoded&) const = default;
};

struct Row {
  const char* name;
  std::function<int(ADF4153Record&)> action;  // after ADF4153_init
  std::vector<Bytes> wire;
  Decoded decoded;
};

// MOD travels in the R register and FRAC in the N register, so a fraction is complete only once
// both have been seen. Repeated registers overwrite earlier ones, and init's second R register
// leaves the same dividers.
Decoded decode(const std::vector<Bytes>& sends) {
  Decoded d{};
  for (const Bytes& b : sends) {
    const SimAdf4153Frame f = sim_decode_adf4153(b);
    EXPECT_TRUE(f.ok);
    if (f.reg == SimAdf4153Register::Control) d.D = f.doubler;
    if (f.reg == SimAdf4153Register::R) {
      d.R = f.r;
      d.MOD = f.mod;
    }
    if (f.reg == SimAdf4153Register::N) {
      d.INT = f.intValue;
      d.FRAC = f.frac;
    }
  }
  return d;
}

TEST_F(ADF4153Test, Frames) {
  const std::vector<Row> rows = {
      {"init: 900 MHz from 100 MHz, R 10, INT 90, FRAC 0, MOD 2, MUXOUT 1",
       nullptr,
       {{0x00, 0x00, 0x00},   // noise register 0
        {0x00, 0x03, 0xC7},   // noise register
        {0x00, 0x13, 0x86},   // control, counter reset
        {0x02, 0x80, 0x09},   // R register
        {0x16, 0x80, 0x00},   // N register
        {0x00, 0x13, 0x82},   // control
        {0x12, 0x80, 0x09}},  // MUXOUT 1
       {0, 10, 90, 0, 2}},
      {"905.5 MHz: remainder 0.55 = 11/20",
       [](ADF4153Record& c) { return ADF4153_setPLLRf(&c, hz(905'500'000)); },
       {{0x12, 0x80, 0x51}, {0x16, 0x80, 0x2C}, {0x00, 0x13, 0x82}},
       {0, 10, 90, 11, 20}},
      {"frequencies are rounded to whole hertz: 905,499,999.5 Hz is 905.5 MHz",
       [](ADF4153Record& c) { return ADF4153_setPLLRf(&c, hz(905'499'999, uint64_t{1} << 63)); },
       {{0x12, 0x80, 0x51}, {0x16, 0x80, 0x2C}, {0x00, 0x13, 0x82}},
       {0, 10, 90, 11, 20}},
      {"600 MHz from 1 MHz: doubler on, R 1, INT 300",
       [](ADF4153Record& c) {
         ADF4153_setPLLRef(&c, hz(1'000'000));
         sim_tqko_clear_log();
         // With the doubler the comparison frequency is 2 MHz and INT is 300. At 1 MHz INT would
         // be 600, past the limit of 511. The doubler is bit 11 of the control register: 0x1382
         // becomes 0x1B82.
         return ADF4153_setPLLRf(&c, hz(600'000'000));
       },
       {{0x10, 0x40, 0x09}, {0x4B, 0x00, 0x00}, {0x00, 0x1B, 0x82}},
       {1, 1, 300, 0, 2}},
      {"reference 0 Hz becomes 1 Hz: INT clamped to 511, FRAC/MOD to 4094/4095",
       [](ADF4153Record& c) { return ADF4153_setPLLRef(&c, hz(0)); },
       {{0x10, 0x7F, 0xFD}, {0x7F, 0xFF, 0xF8}, {0x00, 0x1B, 0x82}},
       {1, 1, 511, 4094, 4095}},
      {"305 MHz is below INT 31: the negative FRAC becomes 0",
       [](ADF4153Record& c) { return ADF4153_setPLLRf(&c, hz(305'000'000)); },
       {{0x12, 0x80, 0x09}, {0x07, 0xC0, 0x00}, {0x00, 0x13, 0x82}},
       {0, 10, 31, 0, 2}},
      {"power down, up, phase-detector polarity",
       [](ADF4153Record& c) {
         // Power-down is bit 4 of the control register and polarity bit 6. Neither touches a
         // divider, so the decoded fields stay zero.
         ADF4153_powerDown(&c);
         ADF4153_powerUp(&c);
         return ADF4153_setPDPolarity(&c, 1);
       },
       {{0x00, 0x13, 0x92}, {0x00, 0x13, 0x82}, {0x00, 0x13, 0xC2}},
       {0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ADF4153Record chip{};
    ASSERT_EQ(ADF4153_init(&chip, kAddress, kBoard), 0);
    if (row.action) {
      sim_tqko_clear_log();
      EXPECT_EQ(row.action(chip), 0);
    }
    const std::vector<Bytes> sends = chiptest::wireSends(kAddress);
    EXPECT_EQ(sends, row.wire);
    EXPECT_EQ(decode(sends), row.decoded);
    // A MOD of zero means the row sent no R register, so there is nothing to compare with the
    // record.
    if (row.decoded.MOD != 0) {
      // The extra parentheses keep the macro from splitting the braced list at its commas.
      EXPECT_EQ((Decoded{chip.D, chip.R, chip.INT, chip.FRAC, chip.MOD}), row.decoded);
    }
  }
}

TEST_F(ADF4153Test, RoundingLeavesTheRecordsFrequencies) {
  ADF4153Record chip{};
  ASSERT_EQ(ADF4153_init(&chip, kAddress, kBoard), 0);
  ASSERT_EQ(ADF4153_setPLLRf(&chip, hz(905'499'999, uint64_t{1} << 63)), 0);
  // The divider calculation rounds its own values; the requested frequency stays in the record
  // with its half hertz.
  EXPECT_EQ(chip.f_rf.integer, 905'499'999);
  EXPECT_EQ(chip.f_rf.fraction, uint64_t{1} << 63);
  // A reference below 1 Hz, unlike the RF above, is replaced in the record itself.
  ASSERT_EQ(ADF4153_setPLLRef(&chip, hz(-3)), 0);
  EXPECT_EQ(chip.f_ref.integer, 1);
  EXPECT_EQ(chip.f_ref.fraction, 0u);
  EXPECT_EQ(ADF4153_getPLLRef(&chip), &chip.f_ref);
}

TEST_F(ADF4153Test, ActualAndNeighbouringReferences) {
  ADF4153Record chip{};
  ASSERT_EQ(ADF4153_init(&chip, kAddress, kBoard), 0);
  ASSERT_EQ(ADF4153_setPLLRf(&chip, hz(905'500'000)), 0);
  tq_freq actual{};
  // The dividers are turned round: 905.5 MHz x 10 x 20 / (90 x 20 + 11) = 181.1e9 / 1811, exactly
  // 100 MHz.
  ASSERT_EQ(ADF4153_getActualFref(&chip, &actual), 0);
  EXPECT_EQ(actual.integer, 100'000'000);
  EXPECT_EQ(actual.fraction, 0u);

  // Below 100 MHz: 90 + 2249/4089, the neighbour of 90 + 11/20 among the
  // fractions with MOD up to 4095 (reference 9055e6 * MOD / (90 MOD + FRAC)).
  // Above it the comparison frequency passes 10 MHz at 100,000,010 Hz and R
  // becomes 11: 99 + 752/1243 comes before 90 + 2250/4091 (100,000,013.5 Hz).
  sim_tqko_clear_log();
  // A copy taken before the search, which tries other references and must leave the record's
  // settings as they were.
  const ADF4153Record before = chip;
  tq_freq lower{}, upper{};
  ASSERT_EQ(ADF4153_getNextFref(&chip, &lower, &upper), 0);
  // About 13.5 Hz below 100 MHz. A slightly larger fraction means a slightly lower reference for
  // the same RF.
  EXPECT_NEAR(tqfreq2double(&lower, nullptr), 9055e6 * 4089 / 370259, 1e-6);
  // About 12.1 Hz above 100 MHz. The factor is 905.5 MHz x 11, because R has changed.
  EXPECT_NEAR(tqfreq2double(&upper, nullptr), 9960.5e6 * 1243 / 123809, 1e-6);
  EXPECT_TRUE(sim_tqko_log().empty());
  EXPECT_EQ(chip.FRAC, before.FRAC);
  EXPECT_EQ(chip.f_ref.integer, before.f_ref.integer);
  // Both outputs are optional.
  EXPECT_EQ(ADF4153_getNextFref(&chip, nullptr, nullptr), 0);

  // Dividers never calculated: no divisor.
  ADF4153Record blank{};
  tq_freq untouched{7, 0};
  // INT, FRAC and MOD are all zero, so INT x MOD + FRAC is too. The call fails before writing its
  // output, which keeps the 7.
  EXPECT_EQ(ADF4153_getActualFref(&blank, &untouched), -224);
  EXPECT_EQ(untouched.integer, 7);
}

TEST_F(ADF4153Test, MuxDebugLineAndSettingsPrint) {
  ADF4153Record chip{};
  ASSERT_EQ(ADF4153_init(&chip, kAddress, kBoard), 0);
  sim_tqko_clear_log();
  // Debug output is a global switch; it is turned off before the checks so that later tests print
  // nothing extra.
  tqdebug_enable();
  const std::string out = chiptest::capturedStdout([&] {
    EXPECT_EQ(ADF4153_setMux(&chip, 6), 0);
    EXPECT_EQ(ADF4153_setPLLRf(&chip, hz(905'500'000)), 0);
  });
  tqdebug_disable();
  EXPECT_EQ(out,
            "ADF4153_setMux( 6 )\n"
            "RF = (REF * (1 + D) / R) * (INT + (FRAC / MOD))\n"
            "905500000 = (100000000 * (1 + 0) / 10) * (90 + (11 / 20))\n");
  // MUXOUT is part of the R register (bits 20 and up), so the first frame after the clear is the
  // one from ADF4153_setMux.
  const SimAdf4153Frame r = sim_decode_adf4153(chiptest::wireSends(kAddress).front());
  EXPECT_EQ(r.reg, SimAdf4153Register::R);
  EXPECT_EQ(r.muxout, 6u);
}

TEST_F(ADF4153Test, FailedWriteHasNoErrorBlock) {
  ADF4153Record chip{};
  ASSERT_EQ(ADF4153_init(&chip, kAddress, kBoard), 0);
  sim_tqko_clear_log();
  chiptest::failNextSend();
  int result = 0;
  const std::string err = chiptest::capturedStderr([&] { result = ADF4153_setPLLRf(&chip, hz(905'500'000)); });
  EXPECT_EQ(result, -1);
  // The failure shows in the return code alone; this driver prints nothing to stderr.
  EXPECT_EQ(err, "");
  // The failing send was the R register, the first of three. The setter carries on, so the chip
  // can end up with a new FRAC beside its old MOD.
  EXPECT_EQ(chiptest::wireSends(kAddress).size(), 2u);  // N and control still written
}

TEST_F(ADF4153Test, PrintInfo) {
  ADF4153Record chip{};
  ASSERT_EQ(ADF4153_init(&chip, kAddress, kBoard), 0);
  chip.f_ref.fraction = 5;
  const std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(ADF4153_printInfo(&chip), 0); });
  // The registers are the final images of init: r_reg already has MUXOUT 1 in it, and ctrl_reg no
  // longer has the counter reset.
  EXPECT_EQ(out, "ADF4153: " + chiptest::pointerText(&chip) +
                     "\n\tboard = 2\n\taddress = 35\n\tf_ref = 100000000.5 [Hz]\n\tf_rf = 900000000.0 [Hz]\n"
                     "\tINT = 90\tFRAC = 0\tMOD = 2\tD = 0\tR = 10\n"
                     "\tr_reg = 0x128009\n\tn_reg = 0x168000\n\tctrl_reg = 0x1382\n\tnoise_reg = 0x3C7\n");
}

}  // namespace
