// The TQPN3000 family's software measurement on the device: DUT frequency,
// beats, lock, gain, the capture and the stage spectra, and the publication
// of the trace into the engine's result record. Executor's thread only.
#include "measurement/pn_measure_tqpn3000_run.h"

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "device/spot_noise.h"
#include "frame/device_config_options.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "frame/tqtypes.h"
#include "hardware/AD5235.h"
#include "hardware/TQPN3000_ALG.h"
#include "measurement/pn_measure_tqpn3000_fft.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_results.h"
#include "measurement/pn_measure_beat.h"
#include "measurement/pn_measure_fsearch.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "measurement/spur_detector.h"

namespace {

constexpr double kCodeVolts = 2.44140625e-5;
constexpr uint32_t kBeatSamples = 65536;
constexpr uint32_t kGainSamples = 65536;
constexpr uint16_t kBeatMinimumCodes = PN_BEAT_MINIMUM_CODES;
constexpr uint32_t kRunGains[] = {60, 50, 40, 30, 20, 10, 0};
constexpr uint32_t kBeatGain = 0;
// Beat (Hz) at which the open-loop amplitude is taken: some 30 cycles in
// the 65,536-sample capture.
constexpr int64_t kBeatOffsetHz = 1000;

tq_freq dutFound;
std::complex<double> spectrum[PN3000_BINS];
double magnitudes[PN3000_BINS];
double corrected[PN3000_BINS];
double stageMagnitudes[PN3000_STAGES_MAX][PN3000_BINS];  // each stage's, as measured
uint8_t written[PN_POINTS_MAX];
float readAt[PN_POINTS_MAX];
// Segments averaged in the stage that averaged fewest (the last run).
int32_t averagedSegments = 0;
// Loop capacitors (F) of the analog board by its design's index.
constexpr double kLoopCapacitors[4] = {0.0, 1e-8, 1e-6, 1e-4};
// Close-in points are published only while the loop's correction stays
// below this: beyond it the trace would be mostly correction.
constexpr double kMaxLoopCorrectionDb = 20.0;

struct LoopModel {
  double omegaN;  // rad/s
  double zeta;
};

// The run's loop on board A for the de-embedding: the board's error
// response is a Butterworth high-pass with its corner at 2 sqrt(2) / (R2 C),
// R2 the resistance the potentiometer really has for the code written (the
// design's value lies up to one step above it), C the capacitor selected.
LoopModel runLoop(DeviceRecord* device) {
  const AnalogBoardRecord& a = device->algBoardA;
  const double c = a.capacitorIndex < 4 ? kLoopCapacitors[a.capacitorIndex] : 0.0;
  const AD5235Record* pot = a.mixer;
  const double r2 = pot != nullptr && pot->resistance > 0
                        ? (pot->rdac2 & 0x3FFu) * static_cast<double>(pot->resistance) / 1024.0 + pot->wiperResistance
                        : 0.0;
  const double omegaN = r2 > 0.0 && c > 0.0 ? 2.8284 / (r2 * c) : 0.0;
  return LoopModel{omegaN, 0.70710678118654752};
}

void selectBoard(DeviceRecord* device, int32_t board) {
  if (board == 0)
    Device_selectPhaseNoiseAlgBoardA(device);
  else
    Device_selectPhaseNoiseAlgBoardB(device);
}

// Both channels of one raw capture at divider 2; answers the samples valid
// in both (0 when a channel is missing).
int32_t captureBoth(DeviceRecord* device, uint32_t samples, const uint16_t** a, const uint16_t** b) {
  Device_setPhaseNoiseSamples(device, samples);
  Device_setPhaseNoiseChannels(device, 2);
  Device_setPhaseNoiseDivider(device, 2);
  if (Device_getFilteredSamples(device, 0) != 0) return 0;
  uint16_t* pa = nullptr;
  uint16_t* pb = nullptr;
  const int32_t bytesA = Device_getPhaseNoiseFbuffer(device, 0, 0, &pa);
  const int32_t bytesB = Device_getPhaseNoiseFbuffer(device, 1, 0, &pb);
  if (pa == nullptr || pb == nullptr || bytesA < 2 || bytesB < 2) return 0;
  uint32_t n = static_cast<uint32_t>(bytesA < bytesB ? bytesA : bytesB) / 2;
  if (n > samples) n = samples;
  *a = pa;
  *b = pb;
  return static_cast<int32_t>(n);
}

double samplingFrequency(DeviceRecord* device) {
  const tq_freq* fs = Device_getPhaseNoiseSamplingFrequency(device);
  if (fs == nullptr) return 0.0;
  return static_cast<double>(fs->integer) + static_cast<double>(fs->fraction) * 0x1p-64;
}

double hertz(const tq_freq& f) { return static_cast<double>(f.integer) + static_cast<double>(f.fraction) * 0x1p-64; }

// The DUT frequency of the phase-noise settings.
void storeDutFrequency(double hz) {
  std::lock_guard<std::mutex> lock(configLock);
  configPN.frequency = hz;
  if (hz > 0.0) configPN.frequencyRaw = hz;
}

double beatPowerDbm(double volts) { return 10.0 * std::log10(10.0 * volts * volts); }

// Open loop on the selected board: input attenuation, then the beat's peak
// amplitude (V) and peak-to-peak (codes).
int32_t measureBeat(DeviceRecord* device, double* amplitude, uint16_t* p2p) {
  *amplitude = 0.0;
  *p2p = 0;
  Device_enableRf(device);
  if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
  Device_setReferenceSourceInternal(device);
  Device_selectPnLoopMode(device, 1);
  Device_setLnaGain(device, kBeatGain);
  pn_measure_tqpn3000_adjustInputAttenuation(device);
  if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
  uint16_t* codes = nullptr;
  const int32_t n = pn_measure_tqpn3000_getBeat(device, &codes, kBeatSamples);
  if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
  if (n <= 0 || codes == nullptr) return ATE_ERROR_NO_VALID_BEAT_DETECTED;
  *p2p = pn_measure_getBeatPeakPeak(nullptr, codes, static_cast<uint32_t>(n));
  *amplitude = pn_measure_getBeatAmplitude(nullptr, codes, static_cast<uint32_t>(n)) * std::sqrt(2.0) * kCodeVolts;
  if (*p2p < kBeatMinimumCodes || !(*amplitude > 0.0)) return ATE_ERROR_NO_VALID_BEAT_DETECTED;
  return 0;
}

// Closes the selected board's loop with the designed filter (fast lock
// first, then the normal loop).
void closeLoop(DeviceRecord* device, double bandwidthHz, uint16_t p2p) {
  AnalogBoardRecord* board = device->currentAlgBoard.load();
  if (board == nullptr) return;
  double sensitivity = Device_getFmSensitivity(device);
  if (!(sensitivity > 0.0)) sensitivity = 1000.0;
  double hz = bandwidthHz;
  if (meas3000_config.automaticBandwidth != 0 || !(hz > 0.0)) hz = std::sqrt(sensitivity / 10.0);
  if (!(hz >= 1.0)) hz = 1.0;
  const tq_freq bw{static_cast<int64_t>(hz), 0};
  TQPN3000_ALG_setLoopBandwidth(board, &bw);
  TQPN3000_ALG_calcLoopParam(board, 0, static_cast<float>(sensitivity), p2p / 65536.0 * SPOT_BEAT_VOLTS_PER_CODE);
  if (!device_config_usesTQPN_2040DDS()) TQPN3000_ALG_setCPPolarity(board, 1);
  const auto waitUs = static_cast<uint32_t>(std::fmin(30e6 / hz, 1e6));
  TQPN3000_ALG_setFastLockLoopBandwidth(board);
  tqstop_waitUs(waitUs);
  TQPN3000_ALG_setNormalLoopBandwidth(board);
  tqstop_waitUs(waitUs / 6);
}

// The largest LNA gain (both boards) at which neither locked channel
// saturates; the loops count as locked when each channel swings less than
// half its open-loop beat at that gain. Answers the gain or -1.
int32_t chooseRunGain(DeviceRecord* device, uint32_t revision, uint16_t p2pA, uint16_t p2pB) {
  for (uint32_t g : kRunGains) {
    if (tqstop_requested()) return -1;
    selectBoard(device, 1);
    Device_setLnaGain(device, g);
    selectBoard(device, 0);
    Device_setLnaGain(device, g);
    const uint16_t* a = nullptr;
    const uint16_t* b = nullptr;
    const int32_t n = captureBoth(device, kGainSamples, &a, &b);
    if (n <= 0) return -1;
    const uint32_t lo = Device_getPhaseNoiseSampleMin(device), hi = Device_getPhaseNoiseSampleMax(device);
    if (pn_measure_tqpn3000_saturated(a, static_cast<uint32_t>(n), lo, hi) != 0 ||
        pn_measure_tqpn3000_saturated(b, static_cast<uint32_t>(n), lo, hi) != 0)
      continue;
    const double factor = std::pow(10.0, (spot_measuredGain(revision, g) - spot_measuredGain(revision, kBeatGain)) / 20.0);
    const double ppA = pn_measure_getBeatPeakPeak(nullptr, a, static_cast<uint32_t>(n));
    const double ppB = pn_measure_getBeatPeakPeak(nullptr, b, static_cast<uint32_t>(n));
    if (ppA >= 0.5 * factor * p2pA || ppB >= 0.5 * factor * p2pB) return -1;
    return static_cast<int32_t>(g);
  }
  return -1;
}

int32_t prepare(DeviceRecord* device) {
  double f = meas3000_config.dutFrequency;
  if (!(f > 0.0) || config_load(configPN.autoFrequency) != 0) {
    tq_freq found{};
    // A failed search leaves the settings as they were.
    const int32_t r = pn_measure_fsearch_frequencySearch(device, &found);
    if (r != 0) return r;
    f = hertz(found);
    storeDutFrequency(f);
    meas3000_config.dutFrequency = f;
  }
  const tq_freq tune{static_cast<int64_t>(f), 0};
  // The beat's amplitude wants whole cycles in its capture: the references
  // stand kBeatOffsetHz above the DUT for it, then go to the DUT to lock.
  const tq_freq beside{static_cast<int64_t>(f) + kBeatOffsetHz, 0};
  uint16_t p2p[2] = {0, 0};
  double amplitude[2] = {0.0, 0.0};
  for (int32_t board = 1; board >= 0; --board) {
    if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
    selectBoard(device, board);
    Device_setFrequency(device, &beside);
    if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
    const int32_t r = measureBeat(device, &amplitude[board], &p2p[board]);
    if (r != 0) return r;
  }
  meas3000_data.beatA = amplitude[0];
  meas3000_data.beatB = amplitude[1];
  for (int32_t board = 1; board >= 0; --board) {
    if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
    selectBoard(device, board);
    Device_setFrequency(device, &tune);
    if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
    closeLoop(device, meas3000_config.loopBandwidth, p2p[board]);
  }
  if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
  AnalogBoardRecord* boardA = &device->algBoardA;
  const int32_t g = chooseRunGain(device, boardA->revision, p2p[0], p2p[1]);
  if (g < 0) return ATE_ERROR_LOCK_FAILED;
  const uint32_t prescaler = Device_getPrescaler(device);
  meas3000_data.gain = spot_measuredGain(boardA->revision, static_cast<uint32_t>(g)) -
                       spot_measuredGain(boardA->revision, kBeatGain) -
                       20.0 * std::log10(prescaler > 0 ? static_cast<double>(prescaler) : 1.0);
  printd("---> tqpn3000: DUT %.1f Hz, beat %.3f V / %.3f V, LNA %d dB, gain %.1f dB\n", f, amplitude[0], amplitude[1],
         static_cast<int>(g), meas3000_data.gain);
  return 0;
}

void publish(DeviceRecord* device, int32_t points, double seconds) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  std::memcpy(meas_data.trace, meas3000_data.trace, sizeof(float) * static_cast<size_t>(points));
  std::memcpy(meas_data.offsets, meas3000_data.offsets, sizeof(float) * static_cast<size_t>(points));
  meas_data.points = points;
  if (config_load(configPN.spurOmission) != 0) {
    meas_data.spurCount = 0;
  } else {
    // The trace detector cleans the trace; the list comes from the stage
    // spectra (a spur's own offset, at every points-per-decade setting).
    spur_detector_detectSpurs(device, meas_data.trace, meas_data.offsets, points);
    spur_detector_publishStageSpurs(device);
  }
  meas_data.averagesPublished = averagedSegments;
  meas_data.duration = seconds;
}

}  // namespace

