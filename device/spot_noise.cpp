#include "device/spot_noise.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqmath.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "hardware/TQCONT.h"
#include "hardware/TQPN3000_ALG.h"
#include "hardware/TQPN_AD.h"
#include "hardware/TQPN_RS450.h"
#include "hardware/TQPN_RS7G.h"
#include "hardware/TQSG2040_DDS.h"

namespace {

// Tables and the volts of one read: fixed storage for the longest frame the
// read stage delivers.
float sineTable[SPOT_STAGE_CAPACITY];
float cosineTable[SPOT_STAGE_CAPACITY];
float windowTable[SPOT_STAGE_CAPACITY];
float volts[SPOT_STAGE_CAPACITY];

constexpr uint32_t kBeatMinimumCodes = 200;
constexpr float kBeatMinimumVolts = 0.04f;
constexpr float kSampleLimitVolts = 3.0f;
constexpr uint16_t kLockCodeLow = 10878;
constexpr uint16_t kLockCodeHigh = 54662;
constexpr uint32_t kBeatSamples = 65536;
constexpr uint32_t kBeatDivider = 8;
constexpr uint32_t kLoopBandwidthLimitHz = 4000;

AnalogBoardRecord* boardA(DeviceRecord* device) { return &device->algBoardA; }

// Lock-settling waits end early on a stop request.
void waitUs(uint32_t us) { tqstop_waitUs(us); }

// Peak-to-peak of one one-shot read, in codes; 0 when nothing was read.
uint32_t measureP2PValue(DeviceRecord* device, uint16_t* minimum, uint16_t* maximum) {
  uint8_t* raw = nullptr;
  const int32_t bytes = TQPN_AD_passSamples(device->sampler, &raw);
  if (bytes <= 0 || raw == nullptr) {
    printd("ERROR: could not read samples\n");
    return 0;
  }
  const uint32_t count = static_cast<uint32_t>(bytes) / 2;
  if (count < 2) return 0;
  return tqmath_peakToPeakU16(reinterpret_cast<const uint16_t*>(raw), count, minimum, maximum);
}

int32_t optimizeP2PBeat(DeviceRecord* device) {
  AnalogBoardRecord* board = device->currentAlgBoard.load();
  SamplerRecord* sampler = device->sampler;
  printd("optimizing beat level BY ADJUSTING STEP ATTENUATOR ...  \n");
  device->spot.beatLevel = 0.0f;
  TQPN3000_ALG_selectPnLoopMode(board, 1);
  TQPN3000_ALG_setPath(board, 3);
  TQPN3000_ALG_setLNAGain(board, 0);
  const uint32_t savedSamples = TQPN_AD_getSamples(sampler);
  const uint32_t savedDivider = TQPN_AD_getDivider(sampler);
  TQPN_AD_setSamples(sampler, kBeatSamples);
  TQPN_AD_setDivider(sampler, kBeatDivider);
  TQPN3000_ALG_setAttenuation(board, 0);

  const uint32_t p0 = measureP2PValue(device, nullptr, nullptr);
  if (tqstop_requested()) return -1;
  if (p0 < kBeatMinimumCodes) {
    printd("no beat detected! input level to low? (beat: %u)!\n", p0);
    return -1;
  }
  uint32_t a = 0;
  bool dropped = false;
  for (a = 0; a <= 62; a += 2) {
    // A stop leaves the search where it stands (the caller restores the
    // sampler); a cancelled capture judged nothing.
    if (tqstop_requested()) return -1;
    TQPN3000_ALG_setAttenuation(board, a);
    if (measureP2PValue(device, nullptr, nullptr) < 0.9 * p0) {
      dropped = true;
      break;
    }
  }
  if (!dropped) a = 64;
  if (tqstop_requested()) return -1;
  if (a >= 2) {
    a -= 2;
    TQPN3000_ALG_setAttenuation(board, a);
  }
  uint16_t lo = 0, hi = 0;
  measureP2PValue(device, &lo, &hi);
  if (tqstop_requested()) return -1;
  device->spot.beatLevel = static_cast<float>((hi - lo) / 65536.0 * SPOT_BEAT_VOLTS_PER_CODE);
  TQPN_AD_setSamples(sampler, savedSamples);
  TQPN_AD_setDivider(sampler, savedDivider);
  printd("attenuation = %0.1f dB\n", a * 0.5);
  printd("beatp2p = %f Vpp\n", device->spot.beatLevel);
  return 0;
}

// The phase detector's lock-status output of the board: the loop holds.
bool loopLocked(DeviceRecord* device, AnalogBoardRecord* board) {
  TQPN3000_ALG_enableStatus(board);
  const int32_t pin = TQCONT_getPinStatePHSTATUS(device->controllerBoard);
  TQPN3000_ALG_disableStatus(board);
  return pin == 1;
}

// Lock is the lock-status output's word; the gain is the highest at which the
// locked output stays inside the ADC's window. Judging lock by that window
// alone calls a held loop with a noisier DUT (0.02 rad RMS, -100 dBc/Hz flat)
// unlocked at 30 dB, so the search goes on down to the board's lowest gain.
int32_t optimizeOutputGain(DeviceRecord* device) {
  AnalogBoardRecord* board = device->currentAlgBoard.load();
  printd("optimizing output gain...\n");
  device->spot.lockFlag = 0;
  if (!loopLocked(device, board)) {
    printd("no lock detected\n");
    return -1;
  }
  static constexpr uint32_t kGains[] = {60, 50, 40, 30, 20, 10, 0};
  static constexpr uint32_t kGainsOld[] = {60, 30, 0};
  const bool old = board->revision == TQPN3000_ALG_VERSION_1C;
  const uint32_t* gains = old ? kGainsOld : kGains;
  const size_t count = old ? std::size(kGainsOld) : std::size(kGains);
  for (size_t i = 0; i < count; ++i) {
    if (tqstop_requested()) return -1;
    printd("\ntry gain: %u", gains[i]);
    TQPN3000_ALG_setLNAGain(board, gains[i]);
    uint16_t lo = 0, hi = 0;
    measureP2PValue(device, &lo, &hi);
    if (tqstop_requested()) return -1;
    if (lo > kLockCodeLow && hi < kLockCodeHigh) {
      printd(" -> locked\n");
      device->spot.lockFlag = 1;
      return 0;
    }
    printd(" -> beyond the window\n");
  }
  return -1;
}

// The frame a measurement will see: the samples the read stage can hold,
// divided among the averages.
uint32_t measuredFrameLength(uint32_t sampleCount, uint32_t averages) {
  return std::min(sampleCount, SPOT_STAGE_CAPACITY) / std::max(averages, 1u);
}

}  // namespace

