/*
 * Drives the DDS board through the simulated device and compares the board record and the logged
 * SPI bytes with values worked out by hand. Each test begins with an initialised board, the
 * built-in table, an FM ADC that answers near mid-scale and an empty log. Tuning picks the output
 * divider, then the table row, then the chip words; FM adds an ADC zero measurement, which runs at
 * once on version 1D and through the deferred call queue on 1B and 1C. Tests of the deferred path
 * therefore restart the board with another version.
 */
#include "hardware/TQSG2040_DDS.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;
const Bytes IO{};         // plain IO update
const Bytes IO_TRIG{0x7}; // IO update framed by the trigger output

tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }

// Board A's chips (addresses 0..7) and IO updates, in order.
std::vector<Bytes> wire() {
  std::vector<Bytes> out;
  for (const SimTqkoEvent& e : sim_tqko_log()) {
    if (e.kind == SimTqkoEventKind::IoUpdate) out.push_back(e.value != 0 ? IO_TRIG : IO);
    if (e.kind == SimTqkoEventKind::SpiSend && e.address < 8) out.push_back(e.bytes);
  }
  return out;
}

// FM ADC word: value in bits 1-14.
std::vector<uint8_t> adcWord(uint16_t value) {
  const uint16_t w = static_cast<uint16_t>(value << 1);
  return {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
}

// Serves every pending deferred call.
void drainDeferred() {
  for (int i = 0; i < 4; ++i) tqstuff_serveDeferredCall(UINT32_MAX);
}

class DdsTest : public chiptest::ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    board = std::make_unique<DdsBoardRecord>();
    start(TQSG2040_DDS_VERSION_1D);
  }
  void TearDown() override {
    // Must run first: a pending FM call still needs the board record and the open device.
    drainDeferred();
    ChipTest::TearDown();
  }
  // Also called inside tests to change the version or to return to the state after init. A failed
  // assertion here leaves only this function, not the calling test.
  void start(uint32_t version) {
    ASSERT_EQ(TQSG2040_DDS_init(board.get(), 0, version), 0);
    TQSG2040_DDS_LUT_loadDefaultLut(&board->lut);
    // An FM ADC at rest near mid-scale.
    sim_tqko_set_responder(6, sim_tqko_fixed_answer(adcWord(8200)));
    // Comes last, so that the bytes of init never appear in a test's wire list.
    sim_tqko_clear_log();
  }
  std::unique_ptr<DdsBoardRecord> board;
};

struct TuneRow {
  int64_t f;
  int64_t configured;
  uint32_t divider;
  uint32_t band;
  uint8_t byte0;  // shift register bits 4-6
  uint8_t byte1;  // bits 8-13
  int32_t inputDivider;
};

// The divider is the smallest power of two that brings the VCO to 3 GHz or more: 375 MHz * 8 is
// exactly 3 GHz, while 1 Hz less needs 16. 5 MHz and 2.047 MHz are both configured as 45 MHz, and
// 45 MHz * 128 = 5.76 GHz. The input divider turns on when a quarter of the VCO exceeds 1.2 GHz,
// so 4.8 GHz leaves it off.
TEST_F(DdsTest, DividerAndBandChoice) {
  const TuneRow rows[] = {
      {5'000'000, 45'000'000, 128, 2, 0x60, 0x2D, 1},   // VCO 5.76 GHz
      {3'000'000'000, 3'000'000'000, 1, 1, 0x10, 0x00, 0},
      {2'999'999'999, 2'999'999'999, 2, 1, 0x10, 0x04, 1},
      {375'000'000, 375'000'000, 8, 1, 0x70, 0x04, 0},  // VCO 3 GHz
      {374'999'999, 374'999'999, 16, 2, 0x20, 0x24, 1},  // VCO 6 GHz
      {1'200'000'000, 1'200'000'000, 4, 1, 0x30, 0x04, 0},  // VCO 4.8 GHz: divider off
      {2'047'000, 45'000'000, 128, 2, 0x60, 0x2D, 1},
      {11'718'751, 11'718'751, 256, 2, 0x60, 0x35, 0},
  };
  for (const TuneRow& row : rows) {
    SCOPED_TRACE(row.f);
    ASSERT_EQ(TQSG2040_DDS_setFrequency(board.get(), hz(row.f)), 0);
    EXPECT_EQ(board->outputFrequency.integer, row.f);
    EXPECT_EQ(board->configuredFrequency.integer, row.configured);
    EXPECT_EQ(board->outputDivider, row.divider);
    EXPECT_EQ(board->band, row.band);
    // One register image holds both fields; the masks drop the bits this table does not predict.
    const uint64_t image = SRI_getValue(board->outputShiftRegister);
    EXPECT_EQ(image & 0x70, row.byte0);
    EXPECT_EQ((image >> 8) & 0x3F, row.byte1);
    EXPECT_EQ(board->inputDividerEnabled, row.inputDivider);
  }
}

