#include "sim/sim_world.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fftw3.h>

#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"
#include "platform/tqpath.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kMaxPoints = 64;
constexpr size_t kMaxSpurs = 16;
constexpr double kLockedIntegrationTopHz = 2e6;
constexpr double kLockRangePerFmSensitivityV = 10.0;
constexpr uint32_t kChunk = 512;
constexpr uint32_t kOverlap = 4;  // noise segments alive at a time
constexpr uint32_t kMinTable = 1u << 12;
constexpr uint32_t kLanes = 8;  // spur phasors run side by side (kChunk a multiple)
static_assert(kMinTable / kOverlap % kChunk == 0, "a chunk never crosses a hop");
constexpr size_t kCachedRates = 2;
constexpr char kConfFile[] = "/tolvane/sim/world.conf";

// A profile without points is no noise at all.
using Profile = std::vector<SimNoisePoint>;

const Profile kDefaultDutNoise = {{100, -100}, {1e3, -125}, {1e4, -145}, {1e5, -155}, {1e6, -160}};
const Profile kDefaultRefNoise = {{10, -110}, {100, -130}, {1e3, -145}, {1e4, -155}, {1e5, -165}, {1e6, -170}};

struct Spur {
  double offsetHz;
  double dbc;
};

struct Config {
  bool dutPresent = false;
  double carrierHz = 0;
  double powerDbm = 0;
  Profile dutNoise = kDefaultDutNoise;
  std::vector<Spur> spurs;
  Profile refNoise[2] = {kDefaultRefNoise, kDefaultRefNoise};
  uint64_t seed = 1;
};

// Per rate: one periodic table per source (n entries, then the first kChunk
// again so that a chunk reads on without wrapping) and the weight of a
// segment over its life of n frames (a new one starts every hop H = n /
// kOverlap).
struct Tables {
  double rateHz;
  uint64_t noiseGeneration;
  uint32_t mask;
  uint32_t hop;
  std::vector<float> phase[3];  // SimWorldSource order
  std::vector<float> sinW, cosW;  // sin, cos of pi u / n, u = 0 .. hop - 1
};

// A segment's weight m hops into its life, sqrt(2 / kOverlap) sin(pi u / n +
// pi m / kOverlap), as sinPart[m] sin(pi u / n) + cosPart[m] cos(pi u / n).
struct SegmentWeights {
  float sinPart[kOverlap], cosPart[kOverlap];
  SegmentWeights() {
    for (uint32_t m = 0; m < kOverlap; ++m) {
      const double phase = kPi * m / kOverlap;
      sinPart[m] = static_cast<float>(std::sqrt(2.0 / kOverlap) * std::cos(phase));
      cosPart[m] = static_cast<float>(std::sqrt(2.0 / kOverlap) * std::sin(phase));
    }
  }
};
const SegmentWeights kSegmentWeights;

// What one channel does with the current state and settings.
enum class Drive : uint8_t { Idle, Beat, Locked };

struct ChannelPlan {
  Drive drive;
  double beatHz;          // f_d - f_r
  double beatAmplitudeV;  // at the mixer output
  double gain;            // LNA voltage gain
  double invPrescaler;
  double bandwidthHz;
  bool holds;  // the loop would hold (when set to lock)
  bool dutBelow;
};

struct ChannelRun {
  bool valid = false;
  uint64_t nextFrame = 0;
  double rateHz = 0;
  Drive drive = Drive::Idle;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // loop high-pass state
};

// ---- random numbers (deterministic per seed) ----

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double uniform(uint64_t& state) { return static_cast<double>(splitmix(state) >> 11) * (1.0 / 9007199254740992.0); }

// ---- profiles ----

double level(const Profile& p, double f) {
  if (p.empty()) return -INFINITY;
  if (f <= p.front().offsetHz) return p.front().dbcPerHz;
  if (f >= p.back().offsetHz) return p.back().dbcPerHz;
  size_t i = 1;
  while (p[i].offsetHz < f) ++i;
  const SimNoisePoint& a = p[i - 1];
  const SimNoisePoint& b = p[i];
  const double t = std::log(f / a.offsetHz) / std::log(b.offsetHz / a.offsetHz);
  return a.dbcPerHz + t * (b.dbcPerHz - a.dbcPerHz);
}

bool sameProfile(const Profile& a, const Profile& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SimNoisePoint& x, const SimNoisePoint& y) {
    return x.offsetHz == y.offsetHz && x.dbcPerHz == y.dbcPerHz;
  });
}

// S_phi(f) in rad^2/Hz, one-sided.
double sphi(const Profile& p, double f) { return p.empty() ? 0.0 : 2.0 * std::pow(10.0, level(p, f) / 10.0); }

// ---- FFT (inverse direction, unnormalised, in place, n a power of two) ----

