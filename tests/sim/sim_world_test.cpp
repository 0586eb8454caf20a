#include "sim/sim_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_adc_source.h"
#include "sim/sim_control.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"
#include "tests/support/test_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCarrier = 100e6;
constexpr double kSpotRate = 4128000.0 / 64;  // stage the spot measurement reads

class SimWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_instrument_reset();
    sim_world_install();
    // Short noise tables build fast (under qemu too); tests that need fine
    // line spacing ask for longer ones.
    sim_world_set_table_seconds(0.125);
  }
  void TearDown() override {
    sim_world_uninstall();
    sim_world_set_table_seconds(1.0);
  }
  static void req(const std::string& r) { ASSERT_EQ(sim_world_request(r), "ok") << r; }

  // Channel c: reference at the carrier + offset, analog board as given.
  static void board(int c, SimLoopMode mode, double lnaDb, uint32_t revision = 3, double attDb = 0,
                    double refOffsetHz = 0, bool status = true) {
    sim_instrument_update([&](SimInstrumentState& s) {
      s.source[c] = SimSourceState{true, true, kCarrier + refOffsetHz, true, false, 0, false};
      SimAnalogState& a = s.analog[c];
      a.configured = true;
      a.revision = revision;
      a.inputAttenuationDb = attDb;
      a.prescaler = 1;
      a.loopMode = mode;
      a.lnaGainDb = lnaDb;
      a.loopBandwidthHz = 400;
      a.statusOutputEnabled = status;
    });
  }

  static std::vector<int16_t> capture(double rate, uint32_t frames, uint32_t channels = 1, uint64_t first = 0) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
    sim_adc_source_fill(SimAdcBlock{first, frames, channels, rate}, out.data());
    return out;
  }

  SimTqkoScope tqko_;
};

// Hann-windowed Welch estimate (one-sided PSD) of x at f, frames of frameLen
// samples every hop samples, averaged over the bins f - 1 .. f + 1.
double welchBin(const std::vector<float>& x, double rate, size_t frameLen, size_t hop, double f) {
  std::vector<double> w(frameLen);
  double w2 = 0;
  for (size_t i = 0; i < frameLen; ++i) {
    w[i] = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(frameLen));
    w2 += w[i] * w[i];
  }
  const std::complex<double> step = std::polar(1.0, -2 * kPi * f / rate);
  double sum = 0;
  int frames = 0;
  for (size_t at = 0; at + frameLen <= x.size(); at += hop, ++frames) {
    std::complex<double> acc = 0, rot = 1;
    for (size_t i = 0; i < frameLen; ++i, rot *= step) acc += w[i] * static_cast<double>(x[at + i]) * rot;
    sum += std::norm(acc);
  }
  return 2.0 * sum / frames / (rate * w2);
}

// Measured and expected L (dBc/Hz) at f, both as the mean over the nine
// bins nearest to f.
std::pair<double, double> welch(const std::vector<float>& x, double rate, size_t frameLen, size_t hop, double f,
                                const std::vector<SimNoisePoint>& profile) {
  const double bin = rate / static_cast<double>(frameLen);
  const double k = std::round(f / bin);
  double measured = 0, expected = 0;
  for (double b = k - 4; b <= k + 4; ++b) {
    measured += welchBin(x, rate, frameLen, hop, b * bin) / 2 / 9;
    expected += std::pow(10, sim_world_profile_level(profile, b * bin) / 10) / 9;
  }
  return {10 * std::log10(measured), 10 * std::log10(expected)};
}

