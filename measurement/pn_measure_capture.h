// Captures of the sampler's time samples and the beat read from them
// (measurement thread, and the executor's plot), and the sequence's small
// helpers below. May use the device hooks, the settings and pn_measure_data.h
// only; statistics, locking and the sequence build on it.
// Captures hand out the sampler's own buffers; only the first `n` samples
// (the valid count) may be read.
#pragma once

#include <chrono>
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

// Capture with new settings (samples capped at PN_CAPTURE_MAX); answers n,
// or getTimeSamplesPREC's error.
int32_t getTimeSamples(DeviceRecord* device, PnCapture* out, uint32_t samples, uint32_t divider, int32_t channels);
// Capture with the sampler's current settings; answers n. A read that fails
// answers its error (SCPI_ERROR_EXECUTION for one that is not a negative
// error), one that a stop request ended SCPI_ERROR_DATA_STALE: then *out is
// empty (null buffers, n 0), never the previous capture the buffers still
// hold.
int32_t getTimeSamplesPREC(DeviceRecord* device, PnCapture* out, int32_t channels);
// Beat of each channel in Hz on meas_data's capture settings; -1.0 without
// a complete cycle (or a channel not captured).
void checkBeat(DeviceRecord* device, double* beatA, double* beatB, int32_t cycles);
// Beat from one channel's samples; fs / divider is the real sample rate.
double pn_measure_beatOf(const uint16_t* x, int32_t n, int32_t cycles, uint32_t fs, uint32_t divider);

// ---- helpers of the sequence that nothing in the system calls ----

// The DUT frequency of configPN (Hz); says it in the debug output.
double getFreq(DeviceRecord* device);
// The DUT power reading of meas_data (dBm).
double getPower(DeviceRecord* device);
// Samples a capture of stage `stage` (1 for the highest offsets) takes for
// configPN's iterations: pn_measure_stageSamples.
uint32_t getNumberOfSamples(int32_t stage);
// 2^k shifted left by 3 (stage - 1), k = ceil(log2(256 ceil((iterations - 1)
// / 3 + 1))); 0 when the result needs 32 bits or more, or for a stage below 1.
uint32_t pn_measure_stageSamples(uint32_t iterations, int32_t stage);  // pure

// Debug timing lines (the sequence's thread only): printTime "   > time: <s>s (<label>)" since the last
// resetTime (or the program's start), then restarts the clock when reset is
// not 0; printTimeSince "  >> time: <s>s (<label>)" since `start`.
void resetTime();
void printTime(const char* label, int32_t reset);
void printTimeSince(const char* label, std::chrono::steady_clock::time_point start);