const tq_freq* pn_measure_tqpn3000_measureDutFrequency(DeviceRecord* device) {
  tq_freq found{};
  if (pn_measure_fsearch_frequencySearch(device, &found) != 0) return nullptr;
  storeDutFrequency(hertz(found));
  pn_measure_tqpn3000_adjustInputAttenuation(device);
  uint16_t* codes = nullptr;
  const int32_t bytes =
      Device_getPhaseNoiseFbuffer(device, static_cast<uint32_t>(pn_measure_tqpn3000_getAdcChannel(device)), 0, &codes);
  // The attenuation search's last capture: only its valid samples.
  uint32_t n = bytes > 0 ? static_cast<uint32_t>(bytes) / 2 : 0;
  const uint32_t valid = Device_getPhaseNoiseValidSamplesCount(device);
  if (n > valid) n = valid;
  if (n > 262144) n = 262144;
  pn_measure_tqpn3000_kPhi(device, codes, n);
  dutFound = found;
  return &dutFound;
}

int32_t pn_measure_tqpn3000_measurePhaseNoise(DeviceRecord* device) {
  const Meas3000Config c = meas3000_config;
  if (!(meas3000_data.beatA > 0.0) || !(meas3000_data.beatB > 0.0)) return ATE_ERROR_NO_VALID_BEAT_DETECTED;
  if (!(c.offsetMin > 0.0) || !(c.offsetMax > c.offsetMin) || c.pointsPerDecade < 1 || c.averages < 1)
    return SCPI_ERROR_DATA_OUT_OF_RANGE;
  const double pA = beatPowerDbm(meas3000_data.beatA), pB = beatPowerDbm(meas3000_data.beatB);
  const int32_t stages = pn_measure_tqpn3000_getNumberOfStages(c.offsetMin);
  const uint32_t samples = pn_measure_tqpn3000_getNumberOfSamples(c.averages, stages);
  if (samples == 0) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  const int64_t points = static_cast<int64_t>(c.pointsPerDecade) * stages + 1;
  // A trace that does not fit is refused, never cut.
  if (points > PN_POINTS_MAX) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  const auto n = static_cast<int32_t>(points);
  pn_measure_tqpn3000_offsets(c.offsetMin, c.offsetMax, n, meas3000_data.offsets);
  std::memset(written, 0, sizeof(written[0]) * static_cast<size_t>(n));
  meas3000_data.points = 0;
  averagedSegments = 0;
  spur_detector_clearStageSpurs();
  printd("  measure phase noise: N=2^%.0f, div=%d, %d stages (%.0fkHz-%.0fkHz)\n", std::log2(samples), 2,
              static_cast<int>(stages), c.offsetMin / 1000.0, c.offsetMax / 1000.0);

  Device_selectPhaseNoiseAlgBoardA(device);
  Device_setPhaseNoiseSamples(device, samples);
  Device_setPhaseNoiseChannels(device, 2);
  Device_setPhaseNoiseDivider(device, 2);
  if (Device_getFilteredSamples(device, static_cast<uint32_t>(stages)) != 0) return ATE_ERROR_MEASUREMENT_FAILED;
  const uint32_t valid = Device_getPhaseNoiseValidSamplesCount(device);
  if (valid != samples)
    printd("  ERROR: Measured 2^%.0f = %d, valid = %d\n", std::log2(samples), static_cast<int>(samples),
                static_cast<int>(valid));
  const double base = samplingFrequency(device);
  for (int32_t s = 0; s < stages; ++s) {
    if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
    const auto started = std::chrono::steady_clock::now();
    uint16_t* a = nullptr;
    uint16_t* b = nullptr;
    const int32_t bytesA = Device_getPhaseNoiseFbuffer(device, 0, static_cast<uint32_t>(s), &a);
    const int32_t bytesB = Device_getPhaseNoiseFbuffer(device, 1, static_cast<uint32_t>(s), &b);
    if (a == nullptr || b == nullptr || bytesA < 2 || bytesB < 2) continue;
    const int32_t m = (bytesA < bytesB ? bytesA : bytesB) / 2;
    const double fs = base / std::pow(8.0, s);
    int32_t averaged = 0;
    const int32_t bins = pn_measure_tqpn3000_SDfft2(a, b, m, PN3000_FFT_SIZE, PN3000_OVERLAP_DIVISOR, c.averages,
                                                    spectrum, PN3000_BINS, &averaged);
    // What the trace holds is as good as its least averaged stage.
    if (averaged > 0 && (averagedSegments == 0 || averaged < averagedSegments)) averagedSegments = averaged;
    for (int32_t i = 0; i < bins; ++i) magnitudes[i] = std::abs(spectrum[i]);
    // The trace reads this stage with the fold of the previous one's noise
    // taken off (stage 0 is the ADC's own); the spurs read it as it is.
    std::memcpy(corrected, magnitudes, sizeof(magnitudes[0]) * static_cast<size_t>(bins));
    const double* before[PN3000_STAGES_MAX];
    for (int32_t j = 0; j < s; ++j) before[j] = stageMagnitudes[j];
    if (s > 0) pn_measure_tqpn3000_unfold(corrected, before, s, bins);
    std::memcpy(stageMagnitudes[s], magnitudes, sizeof(magnitudes[0]) * static_cast<size_t>(bins));
    pn_measure_tqpn3000_fillStage(corrected, bins, fs, pn_measure_tqpn3000_stageLower(s),
                                  pn_measure_tqpn3000_stageUpper(s), c.offsetMin, c.offsetMax, meas3000_data.offsets,
                                  n, pA, meas3000_data.gain, meas3000_data.trace, written, readAt);
    spur_detector_scanStage(magnitudes, bins, fs, pn_measure_tqpn3000_stageLower(s), pn_measure_tqpn3000_stageUpper(s),
                            c.offsetMin, c.offsetMax, pA, meas3000_data.gain);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printd("   %d: N=2^%2.0f -> %4d x FFT_%d (%.3fs) [beat: %.1fdBm/%.1fdBm, gain=%.0fdB, RBW=%.1fdB, Fs=%.1f]\n",
                static_cast<int>(s), std::log2(m > 0 ? m : 1), static_cast<int>(c.averages),
                static_cast<int>(PN3000_FFT_SIZE), seconds, pA, pB, meas3000_data.gain, 10.0 * std::log10(fs / 512.0),
                fs);
  }
  const int32_t repeats = pn_measure_tqpn3000_onePerBin(meas3000_data.offsets, readAt, written, n);
  const LoopModel loop = runLoop(device);
  const int32_t dropped = pn_measure_tqpn3000_deembed(meas3000_data.trace, readAt, written, n, loop.omegaN,
                                                      loop.zeta, kMaxLoopCorrectionDb);
  printd("   loop: fn %.1f Hz, zeta %.3f; %d points below it left out, %d repeating a bin\n",
         loop.omegaN / 6.283185307179586, loop.zeta, static_cast<int>(dropped), static_cast<int>(repeats));
  meas3000_data.points = pn_measure_tqpn3000_compact(meas3000_data.trace, meas3000_data.offsets, written, n);
  return meas3000_data.points > 0 ? 0 : ATE_ERROR_MEASUREMENT_FAILED;
}

int32_t pn_measure_tqpn3000_startMeasurement(DeviceRecord* device) {
  const TqStopRun stop;
  const auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    {
      std::lock_guard<std::mutex> settings(configLock);
      pn_measure_tqpn3000_configure(configPN, &meas3000_config);
    }
    meas_data.running = 1;
    meas_data.points = 0;
    meas_data.spurCount = 0;
    meas_data.averagesPublished = 0;
    meas_data.errorCode = 0;
  }
  int32_t r = prepare(device);
  if (r == 0) r = pn_measure_tqpn3000_measurePhaseNoise(device);
  if (tqstop_requested()) r = SCPI_ERROR_DATA_STALE;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (r == 0) publish(device, meas3000_data.points, seconds);
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    meas_data.running = 0;
    // INIT reports the error itself; a later wait does not report it again.
    meas_data.errorCode = 0;
  }
  pn_measure_notifyPublished();
  printd("---> tqpn3000 measurement ended (%d) after %.3f s\n", static_cast<int>(r), seconds);
  return r;
}
