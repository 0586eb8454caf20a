// What the simulated ADC sampler digitises. The simulated sampler device asks
// the source for frames as an acquisition proceeds; the simulated analog
// world installs itself as the source. Without one the ADC reads mid-scale
// (all zero samples).
#pragma once

#include <cstdint>

struct SimAdcBlock {
  // Index of the first frame on the ADC's own clock, counted from the
  // simulated device's installation: consecutive blocks continue the signal,
  // also across acquisitions.
  uint64_t firstFrame;
  uint32_t frames;
  uint32_t channels;   // samples per frame: 1 or 2, channel 0 first
  double frameRateHz;  // frames per second at the ADC (after the board divider)
};

// Fills frames x channels signed 16-bit samples. Called from the simulated
// device's reading thread; must not block.
using SimAdcSourceFn = void (*)(void* context, const SimAdcBlock& block, int16_t* samples);

// nullptr restores the default (zeros). The previous source is not called
// after this returns.
void sim_adc_set_source(SimAdcSourceFn fn, void* context);
void sim_adc_source_fill(const SimAdcBlock& block, int16_t* samples);