// FFTW's: a table is built inside the capture that first needs it, and a
// stop must not wait long for that (the hand-written radix-2 took seconds
// for the larger tables under the sanitizers). The firmware's measurement
// plans its own transforms on another thread, and the planner is shared.
void inverseFft(std::vector<std::complex<double>>& a) {
  static std::once_flag threadSafe;
  std::call_once(threadSafe, [] { fftw_make_planner_thread_safe(); });
  auto* data = reinterpret_cast<fftw_complex*>(a.data());
  const fftw_plan plan =
      fftw_plan_dft_1d(static_cast<int>(a.size()), data, data, FFTW_BACKWARD, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
}

// Lines of a real periodic sequence of length n at rateHz whose PSD follows
// the profile: equal power per line S(f_k) * rate / n, random phase.
void shapeLines(const Profile& p, double rateHz, size_t n, uint64_t seed, bool imaginary,
                std::vector<std::complex<double>>& z) {
  if (p.empty()) return;
  uint64_t rng = seed;
  const double df = rateHz / static_cast<double>(n);
  for (size_t k = 1; k < n / 2; ++k) {
    const double m = std::sqrt(sphi(p, static_cast<double>(k) * df) * rateHz / (2.0 * static_cast<double>(n)));
    const std::complex<double> x = std::polar(m, 2.0 * kPi * uniform(rng));
    // z = X1 + i X2 with both Hermitian: the real and imaginary parts of the
    // transform are the two sequences.
    if (imaginary) {
      z[k] += std::complex<double>(-x.imag(), x.real());
      z[n - k] += std::complex<double>(x.imag(), x.real());
    } else {
      z[k] += x;
      z[n - k] += std::conj(x);
    }
  }
}

uint64_t sourceSeed(uint64_t seed, int source) {
  uint64_t s = seed * 0x2545F4914F6CDD1Dull + static_cast<uint64_t>(source) + 1;
  return splitmix(s);
}

// Where segment e of a source reads its table: a fresh random start per hop.
uint32_t segmentStart(uint64_t seed, int source, uint64_t segment, uint32_t mask) {
  uint64_t s = sourceSeed(seed, 16 + source) ^ (segment * 0xD1B54A32D192ED03ull);
  return static_cast<uint32_t>(splitmix(s)) & mask;
}

// A source's noise over the kChunk frames of a chunk (from a multiple of
// kChunk on). A periodic table alone repeats, and a frame as long as the table
// would see only its fixed lines: circular shifts of one table change the
// lines' phases together, so the bins a frame resolves would keep one
// pattern per seed (a biased, non-Gaussian reading at 4 spot averages,
// whose frame is one table long). Instead kOverlap segments are alive at a
// time, each read from a random start of its own and weighted by a half sine
// over its life (squared weights sum to 1: stationary power); so any bin
// sums several independently shifted copies and is near Gaussian, the noise
// never repeats and noise a table length apart is independent. The spectrum
// is the table's, smoothed over about rate / n (a line spacing).
void sourceNoise(const Tables& t, uint64_t seed, int source, uint64_t chunkStart, float* __restrict out) {
  const std::vector<float>& table = t.phase[source];
  if (table.empty()) {
    for (uint32_t j = 0; j < kChunk; ++j) out[j] = 0.0f;
    return;
  }
  const uint64_t segment = chunkStart / t.hop;
  const uint32_t u = static_cast<uint32_t>(chunkStart - segment * t.hop);
  // The segment that started m hops ago is m hops into its life (a chunk
  // never crosses a hop; the table carries its first kChunk entries again at
  // its end: a chunk never wraps). Its weight, sqrt(2 / kOverlap) sin(pi u /
  // n + pi m / kOverlap), is split over sin and cos of pi u / n.
  const float* x[kOverlap];
  for (uint32_t m = 0; m < kOverlap; ++m)
    x[m] = table.data() + ((segmentStart(seed, source, segment - m, t.mask) + u + m * t.hop) & t.mask);
  const float* sinW = t.sinW.data() + u;
  const float* cosW = t.cosW.data() + u;
  // One pass over the four segments (spelt out: the compiler vectorises it).
  static_assert(kOverlap == 4, "one term per segment below");
  const float* x0 = x[0];
  const float* x1 = x[1];
  const float* x2 = x[2];
  const float* x3 = x[3];
  const SegmentWeights& k = kSegmentWeights;
  for (uint32_t j = 0; j < kChunk; ++j) {
    // cosPart[0] = 0: the newest segment only rises.
    const float a = ((k.sinPart[0] * x0[j] + k.sinPart[1] * x1[j]) + k.sinPart[2] * x2[j]) + k.sinPart[3] * x3[j];
    const float b = (k.cosPart[1] * x1[j] + k.cosPart[2] * x2[j]) + k.cosPart[3] * x3[j];
    out[j] = sinW[j] * a + cosW[j] * b;
  }
}

// ---- fast sine for the sample path ----

inline float roundMagic(float x) {
  constexpr float kMagic = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  return (x + kMagic) - kMagic;
}

inline float fastSin(float x) {
  constexpr float kInvTwoPi = 0.15915494309189535f;
  constexpr float kTwoPiHi = 6.28125f;
  constexpr float kTwoPiLo = 0.0019353071795864769f;
  const float k = roundMagic(x * kInvTwoPi);
  x = (x - k * kTwoPiHi) - k * kTwoPiLo;  // [-pi, pi]
  constexpr float kHalfPi = 1.5707963267948966f;
  constexpr float kPiF = 3.1415926535897932f;
  x = x > kHalfPi ? kPiF - x : x;
  x = x < -kHalfPi ? -kPiF - x : x;
  const float x2 = x * x;
  // Taylor to x^11 on [-pi/2, pi/2]: error below 6e-8.
  float p = -2.5052108e-08f;
  p = p * x2 + 2.7557319e-06f;
  p = p * x2 - 1.9841270e-04f;
  p = p * x2 + 8.3333333e-03f;
  p = p * x2 - 1.6666667e-01f;
  return x + x * x2 * p;
}

inline int16_t quantise(float v) {
  v = v > 32767.0f ? 32767.0f : v;
  v = v < -32768.0f ? -32768.0f : v;
  return static_cast<int16_t>(static_cast<int>(v + (v >= 0.0f ? 0.5f : -0.5f)));
}

// Gain the board really has for its setting.
double lnaGainDb(const SimAnalogState& a) {
  const double g = a.lnaGainDb;
  if (a.revision != 1 && a.revision != 2) return g;
  if (g >= 60) return 63.1;
  if (g >= 50) return 51.0;
  if (g >= 40) return 42.7;
  if (g >= 30) return 30.7;
  if (g >= 20) return 21.5;
  if (g >= 10) return 13.0;
  return g;
}

// ---- the world ----

class World {
 public:
  void reset() {
    std::lock_guard<std::mutex> g(lock_);
    config_ = Config{};
    noiseGeneration_++;
    tables_.clear();
    for (ChannelRun& r : runs_) r = ChannelRun{};
  }

  std::string request(std::string_view line);
  void fill(const SimAdcBlock& block, int16_t* samples);
  void phase(SimWorldSource source, double rateHz, uint64_t firstFrame, std::span<float> out) {
    std::lock_guard<std::mutex> g(lock_);
    const Tables& t = tablesFor(rateHz);
    for (size_t done = 0; done < out.size();) {
      const uint64_t frame = firstFrame + done;
      const uint32_t j0 = static_cast<uint32_t>(frame % kChunk);
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk - j0, out.size() - done));
      float chunk[kChunk];
      sourceNoise(t, config_.seed, static_cast<int>(source), frame - j0, chunk);
      std::copy(chunk + j0, chunk + j0 + n, out.data() + done);
      done += n;
    }
  }
  int pinLevel() {
    const SimInstrumentState s = sim_instrument_state();
    std::lock_guard<std::mutex> g(lock_);
    for (int c = 0; c < 2; ++c) {
      if (!s.analog[c].statusOutputEnabled) continue;
      const ChannelPlan p = plan(s, c);
      if (s.analog[c].loopMode == SimLoopMode::Locked) return p.holds ? 1 : 0;
      return p.dutBelow ? 1 : 0;
    }
    return 0;
  }
  bool locked(int channel) {
    const SimInstrumentState s = sim_instrument_state();
    std::lock_guard<std::mutex> g(lock_);
    return plan(s, channel).drive == Drive::Locked;
  }
  void setTableSeconds(double s) {
    std::lock_guard<std::mutex> g(lock_);
    tableSeconds_ = s;
    tables_.clear();
  }

 private:
  ChannelPlan plan(const SimInstrumentState& s, int c) const;
  const Tables& tablesFor(double rateHz);
  double lockedPhaseRms(const ChannelPlan& p, int c) const;
  void fillChannel(const SimAdcBlock& block, int c, const ChannelPlan& p, const Tables* t, int16_t* out);
  std::string state();

  std::mutex lock_;
  Config config_;
  uint64_t noiseGeneration_ = 1;
  double tableSeconds_ = 1.0;
  std::vector<std::unique_ptr<Tables>> tables_;  // most recently used first
  ChannelRun runs_[2];
};

