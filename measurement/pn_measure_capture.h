// Captures of the sampler's time samples and the beat read from them
// (measurement thread, and the executor's plot). May use the device hooks and
// pn_measure_data.h only; statistics, locking and the sequence build on it.
// Captures hand out the sampler's own buffers; only the first `n` samples
// (the valid count) may be read.
#pragma once

#include <cstdint>

struct DeviceRecord;

// Largest capture the engine asks for (samples per channel).
inline constexpr uint32_t PN_CAPTURE_MAX = 1u << 20;

struct PnCapture {
  uint16_t* a;  // channel A (null when none arrived)
  uint16_t* b;  // channel B with two channels, else null
  int32_t n;    // valid samples per channel (0: nothing usable)
  uint32_t divider;  // the divider the sampler really uses
};

// Capture with new settings (samples capped at PN_CAPTURE_MAX); answers n.
int32_t getTimeSamples(DeviceRecord* device, PnCapture* out, uint32_t samples, uint32_t divider, int32_t channels);
// Capture with the sampler's current settings.
int32_t getTimeSamplesPREC(DeviceRecord* device, PnCapture* out, int32_t channels);
// Beat of each channel in Hz on meas_data's capture settings; -1.0 without
// a complete cycle (or a channel not captured).
void checkBeat(DeviceRecord* device, double* beatA, double* beatB, int32_t cycles);
// Beat from one channel's samples; fs / divider is the real sample rate.
double pn_measure_beatOf(const uint16_t* x, int32_t n, int32_t cycles, uint32_t fs, uint32_t divider);
