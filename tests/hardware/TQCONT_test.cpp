/*
 * Tests the controller board calls by what they leave in the shift register image and on the
 * simulated bus. The serial number chooses the board variant, so each test sets it before the
 * init, and then compares frames with the start-up image plus the bits a call should change. The
 * board record is one global instance, which each test brings back to its start-up state through
 * the init. Other tests cover voltage limits, refusals by variant, the order of bus events and the
 * conversion of raw converter codes.
 */
#include "hardware/TQCONT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "frame/device_config.h"
#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

// Controller 1E (c[5] '2'); c[10] selects the attenuator coding; c[9] battery.
constexpr char kSn1E[] = "220-223300210-0001";
// Differs from kSn1E only in c[5], so a different result comes from the controller type alone.
constexpr char kSnOld[] = "220-213300210-0001";

class TqcontTest : public chiptest::ChipTest {
 protected:
  // The serial number has to be in place before the init runs. Clearing the log drops the start-up
  // frames, so tests count only their own.
  void start(const char* sn) {
    device_config_testSetSN(sn);
    ASSERT_EQ(TQCONT_init(&board, 1), 0);
    sim_tqko_clear_log();
  }
  void TearDown() override {
    // The serial number outlives the fixture, so a variant chosen by one test must not leak into
    // the next.
    device_config_testSetSN(kSn1E);
    ChipTest::TearDown();
  }
  ControllerBoardRecord& board = tqcont_instance;
};

// The shift register's frames (byte 2 first on the wire).
std::vector<Bytes> shiftRegister() { return chiptest::wireSends(TQCONT_ADDRESS_SHIFT_REGISTER); }

// Splits the low 24 bits into wire order: 0x005000, the idle image, becomes 00 50 00.
Bytes image(uint32_t value) {
  return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// After start-up: DC/DC (bit 12) and AM from the LFG (bit 14), LFG stage 0.
constexpr uint32_t kIdle = (1u << 12) | (1u << 14);

TEST_F(TqcontTest, InitLeavesDcdcOnAmFromLfgAndEattAtStageZero) {
  device_config_testSetSN(kSn1E);
  ASSERT_EQ(TQCONT_init(&board, 1), 0);
  EXPECT_EQ(SRI_getValue(board.shiftRegister), kIdle);
  EXPECT_EQ(shiftRegister().back(), image(kIdle));
  EXPECT_EQ(TQCONT_getEattStage(&board), 0u);
  EXPECT_TRUE(TQCONT_isUmodamSourceLfg(&board));
  EXPECT_EQ(board.shiftRegister->board, 1u);
}

// The code is the line pattern that a variant needs for a stage, before the lines are spread over
// the image bits.
struct EattRow {
  const char* sn;
  uint32_t stage;
  uint32_t code;  // lines A..D in bits 0..3
};

// The stages are all nonzero because start leaves stage 0 stored, and setting the stored stage
// sends nothing.
TEST_F(TqcontTest, EattStageCodesPerVariant) {
  const EattRow rows[] = {
      {"220-223300210-0001", 5, 5},   // PE2: the stage itself
      {"220-223300310-0001", 2, 12},  // PE3
      {"220-223300310-0001", 1, 3},
      {"220-223300410-0001", 1, 10},  // PE4: A:B:C:D = 0:1:0:1
      {"220-223300510-0001", 6, 5},   // PE5: 6 -> two low bits 2 -> 5
  };
  for (const EattRow& row : rows) {
    SCOPED_TRACE(row.sn + std::to_string(row.stage));
    start(row.sn);
    ASSERT_EQ(TQCONT_setEattStage(&board, row.stage), 0);
    EXPECT_EQ(TQCONT_getEattLine(&board), row.code);
    // Lines A, B and C go to bits 9, 10 and 11, but D goes to bit 8. Code 5 sets A and C, which is
    // 0xA00; with the idle bits the image is 0x5A00 and the frame 00 5A 00.
    const uint32_t lines = ((row.code & 1) << 9) | (((row.code >> 1) & 1) << 10) |
                           (((row.code >> 2) & 1) << 11) | (((row.code >> 3) & 1) << 8);
    EXPECT_EQ(shiftRegister(), std::vector<Bytes>{image(kIdle | lines)});
    sim_tqko_clear_log();
    EXPECT_EQ(TQCONT_setEattStage(&board, row.stage), 0);
    EXPECT_TRUE(shiftRegister().empty()) << "the stored stage writes nothing";
  }
}

struct VoltageRow {
  float volts;
  float stored;
  uint32_t code;
};

// Input is limited to 0 to 1.8 V before it is stored, so the getter gives the limited value, not
// the request. NaN compares false with both limits and needs its own row: it must end as 0.
TEST_F(TqcontTest, LfgVoltageIsSaturatedAndTheStoredValueIsTheOneSent) {
  start(kSn1E);
  const VoltageRow rows[] = {
      {2.0f, 1.8f, 818},
      {1.0f, 1.0f, 454},
      {-1.0f, 0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0},
      {std::numeric_limits<float>::infinity(), 1.8f, 818},
  };
  // Without this the setter would only store the voltage, and the loop would find no frame.
  ASSERT_EQ(TQCONT_LFG_enable(&board), 0);
  for (const VoltageRow& row : rows) {
    SCOPED_TRACE(row.volts);
    sim_tqko_clear_log();
    ASSERT_EQ(TQCONT_LFG_setVoltage(&board, row.volts), 0);
    EXPECT_EQ(TQCONT_LFG_getVoltage(&board), row.stored);
    const auto sends = chiptest::wireSends(TQCONT_ADDRESS_LFG_DAC);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sim_decode_ad5432(sends[0]).code, row.code);
  }
  // Disabled: stored only.
  ASSERT_EQ(TQCONT_LFG_disable(&board), 0);
  sim_tqko_clear_log();
  EXPECT_EQ(TQCONT_LFG_setVoltage(&board, 1.0f), 0);
  EXPECT_TRUE(chiptest::wireSends(TQCONT_ADDRESS_LFG_DAC).empty());
  // The square output has a fixed level.
  EXPECT_EQ(TQCONT_LFG_setShapeSquare(&board), 0);
  EXPECT_EQ(TQCONT_LFG_getVoltage(&board), TQCONT_LFG_SQUARE_VOLTAGE);
}