double World::lockedPhaseRms(const ChannelPlan& p, int c) const {
  // Integrated on a log grid, 50 points a decade.
  double sum = 0;
  const double ratio = std::pow(10.0, 1.0 / 50.0);
  const double p2 = p.invPrescaler * p.invPrescaler;
  for (double f = p.bandwidthHz; f < kLockedIntegrationTopHz; f *= ratio) {
    const double fm = f * std::sqrt(ratio);
    const double s = sphi(config_.dutNoise, fm) * p2 + sphi(config_.refNoise[c], fm);
    sum += s * f * (ratio - 1.0);
  }
  for (const Spur& sp : config_.spurs)
    if (sp.offsetHz >= p.bandwidthHz) sum += 2.0 * std::pow(10.0, sp.dbc / 10.0) * p2;
  return std::sqrt(sum);
}

ChannelPlan World::plan(const SimInstrumentState& s, int c) const {
  ChannelPlan p{};
  p.drive = Drive::Idle;
  const SimSourceState& src = s.source[c];
  const SimAnalogState& a = s.analog[c];
  p.invPrescaler = 1.0 / static_cast<double>(a.prescaler > 1 ? a.prescaler : 1);
  p.bandwidthHz = a.loopBandwidthHz > 0 ? a.loopBandwidthHz : kSimDefaultLoopBandwidthHz;
  p.gain = std::pow(10.0, lnaGainDb(a) / 20.0);
  if (!config_.dutPresent || !src.fitted || !src.tuned) return p;
  const double fd = config_.carrierHz * p.invPrescaler;
  p.beatHz = fd - src.frequencyHz;
  p.dutBelow = fd < src.frequencyHz;
  const double drive = std::pow(10.0, (config_.powerDbm - a.inputAttenuationDb - kSimMixerDriveDbm) / 20.0);
  p.beatAmplitudeV = kSimBeatMaxV * std::tanh(drive);
  const double range = std::max(kSimMinLockRangeHz, std::fabs(src.fmSensitivityHzPerV) * kLockRangePerFmSensitivityV);
  p.holds = std::fabs(p.beatHz) <= range && lockedPhaseRms(p, c) <= kSimMaxLockedPhaseRms;
  p.drive = a.loopMode == SimLoopMode::Locked && p.holds ? Drive::Locked : Drive::Beat;
  return p;
}

