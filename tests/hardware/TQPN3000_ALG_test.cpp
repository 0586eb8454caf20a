/*
 * Drives the analog board driver against a simulated transport and checks the exact bytes that
 * reach its chips, together with the state kept in the board record. The fixture initialises board
 * 0 before a test and then clears the log, so expectations cover only what the test itself sends
 * and start from the board tuned to 1 GHz. Table tests call restart() where a row must begin from
 * that same state, then overwrite the revision in the record to select the behaviour under test.
 * wireSends() looks at one chip address, while boardSends() keeps the order across the chips of
 * the board, which matters where several are programmed in sequence.
 */
#include "hardware/TQPN3000_ALG.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/hardware/chip_fixture.h"

namespace {

using chiptest::Bytes;

// Base A belongs to board index 0, the one SetUp() initialises; the two have to change together or
// the address filters below match nothing.
constexpr uint32_t kBase = TQPN3000_ALG_BASE_A;
constexpr uint32_t kControl = kBase + TQPN3000_ALG_ADDR_CONTROL;
constexpr uint32_t kAdf4106 = kBase + TQPN3000_ALG_ADDR_ADF4106;
constexpr uint32_t kAdf4002 = kBase + TQPN3000_ALG_ADDR_ADF4002;
constexpr uint32_t kMixer = kBase + TQPN3000_ALG_ADDR_MIXER_WRITE;
constexpr uint32_t kPfd = kBase + TQPN3000_ALG_ADDR_PFD_WRITE;
constexpr uint32_t kVco = kBase + TQPN3000_ALG_ADDR_VCO;
constexpr uint32_t kTune = kBase + TQPN3000_ALG_ADDR_TUNE;
constexpr uint32_t kSupply = kBase + TQPN3000_ALG_ADDR_SUPPLY;
constexpr uint32_t kLimits = kBase + TQPN3000_ALG_ADDR_TUNE_LIMITS;
// The control register's image after start-up (1 GHz on the ADF4106).
constexpr uint32_t kImageAtStart = 0x0FBD02;

// Every send to the board's chips as "address: bytes".
struct Send {
  // The defaulted comparison covers address and bytes, so comparing two vectors of Send checks the
  // chip, the data and the order in one step.
  uint32_t address;
  Bytes bytes;
  bool operator==(const Send&) const = default;
};
// The address range is half open and covers board A alone. Sends to board B are dropped, so a test
// on another board has to read the log itself.
std::vector<Send> boardSends() {
  std::vector<Send> out;
  for (const SimTqkoEvent& e : sim_tqko_log({.kind = SimTqkoEventKind::SpiSend}))
    if (e.address >= kBase && e.address < kBase + TQPN3000_ALG_ADDR_COUNT) out.push_back({e.address, e.bytes});
  return out;
}
// GoogleTest finds this overload by its name and argument type and uses it to print mismatching
// sends instead of raw object bytes.
void PrintTo(const Send& s, std::ostream* os) {
  *os << s.address << ":";
  // A uint8_t would print as a character, hence the cast to int. Switching back to decimal after
  // every byte keeps the next address in decimal.
  for (uint8_t b : s.bytes) *os << " " << std::hex << static_cast<int>(b) << std::dec;
}

// The most significant byte goes first: 0x0FBD02 becomes 0F BD 02. Bits 24 to 31 of the argument
// are dropped, as the register is three bytes wide.
Bytes imageBytes(uint32_t image) {
  return {static_cast<uint8_t>(image >> 16), static_cast<uint8_t>(image >> 8), static_cast<uint8_t>(image)};
}

class AlgTest : public chiptest::ChipTest {
 protected:
  // The log is cleared last, after the initialisation has written to every chip. Without this,
  // each count of writes and each expected list would have to include the start-up traffic.
  void SetUp() override {
    ChipTest::SetUp();
    board = std::make_unique<AnalogBoardRecord>();
    ASSERT_EQ(TQPN3000_ALG_init(board.get(), 0), 0);
    sim_tqko_clear_log();
  }
  // A fresh board and log for the next table row.
  void restart() {
    // SetUp() replaces the board record, so a pointer taken before this call dangles; rows fetch
    // board.get() again afterwards.
    TearDown();
    SetUp();
  }
  // Reads the copy of the register held in the record, not the bus. Tests compare it with the last
  // bytes sent to show that the two agree.
  uint32_t image() const { return static_cast<uint32_t>(SRI_getValue(board->controlRegister)); }
  std::unique_ptr<AnalogBoardRecord> board;
};

TEST_F(AlgTest, InitWritesEveryChipThenTunesToOneGigahertz) {
  // A second record on board index 1 is used because the fixture has already cleared away the
  // start-up sends of its own board. It also shows that the index selects the other base address.
  auto fresh = std::make_unique<AnalogBoardRecord>();
  ASSERT_EQ(TQPN3000_ALG_init(fresh.get(), 1), 0);
  EXPECT_EQ(fresh->spiBase, TQPN3000_ALG_BASE_B);
  EXPECT_EQ(fresh->revision, TQPN3000_ALG_VERSION_1D);
  const uint32_t b = TQPN3000_ALG_BASE_B;
  // The order is part of the expectation. In the ADF4106 entries, 00 04 01 carries B = 4 and 00 00
  // 04 carries R = 0x04 >> 2 = 1. With the prescaler of 8, N is 8 * 4 + 0 = 32, and 32 * 31.25 MHz
  // gives 1 GHz.
  const std::vector<Send> want = {
      {b + 0, {0x0F, 0xBD, 0x02}},  // control register
      {b + 4, {0x1F, 0x80, 0x06}},  // ADF4002: function (counter reset), R, N, function
      {b + 4, {0x00, 0x00, 0x04}},
      {b + 4, {0x00, 0x01, 0x01}},
      {b + 4, {0x1F, 0x80, 0x02}},
      {b + 3, {0x1F, 0x80, 0x06}},  // ADF4106 likewise
      {b + 3, {0x00, 0x00, 0x04}},
      {b + 3, {0x00, 0x04, 0x01}},
      {b + 3, {0x1F, 0x80, 0x02}},
      {b + 1, {0xFF}},              // HMC624: 0 dB, inputs active low
      {b + 7, {0x32}},              // AD5290 VCO: 10 kohm of 50
      {b + 2, {0x32}},              // AD5290 TUNE
      {b + 10, {0x00, 0x00}},       // AD5640: code 0
      {b + 6, {0xB0, 0x00, 0x03}},  // AD5235 Mixer: 1,023 ohms of 250 k on both wipers
      {b + 6, {0xB1, 0x00, 0x03}},
      {b + 8, {0xB0, 0x00, 0x27}},  // AD5235 PFD: 1,023 ohms of 25 k
      {b + 8, {0xB1, 0x00, 0x27}},
      {b + 0, {0x0F, 0xBD, 0x02}},  // 1 GHz: bits 8, 10, 11 (already set)
      {b + 0, {0x0F, 0xBD, 0x02}},
      {b + 0, {0x0F, 0xBD, 0x02}},
      {b + 4, {0x1F, 0x80, 0x02}},  // ADF4002: MUXOUT 0, power down
      {b + 4, {0x1F, 0x80, 0x0A}},
      {b + 3, {0x1F, 0x80, 0x02}},  // ADF4106: power up, MUXOUT 1
      {b + 3, {0x1F, 0x80, 0x12}},
      {b + 3, {0x00, 0x04, 0x01}},  // reference 31.25 MHz: R 1, N 32 (B 4, A 0)
      {b + 3, {0x00, 0x00, 0x04}},
      {b + 3, {0x1F, 0x80, 0x12}},
      {b + 3, {0x00, 0x04, 0x01}},  // RF 1 GHz: the same dividers
      {b + 3, {0x00, 0x00, 0x04}},
      {b + 3, {0x1F, 0x80, 0x12}},
      {b + 8, {0xB0, 0x00, 0x26}},  // R3 1,000 ohms
  };
  std::vector<Send> got;
  // The whole log is read here because boardSends() would filter out base B. A send to an address
  // outside the board would therefore fail the comparison too.
  for (const SimTqkoEvent& e : sim_tqko_log({.kind = SimTqkoEventKind::SpiSend})) got.push_back({e.address, e.bytes});
  EXPECT_EQ(got, want);
  EXPECT_EQ(fresh->activePll, uint32_t{TQPN3000_ALG_PLL_ADF4106});
  EXPECT_EQ(TQPN3000_ALG_getFrequencyMixer(fresh.get())->integer, 1'000'000'000);
}

// Dividers per revision and prescaler, on the wire: control register, ADF4106, ADF4002.
TEST_F(AlgTest, PllChoiceAndDividers) {
  // One tuning case. The mixer frequency is the requested one divided by the prescaler, for
  // example 2.5 GHz / 8 = 312.5 MHz, and the three lists are the complete traffic expected on each
  // chip.
  struct Row {
    const char* name;
    uint32_t revision;
    int32_t manualPrescaler;  // 0: automatic
    int64_t f;
    int64_t mixer;
    uint32_t prescaler;
    std::vector<Bytes> control, adf4106, adf4002;
    uint64_t fraction = 0;  // of the frequency, carried to the mixer frequency
  };
  // In the last byte, power down is bit 3 (0x02 to 0x0A) and MUXOUT 1 is bit 4 (0x02 to 0x12).
  const Bytes off = {0x1F, 0x80, 0x02}, offDown = {0x1F, 0x80, 0x0A};  // MUXOUT 0, power down
  // "up" has the same bytes as "off": one clears the power-down bit of a stopped chip, the other
  // clears MUXOUT of a running one, and both end at 0x02.
  const Bytes up = {0x1F, 0x80, 0x02}, upMux = {0x1F, 0x80, 0x12};     // power up, MUXOUT 1
  // The first write sets MUXOUT to 0 but repeats the power-down bit that is already stored, so
  // both writes look alike.
  const std::vector<Bytes> adf4002Off = {offDown, offDown};  // off already at 1 GHz
  // The ADF4106 runs after start-up with MUXOUT 1, so its first write still shows it powered and
  // the second stops it.
  const std::vector<Bytes> adf4106Off = {off, offDown};
  // ADF4002 R 4, N 32 (1E, 1F) / N 16 (1C, 1D).
  const std::vector<Bytes> n32 = {up, upMux, {0x00, 0x20, 0x01}, {0x00, 0x00, 0x10}};
  // ADF4106 (on already at 1 GHz) R 1, N 64 (B 8, A 0), written for the
  // reference and again for the RF.
  const std::vector<Bytes> n64 = {upMux, upMux, {0x00, 0x08, 0x01}, {0x00, 0x00, 0x04}, upMux,
                                  {0x00, 0x08, 0x01}, {0x00, 0x00, 0x04}, upMux};
  // 625 MHz: the reference 9,765,625 Hz meets the old RF of 1 GHz first (R 5, N 512).
  const std::vector<Bytes> n64From1G = {upMux, upMux, {0x00, 0x40, 0x01}, {0x00, 0x00, 0x14}, upMux,
                                        {0x00, 0x08, 0x01}, {0x00, 0x00, 0x04}, upMux};
  // Reading a row: for 1D at 300 MHz, 00 10 01 holds N = 0x10 = 16 and 00 00 10 holds R = 0x10 >>
  // 2 = 4, the low two bits naming the latch. In the control lists the low range takes one write
  // (bit 8) and the high range three (bits 8, 10, 11). On 1F two prescaler writes (bits 2 and 3)
  // come first, even where the bits do not change.
  const Row rows[] = {
      {"1D 100 MHz: R 2, N 2, bit 8 clear", TQPN3000_ALG_VERSION_1D, 0, 100'000'000, 100'000'000, 1,
       {{0x0F, 0xBC, 0x02}}, adf4106Off, {up, upMux, {0x00, 0x02, 0x01}, {0x00, 0x00, 0x08}}},
      {"1D 230 MHz is still the low range", TQPN3000_ALG_VERSION_1D, 0, 230'000'000, 230'000'000, 1,
       {{0x0F, 0xBC, 0x02}}, adf4106Off, {up, upMux, {0x00, 0x02, 0x01}, {0x00, 0x00, 0x08}}},
      {"1D 230 MHz and a fraction is the high range", TQPN3000_ALG_VERSION_1D, 0, 230'000'000, 230'000'000, 1,
       {{0x0F, 0xBD, 0x02}, {0x0F, 0xB9, 0x02}, {0x0F, 0xB1, 0x02}}, adf4106Off,
       {up, upMux, {0x00, 0x10, 0x01}, {0x00, 0x00, 0x10}}, 1},
      {"1D 300 MHz: R 4, N 16, bit 8 set, 10 and 11 clear", TQPN3000_ALG_VERSION_1D, 0, 300'000'000, 300'000'000, 1,
       {{0x0F, 0xBD, 0x02}, {0x0F, 0xB9, 0x02}, {0x0F, 0xB1, 0x02}}, adf4106Off,
       {up, upMux, {0x00, 0x10, 0x01}, {0x00, 0x00, 0x10}}},
      {"1E 300 MHz: N 32", TQPN3000_ALG_VERSION_1E, 0, 300'000'000, 300'000'000, 1,
       {{0x0F, 0xBD, 0x02}, {0x0F, 0xB9, 0x02}, {0x0F, 0xB1, 0x02}}, adf4106Off, n32},
      {"1E 1 GHz: ADF4106 reference 15.625 MHz", TQPN3000_ALG_VERSION_1E, 0, 1'000'000'000, 1'000'000'000, 1,
       {{0x0F, 0xBD, 0x02}, {0x0F, 0xBD, 0x02}, {0x0F, 0xBD, 0x02}}, n64, adf4002Off},
      {"1F auto 2.5 GHz: /8 (bit 2), 312.5 MHz on the ADF4002", TQPN3000_ALG_VERSION_1F, 0, 2'500'000'000,
       312'500'000, 8,
       {{0x0F, 0xBD, 0x06}, {0x0F, 0xBD, 0x06}, {0x0F, 0xBD, 0x06}, {0x0F, 0xB9, 0x06}, {0x0F, 0xB1, 0x06}},
       adf4106Off, n32},
      {"1F auto 600 MHz: /2 (bits 2 and 3), 300 MHz", TQPN3000_ALG_VERSION_1F, 0, 600'000'000, 300'000'000, 2,
       {{0x0F, 0xBD, 0x06}, {0x0F, 0xBD, 0x0E}, {0x0F, 0xBD, 0x0E}, {0x0F, 0xB9, 0x0E}, {0x0F, 0xB1, 0x0E}},
       adf4106Off, n32},
      {"1F auto 400 MHz: /1", TQPN3000_ALG_VERSION_1F, 0, 400'000'000, 400'000'000, 1,
       {{0x0F, 0xBD, 0x02}, {0x0F, 0xBD, 0x02}, {0x0F, 0xBD, 0x02}, {0x0F, 0xB9, 0x02}, {0x0F, 0xB1, 0x02}},
       adf4106Off, n32},
      {"1F auto 5 GHz: /8 at most, 625 MHz on the ADF4106", TQPN3000_ALG_VERSION_1F, 0, 5'000'000'000, 625'000'000,
       8, {{0x0F, 0xBD, 0x06}, {0x0F, 0xBD, 0x06}, {0x0F, 0xBD, 0x06}, {0x0F, 0xBD, 0x06}, {0x0F, 0xBD, 0x06}},
       n64From1G, adf4002Off, 5},
      {"1F fixed /4 (bit 3), 1 GHz: 250 MHz", TQPN3000_ALG_VERSION_1F, 4, 1'000'000'000, 250'000'000, 4,
       {{0x0F, 0xBD, 0x02}, {0x0F, 0xBD, 0x0A}, {0x0F, 0xBD, 0x0A}, {0x0F, 0xB9, 0x0A}, {0x0F, 0xB1, 0x0A}},
       adf4106Off, n32},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected bytes depend on the previous tuning: which PLL is running decides the first
    // writes to both. Every row therefore starts again from 1 GHz.
    restart();
    // The revision goes straight into the record after the restart, because initialisation sets it
    // to 1D. It has to be in place before setFrequency(), which picks dividers and prescaler from
    // it.
    board->revision = row.revision;
    if (row.manualPrescaler != 0) {
      // A fixed prescaler takes effect with the next setFrequency(); neither of these two calls
      // sends anything itself.
      TQPN3000_ALG_disableAutoPrescaler(board.get());
      TQPN3000_ALG_setPrescaler(board.get(), static_cast<uint32_t>(row.manualPrescaler));
    }
    EXPECT_EQ(TQPN3000_ALG_setFrequency(board.get(), tq_freq{row.f, row.fraction}), 0);
    EXPECT_EQ(TQPN3000_ALG_getFrequencyMixer(board.get())->integer, row.mixer);
    EXPECT_EQ(TQPN3000_ALG_getFrequencyMixer(board.get())->fraction, row.fraction);
    // The input frequency stays as requested, while the mixer frequency above is the one after the
    // prescaler. At 600 MHz with /2 they read 600 and 300 MHz.
    EXPECT_EQ(TQPN3000_ALG_getFrequencyInput(board.get())->integer, row.f);
    EXPECT_EQ(TQPN3000_ALG_getPrescaler(board.get()), row.prescaler);
    // Whole lists are compared, so an additional or repeated write fails the row just as a wrong
    // byte does.
    EXPECT_EQ(chiptest::wireSends(kControl), row.control);
    EXPECT_EQ(chiptest::wireSends(kAdf4106), row.adf4106);
    EXPECT_EQ(chiptest::wireSends(kAdf4002), row.adf4002);
  }
}

TEST_F(AlgTest, PrescalerSettingAndLimits) {
  // Requests are rounded up to the next power of two and limited to 8: 3 gives 4, 5 gives 8, 1000
  // gives 8. Zero is taken as 1.
  const uint32_t rows[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {6, 8}, {1000, 8}};
  for (const auto& r : rows) {
    TQPN3000_ALG_setPrescaler(board.get(), r[0]);
    EXPECT_EQ(TQPN3000_ALG_getPrescaler(board.get()), r[1]) << r[0];
  }
  // Setting the prescaler changes the record alone. Its control bits go out later, as part of
  // setting a frequency.
  EXPECT_TRUE(sim_tqko_log().empty());
  tq_freq f{};
  TQPN3000_ALG_getFrequencyMax(&f, board.get());
  EXPECT_EQ(f.integer, 6'200'000'000);
  TQPN3000_ALG_getFrequencyMin(&f, board.get());
  EXPECT_EQ(f.integer, 9'000);
  // The upper limit follows the revision held in the record, 6.2 GHz on 1D and 30 GHz on 1F. Both
  // exceed 32 bits.
  TQPN3000_ALG_setVersion1F(board.get());
  TQPN3000_ALG_getFrequencyMax(&f, board.get());
  EXPECT_EQ(f.integer, 30'000'000'000);
}

TEST_F(AlgTest, LnaGainPerRevision) {
  struct Row {
    uint32_t revision;
    uint32_t gain;
    uint32_t result;
    uint8_t lowByte;  // stages: bit 4 (1), 5 (2), 7 (3)
  };
  // The request is rounded down to a gain the stages can form. On 1D and 1E stages 1, 2 and 3 add
  // 30, 20 and 10, so 45 becomes 30 + 10 = 40 and the byte is 0x02 | 0x10 | 0x80 = 0x92. On 1C the
  // results are 0, 30 and 60, made from stages 1 and 2, so 59 falls to 30.
  const Row rows[] = {
      {TQPN3000_ALG_VERSION_1E, 45, 40, 0x92}, {TQPN3000_ALG_VERSION_1C, 45, 30, 0x12},
      {TQPN3000_ALG_VERSION_1D, 60, 60, 0xB2}, {TQPN3000_ALG_VERSION_1F, 200, 60, 0xB2},
      {TQPN3000_ALG_VERSION_1C, 60, 60, 0x32}, {TQPN3000_ALG_VERSION_1D, 59, 50, 0x32},
      {TQPN3000_ALG_VERSION_1C, 59, 30, 0x12}, {TQPN3000_ALG_VERSION_1D, 39, 30, 0x12},
      {TQPN3000_ALG_VERSION_1D, 25, 20, 0x22}, {TQPN3000_ALG_VERSION_1C, 29, 0, 0x02},
      {TQPN3000_ALG_VERSION_1D, 10, 10, 0x82}, {TQPN3000_ALG_VERSION_1D, 9, 0, 0x02},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "revision " << r.revision << " gain " << r.gain);
    // This runs while the revision is still 1D, so all three bits are set beforehand. A row then
    // has to switch stages off as well as on, including stage 3 on 1C.
    TQPN3000_ALG_setLNAGain(board.get(), 60);  // every stage on where the revision has it
    board->revision = r.revision;
    sim_tqko_clear_log();
    EXPECT_EQ(TQPN3000_ALG_setLNAGain(board.get(), r.gain), r.result);
    EXPECT_EQ(TQPN3000_ALG_getLnaGain(board.get()), r.result);
    const std::vector<Bytes> sends = chiptest::wireSends(kControl);
    // A write goes out for every stage even if its bit stays the same, so only the last one holds
    // the final combination.
    ASSERT_EQ(sends.size(), 3u);  // one write per stage
    EXPECT_EQ(sends.back(), (Bytes{0x0F, 0xBD, r.lowByte}));
    // Puts 1D back so that the preparation of the next row can switch on stage 3 again.
    board->revision = TQPN3000_ALG_VERSION_1D;
  }
  board->revision = 7;
  sim_tqko_clear_log();
  // The zero is what the last table row left behind (a request of 9 gives 0). A new last row with
  // another result would change the value expected here.
  EXPECT_EQ(TQPN3000_ALG_setLNAGain(board.get(), 30), 0u);  // the stored gain, unchanged
  EXPECT_TRUE(sim_tqko_log().empty());
  char list[32];
  EXPECT_EQ(TQPN3000_ALG_getLnaGainList(board.get(), list, sizeof list), 0);
  EXPECT_STREQ(list, "0,10,20,30,40,50,60");
  // The text has 19 characters and needs a 20th byte for its terminator, so 20 is the smallest
  // size accepted and 19 returns the error.
  EXPECT_EQ(TQPN3000_ALG_getLnaGainList(board.get(), list, 20), 0);
  EXPECT_EQ(TQPN3000_ALG_getLnaGainList(board.get(), list, 19), -223);
}

// Bits of the control register: the image after the operation, every bit
// change one three-byte write of the whole image.
TEST_F(AlgTest, ControlRegisterBits) {
  // The operation is a plain function pointer; the lambdas in the table convert to it because they
  // capture nothing.
  struct Row {
    const char* name;
    uint32_t revision;
    void (*op)(AnalogBoardRecord*);
    uint32_t image;
    size_t writes;
  };
  // Each image is the start value with the named bits changed: AM off clears bit 19, so 0x0FBD02
  // becomes 0x07BD02. Arguments such as 2 for PN and 5 for the reference source count as on.
  // Writes are counted even where the image ends up unchanged, as with capacitor 3 before 1F,
  // which sends four.
  const Row rows[] = {
      {"AM off (19)", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_setAm(b, 0); }, 0x07BD02, 1},
      {"BB off (18)", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_setBb(b, 0); }, 0x0BBD02, 1},
      {"PN on (6)", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_setPn(b, 2); }, 0x0FBD42, 1},
      {"status output (21)", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_enableStatus(b); }, 0x2FBD02, 1},
      {"supply output (20)", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_enableSupplyOutput(b); }, 0x1FBD02, 1},
      {"reference source (9)", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectRefSource(b, 5); }, 0x0FBF02, 1},
      {"LNA stage 3 (7)", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_enableLNAStage(b, 3); }, 0x0FBD82, 1},
      {"LNA stage 4 does nothing", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_enableLNAStage(b, 4); }, kImageAtStart, 0},
      {"HP 1 before 1F", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectHP(b, 1); }, 0x4FBD0A, 5},
      {"HP 2 before 1F", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectHP(b, 2); }, 0x4FBD06, 5},
      {"HP 3 before 1F", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectHP(b, 3); }, 0x0FBD0E, 5},
      {"HP 0 before 1F", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectHP(b, 0); }, 0x4FBD0C, 5},
      {"HP 2 on 1F", 3, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectHP(b, 2); }, 0x0FBD00, 1},
      {"HP 7 on 1F", 3, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectHP(b, 7); }, kImageAtStart, 1},
      {"capacitor 0", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectLoopC(b, 0); }, 0x0FFD02, 3},
      {"capacitor 1", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectLoopC(b, 1); }, 0x0FED02, 4},
      {"capacitor 3 before 1F", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectLoopC(b, 3); }, kImageAtStart, 4},
      {"capacitor 3 on 1F (23)", 3, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectLoopC(b, 3); }, 0x0FFD02, 5},
      {"capacitor 9 on 1F", 3, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectLoopC(b, 9); }, 0x8FBD02, 5},
      {"lock mode 3", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectPnLoopMode(b, 3); }, 0x0FBC02, 2},
      {"lock mode 3 on 1F", 3, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectPnLoopMode(b, 3); }, 0x0EBC02, 3},
      {"lock mode 4 on 1F", 3, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectPnLoopMode(b, 4); }, 0x0F3C02, 5},
      {"lock mode 2 (frequency set again)", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectPnLoopMode(b, 2); },
       0x0C3D02, 7},
      // 1 GHz again on 1F: /4 (bit 3), 250 MHz on the ADF4002 (8 set, 10 and 11 clear).
      {"lock mode 1 on 1F (16 cleared)", 3, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectPnLoopMode(b, 1); },
       0x0EB10A, 9},
      {"lock mode 5 is ignored", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_selectPnLoopMode(b, 5); }, kImageAtStart, 0},
      {"path 1: AM off", 1, [](AnalogBoardRecord* b) { TQPN3000_ALG_setPath(b, 1); }, 0x07BD42, 3},
      {"path 4 on 1F: MUX path 0 (22)", 3, [](AnalogBoardRecord* b) { TQPN3000_ALG_setPath(b, 4); }, 0x0FBD42, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    board->revision = row.revision;
    row.op(board.get());
    // The stored image is checked first and the last bytes on the wire after it. Together they
    // show that the record and the chip hold the same value.
    EXPECT_EQ(image(), row.image) << std::hex << image();
    const std::vector<Bytes> sends = chiptest::wireSends(kControl);
    EXPECT_EQ(sends.size(), row.writes);
    // Rows that expect no write leave the list empty, and back() on an empty vector is undefined.
    if (!sends.empty()) {
      EXPECT_EQ(sends.back(), imageBytes(row.image));
    }
  }
  restart();
  TQPN3000_ALG_enableStatus(board.get());
  TQPN3000_ALG_enableSupplyOutput(board.get());
  // Both outputs are switched on before either is read, so this also shows that setting one bit
  // leaves the other alone.
  EXPECT_EQ(TQPN3000_ALG_isStatusEnabled(board.get()), 1);
  EXPECT_EQ(TQPN3000_ALG_isSupplyOutputEnabled(board.get()), 1);
  TQPN3000_ALG_disableStatus(board.get());
  TQPN3000_ALG_disableSupplyOutput(board.get());
  EXPECT_EQ(TQPN3000_ALG_isStatusEnabled(board.get()), 0);
  EXPECT_EQ(TQPN3000_ALG_isSupplyOutputEnabled(board.get()), 0);
}

