// One hardware-assisted run: frequency search, input attenuation, kphi,
// frequency rounding, lock, settling and the averaging of the stage spectra.
#include "measurement/pn_measure_sequence.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "device/device_fptrs.h"
#include "frame/device_config_options.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqmath.h"
#include "frame/tqstop.h"
#include "frame/tqtypes.h"
#include "measurement/pn_measure_stats.h"
#include "measurement/spur_detector.h"

namespace {

// frequencySearch tries these in order until one yields a frequency in range. Its hint counts, 7
// and 5, must match the lengths of the two arrays.
constexpr double kHints2A[] = {-1.0, 4e7, 1e8, 2.5e9, 5e9, 1e10, 1e7};
constexpr double kHints[] = {-1.0, 4e7, 1.5e9, 3e9, 1.0};
// Symmetric about the 11th tap, so away from the ends of a capture smoothing does not move the
// beat in time. The sum needs no normalising because lowPass10Percent divides by the weights it
// used.
constexpr double kFilterTaps[21] = {
    -0.05301018365131711, -0.01854654066815328, -0.012987435714716455, -9.957325483575241e-05,
    0.01985187049142429,  0.0453240537591354,   0.07370708657120852,   0.10137235737208547,
    0.12467042720004382,  0.14020037863681242,  0.14565030734120032,   0.14020037863681242,
    0.12467042720004382,  0.10137235737208547,  0.07370708657120852,   0.0453240537591354,
    0.01985187049142429,  -9.957325483575241e-05, -0.012987435714716455, -0.01854654066815328,
    -0.05301018365131711};
constexpr int32_t kLowPassMax = 32768;
// Shared work buffer: the filter reads neighbours of each sample, so results must not go back into
// x before the pass ends. Being static, it allows only one thread to filter at a time.
uint16_t lowPassWork[kLowPassMax];

// Runs op on board B, then on A, and leaves A selected; later single-board calls rely on that. op
// executes twice, so it must bear repetition.
template <class Op>
void bothBoards(DeviceRecord* device, Op op) {
  Device_selectPhaseNoiseAlgBoardB(device);
  op();
  Device_selectPhaseNoiseAlgBoardA(device);
  op();
}

// Programs whole hertz on the currently selected board; any fraction is dropped.
void setFrequency(DeviceRecord* device, double hz) {
  const tq_freq f{static_cast<int64_t>(hz), 0};
  Device_setFrequencyFixed(device, &f);
}

// Drops the fraction, caps at PN_CAPTURE_MAX, then rounds up: 781.25 becomes 781, then 1024. NaN
// and values below 1 give 1.
uint32_t pow2Ceil(double x) {
  if (!(x >= 1.0)) return 1;
  const uint32_t v = static_cast<uint32_t>(std::fmin(x, static_cast<double>(PN_CAPTURE_MAX)));
  uint32_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

void removeDC(uint16_t* x, int32_t n) {
  if (x == nullptr || n <= 0) return;
  uint16_t lo = 0, hi = 0;
  tqmath_peakToPeakU16(x, static_cast<uint32_t>(n), &lo, &hi);
  // Moves the middle of the extremes, not the mean, to code 32768, the level getZeroCrossings
  // compares with. Extremes 30000 and 34000 give an offset of -768 and end at 30768 and 34768. A
  // span of at most 65535 codes still fits 16 bits once centred.
  const int32_t offset = static_cast<int32_t>(hi / 2.0 + lo / 2.0 - 32768.0);
  for (int32_t i = 0; i < n; ++i) x[i] = static_cast<uint16_t>(x[i] - offset);
}

void lowPass10Percent(uint16_t* x, int32_t n) {
  if (x == nullptr) return;
  if (n > kLowPassMax) {
    printd("  skipping 10%% lowpass filter because dataset is too large (%d)\n", static_cast<int>(n));
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    double sum = 0.0, weights = 0.0;
    for (int32_t k = 0; k < 21; ++k) {
      // Near the ends some taps fall outside the capture; dividing by the weights actually used
      // keeps the level there. At i = 0 only taps 10 to 20 count.
      const int32_t j = i - 10 + k;
      if (j < 0 || j >= n) continue;
      sum += kFilterTaps[k] * x[j];
      weights += kFilterTaps[k];
    }
    lowPassWork[i] = static_cast<uint16_t>(weights != 0.0 ? sum / weights : x[i]);
  }
  for (int32_t i = 0; i < n; ++i) x[i] = lowPassWork[i];
}

// ---- frequency search and attenuation ----

void adjustInputAttenuation(DeviceRecord* device, const PnConfigRecord& c) {
  const double f = config_load(configPN.frequency);
  const double p = config_load(meas_data.power);
  // Starts from the attenuation in force, so the power bands between two thresholds below can hold
  // it and the setting does not flip on small power changes.
  double att = meas_data.appliedAttenuation;
  if (device_config_usesTQPN18G_ALG_2A() != 0) {
    // Above 800 MHz: power under 7 gives 32 dB, over 8 gives 0 dB. In between, 32 or 0 is kept and
    // a different value becomes 32. At lower frequencies the band is 4 to 5.
    const double t = f > 8e8 ? 8.0 : 5.0;
    if (p < t - 1.0) {
      att = 32.0;
    } else if (p > t) {
      att = 0.0;
    } else if (!((att == 32.0 && p < t) || (att == 0.0 && p > t - 1.0))) {
      att = 32.0;
    }
    printd("----> adjustInputAttenuation: att=%0.1f dB\n", att);
  } else if (c.autoAttenuation == 0) {
    att = c.attenuation;
    printd("---> autoAttenuation: -> OMIT and set = %.1f [dB]\n", att);
  } else {
    const uint32_t threshold = Device_getDivThresFrequency(device);
    printd("---> autoAttenuation:  threshold=%d MHz\n", static_cast<int>(threshold));
    // The threshold is in MHz, hence the factor. At or above it no attenuation is used, whatever
    // the power.
    if (f >= threshold * 1e6) {
      att = 0.0;
    } else if (f < 2e8) {
      // Powers from 3 to 5 keep the present value. Above 5 the attenuation grows by half the
      // excess: power 9 gives 2 dB.
      if (p < 3.0) att = 32.0;
      else if (p > 5.0) att = (p - 5.0) / 2.0;
    } else {
      if (p < 5.0) att = 32.0;
      else if (p > 7.0) att = 0.0;
    }
    printd("   > completed: set auto = %.1f [dB] \n", att);
  }
  meas_data.appliedAttenuation = att;
  // The device takes half-dB steps: 32 dB becomes 64. A negative attenuation sets 0 steps but
  // stays negative in appliedAttenuation, where measureFull tests for it.
  const uint32_t steps = att > 0.0 ? static_cast<uint32_t>(2.0 * att) : 0u;
  bothBoards(device, [&] { Device_setTotalStepAttenuation(device, steps); });
}

void storeFrequency(double f, double raw) {
  // One lock for both values, so a reader holding configLock sees a matching pair.
  std::lock_guard<std::mutex> lock(configLock);
  configPN.frequency = f;
  configPN.frequencyRaw = raw;
}

// A missing power reading leaves the stored one.
void readPower(DeviceRecord* device) {
  const tq_pow* p = Device_getPowerFixed(device);
  const tq_pow* raw = Device_getPowerRaw(device);
  if (p != nullptr && std::isfinite(*p)) config_store(meas_data.power, static_cast<double>(*p));
  if (raw != nullptr && std::isfinite(*raw)) config_store(meas_data.powerRaw, static_cast<double>(*raw));
}

}  // namespace

void detectMinimalBeatMeasurementSettings(DeviceRecord* device, const PnConfigRecord& c) {
  const int32_t channels = c.method == CONFIG_METHOD_CROSS ? 2 : 1;
  const uint32_t fs = Device_getBaseSampleFrequency(device);
  const double s = c.reference == 1 ? c.extRefSensitivity : Device_getVcoSensitivity(device);
  // The capture time follows from the sensitivity, of the external reference or of the VCO; the
  // sample count then follows from time, base rate and divider.
  double t = 2e-4;
  // Without a sensitivity the shortest capture is used.
  if (pn_measure_captureTime(s, &t) != 0) t = 2e-4;
  const double f = config_load(configPN.frequency);
  uint32_t n;
  if (device_config_usesTQPN18G_ALG_2A() != 0) {
    n = f < 2e8 ? 128 : 32;
  } else if (f < 3e7) {
    // Below 30 MHz the time from the sensitivity is replaced by a fixed 10 ms with a small
    // divider.
    t = 0.01;
    n = 4;
  } else {
    n = f < 3.2e9 ? 128 : 32;
  }
  // Comes last because it overrides whichever divider was chosen above; t stays as it is.
  if (c.reference == 1 && c.extRefSensitivity < 10.0) n = 2048;
  // With t = 2e-4 s, fs = 1.25e8 and n = 32 this is 781 samples, rounded up to 1024.
  const uint32_t samples = pow2Ceil(std::trunc(t * fs / n));
  meas_data.captureSamples = static_cast<int32_t>(samples);
  meas_data.captureDivider = static_cast<int32_t>(n);
  meas_data.captureChannels = channels;
  printd("---> detectMinimalBeatMeasurementSettings ():  settings: N=%d, div=%d, ch=%d ( sampling time = %.2fms)\n",
         static_cast<int>(samples), static_cast<int>(n), static_cast<int>(channels), t * 1e3);
}

int32_t frequencySearch(DeviceRecord* device, const PnConfigRecord& c) {
  // Even with automatic frequency off, the search runs when no positive frequency is stored, since
  // nothing later can work without one.
  const bool due = c.autoFrequency != 0 ? (config_doFrequency() != 0 || config_load(configPN.frequency) <= 0.0)
                                        : config_load(configPN.frequency) <= 0.0;
  const bool rev2A = device_config_usesTQPN18G_ALG_2A() != 0;
  if (!due) {
    printd("---> frequencySearch: -> OMIT\n");
    // Without a search the boards still need the stored frequency and measureKphi still needs
    // capture settings. Power and attenuation stay as they were.
    const double f = config_load(configPN.frequency);
    bothBoards(device, [&] { setFrequency(device, f); });
    detectMinimalBeatMeasurementSettings(device, c);
    return 0;
  }
  const tq_time timeout = 0.01;
  Device_setCounterTimeout(device, &timeout);
  bothBoards(device, [&] { Device_setLnaGain(device, rev2A ? 60u : 46u); });
  // Marks the frequency as unknown, so an unsuccessful search cannot leave an older value behind
  // for measureFull to accept.
  storeFrequency(-1.0, -1.0);
  bothBoards(device, [&] { Device_disableRf(device); });
  const double* hints = rev2A ? kHints2A : kHints;
  const int32_t hintCount = rev2A ? 7 : 5;
  for (int32_t h = 0; h < hintCount; ++h) {
    double f = Device_getPhaseNoiseDUTFrequency(device, hints[h]);
    double raw = f;
    Device_calibrateTQPNFrequency(device, &f, &raw);
    // Written as a negated range test so that NaN is rejected too. The raw reading is kept even
    // when the candidate is dropped.
    if (!(f >= 2e6 && f <= 2.65e10)) {
      storeFrequency(-1.0, raw);
      continue;
    }
    if (rev2A) {
      bothBoards(device, [&] { setFrequency(device, f); });
    } else {
      bothBoards(device, [&] {
        Device_enableRf(device);
        Device_setTotalStepAttenuation(device, 32);
        Device_setTuneOutputVoltage(device, 7.0f);
      });
      if (f > 3e7) {
        // Expected offset for the beat measurement: 20 ppm of the frequency plus 1 kHz, so 21 kHz
        // at 1 GHz. The capture spans at least 400 periods of it before the cap: 9300 samples at
        // divider 256, rounded up to 16384.
        const double o = f * 20.0 / 1e6 + 1000.0;
        const uint32_t n = f > 2e8 ? 256 : 1024;
        meas_data.captureSamples = static_cast<int32_t>(pow2Ceil(std::trunc(400.0 / o * 1.25e8 / n)));
        meas_data.captureDivider = static_cast<int32_t>(n);
        meas_data.captureChannels = 2;
        // Tunes above the candidate on purpose, so the sign of the frequency error can be told
        // from the size of the beat.
        bothBoards(device, [&] { setFrequency(device, std::trunc(f) + o); });
        const uint32_t p = Device_getPrescaler(device);
        double bA, bB;
        checkBeat(device, &bA, &bB, 100);
        // Averages the two channels when both found a beat, otherwise takes the one that did. With
        // neither, b is not positive and f stays uncorrected.
        const double b = bA > 0.0 && bB > 0.0 ? (bA + bB) / 2.0 : (bA > 0.0 ? bA : bB);
        if (b > 0.0) {
          // The boards sit at f + o and the beat is divided by the prescaler, so the true value is
          // f + o - p * b. For f = 1 GHz, o = 21000, p = 4 and b = 5000 the result is 1 GHz + 1
          // kHz.
          f -= p * b - o;
        } else {
          printd("   2. > NO VALID BEAT   \n");
        }
      }
    }
    storeFrequency(f, raw);
    if (f <= 0.0) continue;
    uint32_t threshold = 0;
    if (!rev2A) {
      // The divider threshold is changed only for the power reading and put back afterwards. The 0
      // attenuation is not restored here; adjustInputAttenuation sets the final value.
      threshold = Device_getDivThresFrequency(device);
      Device_setDivThresFrequency(device, 400);
      Device_setTotalStepAttenuation(device, 0);
    }
    detectMinimalBeatMeasurementSettings(device, c);
    readPower(device);
    if (!rev2A) Device_setDivThresFrequency(device, threshold);
    bothBoards(device, [&] {
      Device_enableRf(device);
      setFrequency(device, f);
    });
    // Must follow storeFrequency and readPower, because it works on the stored frequency and
    // power.
    adjustInputAttenuation(device, c);
    return 0;
  }
  // No hint led to a usable frequency. RF is switched on again, and the stored frequency is left
  // at or below zero, which is what measureFull checks.
  bothBoards(device, [&] {
    Device_enableRf(device);
    Device_setLnaGain(device, 0);
  });
  printd("completed frequency search\n");
  return SCPI_ERROR_EXECUTION;
}

namespace {

void measureKphi(DeviceRecord* device) {
  // When omitted, the stored kphi values stay and are used for this run.
  if (config_doKphi() == 0) {
    printd("---> measureKphi: -> OMIT\n");
    return;
  }
  const double f = config_load(configPN.frequency);
  // Detuning by 10 kHz at 0 V tune voltage gives a running beat, whose steepness at the zero
  // crossings yields kphi.
  bothBoards(device, [&] {
    Device_setTuneOutputVoltage(device, 0.0f);
    setFrequency(device, std::trunc(f) - 10000.0);
    Device_setLnaGain(device, 0);
  });
  PnCapture cap;
  const int32_t channels = meas_data.captureChannels;
  getTimeSamples(device, &cap, static_cast<uint32_t>(meas_data.captureSamples),
                 static_cast<uint32_t>(meas_data.captureDivider), channels);
  // Both stay 0 when no capture arrives, and measureFull then refuses to go on. With one channel
  // kphiB is stored as 0.
  double kA = 0.0, kB = 0.0;
  if (cap.n > 0) {
    // Smoothing has to come before removeDC, which centres on the extremes and would otherwise
    // follow single noise peaks.
    if (f < 3e7) {
      lowPass10Percent(cap.a, cap.n);
      if (channels == 2) lowPass10Percent(cap.b, cap.n);
    }
    removeDC(cap.a, cap.n);
    kA = pn_measure_kphiOf(cap.a, cap.n);
    if (channels == 2) {
      removeDC(cap.b, cap.n);
      kB = pn_measure_kphiOf(cap.b, cap.n);
    }
  }
  {
    std::lock_guard<std::mutex> lock(configLock);
    meas_data.kphiA = kA;
    meas_data.kphiB = kB;
  }
  printd("   > completed: Kphi: kphiA=%.3f [V]     kphiB=%.3f [V]\n", kA * PN_ADC_VOLTS_PER_CODE,
         kB * PN_ADC_VOLTS_PER_CODE);
  bothBoards(device, [&] { Device_setTuneOutputVoltage(device, 7.2f); });
}

void roundFrequency(DeviceRecord* device) {
  const double f = config_load(configPN.frequency);
  if (device_config_usesTQPN18G_ALG_2A() != 0) {
    // Here the device does the rounding while the frequency is programmed on each board;
    // configPN.frequency keeps the unrounded value.
    Device_enableFrequencyRounding(device);
    Device_selectPhaseNoiseAlgBoardA(device);
    setFrequency(device, f);
    Device_selectPhaseNoiseAlgBoardB(device);
    setFrequency(device, f);
    Device_selectPhaseNoiseAlgBoardA(device);
    Device_disableFrequencyRounding(device);
    return;
  }
  const double p = Device_getPrescaler(device);
  const double lo = std::floor(f * 1e-6) * 1e6;
  const double hi = (std::floor(f * 1e-6) + 1.0) * 1e6;
  // Half-width of the window for snapping to a whole MHz. With a sensitivity of 100 and a
  // prescaler of 4 it is 2800 Hz: 100.0003 MHz becomes 100 MHz, 100.4 MHz stays.
  const double t = Device_getFmSensitivity(device) * p * 7.0;
  double c = f;
  double stored = f;
  if (std::fabs(std::trunc(f - lo)) < t) c = stored = lo;
  // Measured from c, so after rounding down the distance is a full MHz and rounding up follows
  // only if the window is wider than that.
  if (std::fabs(std::trunc(hi - c)) < t) c = stored = hi;
  if (stored != f) config_store(configPN.frequency, stored);
  // Goes to the board selected on entry, which is A after bothBoards; B is set next and A selected
  // again.
  setFrequency(device, c);
  Device_selectPhaseNoiseAlgBoardB(device);
  setFrequency(device, stored);
  Device_selectPhaseNoiseAlgBoardA(device);
  printd("---> Rounded frequency to %.1f [MHz]\n", stored * 1e-6);
}

// Trace of the accumulated sums; a point without a usable sum gets the floor.
void publish(DeviceRecord* device, const PnConfigRecord& c, int32_t done, double gain) {
  printd("   -> saving preliminary results\n");
  // The caller must hold the data lock. The sums are only read, so averaging can continue after a
  // preliminary publication.
  const int32_t n = meas_data.points;
  for (int32_t i = 0; i < n; ++i) {
    float v;
    if (pn_measure_traceValue(meas_data.accReal[i], meas_data.accImag[i], done, gain, &v) != 0) {
      v = PN_TRACE_FLOOR_DBC;
    }
    meas_data.trace[i] = v;
  }
  deembed(device);
  Device_calibrateTQPNGain(device, n, meas_data.offsets, meas_data.trace);
  // The corrections above may themselves produce values that are not finite, so the floor is
  // applied again before spur detection reads the trace.
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(meas_data.trace[i])) meas_data.trace[i] = PN_TRACE_FLOOR_DBC;
  }
  if (c.spurOmission != 0) {
    printd("   -> Spur Detection: -> OMIT\n");
    meas_data.spurCount = 0;
  } else {
    spurDetection(device);
  }
  // Set once the trace is complete. Clearing the trigger makes one request yield one preliminary
  // publication.
  meas_data.averagesPublished = done;
  meas_data.preliminaryTrigger = 0;
  printd("   -> saved\n");
}

