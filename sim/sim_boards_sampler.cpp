/*
 * Turns each byte written to the sampler board into a divider, a filter index and a channel count,
 * set together in one instrument-state update. The installed responder ignores receives and empty
 * writes and decodes the last byte sent.
 */
#include "sim/sim_boards_sampler.h"

#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"

namespace {
constexpr uint32_t kBoardDividers[8] = {1, 2, 8, 16, 32, 64, 128, 256};
}  // namespace

void sim_boards_sampler_decode(uint8_t value) {
  const uint32_t filterBits = (value >> 3) & 0x0Fu;
  // 0xF5 has filter bits 1110, so one is cleared: filter 0, divider code 5, hence 64.
  const int cleared = 4 - __builtin_popcount(filterBits);
  sim_instrument_update([&](SimInstrumentState& st) {
    SimSamplerState& s = st.sampler;
    s.configured = true;
    if (cleared == 1) {
      s.boardDivider = kBoardDividers[value & 0x07u];
      s.filter = static_cast<uint32_t>(__builtin_ctz(~filterBits & 0x0Fu));
      s.channels = 0;
    } else {
      s.boardDivider = 1;
      s.filter = 0;
      s.channels = (value & 1u) != 0 ? 1 : 2;
    }
  });
}

void sim_boards_sampler_install() {
  sim_tqko_set_responder(SIM_SAMPLER_BOARD_ADDRESS,
                         [](const SimTqkoSpiCall& call, std::span<const uint8_t> sent, std::span<uint8_t>) {
                           if (!call.receive && !sent.empty()) sim_boards_sampler_decode(sent.back());
                         });
}
