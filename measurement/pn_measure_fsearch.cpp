#include "measurement/pn_measure_fsearch.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqstop.h"
#include "hardware/ShiftRegisterIn.h"
#include "hardware/TQCONT.h"
#include "hardware/TQPN3000_ALG.h"
#include "hardware/TQSG2040_DDS.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_beat.h"
#include "measurement/pn_measure_tqpn3000.h"
#include "measurement/pn_measure_tqpn3000_fft.h"

namespace {

constexpr uint32_t kBeatCheckSamples = 4096;
// A beat below this many bins may be DC's leakage, and its sign unsure.
constexpr double kBeatClearOfDcBins = 3.0;
// The status settles within this after a frequency step; the beat after a
// tune-voltage step within the longer wait.
constexpr uint32_t kStatusWaitUs = 10000;
constexpr uint32_t kTuneWaitUs = 100000;
// The controller board's RF switch in its shift register.
constexpr uint32_t kControllerRfBit = 7;

uint16_t beatCheckCopy[kBeatCheckSamples];

struct Probe {
  DeviceRecord* device;
  bool stopped;
};

// Once a stop is asked for (only a run's: MEAS:FREQ? runs none), the probes
// set nothing more and answer at once, so that the search's remaining steps
// are arithmetic only.
bool stopping(Probe* p) {
  if (tqstop_requested() != 0) p->stopped = true;
  return p->stopped;
}

int32_t probeBelow(void* context, const tq_freq* test) {
  Probe* p = static_cast<Probe*>(context);
  if (stopping(p)) return 0;
  Device_setFrequency(p->device, test);
  if (tqstop_waitUs(kStatusWaitUs) != 0) p->stopped = true;
  return Device_getStatus(p->device) != 0 ? 1 : 0;
}

// Whether the reference delivers what the analog board asked of it at the
// frequency last set. The DDS boards put 45 MHz in place of anything below
// 10 MHz: a status read there compares the DUT with 45 MHz.
bool referenceDelivers(DeviceRecord* device) {
  const DdsBoardRecord* dds = device->currentDdsBoard.load();
  if (dds == nullptr) return true;
  return tqfreqCompare(&dds->configuredFrequency, TQPN3000_ALG_getFrequencyMixer(device->currentAlgBoard.load())) ==
         0;
}

int32_t probeDelivered(void* context, const tq_freq* test) {
  Probe* p = static_cast<Probe*>(context);
  if (stopping(p)) return 1;
  Device_setFrequency(p->device, test);
  return referenceDelivers(p->device) ? 1 : 0;
}

// Raises *lower to the lowest frequency (to 1 Hz) at which the reference
// delivers what the board asks; false when it delivers nothing up to upper
// (or on a stop: probe->stopped).
bool reachableFloor(Probe* probe, tq_freq* lower, const tq_freq& upper) {
  if (probeDelivered(probe, lower) != 0) return true;
  tq_freq below = *lower, above = *lower;
  do {
    below = above;
    tqfreqAdd(&above, &above, &above);
    if (tqfreqCompare(&above, &upper) > 0) above = upper;
    if (probeDelivered(probe, &above) != 0) break;
    if (tqfreqCompare(&above, &upper) >= 0) return false;
  } while (true);
  pn_measure_fsearch_narrow(&below, &above, tq_freq{1, 0}, probeDelivered, probe);
  *lower = above;
  return true;
}

// Beat of board A's channel (Hz) from 4096 samples at divider 32; its
// peak-to-peak into *p2p and the bin width into *binWidth.
double checkBeat(DeviceRecord* device, uint16_t* p2p, double* binWidth) {
  *p2p = 0;
  *binWidth = 0.0;
  uint16_t* codes = nullptr;
  if (pn_measure_tqpn3000_capture(device, &codes, kBeatCheckSamples, 32, 1) < static_cast<int32_t>(kBeatCheckSamples))
    return 0.0;
  std::memcpy(beatCheckCopy, codes, sizeof beatCheckCopy);
  *p2p = pn_measure_getBeatPeakPeak(nullptr, beatCheckCopy, kBeatCheckSamples);
  const tq_freq* fs = Device_getPhaseNoiseSamplingFrequency(device);
  const double rate = fs != nullptr ? static_cast<double>(fs->integer) : 0.0;
  *binWidth = rate / kBeatCheckSamples;
  const double beat = pn_measure_beatFrequency(beatCheckCopy, *binWidth);
  printd("pn_measure_checkBeat(): beat %lf Hz (excluding DC tap)\n", beat);
  return beat;
}

double hertz(const tq_freq& f) { return static_cast<double>(f.integer) + static_cast<double>(f.fraction) * 0x1p-64; }

// What the search changes and a failed search puts back.
struct Saved {
  uint32_t channel;
  tq_freq deviceFrequency;
  tq_freq frequencyA;
  AnalogBoardSettings boardA;
  int32_t rf;
  bool rfSwitchOn;
  uint32_t samples, divider, channels;
  // Reference A's FM: the search's tuning leaves another sensitivity in
  // effect, which a later spot preparation would take as its loop's gain.
  bool dds;
  int32_t fmEnabled;
  uint32_t fmCoupling;
  double fmSensitivity, fmSensitivityRequested;
};

Saved save(DeviceRecord* device) {
  Saved s{};
  s.channel = device->boardIndex.load();
  {
    std::lock_guard<std::mutex> lock(device->frequencyLock);
    s.deviceFrequency = device->frequency;
  }
  s.frequencyA = *TQPN3000_ALG_getFrequencyInput(&device->algBoardA);
  TQPN3000_ALG_saveSettings(&device->algBoardA, &s.boardA);
  s.rf = Device_isRfEnabled(device);
  s.rfSwitchOn = device->controllerBoard != nullptr &&
                 SRI_getBit(device->controllerBoard->shiftRegister, kControllerRfBit) != 0;
  s.samples = Device_getPhaseNoiseSamples(device);
  s.divider = Device_getPhaseNoiseDivider(device);
  s.channels = Device_getPhaseNoiseChannels(device);
  s.dds = device->currentDdsBoard.load() != nullptr;
  const DdsBoardRecord& a = device->ddsBoardA;
  s.fmEnabled = a.fmEnabled;
  s.fmCoupling = a.fmCoupling;
  s.fmSensitivity = a.fmSensitivity;
  s.fmSensitivityRequested = a.fmSensitivityRequested;
  return s;
}

// Every search ends with reference A's FM as it found it: a query leaves the
// settings as they were, whatever it found.
void restoreFm(DeviceRecord* device, const Saved& s) {
  if (!s.dds) return;
  DdsBoardRecord* a = &device->ddsBoardA;
  a->fmSensitivity = s.fmSensitivity;
  if (s.fmCoupling == TQSG2040_DDS_COUPLING_AC) {
    TQSG2040_DDS_setFmCouplingAc(a);
    TQSG2040_DDS_setFmSensitivity(a, s.fmSensitivity);
  } else {
    TQSG2040_DDS_setFmCouplingDc(a);  // applies fmSensitivity
  }
  a->fmSensitivityRequested = s.fmSensitivityRequested;
  if (s.fmEnabled == 0 && a->fmEnabled != 0) TQSG2040_DDS_disableFm(a);
}

void restore(DeviceRecord* device, const Saved& s) {
  Device_selectPhaseNoiseAlgBoardA(device);
  Device_setFrequency(device, &s.frequencyA);
  TQPN3000_ALG_restoreSettings(&device->algBoardA, &s.boardA);
  // RF reads off with the switch on from start-up to the first switching:
  // then only the reading goes back.
  if (s.rf == 0 && s.rfSwitchOn)
    device->rfState = 0;
  else if (s.rf == 0)
    Device_disableRf(device);
  Device_setPhaseNoiseSamples(device, s.samples);
  Device_setPhaseNoiseDivider(device, s.divider);
  Device_setPhaseNoiseChannels(device, s.channels);
  {
    std::lock_guard<std::mutex> lock(device->frequencyLock);
    device->frequency = s.deviceFrequency;
  }
  if (s.channel != 0) Device_selectPhaseNoiseAlgBoardB(device);
}

int32_t search(DeviceRecord* device, tq_freq* out) {
  // The frequencies the unit accepts as its DUT frequency.
  tq_freq lower{static_cast<int64_t>(CONFIG_DUT_FREQUENCY_MIN), 0};
  const tq_freq upper{static_cast<int64_t>(CONFIG_DUT_FREQUENCY_MAX), 0};
  const tq_freq* minimum = Device_getFrequencyMin(device);
  if (minimum != nullptr && tqfreqCompare(minimum, &lower) > 0) lower = *minimum;
  Device_selectPhaseNoiseAlgBoardA(device);
  // Programs the synthesizer: a long step.
  Device_enableRf(device);
  if (tqstop_requested() != 0) return SCPI_ERROR_DATA_STALE;
  Device_setLnaGain(device, 0);
  Device_setTotalStepAttenuation(device, 0);
  Device_setTuneOutputVoltage(device, 2.5f);
  Device_setReferenceSourceInternal(device);
  Device_setCPPolarity(device, 0);
  Device_selectPnLoopMode(device, 1);
  Device_setAm(device, 1);
  Device_setBb(device, 1);
  Device_setPn(device, 0);
  Probe probe{device, false};
  if (stopping(&probe)) return SCPI_ERROR_DATA_STALE;
  const bool reachable = reachableFloor(&probe, &lower, upper);
  if (probe.stopped) return SCPI_ERROR_DATA_STALE;
  if (!reachable) return ATE_ERROR_NO_SIGNAL_DETECTED;
  // The status at both ends brackets the DUT: one below the range would
  // pull the bisection to its floor and one above to its top, where a beat
  // folded by the sampling could pass for a near one.
  if (probeBelow(&probe, &lower) != 0) {
    printd("pn_measure_frequencySearch(): DUT below %lld Hz, out of reach\n", static_cast<long long>(lower.integer));
    return probe.stopped ? int32_t{SCPI_ERROR_DATA_STALE} : int32_t{ATE_ERROR_NO_SIGNAL_DETECTED};
  }
  if (probeBelow(&probe, &upper) == 0) {
    printd("pn_measure_frequencySearch(): no DUT below %lld Hz\n", static_cast<long long>(upper.integer));
    return probe.stopped ? int32_t{SCPI_ERROR_DATA_STALE} : int32_t{ATE_ERROR_NO_SIGNAL_DETECTED};
  }
  tq_freq f{};
  pn_measure_fsearch_bisect(lower, upper, probeBelow, &probe, &f);
  if (probe.stopped) return SCPI_ERROR_DATA_STALE;
  printd("pn_measure_frequencySearch(): found %lld Hz (bin)\n", static_cast<long long>(f.integer));
  // A beat within a few bins of DC is not told from it: the test frequency
  // then moves up 1 kHz of the phase detector's input, so that the DUT lies
  // 500 Hz to 1.5 kHz (times the prescaler) below it.
  double beat[2] = {0.0, 0.0};
  int32_t below[2] = {0, 0};
  uint32_t division = 1;
  for (int32_t attempt = 0; attempt < 2; ++attempt) {
    if (tqstop_requested() != 0) return SCPI_ERROR_DATA_STALE;
    if (attempt == 1) {
      const tq_freq step{PN_FSEARCH_RESOLUTION_HZ * division, 0};
      tqfreqAdd(&f, &f, &step);
    }
    Device_setFrequency(device, &f);
    division = TQPN3000_ALG_getInputDivision(device->currentAlgBoard.load());
    bool nearDc = false;
    for (int32_t v = 0; v < 2; ++v) {
      Device_setTuneOutputVoltage(device, v == 0 ? 0.0f : 5.0f);
      if (tqstop_waitUs(kTuneWaitUs) != 0) return SCPI_ERROR_DATA_STALE;
      uint16_t p2p = 0;
      double binWidth = 0.0;
      checkBeat(device, &p2p, &binWidth);
      if (tqstop_requested() != 0) return SCPI_ERROR_DATA_STALE;
      beat[v] = checkBeat(device, &p2p, &binWidth);
      if (tqstop_requested() != 0) return SCPI_ERROR_DATA_STALE;
      // No beat where the status placed the DUT: nothing measurable is there.
      if (p2p < PN_BEAT_MINIMUM_CODES) {
        printd("pn_measure_frequencySearch(): no beat\n");
        return ATE_ERROR_NO_SIGNAL_DETECTED;
      }
      below[v] = Device_getStatus(device) != 0 ? 1 : 0;
      if (!(beat[v] >= kBeatClearOfDcBins * binWidth)) nearDc = true;
    }
    if (!nearDc) break;
  }
  *out = pn_measure_fsearch_correct(f, beat[0], below[0], beat[1], below[1], division);
  Device_setFrequency(device, out);
  printd("pn_measure_frequencySearch(): found %.1f Hz (beat, prescaler %u)\n", hertz(*out),
         static_cast<unsigned>(division));
  return 0;
}

}  // namespace

