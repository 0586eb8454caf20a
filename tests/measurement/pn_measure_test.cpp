// The measurement engine: start, stop, waits, preliminary results and result
// blocks, with the board operations replaced by a small fake instrument (the
// board operations are registered by no board of this system).
#include "measurement/pn_measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "frame/tqstop.h"
#include "frame/tqstuff_plot.h"
#include "measurement/pn_measure_sequence.h"
#include "measurement/pn_measure_stats.h"
#include "tests/support/debug_output.h"
#include "tests/support/hook_slots.h"

namespace {

DeviceRecord* const kDevice = nullptr;

// ---- the fake instrument ----

// Loop mode 3 locks the loops: the phase detector then shows a small noise;
// otherwise a beat of kBeatPeriod samples swinging over most of the range.
constexpr int32_t kBeatPeriod = 64;
constexpr uint32_t kFs = 128000000;
constexpr uint32_t kMaxDivider = 64;  // the fake sampler clamps larger ones
constexpr int32_t kBuffer = 1 << 16;
constexpr int32_t kBins = 1024;

struct Fake {
  std::mutex m;
  std::condition_variable cv;
  int32_t released = 0;  // averaging captures allowed
  int32_t captured = 0;
  bool gated = false;
  bool ignoreStop = false;  // a capture that does not see the stop request
  bool waiting = false;     // a gated capture waits
  bool locked = false;
  bool nullSpectrum = false;
  uint32_t samples = 0;
  uint32_t divider = 1;
  uint16_t a[kBuffer];
  uint16_t b[kBuffer];
  float spectrum[2 * kBins];
} fake;

void fillCapture(uint16_t* x) {
  for (int32_t i = 0; i < kBuffer; ++i) {
    if (static_cast<uint32_t>(i) >= fake.samples) {
      // Stale samples beyond the valid count: reading them breaks the lock test.
      x[i] = (i & 1) != 0 ? 0 : 65535;
    } else if (fake.locked) {
      x[i] = static_cast<uint16_t>(32768 + (i % 7) * 30);
    } else {
      x[i] = static_cast<uint16_t>(32768 + 20000 * std::sin(2 * M_PI * i / kBeatPeriod));
    }
  }
}

int32_t fakeFbuffer(DeviceRecord*, uint32_t channel, uint32_t, uint16_t** out) {
  uint16_t* x = channel == 0 ? fake.a : fake.b;
  fillCapture(x);
  *out = x;
  return kBuffer * 2;  // the whole buffer: more than the valid count
}

int32_t fakeCapture(DeviceRecord*) {
  std::unique_lock<std::mutex> lock(fake.m);
  if (fake.gated) {
    // Bounded: a stop request also ends the wait.
    fake.waiting = true;
    fake.cv.notify_all();
    for (int32_t i = 0; i < 20000 && fake.released <= fake.captured && (fake.ignoreStop || (meas_data.stopRequest.load() == 0 && tqstop_requested() == 0)); ++i) {
      fake.cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  ++fake.captured;
  fake.cv.notify_all();
  return 0;
}

int32_t fakeFdBuffer(DeviceRecord*, uint32_t, float** out) {
  *out = fake.nullSpectrum ? nullptr : fake.spectrum;
  return 8 * kBins;
}

struct FakeInstrument {
  dfwtest::HookSlots slots;
  FakeInstrument() {
    {
      std::lock_guard<std::mutex> lock(fake.m);
      fake.released = fake.captured = 0;
      fake.gated = fake.locked = fake.nullSpectrum = fake.ignoreStop = fake.waiting = false;
      fake.divider = 1;
    }
    for (int32_t i = 0; i < kBins; ++i) fake.spectrum[2 * i] = 1e-6f, fake.spectrum[2 * i + 1] = 0.0f;
    slots.set(Device_getPhaseNoiseDUTFrequency, +[](DeviceRecord*, double) { return 1e9; });
    slots.set(Device_getBaseSampleFrequency, +[](DeviceRecord*) { return kFs; });
    slots.set(Device_getPrescaler, +[](DeviceRecord*) { return 1u; });
    slots.set(Device_getIsTuneVoltage, +[](DeviceRecord*) { return 7.0; });
    slots.set(Device_selectPnLoopMode, +[](DeviceRecord*, uint32_t mode) {
      fake.locked = mode == 3;
      return 0;
    });
    slots.set(Device_setPhaseNoiseSamples, +[](DeviceRecord*, uint32_t n) {
      fake.samples = n < static_cast<uint32_t>(kBuffer) ? n : kBuffer;
      return 0;
    });
    slots.set(Device_getPhaseNoiseSamples, +[](DeviceRecord*) { return fake.samples; });
    slots.set(Device_setPhaseNoiseDivider, +[](DeviceRecord*, uint32_t d) {
      fake.divider = d < kMaxDivider ? d : kMaxDivider;
      return 0;
    });
    slots.set(Device_getPhaseNoiseDivider, +[](DeviceRecord*) { return fake.divider; });
    slots.set(Device_getPhaseNoiseFbuffer, fakeFbuffer);
    slots.set(Device_capturePhaseNoiseFdSamples, fakeCapture);
    slots.set(Device_getPhaseNoiseFdBuffer, fakeFdBuffer);
    config_reset(kDevice);
    configPN.iterations = 2;
    configPN.pointsPerDecade = 10;
  }
  ~FakeInstrument() {
    pn_measure_stopMeasurement(kDevice);
    pn_measure_waitForMeasurement(kDevice, 1, 0);
  }
  void gate() {
    std::lock_guard<std::mutex> lock(fake.m);
    fake.gated = true;
  }
  void release(int32_t n) {
    std::lock_guard<std::mutex> lock(fake.m);
    fake.released += n;
    fake.cv.notify_all();
  }
};

class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerAutomeasureFunctions();
    ASSERT_EQ(startMeasurementThread(kDevice), 0);
  }
};

std::vector<float> block(int32_t (*get)(DeviceRecord*, float*, uint32_t), int32_t* bytes) {
  std::vector<float> out(PN_POINTS_MAX);
  *bytes = get(kDevice, out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

bool allFinite(const std::vector<float>& v, int32_t bytes) {
  for (int32_t i = 0; i < bytes / 4; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// Polls (bounded) until the run has taken the preliminary trigger.
bool triggerSet() {
  for (int32_t i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> lock(meas_data.dataLock);
      if (meas_data.preliminaryTrigger != 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// ---- idle ----

TEST_F(Engine, IdleStopAndWaitAnswerAtOnceAndTheStoredCodeOnce) {
  FakeInstrument instrument;
  EXPECT_EQ(Device_abort(kDevice), 0);
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    meas_data.errorCode = ATE_ERROR_LOCK_FAILED;
  }
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), ATE_ERROR_LOCK_FAILED);
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), 0);
  EXPECT_EQ(Automeasure_timedWaitForMeasurement(kDevice, 1, 0, 5), 0);
}

// Without the board operations (no unit of this system registers them) the
// counter finds nothing and the run ends with "no signal".
TEST_F(Engine, WithoutBoardOperationsARunFailsWithNoSignal) {
  config_reset(kDevice);
  EXPECT_EQ(Device_initImmediate(kDevice), 0);
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), ATE_ERROR_NO_SIGNAL_DETECTED);
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), 0);
  EXPECT_EQ(pn_measure_measureDutFrequency(kDevice), nullptr);
  EXPECT_EQ(Automeasure_getPreparePnMeasStatus(kDevice), -1);
}

