// The simulated analog world (simulation only): the device under test at the
// analyser's input and each channel's reference oscillator, turned into what
// the simulated ADC samples and what the phase detector's status pin shows.
//
// Input about the instrument comes only from the decoded board state
// (sim/sim_instrument.h); the world publishes through the ADC sample
// source (sim/sim_adc_source.h) and the PHSTATUS pin (PB31) of the
// simulated tqko. Settings come from the control channel's `dut`, `ref` and
// `world` requests (sim/sim_control.h) and from the optional file
// /tolvane/sim/world.conf below the data root (the same requests, one a line;
// blank lines and lines starting with '#' are skipped).
//
// Model, per channel c (0 = A, 1 = B), with the DUT at f_dut, P_dut (dBm):
//   phase detector inputs: f_d = f_dut / prescaler and the channel's
//     reference at SimSourceState.frequencyHz (f_r); the DUT's phase noise
//     and spurs are divided by the prescaler too.
//   beat amplitude at the mixer output A = kSimBeatMaxV * tanh(10^((P_dut -
//     attenuation - kSimMixerDriveDbm) / 20)): linear at low drive, compressed
//     near and above kSimMixerDriveDbm.
//   LNA voltage gain g = 10^(G / 20), G the gain the board really has: the
//     decoded setting, on revisions 1D and 1E the measured gain of each
//     setting (63.1, 51.0, 42.7, 30.7, 21.5, 13.0 dB for 60 .. 10 dB).
//   loop open:   v = g * A * cos(2 pi (f_d - f_r) t + phi_dut/P - phi_ref_c)
//   locked:      v = g * kSimLockedGain * A * sin(HP(phi_dut/P - phi_ref_c)),
//     HP the loop's error response, a second-order Butterworth high-pass at
//     the loop bandwidth (SimAnalogState.loopBandwidthHz, 400 Hz when 0).
//   ADC: code = round(v / kSimAdcVoltsPerCode), clipped to int16.
// The loop holds (and the pin shows lock) when a DUT is present, the channel
// has a tuned reference, |f_d - f_r| <= the lock range (10 V of the
// reference's FM sensitivity, at least kSimMinLockRangeHz) and the DUT is not
// too noisy: the RMS phase error left by the loop, integrated over
// [bandwidth, 2 MHz] from both profiles, is at most kSimMaxLockedPhaseRms.
// A loop set to lock that does not hold shows the beat (open-loop signal).
// No DUT: no signal (all samples 0), no lock.
//
// Phase noise: per (profile, ADC rate) a periodic table of about one second
// (a power of two in length, n), built once with an inverse FFT of
// random-phase lines whose power follows S_phi(f) = 2 * 10^(L(f)/10). The
// noise itself never repeats: a new segment starts every n / 4 frames, read
// from the table at a random start of its own, and lives n frames under a
// half-sine weight; the four segments alive at a time add up with squared
// weights summing to 1. So the power is constant, noise a table length or
// more apart is independent, and a frame as long as the table (or any
// other) sees in each bin a sum of several independently shifted copies of
// the lines: near Gaussian, not one fixed pattern of lines per seed. Its
// power spectral density matches L(f) at every offset the rate resolves
// above a few line spacings (rate / n, about 1 Hz; the segments' weights
// smooth the spectrum over about that width). The DUT and each reference
// have tables and segment starts of their own (independent noise);
// everything is a function of the seed and the ADC's frame index.
//
// Thread-safe: the ADC's reading thread, the control channel and the board
// models (through the state observer) may call in at the same time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sim/sim_adc_source.h"

// Model constants (see above).
inline constexpr double kSimAdcVoltsPerCode = 9.877777777777776 / 65536.0;
inline constexpr double kSimBeatMaxV = 4.0;          // saturated beat amplitude at the ADC, LNA 0 dB
inline constexpr double kSimMixerDriveDbm = 7.0;     // input level where compression sets in
// Quadrature output per radian relative to the open-loop beat amplitude:
// sqrt(8 / pi), so that the spot-noise measurement reads L(f) (its
// derivation: tests/sim/sim_world_test.cpp, LockedLevel).
inline constexpr double kSimLockedGain = 1.5957691216057308;
inline constexpr double kSimMinLockRangeHz = 10000.0;
inline constexpr double kSimMaxLockedPhaseRms = 1.0;  // radians
inline constexpr double kSimDefaultLoopBandwidthHz = 400.0;

// One point of a phase-noise profile: L(offset) in dBc/Hz. Between points the
// level is linear in dB over log offset; outside them it stays at the nearest
// point's level.
struct SimNoisePoint {
  double offsetHz;
  double dbcPerHz;
};

enum class SimWorldSource : uint8_t { Dut = 0, RefA = 1, RefB = 2 };

// Installs the world: back to its defaults (no DUT, default reference noise,
// seed 1), ADC source and pin updates on, then the file's requests. 0, or the
// number (1-based) of the file's first line that was refused (the lines
// before it apply, the rest are skipped); refusal, when given, then holds
// "line N: '<word>' not taken, expected ... (the line: ...)". A missing file
// is no error.
int sim_world_install(std::string* refusal = nullptr);
// ADC source and pin updates off.
void sim_world_uninstall();
// Defaults again (keeps the installation).
void sim_world_reset();

// A control request "dut ...", "ref ..." or "world ..." (words separated by
// blanks): "ok" with fields, or "error <reason>".
std::string sim_world_request(std::string_view request);

// Model access for tests and benchmarks.
// The ADC source itself.
void sim_world_fill(const SimAdcBlock& block, int16_t* samples);
// Raw phase (radians) of one source's noise at that rate, from a frame index
// on: what the model adds up (before prescaler and loop).
void sim_world_phase(SimWorldSource source, double rateHz, uint64_t firstFrame, std::span<float> out);
// L(f) of a profile given as points (the interpolation the tables use).
double sim_world_profile_level(std::span<const SimNoisePoint> points, double offsetHz);
// Whether channel c's loop holds now (what the pin shows for a locked loop).
bool sim_world_locked(int channel);
// Table length = rate x this, rounded up to a power of two (2^12 .. 2^23);
// 1 s by default. Shorter tables build faster (tests).
void sim_world_set_table_seconds(double seconds);
