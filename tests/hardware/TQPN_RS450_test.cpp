/*
 * Checks the RS450 board functions by comparing the ordered traffic on the simulated wire, and the
 * fields of the record, with expected values. The fixture wires both parts of a new record and
 * empties the log, so that a test sees just the traffic of its own calls. Small builders turn
 * codes, tuning words and register values into the bytes a chip receives, and wire() reduces the
 * log to a list that can be compared in one step. Chip answers come from responders set per
 * address, sensitivity files go through a temporary root, and the bench menu reads its input from
 * a string.
 */
#include "hardware/TQPN_RS450.h"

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

// One wire event: a send (address, bytes) or an IO update (address 255, no bytes).
struct Event {
  uint32_t address;
  Bytes bytes;
  bool operator==(const Event&) const = default;
};
constexpr uint32_t IO = 255;

// Keeps the log's order but drops receives, so an ADC reading never shows up in an expected list.
// A test that cares about readings has to ask sim_tqko_log() itself.
std::vector<Event> wire() {
  std::vector<Event> out;
  for (const SimTqkoEvent& e : sim_tqko_log()) {
    if (e.kind == SimTqkoEventKind::IoUpdate) out.push_back({IO, {}});
    if (e.kind == SimTqkoEventKind::SpiSend) out.push_back({e.address, e.bytes});
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Event's namespace. The
// cast to int prints a byte as a number instead of a character, and std::dec restores the stream
// for the next address.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.address << ":";
  for (uint8_t b : e.bytes) *os << " " << std::hex << int(b) << std::dec;
  *os << "}";
}

tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }

