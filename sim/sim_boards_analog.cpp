/*
 * Keeps one register image per analog board and turns it into physical quantities. A send goes
 * through respond, which lets send update the image and then has decode recompute the channel's
 * entire state for publishing, so no derived value is stored between writes. A receive only
 * answers from the last AD5235 words and publishes nothing. One mutex covers the images and the
 * fitted revisions, and the device must be installed before the models.
 */
#include "sim/sim_boards_analog.h"

#include <array>
#include <cmath>
#include <mutex>

#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"

namespace {

constexpr uint32_t kBase[2] = {160, 176};
constexpr uint32_t kChips = 12;
// Offsets from a channel's base address. Installation walks 0 to kChips - 1, so a chip added past
// 11 gets no responder until kChips grows as well.
enum : uint32_t {
  kControl = 0, kHmc624 = 1, kTune = 2, kAdf4106 = 3, kAdf4002 = 4, kMixerRead = 5, kMixerWrite = 6,
  kVco = 7, kPfdWrite = 8, kPfdRead = 9, kSupply = 10, kLimits = 11,
};
constexpr uint32_t kRev1C = 0, kRev1E = 2, kRev1F = 3;
constexpr double kPi = 3.14159265358979323846;
// End-to-end and wiper resistances (ohms) of the board's potentiometers.
constexpr double kMixerOhms = 250'000, kPfdOhms = 25'000, kPotOhms = 50'000;
constexpr double kAd5235Wiper = 50, kAd5290Wiper = 50;
// Loop capacitors by index 1..3 (F).
constexpr double kCapacitor[4] = {0.0, 1e-8, 1e-6, 1e-4};

struct Pll {
  bool written = false;
  uint32_t r = 1;
  uint32_t a = 0;
  uint32_t b = 0;     // ADF4106; the ADF4002 keeps N here
  // The last function word as sent; bit 3 is the power-down bit, so a PLL that was never written
  // counts as powered up.
  uint32_t function = 0;
  bool poweredDown() const { return (function >> 3) & 1; }
};

struct Board {
  uint32_t revision = kRev1E;
  bool controlWritten = false;
  uint32_t control = 0;
  uint32_t steps = 0;
  uint8_t vco = 0, tune = 0;
  uint32_t supplyCode = 0;
  uint32_t mixer[2] = {0, 0};  // AD5235 codes, wiper 1 and 2
  uint32_t pfd[2] = {0, 0};
  uint32_t mixerWord = 0, pfdWord = 0;  // last words, for the read-backs
  bool limitWritten[2] = {false, false};
  uint32_t limit[2] = {0, 0};  // AD5262 codes: positive, negative
  Pll adf4002, adf4106;
  // Kept as state because the power-down bits alone cannot name the active chip when both PLLs are
  // off or both are on.
  bool adf4106Active = true;
};

std::mutex modelLock;
std::array<Board, 2> boards;
// Revisions outlive installs: they describe the fitted hardware.
std::array<uint32_t, 2> revisions = {kRev1E, kRev1E};

bool bit(uint32_t image, uint32_t n) { return (image >> n) & 1; }

// The code scales the end-to-end resistance in 1,024 steps and the wiper adds its own: code 512 of
// the 250 kohm part gives 125,050 ohms. The wiper term also keeps R2 above zero at code 0, where
// the bandwidth divides by it.
double ad5235Ohms(uint32_t code, double endToEnd) { return code * endToEnd / 1024.0 + kAd5235Wiper; }
double ad5290Ohms(uint8_t code) { return 3 * kAd5290Wiper + kPotOhms * code / 255.0; }
// AD5262 tune limit (V) of a code: the inverse of (V / 9 + 2.612) / 5 x 255.
double limitVolts(uint32_t code) { return (code / 255.0 * 5.0 - 2.612) * 9.0; }

// The select lines are active low and the first clear one wins, in the order 1, 2, 3. A control
// word of 0 therefore selects capacitor 1; 0 is returned when no line is clear. Revision 1F has
// the third line on bit 23 instead of bit 14.
uint32_t capacitorIndex(const Board& b) {
  if (!bit(b.control, 12)) return 1;
  if (!bit(b.control, 13)) return 2;
  if (b.revision == kRev1F ? !bit(b.control, 23) : !bit(b.control, 14)) return 3;
  return 0;
}

// On 1F bit 3 alone divides by 4, bit 2 alone by 8 and both together by 2, so the bits do not add
// up as a binary weight.
uint32_t prescaler(const Board& b) {
  if (b.revision != kRev1F) return 1;
  const bool b2 = bit(b.control, 2), b3 = bit(b.control, 3);
  if (b2 && b3) return 2;
  if (b3) return 4;
  if (b2) return 8;
  return 1;
}

// Depends on nothing but the board image passed in, so a revision change can reinterpret control
// bits written earlier.
SimAnalogState decode(const Board& b) {
  SimAnalogState s{};
  s.configured = b.controlWritten;
  s.revision = b.revision;
  s.inputAttenuationDb = 0.5 * b.steps;
  s.prescaler = prescaler(b);
  s.pllAdf4106 = b.adf4106Active;
  const Pll& pll = b.adf4106Active ? b.adf4106 : b.adf4002;
  s.pllR = pll.r;
  if (b.adf4106Active) {
    // Bits 22 and 23 of the function word choose the prescaler P as 8, 16, 32 or 64, and N = B * P
    // + A. Field value 2 with B = 100 and A = 5 gives 100 * 32 + 5 = 3,205.
    const uint32_t p = 8u << ((b.adf4106.function >> 22) & 3);
    s.pllN = b.adf4106.b * p + b.adf4106.a;
  } else {
    s.pllN = b.adf4002.b;
  }
  const bool pllLock = !bit(b.control, 17) && !pll.poweredDown();
  // Modes 3 and 4: the analog loop with both PLL chips off. Bit 15 does not
  // tell them apart: mode 3 after the fast lock (mode 2) leaves it clear.
  const bool quadrature = bit(b.control, 17) && b.adf4002.poweredDown() && b.adf4106.poweredDown();
  // Locked here means that the settings close a loop; whether a signal is present plays no part.
  s.loopMode = pllLock || quadrature ? SimLoopMode::Locked : SimLoopMode::Open;
  const bool stage1 = bit(b.control, 4), stage2 = bit(b.control, 5), stage3 = bit(b.control, 7);
  // On 1C two stages of 30 dB count and bit 7 has no effect; the other revisions add 30, 20 and 10
  // dB, so the same control word can mean a different gain.
  if (b.revision == kRev1C)
    s.lnaGainDb = 30.0 * stage1 + 30.0 * stage2;
  else
    s.lnaGainDb = 30.0 * stage1 + 20.0 * stage2 + 10.0 * stage3;
  s.r1Ohm = ad5235Ohms(b.mixer[0], kMixerOhms);
  s.r2Ohm = ad5235Ohms(b.mixer[1], kMixerOhms);
  s.r3Ohm = ad5235Ohms(b.pfd[0], kPfdOhms);
  s.capacitorIndex = capacitorIndex(b);
  // Index 0 has no capacitance and would divide by zero, so the bandwidth then stays 0. With R2 at
  // 125,050 ohms and capacitor 2 (1 uF) the result is about 3.6 Hz.
  if (s.loopMode == SimLoopMode::Locked && s.capacitorIndex != 0)
    s.loopBandwidthHz = 2.8284 / (2.0 * kPi * s.r2Ohm * kCapacitor[s.capacitorIndex]);
  // Before 1F the VCO code spans a fixed range that starts at -5 V: code 128 gives 5 V on 1E and
  // 8.5 V on the others. On 1F the gain also depends on the resistance set by the tune
  // potentiometer.
  double tune;
  if (b.revision == kRev1F)
    tune = b.vco * 1.194 * (1.0 + (ad5290Ohms(b.tune) + 4700.0) / 3300.0) / 256.0;
  else
    tune = b.vco / 256.0 * (b.revision == kRev1E ? 20.0 : 27.0) - 5.0;
  // Both limits must have been written, because an unwritten code 0 decodes to about -23.5 V and
  // as upper limit would pull the output down there. The upper limit is applied last, so it wins
  // if the two cross.
  if (b.revision != kRev1F && b.limitWritten[0] && b.limitWritten[1])
    tune = std::fmin(std::fmax(tune, limitVolts(b.limit[1])), limitVolts(b.limit[0]));
  s.tuneVoltageV = tune;
  // 3,276.8 codes make one volt: code 8,192 reads as 2.5 V.
  s.supplyVoltageV = b.supplyCode / 3276.8;
  s.supplyOutputEnabled = bit(b.control, 20);
  s.statusOutputEnabled = bit(b.control, 21);
  return s;
}

// Callers hold modelLock, which keeps the published states in the order of the writes that caused
// them.
void publish(uint32_t channel, const Board& b) {
  const SimAnalogState s = decode(b);
  sim_instrument_update([&](SimInstrumentState& st) { st.analog[channel] = s; });
}

// A PLL latch: the low two bits select it (0 R, 1 N, 2 function, 3 init).
void pllWrite(Pll& pll, uint32_t word, bool adf4106) {
  pll.written = true;
  switch (word & 3) {
    // The 14-bit count sits above the two select bits: word 0x190 selects latch 0 and sets R to
    // 100.
    case 0: pll.r = (word >> 2) & 0x3FFF; break;
    case 1:
      pll.b = (word >> 8) & 0x1FFF;
      if (adf4106) pll.a = (word >> 2) & 0x3F;
      break;
    // Latches 2 and 3 both land here, so an initialisation word changes the power-down and
    // prescaler bits just as a function word does.
    default: pll.function = word; break;
  }
}

// Updates the image only. A frame that is dropped leaves the old values in place, and respond then
// publishes the unchanged state again.
void send(Board& b, uint32_t chip, std::span<const uint8_t> sent) {
  const uint32_t word = static_cast<uint32_t>(sim_wire_value(sent));
  switch (chip) {
    case kControl:
      // The control register is 24 bits wide; a frame of another length would shift its bits to
      // wrong positions.
      if (sent.size() != 3) return;
      b.control = word;
      b.controlWritten = true;
      break;
    case kHmc624: b.steps = sim_decode_hmc624(sent).steps; break;
    case kTune: b.tune = sim_decode_ad5290(sent).code; break;
    case kVco: b.vco = sim_decode_ad5290(sent).code; break;
    case kAdf4106: if (sent.size() == 3) pllWrite(b.adf4106, word, true); break;
    case kAdf4002: if (sent.size() == 3) pllWrite(b.adf4002, word, false); break;
    case kMixerWrite:
    case kPfdWrite: {
      const SimAd5235Frame f = sim_decode_ad5235(sent);
      if (!f.ok) return;
      uint32_t* wipers = chip == kMixerWrite ? b.mixer : b.pfd;
      (chip == kMixerWrite ? b.mixerWord : b.pfdWord) = f.word;
      // Only command 0xB moves a wiper, and only wiper 0 or 1. Other accepted frames still replace
      // the read-back word above.
      if (f.command == 0xB && f.rdac < 2) wipers[f.rdac] = f.code;
      break;
    }
    case kSupply: {
      const SimDacFrame f = sim_decode_ad5640(sent);
      if (f.ok) b.supplyCode = f.code;
      break;
    }
    case kLimits: {
      const SimPotFrame f = sim_decode_ad5262(sent);
      if (!f.ok) return;
      b.limit[f.channel & 1] = f.code;
      // Each limit is marked on its own; decode starts to clamp once both marks are set.
      b.limitWritten[f.channel & 1] = true;
      break;
    }
    default: return;
  }
  // The active PLL follows the power-down bits: the one powered up serves.
  if (chip == kAdf4002 || chip == kAdf4106) {
    // The choice changes only when exactly one chip is powered. With both down, as in the analog
    // loop, or both up, the previous chip stays active and its R and N are still reported.
    if (!b.adf4002.poweredDown() && b.adf4106.poweredDown()) b.adf4106Active = false;
    if (!b.adf4106.poweredDown() && b.adf4002.poweredDown()) b.adf4106Active = true;
  }
}

void respond(uint32_t channel, uint32_t chip, std::span<const uint8_t> sent, std::span<uint8_t> answer, bool receive) {
  std::lock_guard<std::mutex> lock(modelLock);
  Board& b = boards[channel];
  if (receive) {
    // Receives from chips other than the two AD5235 read addresses answer zeros.
    const uint32_t word = chip == kMixerRead ? b.mixerWord : chip == kPfdRead ? b.pfdWord : 0;
    // Wire order, most significant of the three bytes first, repeated.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(word >> (8 * (2 - i % 3)));
    return;
  }
  send(b, chip, sent);
  publish(channel, b);
}

}  // namespace

