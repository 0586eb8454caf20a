/*
 * Runs the AD9910 driver against a simulated bus and compares the bytes and IO updates it produces
 * with frames worked out by hand. The fixture initialises one record at address 0x21 and empties
 * the simulator's log, so a test starts with no traffic of its own. The frame cases sit in a
 * table: runRows initialises the record again, runs the row's action, then checks the return code
 * and the ordered list built by wire(). The log is shared state, so an action with setup calls
 * clears it again before the call under test. Failure cases make one send fail and check the
 * return code, the error text and what was still sent.
 */
#include "hardware/AD9910.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

constexpr uint32_t kAddress = 0x21;
constexpr uint32_t kBoard = 2;
// Real frames start with a register byte, so an empty entry cannot be mistaken for one. That lets
// frames and updates share one list and be compared in order.
const Bytes IO{};  // an IO update in the wire list

tq_freq hz(int64_t integer) { return tq_freq{integer, 0}; }

// Main-bus sends to the chip and IO updates, in order.
std::vector<Bytes> wire() {
  std::vector<Bytes> out;
  for (const SimTqkoEvent& e : sim_tqko_log()) {
    // Updates are taken whatever their address; the address filter applies to sends alone.
    if (e.kind == SimTqkoEventKind::IoUpdate) out.push_back(IO);
    if (e.kind == SimTqkoEventKind::SpiSend && e.address == kAddress) out.push_back(e.bytes);
  }
  return out;
}

// Starts each test with an initialised record and an empty log. Init itself sends three control
// registers, which would otherwise head each expected list.
class AD9910Test : public chiptest::ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    ASSERT_EQ(AD9910_init(&chip, kAddress, kBoard), 0);
    sim_tqko_clear_log();
  }
  AD9910Record chip{};
};

struct Row {
  const char* name;
  // Runs on a freshly initialised record. Its return value is compared with result, so it returns
  // the code of the last driver call it makes.
  std::function<int(AD9910Record&)> action;
  int result;
  // Expected traffic since the last log clear, whether that was in runRows or inside the action.
  std::vector<Bytes> wire;
};

// Initialising before each row keeps register images, tuning word and power state from leaking
// into the next one, so rows can be reordered or added freely. A failed init stops the whole
// table, because ASSERT_EQ returns from this function.
void runRows(AD9910Record& chip, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(AD9910_init(&chip, kAddress, kBoard), 0);
    sim_tqko_clear_log();
    EXPECT_EQ(row.action(chip), row.result);
    EXPECT_EQ(wire(), row.wire);
  }
}

TEST_F(AD9910Test, InitWritesTheControlRegisters) {
  // A second record at another address keeps its frames apart from those of the fixture's chip at
  // 0x21.
  AD9910Record fresh{};
  ASSERT_EQ(AD9910_init(&fresh, 0x31, 1), 0);
  EXPECT_STREQ(tqspi_getSlaveName(0x31), "AD9910");
  EXPECT_EQ(chiptest::wireSends(0x31), (std::vector<Bytes>{{0x00, 0x00, 0x00, 0x00, 0x00},
                                                           {0x01, 0x00, 0x00, 0x00, 0x60},
                                                           {0x02, 0x0F, 0x3F, 0xC4, 0x00}}));
  // Init leaves the record marked as powered down, although CFR1 goes out as zero. The RAM loader
  // depends on this mark, which is why the RAM rows call AD9910_powerUp first.
  EXPECT_EQ(fresh.powerDown, 1u);
  EXPECT_EQ(fresh.ftw.bits, 32u);
  EXPECT_EQ(AD9910_isInputDividerEnabled(&fresh), 0);
}