int32_t measurePhaseNoise(DeviceRecord* device, const PnRunSettings& run) {
  const PnConfigRecord& c = run.config;
  const uint32_t prescaler = Device_getPrescaler(device);
  // A single channel correlates with itself: its kphi stands for both.
  double kA, kB, ifGain;
  {
    std::lock_guard<std::mutex> lock(configLock);
    kA = meas_data.kphiA;
    kB = c.method == CONFIG_METHOD_CROSS ? meas_data.kphiB : meas_data.kphiA;
    ifGain = meas_data.ifGain;
  }
  double gain = 0.0;
  // Worked out before prepareOutputArrays, so a failure here leaves the previous run's grid and
  // counters untouched.
  const int32_t g = pn_measure_gainDb(kA, kB, ifGain, prescaler, &gain);
  if (g != 0) return g == SCPI_ERROR_DATA_OUT_OF_RANGE ? ATE_ERROR_MEASUREMENT_FAILED : g;
  prepareOutputArrays(run);
  const int32_t n = meas_data.points;  // only this thread writes it during a run
  printd("---> measurement: gain=%.0fdB\n", gain);
  const int32_t iterations = static_cast<int32_t>(c.iterations);
  const uint32_t fs = Device_getBaseSampleFrequency(device);
  int32_t done = 0;
  while (done < iterations) {
    // A stop takes effect between iterations and still returns 0. Averages gathered since the last
    // publication are not published.
    if (meas_data.stopRequest.load() != 0 || tqstop_requested() != 0) {
      printd("   > Measurement stopped\n");
      break;
    }
    Device_capturePhaseNoiseFdSamples(device);
    // One index runs down through all stages: each stage takes the offsets at or above its lower
    // limit and the next continues where it ended. This needs ascending offsets and stage limits
    // that fall from stage to stage.
    int32_t j = n - 1;
    for (int32_t s = 0; s < run.stages.stages && s < PN_STAGES_MAX; ++s) {
      float* bins = nullptr;
      const int32_t bytes = Device_getPhaseNoiseFdBuffer(device, static_cast<uint32_t>(s), &bins);
      // A bin is a pair of floats, real then imaginary, hence 8 bytes.
      const int32_t count = bins != nullptr && bytes > 0 ? bytes / 8 : 0;
      // Each stage runs at a tenth of the previous rate, down to a millionth: with fs = 1.25e8,
      // stage 2 has 1.25e6.
      const double rate = fs / std::pow(10.0, s < 6 ? s : 6);
      const double factor = rate > 0.0 ? 2.0 * (run.stages.segmentLength[s] - 1) / rate : 0.0;
      for (; j >= 0 && meas_data.offsets[j] >= run.stages.lower[s]; --j) {
        if (count == 0) continue;  // no spectrum: the point stays without data
        // Nearest bin, where bin segmentLength - 1 lies at half the rate. For length 257 and rate
        // 1.25e6, an offset of 100 kHz gives 40.96, so bin 41. The clamp below keeps the index
        // inside the buffer.
        double b = std::trunc(meas_data.offsets[j] * factor + 0.5);
        const int32_t bin = b < 0.0 ? 0 : (b > count - 1 ? count - 1 : static_cast<int32_t>(b));
        meas_data.accReal[j] += bins[2 * bin];
        meas_data.accImag[j] += bins[2 * bin + 1];
      }
    }
    ++done;
    printd("   > iteration %d finished\n", static_cast<int>(done));
    const bool last = done == iterations;
    // The final result waits for the lock; a preliminary one is skipped if a reader holds it, so
    // averaging is not held up.
    std::unique_lock<std::mutex> lock(meas_data.dataLock, std::defer_lock);
    if (last) {
      lock.lock();
    } else if (!lock.try_lock()) {
      printd("   -> not saving preliminary results because data are being accessed by user.\n");
      continue;
    }
    // Before the last iteration a publication needs both a request and enough averages. Leaving
    // through continue releases the lock.
    if (!last && !(meas_data.preliminaryTrigger != 0 && done >= meas_data.averagesWanted)) continue;
    publish(device, c, done, gain);
    // Unlocked before the wake-up, so a woken thread does not run straight into a held lock.
    lock.unlock();
    pn_measure_notifyPublished();
  }
  for (int32_t i = 0; i < n; ++i) meas_data.accReal[i] = meas_data.accImag[i] = 0.0;
  return 0;
}

}  // namespace