TEST_F(DdsTest, TuningWireBytes) {
  // The pre-tune word is cut to an integer before it is doubled: 0x4B4B4B2C / 8 loses its half,
  // and doubling gives 0x12D2D2CA, one less than a quarter of the word. At 2.5 GHz the final word
  // is itself doubled, so the division starts from half of 0x6276279C.
  struct Row {
    int64_t f;
    std::vector<Bytes> wire;
  };
  // 100 MHz: D 32, VCO 3.2 GHz, fr 800 MHz, table ratio 3.40 (row 3,157 MHz),
  // loop filter 70 (first row serves 100 MHz), fd = float(8e8 / 3.4f) =
  // 235,294,112 Hz; AD9910 word 0x4B4B4B2C, AD9912 word 0x42ED98271C71.
  // 2.5 GHz: D 2, VCO 5 GHz, fr 1.25 GHz > 1.2 GHz, ratio 2.60 doubled,
  // fd 240,384,624 Hz; input divider stays on (words sent doubled).
  const Row rows[] = {
      {100'000'000,
       {{0x02, 0x0F, 0x3F, 0x44, 0x00},                              // CFR3: input divider on
        {0x0E, 0x00, 0x00, 0x00, 0x00, 0x12, 0xD2, 0xD2, 0xCA},      // pre-tune (word / 8, doubled)
        {0x61, 0xAB, 0x08, 0x5D, 0xB3, 0x04, 0xE3, 0x8E},            // pre-tune AD9912
        IO_TRIG,
        {0x24, 0x64},                                                // band 2, D 32, internal ref
        {0x00, 70},
        {0x01, 70},
        {0x02, 0x0F, 0x3F, 0xC4, 0x00},                              // CFR3: divider bypassed
        {0x0E, 0x00, 0x00, 0x00, 0x00, 0x4B, 0x4B, 0x4B, 0x2C},
        {0x61, 0xAB, 0x42, 0xED, 0x98, 0x27, 0x1C, 0x71},
        IO}},
      {2'500'000'000,
       {{0x02, 0x0F, 0x3F, 0x44, 0x00},
        {0x0E, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x4E, 0xC4, 0xF2},
        {0x61, 0xAB, 0x08, 0x8C, 0x08, 0xC5, 0x8A, 0xAA},
        IO_TRIG,
        {0x04, 0x14},  // band 1, D 2
        {0x00, 70},
        {0x01, 70},
        {0x0E, 0x00, 0x00, 0x00, 0x00, 0x62, 0x76, 0x27, 0x9C},
        {0x61, 0xAB, 0x44, 0x60, 0x46, 0x2C, 0x55, 0x55},
        IO}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.f);
    // A fresh init for each row, since whether CFR3 is written again depends on the state the
    // previous tuning left.
    start(TQSG2040_DDS_VERSION_1C);
    EXPECT_EQ(TQSG2040_DDS_configureSynthesizer(board.get(), hz(row.f)), 0);
    EXPECT_EQ(wire(), row.wire);
  }
}

