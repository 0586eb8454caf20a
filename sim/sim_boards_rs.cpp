/*
 * Models the two parts of an RS450 or RS7G board, of which one type is fitted at a time. An
 * accepted write changes the part's raw fields in serve, after which derive recalculates its
 * frequencies and tune voltage and publish reports the source; receives are answered from the
 * values derived last. A single mutex guards the board type, options and parts. Installing resets
 * the parts before it registers the responders, and later writes are interpreted by the board type
 * stored then.
 */
#include "sim/sim_boards_rs.h"

#include <cmath>
#include <mutex>
#include <span>

#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"

namespace {

constexpr uint32_t kPartBase[2] = {0, 8};
constexpr double kDdsClockHz = 1e9;
constexpr double kTwoPow48 = 281474976710656.0;
constexpr double kAdcReferenceV = 3.3;
constexpr double kAdcCodes = 16384.0;
constexpr double kLoopAdcDivider = 4.7;  // loop tune voltage to the ADC's input
// Full scale of the 14-bit code is 5 V, so code 8,192 stands for 2.5 V.
constexpr double kDacVoltsPerCode = 5.0 / 16384.0;
// Nominal FM sensitivities in Hz per volt at a 100 MHz output; sourceOf scales them with the
// actual frequency.
constexpr double kNominalRs450 = 7000.0 / 3.0;
constexpr double kNominalRs7g = 250.0;

// AD9912 registers the boards write.
constexpr uint16_t kRegFtw = 0x1AB;
constexpr uint16_t kRegFsc = 0x40C;
constexpr uint16_t kRegPower = 0x010;

// RS450 control bits.
constexpr uint32_t kRs450DdsOff = 1u << 0;
constexpr uint32_t kRs450Pa = 1u << 1;
constexpr uint32_t kRs450Oscillator = 1u << 3;
// RS7G control 1 (bits 0-7) and control 2 (bits 8-15) of SimRsPart::control.
constexpr uint32_t kRs7gOcxo = 1u << 5;
constexpr uint32_t kRs7gBase = 1u << 6;
constexpr uint32_t kRs7gBaseAmp = 1u << 7;
constexpr uint32_t kRs7gLoop16 = 1u << 9;
constexpr uint32_t kRs7gLoop24 = 1u << 10;
constexpr uint32_t kRs7gOut2 = 1u << 11;
constexpr uint32_t kRs7gOut4 = 1u << 12;
constexpr uint32_t kRs7gOut8 = 1u << 13;
constexpr uint32_t kRs7gExt = 1u << 14;
constexpr uint32_t kRs7gExtAmp = 1u << 15;

struct Model {
  std::mutex lock;
  SimRsBoard board = SimRsBoard::None;
  SimRsOptions options;
  SimRsPart part[2];
};

Model& model() {
  static Model m;
  return m;
}

// Either of the two low bits set takes the DDS down.
bool ddsPowered(const SimRsPart& p) { return (p.ddsPower & 0x3) == 0; }

// The two bits select from a table: none 12, bit 9 alone 16, bit 10 alone 24, both 32.
uint32_t loopDivider(uint32_t control) {
  const bool d16 = (control & kRs7gLoop16) != 0;
  const bool d24 = (control & kRs7gLoop24) != 0;
  return d16 && d24 ? 32 : d24 ? 24 : d16 ? 16 : 12;
}

// Each bit counts only while the ones before it are set: bit 12 without bit 11 still divides by 1,
// and bit 13 matters only when 11 and 12 are both on.
uint32_t outputDivider(uint32_t control) {
  if (!(control & kRs7gOut2)) return 1;
  if (!(control & kRs7gOut4)) return 2;
  return (control & kRs7gOut8) ? 8 : 4;
}

// Both top bits of the DAC word set means that the DAC no longer drives the tune line and the loop
// takes over. A word of 0, as after a reset, leaves the DAC driving 0 V.
bool dacReleased(const SimRsPart& p) { return ((p.dacWord >> 14) & 3) == 3; }

// Derived quantities from what was written; m.lock held.
void derive(const Model& m, SimRsPart& p) {
  // The tuning word is a fraction of the 1 GHz clock in 2^48 steps: 2^45 gives 125 MHz.
  p.ddsHz = p.ftwWritten ? static_cast<double>(p.ftw) * kDdsClockHz / kTwoPow48 : 0.0;
  p.outputHz = p.ddsHz;
  p.loopTuneVolts = 0.0;
  // The values above are set before this return so that switching the extension off also clears
  // its tune voltage and puts the output back to the DDS frequency.
  if (m.board != SimRsBoard::Rs7g || !(p.control & kRs7gExt)) return;
  // 125 MHz with loop divider 32 puts the VCO at 4 GHz, and output divider 4 then gives 1 GHz. If
  // the DAC is released while the DDS is powered down, the tune voltage stays 0.
  const double vco = p.ddsHz * loopDivider(p.control);
  p.outputHz = vco / outputDivider(p.control);
  if (!dacReleased(p))
    p.loopTuneVolts = (p.dacWord & 0x3FFF) * kDacVoltsPerCode;  // the pre-tune DAC drives the line
  else if (ddsPowered(p))
    p.loopTuneVolts = sim_boards_rs_lockedTuneVolts(vco);
}

SimSourceState sourceOf(const Model& m, const SimRsPart& p) {
  SimSourceState s{};
  s.fitted = true;
  s.tuned = p.ftwWritten;
  s.frequencyHz = p.outputHz;
  // A sensitivity in the options replaces the board's nominal value only when it is above zero.
  const double nominal = m.options.vcoSensitivityHzPerV > 0.0 ? m.options.vcoSensitivityHzPerV
                         : m.board == SimRsBoard::Rs450   ? kNominalRs450
                                                          : kNominalRs7g;
  if (m.board == SimRsBoard::Rs450) {
    s.poweredUp = ddsPowered(p) && !(p.control & kRs450DdsOff) && (p.control & kRs450Pa);
    s.fmEnabled = (p.control & kRs450Oscillator) != 0;
  } else {
    // The extension amplifier is required only while the extension is in the path; the base stage
    // and its amplifier are needed either way.
    const bool ext = (p.control & kRs7gExt) != 0;
    s.poweredUp = ddsPowered(p) && (p.control & kRs7gBase) && (p.control & kRs7gBaseAmp) &&
                  (!ext || (p.control & kRs7gExtAmp));
    s.fmEnabled = (p.control & kRs7gOcxo) != 0;
  }
  // A deviation at the reference grows with the multiplied output: 250 Hz/V nominal becomes 2,500
  // Hz/V at 1 GHz.
  s.fmSensitivityHzPerV = s.fmEnabled ? nominal * s.frequencyHz / 1e8 : 0.0;
  return s;
}

void publish(const Model& m, uint32_t index) {
  const SimSourceState s = sourceOf(m, m.part[index]);
  sim_instrument_update([&](SimInstrumentState& st) { st.source[index] = s; });
}

void ad9912Write(SimRsPart& p, std::span<const uint8_t> sent) {
  const SimDdsFrame f = sim_decode_ad9912(sent);
  if (!f.ok || f.read) return;
  // Registers are recognised only when a frame starts at their top address and carries enough
  // bytes; a burst that merely passes over them is ignored.
  if (f.address == kRegFtw && f.data.size() >= 6) {
    p.ftw = sim_wire_value(f.data.first(6));
    p.ftwWritten = true;
  } else if (f.address == kRegFsc && f.data.size() >= 2) {
    // The current setting is 10 bits wide, so the upper six bits of the two bytes are dropped.
    p.fsc = static_cast<uint16_t>(sim_wire_value(f.data.first(2)) & 0x3FF);
  } else if (f.address == kRegPower && !f.data.empty()) {
    p.ddsPower = f.data[0];
  }
}

void adcAnswer(double adcVolts, std::span<uint8_t> answer) {
  double code = std::floor(adcVolts / kAdcReferenceV * kAdcCodes + 0.5);
  // Written as a negated comparison so that a NaN ends up as 0 too, since converting it to an
  // integer would be undefined.
  if (!(code > 0.0)) code = 0.0;
  if (code > kAdcCodes - 1) code = kAdcCodes - 1;
  // The 14-bit code sits in bits 1 to 14. A tune voltage of 5 V reaches the ADC as 1.064 V, rounds
  // to code 5,282 and is sent as 0x29, 0x44.
  const uint16_t frame = static_cast<uint16_t>(static_cast<uint16_t>(code) << 1);
  if (answer.size() >= 2) {
    answer[0] = static_cast<uint8_t>(frame >> 8);
    answer[1] = static_cast<uint8_t>(frame);
  }
}

// One chip of one part: local address within the part.
void serve(uint32_t index, uint32_t local, const SimTqkoSpiCall& call, std::span<const uint8_t> sent,
           std::span<uint8_t> answer) {
  Model& m = model();
  // Held through derive and publish, so a reader of the part cannot see a new control word beside
  // old frequencies.
  std::lock_guard<std::mutex> g(m.lock);
  SimRsPart& p = m.part[index];
  bool changed = false;
  if (m.board == SimRsBoard::Rs450) {
    // Receives return before the update at the end, so polling the ADC or status does not
    // republish the source.
    if (call.receive) {
      if (local == 2) adcAnswer(p.control & kRs450Oscillator ? m.options.oscillatorAdcVolts : 0.0, answer);
      return;  // status register: zeros
    }
    if (local == 0 && sent.size() == 2) {
      p.control = static_cast<uint32_t>(sim_wire_value(sent));
      changed = true;
    } else if (local == 1) {
      ad9912Write(p, sent);
      changed = true;
    }
  } else if (m.board == SimRsBoard::Rs7g) {
    if (call.receive) {
      if (local == 5) adcAnswer(p.control & kRs7gOcxo ? m.options.oscillatorAdcVolts : 0.0, answer);
      if (local == 2) adcAnswer(p.loopTuneVolts / kLoopAdcDivider, answer);
      return;
    }
    if ((local == 0 || local == 1) && sent.size() == 1) {
      const uint32_t shift = 8 * local;
      // Replaces one byte of the combined word and keeps the other. The byte 0x40 sent to address
      // 1 sets bit 14, the extension, and leaves bits 0 to 7 alone.
      p.control = (p.control & ~(0xFFu << shift)) | (uint32_t{sent[0]} << shift);
      changed = true;
    } else if (local == 3) {
      const SimDacFrame f = sim_decode_ad5640(sent);
      if (f.ok) p.dacWord = static_cast<uint16_t>(f.word);
      // A rejected frame keeps the old DAC word and skips the update.
      changed = f.ok;
    } else if (local == 4) {
      ad9912Write(p, sent);
      changed = true;
    }
  }
  if (!changed) return;
  derive(m, p);
  publish(m, index);
}

}  // namespace