TEST_F(AlgTest, OpenLoopModesSwitchBothPllsOff) {
  TQPN3000_ALG_selectPnLoopMode(board.get(), 4);  // the ADF4002 is off already (1 GHz)
  EXPECT_EQ(chiptest::wireSends(kAdf4002), (std::vector<Bytes>{{0x1F, 0x80, 0x0A}, {0x1F, 0x80, 0x0A}}));
  // The ADF4106 was running, so its two writes differ: the first takes MUXOUT from 1 to 0, the
  // second adds power down.
  EXPECT_EQ(chiptest::wireSends(kAdf4106), (std::vector<Bytes>{{0x1F, 0x80, 0x02}, {0x1F, 0x80, 0x0A}}));
}

// Tune outputs: codes truncated, saturated; negative and NaN voltages give 0
// (the potentiometer drivers would turn a negative code into full scale).
TEST_F(AlgTest, TuneAndSupplyVoltages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    uint32_t revision;
    int32_t (*op)(AnalogBoardRecord*, float);
    float volts;
    uint32_t address;
    Bytes wire;
  };
  // Traced examples: 1E at 5 V is 10 / 20 of 256 steps, code 128 (0x80); 1D is 10 / 27 * 256 =
  // 94.8, cut to 94 (0x5E). The supply has 3276.8 codes per volt, so 1 V gives 3276 (0x0CCC), and
  // 5 V would give 16384 and is held at 16383 (0x3FFF). For the 1D limits 9 V is 51 codes, from
  // 133 to 184 or 82, and the first byte picks the positive (0) or negative (1) side.
  const Row rows[] = {
      {"1F +25 V: 47,276 ohms", 3, TQPN3000_ALG_setTunePosVoltage, 25.0f, kTune, {0xF0}},
      {"1F +2 V: 0 ohms", 3, TQPN3000_ALG_setTunePosVoltage, 2.0f, kTune, {0x00}},
      {"1F +10 V: 19,638 ohms", 3, TQPN3000_ALG_setTunePosVoltage, 10.0f, kTune, {0x63}},
      {"1F NaN: 0 ohms", 3, TQPN3000_ALG_setTunePosVoltage, nan, kTune, {0x00}},
      {"1D +0 V: code 133", 1, TQPN3000_ALG_setTunePosVoltage, 0.0f, kLimits, {0x00, 0x85}},
      {"1D +9 V: code 184", 1, TQPN3000_ALG_setTunePosVoltage, 9.0f, kLimits, {0x00, 0xB8}},
      {"1D -30 V: code 0", 1, TQPN3000_ALG_setTunePosVoltage, -30.0f, kLimits, {0x00, 0x00}},
      {"1D +100 V: code 255", 1, TQPN3000_ALG_setTunePosVoltage, 100.0f, kLimits, {0x00, 0xFF}},
      {"1D negative limit -9 V: code 82 (wiper 1 at 255 above it)", 1, TQPN3000_ALG_setTuneNegVoltage, -9.0f,
       kLimits, {0x01, 0x52}},
      {"1E output 5 V: (5+5)/20", 2, TQPN3000_ALG_setTuneOutputVoltage, 5.0f, kVco, {0x80}},
      {"1D output 5 V: (5+5)/27", 1, TQPN3000_ALG_setTuneOutputVoltage, 5.0f, kVco, {0x5E}},
      {"1E output -10 V: 0, not full scale", 2, TQPN3000_ALG_setTuneOutputVoltage, -10.0f, kVco, {0x00}},
      {"1E output 100 V: 255", 2, TQPN3000_ALG_setTuneOutputVoltage, 100.0f, kVco, {0xFF}},
      {"1F output 5 V with TUNE 9,953 ohms", 3, TQPN3000_ALG_setTuneOutputVoltage, 5.0f, kVco, {0xC5}},
      {"1F output NaN: 0", 3, TQPN3000_ALG_setTuneOutputVoltage, nan, kVco, {0x00}},
      {"supply 1 V: code 3276", 1, TQPN3000_ALG_setSupplyOutputVoltage, 1.0f, kSupply, {0x0C, 0xCC}},
      {"supply 5 V: full scale", 1, TQPN3000_ALG_setSupplyOutputVoltage, 5.0f, kSupply, {0x3F, 0xFF}},
      {"supply -1 V: 0", 1, TQPN3000_ALG_setSupplyOutputVoltage, -1.0f, kSupply, {0x00, 0x00}},
      {"supply +inf: full scale", 1, TQPN3000_ALG_setSupplyOutputVoltage, std::numeric_limits<float>::infinity(),
       kSupply, {0x3F, 0xFF}},
      {"lock helper 2.5 V: half of 25 k", 1, TQPN3000_ALG_setLockhelperVoltage, 2.5f, kPfd, {0xB1, 0x01, 0xFD}},
      {"lock helper -1 V: 0", 1, TQPN3000_ALG_setLockhelperVoltage, -1.0f, kPfd, {0xB1, 0x00, 0x00}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    board->revision = row.revision;
    // The negative limit may not rise above the positive one. Raising the positive side to full
    // scale first makes room, so that code 82 comes from the voltage and not from the clamp.
    if (row.op == TQPN3000_ALG_setTuneNegVoltage) TQPN3000_ALG_setTunePosPotiValue(board.get(), 255);
    // Needed in addition to the clear in restart(), because the preparation just above may have
    // sent a write of its own.
    sim_tqko_clear_log();
    EXPECT_EQ(row.op(board.get(), row.volts), 0);
    // The whole board is compared, so one voltage must cause exactly one send and touch no other
    // chip. Out-of-range voltages still return 0.
    EXPECT_EQ(boardSends(), (std::vector<Send>{{row.address, row.wire}}));
  }
  restart();
  // Each tune limit is kept on its side of the other.
  TQPN3000_ALG_setTunePosVoltage(board.get(), 0.0f);  // 133
  TQPN3000_ALG_setTuneNegVoltage(board.get(), 9.0f);  // 184, lowered to 133
  TQPN3000_ALG_setTunePosVoltage(board.get(), -9.0f); // 82, raised to 133
  // 0x85 is 133. The third call is sent although the clamp brings it back to the code already set.
  EXPECT_EQ(chiptest::wireSends(kLimits), (std::vector<Bytes>{{0x00, 0x85}, {0x01, 0x85}, {0x00, 0x85}}));
  TQPN3000_ALG_setVersion1F(board.get());
  sim_tqko_clear_log();
  // On 1F the negative limit is accepted with a result of 0 but has no effect on the wire.
  EXPECT_EQ(TQPN3000_ALG_setTuneNegVoltage(board.get(), 1.0f), 0);
  EXPECT_TRUE(sim_tqko_log().empty());
  TQPN3000_ALG_setSupplyOutputVoltage(board.get(), 1.0f);
  // The voltage read back comes from the truncated code, about 0.99976 V, and not from the 1.0 V
  // requested.
  EXPECT_FLOAT_EQ(TQPN3000_ALG_getSupplyOutputVoltage(board.get()), 3276.0f / 3276.8f);
}