// ---- complete runs ----

TEST_F(Engine, ARunPublishesAFiniteTraceOf4nBytes) {
  FakeInstrument instrument;
  EXPECT_EQ(Device_initImmediate(kDevice), 0);
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), 0);
  const int32_t n = config_pointCount(configPN.pointsPerDecade, meas_data.stages.stages);
  int32_t bytes = 0;
  const std::vector<float> trace = block(Automeasure_getPnSpectrumData, &bytes);
  EXPECT_EQ(bytes, 4 * n);
  EXPECT_TRUE(allFinite(trace, bytes));
  const std::vector<float> offsets = block(Automeasure_getPnSpectrumFreq, &bytes);
  EXPECT_EQ(bytes, 4 * n);
  EXPECT_FLOAT_EQ(offsets[0], 10.0f);
  EXPECT_NEAR(offsets[n - 1], 5e7, 5.0);
  EXPECT_EQ(Automeasure_getPreliminaryAverageCount(kDevice), 2);
  EXPECT_EQ(Automeasure_getPreparePnMeasStatus(kDevice), 0);  // locked
  EXPECT_EQ(block(Automeasure_getSpurData, &bytes).size(), static_cast<size_t>(PN_POINTS_MAX));
  EXPECT_EQ(bytes % 4, 0);
  const tq_freq* f = pn_measure_measureDutFrequency(kDevice);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(static_cast<double>(f->integer), std::trunc(configPN.frequency));
  // A block never exceeds the room it is given.
  float two[2];
  EXPECT_EQ(Automeasure_getPnSpectrumData(kDevice, two, 2), 8);
}

