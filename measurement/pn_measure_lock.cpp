// Locking both reference loops to the DUT and waiting until the phase
// detector output is steady.
#include "measurement/pn_measure_lock.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "device/device_fptrs.h"
#include "frame/device_config_options.h"
#include "frame/tqdebug.h"
#include "frame/tqmath.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "frame/tqstuff_plot.h"
#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure_capture.h"
#include "measurement/pn_measure_stats.h"

namespace {

constexpr double kTuneLow = 0.4;    // V, exclusive
constexpr double kTuneHigh = 14.5;  // V, exclusive

// Loop values are -1.0 until computed; the resistors take 0 for those.
uint32_t ohms(double r) { return r > 0.0 && r < 4e9 ? static_cast<uint32_t>(r) : 0u; }

bool tuneOk(double v) { return v > kTuneLow && v < kTuneHigh; }

// Takes dataLock itself, and std::mutex is not recursive, so a caller must not already hold it.
void setLocked(int32_t v) {
  std::lock_guard<std::mutex> lock(meas_data.dataLock);
  meas_data.locked = v;
}

// The device calls that follow act on the board chosen here. Helpers that switch to B end on A
// again, or leave that to their caller.
void select(DeviceRecord* device, int32_t ch) {
  if (ch == 0) {
    Device_selectPhaseNoiseAlgBoardA(device);
  } else {
    Device_selectPhaseNoiseAlgBoardB(device);
  }
}

// Each channel locked while its extremes stay within half the ADC range; no
// samples count as locked.
void checkLock(DeviceRecord* device, bool* okA, bool* okB, bool precise) {
  PnCapture cap;
  if (precise) {
    // Keeps the sampler settings of the last capture, so what a precise check looks at depends on
    // which capture ran before it.
    getTimeSamplesPREC(device, &cap, 2);
  } else {
    getTimeSamples(device, &cap, 256, 1024, 2);
  }
  *okA = *okB = true;
  if (cap.n <= 0) return;
  uint16_t minA = 65535, maxA = 0, minB = 65535, maxB = 0;
  // Stops early once both channels have failed. The last sample is not looked at. A span of
  // exactly 32768, say codes 10000 to 42768, already fails.
  for (int32_t i = 0; i + 1 < cap.n && (*okA || *okB); ++i) {
    if (*okA) {
      minA = cap.a[i] < minA ? cap.a[i] : minA;
      maxA = cap.a[i] > maxA ? cap.a[i] : maxA;
      *okA = maxA - minA < 32768;
    }
    minB = cap.b[i] < minB ? cap.b[i] : minB;
    maxB = cap.b[i] > maxB ? cap.b[i] : maxB;
    *okB = *okB && maxB - minB < 32768;
  }
  printd(" checklock: A %d B %d mina=%d :  maxa=%d   minb=%d  maxb=%d      \n", *okA, *okB, minA, maxA, minB,
         maxB);
}

void getTune(DeviceRecord* device, double* a, double* b) {
  // B is read first so that A is the selected board on return.
  Device_selectPhaseNoiseAlgBoardB(device);
  *b = Device_getIsTuneVoltage(device);
  Device_selectPhaseNoiseAlgBoardA(device);
  *a = Device_getIsTuneVoltage(device);
}

// Working state of one channel during lockLoops. loop points into meas_data, so values that
// calcLoopParams renews there are seen without copying.
struct Channel {
  const LoopParamsRecord* loop;
  double r3;
  // The lock-helper voltage last set, always a copy of high or low, which is why comparing it with
  // == works.
  double helper;
  // Lowest beat so far in Hz; -1.0 once a capture held no complete cycle. It starts at 1e6 so that
  // an ordinary first beat counts as a fall.
  double lastBeat;
  bool ok;
  // Set only by afterPreciseCheck, and cleared whenever openLoop opens the channel again.
  bool done;
  double tune;
};

// Both channels get voltages derived from A's kphi. The values -1.0 (after reset) and 0 (not
// measured) fall below 0.1 and give the fixed pair 2.6 V and 2.4 V.
void helperVoltages(double* high, double* low) {
  const double k = config_load(meas_data.kphiA);
  if (k < 0.1) {
    *high = 2.6;
    *low = 2.4;
  } else {
    const double v = std::trunc(k) * PN_ADC_VOLTS_PER_CODE;
    *high = 2.5 + v;
    *low = 2.5 - v;
  }
}

// Puts the channel in mode 4 with its current r3 on resistor 1 and clears its done flag, so the
// iterations go on with it. The channel stays selected; callers go back to A.
void openLoop(DeviceRecord* device, int32_t ch, Channel& x, bool* done) {
  select(device, ch);
  Device_selectPnLoopMode(device, 4);
  Device_setResistance(device, 1, ohms(x.r3));
  *done = false;
}

// The outcome of a precise lock test (step shared by both variants).
void afterPreciseCheck(DeviceRecord* device, Channel ch[2], bool rev2A) {
  // Samples within range are not enough: both tune voltages are read afresh here and must lie in
  // the window as well.
  if (ch[0].ok && ch[1].ok) {
    PnCapture cap;
    getTimeSamplesPREC(device, &cap, 2);
    getTune(device, &ch[0].tune, &ch[1].tune);
    // B's own tune decides B even when A has left its window; on 2A only
    // with A inside it.
    if (!rev2A) ch[1].done = tuneOk(ch[1].tune);
    if (tuneOk(ch[0].tune)) {
      ch[0].done = true;
      ch[1].done = tuneOk(ch[1].tune);
      if (!ch[1].done) openLoop(device, 1, ch[1], &ch[1].done);
      Device_selectPhaseNoiseAlgBoardA(device);
      return;
    }
    // A's samples passed but its tune did not. Marking B ok makes the branch below open A alone.
    // With tunes of 15.0 V and 7.0 V, A is opened again while B keeps its state.
    ch[0].ok = false;
    ch[1].ok = true;
  }
  if (!ch[0].ok) {
    openLoop(device, 0, ch[0], &ch[0].done);
    if (!ch[1].ok) openLoop(device, 1, ch[1], &ch[1].done);
  } else {
    // A passed and B did not: only B is opened. A is not marked done, since that needs both
    // channels to pass in one check.
    openLoop(device, 1, ch[1], &ch[1].done);
  }
  Device_selectPhaseNoiseAlgBoardA(device);
}

// Each pass of the outer loop computes the loop values for one bandwidth, tries them coarsely,
// then steers the helper voltages for up to ten iterations. A pass without lock is repeated with a
// wider bandwidth until the limit is reached. The result goes to meas_data.locked, and a stop
// request leaves it at 0.
void lockLoops(DeviceRecord* device, PnConfigRecord& c, bool rev2A) {
  const double gain = rev2A ? 32.0 : 26.0;
  config_store(meas_data.ifGain, gain);
  Device_selectPhaseNoiseAlgBoardA(device);
  Device_setLnaGain(device, static_cast<uint32_t>(gain));
  Device_selectPhaseNoiseAlgBoardB(device);
  Device_setLnaGain(device, static_cast<uint32_t>(gain));
  Channel ch[2] = {{&meas_data.loopA, 0, 0, 1e6, false, false, 0}, {&meas_data.loopB, 0, 0, 1e6, false, false, 0}};
  getTune(device, &ch[0].tune, &ch[1].tune);
  // -1.0 means that no bandwidth has been tried beyond the configured one; the first failed pass
  // replaces it.
  double requested = -1.0;
  for (;;) {
    // A stopped run locks nothing (a cancelled capture would read as lock).
    if (tqstop_requested()) {
      setLocked(0);
      return;
    }
    calcLoopParams(device, requested);
    // Both channels start from A's r1: 47000 ohms gives r3 = 4700 and rh = 2350, while 5000 ohms,
    // or -1.0 when not computed, gives 1000 and 500.
    const double r3 = meas_data.loopA.r1 > 10000.0 ? meas_data.loopA.r1 / 10.0 : 1000.0;
    const double rh = std::trunc(r3 / 2.0);
    for (int32_t i = 0; i < 2; ++i) {
      select(device, i);
      Device_selectLoopC(device, static_cast<uint32_t>(ch[i].loop->capacitorIndex > 0 ? ch[i].loop->capacitorIndex : 0));
      Device_selectPnLoopMode(device, 3);
      Device_setLockhelperVoltage(device, 0.0f);
      Device_setResistance(device, 1, ohms(rh));
      Device_setResistance(device, 3, ohms(r3));
      Device_setResistance(device, 2, ohms(ch[i].loop->r2));
    }
    Device_selectPhaseNoiseAlgBoardA(device);
    getTune(device, &ch[0].tune, &ch[1].tune);
    printd("   > lock:  R1=%.1f   R2=%.1f  R3=%.1f \n", meas_data.loopA.r1, meas_data.loopA.r2, r3);
    checkLock(device, &ch[0].ok, &ch[1].ok, false);
    // Asked again because a stop during the capture leaves no samples, which checkLock reports as
    // locked.
    if (tqstop_requested()) {
      setLocked(0);
      return;
    }
    for (int32_t i = 0; i < 2; ++i) {
      ch[i].ok = ch[i].ok && tuneOk(ch[i].tune);
      select(device, i);
      if (ch[i].ok) {
        // The attempt ran with the small rh on resistor 1; a channel that holds now gets its
        // computed r1.
        Device_setResistance(device, 1, ohms(ch[i].loop->r1));
      } else {
        Device_selectPnLoopMode(device, 4);
      }
    }
    Device_selectPhaseNoiseAlgBoardA(device);
    // On 2A the coarse check is sufficient. The other variant must still pass the precise check in
    // the iterations below.
    if (rev2A && ch[0].ok && ch[1].ok) {
      setLocked(1);
      printd("   > completed with LOCK\n");
      return;
    }
    if (rev2A) tqstop_waitUs(100000);
    double high, low;
    helperVoltages(&high, &low);
    for (int32_t i = 0; i < 2; ++i) {
      select(device, i);
      Device_setLockhelperVoltage(device, static_cast<float>(high));
      ch[i].helper = high;
      ch[i].r3 = r3;
    }
    Device_selectPhaseNoiseAlgBoardA(device);
    int32_t iteration = 0;
    while (!(ch[0].done && ch[1].done) && iteration < 10) {
      if (tqstop_requested()) {
        setLocked(0);
        return;
      }
      ++iteration;
      if (!rev2A) {
        double beat[2];
        checkBeat(device, &beat[0], &beat[1], 2);
        for (int32_t i = 0; i < 2; ++i) {
          // A rising beat means the helper pulls the wrong way, so it changes sides and the lowest
          // beat stays the reference. After 900 Hz, a reading of 1200 Hz flips the helper and
          // lastBeat remains 900.
          if (beat[i] > ch[i].lastBeat) {
            ch[i].helper = ch[i].helper == high ? low : high;
            select(device, i);
            Device_setLockhelperVoltage(device, static_cast<float>(ch[i].helper));
          } else {
            ch[i].lastBeat = beat[i];
          }
        }
        Device_selectPhaseNoiseAlgBoardA(device);
      }
      getTune(device, &ch[0].tune, &ch[1].tune);
      // A beat of -1.0 has no complete cycle and so may mean lock; one such channel is enough to
      // start the precise check. 2A measures no beat and checks in every iteration.
      if (rev2A || ch[0].lastBeat < 0.0 || ch[1].lastBeat < 0.0) {
        for (int32_t i = 0; i < 2 && !rev2A; ++i) {
          if (ch[i].done) continue;
          select(device, i);
          Device_selectPnLoopMode(device, 3);
        }
        checkLock(device, &ch[0].ok, &ch[1].ok, true);
        for (int32_t i = 0; i < 2; ++i) {
          // The tune values were read before the switch to mode 3 above; afterPreciseCheck reads
          // them again when both channels pass.
          ch[i].ok = ch[i].ok && tuneOk(ch[i].tune);
          select(device, i);
          if (ch[i].ok) {
            Device_setResistance(device, 1, ohms(ch[i].loop->r1));
            if (rev2A) Device_selectPnLoopMode(device, 3);
          } else {
            Device_selectPnLoopMode(device, 4);
            if (rev2A) Device_setResistance(device, 1, ohms(rh));
          }
        }
        afterPreciseCheck(device, ch, rev2A);
      }
      for (int32_t i = 0; i < 2; ++i) {
        // Acts only if the helper is on the other side, so a tune that stays beyond the same limit
        // does not raise r3 every time. Successive steps from 1000 ohms give 1300, then 1690.
        const bool up = ch[i].tune > kTuneHigh && ch[i].helper != high;
        const bool down = ch[i].tune < kTuneLow && ch[i].helper != low;
        if (!up && !down) continue;
        ch[i].r3 *= 1.3;
        ch[i].helper = up ? high : low;
        select(device, i);
        Device_setResistance(device, 3, ohms(ch[i].r3));
        Device_setLockhelperVoltage(device, static_cast<float>(ch[i].helper));
        Device_selectPhaseNoiseAlgBoardA(device);
        // The old reference beats belong to the previous helper voltage, so both are measured
        // anew.
        if (!rev2A) checkBeat(device, &ch[0].lastBeat, &ch[1].lastBeat, 2);
      }
      for (int32_t i = 0; i < 2 && !rev2A; ++i) {
        // Changes the stored value only; the resistor follows at the next step or when openLoop
        // runs.
        if (ch[i].r3 > 100000.0) ch[i].r3 = r3;
      }
    }
    if (ch[0].done && ch[1].done && iteration < 10) {
      setLocked(1);
      printd("   > completed with LOCK\n");
      return;
    }
    setLocked(0);
    const double factor = rev2A ? 2.0 : 4.0;
    c.loopBandwidth = config_load(configPN.loopBandwidth);
    // From a configured 100 Hz, 2A goes on with 200, 400, 800 and 1600 and gives up at 3200; the
    // other variant tries 400 and gives up at 1600.
    requested = factor * (requested == -1.0 ? c.loopBandwidth : requested);
    // Written as a negation so that a NaN bandwidth also ends the loop.
    if (!(requested < (rev2A ? 3000.0 : 1000.0))) {
      printd("   > EXIT WITH NO LOCK\n");
      return;
    }
  }
}

}  // namespace

