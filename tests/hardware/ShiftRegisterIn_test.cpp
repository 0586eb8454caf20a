/*
 * Exercises a chain of output shift registers whose wanted state is held as a 64-bit image in the
 * record. Set, clear and change calls update the image and then send the chain's bytes, highest
 * byte first; preset calls update only the image until an apply sends it. The tests compare both
 * sides after each step, the frames in the simulated bus log and the image read back. They also
 * fix what happens with indexes out of range, a chain that is too long and a send that fails.
 */
#include "hardware/ShiftRegisterIn.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0xF0;

class ShiftRegisterIn : public chiptest::ChipTest {
 protected:
  ShiftRegisterInRecord chip{};
  // Clears the log after the init, so tests that use this helper see only their own frames. A
  // failed ASSERT_EQ in here leaves the helper but does not stop the calling test.
  void initWith(std::initializer_list<uint8_t> bytes) {
    Bytes initial(bytes);
    ASSERT_EQ(SRI_init(&chip, kAddress, 2, initial.data(), static_cast<uint32_t>(initial.size())), 0);
    sim_tqko_clear_log();
  }
};

enum class Op { SetBit, ClearBit, ChangeByte, SetValue, PresetChangeByte, PresetSetBit, PresetClearBit, Apply };

struct Row {
  const char* name;
  Op op;
  uint64_t a;  // bit, index or value
  uint8_t mask;
  uint8_t value;
  std::vector<Bytes> wire;  // empty: nothing sent
  uint64_t image;
};

// Turns a table row into its call. The preset cases send nothing and report 0, so that the caller
// can check every row in the same way.
int run(ShiftRegisterInRecord* r, const Row& row) {
  // Narrowing is fine for bit and byte numbers; SetValue takes row.a itself, because its value
  // needs all 64 bits.
  auto n = static_cast<uint32_t>(row.a);
  switch (row.op) {
    case Op::SetBit: return SRI_setBit(r, n);
    case Op::ClearBit: return SRI_clearBit(r, n);
    case Op::ChangeByte: return SRI_changeByte(r, n, row.mask, row.value);
    case Op::SetValue: return SRI_setValue(r, row.a);
    case Op::PresetChangeByte: SRI_presetChangeByte(r, n, row.mask, row.value); return 0;
    case Op::PresetSetBit: SRI_presetSetBit(r, n); return 0;
    case Op::PresetClearBit: SRI_presetClearBit(r, n); return 0;
    case Op::Apply: return SRI_applyPreset(r);
  }
  // Makes the caller's comparison with 0 fail if an operation has no case above.
  return -1;
}