// Overwrites the list without freeing it, so call arrayFree first on one in use. After a failed
// allocation it is empty with capacity 0, and arrayInsert and arrayFree still accept it.
int32_t arrayInit(PnCrossingList* list, uint32_t capacity) {
  if (capacity == 0) capacity = 1;
  list->items = static_cast<uint32_t*>(std::malloc(capacity * sizeof(uint32_t)));
  list->count = 0;
  list->capacity = list->items != nullptr ? capacity : 0;
  return list->items != nullptr ? 0 : -1;
}

int32_t arrayInsert(PnCrossingList* list, uint32_t index) {
  if (list->count == list->capacity) {
    // Doubles the capacity; the test below catches the 32-bit wrap. If realloc fails, the old
    // block and its entries stay valid and owned by the list.
    const uint32_t grown = list->capacity > 0 ? 2 * list->capacity : 4;
    if (grown < list->capacity) return -1;
    auto* items = static_cast<uint32_t*>(std::realloc(list->items, grown * sizeof(uint32_t)));
    if (items == nullptr) return -1;
    list->items = items;
    list->capacity = grown;
  }
  list->items[list->count++] = index;
  return 0;
}

int32_t arrayContains(const PnCrossingList* list, uint32_t index) {
  for (uint32_t i = 0; i < list->count; ++i)
    if (list->items[i] == index) return 1;
  return 0;
}