void lock(DeviceRecord* device, PnConfigRecord& c) { lockLoops(device, c, device_config_usesTQPN18G_ALG_2A() != 0); }

void lock2A(DeviceRecord* device, PnConfigRecord& c) { lockLoops(device, c, true); }

// Answers 1 as soon as one capture of channel A lies wholly within 0.64 V of zero, and 0 after ten
// that do not or on a stop. B is captured but not judged.
int32_t waitUntilSteady(DeviceRecord* device) {
  const uint16_t lo = static_cast<uint16_t>(volt2adc(-0.64));
  const uint16_t hi = static_cast<uint16_t>(volt2adc(0.64));
  for (int32_t i = 0; i < 10; ++i) {
    if (tqstop_requested()) return 0;
    int32_t minA = 0, maxA = 65535;  // kept when no capture arrived: not steady
    getP2PValue(device, &minA, &maxA, nullptr, nullptr, 2048, 4, 2, false);
    if (minA > lo && maxA < hi) return 1;
  }
  return 0;
}

// Answers A's peak-to-peak in codes. When samples are missing it answers 0 and leaves the outputs
// untouched, and as a flat signal also gives 0, callers preset the outputs to tell the two apart.
int32_t getP2PValue(DeviceRecord* device, int32_t* minA, int32_t* maxA, int32_t* minB, int32_t* maxB,
                    uint32_t samples, uint32_t divider, int32_t channels, bool plot) {
  PnCapture cap;
  getTimeSamples(device, &cap, samples, divider, channels);
  if (cap.n <= 0 || cap.a == nullptr || (channels == 2 && cap.b == nullptr)) {
    printd("  ERROR: pn_measure_SDmeasureP2PValue: could not read samples\n");
    return 0;
  }
  uint16_t lo[2] = {0, 0}, hi[2] = {0, 0};
  tqmath_peakToPeakU16(cap.a, static_cast<uint32_t>(cap.n), &lo[0], &hi[0]);
  if (channels == 2) tqmath_peakToPeakU16(cap.b, static_cast<uint32_t>(cap.n), &lo[1], &hi[1]);
  if (minA) *minA = lo[0];
  if (maxA) *maxA = hi[0];
  if (minB) *minB = lo[1];
  if (maxB) *maxB = hi[1];
  if (plot) {
    tqstuff_plotADC2(cap.a, channels == 2 ? cap.b : cap.a, static_cast<size_t>(cap.n),
                     static_cast<uint16_t>(volt2adc(-1.0)), static_cast<uint16_t>(volt2adc(1.0)), -1.0, 1.0, 9);
  }
  return hi[0] - lo[0];
}

