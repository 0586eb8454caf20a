// Controller board model (sim/sim_boards.h).
#include <cmath>
#include <limits>
#include <memory>

#include "sim/sim_boards.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"

namespace {

constexpr uint32_t kShiftRegister = 0xF0;
constexpr uint32_t kLfgDds = 0xF4;
constexpr uint32_t kLfgDac = 0xF5;
constexpr uint32_t kTemperature = 0xF6;

enum : uint32_t {
  kBitFuncoutPath = 1u << 0,
  kBitFuncoutLfgOrDac = 1u << 1,
  kBitLfgOff = 1u << 4,
  kBitLfgCtrl = 1u << 6,
  kBitRf = 1u << 7,
  kBitDcdc = 1u << 12,
  kBitFuncoutDac = 1u << 15,
  kBitResetToPhstatus = 1u << 19,
};

// AD5932 control word bits.
constexpr uint16_t kAd5932OutputOn = 1u << 10;
constexpr uint16_t kAd5932Sine = 1u << 9;
constexpr uint16_t kAd5932MsbOut = 1u << 8;
constexpr double kLfgClockHz = 10e6;
constexpr double kLfgDacFullScaleV = 2.25;
constexpr double kLfgSquareV = 2.5;
// The RESET key's level at the PHSTATUS input while routed there (released).
constexpr int kResetReleased = 0;
// A battery of 7.2 V as the second bus reads it (code x 9.9 / 1024 V).
constexpr uint16_t kBatteryCode = 745;

// Registers of one installed board, shared by its responders. The DDS control and start word exist
// twice, as last written and as latched by the strobe, because a write must not change the running
// waveform before the strobe comes.
struct Controller {
  SimEattCoding coding;
  uint32_t image = 0;
  bool imageWritten = false;
  uint16_t lfControl = 0;     // AD5932 control as written
  uint32_t lfWord = 0;        // start-frequency word as written (24 bits)
  uint16_t lfRunControl = 0;  // latched by the CTRL strobe
  uint32_t lfRunWord = 0;
  bool strobed = false;
  uint32_t lfDacCode = 0;
  uint64_t ioUpdates = 0;
  int savedPhstatus = 0;
};

// Stage from the four lines' code, -1 for a code the variant never writes.
int eattStage(SimEattCoding coding, uint32_t code) {
  // The index is the stage and the entry is the line code, so PE3 code 12 is stage 2. Codes
  // outside the table give -1.
  static constexpr uint32_t kPe3[4] = {15, 3, 12, 0};
  static constexpr uint32_t kPe45[4] = {6, 10, 5, 9};
  const uint32_t* table = coding == SimEattCoding::PE3 ? kPe3 : coding == SimEattCoding::PE45 ? kPe45 : nullptr;
  // Without a table the code itself is the stage, which allows 0 to 15.
  if (!table) return static_cast<int>(code);
  for (int stage = 0; stage < 4; ++stage)
    if (table[stage] == code) return stage;
  return -1;
}

// Rebuilds the whole controller state from the registers, so the order in which the chips were
// written does not matter here. It must run after every register change, or readers keep the
// previous state.
void publish(const Controller& c) {
  SimControllerState out{};
  out.rfOn = (c.image & kBitRf) != 0;
  out.dcdcOn = (c.image & kBitDcdc) != 0;
  // Lines A, B, C, D are bits 9, 10, 11, 8.
  const uint32_t code = ((c.image >> 9) & 7) | (((c.image >> 8) & 1) << 3);
  // Before the first image the stage is 0. Decoding the zero image instead would give -1 for PE45,
  // whose table has no code 0.
  const int stage = c.imageWritten ? eattStage(c.coding, code) : 0;
  // NaN marks a line code that matches no stage, so it cannot pass for a real attenuation.
  out.outputAttenuationDb = stage < 0 ? std::numeric_limits<double>::quiet_NaN() : stage * SIM_EATT_STEP_DB;
  const bool square = (c.image & kBitFuncoutPath) != 0 && (c.lfRunControl & kAd5932MsbOut) != 0;
  out.lfShape = square ? 2u : (c.lfRunControl & kAd5932Sine) ? 0u : 1u;
  // The output-on bit is taken from the control word as written, while shape and frequency use the
  // latched copies. Clearing that bit therefore stops the output without a new strobe.
  const bool running = c.imageWritten && c.strobed && (c.image & kBitLfgOff) == 0 &&
                       (c.lfControl & kAd5932OutputOn) != 0;
  if (running) {
    // The word is a fraction of the clock in 1/2^24 steps: 1678 gives about 1000.17 Hz. The DAC
    // scales only the sine and triangle; the square has a fixed level.
    out.lfFrequencyHz = c.lfRunWord * kLfgClockHz / double(1u << 24);
    out.lfAmplitudeV = square ? kLfgSquareV : c.lfDacCode * kLfgDacFullScaleV / 1023.0;
  }
  out.funcoutRoute = ((c.image & kBitFuncoutPath) ? 1u : 0u) | ((c.image & kBitFuncoutLfgOrDac) ? 2u : 0u) |
                     ((c.image & kBitFuncoutDac) ? 4u : 0u);
  out.ioUpdates = c.ioUpdates;
  sim_instrument_update([&](SimInstrumentState& s) { s.controller = out; });
}

void shiftRegister(Controller& c, std::span<const uint8_t> sent) {
  if (sent.size() != 3) return;
  const uint32_t image = static_cast<uint32_t>(sim_wire_value(sent));
  // The first image is compared with all bits low, so a strobe or reset bit already set in it
  // counts as a rising edge.
  const uint32_t before = c.imageWritten ? c.image : 0;
  if ((image & kBitLfgCtrl) && !(before & kBitLfgCtrl)) {
    c.lfRunControl = c.lfControl;
    c.lfRunWord = c.lfWord;
    c.strobed = true;
  }
  // The pin level is saved on the rising edge only. Saving it on each write with the bit high
  // would overwrite it with the key's level, and the falling edge would then restore the wrong
  // value.
  if ((image & kBitResetToPhstatus) && !(before & kBitResetToPhstatus)) {
    c.savedPhstatus = sim_tqko_pin(SimTqkoPin::PB31);
    sim_tqko_set_pin(SimTqkoPin::PB31, kResetReleased);
  } else if (!(image & kBitResetToPhstatus) && (before & kBitResetToPhstatus)) {
    sim_tqko_set_pin(SimTqkoPin::PB31, c.savedPhstatus);
  }
  c.image = image;
  c.imageWritten = true;
}

void lfgDds(Controller& c, std::span<const uint8_t> sent) {
  for (const SimAd5932Word& w : sim_decode_ad5932(sent)) {
    switch (w.command) {
      case 0x0: c.lfControl = w.data; break;
      // The 24-bit word arrives as two 12-bit halves in either order, each keeping the other:
      // 0x68E here and 0 in the upper half make 1678.
      case 0xC: c.lfWord = (c.lfWord & 0xFFF000u) | w.data; break;
      case 0xD: c.lfWord = (c.lfWord & 0x000FFFu) | (uint32_t{w.data} << 12); break;
      default: break;
    }
  }
}

// Fills the answer from its last byte backwards. A longer answer gets leading zeros, and the shift
// test avoids shifting a 32-bit value by 32 or more, which is undefined. A shorter one loses the
// high bytes.
void answerBigEndian(std::span<uint8_t> answer, uint32_t value) {
  for (size_t i = 0; i < answer.size(); ++i) {
    const size_t shift = 8 * (answer.size() - 1 - i);
    answer[i] = shift < 32 ? static_cast<uint8_t>(value >> shift) : 0;
  }
}

}  // namespace

