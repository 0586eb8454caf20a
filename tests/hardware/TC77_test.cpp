/*
 * Feeds two-byte frames to the TC77 calls through a responder on the simulated bus and checks the
 * temperature, the logged receive and the printed text. The answer must be in place before the
 * init, because the init already takes a reading; that reading is what a later failed receive
 * falls back to.
 */
#include "hardware/TC77.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0xF6;

class TC77 : public chiptest::ChipTest {
 protected:
  TC77Record chip{};
  Bytes next{0, 0};
  void SetUp() override {
    ChipTest::SetUp();
    sim_tqko_set_responder(kAddress, [this](const SimTqkoSpiCall&, std::span<const uint8_t>, std::span<uint8_t> a) {
      for (size_t i = 0; i < a.size() && i < next.size(); ++i) a[i] = next[i];
    });
  }
};

struct Row {
  const char* name;
  Bytes wire;
  float celsius;
};

// The frame is a signed 16-bit number, high byte first, whose low three bits are dropped; the rest
// counts steps of 0.0625. 0x0C87 gives 400 steps, or 25.0, and 0xFF00 gives -32 steps, or -2.0.
// Such multiples are exact in a float, so plain equality works.
TEST_F(TC77, FrameToTemperature) {
  ASSERT_EQ(TC77_init(&chip, kAddress, 1), 0);
  const Row rows[] = {
      {"25.0 with the ready bit", {0x0C, 0x87}, 25.0f},
      {"-2.0", {0xFF, 0x00}, -2.0f},
      {"one step", {0x00, 0x08}, 0.0625f},
      {"one step below zero", {0xFF, 0xF8}, -0.0625f},
      {"highest reading", {0x7F, 0xFF}, 255.9375f},
      {"lowest reading", {0x80, 0x00}, -256.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    next = row.wire;
    EXPECT_EQ(TC77_getTemperature(&chip), row.celsius);
    auto log = sim_tqko_transfers();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, SimTqkoEventKind::SpiRecv);
    EXPECT_EQ(log[0].address, kAddress);
    EXPECT_EQ(log[0].board, 1u);
    EXPECT_EQ(log[0].flags, 0u);
  }
}

TEST_F(TC77, FailedReceivePrintsTheErrorBlockAndKeepsTheTemperature) {
  next = {0x0C, 0x87};
  ASSERT_EQ(TC77_init(&chip, kAddress, 1), 0);
  next = {0xFF, 0x00};
  sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1RECV_C);
  // Starts at 0, and the answer is now -2.0, so the 25.0 expected below can only be the
  // temperature stored by the init.
  float t = 0;
  std::string err = chiptest::capturedStderr([&] { t = TC77_getTemperature(&chip); });
  EXPECT_EQ(t, 25.0f);
  EXPECT_EQ(err, "ERROR - reading temperature failed for: TC77\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 1\n\taddress: 246\n");
  sim_tqko_fail_next(2, -EIO, TQKO_IOC_SPI1RECV_C);
  chiptest::capturedStderr([&] { EXPECT_EQ(TC77_readValue(&chip), -1); });
}

TEST_F(TC77, PrintInfo) {
  next = {0x0C, 0x87};
  ASSERT_EQ(TC77_init(&chip, kAddress, 1), 0);
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(TC77_printInfo(&chip), 0); });
  EXPECT_EQ(out, "TC77: " + chiptest::pointerText(&chip) + "\n\tboard = 1\n\taddress = 246\n\ttemperature = 25.000000\n\n");
}

}  // namespace