// ---- arithmetic ----

bool spot_offsetInBand(const tq_freq* frequency) {
  double hz = 0;
  tqfreq2double(frequency, &hz);
  return hz > 0 && hz <= SPOT_MAX_FREQUENCY_HZ;
}

uint32_t spot_frameLength(uint64_t q) {
  if (q == 0) return 0;
  uint64_t x = q - 1;
  for (int i = 0; i < 3; ++i) x |= x >> 1;
  return static_cast<uint32_t>(std::min<uint64_t>(x + 1, UINT32_MAX));
}

int32_t spot_loopPlan(const tq_freq* bandwidth, SpotLoopPlan* out) {
  const int64_t hz = bandwidth->integer;
  if (hz < 1) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  if (hz < kLoopBandwidthLimitHz) {
    out->bandwidth = *bandwidth;
    out->waitUs[0] = static_cast<uint32_t>(INT64_C(30000000) / hz);
    out->waitUs[1] = static_cast<uint32_t>(INT64_C(5000000) / hz);
  } else {
    out->bandwidth = tq_freq{kLoopBandwidthLimitHz, 0};
    out->waitUs[0] = 7500;
    out->waitUs[1] = 1250;
  }
  return 0;
}

float spot_binAmplitude(const float* frame, const float* sine, const float* cosine, uint32_t length) {
  if (length == 0) return 0.0f;
  float s = 0.0f, c = 0.0f;
  for (uint32_t j = 0; j < length; ++j) {
    s += 2.0f * frame[j] * sine[j];
    c += 2.0f * frame[j] * cosine[j];
  }
  return std::sqrt(s * s + c * c) / static_cast<float>(length);
}