// Resetting the list makes a second call harmless, as free accepts null.
void arrayFree(PnCrossingList* list) {
  std::free(list->items);
  *list = PnCrossingList{nullptr, 0, 0};
}

int32_t getZeroCrossings(const uint16_t* a, const uint16_t* b, int32_t count, int32_t channels, PnCrossingList* listA,
                         PnCrossingList* listB) {
  if (a == nullptr || (channels == 2 && b == nullptr)) return -1;
  const uint16_t* x[2] = {a, b};
  PnCrossingList* lists[2] = {listA, listB};
  int32_t found[2] = {0, 0};
  for (int32_t ch = 0; ch < (channels == 2 ? 2 : 1); ++ch) {
    int32_t lastSign = 0;
    for (int32_t i = 1; i < count; ++i) {
      const int32_t d = static_cast<int32_t>(x[ch][i]) - 32768;
      const int32_t sign = (d > 0) - (d < 0);
      // A sample counts only when it is more than 1228 codes from the middle and on the other side
      // than the last one counted, so noise around the middle adds no crossings. For distances
      // 2000, 500, -500, -2000 the index stored is that of -2000. The first clear excursion counts
      // as well.
      if (sign == 0 || sign == lastSign || std::abs(d) <= 1228) continue;
      lastSign = sign;
      ++found[ch];
      if (lists[ch] != nullptr) arrayInsert(lists[ch], static_cast<uint32_t>(i));
    }
  }
  // With two channels the smaller count is returned, so the answer holds for both.
  return channels == 2 && found[1] < found[0] ? found[1] : found[0];
}