TEST_F(AlgTest, ResistancesAndLoopDesign) {
  // An unknown resistance index is refused with an error before anything is sent.
  EXPECT_EQ(TQPN3000_ALG_setResistance(board.get(), 5, 1000), -224);
  EXPECT_TRUE(sim_tqko_log().empty());

  // 400 Hz on 1E, 1 MHz/V, 1 V/rad: the design settles on 1e-8 F after two
  // rescales, R1 about 4,974 ohms, R2 about 1,125 ohms.
  board->revision = TQPN3000_ALG_VERSION_1E;
  EXPECT_EQ(TQPN3000_ALG_calcLoopParam(board.get(), 0, 1e6, 1.0), 0);
  // The design is stored in the record in ohms, before rounding to potentiometer steps; the
  // tolerance of 2 ohms allows for the approximate figures above.
  EXPECT_NEAR(board->R1, 4974, 2);
  EXPECT_NEAR(board->R2, 1125, 2);
  EXPECT_EQ(board->capacitorIndex, 1u);
  // R1 sits on the first Mixer wiper (0xB0) and R2 on the second (0xB1). At about 244 ohms a step
  // (250,000 / 1024) they come out as codes 20 (0x14) and 4 (0x04).
  EXPECT_EQ(chiptest::wireSends(kMixer), (std::vector<Bytes>{{0xB0, 0x00, 0x14}, {0xB1, 0x00, 0x04}}));
  EXPECT_EQ(image(), 0x0FED02u);  // capacitor 1

  // No capacitor fits (no gain; NaN): the stored design stays and is written.
  for (double s : {0.0, std::nan("")}) {
    // Values unlike the design just computed, including another capacitor index, make an unwanted
    // overwrite visible. They are set again in each pass so that the zero and the NaN case start
    // alike.
    board->R1 = 10'000;
    board->R2 = 10'000;
    board->capacitorIndex = 2;
    sim_tqko_clear_log();
    // The call reports success even when no new design was found, so the result alone does not
    // tell a caller that the old values were kept.
    EXPECT_EQ(TQPN3000_ALG_calcLoopParam(board.get(), 0, s, 1.0), 0);
    EXPECT_EQ(board->capacitorIndex, 2u);
    EXPECT_EQ(chiptest::wireSends(kMixer), (std::vector<Bytes>{{0xB0, 0x00, 0x28}, {0xB1, 0x00, 0x28}}));
  }

  // Fast lock: capacitor 2, mode 2, 250/500/250 ohms on the grid (538 each).
  sim_tqko_clear_log();
  EXPECT_EQ(TQPN3000_ALG_setFastLockLoopBandwidth(board.get()), 0);
  const std::vector<Send> fast = boardSends();
  const std::vector<Send> fastPots = {{kMixer, {0xB0, 0x00, 0x01}}, {kMixer, {0xB1, 0x00, 0x01}},
                                      {kPfd, {0xB0, 0x00, 0x13}}};
  // Stops the test if fewer than three sends were logged, since end() - 3 would otherwise point
  // before the start of the vector.
  ASSERT_GE(fast.size(), 3u);
  // The mode and capacitor changes send first, so only the tail is compared. That also checks that
  // the resistances are written last.
  EXPECT_EQ(std::vector<Send>(fast.end() - 3, fast.end()), fastPots);
  // Normal: mode 3, R3 25 kohm (24,938 on the grid), R2 and R1 of the design.
  board->R1 = 4'974;
  board->R2 = 1'125;
  sim_tqko_clear_log();
  EXPECT_EQ(TQPN3000_ALG_setNormalLoopBandwidth(board.get()), 0);
  const std::vector<Send> normal = boardSends();
  // 24,938 of 25 k: code 1019; 1,026: code 3; 4,930: code 19.
  const std::vector<Send> normalPots = {{kPfd, {0xB0, 0x03, 0xFB}}, {kMixer, {0xB1, 0x00, 0x03}},
                                        {kMixer, {0xB0, 0x00, 0x13}}};
  ASSERT_GE(normal.size(), 3u);
  EXPECT_EQ(std::vector<Send>(normal.end() - 3, normal.end()), normalPots);
  // Mode 2 leaves bit 17 clear, as its row in ControlRegisterBits shows. Finding it set after the
  // fast lock therefore means that mode 3 was selected since.
  EXPECT_EQ(SRI_getBit(board->controlRegister, 17), 1u);  // loop open (mode 3)
}