// Without a usable ratio, fd is held at its limit: 360 / 800 * 2^32 = 1,932,735,283 after
// truncation. The loop filter becomes 0, even though the empty case leaves the built-in rows in
// memory behind a count of 0.
TEST_F(DdsTest, EmptyOrZeroTableNeverDividesByZero) {
  struct Row {
    const char* name;
    void (*fill)(SynthesizerLutRecord*);
  };
  const Row rows[] = {
      {"empty", [](SynthesizerLutRecord* t) { t->count = 0; }},
      {"all zero", [](SynthesizerLutRecord* t) {
         *t = SynthesizerLutRecord{};
         // Clearing the record also zeroed the count; three rows are needed to reach a ratio of 0
         // instead of the empty-table path.
         t->count = 3;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.fill(&board->lut);
    EXPECT_EQ(TQSG2040_DDS_configureSynthesizer(board.get(), hz(100'000'000)), 0);
    // fd at its 360 MHz limit against fr = 800 MHz.
    EXPECT_EQ(board->ad9910->ftw.ftw, 1'932'735'283u);
    EXPECT_EQ(board->ad8402->wiper1 & 0xFF, 0u);
  }
}

// The single row serves every frequency, so the ratio is 2.0 wherever the board tunes. FM cannot
// use the half clock: enabling it moves the ratio to 3.0, and disabling it must bring the mode
// back without a new setFrequency call.
TEST_F(DdsTest, RatioNearTwoUsesHalfClockOnlyWithoutModulation) {
  board->lut = SynthesizerLutRecord{};
  board->lut.count = 1;
  board->lut.rows[0] = {3'000'000'000, 2.0f, 10};
  ASSERT_EQ(TQSG2040_DDS_setFrequency(board.get(), hz(100'000'000)), 0);
  EXPECT_EQ(board->div2Mode, 1);
  // fr 800 MHz, divider off: half the chip's clock.
  EXPECT_EQ(board->ad9910->ftw.f_out.integer, 400'000'000);
  ASSERT_EQ(TQSG2040_DDS_enableFm(board.get()), 0);
  EXPECT_EQ(board->div2Mode, 0);
  EXPECT_EQ(board->ddsRatio, 3.0f);
  ASSERT_EQ(TQSG2040_DDS_disableFm(board.get()), 0);
  EXPECT_EQ(board->div2Mode, 1) << "switching FM off configures into divide-by-two mode";
}

// The offset is 32,768 plus the ADC reading, here 40,968. Bit 14 is already clear when enableFm
// returns, because no deferred call is involved.
TEST_F(DdsTest, FmZeroMeasurementImmediateOn1D) {
  sim_tqko_set_responder(6, sim_tqko_fixed_answer(adcWord(8200)));
  ASSERT_EQ(TQSG2040_DDS_setFrequency(board.get(), hz(100'000'000)), 0);
  ASSERT_EQ(TQSG2040_DDS_enableFm(board.get()), 0);
  EXPECT_EQ(board->fmAdcOffset, 8200u);
  EXPECT_EQ(board->ad9910->ftwOffset, 32'768u + 8200u);
  EXPECT_EQ(SRI_getBit(board->outputShiftRegister, 14), 0u);
}

TEST_F(DdsTest, FmAdcDiscardsAtMost500OutliersFirst) {
  // 600 readings outside the window, then good ones: 500 discarded, the next
  // 100 outliers and 400 good ones averaged.
  int reads = 0;
  sim_tqko_set_responder(6, [&](const SimTqkoSpiCall& call, std::span<const uint8_t>, std::span<uint8_t> a) {
    // Transfers that only send must not advance the reading count.
    if (!call.receive) return;
    const int n = reads++;  // the first read is discarded unseen
    const auto w = adcWord(n >= 1 && n <= 600 ? 1000 : 8200);
    a[0] = w[0];
    a[1] = w[1];
  });
  // (100,000 + 3,280,000) / 500 = 6,760; the added 250 rounds to nearest. The total is one unseen
  // read, 500 discarded and 500 averaged.
  EXPECT_EQ(TQSG2040_DDS_getFmAdcValue(board.get()), (100 * 1000 + 400 * 8200 + 250) / 500);
  EXPECT_EQ(reads, 1 + 1000);
}

TEST_F(DdsTest, FmAdcEndsEarlyOnAStopWithTheReadingsSoFar) {
  // The stop comes with the fourth reading; the shift register's transfers
  // run a few ahead of the readings, so the loop ends within a handful more.
  int reads = 0;
  TqStopRun run;
  sim_tqko_set_responder(6, [&](const SimTqkoSpiCall& call, std::span<const uint8_t>, std::span<uint8_t> a) {
    if (!call.receive) return;
    // Index 4 is the fifth read, which is the fourth reading because the first is thrown away.
    if (reads++ == 4) tqstop_request();
    const auto w = adcWord(8200);
    a[0] = w[0];
    a[1] = w[1];
  });
  // The sum must be divided by the readings actually taken; dividing by the full 500 would give a
  // far smaller value. With no outliers a full run would take 501 reads, so fewer than 100 proves
  // the early end.
  EXPECT_EQ(TQSG2040_DDS_getFmAdcValue(board.get()), 8200);
  EXPECT_LT(reads, 100);
}

TEST_F(DdsTest, FmZeroMeasurementDeferredOn1BAnd1C) {
  start(TQSG2040_DDS_VERSION_1C);
  sim_tqko_set_responder(6, sim_tqko_fixed_answer(adcWord(8100)));
  ASSERT_EQ(TQSG2040_DDS_setFrequency(board.get(), hz(100'000'000)), 0);
  ASSERT_EQ(TQSG2040_DDS_enableFm(board.get()), 0);
  // 40,960 is 32,768 + 8,192, the middle of the 14-bit ADC range, used until a measured zero
  // replaces it. Bit 14 stays set for the same time.
  EXPECT_EQ(board->ad9910->ftwOffset, 40'960u) << "held until the executor serves the call";
  EXPECT_EQ(SRI_getBit(board->outputShiftRegister, 14), 1u);
  EXPECT_EQ(tqstuff_serveDeferredCall(TQSG2040_DDS_FM_ZERO_DELAY_US + 1), 1);
  EXPECT_EQ(board->ad9910->ftwOffset, 32'768u + 8100u);
  EXPECT_EQ(SRI_getBit(board->outputShiftRegister, 14), 0u);

  // Switched off before it runs: the call does nothing.
  ASSERT_EQ(TQSG2040_DDS_enableFm(board.get()), 0);
  ASSERT_EQ(TQSG2040_DDS_disableFm(board.get()), 0);
  sim_tqko_clear_log();
  // The call is still taken from the queue and counts as served, but it must see that FM is off
  // and leave the chips and the offset alone.
  EXPECT_EQ(tqstuff_serveDeferredCall(TQSG2040_DDS_FM_ZERO_DELAY_US + 1), 1);
  EXPECT_TRUE(wire().empty());
  EXPECT_EQ(board->ad9910->ftwOffset, 0u);
}

void otherCall(uintptr_t) {}

// Two foreign calls fill the queue, so the zero measurement finds no room. The error does not undo
// the switch: FM stays enabled, and enabling it again after the queue drains succeeds.
TEST_F(DdsTest, FullDeferredQueueIsReported) {
  start(TQSG2040_DDS_VERSION_1B);
  ASSERT_EQ(tqstuff_deferredCall(otherCall, 1, 1000), 0);
  ASSERT_EQ(tqstuff_deferredCall(otherCall, 2, 1000), 0);
  ASSERT_EQ(TQSG2040_DDS_setFrequency(board.get(), hz(100'000'000)), 0);
  EXPECT_EQ(TQSG2040_DDS_enableFm(board.get()), -321);
  EXPECT_EQ(TQSG2040_DDS_isFmEnabled(board.get()), 1);
  drainDeferred();
  EXPECT_EQ(TQSG2040_DDS_enableFm(board.get()), 0) << "room again";
}

// With AC coupling the requested number is kept as given. With DC coupling the getter answers what
// the integer gain in the AD9910 record really yields, so it differs from the request.
TEST_F(DdsTest, FmSensitivity) {
  ASSERT_EQ(TQSG2040_DDS_setFrequency(board.get(), hz(100'000'000)), 0);
  // AC coupling while FM is off: stored, no chip touched.
  sim_tqko_clear_log();
  EXPECT_EQ(TQSG2040_DDS_setFmSensitivity(board.get(), 1e6), 0);
  EXPECT_TRUE(wire().empty());
  EXPECT_EQ(TQSG2040_DDS_getFmSensitivity(board.get()), 1e6);
  // DC coupling reports the reachable value.
  EXPECT_EQ(TQSG2040_DDS_setFmCouplingDc(board.get()), 0);
  EXPECT_NE(TQSG2040_DDS_getFmSensitivity(board.get()), 1e6);
  EXPECT_EQ(TQSG2040_DDS_getFmSensitivity(board.get()),
            TQSG2040_DDS_calcDcFmSensitivity(board.get(), static_cast<int32_t>(board->ad9910->fmGain)));
}

TEST_F(DdsTest, SensitivityDacCodesSaturate) {
  struct Row {
    float value;
    uint32_t code;
  };
  // Values outside 0 to 1 end at the nearest code of the 10-bit range. NaN needs its own row: it
  // fails every ordered comparison, and converting it to an integer is undefined in C++.
  const Row rows[] = {{0.0f, 0}, {-1.0f, 0}, {1.5f, 1023}, {0.5f, 512}, {__builtin_nanf(""), 0},
                      {__builtin_inff(), 1023}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    sim_tqko_clear_log();
    EXPECT_EQ(TQSG2040_DDS_setFmSensitivityDac(board.get(), row.value), 0);
    const auto sends = chiptest::wireSends(5);
    // Out-of-range values are still written, once each; the log was cleared for this row, so the
    // send below belongs to it.
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sim_decode_ad5432(sends[0]).code, row.code);
  }
}

TEST_F(DdsTest, FrequencyBandsAndRefusals) {
  tq_freq list[10] = {};
  // The count goes in as the entries already present and comes out as the new total: 1 + 9 bands =
  // 10 just fits. The last band edge is 3 GHz / 256 = 11,718,750 Hz.
  uint32_t count = 1;
  EXPECT_EQ(TQSG2040_DDS_getFrequencyBands(board.get(), list, 10, &count), 0);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(list[1].integer, 3'000'000'000);
  EXPECT_EQ(list[9].integer, 11'718'750);
  // 2 + 9 would need 11 places, so the call refuses and leaves the count as it was.
  count = 2;
  EXPECT_EQ(TQSG2040_DDS_getFrequencyBands(board.get(), list, 10, &count), -321);
  EXPECT_EQ(count, 2u);
  // Set in the record directly, without tuning. Just below 1 MHz phase and PM are refused, while
  // FM is still accepted.
  board->outputFrequency = hz(999'999);
  EXPECT_EQ(TQSG2040_DDS_setPhase(board.get(), 1.0), -221);
  EXPECT_EQ(TQSG2040_DDS_enableFm(board.get()), 0);
  EXPECT_EQ(TQSG2040_DDS_enablePm(board.get()), -221);
}

// Each input stops at a different depth of the menu, and the menu must return 0 from there instead
// of waiting for more.
TEST_F(DdsTest, TestMenuEndsAtEndOfInput) {
  struct Row {
    const char* input;
    uint64_t ftw;  // AD9912 word left behind
  };
  const Row rows[] = {{"", 0}, {"1\n5\n0\n", 5}, {"7\nabc", 0}, {"2\n2000\n", 0}, {"3\n1\n2\n", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    // The board is shared by the rows, so the word is cleared to show that a 5 comes from this
    // input.
    board->ad9912->ftw.ftw = 0;
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    std::fputs(row.input, in);
    // Moves back to the start; C also requires a reposition between writing to a stream and
    // reading from it.
    std::rewind(in);
    EXPECT_EQ(tqsg2040_dds_testStreams(board.get(), in, out), 0);
    std::fclose(in);
    std::fclose(out);
    // A 0 in the table means that the word is not checked.
    if (row.ftw) {
      EXPECT_EQ(board->ad9912->ftw.ftw, row.ftw);
    }
  }
}

}  // namespace