// The largest point count the settings allow, with spur detection; stage
// spectra that do not arrive give the floor, never inf or NaN.
TEST_F(Engine, LargestTraceAndMissingSpectraStayInBoundsAndFinite) {
  for (const bool missing : {false, true}) {
    FakeInstrument instrument;
    fake.nullSpectrum = missing;
    ASSERT_EQ(config_setPointsPerDecade(kDevice, 500), 0);
    ASSERT_EQ(config_setOffsetMin(kDevice, 1.0), 0);
    ASSERT_EQ(meas_data.stages.stages, 8);
    EXPECT_EQ(Device_initImmediate(kDevice), 0);
    EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), 0);
    int32_t bytes = 0;
    const std::vector<float> trace = block(Automeasure_getPnSpectrumData, &bytes);
    EXPECT_EQ(bytes, 4 * PN_POINTS_MAX);
    EXPECT_TRUE(allFinite(trace, bytes));
    if (missing) {
      EXPECT_EQ(trace[0], PN_TRACE_FLOOR_DBC);
    }
  }
}

// A zero kphi (no beat seen) is "no valid beat", never a trace of log10(0).
TEST_F(Engine, NoBeatFailsTheRunWithoutATrace) {
  FakeInstrument instrument;
  instrument.slots.set(Device_getPhaseNoiseFbuffer, +[](DeviceRecord*, uint32_t channel, uint32_t, uint16_t** out) {
    uint16_t* x = channel == 0 ? fake.a : fake.b;
    for (int32_t i = 0; i < kBuffer; ++i) x[i] = 32768;
    *out = x;
    return kBuffer * 2;
  });
  EXPECT_EQ(Device_initImmediate(kDevice), 0);
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), ATE_ERROR_NO_VALID_BEAT_DETECTED);
  EXPECT_EQ(meas_data.kphiA, 0.0);
}

// ---- during a run ----

TEST_F(Engine, PreliminaryResultTimeoutAndStopDuringARun) {
  FakeInstrument instrument;
  instrument.gate();
  configPN.iterations = 5;
  EXPECT_EQ(Device_initImmediate(kDevice), 0);
  // Started before INIT returned: a second INIT is ignored, a short wait
  // times out and leaves the run going.
  EXPECT_EQ(Device_initImmediate(kDevice), 0);
  EXPECT_EQ(Automeasure_timedWaitForMeasurement(kDevice, 1, 0, 1), ATE_ERROR_TIMEOUT);
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    EXPECT_EQ(meas_data.running, 1);
  }
  int32_t waited = -1;
  std::thread waiter([&] { waited = Automeasure_waitForMeasurement(kDevice, 0, 1); });
  ASSERT_TRUE(triggerSet());
  instrument.release(1);
  waiter.join();
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(Automeasure_getPreliminaryAverageCount(kDevice), 1);
  int32_t bytes = 0;
  const std::vector<float> trace = block(Automeasure_getPnSpectrumData, &bytes);
  EXPECT_GT(bytes, 0);
  EXPECT_TRUE(allFinite(trace, bytes));
  // ABORt returns after the run ended; the preliminary result stays.
  EXPECT_EQ(Device_abort(kDevice), 0);
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    EXPECT_EQ(meas_data.running, 0);
    EXPECT_EQ(meas_data.stopRequest.load(), 0);
  }
  EXPECT_EQ(Automeasure_getPreliminaryAverageCount(kDevice), 1);
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), SCPI_ERROR_DATA_STALE);
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), 0);
  EXPECT_LE(fake.captured, 2);  // one run only
}

// A run keeps the settings it started with: a trace range or density set
// after INIT applies to the next run.
TEST_F(Engine, ARunWorksOnTheSettingsOfItsStart) {
  FakeInstrument instrument;
  const int32_t n = config_pointCount(configPN.pointsPerDecade, meas_data.stages.stages);
  ASSERT_EQ(Device_initImmediate(kDevice), 0);
  ASSERT_EQ(config_setPointsPerDecade(kDevice, 500), 0);
  ASSERT_EQ(config_setOffsetMin(kDevice, 1.0), 0);
  ASSERT_EQ(config_setOffsetMax(kDevice, 1e6), 0);
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), 0);
  int32_t bytes = 0;
  const std::vector<float> offsets = block(Automeasure_getPnSpectrumFreq, &bytes);
  ASSERT_EQ(bytes, 4 * n);
  EXPECT_FLOAT_EQ(offsets[0], 10.0f);
  EXPECT_NEAR(offsets[n - 1], 5e7, 5.0);
}

// *RST's configuration reset stops the run before it touches the records.
TEST_F(Engine, ConfigurationResetStopsARun) {
  FakeInstrument instrument;
  instrument.gate();
  EXPECT_EQ(Device_initImmediate(kDevice), 0);
  EXPECT_EQ(Automeasure_config_reset(kDevice), 0);
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  EXPECT_EQ(meas_data.running, 0);
}