TEST_F(SimWorld, GeneratedPhaseFollowsTheProfile) {
  struct Row {
    const char* noise;
    double rate;
    double tableSeconds;
    size_t frameLen;
    std::vector<double> offsets;
  } rows[] = {
      // Flat and 1/f^2, close in at a low rate and far out at the full rate.
      {"1:-120", 64500, 1.0, 65536, {10, 100, 1000, 10000}},
      {"1:-40,1e6:-160", 64500, 1.0, 65536, {10, 100, 1000, 10000}},
      {"1:-120", 4128000, 1.0 / 32, 16384, {1e4, 1e5, 1e6}},
      {"1:-40,1e6:-160", 4128000, 1.0 / 32, 16384, {1e4, 1e5, 1e6}},
  };
  for (const Row& r : rows) {
    sim_world_set_table_seconds(r.tableSeconds);
    req(std::string("dut noise ") + r.noise);
    // The noise does not repeat, so the estimate has the spread of any
    // Welch estimate: 72 half-overlapping frames and nine bins (about 450
    // independent values) hold it to 0.2 dB (sigma).
    std::vector<float> phi(36 * r.frameLen + r.frameLen);
    sim_world_phase(SimWorldSource::Dut, r.rate, 0, phi);
    const std::vector<SimNoisePoint> pts = std::string(r.noise) == "1:-120"
                                               ? std::vector<SimNoisePoint>{{1, -120}}
                                               : std::vector<SimNoisePoint>{{1, -40}, {1e6, -160}};
    for (double f : r.offsets) {
      const auto [measured, expected] = welch(phi, r.rate, r.frameLen, r.frameLen / 2, f, pts);
      EXPECT_NEAR(measured, expected, 0.5) << r.noise << " at " << r.rate << " Hz, offset " << f;
    }
  }
}

// The tables are periodic, the noise is not: stretches a table length (or
// a multiple, as far as a 2^32-frame acquisition reaches) apart are
// uncorrelated, a stretch with itself is not.
TEST_F(SimWorld, NoiseNeverRepeatsAfterATable) {
  req("dut noise 1:-120");
  const double rate = 64500;
  const size_t n = 8192;  // the table: 0.125 s at this rate
  const size_t len = 4 * n;
  auto stretch = [&](uint64_t first) {
    std::vector<float> x(len);
    sim_world_phase(SimWorldSource::Dut, rate, first, x);
    return x;
  };
  auto correlation = [](const std::vector<float>& x, const std::vector<float>& y) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      xy += double(x[i]) * y[i];
      xx += double(x[i]) * x[i];
      yy += double(y[i]) * y[i];
    }
    return xy / std::sqrt(xx * yy);
  };
  const std::vector<float> a = stretch(1000);
  EXPECT_NEAR(correlation(a, stretch(1000)), 1.0, 1e-9);
  for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{1} << 19})
    EXPECT_LT(std::fabs(correlation(a, stretch(1000 + k * n))), 0.1) << k << " tables on";
}

TEST_F(SimWorld, OpenLoopShowsTheBeat) {
  req("dut carrier 100012500 0");
  board(0, SimLoopMode::Open, 0, 3, 0, 0);
  const double rate = 516000;
  const std::vector<int16_t> x = capture(rate, 65536);
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
  const double seconds = static_cast<double>(x.size()) / rate;
  EXPECT_NEAR(crossings / 2.0 / seconds, 12500, 20);
  // Amplitude: 4 V tanh(10^(-7/20)) at the ADC.
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  EXPECT_NEAR((*hi - *lo) * kSimAdcVoltsPerCode / 2, kSimBeatMaxV * std::tanh(std::pow(10, -7.0 / 20)), 0.01);
  // Reference above the DUT: the frequency search's status.
  EXPECT_EQ(sim_tqko_pin(SimTqkoPin::PB31), 0);
  board(0, SimLoopMode::Open, 0, 3, 0, 20000);
  EXPECT_EQ(sim_tqko_pin(SimTqkoPin::PB31), 1);
}