// Bit n lives in byte n / 8: bit 19 is bit 3 of byte 2, so the first byte sent becomes 0x08. A
// masked change keeps the bits outside the mask: 0x08 with mask 0xF0 and value 0xFF gives 0xF8. A
// bit number of 64 or more leaves the image alone but still resends the chain, while a byte index
// at or past the count sends nothing.
TEST_F(ShiftRegisterIn, ThreeByteChain) {
  initWith({0, 0, 0});
  // Rows run in order on one record; byte 2 leaves first.
  const Row rows[] = {
      {"set bit 7", Op::SetBit, 7, 0, 0, {{0x00, 0x00, 0x80}}, 0x000080},
      {"set bit 19", Op::SetBit, 19, 0, 0, {{0x08, 0x00, 0x80}}, 0x080080},
      {"set bit 64 writes the same chain", Op::SetBit, 64, 0, 0, {{0x08, 0x00, 0x80}}, 0x080080},
      {"set bit 200", Op::SetBit, 200, 0, 0, {{0x08, 0x00, 0x80}}, 0x080080},
      {"clear bit 7", Op::ClearBit, 7, 0, 0, {{0x08, 0x00, 0x00}}, 0x080000},
      {"clear bit 64", Op::ClearBit, 64, 0, 0, {{0x08, 0x00, 0x00}}, 0x080000},
      {"change byte 1 under a mask", Op::ChangeByte, 1, 0x0F, 0xA5, {{0x08, 0x05, 0x00}}, 0x080500},
      {"change byte 2", Op::ChangeByte, 2, 0xF0, 0xFF, {{0xF8, 0x05, 0x00}}, 0xF80500},
      {"change byte at the count", Op::ChangeByte, 3, 0xFF, 0xFF, {}, 0xF80500},
      {"change byte far beyond", Op::ChangeByte, 1000, 0xFF, 0xFF, {}, 0xF80500},
      {"preset byte 0", Op::PresetChangeByte, 0, 0xFF, 0x3C, {}, 0xF8053C},
      {"preset bit 9", Op::PresetSetBit, 9, 0, 0, {}, 0xF8073C},
      {"preset clear bit 23", Op::PresetClearBit, 23, 0, 0, {}, 0x78073C},
      {"preset bit 64", Op::PresetSetBit, 64, 0, 0, {}, 0x78073C},
      {"preset byte beyond", Op::PresetChangeByte, 3, 0xFF, 0xFF, {}, 0x78073C},
      {"apply", Op::Apply, 0, 0, 0, {{0x78, 0x07, 0x3C}}, 0x78073C},
      {"set value writes the count low bytes", Op::SetValue, 0x1122334455667788ull, 0, 0, {{0x66, 0x77, 0x88}},
       0x1122334455667788ull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    EXPECT_EQ(run(&chip, row), 0);
    EXPECT_EQ(chiptest::wireSends(kAddress), row.wire);
    EXPECT_EQ(SRI_getValue(&chip), row.image);
  }
}

TEST_F(ShiftRegisterIn, InitWritesTheInitialBytes) {
  const uint8_t initial[3] = {0x02, 0xBD, 0x0F};
  ASSERT_EQ(SRI_init(&chip, kAddress, 2, initial, 3), 0);
  EXPECT_STREQ(tqspi_getSlaveName(kAddress), "ShiftRegisterIn");
  EXPECT_EQ(chiptest::wireSends(kAddress), (std::vector<Bytes>{{0x0F, 0xBD, 0x02}}));
  EXPECT_EQ(sim_tqko_sends(kAddress)[0].flags, 0u);
  // Byte 0 of the array is the low byte of the image, so 0x02 ends up lowest here and last on the
  // wire.
  EXPECT_EQ(SRI_getValue(&chip), 0x0FBD02u);

  ShiftRegisterInRecord one{};
  const uint8_t eighty = 0x80;
  ASSERT_EQ(SRI_init(&one, 0xF8, 0, &eighty, 1), 0);
  ShiftRegisterInRecord eight{};
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(SRI_init(&eight, 0x10, 0, bytes, 8), 0);
  // Bit 63 is the top bit of byte 7, so the first byte sent goes from 0x08 to 0x88.
  EXPECT_EQ(SRI_setBit(&eight, 63), 0);
  EXPECT_EQ(chiptest::wireSends(0xF8), (std::vector<Bytes>{{0x80}}));
  EXPECT_EQ(chiptest::wireSends(0x10), (std::vector<Bytes>{{8, 7, 6, 5, 4, 3, 2, 1}, {0x88, 7, 6, 5, 4, 3, 2, 1}}));
}

TEST_F(ShiftRegisterIn, GetBit) {
  initWith({0x01, 0x00, 0x80});
  // Bit 23 is the top bit of byte 2. Numbers past the chain read 0, and so do those past the
  // 64-bit image, where a plain shift would be undefined.
  const std::pair<uint32_t, uint32_t> rows[] = {{0, 1}, {1, 0}, {23, 1}, {24, 0}, {63, 0}, {64, 0}, {0xFFFFFFFF, 0}};
  for (auto [n, bit] : rows) EXPECT_EQ(SRI_getBit(&chip, n), bit) << n;
}

TEST_F(ShiftRegisterIn, ChainLongerThanTheImageIsRefused) {
  const uint8_t bytes[9] = {};
  EXPECT_EQ(SRI_init(&chip, kAddress, 2, bytes, 9), -224);
  // With a count of 0 the set call below succeeds and has no bytes to send.
  EXPECT_EQ(chip.count, 0u);
  EXPECT_EQ(SRI_setBit(&chip, 3), 0);
  EXPECT_TRUE(sim_tqko_transfers().empty());
}

TEST_F(ShiftRegisterIn, FailedWritePrintsTheErrorBlockAndKeepsTheImage) {
  initWith({0, 0, 0});
  chiptest::failNextSend();
  int result = 0;
  std::string err = chiptest::capturedStderr([&] { result = SRI_setBit(&chip, 9); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - writing value failed for: Shift Register\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 2\n\taddress: 240\n");
  EXPECT_EQ(SRI_getValue(&chip), 0x200u);
  // The next good write brings the chain in line.
  EXPECT_EQ(SRI_setBit(&chip, 0), 0);
  // Bit 9 from the failed call is still in the image, so this frame carries it as 0x02 in byte 1
  // next to the new bit 0.
  EXPECT_EQ(chiptest::wireSends(kAddress), (std::vector<Bytes>{{0x00, 0x02, 0x01}}));
}

TEST_F(ShiftRegisterIn, PrintInfo) {
  initWith({0x02, 0xBD, 0x0F});
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(SRI_printInfo(&chip), 0); });
  // Bytes print from the highest index down, in hex without leading zeros: 0x0F as F and 0x02 as
  // 2.
  EXPECT_EQ(out, "Shift Register: " + chiptest::pointerText(&chip) +
                     "\n\tboard = 2\n\taddress = 240\n\tbytes = 3\n\tvalue = 0X|F|BD|2|\n\n");
}

}  // namespace