// The stop is made under the device access lock, so it never waits without
// end: a run stuck in a board call is left its stop request, the reset
// answers the error and keeps the settings, and the run ends at its check.
TEST_F(Engine, StopOfARunThatDoesNotEndIsBounded) {
  FakeInstrument instrument;
  instrument.gate();
  {
    std::lock_guard<std::mutex> lock(fake.m);
    fake.ignoreStop = true;
  }
  configPN.iterations = 5;
  pn_measure_setStopWaitMs(50);
  EXPECT_EQ(Device_initImmediate(kDevice), 0);
  {
    std::unique_lock<std::mutex> lock(fake.m);
    ASSERT_TRUE(fake.cv.wait_for(lock, std::chrono::seconds(10), [] { return fake.waiting; }));
  }
  EXPECT_EQ(Automeasure_config_reset(kDevice), SCPI_ERROR_EXECUTION);
  EXPECT_EQ(configPN.iterations, 5);  // not reset
  {
    std::lock_guard<std::mutex> lock(fake.m);
    fake.ignoreStop = false;
    fake.cv.notify_all();
  }
  pn_measure_setStopWaitMs(20000);
  EXPECT_EQ(Device_abort(kDevice), 0);
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  EXPECT_EQ(meas_data.running, 0);
}

// A thread whose creation failed: INIT refuses and marks nothing, so no
// wait is left waiting for a run that never ends.
TEST_F(Engine, StartWithoutTheThreadRefusesAndMarksNothing) {
  pn_measure_setThreadStarted(0);
  EXPECT_EQ(Device_initImmediate(kDevice), SCPI_ERROR_EXECUTION);
  pn_measure_setThreadStarted(1);
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    EXPECT_EQ(meas_data.running, 0);
  }
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), 0);
}

// The stop request a transport raises while the device access lock is held
// elsewhere ends the run at its capture; the next wait reports it once.
TEST_F(Engine, AStopRequestFromAnotherThreadEndsTheRun) {
  FakeInstrument instrument;
  instrument.gate();
  configPN.iterations = 5;
  EXPECT_EQ(Device_initImmediate(kDevice), 0);
  {
    std::unique_lock<std::mutex> lock(fake.m);
    ASSERT_TRUE(fake.cv.wait_for(lock, std::chrono::seconds(10), [] { return fake.waiting; }));
  }
  tqstop_request();
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), SCPI_ERROR_DATA_STALE);
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), 0);
  EXPECT_LE(fake.captured, 2);
  EXPECT_EQ(tqstop_requested(), 0);
}

// ---- pieces ----

TEST(PnMeasureSpot, InterpolatesInsideAndRefusesOutside) {
  const float offsets[] = {10.0f, 100.0f, 1000.0f};
  const float trace[] = {-100.0f, -120.0f, -140.0f};
  struct Row {
    int32_t n;
    double spot;
    double expected;
  } rows[] = {
      {3, 55.0, -110.0}, {3, 10.0, -100.0}, {3, 1000.0, -140.0}, {3, 550.0, -130.0},
      {3, 9.9, -1.0},    {3, 1000.1, -1.0}, {0, 10.0, -1.0},     {1, 10.0, 0.0},
  };
  for (const Row& r : rows) EXPECT_NEAR(pn_measure_spotValue(offsets, trace, r.n, r.spot), r.expected, 1e-9) << r.spot;
}

// Values derived from the trace answer only inside it, and say why not.
TEST(PnMeasureDerived, RangeInsideTheTraceOnly) {
  const float offsets[] = {1000.0f, 2000.0f, 4000.0f, 8000.0f};
  struct Row {
    const char* what;
    int32_t n;
    double start, end;
    int32_t expected;
  } rows[] = {
      {"whole trace", 4, 1000.0, 8000.0, 0},
      {"inside", 4, 1500.0, 5000.0, 0},
      {"one segment", 4, 2000.0, 4000.0, 0},
      {"whole hertz at the edges", 4, 1000.9, 8000.9, 0},
      {"below the first offset", 4, 999.0, 4000.0, SCPI_ERROR_DATA_OUT_OF_RANGE},
      {"beyond the last offset", 4, 2000.0, 8001.0, SCPI_ERROR_DATA_OUT_OF_RANGE},
      {"across both ends", 4, 100.0, 1e6, SCPI_ERROR_DATA_OUT_OF_RANGE},
      {"beside the trace", 4, 1e4, 1e5, SCPI_ERROR_DATA_OUT_OF_RANGE},
      {"no complete segment", 4, 1100.0, 3900.0, SCPI_ERROR_DATA_OUT_OF_RANGE},
      {"reversed", 4, 8000.0, 1000.0, SCPI_ERROR_DATA_OUT_OF_RANGE},
      {"not a number", 4, NAN, 8000.0, SCPI_ERROR_DATA_OUT_OF_RANGE},
      {"one point", 1, 1000.0, 1000.0, SCPI_ERROR_DATA_OUT_OF_RANGE},
      {"no trace", 0, 1000.0, 8000.0, SCPI_ERROR_DATA_STALE},
  };
  for (const Row& r : rows) EXPECT_EQ(pn_measure_rangeCovered(offsets, r.n, r.start, r.end), r.expected) << r.what;
}