int sim_boards_install_analog() {
  if (!sim_tqko_stats().installed) return -1;
  {
    // The scope ends before the responders are registered, so modelLock is not held during those
    // calls; each responder takes it on its own.
    std::lock_guard<std::mutex> lock(modelLock);
    for (uint32_t c = 0; c < 2; ++c) {
      boards[c] = Board{};
      // The fresh Board has fallen back to 1E, so the fitted revision is put back before the first
      // publish.
      boards[c].revision = revisions[c];
      publish(c, boards[c]);
    }
  }
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t chip = 0; chip < kChips; ++chip) {
      // c and chip are captured by value because the responder outlives both loops.
      sim_tqko_set_responder(kBase[c] + chip, [c, chip](const SimTqkoSpiCall& call, std::span<const uint8_t> sent,
                                                         std::span<uint8_t> answer) {
        respond(c, chip, sent, answer, call.receive);
      });
    }
  }
  return 0;
}

void sim_boards_analog_set_revision(uint32_t channel, uint32_t revision) {
  if (channel > 1) return;
  std::lock_guard<std::mutex> lock(modelLock);
  revisions[channel] = revision;
  // The registers stay as written; publishing decodes them again under the new revision's rules.
  boards[channel].revision = revision;
  publish(channel, boards[channel]);
}