// The spot-noise measurement's arithmetic on channel A's samples at the rate
// of the stage it reads (the decimating filters are flat far below their
// cut-off): windowed single-bin DFT at the spot offset, averaged amplitude,
// referred to the beat read at LNA 0 dB.
//
// Derivation for the model. Let u = 4.938888888888888 / 65536 V be the
// measurement's volts per code; the ADC has kSimAdcVoltsPerCode = 2u (which
// makes the beat reading (max - min) * 2u = 2A exact). The locked output is
// v = g kappa A theta (true volts), so in the measurement's volts v_m = v / 2
// and its one-sided PSD is S_m = g^2 kappa^2 A^2 S_phi / 4 = g^2 kappa^2 A^2 L / 2.
// With a unit-RMS window, F samples a frame at the true rate fs, the frame
// amplitude a = |sum 2 w v e^-jwn| / F has E[a^2] = 2 S_m fs / F; a is
// Rayleigh distributed, so the mean of K frames divided by K + 1 estimates
// (K / (K + 1)) sqrt(pi / 4) sqrt(E[a^2]). The formula's RBW is
// fs' / (2F), fs' = 4,166,666.7 / 64. With Vpp = 2A and G the gain table the
// board really has (so G cancels g):
//   SSB = 10 lg(10 a^2) - 10 lg(2.5 Vpp^2) - 10 lg(RBW) - 6 - G
//       = 10 lg(4 a^2 / (Vpp^2 RBW)) - 6 - G
//       = 10 lg((pi/4) (K/(K+1))^2 * 4 * 2 S_m fs/F * 2F/fs' / (4 A^2)) - 6 - G
//       = 10 lg((pi/4) kappa^2 L / 2) + 20 lg(K/(K+1)) + 10 lg(fs/fs')
//       = L(f') + 20 lg(K/(K+1)) + 10 lg(fs/fs') + 10 lg|HP(f')|^2
// since kappa^2 = 8 / pi; f' = f * 64 * fs / 4,166,666.6667 is the offset the
// sine table really picks (0.99072 f), HP the loop's high-pass
// ((f'/B)^4 / (1 + (f'/B)^4), B the loop bandwidth). With 16 averages
// (K = 46): -0.19 dB, 10 lg(fs/fs') = -0.04 dB; a spot at 1 kHz with B =
// 400 Hz: -0.11 dB.
double spotReading(const std::vector<int16_t>& beat, const std::vector<int16_t>& locked, double spotHz,
                   uint32_t averages, double gainDb) {
  const auto [lo, hi] = std::minmax_element(beat.begin(), beat.end());
  const double vpp = (*hi - *lo) / 65536.0 * 9.877777777777776;
  const size_t n = locked.size();
  const size_t frame = n / averages;
  double mean = 0;
  for (int16_t c : locked) mean += c;
  mean /= static_cast<double>(n);
  std::vector<float> v(n), s(frame), co(frame), w(frame);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>((locked[i] - mean) / 65536 * 4.938888888888888);
  for (size_t i = 0; i < frame; ++i) {
    const double phi = static_cast<double>(i) * 2 * kPi * spotHz * 64 / 4166666.6667;
    s[i] = static_cast<float>(std::sin(phi));
    co[i] = static_cast<float>(std::cos(phi));
    const float c = static_cast<float>(std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(frame - 1)));
    w[i] = static_cast<float>(1.9689 * (0.35875 - 0.48829 * c + 0.14128 * (2 * c * c - 1) - 0.01168 * (4 * c * c * c - 3 * c)));
  }
  const size_t shift = frame / 3;
  const size_t k = 3 * averages - 2;
  double sum = 0;
  for (size_t f = 0; f < k; ++f) {
    float ss = 0, cc = 0;
    for (size_t j = 0; j < frame; ++j) {
      const float x = w[j] * v[f * shift + j];
      ss += 2 * x * s[j];
      cc += 2 * x * co[j];
    }
    sum += std::sqrt(ss * ss + cc * cc) / static_cast<double>(frame);
  }
  const double a = sum / static_cast<double>(k + 1);
  const double rbw = 4166666.7 / 64 * 0.5 / static_cast<double>(frame);
  const double pBeat = 10 * std::log10(vpp * 2.5 * vpp);
  const double pN = 10 * std::log10(static_cast<float>(a * a) * 10.0f);
  return pN - pBeat - 10 * std::log10(rbw) - 6.0 - gainDb;
}

