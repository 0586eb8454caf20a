// Locking the two reference loops and the settling test, against a fake pair
// of boards that does not lock at once: each board has a pull (how far its
// loop is from capture, in beat steps of 1 kHz) that its lock-helper voltage
// shrinks or grows by one per capture; a board with no pull left shows a
// quiet phase detector, otherwise a beat of 1 kHz per step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_data.h"
#include "measurement/pn_measure_sequence.h"
#include "measurement/pn_measure_stats.h"
#include "tests/support/hook_slots.h"

namespace {

DeviceRecord* const kDevice = nullptr;
constexpr uint32_t kFs = 64000;      // a pull of p shows a beat period of 64 / p samples: p kHz
constexpr double kSensitivity = 10000.0;  // Hz/V: automatic bandwidth sqrt(s) = 100 Hz
constexpr double kKphi = 40960.0;         // counts/rad: 1.0 V/rad, helper voltages 3.5 / 1.5 V
constexpr int32_t kBuffer = 1 << 16;
constexpr char kRev2A[] = "220-223300210-0001";  // c[6] '3'
constexpr char kRevOther[] = "220-222300210-0007";

enum class Op { Mode, Resistor, Helper, LoopC };
struct Event {
  int32_t board;
  Op op;
  double a, b;
};

struct Board {
  int32_t pull = 0;
  bool wantsHigh = true;  // the helper voltage that pulls the loop in
  bool frozen = false;    // the pull never changes
  double helper = 0.0;
  int32_t tuneReads = 0;
};

struct Fake {
  Board board[2];
  int32_t selected = 0;
  int32_t captures = 0;
  bool noSamples = false;
  uint32_t samples = 0;
  std::function<double(int32_t board, const Board&)> tune = [](int32_t, const Board&) { return 7.0; };
  // Overrides the boards' waveforms when set (channel A, channel B, n).
  std::function<void(uint16_t*, uint16_t*, int32_t)> fill;
  std::vector<Event> log;
  std::vector<double> bandwidths;  // configPN's loop bandwidth at each attempt
  uint16_t a[kBuffer], b[kBuffer];
} fake;

bool high(double helper) { return helper > 2.5; }

void step(Board& x) {
  if (x.frozen || x.helper == 0.0) return;
  x.pull += high(x.helper) == x.wantsHigh ? -1 : 1;
  if (x.pull > 8) x.pull = 8;
}

void waveform(const Board& x, uint16_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    out[i] = x.pull <= 0 ? static_cast<uint16_t>(32768 + (i % 7) * 30)
                         : static_cast<uint16_t>(32768 + 20000 * std::sin(2 * M_PI * i * x.pull / 64.0));
  }
}

int32_t capture(DeviceRecord*, uint32_t) {
  ++fake.captures;
  step(fake.board[0]);
  step(fake.board[1]);
  const int32_t n = static_cast<int32_t>(fake.samples < kBuffer ? fake.samples : kBuffer);
  if (fake.fill) {
    fake.fill(fake.a, fake.b, n);
  } else {
    waveform(fake.board[0], fake.a, n);
    waveform(fake.board[1], fake.b, n);
  }
  return 0;
}

int32_t fbuffer(DeviceRecord*, uint32_t channel, uint32_t, uint16_t** out) {
  *out = fake.noSamples ? nullptr : channel == 0 ? fake.a : fake.b;
  return fake.noSamples ? 0 : static_cast<int32_t>(fake.samples * 2);
}

void record(Op op, double a, double b = 0.0) { fake.log.push_back({fake.selected, op, a, b}); }

class Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.board[0] = fake.board[1] = Board{};
    fake.selected = fake.captures = 0;
    fake.noSamples = false;
    fake.tune = [](int32_t, const Board&) { return 7.0; };
    fake.fill = nullptr;
    fake.log.clear();
    fake.bandwidths.clear();
    slots_.set(Device_selectPhaseNoiseAlgBoardA, +[](DeviceRecord*) {
      fake.selected = 0;
      return 0;
    });
    slots_.set(Device_selectPhaseNoiseAlgBoardB, +[](DeviceRecord*) {
      fake.selected = 1;
      return 0;
    });
    slots_.set(Device_getIsTuneVoltage, +[](DeviceRecord*) {
      Board& x = fake.board[fake.selected];
      const double v = fake.tune(fake.selected, x);
      ++x.tuneReads;
      return v;
    });
    slots_.set(Device_getFmSensitivity, +[](DeviceRecord*) { return kSensitivity; });
    slots_.set(Device_getBaseSampleFrequency, +[](DeviceRecord*) { return kFs; });
    slots_.set(Device_setLnaGain, +[](DeviceRecord*, uint32_t) { return 0; });
    slots_.set(Device_selectPnLoopMode, +[](DeviceRecord*, uint32_t mode) {
      record(Op::Mode, mode);
      return 0;
    });
    slots_.set(Device_setResistance, +[](DeviceRecord*, uint32_t number, uint32_t ohms) {
      record(Op::Resistor, number, ohms);
      return 0;
    });
    slots_.set(Device_setLockhelperVoltage, +[](DeviceRecord*, float volts) {
      fake.board[fake.selected].helper = volts;
      record(Op::Helper, volts);
      return 0;
    });
    slots_.set(Device_selectLoopC, +[](DeviceRecord*, uint32_t index) {
      if (fake.selected == 0) fake.bandwidths.push_back(config_load(configPN.loopBandwidth));
      record(Op::LoopC, index);
      return 0;
    });
    slots_.set(Device_setPhaseNoiseSamples, +[](DeviceRecord*, uint32_t n) {
      fake.samples = n;
      return 0;
    });
    slots_.set(Device_getPhaseNoiseSamples, +[](DeviceRecord*) { return fake.samples; });
    slots_.set(Device_getPhaseNoiseDivider, +[](DeviceRecord*) { return 1u; });
    slots_.set(Device_getFilteredSamples, capture);
    slots_.set(Device_getPhaseNoiseFbuffer, fbuffer);
    config_reset(kDevice);
    {
      std::lock_guard<std::mutex> lock(configLock);
      configPN.reference = 0;
      configPN.frequency = 1e9;
      meas_data.kphiA = meas_data.kphiB = kKphi;
    }
    meas_data.captureSamples = 4096;
    meas_data.captureDivider = 1;
    meas_data.captureChannels = 2;
  }
  void TearDown() override { device_config_testSetSN(nullptr); }

  int32_t run(bool rev2A, bool direct) {
    device_config_testSetSN(rev2A ? kRev2A : kRevOther);
    PnConfigRecord c;
    {
      std::lock_guard<std::mutex> lock(configLock);
      c = configPN;
    }
    if (direct) {
      lock2A(kDevice, c);
    } else {
      lock(kDevice, c);
    }
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    return meas_data.locked;
  }

  static std::vector<double> writes(int32_t board, Op op, double a = -1.0) {
    std::vector<double> out;
    for (const Event& e : fake.log)
      if (e.board == board && e.op == op && (a < 0.0 || e.a == a)) out.push_back(op == Op::Resistor ? e.b : e.a);
    return out;
  }

  dfwtest::HookSlots slots_;
};

// The resistor 3 a first attempt starts with: R1 of channel A / 10 (1000
// ohms for R1 up to 10 kohm), R1 from the loop design at the automatic
// bandwidth.
double firstR3() {
  LoopParamsRecord a{}, b{};
  double bw = 0.0;
  const double k = pn_measure_loopGain(kSensitivity, kKphi);
  EXPECT_EQ(pn_measure_loopValues({k, k, kSensitivity, -1.0, false, 1e9}, &a, &b, &bw), 0);
  return a.r1 > 10000.0 ? a.r1 / 10.0 : 1000.0;
}