double pn_measure_kphiOf(const uint16_t* x, int32_t n) {
  PnCrossingList list;
  // 0.0 stands for "no kphi", both here and for too few crossings; measureFull rejects it.
  if (arrayInit(&list, 4) != 0) return 0.0;
  getZeroCrossings(x, nullptr, n, 1, &list, nullptr);
  const double k = pn_measure_kphiOfCrossings(x, n, list.items, static_cast<int32_t>(list.count));
  arrayFree(&list);
  return k;
}

double pn_measure_kphiOfCrossings(const uint16_t* x, int32_t n, const uint32_t* z, int32_t c) {
  if (c <= 0 || z == nullptr) return 0.0;
  // Crossings come twice per period. The window w is 10 degrees of a period, so periods under 36
  // samples, or a single crossing, give w = 0 and no result.
  const uint32_t period = static_cast<uint32_t>(2.0 * (z[c - 1] - z[0]) / c);
  const int32_t w = static_cast<int32_t>(period * 10 / 360);
  if (w <= 0) return 0.0;
  double sum = 0.0;
  int32_t divisor = 0;
  for (int32_t j = 0; j < c; ++j) {
    const int32_t at = static_cast<int32_t>(z[j]);
    // Skips crossings whose window would reach outside the capture.
    if (at - w < 0 || at + w >= n - 1) continue;
    // Slope across the crossing, in codes per radian, which for a sine equals its amplitude. With
    // amplitude 10000, period 900 and w = 25 the difference is about 3473 and the result about
    // 9949.
    sum += std::fabs(static_cast<double>(x[at - w]) - x[at + w]) * period / (2.0 * w) / PN_TWO_PI;
    divisor = j + 1;
  }
  const double k = divisor > 0 ? sum / divisor : 0.0;
  return std::isfinite(k) ? k : 0.0;
}