// A frame exactly one noise table long resolves the table's own lines. Were
// the noise only shifted copies of the table, each bin would keep one
// pattern of those lines for good, and its mean magnitude would stray from
// a Gaussian bin's by several per cent, bin by bin (a spot reading at 4
// averages, whose frame is one table long, read a seed 1 dB low). Gaussian
// bins: mean magnitude / RMS = sqrt(pi / 4), whose estimate over F
// independent frames spreads by 0.137 / sqrt(F) (Rayleigh moments).
TEST_F(SimWorld, FramesOneTableLongSeeGaussianBins) {
  const double rate = 32768;  // 0.125 s tables: 4096 samples
  const size_t n = 4096;
  const size_t frames = 128;
  req("dut noise 1:-120");
  std::vector<float> phi(2 * n * frames);  // frames 2n apart: no segment in common
  sim_world_phase(SimWorldSource::Dut, rate, 0, phi);
  const double bound = 4 * 0.137 / std::sqrt(static_cast<double>(frames));
  for (double line = 150; line < 1900; line += 110) {
    const double f = (line + 0.37) * rate / static_cast<double>(n);  // between two lines, as a spot bin falls
    const std::complex<double> step = std::polar(1.0, -2 * kPi * f / rate);
    double m1 = 0, m2 = 0;
    for (size_t k = 0; k < frames; ++k) {
      std::complex<double> acc = 0, rot = 1;
      for (size_t i = 0; i < n; ++i, rot *= step) {
        const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(n));
        acc += w * static_cast<double>(phi[2 * n * k + i]) * rot;
      }
      m1 += std::abs(acc) / frames;
      m2 += std::norm(acc) / frames;
    }
    EXPECT_NEAR(m1 / std::sqrt(m2), std::sqrt(kPi / 4), bound) << "bin at " << f << " Hz";
  }
}

TEST_F(SimWorld, LockedLevelReadsTheProfileThroughTheSpotFormula) {
  struct Row {
    uint32_t revision;
    double lnaDb;
    double formulaGainDb;  // what the measurement subtracts
    double attDb;
    const char* noise;
  } rows[] = {
      {1, 60, 63.1, 0, "1:-140"},  {1, 40, 42.7, 0, "1:-140"}, {3, 50, 50, 0, "1:-140"},
      {3, 30, 30, 6, "1:-140"},    {2, 60, 63.1, 3, "10:-90,1e5:-170"},
  };
  sim_world_set_table_seconds(1.0);
  req("ref A noise none");
  req("dut carrier 100003000 0");
  const double spot = 1000;
  const uint32_t averages = 16;
  const uint32_t frame = 8192;
  constexpr uint32_t kReadings = 12;
  for (const Row& r : rows) {
    req(std::string("dut noise ") + r.noise);
    board(0, SimLoopMode::Open, 0, r.revision, r.attDb);
    const std::vector<int16_t> beat = capture(kSpotRate, 65536, 1, 0);
    board(0, SimLoopMode::Locked, r.lnaDb, r.revision, r.attDb);
    ASSERT_TRUE(sim_world_locked(0));
    // One reading spreads by 0.7 dB (sigma): the mean of independent ones
    // (a table length apart and more) holds the level.
    double reading = 0;
    for (uint32_t i = 0; i < kReadings; ++i) {
      const std::vector<int16_t> locked = capture(kSpotRate, frame * averages, 1, (1u << 20) + i * (1u << 18));
      reading += spotReading(beat, locked, spot, averages, r.formulaGainDb) / kReadings;
    }
    const double fPrime = spot * 64 * kSpotRate / 4166666.6667;
    const std::vector<SimNoisePoint> pts =
        r.noise[0] == '1' && r.noise[1] == ':' ? std::vector<SimNoisePoint>{{1, -140}}
                                               : std::vector<SimNoisePoint>{{10, -90}, {1e5, -170}};
    const double k = 3.0 * averages - 2;
    const double hp = std::pow(fPrime / 400, 4);
    // J = -0.03 dB at 16 averages: the dB mean's bias from the spread.
    const double expected = sim_world_profile_level(pts, fPrime) + 20 * std::log10(k / (k + 1)) +
                            10 * std::log10(kSpotRate / (4166666.7 / 64)) + 10 * std::log10(hp / (1 + hp)) - 0.03;
    EXPECT_NEAR(reading, expected, 0.5) << "revision " << r.revision << ", LNA " << r.lnaDb << ", att " << r.attDb
                                        << ", " << r.noise;
  }
}