TEST(PnMeasureDerived, QueriesAnswerTheStatusValueAndTheReason) {
  config_reset(kDevice);
  const std::vector<float> offsets = {1000.0f, 2000.0f, 4000.0f, 8000.0f};
  const std::vector<float> trace = {-100.0f, -100.0f, -110.0f, -120.0f};
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    meas_data.points = 4;
    std::copy(offsets.begin(), offsets.end(), meas_data.offsets);
    std::copy(trace.begin(), trace.end(), meas_data.trace);
    meas_data.spurCount = 0;
  }
  configPN.frequency = 1e8;
  // Trapezoids of the linear levels over 2 kHz .. 8 kHz.
  const double sum = (1e-10 + 1e-11) / 2 * 2000 + (1e-11 + 1e-12) / 2 * 4000;
  struct Row {
    const char* what;
    double spot, start, end;
    double spotValue, integral, jitter;
    int32_t spotError, rangeError;
  } rows[] = {
      {"inside", 3000.0, 2000.0, 8000.0, -105.0, 10 * std::log10(sum),
       std::sqrt(2 * sum) / (PN_TWO_PI * 1e8), 0, 0},
      {"at the edges", 8000.0, 1000.0, 8000.0, -120.0, 10 * std::log10(sum + 1e-10 * 1000),
       std::sqrt(2 * (sum + 1e-10 * 1000)) / (PN_TWO_PI * 1e8), 0, 0},
      {"partly covered", 999.0, 2000.0, 16000.0, -1.0, -1.0, -1.0, SCPI_ERROR_DATA_OUT_OF_RANGE,
       SCPI_ERROR_DATA_OUT_OF_RANGE},
      {"outside", 9000.0, 1e4, 1e5, -1.0, -1.0, -1.0, SCPI_ERROR_DATA_OUT_OF_RANGE, SCPI_ERROR_DATA_OUT_OF_RANGE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    configPN.spotFrequency = r.spot;
    configPN.functionStart = r.start;
    configPN.functionEnd = r.end;
    EXPECT_NEAR(pn_measure_getSpotSpectrumData(kDevice), r.spotValue, 1e-9);
    EXPECT_EQ(pn_measure_takeDerivedError(), r.spotError);
    EXPECT_EQ(pn_measure_takeDerivedError(), 0);  // taken once
    EXPECT_NEAR(pn_measure_getRangeIntegral(kDevice), r.integral, 1e-9);
    EXPECT_EQ(pn_measure_takeDerivedError(), r.rangeError);
    const double jitter = pn_measure_getRangeJitter(kDevice);
    EXPECT_NEAR(jitter, r.jitter, std::fabs(r.jitter) * 1e-9);
    EXPECT_EQ(pn_measure_takeDerivedError(), r.rangeError);
  }
  // A DUT frequency of 0 gives no jitter, for its own reason.
  configPN.frequency = 0.0;
  EXPECT_EQ(pn_measure_getRangeJitter(kDevice), -1.0);
  EXPECT_EQ(pn_measure_takeDerivedError(), SCPI_ERROR_DATA_OUT_OF_RANGE);
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    meas_data.points = 0;
  }
  EXPECT_EQ(pn_measure_getSpotSpectrumData(kDevice), -1.0);
  EXPECT_EQ(pn_measure_takeDerivedError(), SCPI_ERROR_DATA_STALE);
  EXPECT_EQ(pn_measure_getRangeIntegral(kDevice), -1.0);
  EXPECT_EQ(pn_measure_takeDerivedError(), SCPI_ERROR_DATA_STALE);
  config_reset(kDevice);
}

// The beat is taken at the rate the sampler really runs: a divider it
// clamps, not the one asked for.
TEST(PnMeasureCapture, BeatUsesTheSamplersRealDivider) {
  FakeInstrument instrument;
  meas_data.captureSamples = 4096;
  meas_data.captureDivider = 1024;  // clamped to 64
  meas_data.captureChannels = 2;
  double a = 0.0, b = 0.0;
  checkBeat(kDevice, &a, &b, 4);
  const double expected = 4.0 * std::floor(std::floor(kFs / (4.0 * kBeatPeriod)) / kMaxDivider);
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  // No cycle: no beat.
  const uint16_t flat[8] = {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};
  EXPECT_EQ(pn_measure_beatOf(flat, 8, 2, kFs, 1), -1.0);
  EXPECT_EQ(pn_measure_beatOf(flat, 8, 2, kFs, 0), -1.0);
}

