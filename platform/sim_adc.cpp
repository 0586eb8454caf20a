#include "platform/sim_adc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kstandin/kstandin.h"
#include "platform/rtdm.h"
#include "platform/sim_adc_source.h"
#include "platform/sim_instrument.h"
#include "platform/sim_kernel.h"
#include "platform/socmodel/socmodel_ssc.h"
#include "platform/xenomai.h"

namespace {

// The control text of a freshly loaded module.
constexpr const char* kDefaultControl = "100,0,2,0";

constexpr double kAdcClockHz = 4128000.0;
constexpr size_t kChunkSamples = 16384;  // samples generated per source call

struct Device {
  std::mutex lock;
  std::condition_variable event;  // the read event: cancel, close
  bool installed = false;
  bool open = false;
  int32_t initError = -1;  // result of the last open's initialisation; -1 at load
  uint32_t opens = 0, refusedOpens = 0, acquisitions = 0, cancels = 0, timeouts = 0;
  char ctlbuf[TQSSC_CTLBUF_SIZE + 1] = {};
  // Settings (module-wide, kept across opens).
  int32_t samples = 100, divider = 1, channels = 2, delay = 0;
  int32_t adDivider = 1, readDivider = 1;
  bool fpga = true;
  bool clockOn = false;
  uint64_t readTimeoutNs = 0;
  double frameRateHz = 0.0;
  // Acquisition.
  bool started = false;
  // Set by a cancel, cleared only by the next open: a cancel between the open
  // and the first read is not taken back by the acquisition's start.
  bool cancelled = false;
  uint64_t totalRingBytes = 0;  // ring bytes of the whole acquisition
  uint64_t consumed = 0;        // ring bytes the reader took
  uint64_t delivered = 0;       // output bytes
  uint64_t validBytes = 0;      // consumed when the DMA first overtook the reader
  bool overrunDone = false;
  int32_t validSamples = 0;
  uint64_t frameCursor = 0;     // the ADC's frame clock since installation
  std::string message;  // the module's last log line
  bool module = false;  // the kernel module serves the device, not this emulation
  // Test controls.
  bool silent = false;
  int64_t overrunAt = -1;
};

Device dev;
int16_t scratch[kChunkSamples];

void setCtl(const char* text) {
  std::snprintf(dev.ctlbuf, sizeof dev.ctlbuf, "%s", text);
}

void loadState() {
  setCtl(kDefaultControl);
  dev.open = false;
  dev.initError = -1;
  dev.opens = dev.refusedOpens = dev.acquisitions = dev.cancels = dev.timeouts = 0;
  dev.samples = 100;
  dev.divider = 1;
  dev.channels = 2;
  dev.delay = 0;
  dev.adDivider = 1;
  dev.readDivider = 1;
  dev.fpga = true;
  dev.clockOn = false;
  dev.readTimeoutNs = 0;
  dev.frameRateHz = 0.0;
  dev.started = false;
  dev.cancelled = false;
  dev.totalRingBytes = dev.consumed = dev.delivered = dev.validBytes = 0;
  dev.overrunDone = false;
  dev.validSamples = 0;
  dev.frameCursor = 0;
  dev.message.clear();
  dev.silent = false;
  dev.overrunAt = -1;
}

// Reads one decimal integer (sign allowed) at *p; false when there is none.
bool number(const char*& p, long long* out) {
  char* end = nullptr;
  long long v = std::strtoll(p, &end, 10);
  if (end == p) return false;
  *out = v;
  p = end;
  return true;
}

int32_t clamp32(long long v) {
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// The control text, as the module parses it at the first read after an open.
void parseControl() {
  const char* p = dev.ctlbuf;
  long long v[4] = {dev.samples, dev.divider, dev.channels, dev.delay};
  if (std::strchr(dev.ctlbuf, ',') != nullptr) {
    // Missing fields keep their values.
    for (int i = 0; i < 4; ++i) {
      while (*p == ' ' || *p == ',') ++p;
      if (!number(p, &v[i])) break;
    }
  } else {
    number(p, &v[0]);
  }
  long long samples = v[0], divider = v[1], channels = v[2], delay = v[3];
  dev.fpga = divider == 0;
  if (dev.fpga) {
    samples /= 4;
    channels = 2;
    delay = 1;
    divider = 1;
  }
  if (delay > 1 || delay < 0) delay = 0;
  long long d = 1;
  while (d * 2 <= divider && d * 2 <= TQSSC_DIVIDER_MAX) d *= 2;
  dev.divider = static_cast<int32_t>(d);
  dev.adDivider = static_cast<int32_t>(std::min<long long>(d, TQSSC_AD_DIVIDER_MAX));
  dev.readDivider = d > TQSSC_AD_DIVIDER_MAX ? static_cast<int32_t>(d / TQSSC_AD_DIVIDER_MAX) : 1;
  if (samples <= 0 || samples > TQSSC_SAMPLES_MAX) samples = TQSSC_SAMPLES_MAX;
  dev.samples = static_cast<int32_t>(samples);
  if (channels == 11) channels = 1;
  if (channels == 12) channels = 2;
  dev.channels = clamp32(channels);
  dev.delay = static_cast<int32_t>(delay);
}

double frameRate() {
  const SimSamplerState s = sim_instrument_state().sampler;
  const double board = s.configured && s.boardDivider > 0 ? s.boardDivider : 1.0;
  const double total = board * dev.adDivider;
  const double serial = dev.channels == 2 && total == 1.0 ? 2.0 : 1.0;
  return kAdcClockHz / total / serial;
}

void startAcquisition() {
  parseControl();
  ++dev.acquisitions;
  dev.started = true;
  dev.consumed = dev.delivered = dev.validBytes = 0;
  dev.overrunDone = false;
  dev.validSamples = 0;
  dev.clockOn = true;
  const uint64_t channels = dev.channels == 1 ? 1 : 2;
  dev.totalRingBytes = static_cast<uint64_t>(dev.samples) * channels * 2 * static_cast<uint64_t>(dev.readDivider);
  dev.frameRateHz = frameRate();
  if (!dev.fpga) dev.frameCursor += TQSSC_TRADITIONAL_DROPPED_FRAMES;
}

void finishAcquisition() {
  dev.clockOn = false;
  const uint64_t frameBytes = static_cast<uint64_t>(dev.readDivider) * (dev.channels == 1 ? 1 : 2) * 2;
  uint64_t valid = dev.validBytes != 0 ? dev.validBytes / frameBytes : static_cast<uint64_t>(dev.samples);
  if (dev.fpga) valid *= 4;
  dev.validSamples = static_cast<int32_t>(std::min<uint64_t>(valid, INT32_MAX));
}

// Fills `words` output words from the ADC, keeping one ring word of every
// readDivider; advances the frame clock over the whole ring span.
void produce(uint8_t* out, uint64_t words) {
  const uint32_t channels = dev.channels == 1 ? 1 : 2;
  const uint32_t framesPerWord = channels == 1 ? 2 : 1;
  const uint64_t skipFrames = static_cast<uint64_t>(dev.readDivider - 1) * framesPerWord;
  const uint32_t chunkFrames = static_cast<uint32_t>(kChunkSamples / channels / framesPerWord) * framesPerWord;
  uint64_t left = words;
  while (left > 0) {
    // Kept words only: with a read divider every kept word is its own block.
    const uint64_t wordsNow = dev.readDivider == 1 ? std::min<uint64_t>(left, chunkFrames / framesPerWord) : 1;
    const uint32_t frames = static_cast<uint32_t>(wordsNow * framesPerWord);
    SimAdcBlock block{dev.frameCursor, frames, channels, dev.frameRateHz};
    sim_adc_source_fill(block, scratch);
    const size_t n = static_cast<size_t>(frames) * channels;
    for (size_t i = 0; i < n; ++i) {
      const uint16_t code = static_cast<uint16_t>(static_cast<uint16_t>(scratch[i]) ^ 0x8000u);
      out[2 * i] = static_cast<uint8_t>(code);
      out[2 * i + 1] = static_cast<uint8_t>(code >> 8);
    }
    out += 2 * n;
    dev.frameCursor += frames + (dev.readDivider == 1 ? 0 : skipFrames);
    left -= wordsNow;
  }
}

// ---- RTDM operations ----

int devOpen(void* /*ctx*/, int /*oflags*/) {
  std::lock_guard<std::mutex> g(dev.lock);
  if (dev.open) {
    ++dev.refusedOpens;
    return -EBUSY;
  }
  dev.open = true;
  ++dev.opens;
  dev.initError = 0;
  dev.started = false;
  dev.cancelled = false;
  // The next open's software reset stops a receiver left running.
  dev.clockOn = false;
  return 0;
}

int devClose(void* /*ctx*/) {
  std::lock_guard<std::mutex> g(dev.lock);
  dev.open = false;
  dev.event.notify_all();
  return 0;
}

ssize_t devWrite(void* /*ctx*/, const void* buf, size_t n) {
  std::lock_guard<std::mutex> g(dev.lock);
  if (dev.initError != 0) return -EFAULT;
  const size_t copied = std::min<size_t>(n, TQSSC_CTLBUF_SIZE);
  std::memcpy(dev.ctlbuf, buf, copied);
  dev.ctlbuf[copied] = '\0';
  return static_cast<ssize_t>(n);
}

ssize_t devRead(void* /*ctx*/, void* buf, size_t count) {
  std::unique_lock<std::mutex> g(dev.lock);
  if (dev.initError != 0) {
    dev.message = "tqssc_read(): init_error";
    return -EFAULT;
  }
  const int mode = xeno_sim_threadMode();
  if (mode < 0 || !(mode & T_PRIMARY)) {
    dev.message = "TQ_SSC_AD: non-RT read calls not supported!";
    return -ENOSYS;
  }
  if (!dev.started) {
    startAcquisition();
    if (count == 0) return 0;
  }
  const uint64_t unit = 4ull * static_cast<uint64_t>(dev.readDivider);
  if (dev.silent && !dev.cancelled) {
    // Nothing arrives; a cancel, a close or the time-out ends the wait.
    const uint32_t opens = dev.opens;
    auto woken = [&] { return dev.cancelled || !dev.silent || !dev.open || dev.opens != opens; };
    if (dev.readTimeoutNs == 0) {
      dev.event.wait(g, woken);
    } else if (!dev.event.wait_for(g, std::chrono::nanoseconds(dev.readTimeoutNs), woken)) {
      ++dev.timeouts;
      return -ETIMEDOUT;
    }
    if (!dev.open || dev.opens != opens) return -EIDRM;
  }
  const uint64_t avail = dev.cancelled ? 0 : dev.totalRingBytes - dev.consumed;
  if (avail < unit) {
    // Complete or cancelled; a remainder of less than one word is dropped.
    finishAcquisition();
    return 0;
  }
  const uint64_t wordsAvail = avail / unit;
  const uint64_t words = std::min<uint64_t>(wordsAvail, count / 4);
  if (words == 0) return 0;
  // The ring position where the DMA overtakes the reader.
  if (dev.overrunAt >= 0 && !dev.overrunDone && dev.consumed >= static_cast<uint64_t>(dev.overrunAt)) {
    dev.overrunDone = true;
    dev.validBytes = dev.consumed;
    const uint64_t frameBytes = dev.channels == 1 ? 2 : 4;
    dev.frameCursor += TQSSC_RING_BYTES / frameBytes;
  }
  produce(static_cast<uint8_t*>(buf), words);
  dev.consumed += words * unit;
  dev.delivered += words * 4;
  if (dev.consumed >= dev.totalRingBytes) dev.clockOn = false;
  return static_cast<ssize_t>(words * 4);
}

int devIoctl(void* /*ctx*/, unsigned int request, uintptr_t arg) {
  std::lock_guard<std::mutex> g(dev.lock);
  if (dev.initError != 0) return -EFAULT;
  switch (request) {
    case TQSSC_IOC_VALID_SAMPLES: {
      auto* out = reinterpret_cast<int32_t*>(arg);
      if (out == nullptr) return -EFAULT;
      *out = dev.validSamples;
      return 0;
    }
    case TQSSC_IOC_RXCLOCK_ON:
      dev.clockOn = true;
      return 0;
    case TQSSC_IOC_RXCLOCK_OFF:
      dev.clockOn = false;
      return 0;
    case TQSSC_IOC_CANCEL:
      ++dev.cancels;
      dev.clockOn = false;
      dev.cancelled = true;
      dev.event.notify_all();
      return 0;
    case TQSSC_IOC_SET_READ_TIMEOUT:
      dev.readTimeoutNs = static_cast<uint64_t>(arg) * 1000u;
      return 0;
    default:
      return -ENOTTY;
  }
}

const RtdmSimOps kOps = {devOpen, devClose, devIoctl, devRead, devWrite};

// ---- the module's feed: the ADC board in front of the SoC model's SSC ----

constexpr const char* kModule = "tq_ssc_adcboard";
// Written outside the stand-in's processor, read inside it.
std::atomic<bool> g_moduleSilent{false};
// The board's divider; 0 for a dead board (no atomic double on the target).
std::atomic<uint32_t> g_boardDivider{1};

void setBoardClock(void*) {
  const uint32_t d = g_boardDivider.load();
  socmodel_ssc_set_board_clock(d == 0 ? 0.0 : kAdcClockHz / d);
}

// The board's clock as the sampler board model decoded it; 0 for a dead board.
void updateBoardClock() {
  const SimSamplerState s = sim_instrument_state().sampler;
  const uint32_t board = s.configured && s.boardDivider > 0 ? s.boardDivider : 1u;
  g_boardDivider = g_moduleSilent.load() ? 0u : board;
  sim_kernel_call(setBoardClock, nullptr);
}

void feedAttach(void*) {
  socmodel_ssc_set_source(
      [](void*, uint64_t first, uint32_t frames, uint32_t channels, double hz, int16_t* samples) {
        sim_adc_source_fill(SimAdcBlock{first, frames, channels, hz}, samples);
      },
      nullptr);
  setBoardClock(nullptr);
}

void feedDetach(void*) { socmodel_ssc_set_source(nullptr, nullptr); }

// The firmware thread's domain decides between the module's real-time and
// non-real-time handlers; a reader lets the SSC's time run while it waits;
// the board's divider may have changed since the last call.
int feedBefore(void*, SimKernelOp op, unsigned long, uintptr_t) {
  const int mode = xeno_sim_threadMode();
  kstandin_set_primary(mode >= 0 && (mode & T_PRIMARY) != 0);
  kstandin_set_dma_reader(op == SimKernelOp::Read);
  if (op == SimKernelOp::Open || op == SimKernelOp::Read) updateBoardClock();
  return 0;
}

// What the firmware did at the module's device, for sim_adc_stats. Its own
// lock: the module's calls report here holding the kernel bridge's lock,
// which sim_adc's install and uninstall take under dev.lock.
struct ModuleCalls {
  std::mutex lock;
  bool open = false, started = false, clockOn = false;
  uint32_t opens = 0, refusedOpens = 0, acquisitions = 0, cancels = 0, timeouts = 0;
  uint64_t readTimeoutNs = 0;
  char ctlbuf[TQSSC_CTLBUF_SIZE + 1] = {};
};
ModuleCalls g_calls;

void resetModuleCalls() {
  std::lock_guard<std::mutex> g(g_calls.lock);
  g_calls.open = g_calls.started = g_calls.clockOn = false;
  g_calls.opens = g_calls.refusedOpens = g_calls.acquisitions = g_calls.cancels = g_calls.timeouts = 0;
  g_calls.readTimeoutNs = 0;
  std::snprintf(g_calls.ctlbuf, sizeof g_calls.ctlbuf, "%s", kDefaultControl);
}

void feedAfter(void*, SimKernelOp op, unsigned long request, uintptr_t arg, long result) {
  kstandin_set_dma_reader(0);
  ModuleCalls& c = g_calls;
  std::lock_guard<std::mutex> g(c.lock);
  switch (op) {
    case SimKernelOp::Open:
      if (result == -EBUSY) ++c.refusedOpens;
      if (result < 0) break;
      ++c.opens;
      c.open = true;
      c.started = false;
      break;
    case SimKernelOp::Close:
      c.open = false;
      break;
    case SimKernelOp::Write:
      if (result > 0) {
        const size_t n = std::min<size_t>(static_cast<size_t>(result), TQSSC_CTLBUF_SIZE);
        std::memcpy(c.ctlbuf, reinterpret_cast<const void*>(arg), n);
        c.ctlbuf[n] = '\0';
      }
      break;
    case SimKernelOp::Read:
      if (!c.started) ++c.acquisitions;
      c.started = true;
      if (result == -ETIMEDOUT) ++c.timeouts;
      break;
    case SimKernelOp::Ioctl:
      if (result < 0) break;
      if (request == TQSSC_IOC_RXCLOCK_ON) c.clockOn = true;
      if (request == TQSSC_IOC_RXCLOCK_OFF) c.clockOn = false;
      if (request == TQSSC_IOC_CANCEL) ++c.cancels;
      if (request == TQSSC_IOC_SET_READ_TIMEOUT) c.readTimeoutNs = static_cast<uint64_t>(arg) * 1000u;
      break;
  }
}

const SimKernelFeed kFeed{nullptr, feedAttach, feedDetach, feedBefore, feedAfter, nullptr};

// Called holding dev.lock.
int unloadModuleLocked() {
  if (!dev.module) return 0;
  dev.module = false;
  dev.installed = false;
  return sim_kernel_unload(kModule);
}

}  // namespace

int sim_adc_install_module() {
  std::lock_guard<std::mutex> g(dev.lock);
  // A fresh module: its settings start from their load state.
  unloadModuleLocked();
  if (dev.installed) {
    dev.installed = false;
    dev.event.notify_all();
    rtdm_sim_unregister(TQSSC_DEVICE_NAME);
  }
  loadState();
  resetModuleCalls();
  g_moduleSilent = false;
  const SimSamplerState st = sim_instrument_state().sampler;
  g_boardDivider = st.configured && st.boardDivider > 0 ? st.boardDivider : 1u;
  int r = sim_kernel_load(kModule, &kFeed);
  if (r < 0) return r;
  dev.module = true;
  dev.installed = true;
  return 0;
}

int64_t sim_adc_module_frames() {
  std::lock_guard<std::mutex> g(dev.lock);
  if (!dev.module) return -ENODEV;
  uint64_t frames = 0;
  sim_kernel_call([](void* p) { *static_cast<uint64_t*>(p) = socmodel_ssc_frames(); }, &frames);
  return static_cast<int64_t>(std::min<uint64_t>(frames, INT64_MAX));
}

bool sim_adc_module_serves() {
  std::lock_guard<std::mutex> g(dev.lock);
  return dev.module;
}

int sim_adc_install() {
  std::lock_guard<std::mutex> g(dev.lock);
  unloadModuleLocked();
  if (dev.installed) {
    loadState();
    return 0;
  }
  int r = rtdm_sim_register(TQSSC_DEVICE_NAME, &kOps, nullptr);
  if (r < 0) return r;
  loadState();
  dev.installed = true;
  return 0;
}

int sim_adc_uninstall() {
  std::lock_guard<std::mutex> g(dev.lock);
  if (!dev.installed) return -ENODEV;
  if (dev.module) return unloadModuleLocked();
  dev.installed = false;
  dev.open = false;
  dev.event.notify_all();
  return rtdm_sim_unregister(TQSSC_DEVICE_NAME);
}

void sim_adc_set_silent(bool silent) {
  std::lock_guard<std::mutex> g(dev.lock);
  dev.silent = silent;
  dev.event.notify_all();
  if (dev.module) {
    g_moduleSilent = silent;
    updateBoardClock();
  }
}

void sim_adc_set_overrun(int64_t ringBytes) {
  std::lock_guard<std::mutex> g(dev.lock);
  dev.overrunAt = ringBytes;
}

SimAdcStats sim_adc_stats() {
  std::lock_guard<std::mutex> g(dev.lock);
  SimAdcStats s{};
  s.installed = dev.installed;
  s.open = dev.open;
  s.opens = dev.opens;
  s.refusedOpens = dev.refusedOpens;
  s.acquisitions = dev.acquisitions;
  s.control = dev.ctlbuf;
  s.samples = dev.samples;
  s.divider = dev.divider;
  s.channels = dev.channels;
  s.delay = dev.delay;
  s.adDivider = dev.adDivider;
  s.readDivider = dev.readDivider;
  s.fpgaMode = dev.fpga;
  s.clockOn = dev.clockOn;
  s.readTimeoutNs = dev.readTimeoutNs;
  s.frameRateHz = dev.frameRateHz;
  s.ringBytes = dev.totalRingBytes;
  s.deliveredBytes = dev.delivered;
  s.validSamples = dev.validSamples;
  s.cancels = dev.cancels;
  s.timeouts = dev.timeouts;
  s.message = dev.message;
  if (dev.module) {
    std::lock_guard<std::mutex> c(g_calls.lock);
    s.open = g_calls.open;
    s.opens = g_calls.opens;
    s.refusedOpens = g_calls.refusedOpens;
    s.acquisitions = g_calls.acquisitions;
    s.control = g_calls.ctlbuf;
    s.clockOn = g_calls.clockOn;
    s.readTimeoutNs = g_calls.readTimeoutNs;
    s.cancels = g_calls.cancels;
    s.timeouts = g_calls.timeouts;
  }
  return s;
}

void sim_adc_ramp_source(void* /*context*/, const SimAdcBlock& block, int16_t* samples) {
  const size_t n = static_cast<size_t>(block.frames) * block.channels;
  const uint64_t first = block.firstFrame * block.channels;
  for (size_t i = 0; i < n; ++i)
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>((first + i) & 0xFFFFu) ^ 0x8000u);
}