TEST_F(AlgTest, SettingsWithoutWire) {
  TQPN3000_ALG_setFastLockFactor(board.get(), 2, 3.5f);
  // Index 3 names no factor and is ignored: the first factor keeps its initial 1.0 and the second
  // the 3.5 set just before.
  TQPN3000_ALG_setFastLockFactor(board.get(), 3, 9.0f);
  EXPECT_EQ(board->fastLockFactor1, 1.0f);
  EXPECT_EQ(board->fastLockFactor2, 3.5f);
  TQPN3000_ALG_setLockWaitTime(board.get(), 3, 1234);
  // Mode 4 has no wait time, so this call must leave the stored times of modes 2 and 3 as they
  // are.
  TQPN3000_ALG_setLockWaitTime(board.get(), 4, 99);
  EXPECT_EQ(board->lockWaitTimeMode3, 1234u);
  EXPECT_EQ(board->lockWaitTimeMode2, 0u);
  const tq_freq bw{1000, 0};
  TQPN3000_ALG_setLoopBandwidth(board.get(), &bw);
  tq_freq got{};
  TQPN3000_ALG_getLoopBandwidth(&got, board.get());
  EXPECT_EQ(got.integer, 1000);
  TQPN3000_ALG_disableAutoPrescaler(board.get());
  EXPECT_EQ(TQPN3000_ALG_isAutoPrescaler(board.get()), 0);
  EXPECT_TRUE(sim_tqko_log().empty());
  // Revision 1F only: the MUX divider and path.
  EXPECT_EQ(TQPN3000_ALG_setMuxDivider(board.get(), 100), 0);
  EXPECT_EQ(TQPN3000_ALG_setMUXPath(board.get(), 0), 0);
  EXPECT_TRUE(sim_tqko_log().empty());
  TQPN3000_ALG_setVersion1F(board.get());
  EXPECT_EQ(TQPN3000_ALG_setMuxDivider(board.get(), 100), 0);  // ADF4106, prescaler 64/65: B 1, A 36
  // With a prescaler of 64, N is 64 * 1 + 36 = 100. In 00 01 91 the middle byte is B = 1, and 0x91
  // >> 2 = 36 is A. The function latch goes last and starts with DF instead of 1F, which selects
  // the larger prescaler.
  EXPECT_EQ(chiptest::wireSends(kAdf4106),
            (std::vector<Bytes>{{0x00, 0x01, 0x91}, {0x00, 0x00, 0x04}, {0xDF, 0x80, 0x12}}));
}

