#include "hardware/TQPN_AD_filter.h"

#include <cstring>

const int32_t TQPN_AD_filterTaps[TQPN_AD_FILTER_TAPS] = {
    -62, 107, 46,  14,  -6,  -23, -38, -49, -53, -49, -33, -6, 33,  79,  130, 180, 224, 256, 273,
    273, 256, 224, 180, 130, 79,  33,  -6,  -33, -49, -53, -49, -38, -23, -6,  14,  46, 107, -62};

namespace {

constexpr uint32_t kMirror = TQPN_AD_FILTER_RING;
constexpr uint32_t kHalf = TQPN_AD_FILTER_TAPS / 2;

// Symmetric pairs taken once: 19 multiplications.
inline int32_t fir(const uint16_t* x) {
  int32_t acc = 0;
  for (uint32_t j = 0; j < kHalf; ++j)
    acc += TQPN_AD_filterTaps[j] * (static_cast<int32_t>(x[j]) + static_cast<int32_t>(x[TQPN_AD_FILTER_TAPS - 1 - j]));
  return acc;
}

// The accumulator's bits 11 and up, held to the 16-bit code range: a large
// overshoot or a negative sum clips instead of wrapping around.
inline uint16_t saturate(int32_t acc) {
  const int32_t y = acc >> TQPN_AD_FILTER_SHIFT;
  return static_cast<uint16_t>(y < 0 ? 0 : (y > 0xFFFF ? 0xFFFF : y));
}

// Writes n samples at the stage's position: each at p and at p + 128; past
// capacity + 128 the position goes back to capacity (the ring). The mirror
// copy goes first so that a later sample's own write wins where they meet.
void storeStage(const FnStageRecord& st, uint32_t& position, const uint16_t* x0, const uint16_t* x1, uint32_t n) {
  uint32_t p = position;
  const uint32_t end = st.capacity + kMirror;
  while (n > 0) {
    uint32_t run = end - p;
    if (run > n) run = n;
    std::memcpy(st.channel0 + p + kMirror, x0, run * sizeof(uint16_t));
    std::memcpy(st.channel0 + p, x0, run * sizeof(uint16_t));
    if (x1 != nullptr) {
      std::memcpy(st.channel1 + p + kMirror, x1, run * sizeof(uint16_t));
      std::memcpy(st.channel1 + p, x1, run * sizeof(uint16_t));
      x1 += run;
    }
    x0 += run;
    n -= run;
    p += run;
    if (p == end) p = st.capacity;
  }
  position = p;
}

// Feeds n new samples per channel into stage k (and what its filter makes
// of them into the stages below).
void feedStage(TqpnAdCascade* c, uint32_t k, const uint16_t* x0, const uint16_t* x1, uint32_t n) {
  if (n == 0) return;
  storeStage(c->stages[k], c->position[k], x0, x1, n);
  c->inputs[k] += n;
  if (k + 1 >= TQPN_AD_FILTER_STAGES) return;
  const uint32_t channels = x1 != nullptr ? 2 : 1;
  uint32_t& length = c->windowLength[k];
  uint64_t& start = c->windowStart[k];
  const uint16_t* in[2] = {x0, x1};
  for (uint32_t ch = 0; ch < channels; ++ch) std::memcpy(c->window[k][ch] + length, in[ch], n * sizeof(uint16_t));
  length += n;
  // Output m uses inputs 8m..8m+37 and leaves once input 8m+127 is in.
  const uint64_t total = c->inputs[k];
  uint32_t outputs = 0;
  uint32_t offset = 0;  // window index of the next output's first input
  if (total >= TQPN_AD_FILTER_DELAY) {
    const uint64_t last = (total - TQPN_AD_FILTER_DELAY) / TQPN_AD_FILTER_DECIMATION;  // last output due
    const uint64_t first = (start + TQPN_AD_FILTER_DECIMATION - 1) / TQPN_AD_FILTER_DECIMATION;
    if (last + 1 > first) {
      outputs = static_cast<uint32_t>(last + 1 - first);
      offset = static_cast<uint32_t>(first * TQPN_AD_FILTER_DECIMATION - start);
    }
  }
  for (uint32_t ch = 0; ch < channels; ++ch) {
    const uint16_t* w = c->window[k][ch] + offset;
    uint16_t* out = c->output[k][ch];
    for (uint32_t m = 0; m < outputs; ++m, w += TQPN_AD_FILTER_DECIMATION) out[m] = saturate(fir(w));
  }
  // Keep the window from the next output's first input on.
  if (outputs > 0) {
    const uint32_t drop = offset + outputs * TQPN_AD_FILTER_DECIMATION;
    for (uint32_t ch = 0; ch < channels; ++ch)
      std::memmove(c->window[k][ch], c->window[k][ch] + drop, (length - drop) * sizeof(uint16_t));
    length -= drop;
    start += drop;
  }
  feedStage(c, k + 1, c->output[k][0], channels == 2 ? c->output[k][1] : nullptr, outputs);
}

inline uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Whole frames only; at most TQPN_AD_CASCADE_BLOCK of them.
void feedFrames(TqpnAdCascade* c, const uint8_t* bytes, uint32_t frames) {
  if (c->channels == 2) {
    uint16_t* a = c->raw[0];
    uint16_t* b = c->raw[1];
    for (uint32_t i = 0; i < frames; ++i, bytes += 4) {
      uint32_t w;
      std::memcpy(&w, bytes, 4);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
      w = __builtin_bswap32(w);
#endif
      a[i] = static_cast<uint16_t>(w);
      b[i] = static_cast<uint16_t>(w >> 16);
    }
    feedStage(c, 0, a, b, frames);
  } else {
    uint16_t* a = c->raw[0];
    for (uint32_t i = 0; i < frames; ++i, bytes += 2) a[i] = word(bytes);
    feedStage(c, 0, a, nullptr, frames);
  }
}

}  // namespace

