// DDS synthesizer board models (sim/sim_boards.h).
#include <array>
#include <cmath>
#include <memory>

#include "sim/sim_boards.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"

namespace {

// Offsets from a board's base address; the same five chips are served on both boards.
enum : uint32_t {
  kShiftRegister = 0,
  kAd9910 = 1,
  kAd9912 = 2,
  kFmDac = 5,
  kFmAdc = 6,
};
constexpr uint32_t kBases[2] = {0, 16};

enum : uint16_t {
  kSrFmPath0 = 1u << 0,
  kSrFmPath1 = 1u << 1,
  kSrInternalRef = 1u << 2,
  kSrFmDc = 1u << 15,
};

constexpr uint8_t kCfr1 = 0x00, kCfr2 = 0x01, kCfr3 = 0x02, kFtw = 0x07, kProfile0 = 0x0E;
// Four separate power-down bits; one of them set is enough to count the AD9910 as off.
constexpr uint64_t kCfr1PowerDown = 0xF0;
constexpr uint64_t kCfr2ParallelPort = 1u << 4;
constexpr uint64_t kCfr3DividerBypass = 1u << 15;
constexpr uint16_t kAd9912Power = 0x0010;
constexpr uint16_t kAd9912FtwLow = 0x01A6;  // six bytes, least significant first
// Registers below this one act at once; the rest wait for the IO update.
constexpr uint16_t kAd9912FirstBuffered = 0x0006;
constexpr double kAd9912ClockHz = 900e6;
constexpr uint32_t kFmRestBase = 32768;

// The Buffer arrays hold what was sent and the plain arrays what is in effect. Decoding uses the
// plain arrays and read-back the buffers, so a value can be read back before it changes the
// output.
struct Board {
  uint32_t base = 0;
  uint16_t image = 0;
  bool imageWritten = false;
  std::array<uint64_t, 32> ad9910Buffer{};
  std::array<uint64_t, 32> ad9910{};
  std::array<uint8_t, 0x200> ad9912Buffer{};
  std::array<uint8_t, 0x200> ad9912{};
  // -1 means that no read is pending. The address arrives in a send and the data leaves in a later
  // receive, so it has to be remembered between the two calls.
  int ad9910Read = -1;  // register of a pending read instruction
  int ad9912Read = -1;
  uint32_t fmDacCode = 0;
};

struct Model {
  bool revision1B = false;
  Board boards[2];
};

// With the parallel port on, the word comes from the FTW register plus the FM resting word;
// otherwise profile 0 supplies it. At FM gain 3 the resting part is (32,768 + 8,192) * 8 =
// 327,680. The sum wraps at 32 bits.
uint32_t ad9910Word(const Board& b) {
  const uint64_t cfr2 = b.ad9910[kCfr2];
  uint32_t w = (cfr2 & kCfr2ParallelPort) ? static_cast<uint32_t>(b.ad9910[kFtw])
                                          : static_cast<uint32_t>(b.ad9910[kProfile0]);
  if (cfr2 & kCfr2ParallelPort) w += (kFmRestBase + SIM_DDS_FM_ADC_REST) << (cfr2 & 15);
  return w;
}

uint64_t ad9912Word(const Board& b) {
  uint64_t w = 0;
  // Starts at the highest address, 0x1AB, which holds the most significant byte, and works down to
  // 0x1A6.
  for (int i = 5; i >= 0; --i) w = (w << 8) | b.ad9912[kAd9912FtwLow + i];
  return w;
}

SimSourceState decode(const Model& m, const Board& b) {
  SimSourceState s{};
  s.fitted = true;
  const uint32_t w910 = ad9910Word(b);
  // The bit is a bypass, so the divider is on while it is clear, which includes the state before
  // the first write.
  const bool divided = (b.ad9910[kCfr3] & kCfr3DividerBypass) == 0;
  s.frequencyHz = sim_dds_output_frequency(w910, divided, ad9912Word(b), sim_dds_output_divider(b.image));
  // An image of 0 is a valid code for divider 1, so a separate flag is needed to tell a written 0
  // from a shift register that was never written.
  s.tuned = b.imageWritten && s.frequencyHz > 0;
  if (!s.tuned) s.frequencyHz = 0;
  s.poweredUp = (b.ad9910[kCfr1] & kCfr1PowerDown) == 0 && (b.ad9912[kAd9912Power] & 2) == 0;
  const bool parallelPort = (b.ad9910[kCfr2] & kCfr2ParallelPort) != 0;
  // FM needs all three: the parallel port on, path bit 1 set and path bit 0 clear.
  s.fmEnabled = parallelPort && (b.image & kSrFmPath1) && !(b.image & kSrFmPath0);
  if (s.fmEnabled && w910 != 0) {
    // Full deviation per ADC span: output x 2^(gain + 14) / w910.
    const double full = s.frequencyHz * std::ldexp(1.0, static_cast<int>(b.ad9910[kCfr2] & 15) + 14) / w910;
    // With the DC path the revision fixes the fraction per volt; otherwise the 10-bit DAC code
    // scales it. For 819.2 MHz, gain 3 and w910 = 2^30, full is 100 kHz, so DC gives 10 kHz/V, or
    // 50 kHz/V on revision 1B.
    s.fmSensitivityHzPerV = (b.image & kSrFmDc) ? full * (m.revision1B ? 0.5 : 0.1)
                                                 : full * 3.77775 * (b.fmDacCode / 1023.0);
  }
  s.externalReference = b.imageWritten && !(b.image & kSrInternalRef);
  return s;
}

// Decodes both boards even if one changed, because the lock pins depend on the pair. An untuned
// board is left out of the lock, but with no board tuned the pins are low.
void publish(const Model& m) {
  SimSourceState out[2] = {decode(m, m.boards[0]), decode(m, m.boards[1])};
  bool anyTuned = false, allLocked = true;
  for (const SimSourceState& s : out) {
    if (!s.tuned) continue;
    anyTuned = true;
    if (!s.poweredUp) allLocked = false;
  }
  const int lock = anyTuned && allLocked ? 1 : 0;
  sim_tqko_set_pin(SimTqkoPin::PB11, lock);
  sim_tqko_set_pin(SimTqkoPin::PB13, lock);
  sim_instrument_update([&](SimInstrumentState& s) {
    s.source[0] = out[0];
    s.source[1] = out[1];
  });
}

void ad9910Frame(Board& b, std::span<const uint8_t> sent) {
  const SimDdsFrame f = sim_decode_ad9910(sent);
  if (!f.ok) return;
  if (f.read) {
    // A read instruction only records the address; answerRead delivers the value at the next
    // receive.
    b.ad9910Read = f.address;
    return;
  }
  if (!f.data.empty()) b.ad9910Buffer[f.address] = f.value;
}

void ad9912Frame(Board& b, std::span<const uint8_t> sent) {
  const SimDdsFrame f = sim_decode_ad9912(sent);
  if (!f.ok) return;
  if (f.read) {
    b.ad9912Read = f.address;
    return;
  }
  // Most significant byte first: addresses count down.
  for (size_t i = 0; i < f.data.size() && i <= f.address; ++i) {
    const uint16_t reg = static_cast<uint16_t>(f.address - i);
    // Skips instead of stopping, since a burst that starts above the array can still count down
    // into it.
    if (reg >= b.ad9912Buffer.size()) continue;
    b.ad9912Buffer[reg] = f.data[i];
    // Written to both arrays, so the next IO update copies the same value and does not undo it.
    if (reg < kAd9912FirstBuffered) b.ad9912[reg] = f.data[i];
  }
}

// Serves one receive per read instruction: the pending address is cleared afterwards, and a
// receive without one leaves the answer bytes as they were.
void answerRead(Board& b, uint32_t local, std::span<uint8_t> answer) {
  if (local == kAd9910 && b.ad9910Read >= 0) {
    const uint64_t v = b.ad9910Buffer[static_cast<size_t>(b.ad9910Read)];
    for (size_t i = 0; i < answer.size(); ++i) {
      const size_t shift = 8 * (answer.size() - 1 - i);
      // The value is right-aligned in the answer. Bytes beyond the eighth are set to 0 because
      // shifting a 64-bit value by 64 or more is undefined.
      answer[i] = shift < 64 ? static_cast<uint8_t>(v >> shift) : 0;
    }
    b.ad9910Read = -1;
  } else if (local == kAd9912 && b.ad9912Read >= 0) {
    for (size_t i = 0; i < answer.size() && static_cast<size_t>(b.ad9912Read) >= i; ++i)
      answer[i] = b.ad9912Buffer[static_cast<size_t>(b.ad9912Read) - i];
    b.ad9912Read = -1;
  }
}

}  // namespace

