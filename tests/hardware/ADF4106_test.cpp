/*
 * Checks the ADF4106 driver, whose N divider is made of a prescaler P and two counters as N = B x
 * P + A. Each case starts from a fresh init, runs one action and compares the raw latches, then
 * decodes them to confirm the dividers they stand for. Changing a frequency or divider sends three
 * latches, N, R and function, because the prescaler lives in the function latch. The remaining
 * tests look at the record after a search, at a failed send and at the printed summary.
 */
#include "hardware/ADF4106.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x14;
constexpr uint32_t kBoard = 1;

tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }

class ADF4106Test : public chiptest::ChipTest {};

// Collects what the chip would hold after the last frame. The prescaler is the latch's 2-bit code,
// not the factor: codes 0 to 3 stand for 8, 16, 32 and 64.
struct Decoded {
  uint32_t R, A, B, prescaler;  // from the last R, A/B and function latches on the wire
  // EXPECT_EQ needs this to compare whole values.
  bool operator==(const Decoded&) const = default;
};

struct Row {
  const char* name;
  std::function<int(ADF4106Record&)> action;  // after ADF4106_init
  int result;
  std::vector<Bytes> wire;
  // A field stays zero when its latch is not sent; for the prescaler, zero is also the valid code
  // for 8.
  Decoded decoded;
};

// Later latches overwrite earlier ones, so the result reflects the final state.
Decoded decode(const std::vector<Bytes>& sends) {
  Decoded d{};
  for (const Bytes& b : sends) {
    const SimAdf4106Frame f = sim_decode_adf4106(b);
    // Must be an EXPECT, since ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(f.ok);
    if (f.latch == SimAdf4xxxLatch::RCounter) d.R = f.r;
    if (f.latch == SimAdf4xxxLatch::NCounter) {
      d.A = f.a;
      d.B = f.b;
    }
    if (f.latch == SimAdf4xxxLatch::Function) d.prescaler = f.prescaler;
  }
  return d;
}