TEST_F(AD9910Test, Frames) {
  const tq_freq gHz = hz(1'000'000'000);
  const std::vector<Row> rows = {
      {"input divider on: 2 x 429,496,729 goes out",
       [&](AD9910Record& c) {
         AD9910_presetDDSIn(&c, &gHz);
         // Despite its name, this preset writes CFR3 at once, giving the first frame of the row.
         AD9910_presetInputDividerEnabled(&c);
         // 0.1 x 2^32 = 429,496,729.6 is cut to 429,496,729 and then doubled for the halved
         // reference. Doubling before cutting would give 858,993,459, one more than the frame
         // holds.
         return AD9910_setDDSOut(&c, hz(100'000'000));
       },
       0,
       {{0x02, 0x0F, 0x3F, 0x44, 0x00},  // CFR3 bit 15 cleared
        {0x07, 0x33, 0x33, 0x33, 0x32},  // 858,993,458
        {0x0E, 0x00, 0x00, 0x00, 0x00, 0x33, 0x33, 0x33, 0x32}}},
      {"FM gain 4 and offset 1000 subtract 16,000",
       [&](AD9910Record& c) {
         AD9910_presetDDSIn(&c, &gHz);
         AD9910_setDDSOut(&c, hz(100'000'000));
         AD9910_setFTWoffset(&c, 1000);
         // Drops the frames of the setup calls, so the row lists just what the gain setter sends.
         sim_tqko_clear_log();
         // 0x14 & 0xF = 4, so CFR2 goes from 0x60 to 0x64. The offset is scaled by 2^4: 1000 x 16
         // = 16,000. Changing the gain therefore has to resend the tuning word as well, to both
         // the single-tone register and profile 0.
         return AD9910_setFMGain(&c, 0x14);  // kept to 4 bits
       },
       0,
       {{0x01, 0x00, 0x00, 0x00, 0x64},
        {0x07, 0x19, 0x99, 0x5B, 0x19},  // 429,496,729 - 16,000
        {0x0E, 0x00, 0x00, 0x00, 0x00, 0x19, 0x99, 0x5B, 0x19}}},
      {"phase word to POW and profile 0",
       [](AD9910Record& c) { return AD9910_setPhaseOffsetU16(&c, 0x1234); },
       0,
       {{0x08, 0x12, 0x34}, {0x0E, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00}}},
      {"parallel port on: the word goes to the single-tone register",
       [](AD9910Record& c) {
         // Sets bit 4 of CFR2 (0x60 to 0x70). This bit decides which register the apply calls
         // below write.
         AD9910_enableParPort(&c);
         const uint64_t w = 0x1'8000'0001;  // low 32 bits sent
         return AD9910_applyFtwOnly(&c, &w);
       },
       0,
       {{0x01, 0x00, 0x00, 0x00, 0x70}, {0x07, 0x80, 0x00, 0x00, 0x01}}},
      {"parallel port off: the word goes to profile 0",
       [](AD9910Record& c) {
         AD9910_presetDiv2(&c);
         // With a null word the record's own is sent, here the 2^31 that AD9910_presetDiv2 stored:
         // half the reference frequency.
         return AD9910_applyFtw(&c, nullptr);
       },
       0,
       {{0x0E, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}}},
      {"power down, then up",
       [](AD9910Record& c) {
         AD9910_powerDown(&c);
         // Power-up clears the 0xF0 bits in CFR1 and then sends CFR2 and CFR3 again from their
         // images.
         return AD9910_powerUp(&c);
       },
       0,
       {{0x00, 0x00, 0x00, 0x00, 0xF0},
        {0x00, 0x00, 0x00, 0x00, 0x00},
        {0x01, 0x00, 0x00, 0x00, 0x60},
        {0x02, 0x0F, 0x3F, 0xC4, 0x00}}},
      {"ramp limits upper then lower, steps decrement then increment, rates negative then positive",
       [](AD9910Record& c) {
         // The arguments run lower, upper, while the register takes the upper limit in its first
         // four bytes. The two calls below are mirrored the same way: increment 1 and positive
         // rate 3 are passed first but sent last.
         AD9910_setDrgLimits(&c, 5, 10);
         AD9910_setDrgStepSize(&c, 1, 2);
         return AD9910_setDrgRate(&c, 3, 4);
       },
       0,
       {{0x0B, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x05},
        {0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01},
        {0x0D, 0x00, 0x04, 0x00, 0x03}}},
      {"ramp limits lower above upper", [](AD9910Record& c) { return AD9910_setDrgLimits(&c, 10, 5); }, -200, {}},
      {"RAM drives the frequency",
       [](AD9910Record& c) {
         // Turned on beforehand so the row can show that RAM mode switches it off: CFR2 falls from
         // 0x70 back to 0x60.
         AD9910_enableParPort(&c);
         sim_tqko_clear_log();
         return AD9910_enableRamModeFtw(&c);
       },
       0,
       {{0x00, 0x80, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x00, 0x60}, IO}},
      {"RAM drives the phase, then off",
       [](AD9910Record& c) {
         AD9910_enableRamModePow(&c);
         sim_tqko_clear_log();
         // Leaving RAM mode also rewrites the tuning word and profile 0, since profile 0 holds the
         // RAM address range while a RAM load is in use. The IO update comes last and covers all
         // three writes.
         return AD9910_disableRamMode(&c);
       },
       0,
       {{0x00, 0x00, 0x00, 0x00, 0x00},
        {0x07, 0x00, 0x00, 0x00, 0x00},
        {0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        IO}},
      {"three RAM words: the profile spans addresses 0 to 2, the last word goes first",
       [](AD9910Record& c) {
         AD9910_powerUp(&c);
         sim_tqko_clear_log();
         const uint32_t words[3] = {0x11223344, 0x55667788, 0x99AABBCC};
         // Step rate 0x10 lands in bits 40-55 and end address 3 - 1 = 2 in bits 30-39, which reads
         // as 0x80 in the fifth data byte. The final argument 1 gives mode 3 in the low bits; 0
         // gives mode 4, as the full-RAM test shows. RAM mode is switched off before the load, and
         // the profile gets its own IO update before the data follows.
         return AD9910_writeProfile0Ram(&c, 0x10, 3, words, 1);
       },
       0,
       {{0x01, 0x00, 0x00, 0x00, 0x70},  // parallel port on
        {0x01, 0x00, 0x00, 0x00, 0x70},  // FM gain 0
        {0x07, 0x00, 0x00, 0x00, 0x00},
        {0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x00, 0x00, 0x00, 0x00, 0x00},
        IO,
        {0x0E, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x03},
        IO,
        {0x16, 0x99, 0xAA, 0xBB, 0xCC, 0x55, 0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44},
        IO}},
      {"RAM word count 0 refused",
       [](AD9910Record& c) {
         AD9910_powerUp(&c);
         sim_tqko_clear_log();
         const uint32_t words[1] = {1};
         return AD9910_writeProfile0Ram(&c, 1, 0, words, 0);
       },
       -224,
       {}},
      {"RAM word count above the chip's 1024 refused",
       [](AD9910Record& c) {
         AD9910_powerUp(&c);
         sim_tqko_clear_log();
         static const uint32_t words[1025] = {};
         return AD9910_writeProfile0Ram(&c, 1, 1025, words, 0);
       },
       -224,
       {}},
      {"RAM untouched while powered down",
       [](AD9910Record& c) {
         const uint32_t words[1] = {1};
         // No AD9910_powerUp here: the record still counts as powered down after init, so the call
         // returns 0 without sending anything.
         return AD9910_writeProfile0Ram(&c, 1, 1, words, 0);
       },
       0,
       {}},
      {"reference of 0 Hz refused", [](AD9910Record& c) { return AD9910_setDDSIn(&c, hz(0)); }, -224, {}},
  };
  runRows(chip, rows);
}

TEST_F(AD9910Test, RamLoadOfAFullRamUsesItsOwnBuffer) {
  ASSERT_EQ(AD9910_powerUp(&chip), 0);
  sim_tqko_clear_log();
  // Exactly 1024 words and not a byte more: ASan catches a write past them.
  std::vector<uint32_t> words(1024);
  // Each word equals its index, so the order on the wire can be read straight from the data.
  for (uint32_t i = 0; i < words.size(); ++i) words[i] = i;
  ASSERT_EQ(AD9910_writeProfile0Ram(&chip, 1, 1024, words.data(), 0), 0);
  auto sends = chiptest::wireSends(kAddress);
  ASSERT_FALSE(sends.empty());
  const Bytes& ram = sends.back();
  // One register byte plus 1024 x 4 data bytes.
  ASSERT_EQ(ram.size(), 4097u);
  EXPECT_EQ(ram[0], 0x16);
  // The last word comes directly after the register byte, and word 0 fills the final four bytes,
  // 4093 to 4096.
  EXPECT_EQ(sim_wire_value(std::span<const uint8_t>(ram).subspan(1, 4)), 1023u);
  EXPECT_EQ(sim_wire_value(std::span<const uint8_t>(ram).subspan(4093, 4)), 0u);
  // Profile: step rate 1 in bits 40-55, end address 1023 in bits 30-39, mode 4.
  const SimDdsFrame profile = sim_decode_ad9910(sends[sends.size() - 2]);
  EXPECT_EQ(profile.address, 0x0E);
  EXPECT_EQ(profile.value, (uint64_t{1} << 40) | (uint64_t{1023} << 30) | 4);
  EXPECT_EQ(chip.ramProfile0, profile.value);
}

TEST_F(AD9910Test, ManualChirpRegisters) {
  const tq_freq gHz = hz(1'000'000'000), mHz100 = hz(100'000'000);
  AD9910_presetDDSIn(&chip, &gHz);
  AD9910_presetDDSOut(&chip, &mHz100);
  // The chirp is centred on the record's tuning word, so that word must be calculated first.
  AD9910_calculatePreset(&chip);
  sim_tqko_clear_log();
  ChirpConfigRecord chirp{};
  chirp.start = hz(99'000'000);
  chirp.stop = hz(101'000'000);
  chirp.count = 1;
  chirp.manual = 1;
  chirp.manualPoints = 11;
  chirp.manualStepTime = 40e-9;
  ASSERT_EQ(AD9910_enableChirp(&chip, &chirp), 0);
  // span 0.02 x 2^32 x 0.1 = 8,589,934.6 words; 10 steps of 858,993 around
  // 429,496,729; rate 40 ns / 4 ns = 10.
  EXPECT_EQ(wire(), (std::vector<Bytes>{
                        {0x0B, 0x19, 0xDB, 0x22, 0xCE, 0x19, 0x58, 0x10, 0x64},  // 433,791,694 / 425,201,764
                        {0x01, 0x00, 0x00, 0x00, 0x60},
                        {0x00, 0x00, 0x00, 0x00, 0x00},
                        {0x01, 0x00, 0x00, 0x00, 0x60},
                        {0x0D, 0x00, 0x01, 0x00, 0x01},
                        {0x0C, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                        {0x00, 0x00, 0x00, 0x80, 0x00},
                        {0x01, 0x00, 0x0E, 0x00, 0x60},
                        IO,
                        {0x0D, 0x00, 0x0A, 0x00, 0x0A},
                        {0x0C, 0x00, 0x0D, 0x1B, 0x71, 0x00, 0x00, 0x00, 0x00},
                    }));
  EXPECT_EQ(chirp.actualPoints, 11u);
  EXPECT_EQ(chirp.divider, 10u);
  // 11 points x 10 ticks x 4 ns = 440 ns.
  EXPECT_NEAR(chirp.actualTime, 440e-9, 1e-15);
  EXPECT_EQ(chirp.stepFrequency.integer, 199'999);  // 858,993 x 1 GHz / 2^32

  chirp.manualPoints = 1;  // no step between points
  sim_tqko_clear_log();
  // One point leaves zero steps to divide the span by. The refusal comes before the first write,
  // so the chip keeps its previous chirp.
  EXPECT_EQ(AD9910_enableChirp(&chip, &chirp), -224);
  EXPECT_TRUE(wire().empty());
}

TEST_F(AD9910Test, RealOutputAndTimebase) {
  const tq_freq gHz = hz(1'000'000'000);
  AD9910_presetDDSIn(&chip, &gHz);
  const uint64_t w = 429'496'729;
  AD9910_applyFtwOnly(&chip, &w);
  const tq_freq* out = AD9910_calculateAndGetRealFout(&chip);
  const uint64_t product = 1'000'000'000ull * w;  // fits 64 bits
  // Output is reference x word / 2^32. The upper half of the product is whole hertz; the lower
  // half, moved up 32 bits, becomes the fraction in units of 2^-64 Hz. Here 99,999,999.86 Hz
  // results, since the word was cut down from 429,496,729.6.
  EXPECT_EQ(out->integer, static_cast<int64_t>(product >> 32));
  EXPECT_EQ(out->fraction, product << 32);
  // The result is stored in the record's output frequency, so calling this replaces the requested
  // value with the real one.
  EXPECT_EQ(out, AD9910_getDdsOut(&chip));

  struct TimebaseRow {
    const tq_freq* reference;
    int32_t divider;
    double time, result;
  };
  const TimebaseRow rows[] = {
      {&gHz, 0, 10e-9, 3 * (4.0 / 1e9)},      // n = floor(2.5 + 0.5)
      {&gHz, 0, 1.0, 65535 * (4.0 / 1e9)},    // limited to 65,535
      {&gHz, 0, 0.0, 4.0 / 1e9},              // at least 1
      {&gHz, 1, 10e-9, 8.0 / 1e9},            // halved reference: 8 ns
      {nullptr, 0, 10e-9, 3 * (4.0 / 1e9)},   // the record's reference
  };
  for (const TimebaseRow& row : rows) {
    // One tick is 4 / reference, or 8 ns with the divider on. The requested time is rounded to
    // whole ticks between 1 and 65,535: 10 ns / 8 ns = 1.25 gives one tick, while one second is
    // held at 262.14 us.
    EXPECT_DOUBLE_EQ(AD9910_getChirpTimebaseClosest(&chip, row.reference, row.divider, &row.time), row.result);
  }
}

TEST_F(AD9910Test, FailedWrites) {
  struct FailRow {
    const char* name;
    std::function<int(AD9910Record&)> action;
    int result;
    const char* step;
    size_t sent;  // frames that still went out
  };
  const std::vector<FailRow> rows = {
      {"FTW step fails, profile still written", [](AD9910Record& c) { return AD9910_setDDSOut(&c, hz(1)); }, -1,
       "writing FTW failed for", 1},
      {"CFR1 answers -200", [](AD9910Record& c) { return AD9910_powerDown(&c); }, -200, "writing CFR1 failed for",
       0},
      {"CFR2 answers -200, the setter goes on", [](AD9910Record& c) { return AD9910_setFMGain(&c, 1); }, -200,
       "writing CFR2 failed for", 2},
      {"CFR3 answers -1", [](AD9910Record& c) { return AD9910_presetInputDividerEnabled(&c); }, -1,
       "writing CFR3 failed for", 0},
      {"ramp write answers -200", [](AD9910Record& c) { return AD9910_setDrgRate(&c, 1, 1); }, -200,
       "writing failed for", 0},
  };
  // These rows share one record without a new init, so changed images carry over, which the check
  // after the loop uses.
  for (const FailRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim_tqko_clear_log();
    // Just one send fails. The sent count thus shows whether a setter stops or goes on: the gain
    // setter still sends the tuning word and profile 0 after CFR2 fails.
    chiptest::failNextSend();
    int result = 0;
    const std::string err = chiptest::capturedStderr([&] { result = row.action(chip); });
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(err, std::string("ERROR - ") + row.step + ": AD9910\n\tIC: " + chiptest::pointerText(&chip) +
                       "\n\tboard: 2\n\taddress: 33\n");
    EXPECT_EQ(chiptest::wireSends(kAddress).size(), row.sent);
  }
  // The image keeps the new value: the next write sends it.
  EXPECT_EQ(chip.cfr3 & 0x8000u, 0u);
}

TEST_F(AD9910Test, PrintInfo) {
  // Runs on the state init left behind, so the printed CFR values are the images of the three
  // frames init sends.
  const std::string out = chiptest::capturedStdout([&] { EXPECT_EQ(AD9910_printInfo(&chip), 0); });
  EXPECT_EQ(out, "AD9910: " + chiptest::pointerText(&chip) + "\n\taddress = 33\n\tboard = 2\n\tFTW instance = " +
                     chiptest::pointerText(&chip.ftw) + "\n\tFTW offset = 0\n\tPOW instance = " +
                     chiptest::pointerText(&chip.phaseOffset) +
                     "\n\tCFR1 = 0x0\tCFR2 = 0x60\tCFR3 = 0xF3FC400\tinput divider = 0\n");
}

}  // namespace