const Tables& World::tablesFor(double rateHz) {
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i]->rateHz == rateHz && tables_[i]->noiseGeneration == noiseGeneration_) {
      std::rotate(tables_.begin(), tables_.begin() + static_cast<long>(i), tables_.begin() + static_cast<long>(i) + 1);
      return *tables_[0];
    }
  }
  size_t n = kMinTable;
  while (n < (1u << 23) && static_cast<double>(n) < rateHz * tableSeconds_) n <<= 1;
  auto t = std::make_unique<Tables>();
  t->rateHz = rateHz;
  t->noiseGeneration = noiseGeneration_;
  t->mask = static_cast<uint32_t>(n - 1);
  t->hop = static_cast<uint32_t>(n / kOverlap);
  t->sinW.resize(t->hop);
  t->cosW.resize(t->hop);
  for (uint32_t u = 0; u < t->hop; ++u) {
    const double a = kPi * static_cast<double>(u) / static_cast<double>(n);
    t->sinW[u] = static_cast<float>(std::sin(a));
    t->cosW[u] = static_cast<float>(std::cos(a));
  }
  const Profile* profiles[3] = {&config_.dutNoise, &config_.refNoise[0], &config_.refNoise[1]};
  std::vector<std::complex<double>> z;
  // Two sequences per transform: the DUT and reference A, then reference B.
  for (int first = 0; first < 3; first += 2) {
    z.assign(n, {});
    shapeLines(*profiles[first], rateHz, n, sourceSeed(config_.seed, first), false, z);
    if (first + 1 < 3) shapeLines(*profiles[first + 1], rateHz, n, sourceSeed(config_.seed, first + 1), true, z);
    inverseFft(z);
    // A source without noise keeps an empty table (adds nothing).
    if (!profiles[first]->empty()) {
      t->phase[first].resize(n + kChunk);
      for (size_t i = 0; i < n + kChunk; ++i) t->phase[first][i] = static_cast<float>(z[i & (n - 1)].real());
    }
    if (first + 1 < 3 && !profiles[first + 1]->empty()) {
      t->phase[first + 1].resize(n + kChunk);
      for (size_t i = 0; i < n + kChunk; ++i) t->phase[first + 1][i] = static_cast<float>(z[i & (n - 1)].imag());
    }
  }
  tables_.insert(tables_.begin(), std::move(t));
  if (tables_.size() > kCachedRates) tables_.resize(kCachedRates);
  return *tables_[0];
}