// Only the valid samples are handed out, however large the buffer is.
TEST(PnMeasureCapture, CapturesStopAtTheValidCount) {
  FakeInstrument instrument;
  PnCapture cap;
  EXPECT_EQ(getTimeSamples(kDevice, &cap, 256, 1024, 2), 256);
  EXPECT_EQ(cap.divider, kMaxDivider);
  instrument.slots.clear(Device_getPhaseNoiseFbuffer);
  EXPECT_EQ(getTimeSamples(kDevice, &cap, 256, 4, 2), 0);
}

// A read that failed or was stopped hands out nothing: the sampler's buffers
// still hold the previous capture, which must not pass for this one.
TEST(PnMeasureCapture, FailedOrStoppedReadIsNoCapture) {
  static int32_t readResult = 0;
  static int32_t fetches = 0;
  struct Row {
    const char* what;
    int32_t read;
    bool stopped;
    int32_t expected;
  } rows[] = {
      {"read", 0, false, 256},
      {"time-out", SCPI_ERROR_TIME_OUT, false, SCPI_ERROR_TIME_OUT},
      {"ADC busy", SCPI_ERROR_EXECUTION, false, SCPI_ERROR_EXECUTION},
      {"stopped before the read", SCPI_ERROR_DATA_STALE, false, SCPI_ERROR_DATA_STALE},
      {"not an error number", 1, false, SCPI_ERROR_EXECUTION},
      {"stopped during the read", 0, true, SCPI_ERROR_DATA_STALE},
  };
  FakeInstrument instrument;
  instrument.slots.set(Device_getFilteredSamples, +[](DeviceRecord*, uint32_t) { return readResult; });
  instrument.slots.set(Device_getPhaseNoiseFbuffer, +[](DeviceRecord* d, uint32_t c, uint32_t s, uint16_t** out) {
    ++fetches;
    return fakeFbuffer(d, c, s, out);
  });
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    readResult = r.read;
    fetches = 0;
    PnCapture cap;
    if (r.stopped) {
      tqstop_begin();
      tqstop_request();
    }
    EXPECT_EQ(getTimeSamples(kDevice, &cap, 256, 16, 2), r.expected);
    if (r.stopped) {
      tqstop_end();
      tqstop_takeStopped();
    }
    if (r.expected < 0) {
      EXPECT_EQ(cap.a, nullptr);
      EXPECT_EQ(cap.b, nullptr);
      EXPECT_EQ(cap.n, 0);
      EXPECT_EQ(fetches, 0);
    } else {
      EXPECT_EQ(cap.n, r.expected);
      EXPECT_EQ(fetches, 2);
    }
  }
}

// Capture length per stage: 2^k for the iterations, eight times more per
// stage below (each stage decimates by 8).
TEST(PnMeasureCapture, StageSamples) {
  const auto derived = [](uint32_t iterations, int32_t stage) -> uint64_t {
    if (stage < 1) return 0;
    const double blocks = std::ceil((static_cast<double>(iterations) - 1.0) / 3.0 + 1.0);
    const int k = static_cast<int>(std::ceil(std::log2(256.0 * blocks)));
    const int exponent = k + 3 * (stage - 1);
    return exponent < 32 ? uint64_t{1} << exponent : 0;
  };
  struct Row {
    uint32_t iterations;
    int32_t stage;
    uint32_t expected;
  } rows[] = {
      {1, 1, 256},          // one block of 256
      {4, 1, 512},          // 2 blocks
      {5, 1, 1024},         // 3 blocks: 768, up to the power of two
      {5, 2, 8192},
      {100, 3, 1u << 20},   // 34 blocks: 8704 -> 2^14, << 6
      {1, 8, 1u << 29},
      {1, 9, 0},            // 2^32 does not fit
      {0xFFFFFFFFu, 1, 0},  // 2^39
      {10, 0, 0},           // no stage 0
  };
  for (const Row& r : rows) {
    EXPECT_EQ(pn_measure_stageSamples(r.iterations, r.stage), r.expected) << r.iterations << " " << r.stage;
    EXPECT_EQ(pn_measure_stageSamples(r.iterations, r.stage), derived(r.iterations, r.stage));
  }
}

}  // namespace

namespace {

// kphi is the beat's slope at its zero crossings: the amplitude in counts per
// radian for a sine; no crossing gives 0, never a division by zero.
TEST(PnMeasureKphi, SlopeOfASineIsItsAmplitude) {
  std::vector<uint16_t> x(4096);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint16_t>(32768 + 20000 * std::sin(2 * M_PI * i / 64.0));
  // Within a few per cent: the hysteresis places each crossing a sample late.
  EXPECT_NEAR(pn_measure_kphiOf(x.data(), static_cast<int32_t>(x.size())), 20000.0, 1000.0);
  std::vector<uint16_t> flat(4096, 32768);
  EXPECT_EQ(pn_measure_kphiOf(flat.data(), static_cast<int32_t>(flat.size())), 0.0);
  EXPECT_EQ(pn_measure_kphiOf(x.data(), 1), 0.0);
}

}  // namespace