// Each step builds on the one before, so the order is fixed. A failed step stores its error code
// and ends the run; failures of frequency, kphi or IF gain also set the matching detect setting to
// 1.
int32_t measureFull(DeviceRecord* device, const PnRunSettings& run) {
  const auto start = std::chrono::steady_clock::now();
  PnConfigRecord c = run.config;
  printd("---> measureFull: offsets %.1f .. %.1f Hz, %u averages, %u points/decade\n", c.offsetMin, c.offsetMax,
         static_cast<unsigned>(c.iterations), static_cast<unsigned>(c.pointsPerDecade));
  // The return value is not needed: failure shows in the stored frequency, which is read next.
  frequencySearch(device, c);
  c.frequency = config_load(configPN.frequency);
  if (c.frequency <= 0.0) {
    config_store(configPN.detectFrequency, 1u);
    printd("ERROR detecting DUT frequency\n");
    return pn_measure_storeError(ATE_ERROR_NO_SIGNAL_DETECTED);
  }
  if (meas_data.appliedAttenuation < 0.0) {
    printd("ERROR adjust input attenuation\n");
    return pn_measure_storeError(ATE_ERROR_NO_VALID_BEAT_DETECTED);
  }
  measureKphi(device);
  const double kA = config_load(meas_data.kphiA), kB = config_load(meas_data.kphiB);
  // The negated tests reject NaN as well as zero, and come first so the ratios never divide by
  // zero. In cross mode the channels may differ by a factor of 1.5 at most: 3000 against 1900
  // fails.
  if (!(kA > 0.0) ||
      (c.method == CONFIG_METHOD_CROSS && (!(kB > 0.0) || kA / kB > 1.5 || kB / kA > 1.5))) {
    config_store(configPN.detectKphi, 1u);
    printd("ERROR measure Kphi\n");
    return pn_measure_storeError(ATE_ERROR_NO_VALID_BEAT_DETECTED);
  }
  roundFrequency(device);
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    // Cleared first so that a lock from an earlier run cannot pass for this one; lock() has to set
    // it anew.
    meas_data.locked = 0;
  }
  lock(device, c);
  if (meas_data.locked == 0 || waitUntilSteady(device) == 0) {
    return pn_measure_storeError(ATE_ERROR_LOCK_FAILED);
  }
  printd("   > always use 26 dB\n");
  if (config_load(meas_data.ifGain) < 0.0) {
    config_store(configPN.detectIFgain, 1u);
    printd("ERROR adjusting IF gain\n");
    return pn_measure_storeError(ATE_ERROR_MEASUREMENT_FAILED);
  }
  const int32_t r = measurePhaseNoise(device, run);
  if (r != 0) return pn_measure_storeError(r);
  // Covers the whole run from the frequency search on, and is stored only when no step failed; a
  // stopped run counts as such.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  meas_data.duration = seconds;
  meas_data.errorCode = 0;
  return 0;
}