// For w912 = 2^46 the AD9912 gives 225 MHz. With w910 = 2^30 and the input divider off, the VCO is
// 4 * 225 MHz * 4 = 3.6 GHz, and output divider 4 makes 900 MHz. Switching the input divider on
// doubles the result.
double sim_dds_output_frequency(uint32_t w910, bool ad9910Divided, uint64_t w912, uint32_t outputDivider) {
  if (w910 == 0 || w912 == 0 || outputDivider == 0) return 0.0;
  const double f912 = std::ldexp(static_cast<double>(w912) * kAd9912ClockHz, -48);
  const double vco = 4.0 * (ad9910Divided ? 2.0 : 1.0) * std::ldexp(f912, 32) / w910;
  return vco / outputDivider;
}

uint32_t sim_dds_output_divider(uint16_t image) {
  struct Code {
    uint8_t byte0, byte1;
    uint32_t divider;
  };
  static constexpr Code kCodes[] = {{0x00, 0x00, 1},   {0x00, 0x04, 2},   {0x20, 0x04, 4},    {0x60, 0x04, 8},
                                    {0x20, 0x24, 16},  {0x60, 0x24, 32},  {0x60, 0x2C, 64},   {0x60, 0x2D, 128},
                                    {0x60, 0x35, 256}, {0x60, 0x36, 512}, {0x60, 0x3E, 1024}, {0x60, 0x3F, 2048}};
  // The masks keep only the divider bits, so the FM, reference and DC bits do not disturb the
  // lookup. Image 0x0460 splits into 0x60 and 0x04, which is divider 8.
  const uint8_t byte0 = image & 0x60;
  const uint8_t byte1 = (image >> 8) & 0x3F;
  for (const Code& c : kCodes)
    if (c.byte0 == byte0 && c.byte1 == byte1) return c.divider;
  return 0;
}