struct OpRow {
  const char* name;
  std::function<int32_t(ControllerBoardRecord*)> op;
  int32_t result;
  size_t shiftRegisterWrites;
};

// Each row starts a fresh board of its variant. A refused call returns a negative code and must
// leave the bus untouched, not just the shift register.
TEST_F(TqcontTest, RefusalsAndSharedRoutings) {
  const std::vector<std::pair<const char*, OpRow>> rows = {
      {kSn1E, {"shape 3", [](auto* b) { return TQCONT_LFG_setShape(b, 3); }, -224, 0}},
      {kSn1E,
       {"high after low rewrites nothing",
        [](auto* b) {
          TQCONT_setFuncoutSourceLow(b);
          // Drops the frame of the low call, so that only writes made by the high call are
          // counted. The two share one routing, so there should be none.
          sim_tqko_clear_log();
          return TQCONT_setFuncoutSourceHigh(b);
        },
        0, 0}},
      {kSnOld, {"LED without 1E", TQCONT_enableLedRemote, -241, 0}},
      {kSnOld, {"DAC source without 1E", TQCONT_setFuncoutSourceDac, -241, 0}},
      {kSnOld, {"user DAC without 1E", [](auto* b) { return TQCONT_setUserOutputDac(b, 5); }, -241, 0}},
      {kSn1E, {"user ADC on 1E", TQCONT_getUserInputAdcValue, -241, 0}},
      {kSn1E, {"LED error on 1E", TQCONT_enableLedError, 0, 1}},
  };
  for (const auto& [sn, row] : rows) {
    SCOPED_TRACE(row.name);
    start(sn);
    EXPECT_EQ(row.op(&board), row.result);
    EXPECT_EQ(shiftRegister().size(), row.shiftRegisterWrites);
    if (row.shiftRegisterWrites == 0) {
      EXPECT_TRUE(sim_tqko_transfers().empty());
    }
  }
}