// Linear from 1 V at 3 GHz to 13 V at 6 GHz, so 4.5 GHz gives 7 V. Outside that range it returns a
// fixed voltage beyond the end it passed: 0.2 V below, 14 V above.
double sim_boards_rs_lockedTuneVolts(double vcoHz) {
  if (vcoHz < 3e9) return 0.2;
  if (vcoHz > 6e9) return 14.0;
  return 1.0 + 12.0 * (vcoHz - 3e9) / 3e9;
}

int sim_boards_rs_install(SimRsBoard board, const SimRsOptions& options) {
  Model& m = model();
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.board = board;
    m.options = options;
    // Earlier writes must not survive into a new board, since the two types give the same control
    // bits different meanings.
    for (SimRsPart& p : m.part) p = SimRsPart{};
  }
  // None leaves the addresses alone: other boards' models may serve them.
  static constexpr uint32_t kRs450Chips[] = {0, 1, 2, 6};
  static constexpr uint32_t kRs7gChips[] = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::span<const uint32_t> chips = board == SimRsBoard::Rs450  ? std::span<const uint32_t>(kRs450Chips)
                                          : board == SimRsBoard::Rs7g ? std::span<const uint32_t>(kRs7gChips)
                                                                      : std::span<const uint32_t>();
  for (uint32_t index = 0; index < 2; ++index) {
    for (uint32_t local : chips) {
      sim_tqko_set_responder(kPartBase[index] + local,
                             [index, local](const SimTqkoSpiCall& call, std::span<const uint8_t> sent,
                                            std::span<uint8_t> answer) { serve(index, local, call, sent, answer); });
    }
  }
  // Nothing is published for None, so the source states stay as they were. Responders from an
  // earlier install may remain, but serve ignores their calls while no board is fitted.
  if (board == SimRsBoard::None) return 0;
  // Both sources start as fitted and untuned; frequency and power appear with the first accepted
  // write.
  sim_instrument_update([](SimInstrumentState& st) {
    for (SimSourceState& s : st.source) {
      s = SimSourceState{};
      s.fitted = true;
    }
  });
  return 0;
}

SimRsBoard sim_boards_rs_fitted() {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  return m.board;
}

SimRsPart sim_boards_rs_part(uint32_t index) {
  Model& m = model();
  std::lock_guard<std::mutex> g(m.lock);
  // Returns a copy taken under the lock; an index above 1 gives a default part instead of reading
  // past the array.
  return index < 2 ? m.part[index] : SimRsPart{};
}