int32_t measureSensitivity(DeviceRecord* device, const PnConfigRecord& c) {
  // Board A takes its limit from refVoltage2 and board B from refVoltage1.
  const float limitA = static_cast<float>(c.refVoltage2);
  const float limitB = static_cast<float>(c.refVoltage1);
  detectMinimalBeatMeasurementSettings(device, c);
  bothBoards(device, [&] {
    Device_selectPnLoopMode(device, 1);
    Device_setTuneOutputVoltage(device, 0.0f);
  });
  double a0, b0, a3, b3, unusedA, unusedB;
  checkBeat(device, &a0, &b0, 1);
  // The readings at 0.5 V and at 0.5 V below the limit are discarded; only those at 0 V and at the
  // limit enter the slope.
  bothBoards(device, [&] { Device_setTuneOutputVoltage(device, 0.5f); });
  checkBeat(device, &unusedA, &unusedB, 1);
  // The boards are set one by one because their limits may differ; A is selected again at the end.
  Device_selectPhaseNoiseAlgBoardB(device);
  Device_setTuneOutputVoltage(device, limitB - 0.5f);
  Device_selectPhaseNoiseAlgBoardA(device);
  Device_setTuneOutputVoltage(device, limitA - 0.5f);
  checkBeat(device, &unusedA, &unusedB, 1);
  Device_selectPhaseNoiseAlgBoardB(device);
  Device_setTuneOutputVoltage(device, limitB);
  Device_selectPhaseNoiseAlgBoardA(device);
  Device_setTuneOutputVoltage(device, limitA);
  checkBeat(device, &a3, &b3, 1);
  const bool cross = c.method == CONFIG_METHOD_CROSS;
  // A missing beat (-1.0) is no frequency: it would give a made-up slope.
  if (!(a0 > 0.0 && a3 > 0.0) || (cross && !(b0 > 0.0 && b3 > 0.0))) {
    printd("---> pn_measure_measureSensitivity: NO VALID BEAT\n");
    return SCPI_ERROR_EXECUTION;
  }
  // Beat change per volt over the full range: 10000 to 45000.6 Hz at a 7 V limit gives 35000 / 7 =
  // 5000 Hz/V. The absolute value hides the direction of the slope.
  const double sA = std::fabs(std::trunc(a3 - a0)) / limitA;
  const double sB = cross ? std::fabs(std::trunc(b3 - b0)) / limitB : 0.0;
  {
    std::lock_guard<std::mutex> lock(configLock);
    meas_data.sensitivityA = sA;
    // A single-channel run leaves the stored value of channel B alone.
    if (cross) meas_data.sensitivityB = sB;
  }
  printd("---> pn_measure_measureSensitivity: kvcoA= %.1f  kvcoB= %.1f \n", sA, sB);
  return 0;
}

int32_t getFFTSize() { return 256; }