// Rows run in order on one board, so each one also shows that the routing left by the row before
// is undone.
TEST_F(TqcontTest, FuncoutRoutingBits) {
  start(kSn1E);
  struct Row {
    const char* name;
    std::function<int32_t(ControllerBoardRecord*)> op;
    uint32_t routing;  // bits 0, 1, 15 of the image
    int32_t lfgOn;
  };
  const Row rows[] = {
      {"on, pulse modulation", TQCONT_enableFuncout, 0x0001, 0},
      {"LFG (sine clears bit 0)", TQCONT_setFuncoutSourceLfg, 0x0002, 1},
      {"DAC", TQCONT_setFuncoutSourceDac, 0x8002, 0},
      {"trigger", TQCONT_setFuncoutSourceTrigger, 0x0000, 0},
      {"off", TQCONT_disableFuncout, 0x0000, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.op(&board), 0);
    EXPECT_EQ(static_cast<uint32_t>(SRI_getValue(board.shiftRegister)) & 0x8003u, row.routing);
    EXPECT_EQ(TQCONT_LFG_isEnabled(&board), row.lfgOn);
    // The line is high while the generator is off. Bit 4 is clear in the start-up image, so the
    // first row also shows that enabling the output raises it.
    EXPECT_EQ(SRI_getBit(board.shiftRegister, 4), row.lfgOn ? 0u : 1u) << "LFG power-down line";
  }
}

// The pin is only read while bit 19 is set, and the bit is cleared again afterwards. The test
// therefore checks the order of events, not just the result.
TEST_F(TqcontTest, ResetPinReadIsBracketedByBit19) {
  start(kSn1E);
  sim_tqko_set_pin(SimTqkoPin::PB31, 1);
  EXPECT_EQ(TQCONT_getPinStateRESET(&board), 1);
  std::vector<Bytes> seen;
  for (const SimTqkoEvent& e : sim_tqko_log()) {
    // A one-byte marker stands for the pin read; it cannot be mistaken for a three-byte frame.
    if (e.kind == SimTqkoEventKind::PinRead) seen.push_back({0xEE});
    if (e.kind == SimTqkoEventKind::SpiSend) seen.push_back(e.bytes);
  }
  EXPECT_EQ(seen, (std::vector<Bytes>{image(kIdle | (1u << 19)), {0xEE}, image(kIdle)}));
}

TEST_F(TqcontTest, TriggerOutputAndIoupdate) {
  start(kSn1E);
  EXPECT_EQ(TQCONT_enableTriggerOutputPulseAtIoupdate(&board, 1), 0);
  EXPECT_EQ(sim_tqko_stats().triggerOutput, TQKO_TRIGGER_OUTPUT_ENABLE | TQKO_TRIGGER_OUTPUT_ACTIVE_LOW);
  EXPECT_EQ(TQCONT_isTriggerOutputPulseAtIoupdateEnabled(&board), 1);
  // Fails the next trigger output request, so the disable call never takes effect and the record
  // must go on reporting the output as enabled.
  sim_tqko_fail_next(1, -5, TQKO_IOC_SET_TRIGGER_OUTPUT);
  EXPECT_EQ(TQCONT_disableTriggerOutputPulseAtIoupdate(&board), -200);
  EXPECT_EQ(TQCONT_isTriggerOutputPulseAtIoupdateEnabled(&board), 1) << "flag unchanged on failure";
  sim_tqko_clear_log();
  EXPECT_EQ(TQCONT_ioupdateTrigger(1), 0);
  const auto updates = sim_tqko_log({.kind = SimTqkoEventKind::IoUpdate});
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].trigger);
}

// The two converters answer through separate responders: the TC77 by its address, the battery
// converter on SPI0.
TEST_F(TqcontTest, TemperatureAndBatteryFromTheSimulatedConverters) {
  start("220-223301210-0006");  // battery fitted
  // TC77: 25 degC = 400 steps in bits 3-15.
  sim_tqko_set_responder(TQCONT_ADDRESS_TC77, sim_tqko_fixed_answer({0x0C, 0x80}));
  EXPECT_FLOAT_EQ(TQCONT_getTemperature(&board), 25.0f);
  // Code 512 in bits 3-12: 512 x 9.9 / 1024 V.
  sim_tqko_set_spi0_responder(sim_tqko_fixed_answer({0x10, 0x00}));
  EXPECT_FLOAT_EQ(TQCONT_getBatteryVoltage(&board), 4.95f);
  // Taken literally, bits 3-12 would be 1023, or about 9.89 V, so this row guards the special
  // case.
  sim_tqko_set_spi0_responder(sim_tqko_fixed_answer({0xFF, 0xFF}));
  EXPECT_FLOAT_EQ(TQCONT_getBatteryVoltage(&board), 0.0f) << "all ones reads as code 0";
}

}  // namespace