double spot_measuredGain(uint32_t revision, uint32_t setGainDb) {
  if (revision != 1 && revision != 2) return setGainDb;
  static constexpr struct {
    uint32_t from;
    double measured;
  } kGains[] = {{60, 63.1}, {50, 51.0}, {40, 42.7}, {30, 30.7}, {20, 21.5}, {10, 13.0}};
  for (const auto& g : kGains)
    if (setGainDb >= g.from) return g.measured;
  return setGainDb;
}

double spot_ssbLevel(float amplitude, uint32_t frameLength, float beatLevel, double gainDb, uint32_t decimation) {
  if (frameLength == 0 || decimation == 0 || !(beatLevel > 0.0f)) return SPOT_LEVEL_FLOOR;
  const double fs = SPOT_RBW_RATE / decimation;
  const double rbw = (fs * 0.5) / frameLength;
  const double rbwDb = 10.0 * std::log10(rbw);
  const double beatDbm = 10.0 * std::log10(beatLevel * 2.5 * beatLevel);
  const float noise = amplitude * amplitude * 10.0f;
  if (!(noise > 0.0f)) return SPOT_LEVEL_FLOOR;
  const double noiseDbm = 10.0 * std::log10(static_cast<double>(noise));
  const double ssb = static_cast<float>(noiseDbm - beatDbm - rbwDb - 6.0 - gainDb);
  return std::max(ssb, SPOT_LEVEL_FLOOR);
}

void spot_makeTables(uint32_t length, int64_t spotHz, uint32_t decimation) {
  length = std::min(length, SPOT_STAGE_CAPACITY);
  const double step = 2.0 * std::numbers::pi * static_cast<double>(spotHz) * decimation / SPOT_TABLE_RATE;
  for (uint32_t i = 0; i < length; ++i) {
    // A full table is a long stretch on a loaded machine: a stop leaves it
    // part built, and the caller takes it for none.
    if ((i & 0x3FFFu) == 0 && tqstop_requested()) return;
    const double phi = i * step;
    sineTable[i] = static_cast<float>(std::sin(phi));
    cosineTable[i] = static_cast<float>(std::cos(phi));
    if (length < 2) {
      windowTable[i] = 1.0f;
      continue;
    }
    const float c = static_cast<float>(std::cos(2.0 * std::numbers::pi * i / (length - 1)));
    const double cd = c;
    windowTable[i] = static_cast<float>(
        1.9689 * (0.35875 - 0.48829 * cd + 0.14128 * (2 * cd * cd - 1) - 0.01168 * (4 * cd * cd * cd - 3 * cd)));
  }
}

const float* spot_sineTable() { return sineTable; }
const float* spot_cosineTable() { return cosineTable; }
const float* spot_windowTable() { return windowTable; }

// ---- operations ----

void Spot_setLoopBandwidth(DeviceRecord* device, const tq_freq* bandwidth) {
  SpotLoopPlan plan{};
  if (spot_loopPlan(bandwidth, &plan) != 0) return;
  TQPN3000_ALG_setLoopBandwidth(device->currentAlgBoard.load(), &plan.bandwidth);
  device->spot.lockWaitTimeUs[0] = plan.waitUs[0];
  device->spot.lockWaitTimeUs[1] = plan.waitUs[1];
}

int32_t Spot_setSpotFreq(DeviceRecord* device, const tq_freq* frequency) {
  tq_freq times4{}, bandwidth{};
  tqfreqMultiplyByInt32(&times4, frequency, 4);
  tqfreqDivideByInt32(&bandwidth, &times4, 10);
  // Below 2.5 Hz the bandwidth's (and below 1 Hz the spot's) integer hertz is
  // 0, a divisor below: refuse before anything changes.
  if (bandwidth.integer < 1 || frequency->integer < 1) return SCPI_ERROR_DATA_OUT_OF_RANGE;

  SpotNoiseState& spot = device->spot;
  spot.spotFrequency = *frequency;
  Spot_setLoopBandwidth(device, &bandwidth);
  SamplerRecord* sampler = device->sampler;
  TQPN_AD_setDivider(sampler, 1);
  TQPN_AD_setFilter(sampler, 0);
  spot.filterStage = SPOT_FILTER_STAGE;
  spot.decimation = SPOT_DECIMATION;
  const uint64_t divider = std::max<uint32_t>(TQPN_AD_getDivider(sampler), 1);
  const uint64_t q = (SPOT_SAMPLE_COUNT_RATE / divider) * 10 / static_cast<uint64_t>(frequency->integer);
  const uint64_t total = static_cast<uint64_t>(spot_frameLength(q)) * std::max(spot.averageCount, 1u);
  // The count is a 32-bit setting; only the stage's capacity is ever read.
  const uint32_t samples = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  printd("calculated number of samples: %u\n", samples);
  TQPN_AD_setSamples(sampler, samples);
  // Beyond the band: kept (the setting also serves the traces' spot value);
  // the preparation and the measurement refuse it.
  return 0;
}

