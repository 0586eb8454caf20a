/*
 * Checks an AD5932 driver by comparing the 16-bit words it sends for control and frequency
 * settings. A frequency becomes f * 2^24 / reference, cut to a whole number and sent as two 12-bit
 * halves, low half first, each under its own address nibble. Control changes alter single bits of
 * a cached control word and resend it. Table rows run a lambda on a freshly initialised record, so
 * state does not pass from one row to the next. The shared bus log is cleared between rows for the
 * same reason.
 */
#include "hardware/AD5932.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 244;
constexpr uint32_t kBoard = 0;

tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }

class AD5932Test : public chiptest::ChipTest {};

struct Row {
  const char* name;
  // When empty, the row checks the frames of init itself and result is not compared.
  std::function<int(AD5932Record&)> action;  // after AD5932_init
  int result;
  std::vector<Bytes> wire;
  uint32_t flags;                              // of every transfer
  std::vector<uint16_t> words;                 // decoded words of all transfers
};

TEST_F(AD5932Test, Frames) {
  const std::vector<Row> rows = {
      {"init: control word, then 5 MHz from 50 MHz (1,677,721 = 0x199999), clock inverted",
       nullptr,
       0,
       {{0x0E, 0xFB}, {0xC9, 0x99, 0xD1, 0x99}},
       1,
       {0x0EFB, 0xC999, 0xD199}},
      {"reference 10 MHz: half scale, the control word not written",
       [](AD5932Record& c) { return AD5932_setRefFreq(&c, hz(10'000'000)); },
       0,
       {{0xC0, 0x00, 0xD8, 0x00}},
       1,
       {0xC000, 0xD800}},
      {"start frequency switches the output on",
       [](AD5932Record& c) {
         AD5932_powerDown(&c);
         AD5932_setRefFreq(&c, hz(10'000'000));
         // Drops the frames of the preparation, so that the row sees those of the start frequency
         // alone.
         sim_tqko_clear_log();
         return AD5932_setStartFreq(&c, hz(1'000'000));  // 1,677,721
       },
       0,
       {{0x0E, 0xFB}, {0xC9, 0x99, 0xD1, 0x99}},
       1,
       {0x0EFB, 0xC999, 0xD199}},
      {"control bits 10, 9 and 8",
       [](AD5932Record& c) {
         // Bit 10 is power, bit 9 sine and bit 8 the MSB output. Clearing bit 10 of 0x0EFB gives
         // 0x0AFB, then clearing bit 9 gives 0x08FB.
         AD5932_powerDown(&c);
         AD5932_setTriangleOut(&c);
         AD5932_enableMsbout(&c);
         AD5932_powerUp(&c);
         AD5932_setSineOut(&c);
         return AD5932_disableMsbout(&c);
       },
       0,
       {{0x0A, 0xFB}, {0x08, 0xFB}, {0x09, 0xFB}, {0x0D, 0xFB}, {0x0F, 0xFB}, {0x0E, 0xFB}},
       1,
       {0x0AFB, 0x08FB, 0x09FB, 0x0DFB, 0x0FFB, 0x0EFB}},
      {"power-of-two divider 4: 2^22; divider 0 gives 2^24, whose 24 bits are 0",
       [](AD5932Record& c) {
         AD5932_setPow2Divider(&c, 4);
         return AD5932_setPow2Divider(&c, 0);
       },
       0,
       {{0x0E, 0xFB}, {0xC0, 0x00, 0xD4, 0x00}, {0x0E, 0xFB}, {0xC0, 0x00, 0xD0, 0x00}},
       1,
       {0x0EFB, 0xC000, 0xD400, 0x0EFB, 0xC000, 0xD000}},
      {"normal clock polarity also writes the delta frequency",
       [](AD5932Record& c) {
         sim_tqko_clear_log();
         return AD5932_init_cpolnorm(&c, kAddress, kBoard);
       },
       0,
       {{0x0E, 0xFB}, {0xC9, 0x99, 0xD1, 0x99}, {0x20, 0x00, 0x30, 0x00}},
       0,
       {0x0EFB, 0xC999, 0xD199, 0x2000, 0x3000}},
      {"reference 0 Hz refused", [](AD5932Record& c) { return AD5932_setRefFreq(&c, hz(0)); }, -224, {}, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AD5932Record chip{};
    ASSERT_EQ(AD5932_init(&chip, kAddress, kBoard), 0);
    if (row.action) {
      // Happens only when there is an action; clearing without one would erase the init frames
      // under test.
      sim_tqko_clear_log();
      EXPECT_EQ(row.action(chip), row.result);
    }
    std::vector<uint16_t> words;
    for (const SimTqkoEvent& e : sim_tqko_sends(kAddress)) {
      EXPECT_EQ(e.flags, row.flags);
      for (const SimAd5932Word& w : sim_decode_ad5932(e.bytes)) words.push_back(w.word);
    }
    EXPECT_EQ(chiptest::wireSends(kAddress), row.wire);
    EXPECT_EQ(words, row.words);
    // The next row's init must start from an empty log, since a row without an action compares
    // everything logged.
    sim_tqko_clear_log();
  }
}

TEST_F(AD5932Test, ZeroReferenceKeepsTheOldWord) {
  AD5932Record chip{};
  ASSERT_EQ(AD5932_init(&chip, kAddress, kBoard), 0);
  // A negative reference is refused like zero, and neither the old reference nor the tuning word
  // changes.
  EXPECT_EQ(AD5932_setRefFreq(&chip, hz(-1)), -224);
  EXPECT_EQ(chip.ftw.f_in.integer, 50'000'000);
  EXPECT_EQ(chip.ftw.ftw, 1'677'721u);
}

TEST_F(AD5932Test, FailedWrite) {
  AD5932Record chip{};
  ASSERT_EQ(AD5932_init(&chip, kAddress, 4), 0);
  sim_tqko_clear_log();
  chiptest::failNextSend();
  int result = 0;
  const std::string err = chiptest::capturedStderr([&] { result = AD5932_setStartFreq(&chip, hz(1'000'000)); });
  // The failure of the first send is still reported although the second one succeeds.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - writing value failed for: AD5932\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 4\n\taddress: 244\n");
  // The start frequency still went out after the failed control word.
  EXPECT_EQ(chiptest::wireSends(kAddress), (std::vector<Bytes>{{0xCE, 0xB8, 0xD0, 0x51}}));
}

TEST_F(AD5932Test, PrintInfo) {
  AD5932Record chip{};
  ASSERT_EQ(AD5932_init(&chip, kAddress, kBoard), 0);
  // The top nibble is set on purpose to show that only the low 12 bits are printed.
  chip.control = 0xFEFB;
  const std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD5932_printInfo(&chip), 0); });
  EXPECT_EQ(out, "AD5932: " + chiptest::pointerText(&chip) + "\n\tboard = 0\n\taddress = 244\n" +
                     "\tctrl register = 0xEFB\n\tFTW instance = " + chiptest::pointerText(&chip.ftw) + "\n\n");
}

}  // namespace