void FAST_FIR(int32_t* out, const uint16_t* samples) {
  int32_t acc = 0;
  for (uint32_t k = 0; k < TQPN_AD_FILTER_TAPS; ++k) acc += TQPN_AD_filterTaps[k] * static_cast<int32_t>(samples[k]);
  *out = acc;
}

void TQPN_AD_cascade_init(TqpnAdCascade* c, FnStageRecord* stages, uint32_t channels) {
  c->stages = stages;
  c->channels = channels;
  TQPN_AD_cascade_reset(c);
}

void TQPN_AD_cascade_reset(TqpnAdCascade* c) {
  for (uint32_t k = 0; k < TQPN_AD_FILTER_STAGES; ++k) {
    c->position[k] = 0;
    c->inputs[k] = 0;
  }
  for (uint32_t k = 0; k + 1 < TQPN_AD_FILTER_STAGES; ++k) {
    c->windowStart[k] = 0;
    c->windowLength[k] = 0;
  }
  c->pendingBytes = 0;
}

void TQPN_AD_cascade_feed(TqpnAdCascade* c, const uint8_t* bytes, size_t length) {
  if (c->channels != 1 && c->channels != 2) return;
  const uint32_t frameBytes = 2 * c->channels;
  // Complete a frame left over from the previous feed.
  if (c->pendingBytes > 0) {
    while (c->pendingBytes < frameBytes && length > 0) {
      c->pending[c->pendingBytes++] = *bytes++;
      --length;
    }
    if (c->pendingBytes < frameBytes) return;
    feedFrames(c, c->pending, 1);
    c->pendingBytes = 0;
  }
  size_t frames = length / frameBytes;
  while (frames > 0) {
    const uint32_t now = static_cast<uint32_t>(frames < TQPN_AD_CASCADE_BLOCK ? frames : TQPN_AD_CASCADE_BLOCK);
    feedFrames(c, bytes, now);
    bytes += static_cast<size_t>(now) * frameBytes;
    length -= static_cast<size_t>(now) * frameBytes;
    frames -= now;
  }
  std::memcpy(c->pending, bytes, length);
  c->pendingBytes = static_cast<uint32_t>(length);
}

uint64_t TQPN_AD_cascade_produced(const TqpnAdCascade* c, uint32_t stage) {
  return stage < TQPN_AD_FILTER_STAGES ? c->inputs[stage] : 0;
}

uint32_t TQPN_AD_filter_warmup(uint32_t depth) {
  const uint32_t d = depth == 0 || depth > 5 ? 5 : depth - 1;
  return 18u << (3 * d);
}