void sim_boards_install_dds(bool revision1B) {
  // The responders and listeners share ownership of the model, which keeps it alive after this
  // function returns. The raw board pointer stays valid because each lambda that holds it holds
  // the model too.
  auto m = std::make_shared<Model>();
  m->revision1B = revision1B;
  for (int i = 0; i < 2; ++i) {
    Board* b = &m->boards[i];
    b->base = kBases[i];
    auto chip = [m, b](uint32_t local) {
      return [m, b, local](const SimTqkoSpiCall& call, std::span<const uint8_t> sent, std::span<uint8_t> answer) {
        if (call.receive) {
          if (local == kFmAdc) {
            // The 14-bit reading sits in bits 1-14.
            const uint32_t word = SIM_DDS_FM_ADC_REST << 1;
            for (size_t k = 0; k < answer.size(); ++k) {
              const size_t shift = 8 * (answer.size() - 1 - k);
              answer[k] = shift < 32 ? static_cast<uint8_t>(word >> shift) : 0;
            }
          } else {
            answerRead(*b, local, answer);
          }
          return;
        }
        switch (local) {
          case kShiftRegister:
            // The image is 16 bits wide; a frame of another length changes nothing and is not
            // published.
            if (sent.size() != 2) return;
            b->image = static_cast<uint16_t>(sim_wire_value(sent));
            b->imageWritten = true;
            break;
          case kAd9910: ad9910Frame(*b, sent); break;
          case kAd9912: ad9912Frame(*b, sent); break;
          case kFmDac: {
            const SimDacFrame f = sim_decode_ad5432(sent);
            // Only frames with control value 1 load the DAC code; others leave the sensitivity as
            // it was.
            if (f.ok && f.control == 1) b->fmDacCode = f.code;
            break;
          }
          default: return;
        }
        // Also runs after buffered DDS writes, which show no change until the IO update; a
        // shift-register write shows at once.
        publish(*m);
      };
    };
    for (uint32_t local : {kShiftRegister, kAd9910, kAd9912, kFmDac, kFmAdc})
      sim_tqko_set_responder(b->base + local, chip(local));
    // One listener, on the AD9910's address, moves both chips' registers together. Publishing
    // after just one copy would show a frequency made from a new word and an old one.
    sim_tqko_set_ioupdate_listener(b->base + kAd9910, [m, b] {
      b->ad9910 = b->ad9910Buffer;
      b->ad9912 = b->ad9912Buffer;
      publish(*m);
    });
  }
  // Reports both boards as fitted but untuned and drives the lock pins low before the firmware has
  // written.
  publish(*m);
}