TEST_F(SimWorld, MixerCompressesAndTheAdcClips) {
  struct Row {
    double dbm;
    double lnaDb;
    double att1, att2;
    double changeDb;  // of the peak-to-peak between the two attenuations
    bool clips;
  } rows[] = {
      {-30, 0, 0, 1, -1.0, false},   // linear
      {20, 0, 0, 1, -0.0, false},    // compressed: 1 dB more attenuation hardly shows
      {20, 10, 10, 11, -0.0, true},  // and the ADC clips
      {-10, 20, 0, 20, -6.6, true},  // clipped at 0 dB, free at 20 dB
  };
  for (const Row& r : rows) {
    char carrier[64];
    std::snprintf(carrier, sizeof carrier, "dut carrier 100010000 %g", r.dbm);
    req(carrier);
    auto p2p = [&](double att, bool* clipped) {
      board(0, SimLoopMode::Open, r.lnaDb, 3, att);
      const std::vector<int16_t> x = capture(516000, 8192);
      const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
      *clipped = *hi == 32767 && *lo == -32768;
      return static_cast<double>(*hi - *lo);
    };
    bool clip1 = false, clip2 = false;
    const double a = p2p(r.att1, &clip1);
    const double b = p2p(r.att2, &clip2);
    EXPECT_EQ(clip1, r.clips) << r.dbm << " dBm";
    if (r.changeDb == -6.6) {
      EXPECT_FALSE(clip2);
      continue;
    }
    EXPECT_NEAR(20 * std::log10(b / a), r.changeDb, r.changeDb == 0 ? 0.05 : 0.1) << r.dbm << " dBm";
  }
}

TEST_F(SimWorld, ReferenceNoiseAveragesDownAcrossChannels) {
  sim_world_set_table_seconds(1.0);
  req("dut carrier 100003000 0");
  board(0, SimLoopMode::Locked, 60);
  board(1, SimLoopMode::Locked, 60);
  struct Row {
    const char* dut;
    double lo, hi;  // coherence between the channels
  } rows[] = {{"none", 0, 0.15}, {"1:-120", 0.95, 1.0}};
  const double rate = 64500;
  const size_t frameLen = 256;
  for (const Row& r : rows) {
    req(std::string("dut noise ") + r.dut);
    // One period of the noise tables; coherence at 2 kHz over its 256 frames
    // (independent reference noise: about 1 / sqrt(256)).
    const std::vector<int16_t> x = capture(rate, 1 << 16, 2);
    const std::complex<double> step = std::polar(1.0, -2 * kPi * 2000 / rate);
    std::complex<double> cross = 0;
    double pa = 0, pb = 0;
    for (size_t at = 0; at + frameLen <= x.size() / 2; at += frameLen) {
      std::complex<double> xa = 0, xb = 0, rot = 1;
      for (size_t i = 0; i < frameLen; ++i, rot *= step) {
        const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / frameLen);
        xa += w * x[2 * (at + i)] * rot;
        xb += w * x[2 * (at + i) + 1] * rot;
      }
      cross += xa * std::conj(xb);
      pa += std::norm(xa);
      pb += std::norm(xb);
    }
    const double coherence = std::abs(cross) / std::sqrt(pa * pb);
    EXPECT_GE(coherence, r.lo) << r.dut;
    EXPECT_LE(coherence, r.hi) << r.dut;
  }
}

TEST_F(SimWorld, SameSeedSameSamplesWhateverTheBlocks) {
  req("dut carrier 100003000 0");
  req("dut spur 5000 -80");
  board(0, SimLoopMode::Locked, 60);
  board(1, SimLoopMode::Open, 0);
  const std::vector<int16_t> whole = capture(516000, 20000, 2, 100);
  std::vector<int16_t> split = capture(516000, 7777, 2, 100);
  const std::vector<int16_t> rest = capture(516000, 20000 - 7777, 2, 100 + 7777);
  split.insert(split.end(), rest.begin(), rest.end());
  ASSERT_EQ(whole.size(), split.size());
  for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], split[i]) << i;
  req("world seed 2");
  EXPECT_NE(capture(516000, 20000, 2, 100), whole);
  req("world seed 1");
  EXPECT_EQ(capture(516000, 20000, 2, 100), whole);
}