int32_t Spot_setAverageCount(DeviceRecord* device, uint32_t count) {
  if (count == 0) count = 1;
  if (count > SPOT_MAX_AVERAGES) return SCPI_ERROR_DATA_OUT_OF_RANGE;
  SamplerRecord* sampler = device->sampler;
  const uint32_t old = std::max(device->spot.averageCount, 1u);
  const uint64_t samples = static_cast<uint64_t>(count) * (TQPN_AD_getSamples(sampler) / old);
  const int32_t result = TQPN_AD_setSamples(sampler, static_cast<uint32_t>(std::min<uint64_t>(samples, UINT32_MAX)));
  device->spot.averageCount = count;
  return result;
}

uint32_t Spot_getAverageCount(const DeviceRecord* device) { return device->spot.averageCount; }

void Spot_discardPreparation(DeviceRecord* device) {
  if (device == nullptr) return;
  device->spot.beatLevel = 0.0f;
  device->spot.lockFlag = 0;
}

void Spot_setLockWaitTime(DeviceRecord* device, uint32_t mode, uint32_t microseconds) {
  if (mode == 2 || mode == 3) {
    device->spot.lockWaitTimeUs[mode - 2] = microseconds;
    return;
  }
  std::printf("invalid waitTimeMode specified! %u,%u\n", mode, microseconds);
}

