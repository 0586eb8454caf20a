// Decimation cascade of the ADC sampler (TQPN_AD_filter_... and the filtered
// read): five identical decimate-by-8 low-pass FIR filters per channel, fed
// while an acquisition arrives, with every stage kept in a stage buffer:
// stage 0 raw, stage k at the sampler's rate / 8^k.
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

struct SamplerRecord;

constexpr uint32_t TQPN_AD_FILTER_STAGES = 6;
constexpr uint32_t TQPN_AD_FILTER_TAPS = 38;
constexpr uint32_t TQPN_AD_FILTER_DECIMATION = 8;
constexpr uint32_t TQPN_AD_FILTER_SHIFT = 11;
constexpr uint32_t TQPN_AD_FILTER_RING = 128;        // ring positions after the stored part
constexpr uint32_t TQPN_AD_FILTER_DELAY = 128;       // inputs before a filter's first output
constexpr uint32_t TQPN_AD_FILTER_CAPACITY_LARGE = 1048576;  // stages 0 and 1 (samples per channel)
constexpr uint32_t TQPN_AD_FILTER_CAPACITY_SMALL = 262144;   // stages 2 to 5

// h[0..37], symmetric.
extern const int32_t TQPN_AD_filterTaps[TQPN_AD_FILTER_TAPS];

struct FnStageRecord {
  uint32_t capacity;   // samples per channel the stage keeps
  uint32_t valid;      // samples per channel valid after the last filtered read
  void* allocation;    // (capacity + 256) x 2 samples from the static pool
  uint16_t* channel0;  // capacity + 256 samples
  uint16_t* channel1;  // the block's second half
};

// The 32-bit sum of h[k] * samples[k], k = 0..37 (no shift), to *out.
void FAST_FIR(int32_t* out, const uint16_t* samples);

// ---- the cascade on its own (the filtered read's engine; also for tests) ----

// Raw frames taken per pass through the cascade; the record's working
// windows are sized for it.
constexpr uint32_t TQPN_AD_CASCADE_BLOCK = 4096;

// Working state of one filtered read: where each stage writes, and the
// linear windows the filters read. Large (about 100 KiB): keep it static.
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

// Starts a read: positions 0, nothing taken. The stages' buffers and
// capacities must be set; valid counts are left alone.
void TQPN_AD_cascade_start(TqpnAdCascade* cascade, FnStageRecord* stages, uint32_t channels);
// Feeds raw bytes as the driver delivers them: 16-bit little-endian samples,
// channels interleaved, channel 0 first. Any length: an incomplete frame at
// the end waits for the next feed. Allocates nothing.
void TQPN_AD_cascade_feed(TqpnAdCascade* cascade, const uint8_t* bytes, size_t length);
// Samples per channel that stage k has taken since the start.
uint64_t TQPN_AD_cascade_produced(const TqpnAdCascade* cascade, uint32_t stage);

// ---- the sampler's stage buffers ----

// Allocates the stage table and the six stage buffers (called once by
// TQPN_AD_init). 0.
int32_t TQPN_AD_filter_allocBuffers(SamplerRecord* sampler);
// Stage `stage` with `capacity` samples per channel from the static pool,
// retried once a second while the pool has no room. 0.
int32_t TQPN_AD_filter_allocSingleBuffer(SamplerRecord* sampler, uint32_t stage, uint32_t capacity);

// One filtered acquisition of the sampler's sample count N (plus the warm-up
// of `depth`: 18 x 8^(depth-1) samples, 589,824 for depth 0) through the
// cascade. Valid counts: min(capacity, N >> 3k), or fewer when the
// acquisition ended early (driver error, time-out, cancel): then only the
// samples actually produced. Answers 0; -200 when the ADC device cannot be
// opened (stages and counts stay) or another acquisition holds it;
// SCPI_ERROR_TIME_OUT (-365) when the ADC delivered nothing in time.
int32_t TQPN_AD_getFilteredSamples(SamplerRecord* sampler, uint32_t depth);
// Warm-up samples of a depth.
uint32_t TQPN_AD_filter_warmup(uint32_t depth);

// Stage 0..5: the channel 0 buffer (channel 0) or the channel 1 buffer (any
// other channel) to *out, and the valid length in bytes. Stage above 5: 0,
// *out untouched.
int32_t TQPN_AD_getPhaseNoiseFbuffer(SamplerRecord* sampler, uint32_t channel, uint32_t stage, uint16_t** out);
// Capacity / valid count of a stage; 0 above 5.
uint32_t TQPN_AD_getFNSize(SamplerRecord* sampler, uint32_t stage);
uint32_t TQPN_AD_getFNSamples(SamplerRecord* sampler, uint32_t stage);