void World::fillChannel(const SimAdcBlock& block, int c, const ChannelPlan& p, const Tables* tables, int16_t* out) {
  const uint32_t stride = block.channels;
  ChannelRun& run = runs_[c];
  const bool continues = run.valid && run.nextFrame == block.firstFrame && run.rateHz == block.frameRateHz &&
                         run.drive == p.drive;
  run.valid = true;
  run.nextFrame = block.firstFrame + block.frames;
  run.rateHz = block.frameRateHz;
  run.drive = p.drive;
  if (p.drive == Drive::Idle || p.beatAmplitudeV <= 0 || !tables) {
    for (uint32_t j = 0; j < block.frames; ++j) out[j * stride] = 0;
    return;
  }
  const Tables& t = *tables;
  const double fs = block.frameRateHz;
  const bool locked = p.drive == Drive::Locked;
  const float scale = static_cast<float>(p.gain * p.beatAmplitudeV * (locked ? kSimLockedGain : 1.0) / kSimAdcVoltsPerCode);
  const float invP = static_cast<float>(p.invPrescaler);

  // Loop high-pass: bilinear second-order Butterworth, numerator
  // b0 (1 - 2 z^-1 + z^-2).
  double b0 = 1, a1 = 0, a2 = 0;
  if (locked) {
    const double k = std::tan(kPi * std::min(p.bandwidthHz, 0.45 * fs) / fs);
    const double q = std::sqrt(0.5);
    const double norm = 1.0 / (1.0 + k / q + k * k);
    b0 = norm;
    a1 = 2.0 * (k * k - 1.0) * norm;
    a2 = (1.0 - k / q + k * k) * norm;
  }
  // Spurs: phase modulation beta sin(2 pi fm t + psi), L_spur = (beta/2)^2.
  struct SpurRun {
    double cyclesPerFrame, psi, beta;
  };
  SpurRun spurs[kMaxSpurs];
  size_t nSpurs = 0;
  uint64_t rng = sourceSeed(config_.seed, 7);
  for (const Spur& sp : config_.spurs)
    spurs[nSpurs++] = {sp.offsetHz / fs, 2.0 * kPi * uniform(rng), 2.0 * std::pow(10.0, sp.dbc / 20.0) * p.invPrescaler};
  const double beatStep = p.beatHz / fs;
  double x1 = run.x1, x2 = run.x2, y1 = run.y1, y2 = run.y2;
  bool fresh = !continues;

  float theta[kChunk];
  float dutNoise[kChunk];
  float refNoise[kChunk];
  float v[kChunk];
  float spurSum[kChunk];
  uint64_t frame = block.firstFrame;
  for (uint32_t done = 0; done < block.frames;) {
    // Chunks start at multiples of kChunk on the frame clock, and everything
    // in one is computed from its first frame: the samples do not depend on
    // how the ADC splits its blocks.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(kChunk - frame % kChunk), block.frames - done);
    const uint64_t chunkStart = frame - frame % kChunk;
    const uint32_t j0 = static_cast<uint32_t>(frame - chunkStart);
    sourceNoise(t, config_.seed, 0, chunkStart, dutNoise);
    sourceNoise(t, config_.seed, 1 + c, chunkStart, refNoise);
    for (uint32_t j = 0; j < n; ++j) theta[j] = dutNoise[j0 + j] * invP - refNoise[j0 + j];
    if (nSpurs > 0) {
      // The spurs' sum over the chunk from its first frame on (whole lane
      // groups up to the last frame needed): eight phasors a lane apart,
      // each turned by eight frames' rotation per group, started exactly
      // (double) at every chunk, so the rounding never grows past one chunk.
      const uint32_t groups = (j0 + n + kLanes - 1) / kLanes;
      for (uint32_t j = 0; j < groups * kLanes; ++j) spurSum[j] = 0.0f;
      for (size_t i = 0; i < nSpurs; ++i) {
        const SpurRun& sr = spurs[i];
        const double cycles = std::fmod(sr.cyclesPerFrame * static_cast<double>(chunkStart), 1.0);
        const double base = 2.0 * kPi * cycles + sr.psi;
        const double step = 2.0 * kPi * sr.cyclesPerFrame;
        float re[kLanes], im[kLanes];
        for (uint32_t l = 0; l < kLanes; ++l) {
          re[l] = static_cast<float>(sr.beta * std::cos(base + step * l));
          im[l] = static_cast<float>(sr.beta * std::sin(base + step * l));
        }
        const float cr = static_cast<float>(std::cos(step * kLanes));
        const float ci = static_cast<float>(std::sin(step * kLanes));
        for (uint32_t g = 0; g < groups; ++g) {
          float* out = spurSum + g * kLanes;
          for (uint32_t l = 0; l < kLanes; ++l) {
            out[l] += im[l];
            const float r = re[l] * cr - im[l] * ci;
            im[l] = re[l] * ci + im[l] * cr;
            re[l] = r;
          }
        }
      }
      for (uint32_t j = 0; j < n; ++j) theta[j] += spurSum[j0 + j];
    }
    if (locked) {
      if (fresh) {
        // Start as if the input had always been there: no step response.
        x1 = x2 = theta[0];
        y1 = y2 = 0;
        fresh = false;
      }
      // Direct form I, grouped so that only a1 * y1 lies on the recursion.
      for (uint32_t j = 0; j < n; ++j) {
        const double x = theta[j];
        const double u = b0 * ((x - 2.0 * x1) + x2) - a2 * y2;
        x2 = x1;
        x1 = x;
        const double y = u - a1 * y1;
        y2 = y1;
        y1 = y;
        theta[j] = static_cast<float>(y);
      }
      for (uint32_t j = 0; j < n; ++j) v[j] = scale * fastSin(theta[j]);
    } else {
      // cos(2 pi beat t + theta), the beat's cycles kept exact in double.
      const double cyc = std::fmod(beatStep * static_cast<double>(chunkStart), 1.0);
      const float stepF = static_cast<float>(2.0 * kPi * beatStep);
      const float base = static_cast<float>(2.0 * kPi * cyc + kPi / 2.0);
      for (uint32_t j = 0; j < n; ++j)
        v[j] = scale * fastSin(base + stepF * static_cast<float>(j0 + j) + theta[j]);
    }
    int16_t* o = out + static_cast<size_t>(done) * stride;
    if (stride == 1) {
      for (uint32_t j = 0; j < n; ++j) o[j] = quantise(v[j]);
    } else {
      for (uint32_t j = 0; j < n; ++j) o[j * stride] = quantise(v[j]);
    }
    done += n;
    frame += n;
  }
  run.x1 = x1;
  run.x2 = x2;
  run.y1 = y1;
  run.y2 = y2;
}

