/*
 * Checks the RS7G board functions through the ordered traffic on the simulated wire and the state
 * kept in the record. Low frequencies come from the DDS alone; higher ones use the extension,
 * where an output divider and a loop divider fix the DDS frequency and a DAC sequence then locks
 * the VCO. Every test begins with both parts wired and an empty log, and register values carry
 * over between calls within a test, so several expectations depend on the calls before them.
 * Simulated ADC codes decide the tune voltages and with them the lock check and the self-test.
 */
#include "hardware/TQPN_RS7G.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "frame/device_config.h"
#include "tests/hardware/chip_fixture.h"
#include "tests/support/debug_output.h"
#include "tests/support/test_support.h"

namespace {

using chiptest::Bytes;

// Either a send with its address and bytes, or an IO update, which carries address 255 and no
// bytes.
struct Event {
  uint32_t address;
  Bytes bytes;
  bool operator==(const Event&) const = default;
};
// Outside the addresses 0 to 15 of the two parts, so an IO update cannot be mistaken for a send.
constexpr uint32_t IO = 255;

// Lets GoogleTest print a mismatch readably; it is found through Event's namespace. Without
// std::dec at the end of each byte the next address would come out in hexadecimal.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.address << ":";
  for (uint8_t b : e.bytes) *os << " " << std::hex << int(b) << std::dec;
  *os << "}";
}

// Receives are left out, so ADC readings have to be checked on sim_tqko_log() directly.
std::vector<Event> wire() {
  std::vector<Event> out;
  for (const SimTqkoEvent& e : sim_tqko_log()) {
    if (e.kind == SimTqkoEventKind::IoUpdate) out.push_back({IO, {}});
    if (e.kind == SimTqkoEventKind::SpiSend) out.push_back({e.address, e.bytes});
  }
  return out;
}

tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }
Bytes fsc(uint16_t code) { return {0x24, 0x0C, uint8_t(code >> 8), uint8_t(code)}; }
Bytes ftw(uint64_t w) {
  Bytes b{0x61, 0xAB};
  for (int i = 5; i >= 0; --i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}
// One 16-bit frame, high byte first: the mode in the top two bits and the 14-bit code below. Code
// 9830 (0x2666) in three-state is 0xE666.
Bytes dac(uint16_t w) { return {uint8_t(w >> 8), uint8_t(w)}; }
// The ADC's 16-bit frame: code in bits 1-14.
std::vector<uint8_t> adc(uint16_t code) {
  // Code 8192 becomes 0x4000, answered as 40 00.
  const uint16_t frame = static_cast<uint16_t>(code << 1);
  return {uint8_t(frame >> 8), uint8_t(frame)};
}

class Rs7gTest : public chiptest::ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    device_config_testSetSN("220-223300510-0004");
    rs = std::make_unique<Rs7gRecord>();
    TQPN_RS7G_path(&rs->part[0], TQPN_RS7G_BASE_A);
    TQPN_RS7G_path(&rs->part[1], TQPN_RS7G_BASE_B);
    // Wiring the parts writes their control registers and DACs; clearing the log keeps those sends
    // out of the expected lists.
    sim_tqko_clear_log();
  }
  dfwtest::TempRoot root;
  std::unique_ptr<Rs7gRecord> rs;
};