TEST_F(SimWorld, LockNeedsADutInRangeAndQuietEnough) {
  struct Row {
    const char* setup;
    double refOffsetHz;
    bool status;
    int pin;
    const char* state;  // channel A in "world state"
  } rows[] = {
      {"dut none", 0, true, 0, "A idle"},
      {"dut carrier 100003000 0", 0, true, 1, "A locked"},
      {"dut carrier 100003000 0", 0, false, 0, "A locked"},          // status output off
      {"dut carrier 100003000 0", 20000, true, 0, "A unlocked:-17000"},  // outside the lock range
      {"dut noise 1:-30", 0, true, 0, "A unlocked:3000"},            // too noisy
  };
  for (const Row& r : rows) {
    req(r.setup);
    board(0, SimLoopMode::Locked, 60, 3, 0, r.refOffsetHz, r.status);
    EXPECT_EQ(sim_tqko_pin(SimTqkoPin::PB31), r.pin) << r.setup;
    EXPECT_NE(sim_world_request("world state").find(r.state), std::string::npos)
        << r.setup << ": " << sim_world_request("world state");
  }
  // A loop that does not hold shows the beat: the spot measurement's lock
  // search then fails at every gain (codes beyond 10,878 .. 54,662 unsigned).
  board(0, SimLoopMode::Locked, 30, 3, 0, 0, true);
  const std::vector<int16_t> x = capture(516000, 65536);
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  EXPECT_TRUE(*lo + 32768 <= 10878 || *hi + 32768 >= 54662);
  // No DUT: no signal.
  req("dut none");
  for (int16_t c : capture(516000, 4096, 2)) ASSERT_EQ(c, 0);
}

TEST_F(SimWorld, RequestsAndTheFile) {
  struct Row {
    const char* request;
    const char* reply;
  } rows[] = {
      {"dut carrier 1e8 -3.5", "ok"},
      {"dut carrier 0 0", "error range: '0' not taken, expected a carrier above 0 Hz, at most 1e12 Hz"},
      {"dut carrier x 0", "error request: 'x' not taken, expected the carrier in Hz"},
      {"dut carrier 1e8", "error request: the line ends, expected the power in dBm"},
      {"dut noise 1e3:-120,10:-80", "ok"},
      {"dut noise 10:-80,10:-90", "error request: '10:-80,10:-90' not taken, expected none or points "
                                  "<Hz>:<dBc/Hz>,... (offsets above 0, distinct, at most 64)"},
      {"dut noize 10:-80", "error request: 'noize' not taken, expected none, carrier, noise, spur or spurs"},
      {"dut spur 1e4 -70", "ok"},
      {"dut spur 1e4 3", "error range: '3' not taken, expected a level of at most 0 dBc"},
      {"dut spur 1e4 -70 x", "error request: 'x' not taken, expected the end of the line"},
      {"ref B noise none", "ok"},
      {"ref C noise none", "error request: 'C' not taken, expected A or B"},
      {"world seed 42", "ok"},
      {"world seed -1", "error request: '-1' not taken, expected a decimal seed of at most 19 digits"},
      {"world frob", "error request: 'frob' not taken, expected seed, reset or state"},
  };
  for (const Row& r : rows) EXPECT_EQ(sim_control_execute(SimControlDevices{}, r.request), r.reply) << r.request;
  EXPECT_EQ(sim_world_request("world state"),
            "ok dut 100000000 -3.5 noise 10:-80,1000:-120 spurs 10000:-70 refA "
            "10:-110,100:-130,1000:-145,10000:-155,100000:-165,1000000:-170 refB none seed 42 A idle B idle");

  dfwtest::TempRoot root;
  const std::string dir = root.path() + "/tolvane/sim";
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  FILE* f = std::fopen((dir + "/world.conf").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("# a quiet DUT\n\ndut carrier 5e6 3\ndut noise 100:-130\nworld frob\ndut spur 1 -1\n", f);
  std::fclose(f);
  std::string refusal;
  EXPECT_EQ(sim_world_install(&refusal), 5);
  EXPECT_EQ(refusal, "line 5: 'frob' not taken, expected seed, reset or state (the line: world frob)");
  EXPECT_EQ(sim_world_request("world state").substr(0, 40), "ok dut 5000000 3 noise 100:-130 spurs no");
}

}  // namespace