// ---- the executor's own captures ----

namespace {

// The beat of each reference follows its tune voltage: channel 0 shows board
// A's, channel 1 board B's. Period (samples) = 40 + 8 * volts.
struct TunedBeats {
  float tune[2] = {0.0f, 0.0f};  // A, B
  int32_t board = 0;
  std::vector<std::pair<int32_t, float>> writes;  // (board, volts) in order
  bool flat = false;
} tuned;

int32_t tunedPeriod(float volts) { return 40 + static_cast<int32_t>(8.0f * volts); }

// What checkBeat must find for a period at the fake's clamped divider.
double beatOfPeriod(int32_t period) { return std::floor(std::floor(static_cast<double>(kFs) / period) / kMaxDivider); }

int32_t tunedFbuffer(DeviceRecord*, uint32_t channel, uint32_t, uint16_t** out) {
  uint16_t* x = channel == 0 ? fake.a : fake.b;
  const int32_t period = tunedPeriod(tuned.tune[channel == 0 ? 0 : 1]);
  for (int32_t i = 0; i < kBuffer; ++i) {
    x[i] = tuned.flat ? 32768 : static_cast<uint16_t>(32768 + 20000 * std::sin(2 * M_PI * i / period));
  }
  *out = x;
  return kBuffer * 2;
}

void useTunedBeats(FakeInstrument& instrument) {
  tuned = TunedBeats{};
  instrument.slots.set(Device_selectPhaseNoiseAlgBoardA, +[](DeviceRecord*) {
    tuned.board = 0;
    return 0;
  });
  instrument.slots.set(Device_selectPhaseNoiseAlgBoardB, +[](DeviceRecord*) {
    tuned.board = 1;
    return 0;
  });
  instrument.slots.set(Device_setTuneOutputVoltage, +[](DeviceRecord*, float v) {
    tuned.tune[tuned.board] = v;
    tuned.writes.emplace_back(tuned.board, v);
    return 0;
  });
  instrument.slots.set(Device_getPhaseNoiseFbuffer, tunedFbuffer);
}

}  // namespace

// Sensitivity = beat change over the tune range / tune-voltage limit, per
// reference (reference 1's limit is board B's, reference 2's board A's).
TEST_F(Engine, ReferenceSensitivityFromTheBeatsAtBothEndsOfTheTuneRange) {
  constexpr double kLimit1 = 5.0, kLimit2 = 10.0;  // board B, board A
  const double slopeA = std::fabs(beatOfPeriod(tunedPeriod(10.0f)) - beatOfPeriod(tunedPeriod(0.0f))) / kLimit2;
  const double slopeB = std::fabs(beatOfPeriod(tunedPeriod(5.0f)) - beatOfPeriod(tunedPeriod(0.0f))) / kLimit1;
  constexpr double kUntouched = 1234.0;
  struct Row {
    const char* name;
    int32_t selection;
    uint32_t reference;
    uint32_t method;
    bool flat;
    int32_t result;
    double sensitivityA, sensitivityB;
  } rows[] = {
      {"internal reference", 0, 0, 2, false, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, kUntouched, kUntouched},
      {"baseband settings", 1, 1, 2, false, SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, kUntouched, kUntouched},
      {"cross method", 0, 1, 2, false, 0, slopeA, slopeB},
      {"channel A only", 0, 1, 1, false, 0, slopeA, kUntouched},
      {"no beat", 0, 1, 2, true, SCPI_ERROR_EXECUTION, kUntouched, kUntouched},
  };
  for (const Row& r : rows) {
    FakeInstrument instrument;
    useTunedBeats(instrument);
    tuned.flat = r.flat;
    ASSERT_EQ(config_setReference(kDevice, r.reference), 0);
    ASSERT_EQ(config_setReferenceVoltage(kDevice, 1, kLimit1), 0);
    ASSERT_EQ(config_setReferenceVoltage(kDevice, 2, kLimit2), 0);
    if (r.reference == 1) {
      ASSERT_EQ(config_setMeasurementMethod(kDevice, r.method), 0);
    }
    meas_data.sensitivityA = meas_data.sensitivityB = kUntouched;
    config_selectConfiguration(kDevice, r.selection);
    tuned.writes.clear();
    EXPECT_EQ(Automeasure_execSensitivity(kDevice), r.result) << r.name;
    config_selectConfiguration(kDevice, 0);
    EXPECT_DOUBLE_EQ(meas_data.sensitivityA, r.sensitivityA) << r.name;
    EXPECT_DOUBLE_EQ(meas_data.sensitivityB, r.sensitivityB) << r.name;
    if (r.result == SCPI_ERROR_ILLEGAL_PARAMETER_VALUE) {
      EXPECT_TRUE(tuned.writes.empty()) << r.name;
    } else {
      // 0 V, 0.5 V, limit - 0.5 V, limit; board B first each time.
      const std::vector<std::pair<int32_t, float>> expected = {{1, 0.0f}, {0, 0.0f}, {1, 0.5f}, {0, 0.5f},
                                                               {1, 4.5f}, {0, 9.5f}, {1, 5.0f}, {0, 10.0f}};
      EXPECT_EQ(tuned.writes, expected) << r.name;
    }
  }
}