int32_t pn_measure_fsearch_frequencySearch(DeviceRecord* device, tq_freq* out) {
  const Saved saved = save(device);
  const int32_t r = search(device, out);
  if (r != 0) restore(device, saved);
  restoreFm(device, saved);
  return r;
}

uint32_t pn_measure_fsearch_narrow(tq_freq* lower, tq_freq* upper, const tq_freq& resolution, PnFsearchProbe probe,
                                   void* context) {
  uint32_t steps = 0;
  for (;;) {
    tq_freq width;
    tqfreqSubtract(&width, upper, lower);
    if (tqfreqCompare(&width, &resolution) <= 0) break;
    tq_freq middle;
    tqfreqAdd(&middle, lower, upper);
    tqfreqShiftRight(&middle, 1);
    ++steps;
    if (probe(context, &middle)) {
      *upper = middle;
    } else {
      *lower = middle;
    }
  }
  return steps;
}

uint32_t pn_measure_fsearch_bisect(tq_freq lower, tq_freq upper, PnFsearchProbe probe, void* context,
                                   tq_freq* found) {
  const uint32_t steps = pn_measure_fsearch_narrow(&lower, &upper, tq_freq{PN_FSEARCH_RESOLUTION_HZ, 0}, probe, context);
  tqfreqAdd(found, &lower, &upper);
  tqfreqShiftRight(found, 1);
  return steps;
}

tq_freq pn_measure_fsearch_correct(const tq_freq& f, double beat0V, int32_t below0V, double beat5V, int32_t below5V,
                                   uint32_t prescaler) {
  const double d0 = below0V != 0 ? -beat0V : beat0V;
  const double d5 = below5V != 0 ? -beat5V : beat5V;
  const double shift = (d0 + d5) / 2.0 * static_cast<double>(prescaler > 1 ? prescaler : 1);
  // Whole hertz and a fraction of 2^-64 Hz; the shift is at most a few
  // hundred kHz.
  const double whole = std::floor(shift);
  tq_freq delta{static_cast<int64_t>(whole), static_cast<uint64_t>(std::ldexp(shift - whole, 64))};
  tq_freq out;
  tqfreqAdd(&out, &f, &delta);
  return out;
}

int32_t pn_measure_startFrequencySearch() { return 0; }
int32_t pn_measure_stopFrequencySearch() { return 0; }