void World::fill(const SimAdcBlock& block, int16_t* samples) {
  const SimInstrumentState s = sim_instrument_state();
  std::lock_guard<std::mutex> g(lock_);
  const uint32_t channels = std::min<uint32_t>(block.channels, 2);
  if (block.channels > 2 || block.frameRateHz <= 0) {
    std::memset(samples, 0, sizeof(int16_t) * block.frames * block.channels);
    return;
  }
  ChannelPlan plans[2];
  bool any = false;
  for (uint32_t c = 0; c < channels; ++c) {
    plans[c] = plan(s, static_cast<int>(c));
    any = any || plans[c].drive != Drive::Idle;
  }
  const Tables* t = any ? &tablesFor(block.frameRateHz) : nullptr;
  for (uint32_t c = 0; c < channels; ++c) fillChannel(block, static_cast<int>(c), plans[c], t, samples + c);
}

// ---- requests ----

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> w;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) w.push_back(line.substr(at, end - at));
    at = end;
  }
  return w;
}

bool number(std::string_view text, double* out) {
  if (text.empty() || text.size() > 40) return false;
  char buf[48];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(buf, &end);
  if (errno != 0 || end != buf + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// "f1:dBc1,f2:dBc2,..." with offsets above 0, or "none"; sorted by offset.
bool profile(std::string_view text, Profile* out) {
  out->clear();
  if (text == "none") return true;
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    const std::string_view item = text.substr(0, comma);
    text.remove_prefix(std::min(comma + 1, text.size()));
    const size_t colon = item.find(':');
    SimNoisePoint p{};
    if (colon == std::string_view::npos || !number(item.substr(0, colon), &p.offsetHz) ||
        !number(item.substr(colon + 1), &p.dbcPerHz) || p.offsetHz <= 0 || out->size() == kMaxPoints)
      return false;
    out->push_back(p);
  }
  if (out->empty()) return false;
  std::sort(out->begin(), out->end(), [](const SimNoisePoint& a, const SimNoisePoint& b) { return a.offsetHz < b.offsetHz; });
  for (size_t i = 1; i < out->size(); ++i)
    if ((*out)[i].offsetHz == (*out)[i - 1].offsetHz) return false;
  return true;
}

void appendProfile(std::string& out, const Profile& p) {
  if (p.empty()) {
    out += "none";
    return;
  }
  char buf[64];
  for (size_t i = 0; i < p.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.9g:%.9g", i ? "," : "", p[i].offsetHz, p[i].dbcPerHz);
    out += buf;
  }
}

std::string World::state() {
  const SimInstrumentState s = sim_instrument_state();
  std::lock_guard<std::mutex> g(lock_);
  std::string out = "ok dut ";
  char buf[96];
  if (config_.dutPresent) {
    std::snprintf(buf, sizeof buf, "%.12g %.9g", config_.carrierHz, config_.powerDbm);
    out += buf;
  } else {
    out += "none";
  }
  out += " noise ";
  appendProfile(out, config_.dutNoise);
  out += " spurs ";
  if (config_.spurs.empty()) out += "none";
  for (size_t i = 0; i < config_.spurs.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.9g:%.9g", i ? "," : "", config_.spurs[i].offsetHz, config_.spurs[i].dbc);
    out += buf;
  }
  for (int c = 0; c < 2; ++c) {
    out += c ? " refB " : " refA ";
    appendProfile(out, config_.refNoise[c]);
  }
  std::snprintf(buf, sizeof buf, " seed %llu", static_cast<unsigned long long>(config_.seed));
  out += buf;
  for (int c = 0; c < 2; ++c) {
    const ChannelPlan p = plan(s, c);
    out += c ? " B " : " A ";
    if (p.drive == Drive::Idle) {
      out += "idle";
    } else if (p.drive == Drive::Locked) {
      out += "locked";
    } else {
      std::snprintf(buf, sizeof buf, "%s:%.9g", s.analog[c].loopMode == SimLoopMode::Locked ? "unlocked" : "beat",
                    p.beatHz);
      out += buf;
    }
  }
  return out;
}

const std::string kOk = "ok";

// "error request" (or "error range") with the word not taken and what was
// expected in its place: a typo in world.conf or on the control channel
// names itself.
std::string refuse(const char* kind, const std::vector<std::string_view>& w, size_t at, const char* expected) {
  std::string out = "error ";
  out += kind;
  out += ": ";
  if (at < w.size()) {
    out += '\'';
    out.append(w[at]);
    out += "' not taken";
  } else {
    out += "the line ends";
  }
  out += ", expected ";
  out += expected;
  return out;
}
std::string bad(const std::vector<std::string_view>& w, size_t at, const char* expected) {
  return refuse("request", w, at, expected);
}
std::string range(const std::vector<std::string_view>& w, size_t at, const char* expected) {
  return refuse("range", w, at, expected);
}

constexpr char kProfileText[] = "none or points <Hz>:<dBc/Hz>,... (offsets above 0, distinct, at most 64)";

std::string World::request(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  if (w.empty()) return bad(w, 0, "dut, ref or world");
  if (w[0] == "world" && w.size() == 2 && w[1] == "state") return state();
  std::lock_guard<std::mutex> g(lock_);
  Config& c = config_;
  if (w[0] == "dut") {
    if (w.size() < 2) return bad(w, 1, "none, carrier, noise, spur or spurs");
    if (w[1] == "none") {
      if (w.size() != 2) return bad(w, 2, "the end of the line");
      c.dutPresent = false;
      return kOk;
    }
    if (w[1] == "carrier") {
      double hz = 0, dbm = 0;
      if (w.size() < 3 || !number(w[2], &hz)) return bad(w, 2, "the carrier in Hz");
      if (w.size() < 4 || !number(w[3], &dbm)) return bad(w, 3, "the power in dBm");
      if (w.size() != 4) return bad(w, 4, "the end of the line");
      if (hz <= 0 || hz > 1e12) return range(w, 2, "a carrier above 0 Hz, at most 1e12 Hz");
      if (dbm < -200 || dbm > 100) return range(w, 3, "a power of -200 to 100 dBm");
      c.dutPresent = true;
      c.carrierHz = hz;
      c.powerDbm = dbm;
      return kOk;
    }
    if (w[1] == "noise") {
      Profile p;
      if (w.size() < 3 || !profile(w[2], &p)) return bad(w, 2, kProfileText);
      if (w.size() != 3) return bad(w, 3, "the end of the line");
      // The same noise again keeps its tables: a build takes seconds on a
      // loaded host, inside the capture that needs it.
      if (sameProfile(p, c.dutNoise)) return kOk;
      c.dutNoise = std::move(p);
      noiseGeneration_++;
      return kOk;
    }
    if (w[1] == "spur") {
      Spur sp{};
      if (w.size() < 3 || !number(w[2], &sp.offsetHz)) return bad(w, 2, "the spur's offset in Hz");
      if (w.size() < 4 || !number(w[3], &sp.dbc)) return bad(w, 3, "the spur's level in dBc");
      if (w.size() != 4) return bad(w, 4, "the end of the line");
      if (sp.offsetHz <= 0) return range(w, 2, "an offset above 0 Hz");
      if (sp.dbc > 0) return range(w, 3, "a level of at most 0 dBc");
      if (c.spurs.size() == kMaxSpurs) return "error full: 16 spurs already, 'dut spurs none' removes them";
      c.spurs.push_back(sp);
      return kOk;
    }
    if (w[1] == "spurs") {
      if (w.size() < 3 || w[2] != "none") return bad(w, 2, "none");
      if (w.size() != 3) return bad(w, 3, "the end of the line");
      c.spurs.clear();
      return kOk;
    }
    return bad(w, 1, "none, carrier, noise, spur or spurs");
  }
  if (w[0] == "ref") {
    if (w.size() < 2 || (w[1] != "A" && w[1] != "B")) return bad(w, 1, "A or B");
    if (w.size() < 3 || w[2] != "noise") return bad(w, 2, "noise");
    Profile p;
    if (w.size() < 4 || !profile(w[3], &p)) return bad(w, 3, kProfileText);
    if (w.size() != 4) return bad(w, 4, "the end of the line");
    Profile& ref = c.refNoise[w[1] == "A" ? 0 : 1];
    if (sameProfile(p, ref)) return kOk;
    ref = std::move(p);
    noiseGeneration_++;
    return kOk;
  }
  if (w[0] == "world") {
    if (w.size() >= 2 && w[1] == "seed") {
      if (w.size() < 3 || w[2].empty() || w[2].size() > 19 ||
          w[2].find_first_not_of("0123456789") != std::string_view::npos)
        return bad(w, 2, "a decimal seed of at most 19 digits");
      if (w.size() != 3) return bad(w, 3, "the end of the line");
      c.seed = std::strtoull(std::string(w[2]).c_str(), nullptr, 10);
      noiseGeneration_++;
      for (ChannelRun& r : runs_) r = ChannelRun{};
      return kOk;
    }
    if (w.size() >= 2 && w[1] == "reset") {
      if (w.size() != 2) return bad(w, 2, "the end of the line");
      config_ = Config{};
      noiseGeneration_++;
      tables_.clear();
      for (ChannelRun& r : runs_) r = ChannelRun{};
      return kOk;
    }
    if (w.size() >= 2 && w[1] == "state") return bad(w, 2, "the end of the line");
    return bad(w, 1, "seed, reset or state");
  }
  return bad(w, 0, "dut, ref or world");
}

World& world() {
  static World* w = new World();  // lives as long as the process: threads may still call in at exit
  return *w;
}

// The pin follows every change; concurrent refreshes end with the newest
// level (each one checks, after it set the pin, that no newer one started).
std::atomic<uint32_t> pinRequests{0};  // 32 bits: lock-free on the target
std::atomic<bool> installed{false};

void refreshPin() {
  if (!installed.load()) return;
  uint32_t seen = ++pinRequests;
  for (;;) {
    sim_tqko_set_pin(SimTqkoPin::PB31, world().pinLevel());
    const uint32_t now = pinRequests.load();
    if (now == seen) return;
    seen = now;
  }
}

void onInstrumentChange(void*) { refreshPin(); }

void adcSource(void*, const SimAdcBlock& block, int16_t* samples) { world().fill(block, samples); }

int loadFile(std::string* refusal) {
  TqPath path(kConfFile);
  if (!path.ok()) return 0;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return 0;
  char line[4096];
  int number = 0;
  int bad = 0;
  while (std::fgets(line, sizeof line, f)) {
    ++number;
    std::string_view l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    const size_t first = l.find_first_not_of(" \t");
    if (first == std::string_view::npos || l[first] == '#') continue;
    const std::string reply = sim_world_request(l);
    if (reply.compare(0, 2, "ok") != 0) {
      bad = number;
      if (refusal) {
        // "error request: 'x' not taken, ..." reads as "line N: 'x' not taken, ..."
        const size_t colon = reply.find(": ");
        char head[64];
        std::snprintf(head, sizeof head, "line %d: ", number);
        *refusal = head + reply.substr(colon == std::string::npos ? 0 : colon + 2) + " (the line: " +
                   std::string(l.substr(first)) + ")";
      }
      break;
    }
  }
  std::fclose(f);
  return bad;
}

}  // namespace