int32_t Spot_preparePnMeas(DeviceRecord* device) {
  const TqStopRun run;
  SpotNoiseState& spot = device->spot;
  // Until it ends well, no preparation holds: one refused or stopped leaves
  // none, not the one before.
  Spot_discardPreparation(device);
  if (!spot_offsetInBand(&spot.spotFrequency)) {
    printd("ABORT: spot frequency beyond the filter stage's band\n");
    return SCPI_ERROR_DATA_OUT_OF_RANGE;
  }
  SamplerRecord* sampler = device->sampler;
  const uint32_t savedSamples = TQPN_AD_getSamples(sampler);
  const uint32_t savedDivider = TQPN_AD_getDivider(sampler);
  TQPN_AD_setChannels(sampler, 1);
  // A stopped preparation leaves the boards where it stood, and no
  // preparation.
  const auto stopped = [&] {
    TQPN_AD_setSamples(sampler, savedSamples);
    TQPN_AD_setDivider(sampler, savedDivider);
    Spot_discardPreparation(device);
    return SCPI_ERROR_DATA_STALE;
  };

  // The set-up is SPI work, some steps of it long (switching RF on programs
  // the synthesizer): a stop is looked for after each step.
  using Step = void (*)(DeviceRecord*);
  static constexpr Step kSetUp[] = {
      [](DeviceRecord* d) { Device_selectPhaseNoiseAlgBoardB(d); },
      [](DeviceRecord* d) { Device_setReferenceSourceInternal(d); },
      [](DeviceRecord* d) { Device_disableRf(d); },
      [](DeviceRecord* d) { Device_setLnaGain(d, 0); },
      [](DeviceRecord* d) { Device_selectHP(d, 0); },
      [](DeviceRecord* d) { Device_setPath(d, 3); },
      [](DeviceRecord* d) { Device_selectPnLoopMode(d, 1); },
      // The analog board's input attenuator (the device's RF attenuation
      // slot is the generator's, not registered here).
      [](DeviceRecord* d) { Device_setTotalStepAttenuation(d, 0); },

      [](DeviceRecord* d) { Device_selectPhaseNoiseAlgBoardA(d); },
      [](DeviceRecord* d) { Device_setPhaseNoiseFilter(d, 0); },
      [](DeviceRecord* d) { Device_setReferenceSourceInternal(d); },
      [](DeviceRecord* d) { Device_enableRf(d); },
      [](DeviceRecord* d) { Device_setLnaGain(d, 0); },
      [](DeviceRecord* d) { Device_selectHP(d, 0); },
      [](DeviceRecord* d) { Device_setPath(d, 3); },
      [](DeviceRecord* d) { Device_selectPnLoopMode(d, 1); },
      [](DeviceRecord* d) { Device_setTotalStepAttenuation(d, 0); },
      [](DeviceRecord* d) { Device_setReferenceSourceInternal(d); },
      [](DeviceRecord* d) { Device_enableRf(d); },
  };
  for (const Step step : kSetUp) {
    step(device);
    if (tqstop_requested()) return stopped();
  }

  AnalogBoardRecord* board = boardA(device);
  if (device_config_usesTQPN_2040DDS()) {
    TQPN3000_ALG_setOutPotiValue(board, 47);
    TQPN3000_ALG_setTuneNegPotiValue(board, 0);
    TQPN3000_ALG_setTunePosPotiValue(board, 160);
  } else {
    TQPN3000_ALG_setOutPotiValue(board, 128);
    TQPN3000_ALG_setTuneNegVoltage(board, 0.0f);
    TQPN3000_ALG_setTunePosVoltage(board, 15.0f);
  }
  if (tqstop_requested()) return stopped();
  TQCONT_enableRF(device->controllerBoard);
  TQPN3000_ALG_setOutPotiValue(board, 0);
  if (tqstop_requested()) return stopped();

  optimizeP2PBeat(device);
  if (tqstop_requested()) return stopped();

  double sensitivity = device->extRefSensitivity;
  if (device->internalReference) {
    if (DdsBoardRecord* dds = device->currentDdsBoard.load()) {
      TQSG2040_DDS_setFmCouplingDc(dds);
      TQSG2040_DDS_enableFm(dds);
      sensitivity = 0.6 * TQSG2040_DDS_getFmSensitivity(dds);
      printd("initMeasurment: int. DDS Ref. Sens.=  %f Hz\n", sensitivity);
    } else if (Rs450Record* rs = device->rs450Board) {
      sensitivity = TQPN_RS450_getVcoSensitivity(rs, device->rs450PartSelector.load());
      printd("initMeasurment: int. RS450 Ref. Sens.=  %f Hz\n", sensitivity);
    } else if (Rs7gRecord* rs = device->rs7gBoard) {
      sensitivity = TQPN_RS7G_getVcoSensitivity(rs, device->rs7gPartSelector.load());
      printd("initMeasurment: int. RS7g Ref. Sens.=  %f Hz\n", sensitivity);
    }
  } else {
    printd("initMeasurment: ext. Ref. Sens.=  %f Hz\n", sensitivity);
  }
  if (tqstop_requested()) return stopped();
  sensitivity = static_cast<float>(sensitivity);
  TQPN3000_ALG_calcLoopParam(board, 0, sensitivity, static_cast<double>(spot.beatLevel));
  if (tqstop_requested()) return stopped();

  // Tables for the frame the measurement will read (the stage holds at most
  // its capacity), not for the nominal N / averages.
  const uint32_t frame = measuredFrameLength(savedSamples, spot.averageCount);
  printd("precalc cos table with nFFT=%u (based on MSamples:%u)\n", frame, savedSamples);
  spot.tableLength = 0;
  spot_makeTables(frame, spot.spotFrequency.integer, spot.decimation);
  if (tqstop_requested()) return stopped();
  spot.tableLength = frame;
  spot.tableSpotHz = spot.spotFrequency.integer;

  if (!device_config_usesTQPN_2040DDS()) TQPN3000_ALG_setCPPolarity(board, 1);
  TQPN3000_ALG_setLNAGain(board, 60);
  if (tqstop_requested()) return stopped();
  TQPN3000_ALG_setFastLockLoopBandwidth(board);
  waitUs(spot.lockWaitTimeUs[0]);
  TQPN3000_ALG_setNormalLoopBandwidth(board);
  waitUs(spot.lockWaitTimeUs[1]);
  if (tqstop_requested()) return stopped();

  optimizeOutputGain(device);
  // A capture the stop cancelled judged nothing.
  if (tqstop_requested()) return stopped();

  TQPN_AD_setSamples(sampler, savedSamples);
  TQPN_AD_setDivider(sampler, savedDivider);
  TQPN3000_ALG_selectPnLoopMode(board, 1);

  printd("settings after init completed:\n");
  printd("TQPN_AD:\n");
  printd("filter: %u\n", TQPN_AD_getFilter(sampler));
  printd("samples per average: %u\n", savedSamples / std::max(spot.averageCount, 1u));
  printd("ADC divider: %u\n", TQPN_AD_getDivider(sampler));
  printd("averages: %u\n", spot.averageCount);
  printd("channels: %u\n", TQPN_AD_getChannels(sampler));
  printd("delay: %u\n", TQPN_AD_getDelay(sampler));
  printd("TQPN3000_ALG:\n");
  printd("LNA gain: %u\n", static_cast<uint32_t>(TQPN3000_ALG_getLnaGain(board)));
  printd("TQPN3000:\n");
  printd("spot freqency: %" PRId64 "[Hz]\n", spot.spotFrequency.integer);
  printd("averages: %u\n", spot.averageCount);
  printd("beatp2p: %f[Vpp]\n", spot.beatLevel);
  printd("wait time mode 2: %u\n", spot.lockWaitTimeUs[0]);
  printd("wait time mode 3: %u\n", spot.lockWaitTimeUs[1]);
  return 0;
}