// The attempts' bandwidths: the automatic one, then x4 (x2 on 2A) while
// below 1000 Hz (3000 Hz on 2A). At these values the loop design keeps the
// bandwidth asked for, so configPN shows exactly the requested ones.
std::vector<double> attemptBandwidths(bool rev2A, int32_t attempts) {
  std::vector<double> out;
  double bw = std::sqrt(kSensitivity);
  for (int32_t i = 0; i < attempts; ++i, bw *= rev2A ? 2.0 : 4.0) out.push_back(bw);
  return out;
}

TEST_F(Lock, OutcomesAndAttempts) {
  enum Tune { InWindow, AboveForA, BelowForA };
  struct Row {
    const char* name;
    bool rev2A;
    bool direct;  // lock2A called itself, else through lock
    int32_t pullA, pullB;
    bool wantsHighA, wantsHighB;
    Tune tune;
    bool noSamples;
    int32_t locked;
    int32_t attempts;
  };
  const Row rows[] = {
      {"2A: both locked at the first check: returns at once", true, false, 0, 0, true, true, InWindow, false, 1, 1},
      {"both locked at the first check: still one iteration", false, false, 0, 0, true, true, InWindow, false, 1, 1},
      {"pulled in after the helper of B is switched", false, false, 3, 3, true, false, InWindow, false, 1, 1},
      {"2A: pulled in by the high helper", true, true, 3, 2, true, true, InWindow, false, 1, 1},
      {"no samples count as locked", true, true, 5, 5, true, true, InWindow, true, 1, 1},
      // A's tune voltage stays out of its window: never done; the attempts
      // widen the loop until the bandwidth limit.
      {"tune A above 14.5 V: x4 up to 1000 Hz", false, false, 0, 0, true, true, AboveForA, false, 0, 2},
      {"tune A below 0.4 V: x4 up to 1000 Hz", false, false, 0, 0, true, true, BelowForA, false, 0, 2},
      {"2A: tune A above 14.5 V: x2 up to 3000 Hz", true, true, 0, 0, true, true, AboveForA, false, 0, 5},
      {"2A through lock: tune A below 0.4 V", true, false, 0, 0, true, true, BelowForA, false, 0, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    fake.board[0].pull = r.pullA;
    fake.board[1].pull = r.pullB;
    fake.board[0].wantsHigh = r.wantsHighA;
    fake.board[1].wantsHigh = r.wantsHighB;
    fake.noSamples = r.noSamples;
    const double tuneA = r.tune == AboveForA ? 15.0 : r.tune == BelowForA ? 0.2 : 7.0;
    fake.tune = [tuneA](int32_t board, const Board&) { return board == 0 ? tuneA : 7.0; };
    EXPECT_EQ(run(r.rev2A, r.direct), r.locked);
    const std::vector<double> want = attemptBandwidths(r.rev2A, r.attempts);
    ASSERT_EQ(fake.bandwidths.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(fake.bandwidths[i], want[i], 1e-6 * want[i]) << i;
    if (r.rev2A && r.pullA == 0 && r.pullB == 0 && r.locked) {
      // Locked at once: no helper voltage beyond the attempt's 0 V.
      EXPECT_EQ(writes(0, Op::Helper), std::vector<double>{0.0});
      EXPECT_EQ(fake.captures, 1);
    }
    if (!r.rev2A && r.pullA == 0 && r.pullB == 0 && r.locked) {
      EXPECT_EQ(writes(0, Op::Helper), (std::vector<double>{0.0, 3.5})) << "the loop ran";
    }
    TearDown();
  }
}

// B's beat grows under the high helper: B switches to the low one, A keeps
// the high one; both lock.
TEST_F(Lock, HelperFollowsTheBeat) {
  fake.board[0].pull = fake.board[1].pull = 3;
  fake.board[1].wantsHigh = false;
  ASSERT_EQ(run(false, false), 1);
  EXPECT_EQ(writes(0, Op::Helper), (std::vector<double>{0.0, 3.5}));
  EXPECT_EQ(writes(1, Op::Helper), (std::vector<double>{0.0, 3.5, 1.5}));
}

// A tune voltage outside the window with the other helper voltage on: R3
// grows by 1.3 and the helper swaps, once per iteration while it stays
// outside; both variants, within the first attempt.
TEST_F(Lock, TuneCorrectionRaisesR3) {
  for (bool rev2A : {false, true}) {
    SCOPED_TRACE(rev2A ? "2A" : "other");
    SetUp();
    fake.board[0].frozen = fake.board[1].frozen = true;  // both quiet: no beat
    // High helper: the tune falls below the window; low: above.
    fake.tune = [](int32_t board, const Board& x) { return board != 0 ? 7.0 : high(x.helper) ? 0.2 : 15.0; };
    EXPECT_EQ(run(rev2A, rev2A), 0);
    const double r3 = firstR3();
    const std::vector<double> r3Writes = writes(0, Op::Resistor, 3);
    ASSERT_GE(r3Writes.size(), 11u);
    for (int32_t i = 0; i <= 10; ++i) EXPECT_NEAR(r3Writes[i], std::trunc(r3 * std::pow(1.3, i)), 1.0) << i;
    const std::vector<double> helpers = writes(0, Op::Helper);
    ASSERT_GE(helpers.size(), 12u);
    for (int32_t i = 2; i < 12; ++i) EXPECT_EQ(helpers[i], i % 2 == 0 ? 1.5 : 3.5) << i;
    EXPECT_EQ(writes(1, Op::Resistor, 3).front(), std::trunc(r3));
    TearDown();
  }
}

// Both loops pass the precise test, then A's tune leaves its window at the
// re-reading: B is done by its own tune and is not reopened or tested
// again; A goes on alone.
TEST_F(Lock, BIsDoneByItsOwnTuneWhenALeavesItsWindow) {
  fake.board[0].frozen = fake.board[1].frozen = true;
  // A's reads: start, attempt set-up, first iteration: in the window; the
  // re-reading after the precise test and every later one: below it.
  fake.tune = [](int32_t board, const Board& x) { return board != 0 || x.tuneReads < 3 ? 7.0 : 0.2; };
  EXPECT_EQ(run(false, false), 0);
  // B in mode 3: at each attempt's set-up (2 attempts) and at the first
  // precise test only; never in mode 4.
  EXPECT_EQ(writes(1, Op::Mode, 3).size(), 3u);
  EXPECT_TRUE(writes(1, Op::Mode, 4).empty());
  EXPECT_GT(writes(0, Op::Mode, 4).size(), 10u);
}

// Settling: channel A within +-0.64 V (exclusive) at one of up to 10
// captures of 2048 samples.
TEST_F(Lock, WaitUntilSteady) {
  const uint16_t lo = static_cast<uint16_t>(volt2adc(-0.64)), hi = static_cast<uint16_t>(volt2adc(0.64));
  struct Row {
    const char* name;
    uint16_t minA, maxA;
    int32_t quietFrom;  // capture (1-based) from which A stays inside; 0 never
    bool noSamples;
    int32_t steady, captures;
  };
  const Row rows[] = {
      {"inside at once", static_cast<uint16_t>(lo + 1), static_cast<uint16_t>(hi - 1), 1, false, 1, 1},
      {"inside from the fourth capture", lo, hi, 4, false, 1, 4},
      {"maximum at 0.64 V: gives up after 10", static_cast<uint16_t>(lo + 1), hi, 0, false, 0, 10},
      {"minimum at -0.64 V: gives up after 10", lo, static_cast<uint16_t>(hi - 1), 0, false, 0, 10},
      {"no samples: gives up after 10", lo, hi, 1, true, 0, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    fake.noSamples = r.noSamples;
    static Row current;
    current = r;
    fake.fill = [](uint16_t* a, uint16_t* b, int32_t n) {
      const bool quiet = current.quietFrom != 0 && fake.captures >= current.quietFrom;
      for (int32_t i = 0; i < n; ++i) {
        a[i] = quiet ? 32768 : i % 2 == 0 ? current.minA : current.maxA;
        b[i] = 32768;
      }
      if (quiet && n > 1) a[0] = static_cast<uint16_t>(volt2adc(-0.64) + 1), a[1] = static_cast<uint16_t>(volt2adc(0.64) - 1);
    };
    EXPECT_EQ(waitUntilSteady(kDevice), r.steady);
    EXPECT_EQ(fake.captures, r.captures);
    EXPECT_EQ(fake.samples, 2048u);
    TearDown();
  }
}

// Extremes of a capture, per channel.
TEST_F(Lock, PeakToPeak) {
  fake.fill = [](uint16_t* a, uint16_t* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) a[i] = static_cast<uint16_t>(1000 + i % 50), b[i] = static_cast<uint16_t>(2000 + i % 9);
  };
  int32_t minA = -1, maxA = -1, minB = -1, maxB = -1;
  EXPECT_EQ(getP2PValue(kDevice, &minA, &maxA, &minB, &maxB, 256, 4, 2, false), 49);
  EXPECT_EQ(minA, 1000);
  EXPECT_EQ(maxA, 1049);
  EXPECT_EQ(minB, 2000);
  EXPECT_EQ(maxB, 2008);
  EXPECT_EQ(getP2PValue(kDevice, &minA, &maxA, &minB, &maxB, 256, 4, 1, false), 49);
  EXPECT_EQ(minB, 0);
  EXPECT_EQ(maxB, 0);
  fake.noSamples = true;
  EXPECT_EQ(getP2PValue(kDevice, nullptr, nullptr, nullptr, nullptr, 256, 4, 2, false), 0);
}

// The gain search: from the highest gain of the board's list down until
// channel A stays within +-0.64 V; the stored IF gain when the automatic IF
// gain is off.
TEST_F(Lock, AdjustGain) {
  static std::vector<uint32_t> gains;
  gains.clear();
  slots_.set(Device_getLnaGainList, +[](DeviceRecord*, char* out, uint32_t room) {
    std::snprintf(out, room, "0,6,12,18,24");
    return 0;
  });
  slots_.set(Device_setLnaGain, +[](DeviceRecord*, uint32_t dB) {
    if (fake.selected == 0) gains.push_back(dB);
    return 0;
  });
  // Swing in volts proportional to the gain: 0.05 V per dB peak.
  fake.fill = [](uint16_t* a, uint16_t* b, int32_t n) {
    const double peak = 0.05 * (gains.empty() ? 0 : gains.back());
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t code = volt2adc(i % 2 == 0 ? -peak : peak);
      a[i] = static_cast<uint16_t>(code < 65535u ? code : 65535u);
      b[i] = 32768;
    }
  };
  config_store(meas_data.ifGain, 14.0);
  {
    std::lock_guard<std::mutex> lock(configLock);
    configPN.detectIFgain = 1;
    configPN.redoIFgain = CONFIG_REDO_ALWAYS;
  }
  EXPECT_EQ(adjustGain(kDevice), 0);
  // 24 dB: 1.2 V; 18 dB: 0.9 V; 12 dB: 0.6 V, inside.
  EXPECT_EQ(gains, (std::vector<uint32_t>{24, 18, 12}));
  {
    std::lock_guard<std::mutex> lock(configLock);
    configPN.detectIFgain = 0;
    configPN.redoIFgain = CONFIG_REDO_NEVER;
  }
  gains.clear();
  EXPECT_EQ(adjustGain(kDevice), 0);
  EXPECT_EQ(gains, std::vector<uint32_t>{14});
}

}  // namespace
