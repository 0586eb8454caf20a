/*
 * Drives the HMC624 calls against the simulated bus and compares the bytes sent, the stored step
 * count and the printed text. The fixture initialises one record before each test, and that init
 * itself sends a frame, so a test either clears the log first or counts the frame in. The table
 * test decodes each frame back to steps, which ties the wire byte to the value held in the record.
 */
#include "hardware/HMC624.h"

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x21;

class HMC624 : public chiptest::ChipTest {
 protected:
  HMC624Record chip{};
  void SetUp() override {
    ChipTest::SetUp();
    ASSERT_EQ(HMC624_init(&chip, kAddress, 2), 0);
  }
};

struct Row {
  const char* name;
  int (*op)(HMC624Record*);  // null: HMC624_setAttenuation(steps)
  uint32_t steps;            // the setter's argument
  uint32_t after;
  std::vector<Bytes> wire;
};

int increase(HMC624Record* r) { return HMC624_increaseAttenuation(r); }
int decrease(HMC624Record* r) { return HMC624_decreaseAttenuation(r); }

// A frame is the step count inverted, with the two top bits set: 20 is 0x14 and goes out as 0xEB.
// Counts above 63 are clamped, and a step up at 63 or down at 0 succeeds without sending.
TEST_F(HMC624, AttenuationToFrame) {
  // Rows run in order on one record.
  const Row rows[] = {
      {"0 steps", nullptr, 0, 0, {{0xFF}}},
      {"20 steps", nullptr, 20, 20, {{0xEB}}},
      {"70 steps is 63", nullptr, 70, 63, {{0xC0}}},
      {"increase at 63", increase, 0, 63, {}},
      {"decrease", decrease, 0, 62, {{0xC1}}},
      {"increase", increase, 0, 63, {{0xC0}}},
      {"1 step", nullptr, 1, 1, {{0xFE}}},
      {"decrease to 0", decrease, 0, 0, {{0xFF}}},
      {"decrease at 0", decrease, 0, 0, {}},
  };
  sim_tqko_clear_log();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    EXPECT_EQ(row.op ? row.op(&chip) : HMC624_setAttenuation(&chip, row.steps), 0);
    EXPECT_EQ(chiptest::wireSends(kAddress), row.wire);
    for (const SimTqkoEvent& e : sim_tqko_sends(kAddress)) {
      EXPECT_EQ(sim_decode_hmc624(e.bytes).steps, row.after);
      EXPECT_EQ(e.flags, 0u);
    }
    EXPECT_EQ(HMC624_getAttenuation(&chip), row.after);
  }
}

TEST_F(HMC624, InitRegistersAndWritesZeroSteps) {
  EXPECT_STREQ(tqspi_getSlaveName(kAddress), "HMC624");
  // This frame comes from the fixture's SetUp, so the log must not be cleared before this check.
  EXPECT_EQ(chiptest::wireSends(kAddress), (std::vector<Bytes>{{0xFF}}));

  HMC624Record inverted{};
  ASSERT_EQ(HMC624_initInvertedLE(&inverted, 0x31, 2), 0);
  EXPECT_STREQ(tqspi_getSlaveName(0x31), "HMC624 inv LE");
  ASSERT_EQ(HMC624_setAttenuation(&inverted, 63), 0);
  auto sends = sim_tqko_sends(0x31);
  // One frame is from the init and one from the setter; both must carry the load flag.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].bytes, Bytes{0xC0});
  EXPECT_EQ(sends[0].flags, uint32_t{TQKO_SPI_FLAG_LOAD});
  EXPECT_EQ(sends[1].flags, uint32_t{TQKO_SPI_FLAG_LOAD});
}

TEST_F(HMC624, FailedWritePrintsTheErrorBlockAndKeepsTheSteps) {
  chiptest::failNextSend();
  int result = 0;
  std::string err = chiptest::capturedStderr([&] { result = HMC624_setAttenuation(&chip, 12); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "ERROR - writing value failed for: HMC624\n\tIC: " + chiptest::pointerText(&chip) +
                     "\n\tboard: 2\n\taddress: 33\n");
  // The record takes the new count even though the send failed, so it can differ from what the
  // chip last received.
  EXPECT_EQ(HMC624_getAttenuation(&chip), 12u);
}

TEST_F(HMC624, PrintInfo) {
  HMC624_setAttenuation(&chip, 42);
  std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(HMC624_printInfo(&chip), 0); });
  EXPECT_EQ(out, "HMC624: " + chiptest::pointerText(&chip) +
                     "\n\tboard = 2\n\taddress = 33\n\tvalue = 0x2A ( x 0.5dB)\n\n");
}

}  // namespace