int32_t Spot_getPreparePnMeasStatus(DeviceRecord* device) {
  if (device->spot.beatLevel < kBeatMinimumVolts) return SPOT_STATUS_NO_BEAT;
  if (device->spot.lockFlag == 0) return SPOT_STATUS_NO_LOCK;
  return 0;
}

namespace {

// The measurement's answer when it has no level: the status value, with the
// error kept for the command to queue.
double fail(SpotNoiseState& spot, double status, int32_t error) {
  spot.measureError = error;
  return status;
}

// The beat now (V peak to peak, 0 when there is none): open loop (lock mode
// 1) at LNA 0 dB on the preparation's attenuation, read as the preparation
// read it.
float beatNow(DeviceRecord* device, AnalogBoardRecord* board) {
  SamplerRecord* sampler = device->sampler;
  const uint32_t savedSamples = TQPN_AD_getSamples(sampler);
  const uint32_t savedDivider = TQPN_AD_getDivider(sampler);
  const uint32_t gain = static_cast<uint32_t>(TQPN3000_ALG_getLnaGain(board));
  TQPN3000_ALG_selectPnLoopMode(board, 1);
  TQPN3000_ALG_setLNAGain(board, 0);
  TQPN_AD_setSamples(sampler, kBeatSamples);
  TQPN_AD_setDivider(sampler, kBeatDivider);
  uint16_t lo = 0, hi = 0;
  const uint32_t p2p = measureP2PValue(device, &lo, &hi);
  TQPN_AD_setSamples(sampler, savedSamples);
  TQPN_AD_setDivider(sampler, savedDivider);
  TQPN3000_ALG_setLNAGain(board, gain);
  const float volts = static_cast<float>(p2p / 65536.0 * SPOT_BEAT_VOLTS_PER_CODE);
  printd("  * beat check: %u codes\n", p2p);
  return p2p >= kBeatMinimumCodes && volts >= kBeatMinimumVolts ? volts : 0.0f;
}

// The loop still holds at the prepared gain: the phase detector's output
// neither reaches the ADC's rails (saturated: a far noisier DUT, or a beat at
// this gain) nor spreads like a beat (RMS above half an open-loop beat's at
// this gain: the loop beats or the detector compresses). The preparation's
// lock window is not used again: its peaks test sits near its limit at the
// gain it chose, and another read's peaks may cross it while the loop holds.
bool loopHolds(DeviceRecord* device, AnalogBoardRecord* board, float beatVolts) {
  SamplerRecord* sampler = device->sampler;
  const uint32_t savedSamples = TQPN_AD_getSamples(sampler);
  TQPN_AD_setSamples(sampler, kBeatSamples);
  uint8_t* raw = nullptr;
  const int32_t bytes = TQPN_AD_passSamples(sampler, &raw);
  TQPN_AD_setSamples(sampler, savedSamples);
  const uint32_t count = bytes > 0 && raw != nullptr ? static_cast<uint32_t>(bytes) / 2 : 0;
  if (count < 2) return false;
  const uint16_t* codes = reinterpret_cast<const uint16_t*>(raw);
  double sum = 0.0, squares = 0.0;
  bool rails = false;
  for (uint32_t i = 0; i < count; ++i) {
    sum += codes[i];
    squares += static_cast<double>(codes[i]) * codes[i];
    rails = rails || codes[i] == 0 || codes[i] == 0xFFFF;
  }
  const double mean = sum / count;
  const double rms = std::sqrt(std::max(squares / count - mean * mean, 0.0));
  // The beat's amplitude in codes at this gain: half its peak to peak.
  const double gain = spot_measuredGain(board->revision, static_cast<uint32_t>(TQPN3000_ALG_getLnaGain(board)));
  const double beat = beatVolts / SPOT_BEAT_VOLTS_PER_CODE * 65536.0 / 2.0 * std::pow(10.0, gain / 20.0);
  printd("  * lock check: rms %.0f codes (beat rms %.0f)%s\n", rms, beat / std::sqrt(2.0), rails ? ", saturated" : "");
  return !rails && rms < 0.5 * beat / std::sqrt(2.0);
}

}  // namespace