void sim_boards_install_controller(SimEattCoding coding) {
  // The lambdas hold copies of this pointer, so the registers live as long as a responder or the
  // listener does. A new install starts with fresh registers.
  auto c = std::make_shared<Controller>();
  c->coding = coding;
  sim_tqko_set_responder(kShiftRegister,
                         [c](const SimTqkoSpiCall& call, std::span<const uint8_t> sent, std::span<uint8_t>) {
                           if (call.receive) return;
                           shiftRegister(*c, sent);
                           publish(*c);
                         });
  sim_tqko_set_responder(kLfgDds, [c](const SimTqkoSpiCall& call, std::span<const uint8_t> sent, std::span<uint8_t>) {
    if (call.receive) return;
    lfgDds(*c, sent);
    publish(*c);
  });
  sim_tqko_set_responder(kLfgDac, [c](const SimTqkoSpiCall& call, std::span<const uint8_t> sent, std::span<uint8_t>) {
    if (call.receive) return;
    const SimDacFrame f = sim_decode_ad5432(sent);
    if (!f.ok || f.control != 1) return;  // load and update
    c->lfDacCode = f.code;
    publish(*c);
  });
  // TC77: 13-bit reading of 1/16 degC in bits 3-15, bit 2 "conversion done".
  sim_tqko_set_responder(kTemperature, [](const SimTqkoSpiCall& call, std::span<const uint8_t>, std::span<uint8_t> answer) {
    if (!call.receive) return;
    // At 25 degC the reading would be 400 and the answer 400 x 8 + 4 = 0x0C84. The unsigned cast
    // and the 16-bit mask keep negative readings in two's complement.
    const auto reading = static_cast<int32_t>(std::lround(SIM_CONTROLLER_TEMPERATURE_C / 0.0625));
    answerBigEndian(answer, (static_cast<uint32_t>(reading) << 3 | 4u) & 0xFFFFu);
  });
  sim_tqko_set_spi0_responder([](const SimTqkoSpiCall& call, std::span<const uint8_t>, std::span<uint8_t> answer) {
    // The code sits above three low bits: 745 x 8 = 0x1748, sent as 0x17, 0x48 in a two-byte
    // answer.
    if (call.receive) answerBigEndian(answer, uint32_t{kBatteryCode} << 3);
  });
  sim_tqko_set_ioupdate_listener(kShiftRegister, [c] {
    ++c->ioUpdates;
    publish(*c);
  });
}