TEST_F(AlgTest, AttenuatorAndPrintInfo) {
  EXPECT_EQ(TQPN3000_ALG_setAttenuation(board.get(), 21), 0);
  EXPECT_EQ(TQPN3000_ALG_getAttenuation(board.get()), 21u);
  // The attenuator inputs are active low, so the byte is the complement of the setting: 21 is 0x15
  // and goes out as 0xEA, just as 0 dB went out as 0xFF during start-up.
  EXPECT_EQ(chiptest::wireSends(kBase + TQPN3000_ALG_ADDR_HMC624), (std::vector<Bytes>{{0xEA}}));
  const std::string out = chiptest::capturedStdout([&] { TQPN3000_ALG_printInfo(board.get()); });
  // A position of 0 means that the output begins with this text, not merely that it contains it.
  EXPECT_EQ(out.find("TQPN3000_ALG_1D: " + chiptest::pointerText(board.get()) + "\n\tboard = 0\n"), 0u);
  EXPECT_NE(out.find("\t\tAD5262 tune voltage: " + chiptest::pointerText(board->tuneVoltage) + "\n"),
            std::string::npos);
  // An unknown revision has no title line: the output then starts directly with the board index.
  board->revision = 9;
  const std::string other = chiptest::capturedStdout([&] { TQPN3000_ALG_printInfo(board.get()); });
  EXPECT_EQ(other.find("\tboard = 0\n"), 0u);
}

}  // namespace
