/*
 * Exercises a chain of input shift registers that is read over the simulated bus. A responder
 * answers each receive with the bytes a test has put in the fixture, and the tests check how these
 * become a 64-bit value and printed text. The first byte received is the most significant one.
 * Init only sets up the record, so bus traffic starts with the first read.
 */
#include "hardware/ShiftRegisterOut.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x36;

class ShiftRegisterOut : public chiptest::ChipTest {
 protected:
  ShiftRegisterOutRecord chip{};
  Bytes next;
  void SetUp() override {
    ChipTest::SetUp();
    // The lambda looks at next when a receive happens, so a test can change the answer without
    // registering again. Copying stops at the shorter of the two buffers.
    sim_tqko_set_responder(kAddress, [this](const SimTqkoSpiCall&, std::span<const uint8_t>, std::span<uint8_t> a) {
      for (size_t i = 0; i < a.size() && i < next.size(); ++i) a[i] = next[i];
    });
  }
};

struct Row {
  const char* name;
  uint32_t count;
  Bytes wire;  // as received, first byte first
  uint64_t value;
  const char* valueLine;
};

// 0x01, 0x00, 0xFF gives 0x0100FF, and the text shows the same order without leading zeros:
// 1|0|FF. A count of 0 gives the value 0 without touching the bus.
TEST_F(ShiftRegisterOut, ReceivedBytesToValue) {
  const Row rows[] = {
      {"two bytes", 2, {0x12, 0x34}, 0x1234, "\tvalue = 0X|12|34|\n"},
      {"one byte", 1, {0xA5}, 0xA5, "\tvalue = 0X|A5|\n"},
      {"three bytes", 3, {0x01, 0x00, 0xFF}, 0x0100FF, "\tvalue = 0X|1|0|FF|\n"},
      {"eight bytes", 8, {0x80, 1, 2, 3, 4, 5, 6, 0x7F}, 0x800102030405067Full, "\tvalue = 0X|80|1|2|3|4|5|6|7F|\n"},
      {"empty chain", 0, {}, 0, "\tvalue = 0X|\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    chip = {};
    ASSERT_EQ(SRO_init(&chip, kAddress, 0, row.count), 0);
    EXPECT_TRUE(sim_tqko_transfers().empty());  // init reads nothing
    next = row.wire;
    EXPECT_EQ(SRO_getValue64(&chip), row.value);
    auto log = sim_tqko_transfers();
    if (row.count == 0) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].kind, SimTqkoEventKind::SpiRecv);
      EXPECT_EQ(log[0].flags, 0u);
      EXPECT_EQ(log[0].bytes, row.wire);
    }
    std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(SRO_printInfo(&chip), 0); });
    EXPECT_EQ(out, "Shift Register: " + chiptest::pointerText(&chip) + "\n\tboard = 0\n\taddress = 54\n\tbytes = " +
                       std::to_string(row.count) + "\n" + row.valueLine + "\n");
    // The next row expects an empty log right after its init, so this row's reads must go.
    sim_tqko_clear_log();
  }
}

TEST_F(ShiftRegisterOut, BoardTravelsInTheReceive) {
  ASSERT_EQ(SRO_init(&chip, kAddress, 7, 1), 0);
  next = {0x42};
  ASSERT_EQ(SRO_readValue(&chip), 0);
  auto log = sim_tqko_transfers();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].board, 7u);
}

TEST_F(ShiftRegisterOut, FailedReceivePrintsTheErrorBlockAndKeepsTheBytes) {
  ASSERT_EQ(SRO_init(&chip, kAddress, 0, 2), 0);
  next = {0x12, 0x34};
  ASSERT_EQ(SRO_readValue(&chip), 0);
  // These bytes differ from the first answer, so storing them by mistake would show as 0xFFFF
  // below.
  next = {0xFF, 0xFF};
  sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1RECV_C);
  int result = 0;
  std::string err = chiptest::capturedStderr([&] { result = SRO_readValue(&chip); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - reading value failed for: Shift Register\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 0\n\taddress: 54\n");
  sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1RECV_C);
  uint64_t value = 0;
  chiptest::capturedStderr([&] { value = SRO_getValue64(&chip); });
  // The value itself does not tell of the failure: it is built from the bytes of the last good
  // receive.
  EXPECT_EQ(value, 0x1234u);
}

TEST_F(ShiftRegisterOut, ChainLongerThanTheRecordIsRefused) {
  EXPECT_EQ(SRO_init(&chip, kAddress, 0, 9), -224);
  EXPECT_EQ(chip.count, 0u);
  EXPECT_EQ(SRO_getValue64(&chip), 0u);
}

}  // namespace