TEST_F(ADF4106Test, Frames) {
  const std::vector<Row> rows = {
      {"init: function latch with counter reset, R, A/B, then without reset",
       nullptr,
       0,
       {{0x1F, 0x80, 0x06}, {0x00, 0x00, 0x04}, {0x00, 0x04, 0x01}, {0x1F, 0x80, 0x02}},
       {1, 0, 4, 0}},
      {"1 GHz from 10 MHz: prescaler 8, R 1, N 100 = 12 x 8 + 4",
       [](ADF4106Record& c) { return ADF4106_setPLLRef(&c, hz(10'000'000)); },
       0,
       {{0x00, 0x0C, 0x11}, {0x00, 0x00, 0x04}, {0x1F, 0x80, 0x02}},
       {1, 4, 12, 0}},
      {"3 GHz from 10 MHz: prescaler 16 (375 MHz after 8 is too high), N 300 = 18 x 16 + 12",
       [](ADF4106Record& c) {
         ADF4106_setPLLRef(&c, hz(10'000'000));
         sim_tqko_clear_log();
         // 3 GHz / 16 = 187.5 MHz is low enough. Prescaler code 1 goes to bits 22-23, turning the
         // top byte of the function latch from 0x1F into 0x5F.
         return ADF4106_setPLLRf(&c, hz(3'000'000'000));
       },
       0,
       {{0x00, 0x12, 0x31}, {0x00, 0x00, 0x04}, {0x5F, 0x80, 0x02}},
       {1, 12, 18, 1}},
      {"B below 4 at first: R and N doubled until B fits",
       [](ADF4106Record& c) {
         ADF4106_setPLLRef(&c, hz(10'000'000));
         sim_tqko_clear_log();
         // Doubling R along with N keeps the output frequency and halves the comparison frequency
         // from 10 to 5 MHz.
         return ADF4106_setPLLRf(&c, hz(250'000'000));  // N 25: B 3, A 1; then 50: B 6, A 2
       },
       0,
       {{0x00, 0x06, 0x09}, {0x00, 0x00, 0x08}, {0x1F, 0x80, 0x02}},
       {2, 2, 6, 0}},
      {"nothing fits (R would exceed 16,382): the previous dividers stay",
       [](ADF4106Record& c) { return ADF4106_setPLLRf(&c, hz(1'000'000'007)); },
       0,
       {{0x00, 0x04, 0x01}, {0x00, 0x00, 0x04}, {0x1F, 0x80, 0x02}},
       {1, 0, 4, 0}},
      {"manual R 2, N 1000: prescaler 64, B 15, A 40",
       [](ADF4106Record& c) { return ADF4106_setManualRNConfig(&c, 2, 1000); },
       0,
       {{0x00, 0x0F, 0xA1}, {0x00, 0x00, 0x08}, {0xDF, 0x80, 0x02}},
       {2, 40, 15, 3}},
      {"manual N beyond B 8191: A kept to its 6 bits, bit 21 (charge-pump gain) untouched",
       [](ADF4106Record& c) { return ADF4106_setManualRNConfig(&c, 1, 8191 * 64 + (1 << 19) + 5); },
       0,
       {{0x1F, 0xFF, 0x15}, {0x00, 0x00, 0x04}, {0xDF, 0x80, 0x02}},
       {1, 5, 8191, 3}},
      {"N divider with prescaler 32, R divider",
       [](ADF4106Record& c) {
         // The arguments are A, B and the prescaler as a factor: 32 becomes code 2, so the
         // function latch starts with 0x9F.
         ADF4106_setNDivider(&c, 5, 20, 32);
         // Changing R alone also sends the other two latches again, unchanged.
         return ADF4106_setRDivider(&c, 7);
       },
       0,
       {{0x00, 0x14, 0x15},
        {0x00, 0x00, 0x04},
        {0x9F, 0x80, 0x02},
        {0x00, 0x14, 0x15},
        {0x00, 0x00, 0x1C},
        {0x9F, 0x80, 0x02}},
       {7, 5, 20, 2}},
      {"charge-pump pin three-state and back, polarity, MUXOUT",
       [](ADF4106Record& c) {
         // Sets bit 8 of the function latch; the next call clears it. Polarity is bit 7 and MUXOUT
         // starts at bit 4, so 2 adds 0x20.
         ADF4106_setCpPinThreeState(&c);
         ADF4106_setCpPinOutput(&c);
         ADF4106_setCPPolarity(&c, 1);
         return ADF4106_setMUX(&c, 2);
       },
       0,
       {{0x1F, 0x81, 0x02}, {0x1F, 0x80, 0x02}, {0x1F, 0x80, 0x82}, {0x1F, 0x80, 0xA2}},
       {0, 0, 0, 0}},
      {"zero RF refused", [](ADF4106Record& c) { return ADF4106_setPLLRf(&c, hz(0)); }, -224, {}, {}},
      {"negative reference refused", [](ADF4106Record& c) { return ADF4106_setPLLRef(&c, hz(-1)); }, -224, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ADF4106Record chip{};
    ASSERT_EQ(ADF4106_init(&chip, kAddress, kBoard), 0);
    // The init row has no action and must keep the log as init left it.
    if (row.action) {
      sim_tqko_clear_log();
      EXPECT_EQ(row.action(chip), row.result);
    }
    const std::vector<Bytes> sends = chiptest::wireSends(kAddress);
    EXPECT_EQ(sends, row.wire);
    EXPECT_EQ(decode(sends), row.decoded);
    EXPECT_LT(chip.funcLatch, 1u << 24);  // no field spills past the 24-bit latch
  }
}

TEST_F(ADF4106Test, RecordKeepsTheSearchResult) {
  ADF4106Record chip{};
  ASSERT_EQ(ADF4106_init(&chip, kAddress, kBoard), 0);
  EXPECT_EQ(chip.prescaler, 8u);  // as init leaves it; the latch reads code 0
  ASSERT_EQ(ADF4106_setPLLRf(&chip, hz(3'000'000'000)), 0);  // from 1 GHz: R 1, N 3
  // Prescaler 16; N 3 doubled until B = N / 16 passes 3: N 96 (B 6, A 0) at R 32.
  EXPECT_EQ(chip.R, 32u);
  EXPECT_EQ(chip.N, 96u);
  EXPECT_EQ(chip.B, 6u);
  EXPECT_EQ(chip.A, 0u);
  // A search stores the latch code, here 1 for 16, whereas init stored the factor 8. Code that
  // reads this field has to know which of the two came last.
  EXPECT_EQ(chip.prescaler, 1u);
}

TEST_F(ADF4106Test, FailedWrite) {
  ADF4106Record chip{};
  ASSERT_EQ(ADF4106_init(&chip, kAddress, kBoard), 0);
  sim_tqko_clear_log();
  chiptest::failNextSend();
  int result = 0;
  // The N latch is sent first, so the failure hits it. The setter goes on with the rest and
  // returns the error at the end.
  const std::string err = chiptest::capturedStderr([&] { result = ADF4106_setPLLRef(&chip, hz(10'000'000)); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - writing N counter failed for: ADF4106\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 1\n\taddress: 20\n");
  // The other two latches still went out.
  EXPECT_EQ(chiptest::wireSends(kAddress), (std::vector<Bytes>{{0x00, 0x00, 0x04}, {0x1F, 0x80, 0x02}}));
}

TEST_F(ADF4106Test, PrintInfo) {
  ADF4106Record chip{};
  ASSERT_EQ(ADF4106_init(&chip, kAddress, kBoard), 0);
  const std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(ADF4106_printInfo(&chip), 0); });
  // Printed straight after init, so P shows the factor 8 and B = 4, A = 0 appear in the N latch as
  // 0x401.
  EXPECT_EQ(out, "ADF4106: " + chiptest::pointerText(&chip) +
                     "\n\tboard = 1\n\taddress = 20\n\tf_ref = 1000000000\n\tf_rf = 1000000000\n"
                     "\tR = 1\tA = 0\tB = 4\tP = 8\t(N=BP+A)\n"
                     "\tr_counter = 0x4\n\tn_counter = 0x401\n\tfunc_latch = 0x1F8002\n\n");
}

}  // namespace
