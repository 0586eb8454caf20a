#include "sim/sim_adc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "sim/kstandin/kstandin.h"
#include "sim/sim_adc_source.h"
#include "sim/sim_instrument.h"
#include "sim/sim_kernel.h"
#include "sim/socmodel/socmodel_ssc.h"
#include "platform/xenomai.h"

namespace {

constexpr const char* kModule = "tq_ssc_adcboard";
// The control text of a freshly loaded module.
constexpr const char* kDefaultControl = "100,0,2,0";
constexpr double kAdcClockHz = 4128000.0;

std::mutex g_lock;  // install, uninstall, silent; taken before the kernel bridge's
bool g_loaded = false;

// Written outside the stand-in's processor, read inside it.
std::atomic<bool> g_silent{false};
// The board's divider; 0 for a dead board (no atomic double on the target).
std::atomic<uint32_t> g_boardDivider{1};

// What the firmware's calls did. Its own lock: the module's calls report here
// holding the kernel bridge's lock (and the source inside the stand-in's
// processor), which install and uninstall take under g_lock.
struct Calls {
  std::mutex lock;
  bool open = false, started = false, clockOn = false;
  uint32_t opens = 0, refusedOpens = 0, acquisitions = 0, cancels = 0, timeouts = 0;
  uint64_t readTimeoutNs = 0;
  double frameRateHz = 0;
  char control[TQSSC_CTLBUF_SIZE + 1] = {};
  std::string message;
};
Calls g_calls;

void resetCalls() {
  std::lock_guard<std::mutex> g(g_calls.lock);
  g_calls.open = g_calls.started = g_calls.clockOn = false;
  g_calls.opens = g_calls.refusedOpens = g_calls.acquisitions = g_calls.cancels = g_calls.timeouts = 0;
  g_calls.readTimeoutNs = 0;
  g_calls.frameRateHz = 0;
  std::snprintf(g_calls.control, sizeof g_calls.control, "%s", kDefaultControl);
  g_calls.message.clear();
}

void setBoardClock(void*) {
  const uint32_t d = g_boardDivider.load();
  socmodel_ssc_set_board_clock(d == 0 ? 0.0 : kAdcClockHz / d);
}

// The board's clock as the sampler board model decoded it; 0 for a dead board.
// The SSC model hears of it only when it changed (this runs before every read).
void updateBoardClock() {
  const SimSamplerState s = sim_instrument_state().sampler;
  const uint32_t board = s.configured && s.boardDivider > 0 ? s.boardDivider : 1u;
  const uint32_t divider = g_silent.load() ? 0u : board;
  if (g_boardDivider.exchange(divider) != divider) sim_kernel_call(setBoardClock, nullptr);
}

void feedAttach(void*) {
  socmodel_ssc_set_source(
      [](void*, uint64_t first, uint32_t frames, uint32_t channels, double hz, int16_t* samples) {
        {
          std::lock_guard<std::mutex> g(g_calls.lock);
          g_calls.frameRateHz = hz;
        }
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

void feedAfter(void*, SimKernelOp op, unsigned long request, uintptr_t arg, long result) {
  kstandin_set_dma_reader(0);
  Calls& c = g_calls;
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
        std::memcpy(c.control, reinterpret_cast<const void*>(arg), n);
        c.control[n] = '\0';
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

void feedKlog(void*, const char* line) {
  // Without the level prefix ("<2>").
  if (line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') line += 3;
  std::lock_guard<std::mutex> g(g_calls.lock);
  g_calls.message = line;
  while (!g_calls.message.empty() && g_calls.message.back() == '\n') g_calls.message.pop_back();
}

const SimKernelFeed kFeed{nullptr, feedAttach, feedDetach, feedBefore, feedAfter, feedKlog};

// Called holding g_lock.
int unloadLocked() {
  if (!g_loaded) return -ENODEV;
  g_loaded = false;
  return sim_kernel_unload(kModule);
}

}  // namespace

int sim_adc_install() {
  std::lock_guard<std::mutex> g(g_lock);
  unloadLocked();
  resetCalls();
  g_silent = false;
  const SimSamplerState st = sim_instrument_state().sampler;
  g_boardDivider = st.configured && st.boardDivider > 0 ? st.boardDivider : 1u;
  const int r = sim_kernel_load(kModule, &kFeed);
  if (r < 0) return r;
  g_loaded = true;
  return 0;
}

int sim_adc_uninstall() {
  std::lock_guard<std::mutex> g(g_lock);
  return unloadLocked();
}

void sim_adc_set_silent(bool silent) {
  std::lock_guard<std::mutex> g(g_lock);
  g_silent = silent;
  if (g_loaded) updateBoardClock();
}

int64_t sim_adc_frames() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_loaded) return -ENODEV;
  uint64_t frames = 0;
  sim_kernel_call([](void* p) { *static_cast<uint64_t*>(p) = socmodel_ssc_frames(); }, &frames);
  return static_cast<int64_t>(std::min<uint64_t>(frames, INT64_MAX));
}

SimAdcStats sim_adc_stats() {
  bool loaded;
  {
    std::lock_guard<std::mutex> g(g_lock);
    loaded = g_loaded;
  }
  std::lock_guard<std::mutex> c(g_calls.lock);
  SimAdcStats s{};
  s.installed = loaded;
  s.open = g_calls.open;
  s.opens = g_calls.opens;
  s.refusedOpens = g_calls.refusedOpens;
  s.acquisitions = g_calls.acquisitions;
  s.control = g_calls.control;
  s.clockOn = g_calls.clockOn;
  s.readTimeoutNs = g_calls.readTimeoutNs;
  s.cancels = g_calls.cancels;
  s.timeouts = g_calls.timeouts;
  s.frameRateHz = g_calls.frameRateHz;
  s.message = g_calls.message;
  return s;
}

void sim_adc_ramp_source(void* /*context*/, const SimAdcBlock& block, int16_t* samples) {
  const size_t n = static_cast<size_t>(block.frames) * block.channels;
  const uint64_t first = block.firstFrame * block.channels;
  for (size_t i = 0; i < n; ++i)
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>((first + i) & 0xFFFFu) ^ 0x8000u);
}
