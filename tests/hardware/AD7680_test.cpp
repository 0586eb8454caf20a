/*
 * Checks an AD7680 driver that receives three bytes and takes the 16-bit reading from bits 5 to
 * 20. A responder on the simulated bus answers with the fixture's next frame, so a test chooses
 * the reading by assigning next before the call. Init takes a reading too, which means next
 * matters from the first call on. If a receive fails, AD7680_getValue returns the last cached
 * value.
 */
#include "hardware/AD7680.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0xF3;

// The chip model answers the next frame (wire order) on every read.
class AD7680 : public chiptest::ChipTest {
 protected:
  AD7680Record chip{};
  Bytes next{0, 0, 0};
  void SetUp() override {
    ChipTest::SetUp();
    // Captures the fixture and looks at next on each read, so later assignments take effect
    // without installing it again. The loop bound keeps the copy inside both buffers.
    sim_tqko_set_responder(kAddress, [this](const SimTqkoSpiCall&, std::span<const uint8_t>, std::span<uint8_t> a) {
      for (size_t i = 0; i < a.size() && i < next.size(); ++i) a[i] = next[i];
    });
  }
};

struct Row {
  const char* name;
  Bytes wire;
  uint16_t value;
};

TEST_F(AD7680, FrameToValue) {
  ASSERT_EQ(AD7680_init(&chip, kAddress), 0);
  const Row rows[] = {
      {"zero", {0x00, 0x00, 0x00}, 0},
      {"full scale", {0x1F, 0xFF, 0xE0}, 0xFFFF},
      {"bits outside 5-20 are dropped", {0xE0, 0x00, 0x1F}, 0},
      {"0x1234", {0x02, 0x46, 0x80}, 0x1234},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    next = row.wire;
    EXPECT_EQ(AD7680_getValue(&chip), row.value);
    EXPECT_EQ(chip.value, row.value);
    auto log = sim_tqko_transfers();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, SimTqkoEventKind::SpiRecv);
    EXPECT_EQ(log[0].address, kAddress);
    EXPECT_EQ(log[0].board, 0u);
    EXPECT_EQ(log[0].flags, 0u);
    EXPECT_EQ(log[0].bytes, row.wire);
  }
}

TEST_F(AD7680, InitTakesAFirstReading) {
  next = {0x02, 0x46, 0x80};
  EXPECT_EQ(AD7680_init(&chip, kAddress), 0);
  EXPECT_EQ(chip.value, 0x1234);
  EXPECT_EQ(sim_tqko_transfers().size(), 1u);
}

TEST_F(AD7680, AFailedReceiveIsNotDecoded) {
  next = {0x02, 0x46, 0x80};
  ASSERT_EQ(AD7680_init(&chip, kAddress), 0);
  // A different frame is waiting, so decoding it by mistake would give 0xFFFF instead of the old
  // 0x1234.
  next = {0x1F, 0xFF, 0xE0};
  sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1RECV_C);
  std::string err = chiptest::capturedStderr([&] { EXPECT_EQ(AD7680_getValue(&chip), 0x1234); });
  EXPECT_EQ(err, "");  // this driver has no error block
  sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1RECV_C);
  AD7680Record fresh{};
  // Unlike AD7680_getValue, init does report the failed receive.
  EXPECT_EQ(AD7680_init(&fresh, kAddress), -1);
  EXPECT_EQ(fresh.value, 0);
}

}  // namespace