int sim_world_install(std::string* refusal) {
  world().reset();
  sim_adc_set_source(adcSource, nullptr);
  sim_instrument_set_observer(onInstrumentChange, nullptr);
  installed.store(true);
  const int bad = loadFile(refusal);
  refreshPin();
  return bad;
}

void sim_world_uninstall() {
  installed.store(false);
  sim_instrument_set_observer(nullptr, nullptr);
  sim_adc_set_source(nullptr, nullptr);
}

void sim_world_reset() {
  world().reset();
  refreshPin();
}

std::string sim_world_request(std::string_view request) {
  if (!request.empty() && request.back() == '\r') request.remove_suffix(1);
  std::string reply = world().request(request);
  refreshPin();
  return reply;
}

void sim_world_fill(const SimAdcBlock& block, int16_t* samples) { world().fill(block, samples); }

void sim_world_phase(SimWorldSource source, double rateHz, uint64_t firstFrame, std::span<float> out) {
  world().phase(source, rateHz, firstFrame, out);
}

double sim_world_profile_level(std::span<const SimNoisePoint> points, double offsetHz) {
  return level(Profile(points.begin(), points.end()), offsetHz);
}

bool sim_world_locked(int channel) { return channel >= 0 && channel < 2 && world().locked(channel); }

void sim_world_set_table_seconds(double seconds) { world().setTableSeconds(seconds); }