// DIAGnostic:PN:PLOT: 1024 samples of both channels at divider 512, only the
// valid ones plotted; no capture, no plot.
TEST_F(Engine, PlotTimeDataPlotsTheValidSamplesOfBothChannels) {
  tqstuff_testSetTerminalWidth(80);
  for (const bool captured : {true, false}) {
    FakeInstrument instrument;
    uint32_t askedDivider = 0;
    static uint32_t* asked;
    asked = &askedDivider;
    instrument.slots.set(Device_setPhaseNoiseDivider, +[](DeviceRecord*, uint32_t d) {
      *asked = d;
      fake.divider = d < kMaxDivider ? d : kMaxDivider;
      return 0;
    });
    fake.locked = true;  // a flat signal: the stale samples beyond would fill the outer rows
    if (!captured) instrument.slots.clear(Device_getPhaseNoiseFbuffer);
    int32_t result = -1;
    const std::string out = dfwtest::debugOutput([&] { result = Automeasure_plotTimeData(kDevice); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fake.samples, 1024u);
    EXPECT_EQ(askedDivider, 512u);
    if (!captured) {
      EXPECT_EQ(out.find("ADC"), std::string::npos) << out;
      continue;
    }
    ASSERT_NE(out.find("0ADC (-0.8V)  to  65535ADC (0.8V)"), std::string::npos) << out;
    // Rows top down between the middle frame line and the bottom one: the
    // valid samples (near code 32768) fill the middle row only.
    std::vector<std::string> rows;
    bool inside = false;
    for (size_t at = 0, next; at < out.size(); at = next + 1) {
      next = out.find('\n', at);
      if (next == std::string::npos) next = out.size();
      const std::string line = out.substr(at, next - at);
      if (line.rfind("├", 0) == 0) inside = true;
      else if (line.rfind("└", 0) == 0) inside = false;
      else if (inside) rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), 9u) << out;
    for (size_t i = 0; i < rows.size(); ++i) {
      const bool drawn = rows[i].find_first_of("*+") != std::string::npos;
      EXPECT_EQ(drawn, i == 4) << i << "\n" << out;
    }
  }
  tqstuff_testSetTerminalWidth(-1);
}

// Settings and result queries (and the setters of values a run also writes)
// while a run searches the frequency, measures kphi, locks and publishes: the
// thread sanitizer sees every shared field taken under a lock.
TEST_F(Engine, QueriesAndSettersWhileARunWritesItsValues) {
  FakeInstrument instrument;
  configPN.iterations = 3;
  ASSERT_EQ(Device_initImmediate(kDevice), 0);
  std::vector<float> room(PN_POINTS_MAX);
  double sink = 0.0;
  for (int32_t i = 0; i < 200000; ++i) {
    sink += config_getFrequency(kDevice) + config_getFrequencyRaw(kDevice) + config_getKphi(kDevice) +
            config_getIFgain(kDevice) + config_getPower(kDevice) + config_getPowerRaw(kDevice) +
            config_getLoopBandwidth(kDevice) + config_getAttenuation(kDevice) + config_getOffsetMin(kDevice) +
            Automeasure_getPnSpotSpectrumData(kDevice) + Automeasure_getFunctionJitter(kDevice) +
            Automeasure_getPreparePnMeasStatus(kDevice) +
            Automeasure_getPnSpectrumData(kDevice, room.data(), PN_POINTS_MAX);
    const tq_freq* f = pn_measure_measureDutFrequency(kDevice);
    if (f != nullptr) sink += static_cast<double>(f->integer);
    config_setPower(kDevice, 1.0);
    config_setRedoKphi(kDevice, CONFIG_REDO_ALWAYS);
    config_resetDetectFlags(kDevice);
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    if (meas_data.running == 0) break;
  }
  EXPECT_EQ(Automeasure_waitForMeasurement(kDevice, 1, 0), 0);
  EXPECT_EQ(Automeasure_getPreliminaryAverageCount(kDevice), 3);
  EXPECT_FALSE(std::isnan(sink));
}
