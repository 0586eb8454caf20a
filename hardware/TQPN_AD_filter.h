// Decimation cascade of the ADC sampler: five identical decimate-by-8
// low-pass FIR filters per channel, with every stage kept in a stage buffer:
// stage 0 raw, stage k at the input rate / 8^k. A pure object: it does no
// I/O, owns no memory and calls nobody back. Whoever reads the samples owns
// a cascade and the stage buffers it writes, and feeds it (the sampler
// driver's filtered read, hardware/TQPN_AD.h).
//
// Samples are unsigned 16-bit ADC codes (mid-scale 32768). Filter output m
// of stage k is taken from the stage's inputs 8m to 8m+37:
//     y[m] = clamp((sum_j h[j] * x[8m + j]) >> 11, 0, 65535)
// and leaves the filter once input 8m+127 has arrived (so n inputs give
// (n - 128) / 8 + 1 outputs, none below 128). The taps sum to 2046: DC gain
// 2046 / 2048.
//
// Stage buffers: the first `capacity` positions of a channel keep the stage's
// first `capacity` samples in order; each sample is also written 128 places
// further on, and past the stored part the stage runs on in a 128-position
// ring with its mirror in the last 256 positions of the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t TQPN_AD_FILTER_STAGES = 6;
constexpr uint32_t TQPN_AD_FILTER_TAPS = 38;
constexpr uint32_t TQPN_AD_FILTER_DECIMATION = 8;
constexpr uint32_t TQPN_AD_FILTER_SHIFT = 11;
constexpr uint32_t TQPN_AD_FILTER_RING = 128;        // ring positions after the stored part
constexpr uint32_t TQPN_AD_FILTER_DELAY = 128;       // inputs before a filter's first output
// Positions of a channel buffer beyond the stage's capacity: the ring and
// its mirror.
constexpr uint32_t TQPN_AD_FILTER_SPARE = 2 * TQPN_AD_FILTER_RING;

// h[0..37], symmetric.
extern const int32_t TQPN_AD_filterTaps[TQPN_AD_FILTER_TAPS];

// One stage's buffers. The cascade reads capacity and writes the two channel
// buffers; valid and allocation are the owner's bookkeeping.
struct FnStageRecord {
  uint32_t capacity;   // samples per channel the stage keeps
  uint32_t valid;      // samples per channel valid after the last filtered read
  void* allocation;    // the block holding both channels
  uint16_t* channel0;  // capacity + TQPN_AD_FILTER_SPARE samples
  uint16_t* channel1;  // as many; unused with one channel
};

// The 32-bit sum of h[k] * samples[k], k = 0..37 (no shift), to *out.
void FAST_FIR(int32_t* out, const uint16_t* samples);

// Raw frames taken per pass through the cascade; the record's working
// windows are sized for it.
constexpr uint32_t TQPN_AD_CASCADE_BLOCK = 4096;

// Working state of one run through the cascade: where each stage writes, and
// the linear windows the filters read. Large (about 127 KiB): keep it out of
// the stack.
struct TqpnAdCascade {
  FnStageRecord* stages;  // six
  uint32_t channels;      // 1 or 2; any other count takes nothing
  uint32_t position[TQPN_AD_FILTER_STAGES];  // next write position (both channels)
  uint64_t inputs[TQPN_AD_FILTER_STAGES];    // samples taken per channel since the start
  uint8_t pending[4];     // bytes of an incomplete frame carried to the next feed
  uint32_t pendingBytes;
  // Filter k's window: its stage's inputs from windowStart[k] on.
  uint64_t windowStart[TQPN_AD_FILTER_STAGES - 1];
  uint32_t windowLength[TQPN_AD_FILTER_STAGES - 1];
  uint16_t window[TQPN_AD_FILTER_STAGES - 1][2][TQPN_AD_CASCADE_BLOCK + 256];
  uint16_t output[TQPN_AD_FILTER_STAGES - 1][2][TQPN_AD_CASCADE_BLOCK / 8 + 8];
  uint16_t raw[2][TQPN_AD_CASCADE_BLOCK * 2];
};

// Binds the cascade to six stages (capacities and channel buffers set) for
// `channels` channels and resets it. The stages' valid counts are left alone.
void TQPN_AD_cascade_init(TqpnAdCascade* cascade, FnStageRecord* stages, uint32_t channels);
// Starts over on the same stages: write positions 0, nothing taken, no frame
// pending. The buffers' contents stay until they are overwritten.
void TQPN_AD_cascade_reset(TqpnAdCascade* cascade);
// Feeds raw bytes as an ADC delivers them: 16-bit little-endian samples,
// channels interleaved, channel 0 first. Any length: an incomplete frame at
// the end waits for the next feed. Allocates nothing.
void TQPN_AD_cascade_feed(TqpnAdCascade* cascade, const uint8_t* bytes, size_t length);
// Samples per channel that stage k has taken since the last reset; 0 above 5.
uint64_t TQPN_AD_cascade_produced(const TqpnAdCascade* cascade, uint32_t stage);

// Warm-up raw samples a read of `depth` takes ahead of its count:
// 18 x 8^(depth-1); 18 x 8^5 = 589,824 for depth 0 and above 5.
uint32_t TQPN_AD_filter_warmup(uint32_t depth);
