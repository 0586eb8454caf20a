/*
 * Checks an AD7940 driver that receives two bytes and keeps the 14 bits between the top bit and
 * the lowest one. The fixture's responder serves the bytes in next, which a test sets before init
 * or a read. Init already takes a reading and caches it. AD7940_getValue returns a reading, while
 * AD7940_readValue returns a status and leaves the cached value alone on failure.
 */
#include "hardware/AD7940.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x32;

class AD7940 : public chiptest::ChipTest {
 protected:
  AD7940Record chip{};
  Bytes next{0, 0};
  void SetUp() override {
    ChipTest::SetUp();
    sim_tqko_set_responder(kAddress, [this](const SimTqkoSpiCall&, std::span<const uint8_t>, std::span<uint8_t> a) {
      // Copies no more than the shorter of the two buffers holds.
      for (size_t i = 0; i < a.size() && i < next.size(); ++i) a[i] = next[i];
    });
  }
};

struct Row {
  const char* name;
  Bytes wire;
  uint16_t value;
};

TEST_F(AD7940, FrameToValue) {
  ASSERT_EQ(AD7940_init(&chip, kAddress, 5), 0);
  const Row rows[] = {
      {"all but the top and lowest bit", {0x7F, 0xFE}, 0x3FFF},
      {"only the top and lowest bit", {0x80, 0x01}, 0},
      {"mid scale", {0x40, 0x00}, 0x2000},
      {"0x1234", {0x24, 0x68}, 0x1234},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    next = row.wire;
    EXPECT_EQ(AD7940_getValue(&chip), row.value);
    auto log = sim_tqko_transfers();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, SimTqkoEventKind::SpiRecv);
    EXPECT_EQ(log[0].board, 5u);
    EXPECT_EQ(log[0].flags, uint32_t{TQKO_SPI_FLAG_CPOL_LOW});
    EXPECT_EQ(log[0].bytes, row.wire);
  }
}

TEST_F(AD7940, FailedReceivePrintsTheErrorBlockAndKeepsTheValue) {
  next = {0x24, 0x68};
  ASSERT_EQ(AD7940_init(&chip, kAddress, 5), 0);
  // Differs from the frame init read, so a cache overwritten by the failed call would show 0x3FFF.
  next = {0x7F, 0xFE};
  sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1RECV_C);
  int result = 0;
  std::string err = chiptest::capturedStderr([&] { result = AD7940_readValue(&chip); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - reading value failed for: AD7940\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 5\n\taddress: 50\n");
  EXPECT_EQ(chip.value, 0x1234);
}

TEST_F(AD7940, PrintInfo) {
  next = {0x24, 0x68};
  ASSERT_EQ(AD7940_init(&chip, kAddress, 5), 0);
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD7940_printInfo(&chip), 0); });
  // The reading is printed in decimal: 0x1234 is 4660, the value init cached.
  EXPECT_EQ(out, "AD7940: " + chiptest::pointerText(&chip) + "\n\tboard = 5\n\taddress = 50\n\tvalue = 4660\n\n");
}

}  // namespace