// AD9912 frames as the board writes them.
Bytes fsc(uint16_t code) { return {0x24, 0x0C, uint8_t(code >> 8), uint8_t(code)}; }
// Two header bytes, then the 48-bit word with its most significant byte first: 0x199999999999
// becomes 61 AB 19 99 99 99 99 99.
Bytes ftw(uint64_t w) {
  Bytes b{0x61, 0xAB};
  for (int i = 5; i >= 0; --i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}
Bytes power(uint8_t v) { return {0x00, 0x10, v}; }
Bytes control(uint8_t bits) { return {0x00, bits}; }
// floor(2^48 f / 1 GHz) for whole-megahertz f below 65 GHz.
uint64_t word(int64_t f) { return (static_cast<uint64_t>(f / 1'000'000) << 48) / 1000; }

class Rs450Test : public chiptest::ChipTest {
 protected:
  // The serial number is set before the parts are wired. The log is cleared last because wiring
  // already writes the control registers and reads the tune ADCs, which would otherwise lead every
  // expected list.
  void SetUp() override {
    ChipTest::SetUp();
    device_config_testSetSN("220-223300310-0003");  // RS450 with VCXO
    rs = std::make_unique<Rs450Record>();
    TQPN_RS450_path(&rs->part[0], TQPN_RS450_BASE_A);
    TQPN_RS450_path(&rs->part[1], TQPN_RS450_BASE_B);
    sim_tqko_clear_log();
  }
  dfwtest::TempRoot root;
  std::unique_ptr<Rs450Record> rs;
};

TEST_F(Rs450Test, FullScaleCodeFollowsTheTwoLineFits) {
  struct Row {
    int64_t f;
    uint16_t code;
  };
  // Two pairs sit 1 Hz apart on the band edges. 349,000,000 Hz still belongs to the band below
  // (255, then 206), while 401,000,000 Hz already belongs to the band above (402, then 316), so
  // the comparisons at the two edges differ in kind.
  const Row rows[] = {
      {100'000'000, 46},  // fM 100, x 1.2014, y -2.7986
      {375'000'000, 299},  // upper band: x 5.3859
      {349'000'000, 255}, {349'000'001, 206},  // band edges
      {400'999'999, 402}, {401'000'000, 316},
      {200'000'000, 113}, {0, 1},
      // The polynomial leaves every integer range: saturated, then the low bits.
      {INT64_MAX, 0xFFFF}, {INT64_MIN, 0xFFFF},
  };
  for (const Row& r : rows) {
    const tq_freq f = hz(r.f);
    EXPECT_EQ(TQPN_RS450_fullScaleCode(&f), r.code) << r.f;
  }
  // Converting NaN or an infinity to an integer is undefined in C++, so the polynomial's result
  // has to be sorted out before the cast: NaN becomes 0 and infinity the top code.
  EXPECT_EQ(TQPN_RS_fullScalePolynomial(NAN), 0);
  EXPECT_EQ(TQPN_RS_fullScalePolynomial(INFINITY), 0xFFFF);
}

TEST_F(Rs450Test, PartSelectorPicksTheParts) {
  // Part A at addresses 0-7, part B at 8-15. The full-scale current goes to
  // every selected part inside each part's step.
  struct Row {
    uint32_t selector;
    std::vector<Event> wire;
  };
  const Row rows[] = {
      {0, {{1, fsc(46)}, {1, ftw(word(100'000'000))}, {IO, {}}}},
      {1, {{9, fsc(46)}, {9, ftw(word(100'000'000))}, {IO, {}}}},
      {2,
       {{1, fsc(46)}, {9, fsc(46)}, {1, ftw(word(100'000'000))}, {IO, {}},
        {1, fsc(46)}, {9, fsc(46)}, {9, ftw(word(100'000'000))}, {IO, {}}}},
      {3, {}},
      {0xFFFFFFFF, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.selector);
    sim_tqko_clear_log();
    // Reset for each row, or the 100 MHz left by an earlier row would hide a part that was wrongly
    // skipped or wrongly tuned.
    rs->part[0].frequency = rs->part[1].frequency = hz(0);
    EXPECT_EQ(TQPN_RS450_setFrequency(rs.get(), r.selector, hz(100'000'000)), 0);
    EXPECT_EQ(wire(), r.wire);
    // Selector 0 is part A, 1 is part B and 2 is both; other values pick neither part and still
    // return 0.
    const bool a = r.selector == 0 || r.selector == 2, b = r.selector == 1 || r.selector == 2;
    EXPECT_EQ(rs->part[0].frequency.integer, a ? 100'000'000 : 0);
    EXPECT_EQ(rs->part[1].frequency.integer, b ? 100'000'000 : 0);
  }
  // Pins the helper word() to a literal, since the expected frames above are built with it: 100 x
  // 2^48 / 1000, rounded down.
  EXPECT_EQ(word(100'000'000), 0x199999999999u);
}

TEST_F(Rs450Test, OtherSelectorsTouchNothing) {
  const uint32_t none = 3;
  EXPECT_EQ(TQPN_RS450_powerUp(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS450_powerDown(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS450_enableOCXO(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS450_disableOCXO(rs.get(), none), 0);
  EXPECT_EQ(TQPN_RS450_setFSC(rs.get(), none, 5), 0);
  EXPECT_EQ(TQPN_RS450_setFTW(rs.get(), none, 5), 0);
  EXPECT_EQ(TQPN_RS450_sendByte(rs.get(), none, 0x13, 1), 0);
  EXPECT_EQ(TQPN_RS450_state(rs.get(), none, 1, 1, 1, 1), 0);
  EXPECT_EQ(TQPN_RS450_setVcoSensitivity(rs.get(), none, 5.0), 0);
  EXPECT_EQ(TQPN_RS450_getVtune(rs.get(), none), 0.0f);
  EXPECT_EQ(TQPN_RS450_getVcoSensitivity(rs.get(), none), 0.0);
  EXPECT_EQ(TQPN_RS450_getFmSensitivity(rs.get(), none), 0.0);
  // The whole log is checked, not wire(), so that a stray ADC reading would fail here too.
  EXPECT_TRUE(sim_tqko_log().empty());
  EXPECT_FALSE(root.exists("/tolvane/dev/vcosensa"));
}

TEST_F(Rs450Test, PowerUpAndDownWireBytes) {
  // Written straight into the record, without any traffic, so the tuning frames below can only
  // come from the power-up.
  rs->part[0].frequency = hz(100'000'000);
  TQPN_RS450_powerUp(rs.get(), 0);
  // AD9912 on, then oscillator, X, DDS on, amplifier (one write each), then
  // the stored frequency.
  const std::vector<Event> up = {{1, power(0xD0)},     {0, control(0x08)}, {0, control(0x0C)},
                                 {0, control(0x0C)},   {0, control(0x0E)}, {1, fsc(46)},
                                 {1, ftw(word(100'000'000))}, {IO, {}}};
  EXPECT_EQ(wire(), up);
  sim_tqko_clear_log();
  TQPN_RS450_powerDown(rs.get(), 0);
  // Starting from 0x0E, bit 1 (amplifier) drops first, giving 0x0C. Then bit 0 is set, giving
  // 0x0D: that line is active low, so a 1 switches the DDS off. This is also why the "DDS on"
  // write of the power-up repeats 0x0C. Bits 2 and 3 stay set, and the AD9912's own power register
  // comes last.
  const std::vector<Event> down = {{0, control(0x0C)}, {0, control(0x0D)}, {1, power(0xD2)}};
  EXPECT_EQ(wire(), down);
}

// Both parts powered together keep their own frequencies (each part used to
// be tuned with the whole selector, leaving both at part B's frequency).
TEST_F(Rs450Test, PowerUpTunesEachPartToItsOwnFrequency) {
  rs->part[0].frequency = hz(100'000'000);
  rs->part[1].frequency = hz(200'000'000);
  TQPN_RS450_powerUp(rs.get(), 2);
  const std::vector<SimTqkoEvent> a = sim_tqko_sends(1), b = sim_tqko_sends(9);
  // back() on an empty vector is undefined, so a missing send has to end the test here.
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a.back().bytes, ftw(word(100'000'000)));
  EXPECT_EQ(b.back().bytes, ftw(word(200'000'000)));
  EXPECT_EQ(rs->part[0].frequency.integer, 100'000'000);
  EXPECT_EQ(rs->part[1].frequency.integer, 200'000'000);
}

TEST_F(Rs450Test, InitWiresSwitchesOnAndPowersUp) {
  *rs = Rs450Record{};
  sim_tqko_clear_log();
  // The lines are switched on first (0x08 up to 0x0E). The power-up then writes the same four
  // lines again, and as their bits already stand, it sends 0x0E four times. Code 1 is the
  // full-scale code of 0 Hz.
  ASSERT_EQ(TQPN_RS450_init(rs.get(), 0), 0);
  // Both parts wired (control written with zeros, tune ADC read), part A
  // switched on, powered up at its stored frequency (0 Hz on a fresh record).
  const std::vector<Event> want = {
      {0, control(0x00)}, {8, control(0x00)},  // path A, path B
      {0, control(0x08)}, {0, control(0x0C)}, {0, control(0x0C)}, {0, control(0x0E)},
      {1, power(0xD0)},   {0, control(0x0E)}, {0, control(0x0E)}, {0, control(0x0E)}, {0, control(0x0E)},
      {1, fsc(1)},        {1, ftw(0)},        {IO, {}},
  };
  EXPECT_EQ(wire(), want);
  EXPECT_EQ(sim_tqko_log({.kind = SimTqkoEventKind::SpiRecv}).size(), 2u);  // one ADC reading per part
  EXPECT_EQ(rs->part[0].frequency.integer, 100'000'000);
  EXPECT_EQ(rs->part[1].frequency.integer, 100'000'000);
  EXPECT_DOUBLE_EQ(rs->part[0].vcoSensitivity, 7000.0 / 3.0);
  EXPECT_EQ(rs->part[1].vcoSensitivity, 0.0);  // not selected
}

TEST_F(Rs450Test, TuneVoltageScalesTheAdcCode) {
  struct Row {
    const char* sn;
    uint16_t code;
    float volts;
  };
  const Row rows[] = {
      {"220-223300310-0003", 8192, 8192.0f * 1.5106f * 3.3f / 16384.0f},
      {"220-223300410-0003", 16383, 16383.0f * 1.5106f * 3.3f / 16384.0f},
      {"220-223300610-0003", 8192, 8192.0f * 1.5106f * 3.3f / 16384.0f * 3.0f},  // 15-V variant
  };
  for (const Row& r : rows) {
    device_config_testSetSN(r.sn);
    // The 14-bit code sits in bits 1 to 14 of the frame: 8192 becomes 0x4000, sent as 40 00.
    const uint16_t frame = static_cast<uint16_t>(r.code << 1);
    sim_tqko_set_responder(10, sim_tqko_fixed_answer({uint8_t(frame >> 8), uint8_t(frame)}));
    // An exact float comparison: the expected value multiplies in single precision and in a fixed
    // order, and regrouping the factors could change the last bit. Code 8192 gives about 2.49 V,
    // and about 7.48 V on the 15-V variant.
    EXPECT_EQ(TQPN_RS450_getVtune(rs.get(), 1), r.volts) << r.sn;
    EXPECT_EQ(TQPN_RS450_getVtune(rs.get(), 2), 0.0f) << "part A reads 0";
  }
}

TEST_F(Rs450Test, SensitivitiesLoadStoreAndScaleWithFrequency) {
  struct Row {
    const char* sn;
    double fallback;
  };
  // No sensitivity file exists yet, so the load falls back to a default that depends on the serial
  // number.
  for (const Row& r : {Row{"220-223300410-0003", 120.0}, Row{"220-223300310-0003", 7000.0 / 3.0}}) {
    device_config_testSetSN(r.sn);
    TQPN_RS450_loadVcoSensitivity(rs.get(), 2);
    EXPECT_EQ(rs->part[0].vcoSensitivity, r.fallback) << r.sn;
    EXPECT_EQ(rs->part[1].vcoSensitivity, r.fallback) << r.sn;
  }
  EXPECT_EQ(TQPN_RS450_setVcoSensitivity(rs.get(), 1, 150.5), 0);
  EXPECT_EQ(root.read("/tolvane/dev/vcosensb"), "150.500000\n");
  EXPECT_FALSE(root.exists("/tolvane/dev/vcosensa"));
  *rs = Rs450Record{};
  // The record is blank again, so 150.5 can only come from part B's file; part A, which has no
  // file, gets the fallback.
  TQPN_RS450_loadVcoSensitivity(rs.get(), 2);
  EXPECT_EQ(TQPN_RS450_getVcoSensitivity(rs.get(), 1), 150.5);
  EXPECT_DOUBLE_EQ(TQPN_RS450_getVcoSensitivity(rs.get(), 0), 7000.0 / 3.0);

  rs->part[1].frequency = hz(100'000'000);
  EXPECT_EQ(TQPN_RS450_getFmSensitivity(rs.get(), 1), 150.5);  // at 100 MHz: the VCO sensitivity itself
  rs->part[1].frequency = hz(250'000'000);
  // The FM sensitivity scales with the stored frequency relative to 100 MHz: 250 MHz gives 2.5 x
  // 150.5 = 376.25. The call also leaves the result in the record.
  EXPECT_EQ(TQPN_RS450_getFmSensitivity(rs.get(), 1), 2.5 * 150.5);
  EXPECT_EQ(rs->part[1].fmSensitivity, 2.5 * 150.5);
}

TEST_F(Rs450Test, StateSwitchesTheFourLines) {
  const std::string out =
      dfwtest::debugOutput([&] { TQPN_RS450_state(rs.get(), 0, 1, 0, 1, 0); });
  EXPECT_EQ(out, "DDS is on\nVCXO is off\nPA is on\nX is off\n");
  EXPECT_EQ(SRI_getValue(&rs->part[0].control), 0x02u);
  TQPN_RS450_state(rs.get(), 0, 0, 1, 0, 1);
  // The opposite of the first setting: oscillator (bit 3) and X (bit 2) on, amplifier (bit 1) off,
  // and bit 0 set because the DDS is off.
  EXPECT_EQ(SRI_getValue(&rs->part[0].control), 0x0Du);
  TQPN_RS450_enableOCXO(rs.get(), 1);
  EXPECT_EQ(SRI_getValue(&rs->part[1].control), 0x08u);
  TQPN_RS450_disableOCXO(rs.get(), 1);
  EXPECT_EQ(SRI_getValue(&rs->part[1].control), 0x00u);
}

// Runs the bench menu on the given input text.
int32_t runMenu(Rs450Record* rs, const std::string& input) {
  // fmemopen takes a non-const pointer, but a stream opened with "r" does not write to the buffer.
  // The text has to outlive the stream, which is closed before returning.
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  const int32_t r = TQPN_RS450_testStream(rs, in);
  std::fclose(in);
  return r;
}

TEST_F(Rs450Test, MenuLeavesOnMinusOneAndAtTheEndOfInput) {
  // Frequency on part A, then part B selected and its spur killer written.
  EXPECT_EQ(runMenu(rs.get(), "3\n100000000\n13\n1\n12\n2\n40\n3\n4\n-1\n7\n"), 0);
  // Choice 3 tunes part A, 13 selects part B, and 12 takes the four numbers 2, 40, 3 and 4 into
  // registers 0x0500, 0x0501, 0x0503 and 0x0504. Then -1 leaves the menu, so the 7 behind it must
  // add no traffic.
  const std::vector<Event> want = {
      {1, fsc(46)},       {1, ftw(word(100'000'000))}, {IO, {}},          {9, {0x00, 0x13, 0x80}},
      {9, {0x05, 0x00, 2}}, {9, {0x05, 0x01, 40}},    {9, {0x05, 0x03, 3}}, {9, {0x05, 0x04, 4}},
      {9, {0x00, 0x13, 0x00}}, {IO, {}},
  };
  EXPECT_EQ(wire(), want);
  // No -1: the input ends inside an entry and the menu returns.
  for (const char* input : {"", "2\n5\n", "8\n1\n0\n", "10\n1\n", "abc"}) {
    sim_tqko_clear_log();
    EXPECT_EQ(runMenu(rs.get(), input), 0) << input;
  }
  // A sweep with a step of 0 leaves at once; a short sweep tunes each step.
  sim_tqko_clear_log();
  EXPECT_EQ(runMenu(rs.get(), "10\n1000000\n3000000\n0\n10\n1000000\n3000000\n1000000\n"), 0);
  // Each tuning ends with one IO update: 1, 2 and 3 MHz, the end frequency included, and none from
  // the sweep with step 0.
  EXPECT_EQ(sim_tqko_log({.kind = SimTqkoEventKind::IoUpdate}).size(), 3u);
}

TEST_F(Rs450Test, PrintInfoNamesPartAChips) {
  const std::string out = chiptest::capturedStdout([&] { TQPN_RS450_printInfo(rs.get()); });
  const std::string head = "TQPN_RS450: " + chiptest::pointerText(rs.get()) +
                           "\n\tcontains: \n\t\tshift register: " + chiptest::pointerText(&rs->part[0].control) +
                           "\n\t\tshift register: " + chiptest::pointerText(&rs->part[0].status) +
                           "\n\t\tAD9912: " + chiptest::pointerText(&rs->part[0].dds) +
                           "\n\t\tAD7940: " + chiptest::pointerText(&rs->part[0].tuneAdc) + "\n\n";
  EXPECT_EQ(out.substr(0, head.size()), head);
  // The pointer already occurs in the contents list, followed by a blank line. The "board" text
  // after it matches just the ADC's own printout.
  EXPECT_NE(out.find("AD7940: " + chiptest::pointerText(&rs->part[0].tuneAdc) + "\n\tboard"), std::string::npos);
}

}  // namespace