int32_t Spot_lastMeasureError(const DeviceRecord* device) { return device != nullptr ? device->spot.measureError : 0; }

double Spot_measureSpotNoise(DeviceRecord* device) {
  const TqStopRun run;
  SpotNoiseState& spot = device->spot;
  SamplerRecord* sampler = device->sampler;
  spot.measureError = 0;
  const uint32_t n0 = TQPN_AD_getSamples(sampler);
  const uint32_t averages = std::max(spot.averageCount, 1u);
  printd("create arrays: volt_sample:%u, one_sample:%u\n", n0, n0 / averages);
  if (!spot_offsetInBand(&spot.spotFrequency)) {
    printd("ABORT: spot frequency beyond the filter stage's band\n");
    return fail(spot, 0.0, SCPI_ERROR_DATA_OUT_OF_RANGE);
  }
  if (spot.beatLevel < kBeatMinimumVolts) {
    printd("ABORT: no beat detected during init phase...\n");
    return fail(spot, -1.0, ATE_ERROR_NO_VALID_BEAT_DETECTED);
  }
  if (spot.lockFlag == 0) {
    printd("ABORT: no lock during init phase...\n");
    return fail(spot, -2.0, ATE_ERROR_LOCK_FAILED);
  }
  AnalogBoardRecord* board = boardA(device);
  // What the preparation found may have gone since: the DUT, its frequency,
  // its level of noise. The level is referred to the beat read now: the
  // DUT's level may have changed since the preparation, and the phase
  // detector's slope follows it.
  const float beat = beatNow(device, board);
  if (beat <= 0.0f) {
    printd("ABORT: no beat...\n");
    return fail(spot, -1.0, ATE_ERROR_NO_VALID_BEAT_DETECTED);
  }
  printd("measuring spot noise...\n");
  TQPN3000_ALG_setFastLockLoopBandwidth(board);
  waitUs(spot.lockWaitTimeUs[0]);
  TQPN3000_ALG_setNormalLoopBandwidth(board);
  waitUs(spot.lockWaitTimeUs[1]);
  if (tqstop_requested()) return 0.0;

  // Filtered read: the raw count is only what fills the read stage (64-bit,
  // the nominal count times the decimation overflows 32 bits at low spots).
  const uint64_t raw = static_cast<uint64_t>(std::min(n0, SPOT_STAGE_CAPACITY)) * spot.decimation;
  TQPN_AD_setSamples(sampler, static_cast<uint32_t>(std::min<uint64_t>(raw, UINT32_MAX)));
  const int32_t filtered = TQPN_AD_getFilteredSamples(sampler, spot.filterStage + 1);
  TQPN_AD_setSamples(sampler, n0);
  uint16_t* codes = nullptr;
  if (filtered < 0 || TQPN_AD_getPhaseNoiseFbuffer(sampler, 0, spot.filterStage, &codes) <= 0)
    return fail(spot, 0.0, ATE_ERROR_MEASUREMENT_FAILED);
  const int32_t n = static_cast<int32_t>(std::min(TQPN_AD_getFNSamples(sampler, spot.filterStage), SPOT_STAGE_CAPACITY));
  if (n <= 0 || codes == nullptr) return fail(spot, 0.0, ATE_ERROR_MEASUREMENT_FAILED);
  printd("  * number of samples = %d\n", n);
  // The samples count only if the loop held through them.
  if (!loopHolds(device, board, beat)) {
    TQPN3000_ALG_selectPnLoopMode(board, 1);
    printd("ABORT: lock lost...\n");
    return fail(spot, -2.0, ATE_ERROR_LOCK_FAILED);
  }

  double mean = 0.0;
  for (int32_t i = 0; i < n; ++i) mean += codes[i];
  mean /= n;
  for (int32_t i = 0; i < n; ++i)
    volts[i] = static_cast<float>((codes[i] - mean) / 65536.0 * SPOT_VOLTS_PER_CODE);

  const uint32_t frame = static_cast<uint32_t>(n) / averages;
  // The tables must match the frame actually read (a shorter read, or
  // averages or the spot changed since the preparation).
  if (frame != spot.tableLength || spot.tableSpotHz != spot.spotFrequency.integer) {
    spot.tableLength = 0;
    spot_makeTables(frame, spot.spotFrequency.integer, spot.decimation);
    if (tqstop_requested()) return 0.0;
    spot.tableLength = frame;
    spot.tableSpotHz = spot.spotFrequency.integer;
  }
  const uint32_t shift = frame / 3;
  const int32_t frames = 3 * static_cast<int32_t>(averages) - 2;
  printd("  * nFFT: %u, nShift: %d, shift: %u\n", frame, frames, shift);

  float sum = 0.0f;
  static float windowed[SPOT_STAGE_CAPACITY];
  for (int32_t k = 0; k < frames; ++k) {
    const float* v = volts + static_cast<size_t>(k) * shift;
    for (uint32_t j = 0; j < frame; ++j) {
      if (v[j] > kSampleLimitVolts || v[j] < -kSampleLimitVolts) return fail(spot, -2.0, ATE_ERROR_LOCK_FAILED);
      windowed[j] = windowTable[j] * v[j];
    }
    sum += spot_binAmplitude(windowed, sineTable, cosineTable, frame);
  }
  const float average = sum / static_cast<float>(frames > 0 ? frames + 1 : 1);

  TQPN3000_ALG_selectPnLoopMode(board, 1);
  printd("  * Finished\n");
  const double gain = spot_measuredGain(board->revision, TQPN3000_ALG_getLnaGain(board));
  return spot_ssbLevel(average, frame, beat, gain, spot.decimation);
}