// Tries the board's gains from the end of its list to the start and keeps the first at which
// channel A stays within 0.64 V of zero. Both boards always get the same gain.
int32_t adjustGain(DeviceRecord* device) {
  const double stored = config_load(meas_data.ifGain);
  const auto bothBoards = [device](uint32_t dB) {
    Device_selectPhaseNoiseAlgBoardB(device);
    Device_setLnaGain(device, dB);
    Device_selectPhaseNoiseAlgBoardA(device);
    Device_setLnaGain(device, dB);
  };
  if (config_doIFgain() == 0) {
    // A gain of -1.0 (not determined) is set as 0 dB.
    bothBoards(stored > 0.0 ? static_cast<uint32_t>(stored) : 0u);
    printd("---> adjust LNA gain: --> OMIT and set %.0f [dB]\n", stored);
    return 0;
  }
  // The board's list: decimal gains separated by ',' (at most 256 characters).
  char list[257] = {};
  // The last byte is withheld from the call, so the zero-filled list stays terminated.
  Device_getLnaGainList(device, list, sizeof list - 1);
  uint32_t gains[128];
  int32_t count = 0;
  for (const char* p = list; *p != '\0' && count < 128;) {
    char* end = nullptr;
    const unsigned long g = std::strtoul(p, &end, 10);
    // No number starts here: step over one character, such as the comma, or the loop would never
    // advance.
    if (end == p) {
      ++p;
      continue;
    }
    gains[count++] = static_cast<uint32_t>(g);
    p = end;
  }
  const int32_t lo = static_cast<int32_t>(volt2adc(-0.64)), hi = static_cast<int32_t>(volt2adc(0.64));
  const int32_t swing = static_cast<int32_t>(0.4 / PN_ADC_VOLTS_PER_CODE);
  const uint32_t samples = 4u * static_cast<uint32_t>(meas_data.captureSamples > 0 ? meas_data.captureSamples : 0);
  const uint32_t divider = static_cast<uint32_t>(meas_data.captureDivider > 0 ? meas_data.captureDivider : 1);
  for (int32_t g = count - 1; g >= 0; --g) {
    bothBoards(gains[g]);
    for (int32_t i = 0; i < 10; ++i) {
      int32_t minA = 0, maxA = 0;
      const int32_t p2p = getP2PValue(device, &minA, &maxA, nullptr, nullptr, samples, divider, 2, false);
      if (minA > lo && maxA < hi) {
        printd("---> adjust LNA gain: %u [dB]\n", gains[g]);
        return 0;
      }
      // A swing above 0.4 V calls for the next gain. A smaller one outside the limits is only off
      // centre and may still settle, so it is captured again, as is a failed capture, which reads
      // 0.
      if (p2p > swing) break;
    }
  }
  // With no fitting gain the boards stay at the list's first entry; an empty list leaves their
  // gain unchanged.
  return 0;
}