TEST_F(Rs7gTest, FrequencyTable) {
  struct Row {
    int64_t f;
    uint32_t outputDivider, loopDivider;
    double ddsHz;
    uint16_t code;     // full-scale current of the DDS frequency
    uint8_t control2;  // extension, dividers (RF off: no amplifier)
  };
  // The DDS frequency is f x output divider / loop divider: 2.7 GHz x 2 / 16 = 337.5 MHz. In
  // control2, bit 6 is the extension, bits 3-5 hold the output divider (/1 = 0, /2 = 0x08, /4 =
  // 0x18, /8 = 0x38) and bits 1-2 the loop divider (/12 = 0, /16 = 0x02, /24 = 0x04), so this row
  // gives 0x40 + 0x08 + 0x02 = 0x4A. The rows share one record and their order matters: the last
  // two expect 0x38, the /8 left behind by 400,000,001 Hz.
  const Row rows[] = {
      {5'000'000'000, 1, 16, 312'500'000.0, 465, 0x42},
      {3'500'000'000, 1, 12, 3.5e9 / 12, 444, 0x40},
      {2'700'000'000, 2, 16, 337'500'000.0, 492, 0x4A},  // 5.4 GHz: outside the /24 window
      {2'650'000'000, 2, 24, 5.3e9 / 24, 380, 0x4C},
      {1'000'000'000, 4, 16, 250'000'000.0, 405, 0x5A},  // 4 GHz: inside 3.9-4.1 GHz
      {600'000'000, 8, 16, 300'000'000.0, 453, 0x7A},
      {400'000'001, 8, 12, 400'000'001.0 * 8 / 12, 420, 0x78},
      // The DDS alone: extension and its amplifier off, the dividers as they were.
      {375'000'000, 0, 0, 375'000'000.0, 800, 0x38},
      {100'000'000, 0, 0, 100'000'000.0, 296, 0x38},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.f);
    sim_tqko_clear_log();
    const tq_freq f = hz(r.f);
    // An output divider of 0 marks a row where the DDS works alone; no plan is compared for it.
    if (r.outputDivider) {
      const Rs7gPlan plan = TQPN_RS7G_plan(&f);
      EXPECT_EQ(plan.outputDivider, r.outputDivider);
      EXPECT_EQ(plan.loopDivider, r.loopDivider);
    }
    ASSERT_EQ(TQPN_RS7G_setFrequency(rs.get(), 0, f), 0);
    const Rs7gPart& a = rs->part[0];
    EXPECT_EQ(a.outputFrequency.integer, r.f);
    EXPECT_EQ(a.requestedFrequency.integer, r.f);
    // A tolerance is needed because quotients such as 3.5 GHz / 12 have no exact binary value.
    EXPECT_NEAR(tqfreq2double(&a.ddsFrequency, nullptr), r.ddsHz, 1e-6);
    EXPECT_EQ(a.dds.fsc, r.code);
    EXPECT_EQ(SRI_getValue(&a.control2), r.control2);
    // Nothing reaches part B.
    for (const SimTqkoEvent& e : sim_tqko_log({.kind = SimTqkoEventKind::SpiSend})) EXPECT_LT(e.address, 8u);
  }
}

TEST_F(Rs7gTest, ExtensionWireBytes) {
  // 5 GHz on part A: extension on, output /1, loop /16, the DDS at 312.5 MHz
  // (word 0x500000000000, code 465 written twice), then the VCO lock: DAC
  // 2 V (6553), 3 V (9830), three-state.
  ASSERT_EQ(TQPN_RS7G_setFrequency(rs.get(), 0, hz(5'000'000'000)), 0);
  // The DAC codes are volts / 5 x 16384 with the fraction cut off: 2 V gives 6553.6, so 6553, and
  // 3 V gives 9830.4, so 9830. The last frame keeps the 3 V code and adds only the mode bits.
  const std::vector<Event> want = {
      {1, {0x40}}, {1, {0x40}}, {1, {0x40}}, {1, {0x40}},  // ext on; output divider bits 3-5 clear
      {1, {0x42}}, {1, {0x42}},                             // loop /16: bit 1 set, bit 2 clear
      {4, fsc(465)}, {4, fsc(465)}, {4, ftw(0x500000000000)}, {IO, {}},
      {3, dac(6553)}, {3, dac(9830)}, {3, dac(0xC000 | 9830)},
  };
  EXPECT_EQ(wire(), want);
  // With RF on the extension amplifier comes first.
  rs->part[0].rfOn = 1;
  sim_tqko_clear_log();
  TQPN_RS7G_setFrequency(rs.get(), 0, hz(5'000'000'000));
  ASSERT_FALSE(wire().empty());
  // Amplifier 0x80 and extension 0x40, plus 0x02, the /16 loop divider still set from the first
  // tuning.
  EXPECT_EQ(wire()[0], (Event{1, {0xC2}}));
  // Back to the base section: the DDS alone, extension and its amplifier off.
  sim_tqko_clear_log();
  TQPN_RS7G_setFrequency(rs.get(), 0, hz(375'000'000));
  // The DDS is tuned before the extension is left. Then bit 6 drops (0x82) and after it the
  // amplifier's bit 7 (0x02), while the loop divider bit stays.
  const std::vector<Event> base = {
      {4, fsc(800)}, {4, fsc(800)}, {4, ftw(0x600000000000)}, {IO, {}}, {1, {0x82}}, {1, {0x02}},
  };
  EXPECT_EQ(wire(), base);
}

TEST_F(Rs7gTest, PartSelectorPicksTheParts) {
  struct Row {
    uint32_t selector;
    std::vector<Event> wire;
  };
  const Bytes w = ftw(0x199999999999);  // 100 MHz
  // One DDS setting writes the full-scale code twice, then the word, then an IO update. With both
  // parts selected that setting runs for both parts inside each part's own step, so each part's
  // word goes out twice before the test ends the row.
  const Row rows[] = {
      {0, {{4, fsc(296)}, {4, fsc(296)}, {4, w}, {IO, {}}, {1, {0}}, {1, {0}}}},
      {1, {{12, fsc(296)}, {12, fsc(296)}, {12, w}, {IO, {}}, {9, {0}}, {9, {0}}}},
      // Both: the DDS step inside each part's step reaches both parts.
      {2,
       {{4, fsc(296)}, {12, fsc(296)}, {4, fsc(296)}, {12, fsc(296)}, {4, w}, {IO, {}},
        {4, fsc(296)}, {12, fsc(296)}, {4, fsc(296)}, {12, fsc(296)}, {12, w}, {IO, {}},
        {1, {0}}, {1, {0}},
        {4, fsc(296)}, {12, fsc(296)}, {4, fsc(296)}, {12, fsc(296)}, {4, w}, {IO, {}},
        {4, fsc(296)}, {12, fsc(296)}, {4, fsc(296)}, {12, fsc(296)}, {12, w}, {IO, {}},
        {9, {0}}, {9, {0}}}},
      {3, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.selector);
    sim_tqko_clear_log();
    EXPECT_EQ(TQPN_RS7G_setFrequency(rs.get(), r.selector, hz(100'000'000)), 0);
    EXPECT_EQ(wire(), r.wire);
  }
}

TEST_F(Rs7gTest, OtherSelectorsTouchNothing) {
  const uint32_t none = 7;
  EXPECT_EQ(TQPN_RS7G_powerUp(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS7G_powerDown(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS7G_RFOn(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS7G_RFOff(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS7G_enableOCXO(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS7G_enableFrequencyRounding(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS7G_isFrequencyRoundingEnabled(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS7G_setDDSFrequency(rs.get(), none, hz(1)), 0);
  EXPECT_EQ(TQPN_RS7G_setDAC_Vout(rs.get(), none, 1.0f), 0);
  EXPECT_EQ(TQPN_RS7G_setDAC_OpMode(rs.get(), none, 3), 0);
  EXPECT_EQ(TQPN_RS7G_vcoLock(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS7G_getDAC_Vout(rs.get(), none), 0.0f);
  EXPECT_EQ(TQPN_RS7G_getVtune_ocxo(rs.get(), none), 0.0f);
  EXPECT_EQ(TQPN_RS7G_getVtune_vco(rs.get(), none), 0.0f);
  EXPECT_EQ(TQPN_RS7G_getVcoSensitivity(rs.get(), none), 0.0);
  EXPECT_EQ(TQPN_RS7G_getFmSensitivity(rs.get(), none), 0.0);
  // The unfiltered log must be empty: the tune voltage calls may not even read an ADC.
  EXPECT_TRUE(sim_tqko_log().empty());
}

TEST_F(Rs7gTest, RoundingMovesTheWordToThePattern) {
  TQPN_RS7G_enableFrequencyRounding(rs.get(), 0);
  EXPECT_EQ(TQPN_RS7G_isFrequencyRoundingEnabled(rs.get(), 0), 1);
  EXPECT_EQ(TQPN_RS7G_isFrequencyRoundingEnabled(rs.get(), 1), 0);
  TQPN_RS7G_setDDSFrequency(rs.get(), 0, hz(100'000'000));
  // 0x199999999999: the nearest word ending in 0x20000000 in its low 30 bits.
  EXPECT_EQ(sim_tqko_sends(4).back().bytes, ftw(0x1999A0000000));
  TQPN_RS7G_disableFrequencyRounding(rs.get(), 0);
  TQPN_RS7G_setDDSFrequency(rs.get(), 0, hz(100'000'000));
  // Rounding works on the word as it is sent, so switching it off brings the exact word back at
  // the next setting.
  EXPECT_EQ(sim_tqko_sends(4).back().bytes, ftw(0x199999999999));
}

TEST_F(Rs7gTest, DacVoltsSaturateAndReadBackWithoutPowerDownBits) {
  struct Row {
    float volts;
    uint16_t code;
  };
  // 4.9999 V gives 16383.67, cut to 16383. 5 V would give 16384, one more than 14 bits hold, and
  // is held at 16383. NaN ends at 0.
  const Row rows[] = {
      {2.0f, 6553}, {3.0f, 9830}, {0.0f, 0}, {4.9999f, 16383},
      {5.0f, 16383}, {-1.0f, 0}, {NAN, 0}, {INFINITY, 16383}, {-INFINITY, 0}, {1e30f, 16383},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.volts);
    sim_tqko_clear_log();
    TQPN_RS7G_setDAC_Vout(rs.get(), 1, r.volts);
    // From the second row on, the DAC is still in three-state from the row before. The bare code
    // expected here shows that setting a voltage also clears the mode bits.
    EXPECT_EQ(wire(), (std::vector<Event>{{11, dac(r.code)}}));
    // The read-back ignores the power-down bits above the code.
    TQPN_RS7G_setDAC_OpMode(rs.get(), 1, 0x103);  // low 8 bits: three-state
    EXPECT_EQ(sim_tqko_sends(11).back().bytes, dac(uint16_t(0xC000 | r.code)));
    // The voltage comes back from the stored code, not from the request: after asking for 5 V it
    // reads 16383 x 5 / 16384, about 4.9997 V.
    EXPECT_EQ(TQPN_RS7G_getDAC_Vout(rs.get(), 1), static_cast<float>(r.code) * 5.0f / 16384.0f);
  }
}

TEST_F(Rs7gTest, TuneVoltagesAndLockCheck) {
  struct Row {
    uint16_t code;
    int32_t locked;
  };
  // code x 4.7 x 3.3 / 16384 in single precision: 528 gives 0.49983 V, 529
  // 0.50078 V; 14260 13.49930 V, 14261 13.50025 V.
  const Row rows[] = {{0, 0}, {528, 0}, {529, 1}, {8192, 1}, {14260, 1}, {14261, 0}, {16383, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    // Address 10 is part B's loop ADC (base 8 plus 2); address 5 further down is part A's OCXO
    // ADC.
    sim_tqko_set_responder(10, sim_tqko_fixed_answer(adc(r.code)));
    EXPECT_EQ(TQPN_RS7G_getVtune_vco(rs.get(), 1), static_cast<float>(r.code) * 4.7f * 3.3f / 16384.0f);
    EXPECT_EQ(TQPN_RS7G_vcoLockCheck(rs.get(), 1), r.locked);
  }
  sim_tqko_set_responder(5, sim_tqko_fixed_answer(adc(8192)));
  EXPECT_EQ(TQPN_RS7G_getVtune_ocxo(rs.get(), 0), 8192.0f * 4.545f * 3.3f / 16384.0f);
}

TEST_F(Rs7gTest, SelfTestNamesThePartThatDoesNotLock) {
  struct Row {
    uint16_t a, b;
    int32_t result;
  };
  // -3 stands for part A and -4 for part B. When neither locks, as in the last row, part A is
  // reported.
  const Row rows[] = {{8192, 8192, 0}, {0, 8192, -3}, {8192, 0, -4}, {16383, 16383, -3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.result);
    sim_tqko_set_responder(2, sim_tqko_fixed_answer(adc(r.a)));
    sim_tqko_set_responder(10, sim_tqko_fixed_answer(adc(r.b)));
    EXPECT_EQ(TQPN_RS7G_selftest(rs.get()), r.result);
    EXPECT_EQ(rs->part[0].outputFrequency.integer, 1'000'000'000);
    EXPECT_EQ(rs->part[1].outputFrequency.integer, 1'000'000'000);
    EXPECT_EQ(rs->part[0].rfOn, 0u);  // was off: switched off again
  }
  TQPN_RS7G_RFOn(rs.get(), 0);
  // The responders still answer 16383 from the last row, so the test fails again. RF, on before
  // the call, must be on after it even when the result is an error.
  EXPECT_EQ(TQPN_RS7G_selftest(rs.get()), -3);
  EXPECT_EQ(rs->part[0].rfOn, 1u);
}

TEST_F(Rs7gTest, RfOnAndOffSwitchTheSections) {
  TQPN_RS7G_setFrequency(rs.get(), 0, hz(1'000'000'000));
  TQPN_RS7G_RFOn(rs.get(), 0);
  EXPECT_EQ(SRI_getValue(&rs->part[0].control1), 0xE0u);  // OCXO, base, base amplifier
  // 0x80 amplifier + 0x40 extension + 0x18 for /4 + 0x02 for /16 = 0xDA.
  EXPECT_EQ(SRI_getValue(&rs->part[0].control2), 0xDAu);  // extension and its amplifier, /4, /16
  EXPECT_EQ(rs->part[0].dds.power & 3, 0);
  TQPN_RS7G_RFOff(rs.get(), 0);
  EXPECT_EQ(SRI_getValue(&rs->part[0].control1), 0x20u);
  // The dividers keep their bits with RF off; only the extension and its amplifier go. The OCXO
  // also stays on in control1 (0x20).
  EXPECT_EQ(SRI_getValue(&rs->part[0].control2), 0x1Au);
  // Bit 1 of the DDS power register is its power-down bit, the difference between 0xD0 and 0xD2.
  EXPECT_EQ(rs->part[0].dds.power & 2, 2);
  EXPECT_EQ(rs->part[0].rfOn, 0u);
  TQPN_RS7G_setFrequency(rs.get(), 0, hz(100'000'000));
  TQPN_RS7G_RFOn(rs.get(), 0);
  EXPECT_EQ(SRI_getValue(&rs->part[0].control1), 0xE0u);
  // At 100 MHz the DDS works alone, so RF on leaves the extension off and just the old divider
  // bits remain.
  EXPECT_EQ(SRI_getValue(&rs->part[0].control2), 0x1Au);
  TQPN_RS7G_powerDown(rs.get(), 0);
  EXPECT_EQ(SRI_getValue(&rs->part[0].control1), 0x00u);
  TQPN_RS7G_powerUp(rs.get(), 0);
  // Power-up brings back the OCXO (0x20) and the base section (0x40), but not the base amplifier
  // (0x80), which belongs to RF on.
  EXPECT_EQ(SRI_getValue(&rs->part[0].control1), 0x60u);
  TQPN_RS7G_disableOCXO(rs.get(), 0);
  EXPECT_EQ(SRI_getValue(&rs->part[0].control1), 0x40u);
}

TEST_F(Rs7gTest, InitClearsWiresAndPowersTheDdsDown) {
  // Both fields are set beforehand, so the zeros checked below prove that init clears them.
  rs->part[1].rounding = 1;
  rs->part[1].rfOn = 1;
  sim_tqko_clear_log();
  const std::string out = dfwtest::debugOutput([&] { TQPN_RS7G_init(rs.get(), 1); });
  EXPECT_EQ(out, "loadFMsens:    \nTQPN_RS7G_init\n");
  // Both parts wired: control registers and the DAC written with 0; the
  // selected part's DDS powered down.
  const std::vector<Event> want = {{0, {0}}, {1, {0}}, {3, dac(0)}, {8, {0}}, {9, {0}}, {11, dac(0)},
                                   {12, {0x00, 0x10, 0xD2}}};
  EXPECT_EQ(wire(), want);
  EXPECT_EQ(rs->part[1].rounding, 0u);
  EXPECT_EQ(rs->part[1].rfOn, 0u);
  EXPECT_EQ(rs->part[1].vcoSensitivity, 250.0);
  EXPECT_EQ(rs->part[0].vcoSensitivity, 0.0);
}

TEST_F(Rs7gTest, SensitivityFallsBackBelowTenAndSurvivesARestart) {
  struct Row {
    const char* file;
    double want;
  };
  // The row without a file has to come first, because a file written by a later row stays. The
  // limit is inclusive: 10 is accepted and 9.99 is not. NaN compares false with everything, so it
  // needs the fallback as well.
  const Row rows[] = {{nullptr, 250.0}, {"9.99\n", 250.0}, {"nan\n", 250.0}, {"10\n", 10.0}, {"321.5\n", 321.5}};
  for (const Row& r : rows) {
    if (r.file)
      root.write("/tolvane/dev/vcosensa", r.file);
    TQPN_RS7G_loadVcoSensitivity(rs.get(), 0);
    EXPECT_EQ(TQPN_RS7G_getVcoSensitivity(rs.get(), 0), r.want) << (r.file ? r.file : "no file");
  }
  EXPECT_EQ(TQPN_RS7G_setVcoSensitivity(rs.get(), 2, 480.25), 0);
  *rs = Rs7gRecord{};
  TQPN_RS7G_loadVcoSensitivity(rs.get(), 2);
  EXPECT_EQ(TQPN_RS7G_getVcoSensitivity(rs.get(), 0), 480.25);
  EXPECT_EQ(TQPN_RS7G_getVcoSensitivity(rs.get(), 1), 480.25);
  rs->part[1].outputFrequency = hz(5'000'000'000);
  // The output frequency counts here, not that of the DDS: 5 GHz / 100 MHz = 50.
  EXPECT_EQ(TQPN_RS7G_getFmSensitivity(rs.get(), 1), 50.0 * 480.25);
}

int32_t runMenu(Rs7gRecord* rs, const std::string& input) {
  // The stream reads directly from the string's buffer, so the text must stay alive until fclose.
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  const int32_t r = TQPN_RS7G_testStream(rs, in);
  std::fclose(in);
  return r;
}

TEST_F(Rs7gTest, MenuEndsOnAChoiceOutsideTheListOrTheEndOfInput) {
  // Part B; DAC 2.5 V then "nan" (saturated to code 0) then 6 V leaves the
  // entry; three-state; read back; then a choice outside 0..18.
  std::string out = dfwtest::debugOutput([&] {
    // Choice 1 asks for a board: 5 is refused and the next 1 selects part B. Choice 14 takes
    // voltages until 6 leaves it, 15 sets mode 3, 16 prints the DAC state, and 19 ends the menu.
    EXPECT_EQ(runMenu(rs.get(), "1\n5\n1\n14\n2.5\nnan\n6\n15\n3\n16\n19\n"), 0);
  });
  EXPECT_NE(out.find("\nERROR Enter correct Board Number!\n"), std::string::npos);
  EXPECT_NE(out.find("Selected Board: RS7GB\n\n"), std::string::npos);
  EXPECT_NE(out.find("DAC Output Voltage = 0.000000\nDAC Output Mode = 3\n"), std::string::npos);
  EXPECT_NE(out.find("Exit the subroutine\n"), std::string::npos);
  // 2.5 V is half of the 5 V range, code 8192. The three-state frame carries code 0, left by the
  // "nan" entry.
  const std::vector<Event> want = {{11, dac(8192)}, {11, dac(0)}, {11, dac(0xC000)}};
  EXPECT_EQ(wire(), want);
  // Without a leaving choice the menu returns at the end of input, wherever
  // the input stops.
  for (const char* input : {"", "4\n100000000\n", "1\n7\n", "18\n", "9\n16\n", "-1\n", "x"}) {
    SCOPED_TRACE(input);
    sim_tqko_clear_log();
    out = dfwtest::debugOutput([&] { EXPECT_EQ(runMenu(rs.get(), input), 0); });
  }
  // Loop and output dividers from the menu, 32 included.
  sim_tqko_clear_log();
  runMenu(rs.get(), "9\n32\n11\n4\n10\n-5\n");
  // The mask keeps the divider bits 1 to 5: 0x18 for output /4 plus 0x06 for loop /32 gives 0x1E.
  EXPECT_EQ(SRI_getValue(&rs->part[0].control2) & 0x3E, 0x1Eu);
}

TEST_F(Rs7gTest, PrintInfoNamesPartAChips) {
  const std::string out = chiptest::capturedStdout([&] { TQPN_RS7G_printInfo(rs.get()); });
  const Rs7gPart& a = rs->part[0];
  using chiptest::pointerText;
  const std::string head = "TQPN_RS7G: " + pointerText(rs.get()) + "\n\tboard = 0\n\tcontains: \n" +
                           "\t\tshift register: " + pointerText(&a.control1) + "\n\t\tshift register2: " +
                           pointerText(&a.control2) + "\n\t\tshift register: " + pointerText(&a.status1) +
                           "\n\t\tshift register2: " + pointerText(&a.status2) + "\n\t\tAD5640: " +
                           pointerText(&a.dac) + "\n\t\tAD7940: " + pointerText(&a.ocxoAdc) + "\n\t\tAD7940: " +
                           pointerText(&a.loopAdc) + "\n\t\tAD9912: " + pointerText(&a.dds) + "\n\n";
  // Only the beginning is compared, so whatever is printed after the contents list does not matter
  // here.
  EXPECT_EQ(out.substr(0, head.size()), head);
}

}  // namespace