int32_t Spot_setRefSensitivity(DeviceRecord* device, double hzPerVolt) {
  DdsBoardRecord* dds = device->currentDdsBoard.load();
  if (device->internalReference == 0 || dds == nullptr) {
    device->extRefSensitivity = hzPerVolt;
    return 0;
  }
  return TQSG2040_DDS_setFmSensitivity(dds, hzPerVolt);
}

int32_t Spot_getPnMeasInfo(DeviceRecord* device, char* buffer, uint32_t room) {
  double sensitivity = 0.0;
  if (device->internalReference == 0) {
    sensitivity = device->extRefSensitivity;
  } else {
    if (DdsBoardRecord* dds = device->currentDdsBoard.load()) sensitivity = TQSG2040_DDS_getFmSensitivity(dds);
    if (Rs450Record* rs = device->rs450Board) sensitivity = TQPN_RS450_getFmSensitivity(rs, device->rs450PartSelector.load());
    if (Rs7gRecord* rs = device->rs7gBoard) sensitivity = TQPN_RS7G_getFmSensitivity(rs, device->rs7gPartSelector.load());
  }
  const double attenuation = TQPN3000_ALG_getAttenuation(device->currentAlgBoard.load()) * 0.5;
  if (buffer == nullptr || room == 0) return 0;
  std::snprintf(buffer, room, "beat: %.2fVpp, att: %.1fdB, sens: %.1fV/Hz", device->spot.beatLevel, attenuation,
                sensitivity);
  return 0;
}
