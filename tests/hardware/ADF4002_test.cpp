/*
 * Checks how the ADF4002 driver picks its R and N dividers and packs them into 24-bit latches.
 * Each table row gets a fresh record, and its traffic is compared twice: as raw bytes and, after
 * decoding, as divider values that must also agree with the record. The dividers come from the
 * reduced ratio of input to reference frequency, doubled together until the comparison frequency
 * is low enough. Other tests cover failed sends and the printed summary.
 */
#include "hardware/ADF4002.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x13;
constexpr uint32_t kBoard = 1;

tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }

// Adds no record of its own, since the traffic of init is one of the cases under test.
class ADF4002Test : public chiptest::ChipTest {};

struct Row {
  const char* name;
  // A null action makes the row check the frames of init itself.
  std::function<int(ADF4002Record&)> action;  // after ADF4002_init
  int result;
  std::vector<Bytes> wire;
  // Zero means that the row expects no such latch on the wire.
  uint32_t R, N;  // decoded from the last R and N latches on the wire
};

TEST_F(ADF4002Test, Frames) {
  const std::vector<Row> rows = {
      {"init: function latch with counter reset, R, N, then without reset",
       nullptr,
       0,
       {{0x1F, 0x80, 0x06}, {0x00, 0x00, 0x04}, {0x00, 0x01, 0x01}, {0x1F, 0x80, 0x02}},
       1,
       1},
      {"10 MHz reference, 100 MHz input: R 1, N 10 doubled to 2, 20 (5 MHz)",
       [](ADF4002Record& c) { return ADF4002_setPLLRef(&c, hz(10'000'000)); },
       0,
       {{0x00, 0x14, 0x01}, {0x00, 0x00, 0x08}},
       2,
       20},
      {"equal frequencies: R = N = 1, then doubled down to 5 MHz",
       [](ADF4002Record& c) {
         ADF4002_setPLLRef(&c, hz(10'000'000));
         sim_tqko_clear_log();
         return ADF4002_setPLLClk(&c, hz(10'000'000));
       },
       0,
       {{0x00, 0x02, 0x01}, {0x00, 0x00, 0x08}},
       2,
       2},
      {"5 GHz and 6 GHz: the lcm product exceeds 64 bits, R 1280, N 1536 (3.9 MHz)",
       [](ADF4002Record& c) {
         ADF4002_setPLLRef(&c, hz(5'000'000'000));
         sim_tqko_clear_log();
         // The ratio 6/5 gives R 5, N 6 at 1 GHz. Eight doublings multiply both by 256 and bring
         // it to 3.9 MHz; seven would leave 7.8 MHz.
         return ADF4002_setPLLClk(&c, hz(6'000'000'000));
       },
       0,
       {{0x06, 0x00, 0x01}, {0x00, 0x14, 0x00}},
       1280,
       1536},
      {"manual R and N: N latch first",
       [](ADF4002Record& c) { return ADF4002_setManualRNConfig(&c, 3, 7); },
       0,
       {{0x00, 0x07, 0x01}, {0x00, 0x00, 0x0C}},
       3,
       7},
      {"function latch bits: polarity, MUXOUT, power-down",
       [](ADF4002Record& c) {
         ADF4002_setCPPolarity(&c, 1);
         // 0xD & 7 = 5, placed in bits 4-6 as 0x50. Without the mask, bit 3 of the value would
         // spill into bit 7, the polarity bit set just before.
         ADF4002_setMUX(&c, 0xD);  // kept to 3 bits
         ADF4002_powerDown(&c);
         return ADF4002_powerUp(&c);
       },
       0,
       {{0x1F, 0x80, 0x82}, {0x1F, 0x80, 0xD2}, {0x1F, 0x80, 0xDA}, {0x1F, 0x80, 0xD2}},
       0,
       0},
      {"zero reference refused, nothing written",
       [](ADF4002Record& c) { return ADF4002_setPLLRef(&c, hz(0)); },
       -224,
       {},
       0,
       0},
      {"zero input refused", [](ADF4002Record& c) { return ADF4002_setPLLClk(&c, tq_freq{0, 1}); }, -224, {}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ADF4002Record chip{};
    ASSERT_EQ(ADF4002_init(&chip, kAddress, kBoard), 0);
    // The log is cleared only when there is an action, so the first row still sees the frames of
    // init.
    if (row.action) {
      sim_tqko_clear_log();
      EXPECT_EQ(row.action(chip), row.result);
    }
    const std::vector<Bytes> sends = chiptest::wireSends(kAddress);
    EXPECT_EQ(sends, row.wire);
    uint32_t R = 0, N = 0;
    for (const Bytes& b : sends) {
      const SimAdf4002Frame f = sim_decode_adf4002(b);
      ASSERT_TRUE(f.ok);
      if (f.latch == SimAdf4xxxLatch::RCounter) R = f.r;
      if (f.latch == SimAdf4xxxLatch::NCounter) N = f.n;
    }
    EXPECT_EQ(R, row.R);
    EXPECT_EQ(N, row.N);
    // Rows that write no divider have zeros here, while the record keeps its values from init.
    if (row.R != 0) {
      EXPECT_EQ(chip.R, row.R);
      EXPECT_EQ(chip.N, row.N);
    }
    // A refused call must leave the stored reference as init set it.
    if (row.result == -224) {
      EXPECT_EQ(chip.f_ref.integer, 100'000'000);
    }
  }
}

TEST_F(ADF4002Test, FailedWrites) {
  ADF4002Record chip{};
  ASSERT_EQ(ADF4002_init(&chip, kAddress, kBoard), 0);
  struct FailRow {
    std::function<int(ADF4002Record&)> action;
    const char* step;
  };
  const FailRow rows[] = {
      {[](ADF4002Record& c) { return ADF4002_powerDown(&c); }, "writing FUNCTION latch failed for"},
      {[](ADF4002Record& c) { return ADF4002_writeRCounter(&c); }, "writing R counter failed for"},
      {[](ADF4002Record& c) { return ADF4002_setManualRNConfig(&c, 2, 9); }, "writing N counter failed for"},
  };
  for (const FailRow& row : rows) {
    SCOPED_TRACE(row.step);
    chiptest::failNextSend();
    int result = 0;
    const std::string err = chiptest::capturedStderr([&] { result = row.action(chip); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, std::string("ERROR - ") + row.step + ": ADF4002\n\tIC: " + chiptest::pointerText(&chip) +
                       "\n\tboard: 1\n\taddress: 19\n");
  }
  // Bit 3 is the power-down bit that the first row set. It survives the failed send and would go
  // out with the next function latch.
  EXPECT_EQ(chip.funcLatch & 8u, 8u);  // images keep the new values
  EXPECT_EQ(chip.N, 9u);
}

TEST_F(ADF4002Test, PrintInfo) {
  ADF4002Record chip{};
  ASSERT_EQ(ADF4002_init(&chip, kAddress, kBoard), 0);
  const std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(ADF4002_printInfo(&chip), 0); });
  // The three latch values are the last ones init sent; the function latch is shown without the
  // counter-reset bit 2.
  EXPECT_EQ(out, "ADF4002: " + chiptest::pointerText(&chip) +
                     "\n\tboard = 1\n\taddress = 19\n\tf_ref = 100000000\n\tf_clk = 100000000\n\tR = 1\tN = 1\n"
                     "\tr_counter = 0x4\n\tn_counter = 0x101\n\tfunc_latch = 0x1F8002\n\n");
}

}  // namespace
