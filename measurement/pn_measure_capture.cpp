// Captures of the sampler's time samples and the beat read from them: the
// first step of every sequence, lock and plot. Uses only the device hooks,
// the settings and meas_data.
#include "measurement/pn_measure_capture.h"

#include <cmath>

#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqstop.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_data.h"

int32_t getTimeSamplesPREC(DeviceRecord* device, PnCapture* out, int32_t channels) {
  *out = PnCapture{nullptr, nullptr, 0, 1};
  const uint32_t asked = Device_getPhaseNoiseSamples(device);
  const uint32_t divider = Device_getPhaseNoiseDivider(device);
  out->divider = divider != 0 ? divider : 1;
  // A failed or stopped read leaves the previous capture in the buffers:
  // never hand that out as this one.
  const int32_t read = Device_getFilteredSamples(device, 1);
  if (read < 0) return read;
  if (read > 0) return SCPI_ERROR_EXECUTION;
  if (tqstop_requested() != 0) return SCPI_ERROR_DATA_STALE;
  const int32_t bytesA = Device_getPhaseNoiseFbuffer(device, 0, 0, &out->a);
  if (out->a == nullptr || bytesA <= 0) return 0;
  int32_t n = bytesA / 2;
  if (channels == 2) {
    const int32_t bytesB = Device_getPhaseNoiseFbuffer(device, 1, 0, &out->b);
    if (out->b == nullptr || bytesB != bytesA) return 0;
  }
  // Only the valid samples count: the buffers may hold older ones beyond.
  if (asked != 0 && static_cast<uint32_t>(n) > asked) n = static_cast<int32_t>(asked);
  out->n = n;
  return n;
}

int32_t getTimeSamples(DeviceRecord* device, PnCapture* out, uint32_t samples, uint32_t divider, int32_t channels) {
  if (samples > PN_CAPTURE_MAX) samples = PN_CAPTURE_MAX;
  Device_setPhaseNoiseSamples(device, samples);
  Device_setPhaseNoiseChannels(device, static_cast<uint32_t>(channels));
  Device_setPhaseNoiseDivider(device, divider);
  const int32_t n = getTimeSamplesPREC(device, out, channels);
  if (n < 0) return n;
  // A sampler that clamps the divider reports the one it uses; without a
  // report the requested one is taken.
  const uint32_t real = Device_getPhaseNoiseDivider(device);
  out->divider = real != 0 ? real : (divider != 0 ? divider : 1);
  if (static_cast<uint32_t>(n) > samples) out->n = static_cast<int32_t>(samples);
  return out->n;
}

double pn_measure_beatOf(const uint16_t* x, int32_t n, int32_t cycles, uint32_t fs, uint32_t divider) {
  if (x == nullptr || n < 2 || divider == 0) return -1.0;
  const int32_t last = n - 1;
  int32_t i = 0;
  while (i < last && x[i] <= 49151) ++i;
  while (i < last && x[i] > 16384) ++i;
  if (i >= last) return -1.0;
  const int32_t a0 = i;
  int32_t done = 0, end = a0;
  bool high = false;
  for (i = a0 + 1; i < last && done < cycles; ++i) {
    if (!high && x[i] > 49151) high = true;
    if (high && x[i] <= 16384) {
      high = false;
      ++done;
      end = i;
    }
  }
  if (done == 0 || end <= a0) return -1.0;
  const uint32_t perCycle = fs / static_cast<uint32_t>(end - a0);
  return static_cast<double>(done) * static_cast<double>(perCycle / divider);
}

void checkBeat(DeviceRecord* device, double* beatA, double* beatB, int32_t cycles) {
  *beatA = *beatB = -1.0;
  PnCapture cap;
  getTimeSamples(device, &cap, static_cast<uint32_t>(meas_data.captureSamples),
                 static_cast<uint32_t>(meas_data.captureDivider), meas_data.captureChannels);
  if (cap.n <= 0) return;
  const uint32_t fs = Device_getBaseSampleFrequency(device);
  *beatA = pn_measure_beatOf(cap.a, cap.n, cycles, fs, cap.divider);
  if (meas_data.captureChannels == 2) *beatB = pn_measure_beatOf(cap.b, cap.n, cycles, fs, cap.divider);
}

// ---- helpers of the sequence ----

double getFreq(DeviceRecord*) {
  const double f = config_load(configPN.frequency);
  printd("---> f returning %.1f   \n", f);
  return f;
}

double getPower(DeviceRecord*) { return config_load(meas_data.power); }

uint32_t pn_measure_stageSamples(uint32_t iterations, int32_t stage) {
  if (stage < 1) return 0;
  const double blocks = std::ceil((static_cast<double>(iterations) - 1.0) / 3.0 + 1.0);
  const double k = std::ceil(std::log2(256.0 * blocks));
  const double exponent = k + 3.0 * (stage - 1);
  if (!(exponent < 32.0)) return 0;
  return 1u << static_cast<uint32_t>(exponent);
}

uint32_t getNumberOfSamples(int32_t stage) { return pn_measure_stageSamples(config_load(configPN.iterations), stage); }

namespace {
// printTime's reference (the sequence's thread only, like the prints).
std::chrono::steady_clock::time_point timeReference = std::chrono::steady_clock::now();

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

void resetTime() { timeReference = std::chrono::steady_clock::now(); }

void printTime(const char* label, int32_t reset) {
  printd("   > time: %.3fs (%s)\n", secondsSince(timeReference), label != nullptr ? label : "");
  if (reset != 0) resetTime();
}

void printTimeSince(const char* label, std::chrono::steady_clock::time_point start) {
  printd("  >> time: %.3fs (%s)\n", secondsSince(start), label != nullptr ? label : "");
}
