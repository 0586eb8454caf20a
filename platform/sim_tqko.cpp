/*
 * Simulates the "tqko" SPI device as an in-process RTDM driver and records what it is asked to do.
 * simIoctl handles requests under one recursive lock: transfers, update pulses, pin reads and
 * settings become Stored events whose bytes lie in a shared pool. Registered responders supply the
 * answers to receives and see sends, while listeners hear of update pulses. The log functions copy
 * events out under the same lock. The decoders at the end keep no state and split wire bytes,
 * first byte on the bus first, into the fields of each chip's frame.
 */
#include "platform/sim_tqko.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/rtdm.h"
#include "platform/sim_instrument.h"

namespace {

// Log entries keep their bytes in one pool, so that logging a transfer does
// not allocate once the pool is reserved (the program runs with this device).
struct Stored {
  SimTqkoEventKind kind;
  uint16_t request;
  uint8_t bus;
  bool fromCapture;
  bool trigger;
  SimTqkoPin pin;
  uint32_t address;
  uint32_t board;
  uint32_t flags;
  int32_t value;
  // Start of the event's bytes in the pool; makeRoom lowers it whenever it cuts the front of the
  // pool.
  size_t offset;
  size_t length;
};

// Reaching either this limit or the byte limit makes the log drop its older half.
constexpr size_t kMaxEvents = size_t{1} << 16;
constexpr size_t kMaxBytes = size_t{4} << 20;
// Chip-select register shadow after module load: divider 40, delay 70.
constexpr uint32_t kSpi1CsrAtLoad = 0x462809;

// The lock is recursive because responders and listeners run while it is held and may call the
// sim_tqko functions, for instance to set a pin.
struct State {
  std::recursive_mutex lock;
  bool installed = false;
  bool open = false;
  std::vector<Stored> events;
  std::vector<uint8_t> pool;
  // Events dropped so far. Added to an index in events, it gives a log position that stays the
  // same when old entries go.
  uint64_t dropped = 0;
  std::map<uint32_t, SimTqkoResponder> responders;
  std::map<uint32_t, SimTqkoIoUpdateListener> ioUpdateListeners;
  SimTqkoResponder spi0;
  int pb11 = 0, pb13 = 0, pb31 = 0;
  int failCount = 0;
  int failError = 0;
  // A negative value lets the injected failure hit whichever request comes next.
  int failRequest = -1;
  uint32_t opens = 0;
  uint32_t requests = 0;
  uint32_t injectedFailures = 0;
  // Atomic, as is inFlight, because TransferGuard touches both before the device lock is taken.
  std::atomic<uint32_t> overlaps{0};
  std::atomic<int> inFlight{0};
  uint32_t spi1csr = kSpi1CsrAtLoad;
  uint32_t triggerOutput = 0;
  uint32_t timerBufferBytes = 0;
  bool timerInitialised = false;
  bool timerActive = false;
};

State& state() {
  static State s;
  return s;
}

// The caller holds the lock. installed and open are left to the caller, and inFlight is left alone
// because requests still inside the device will decrement it themselves.
void resetLocked(State& s) {
  if (s.events.capacity() < kMaxEvents) s.events.reserve(kMaxEvents);
  if (s.pool.capacity() < kMaxBytes) s.pool.reserve(kMaxBytes);
  s.events.clear();
  s.pool.clear();
  s.dropped = 0;
  s.responders.clear();
  s.ioUpdateListeners.clear();
  s.spi0 = nullptr;
  s.pb11 = s.pb13 = s.pb31 = 0;
  s.failCount = 0;
  s.failError = 0;
  s.failRequest = -1;
  s.opens = 0;
  s.requests = 0;
  s.injectedFailures = 0;
  s.overlaps = 0;
  s.spi1csr = kSpi1CsrAtLoad;
  s.triggerOutput = 0;
  s.timerBufferBytes = 0;
  s.timerInitialised = false;
  s.timerActive = false;
}

// Makes room for one more event of n bytes by dropping the oldest half.
void makeRoom(State& s, size_t n) {
  while (!s.events.empty() && (s.events.size() >= kMaxEvents || s.pool.size() + n > kMaxBytes)) {
    // Rounding up lets a single remaining event go too: 65,536 events lose 32,768, and one event
    // loses one. An entry larger than the whole pool limit therefore ends the loop with an empty
    // log instead of spinning.
    size_t cut = (s.events.size() + 1) / 2;
    // Events lie in the pool in log order, so the first kept event's offset is the number of bytes
    // to cut.
    size_t byteCut = cut < s.events.size() ? s.events[cut].offset : s.pool.size();
    s.pool.erase(s.pool.begin(), s.pool.begin() + static_cast<std::ptrdiff_t>(byteCut));
    s.events.erase(s.events.begin(), s.events.begin() + static_cast<std::ptrdiff_t>(cut));
    for (Stored& e : s.events) e.offset -= byteCut;
    s.dropped += cut;
  }
}

// Appends an event with n bytes of room in the pool; answers where they go.
uint8_t* append(State& s, const Stored& proto, size_t n) {
  // Must come before the offset is taken, since it moves the pool's contents.
  makeRoom(s, n);
  Stored e = proto;
  e.offset = s.pool.size();
  e.length = n;
  s.pool.resize(s.pool.size() + n);
  s.events.push_back(e);
  // Valid only until the next append or clear, which can move or drop the bytes.
  return s.pool.data() + e.offset;
}

Stored event(SimTqkoEventKind kind, unsigned request) {
  Stored e{};
  e.kind = kind;
  e.request = static_cast<uint16_t>(request);
  return e;
}

// The text is stored without its terminating zero; toEvent restores it from the length.
void message(State& s, unsigned request, const char* text) {
  size_t n = std::strlen(text);
  std::memcpy(append(s, event(SimTqkoEventKind::Message, request), n), text, n);
}

// Counts main-bus requests that meet another one inside the device.
class TransferGuard {
 public:
  explicit TransferGuard(State& s) : s_(s) {
    // fetch_add returns the earlier count: the first request sees 0, and a second one arriving
    // before it leaves sees 1 and counts as an overlap.
    if (s_.inFlight.fetch_add(1) > 0) s_.overlaps.fetch_add(1);
  }
  ~TransferGuard() { s_.inFlight.fetch_sub(1); }
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;

 private:
  State& s_;
};

// One main-bus send: bytes leave from the end of the buffer.
void spi1Send(State& s, unsigned request, uint32_t address, uint32_t flags, uint32_t board, const uint8_t* data,
              size_t n, bool fromCapture) {
  if (n == 0) return;  // nothing is clocked
  Stored e = event(SimTqkoEventKind::SpiSend, request);
  e.bus = 1;
  e.address = address;
  e.board = board;
  e.flags = flags;
  e.fromCapture = fromCapture;
  uint8_t* wire = append(s, e, n);
  // A buffer of 1, 2, 3 is logged as 3, 2, 1, so wire[0] is the first byte on the bus, as the
  // decoders expect.
  for (size_t i = 0; i < n; ++i) wire[i] = data[n - 1 - i];
  // The event is logged even when nobody answers at this address. The responder runs under the
  // lock, and its span points into the pool, so it must not keep it.
  auto it = s.responders.find(address);
  if (it != s.responders.end() && it->second) {
    SimTqkoSpiCall call{1, address, board, flags, false, fromCapture};
    it->second(call, std::span<const uint8_t>(wire, n), std::span<uint8_t>());
  }
}

int doSend(State& s, unsigned request, uintptr_t arg) {
  auto* t = reinterpret_cast<const TqkoSpiTransfer*>(arg);
  if (!t) {
    message(s, request, "<2>TQKO_IOC_SPI1SEND_C access_ok() on header failed\n");
    return -EFAULT;
  }
  TqkoSpiTransfer h = *t;
  // A null data pointer is accepted with length 0; such a send succeeds and logs nothing.
  if (h.length < 0 || (h.length > 0 && !h.data)) {
    message(s, request, "<2>TQKO_IOC_SPI1SEND_C access_ok() on data failed\n");
    return -EFAULT;
  }
  spi1Send(s, request, h.address, h.flags, h.reserved, static_cast<const uint8_t*>(h.data),
           static_cast<size_t>(h.length), false);
  return 0;
}

int doRecv(State& s, unsigned request, uintptr_t arg, uint8_t bus) {
  const char* name = bus == 1 ? "TQKO_IOC_SPI1RECV_C" : "TQKO_IOC_SPI0RECV_C";
  char line[96];
  auto* t = reinterpret_cast<const TqkoSpiTransfer*>(arg);
  if (!t) {
    std::snprintf(line, sizeof line, "<2>%s access_ok() on header failed\n", name);
    message(s, request, line);
    return -EFAULT;
  }
  TqkoSpiTransfer h = *t;
  // This bound protects the fixed answer array below, which holds TQKO_RECV_MAX bytes.
  if (h.length > TQKO_RECV_MAX) {
    std::snprintf(line, sizeof line, "<2>%s spi.len is too large (%d/%d)\n", name, static_cast<int>(h.length),
                  TQKO_RECV_MAX);
    message(s, request, line);
    return -EFAULT;
  }
  if (h.length < 0 || (h.length > 0 && !h.data)) {
    std::snprintf(line, sizeof line, "<2>%s access_ok() on data failed\n", name);
    message(s, request, line);
    return -EFAULT;
  }
  size_t n = static_cast<size_t>(h.length);
  if (n == 0) return 0;
  // On bus 0 the address and flags of the header are ignored and logged as 0.
  uint32_t address = bus == 1 ? h.address : 0;
  uint32_t flags = bus == 1 ? h.flags : 0;
  // Zeroed, so a receive without a responder reads as zeros.
  uint8_t answer[TQKO_RECV_MAX] = {};
  const SimTqkoResponder* responder = nullptr;
  if (bus == 1) {
    auto it = s.responders.find(address);
    if (it != s.responders.end() && it->second) responder = &it->second;
  } else if (s.spi0) {
    responder = &s.spi0;
  }
  if (responder) {
    SimTqkoSpiCall call{bus, address, h.reserved, flags, true, false};
    (*responder)(call, std::span<const uint8_t>(), std::span<uint8_t>(answer, n));
  }
  // Logged after the responder has run, unlike a send, because the event holds the answer.
  Stored e = event(SimTqkoEventKind::SpiRecv, request);
  e.bus = bus;
  e.address = address;
  e.board = h.reserved;
  e.flags = flags;
  std::memcpy(append(s, e, n), answer, n);
  auto* out = static_cast<uint8_t*>(h.data);
  // Mirrors the send order: wire bytes 0x12, 0x34 land as 0x34, 0x12, which a little-endian caller
  // reads as 0x1234.
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = answer[i];
  return 0;
}

void ioUpdate(State& s, unsigned request, uint32_t triggerRequest, bool fromCapture) {
  Stored e = event(SimTqkoEventKind::IoUpdate, request);
  e.value = static_cast<int32_t>(triggerRequest);
  // A requested trigger counts only while the output is enabled; flags keeps the setting in force
  // at that moment.
  e.trigger = triggerRequest != 0 && (s.triggerOutput & TQKO_TRIGGER_OUTPUT_ENABLE) != 0;
  e.flags = s.triggerOutput;
  e.fromCapture = fromCapture;
  append(s, e, 0);
  // Listeners run in ascending key order under the lock. One must not remove its own entry, as the
  // loop is standing on it.
  for (auto& [key, listener] : s.ioUpdateListeners)
    if (listener) listener();
}

// Walks a packed list of records until the end code. An error part-way leaves the earlier entries
// sent and logged.
int doSendCapture(State& s, unsigned request, uintptr_t arg) {
  auto* p = reinterpret_cast<const uint8_t*>(arg);
  if (!p) {
    message(s, request, "<2>TQKO_IOC_SENDCAPTURE access_ok() failed\n");
    return -EFAULT;
  }
  for (;;) {
    TqkoCaptureRecord r;
    std::memcpy(&r.code, p, sizeof r.code);
    // The end entry is a single word: nothing after it is read.
    if (r.code == TQKO_CAPTURE_END) return 0;
    std::memcpy(&r, p, sizeof r);
    if (r.length < 0) {
      // The firmware never writes one; the walk cannot go on safely.
      message(s, request, "<2>TQKO_IOC_SENDCAPTURE access_ok() failed\n");
      return -EFAULT;
    }
    // Codes from 0 up to the end code are themselves the SPI address, and argument then holds the
    // flags. The payload follows the header directly.
    if (r.code >= 0 && r.code < TQKO_CAPTURE_END) {
      spi1Send(s, request, static_cast<uint32_t>(r.code), static_cast<uint32_t>(r.argument), 0,
               p + TQKO_CAPTURE_HEADER_SIZE, static_cast<size_t>(r.length), true);
    } else if (r.code == TQKO_CAPTURE_IOUPDATE || r.code == TQKO_CAPTURE_IOUPDATE_TRIGGER) {
      ioUpdate(s, request, r.code == TQKO_CAPTURE_IOUPDATE_TRIGGER ? 1 : 0, true);
    } else if (r.code == TQKO_CAPTURE_DELAY) {
      // The delay is only recorded; no time passes here.
      Stored e = event(SimTqkoEventKind::Delay, request);
      e.value = r.argument;
      e.fromCapture = true;
      append(s, e, 0);
    }
    // Steps by the padded or plain entry size the macro gives, so a record with an unknown code is
    // skipped by its length.
    p += TQKO_CAPTURE_ENTRY_SIZE(static_cast<size_t>(r.length));
  }
}

// Two requests share PB11, so the logged request number is what tells them apart.
int readPin(State& s, unsigned request, uintptr_t arg, SimTqkoPin pin, const char* name) {
  int level = pin == SimTqkoPin::PB11 ? s.pb11 : pin == SimTqkoPin::PB13 ? s.pb13 : s.pb31;
  auto* out = reinterpret_cast<int32_t*>(arg);
  if (!out) {
    char line[80];
    std::snprintf(line, sizeof line, "<2>%s access_ok() on data failed\n", name);
    message(s, request, line);
    return -EFAULT;
  }
  *out = level;
  Stored e = event(SimTqkoEventKind::PinRead, request);
  e.pin = pin;
  e.value = level;
  append(s, e, 0);
  return 0;
}

// Logs the value as given, even where the register shadow keeps only its low 8 bits.
void setting(State& s, unsigned request, uint32_t value) {
  Stored e = event(SimTqkoEventKind::Setting, request);
  e.value = static_cast<int32_t>(value);
  append(s, e, 0);
}

// Tracks the state of the timed output without running it. Misuse is logged as a message but still
// answers 0, so callers see no error code.
int doTimer(State& s, unsigned request, uintptr_t arg) {
  Stored e = event(SimTqkoEventKind::Timer, request);
  switch (request) {
    case TQKO_IOC_TIMER_INIT:
      s.timerInitialised = true;
      break;
    case TQKO_IOC_TIMER_RELEASE:
      s.timerInitialised = false;
      s.timerActive = false;
      break;
    case TQKO_IOC_TIMER_START: {
      auto* r = reinterpret_cast<const TqkoTimerStartRecord*>(arg);
      if (!s.timerInitialised) {
        message(s, request, "<2>spi1_timer1_start() error: SPI1 timer system not initialised\n");
        return 0;
      }
      if (!r) return 0;
      s.timerActive = true;
      e.address = r->address;
      e.flags = r->flags;
      e.value = r->count;
      // The event carries the raw start record as its bytes, which is why this case returns early
      // and skips the common append below.
      std::memcpy(append(s, e, sizeof *r), r, sizeof *r);
      return 0;
    }
    case TQKO_IOC_TIMER_STOP:
      if (!s.timerInitialised) {
        message(s, request, "<2>spi1_timer1_stop() error: SPI1 timer system not initialised\n");
        return 0;
      }
      s.timerActive = false;
      break;
    case TQKO_IOC_TIMER_ALLOCMEM: {
      auto* size = reinterpret_cast<const uint32_t*>(arg);
      // Only the size is remembered; no buffer is allocated. A null pointer counts as size 0.
      s.timerBufferBytes = size ? *size : 0;
      e.value = static_cast<int32_t>(s.timerBufferBytes);
      break;
    }
    case TQKO_IOC_TIMER_FREEMEM:
      s.timerBufferBytes = 0;
      break;
    case TQKO_IOC_TIMER_WRITEMEM: {
      auto* r = reinterpret_cast<TqkoTimerWriteRecord*>(arg);
      // Without a buffer the caller's count stays unchanged and nothing is logged.
      if (!r || s.timerBufferBytes == 0) return 0;
      uint32_t slots = s.timerBufferBytes / 8;
      uint32_t count = r->count;
      // A 64-byte buffer has 8 slots: index 6 with count 5 is cut to 2, and index 8 gives 0.
      // Testing the index first keeps slots - index from wrapping below zero.
      if (r->index >= slots) count = 0;
      else if (count > slots - r->index) count = slots - r->index;
      // The caller learns from its own record how many entries were taken.
      r->count = count;
      e.address = r->index;
      e.value = static_cast<int32_t>(count);
      break;
    }
    default:
      break;
  }
  append(s, e, 0);
  return 0;
}

int simIoctl(void* ctx, unsigned int request, uintptr_t arg) {
  State& s = *static_cast<State*>(ctx);
  // Value arguments are 32-bit words on the target: ignore whatever a caller
  // left above them.
  const uint32_t value = static_cast<uint32_t>(arg);
  const bool transfer = request >= TQKO_IOC_SPI1SELECT && request <= TQKO_IOC_SPI0RECV_C;
  std::optional<TransferGuard> guard;
  // Taken before the lock, so a request still waiting for it counts as an overlap; being declared
  // earlier, it is also released after the unlock.
  if (transfer) guard.emplace(s);
  std::lock_guard<std::recursive_mutex> g(s.lock);
  ++s.requests;
  // An injected failure comes before any logging or state change. A request that does not match
  // leaves failCount as it was.
  if (s.failCount > 0 && (s.failRequest < 0 || static_cast<unsigned>(s.failRequest) == request)) {
    --s.failCount;
    ++s.injectedFailures;
    return s.failError;
  }
  switch (request) {
    case TQKO_IOC0:
      message(s, request, "<2>tqko_ioctl() cmd=TQKO_IOC0\n");
      return 0;
    case TQKO_IOC_SPI1SELECT: {
      Stored e = event(SimTqkoEventKind::Select, request);
      e.address = value;
      append(s, e, 0);
      return 0;
    }
    case TQKO_IOC_SPI1DESELECT:
      append(s, event(SimTqkoEventKind::Deselect, request), 0);
      return 0;
    case TQKO_IOC_SPI1SEND_C:
      return doSend(s, request, arg);
    case TQKO_IOC_SPI1RECV_C:
      return doRecv(s, request, arg, 1);
    case TQKO_IOC_SENDCAPTURE:
      return doSendCapture(s, request, arg);
    case TQKO_IOC_SPI0RECV_C:
      return doRecv(s, request, arg, 0);
    case TQKO_IOC_IOUPDATE:
      ioUpdate(s, request, value, false);
      return 0;
    case TQKO_IOC_SET_TRIGGER_OUTPUT: {
      auto* p = reinterpret_cast<const uint32_t*>(arg);
      // A null pointer fails here without a log message, unlike the transfer and pin requests.
      if (!p) return -EFAULT;
      s.triggerOutput = *p;
      setting(s, request, *p);
      return 0;
    }
    case TQKO_IOC_RECV_STATUS:
      return readPin(s, request, arg, SimTqkoPin::PB11, "TQKO_IOC_RECV_STATUS");
    case TQKO_IOC_READ_PHSTATUS:
      return readPin(s, request, arg, SimTqkoPin::PB31, "TQKO_IOC_READ_PHSTATUS");
    case TQKO_IOC_READ_REF_LD:
      return readPin(s, request, arg, SimTqkoPin::PB11, "TQKO_IOC_READ_REF_LD");
    case TQKO_IOC_READ_REF_LD_FILT:
      return readPin(s, request, arg, SimTqkoPin::PB13, "TQKO_IOC_READ_REF_LD_FILT");
    case TQKO_IOC_SPI1_BITRATE:
      // Replaces bits 8 to 15: from the load value 0x462809, a value of 20 (0x14) gives 0x461409.
      s.spi1csr = (s.spi1csr & ~0xFF00u) | ((value & 0xFFu) << 8);
      setting(s, request, value);
      return 0;
    case TQKO_IOC_SPI1_CSDELAY:
      // Replaces bits 16 to 23: from the load value, 10 gives 0x0A2809.
      s.spi1csr = (s.spi1csr & ~0xFF0000u) | ((value & 0xFFu) << 16);
      setting(s, request, value);
      return 0;
    case TQKO_IOC_TIMER_INIT:
    case TQKO_IOC_TIMER_RELEASE:
    case TQKO_IOC_TIMER_START:
    case TQKO_IOC_TIMER_STOP:
    case TQKO_IOC_TIMER_ALLOCMEM:
    case TQKO_IOC_TIMER_FREEMEM:
    case TQKO_IOC_TIMER_WRITEMEM:
      return doTimer(s, request, arg);
    default:
      // An unknown request is counted in requests but leaves no log entry.
      return -ENOTTY;
  }
}

int simOpen(void* ctx, int) {
  State& s = *static_cast<State*>(ctx);
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (s.open) return -EBUSY;  // one open context at a time
  s.open = true;
  ++s.opens;
  return 0;
}

// The log, the register shadow and the timer buffer size survive a close.
int simClose(void* ctx) {
  State& s = *static_cast<State*>(ctx);
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.open = false;
  // Closing stops and releases the timed output.
  s.timerActive = false;
  s.timerInitialised = false;
  return 0;
}

const RtdmSimOps kOps{simOpen, simClose, simIoctl, nullptr, nullptr};

// Copies the bytes, so the result stays valid after the log is cut or cleared.
SimTqkoEvent toEvent(const State& s, const Stored& st) {
  SimTqkoEvent e{};
  e.kind = st.kind;
  e.request = st.request;
  e.bus = st.bus;
  e.fromCapture = st.fromCapture;
  e.trigger = st.trigger;
  e.pin = st.pin;
  e.address = st.address;
  e.board = st.board;
  e.flags = st.flags;
  e.value = st.value;
  const uint8_t* b = s.pool.data() + st.offset;
  if (st.kind == SimTqkoEventKind::Message)
    e.text.assign(reinterpret_cast<const char*>(b), st.length);
  else
    e.bytes.assign(b, b + st.length);
  return e;
}

// Unset fields match everything and set ones must all agree. An address of 0 is a real condition,
// not a wildcard.
bool matches(const Stored& e, const SimTqkoFilter& f) {
  if (f.kind && e.kind != *f.kind) return false;
  if (f.address && e.address != *f.address) return false;
  if (f.bus && e.bus != *f.bus) return false;
  if (f.board && e.board != *f.board) return false;
  if (f.request && e.request != *f.request) return false;
  return true;
}

}  // namespace

int sim_tqko_install() {
  // Before the device's lock: the reset notifies observers (the analog world)
  // that set pins, which takes that lock.
  sim_instrument_reset();
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // Installing again clears the log, responders and settings but leaves an open context open.
  if (s.installed) {
    resetLocked(s);
    return 0;
  }
  // The lock is held across registration and reset, so an open arriving in between waits in
  // simOpen until the state is fresh. If registration fails, the old log stays.
  int r = rtdm_sim_register("tqko", &kOps, &s);
  if (r < 0) return r;
  resetLocked(s);
  s.installed = true;
  s.open = false;
  return 0;
}

// The log and counters stay readable until the next install.
int sim_tqko_uninstall() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (!s.installed) return -ENODEV;
  s.installed = false;
  s.open = false;
  return rtdm_sim_unregister("tqko");
}

std::vector<SimTqkoEvent> sim_tqko_log(const SimTqkoFilter& filter) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  std::vector<SimTqkoEvent> out;
  for (const Stored& e : s.events)
    if (matches(e, filter)) out.push_back(toEvent(s, e));
  return out;
}

// The kind is set as well because other events, such as Select and timer starts, also use the
// address field.
std::vector<SimTqkoEvent> sim_tqko_sends(uint32_t address) {
  SimTqkoFilter f;
  f.kind = SimTqkoEventKind::SpiSend;
  f.bus = 1;
  f.address = address;
  return sim_tqko_log(f);
}

std::vector<SimTqkoEvent> sim_tqko_transfers() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  std::vector<SimTqkoEvent> out;
  for (const Stored& e : s.events)
    if (e.kind == SimTqkoEventKind::SpiSend || e.kind == SimTqkoEventKind::SpiRecv) out.push_back(toEvent(s, e));
  return out;
}

size_t sim_tqko_log_size() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return s.events.size();
}

// Positions start again from 0, so marks taken before this no longer fit the log.
void sim_tqko_clear_log() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.events.clear();
  s.pool.clear();
  s.dropped = 0;
}

uint64_t sim_tqko_log_mark() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return s.dropped + s.events.size();
}

std::vector<SimTqkoEvent> sim_tqko_log_since(uint64_t mark, uint64_t* next) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  std::vector<SimTqkoEvent> out;
  // With 100 dropped and 50 held, mark 120 starts at index 20 and returns 30 events, with next =
  // 150. A mark of 80 starts at the oldest event held, the 20 before it being gone.
  const size_t first = mark <= s.dropped ? 0 : static_cast<size_t>(mark - s.dropped);
  for (size_t i = first; i < s.events.size(); ++i) out.push_back(toEvent(s, s.events[i]));
  if (next) *next = s.dropped + s.events.size();
  return out;
}

uint64_t sim_tqko_log_dropped() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return s.dropped;
}

// Holds for the main bus only and replaces any earlier responder at that address; an empty
// function removes it.
void sim_tqko_set_responder(uint32_t address, SimTqkoResponder responder) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (responder)
    s.responders[address] = std::move(responder);
  else
    s.responders.erase(address);
}

void sim_tqko_set_spi0_responder(SimTqkoResponder responder) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.spi0 = std::move(responder);
}

// Also removes the update listeners, so a caller that needs them must register them again.
void sim_tqko_clear_responders() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.responders.clear();
  s.ioUpdateListeners.clear();
  s.spi0 = nullptr;
}

// The key identifies the listener for replacement or removal and sets its place in the calling
// order.
void sim_tqko_set_ioupdate_listener(uint32_t key, SimTqkoIoUpdateListener listener) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (listener)
    s.ioUpdateListeners[key] = std::move(listener);
  else
    s.ioUpdateListeners.erase(key);
}

// Any non-zero level is stored as 1. Setting a pin is not logged, only reading it through a
// request is.
void sim_tqko_set_pin(SimTqkoPin pin, int level) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  int v = level ? 1 : 0;
  switch (pin) {
    case SimTqkoPin::PB11: s.pb11 = v; break;
    case SimTqkoPin::PB13: s.pb13 = v; break;
    case SimTqkoPin::PB31: s.pb31 = v; break;
  }
}

int sim_tqko_pin(SimTqkoPin pin) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return pin == SimTqkoPin::PB11 ? s.pb11 : pin == SimTqkoPin::PB13 ? s.pb13 : s.pb31;
}

// Replaces a pending injection. error is handed back as it stands, so it should be a negative
// errno, and a count of 0 cancels.
void sim_tqko_fail_next(int count, int error, int request) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.failCount = count;
  s.failError = error;
  s.failRequest = request;
}

SimTqkoStats sim_tqko_stats() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  SimTqkoStats st{};
  st.installed = s.installed;
  st.open = s.open;
  st.opens = s.opens;
  st.requests = s.requests;
  st.injectedFailures = s.injectedFailures;
  st.overlaps = s.overlaps.load();
  st.spi1csr = s.spi1csr;
  st.triggerOutput = s.triggerOutput;
  st.timerBufferBytes = s.timerBufferBytes;
  st.timerInitialised = s.timerInitialised;
  st.timerActive = s.timerActive;
  return st;
}

// ---- Frame decoders ----

uint64_t sim_wire_value(std::span<const uint8_t> wire) {
  uint64_t v = 0;
  size_t n = wire.size() < 8 ? wire.size() : 8;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | wire[i];
  return v;
}

// The first byte holds the read bit and a 5-bit address: 0x8E is a read of register 14. data is a
// view into wire, so the caller must keep those bytes alive.
SimDdsFrame sim_decode_ad9910(std::span<const uint8_t> wire) {
  SimDdsFrame f{};
  if (wire.empty()) return f;
  f.ok = true;
  f.read = (wire[0] & 0x80) != 0;
  f.address = wire[0] & 0x1F;
  f.data = wire.subspan(1);
  f.value = sim_wire_value(f.data);
  return f;
}

// The two instruction bytes hold a read bit, a 2-bit count code and a 13-bit address: 0x61, 0xAB
// is a write with count code 3 at address 0x1AB.
SimDdsFrame sim_decode_ad9912(std::span<const uint8_t> wire) {
  SimDdsFrame f{};
  if (wire.size() < 2) return f;
  uint16_t instruction = static_cast<uint16_t>((wire[0] << 8) | wire[1]);
  f.ok = true;
  f.read = (instruction & 0x8000) != 0;
  f.countCode = static_cast<uint8_t>((instruction >> 13) & 3);
  f.address = instruction & 0x1FFF;
  f.data = wire.subspan(2);
  f.value = sim_wire_value(f.data);
  return f;
}

// Each byte pair is one word with its register in the top four bits: 0xC0, 0x12 is register 12,
// data 0x012. An odd last byte is ignored.
std::vector<SimAd5932Word> sim_decode_ad5932(std::span<const uint8_t> wire) {
  std::vector<SimAd5932Word> out;
  for (size_t i = 0; i + 1 < wire.size(); i += 2) {
    uint16_t w = static_cast<uint16_t>((wire[i] << 8) | wire[i + 1]);
    out.push_back({w, static_cast<uint8_t>(w >> 12), static_cast<uint16_t>(w & 0xFFF)});
  }
  return out;
}

namespace {
// Leaves w untouched on a wrong length, so the callers' frames keep word 0 and ok false.
bool word24(std::span<const uint8_t> wire, uint32_t& w) {
  if (wire.size() != 3) return false;
  w = static_cast<uint32_t>(sim_wire_value(wire));
  return true;
}
}  // namespace

// The low two bits choose the latch, and counters of other latches stay 0. An N-counter word
// 0x006401 gives n = 100.
SimAdf4002Frame sim_decode_adf4002(std::span<const uint8_t> wire) {
  SimAdf4002Frame f{};
  if (!word24(wire, f.word)) return f;
  f.ok = true;
  f.latch = static_cast<SimAdf4xxxLatch>(f.word & 3);
  if (f.latch == SimAdf4xxxLatch::RCounter) f.r = (f.word >> 2) & 0x3FFF;
  if (f.latch == SimAdf4xxxLatch::NCounter) f.n = (f.word >> 8) & 0x1FFF;
  return f;
}

// The division ratio needs a and b together with the prescaler, which arrives in a different
// latch, so one frame cannot give it. prescaler is the 2-bit code, not the modulus.
SimAdf4106Frame sim_decode_adf4106(std::span<const uint8_t> wire) {
  SimAdf4106Frame f{};
  if (!word24(wire, f.word)) return f;
  f.ok = true;
  f.latch = static_cast<SimAdf4xxxLatch>(f.word & 3);
  switch (f.latch) {
    case SimAdf4xxxLatch::RCounter:
      f.r = (f.word >> 2) & 0x3FFF;
      break;
    case SimAdf4xxxLatch::NCounter:
      f.a = (f.word >> 2) & 0x3F;
      f.b = (f.word >> 8) & 0x1FFF;
      break;
    case SimAdf4xxxLatch::Function:
    case SimAdf4xxxLatch::Initialization:
      f.prescaler = (f.word >> 22) & 3;
      break;
  }
  return f;
}

// An N word 0x190014 splits into intValue 100 and frac 5. The modulus that frac refers to comes in
// the R word, so a caller must combine both.
SimAdf4153Frame sim_decode_adf4153(std::span<const uint8_t> wire) {
  SimAdf4153Frame f{};
  if (!word24(wire, f.word)) return f;
  f.ok = true;
  f.reg = static_cast<SimAdf4153Register>(f.word & 3);
  switch (f.reg) {
    case SimAdf4153Register::N:
      f.intValue = (f.word >> 14) & 0x1FF;
      f.frac = (f.word >> 2) & 0xFFF;
      break;
    case SimAdf4153Register::R:
      f.mod = (f.word >> 2) & 0xFFF;
      f.r = (f.word >> 14) & 0xF;
      f.muxout = (f.word >> 20) & 7;
      break;
    case SimAdf4153Register::Control:
      f.doubler = (f.word >> 11) & 1;
      break;
    case SimAdf4153Register::Noise:
      break;
  }
  return f;
}

// 0xB10200 gives command 0xB, rdac 1 and code 512. data keeps all 16 bits, while code keeps only
// the 10 that form a wiper position.
SimAd5235Frame sim_decode_ad5235(std::span<const uint8_t> wire) {
  SimAd5235Frame f{};
  if (!word24(wire, f.word)) return f;
  f.ok = true;
  f.command = static_cast<uint8_t>((f.word >> 20) & 0xF);
  f.rdac = static_cast<uint8_t>((f.word >> 16) & 0xF);
  f.data = static_cast<uint16_t>(f.word & 0xFFFF);
  f.code = static_cast<uint16_t>(f.word & 0x3FF);
  return f;
}

// Bit 8 picks the channel: 0x0180 is channel 1, code 128.
SimPotFrame sim_decode_ad5262(std::span<const uint8_t> wire) {
  SimPotFrame f{};
  if (wire.size() != 2) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  f.channel = static_cast<uint8_t>((f.word >> 8) & 1);
  f.code = static_cast<uint8_t>(f.word & 0xFF);
  return f;
}

// The frame has no channel bits, so channel stays 0.
SimPotFrame sim_decode_ad5290(std::span<const uint8_t> wire) {
  SimPotFrame f{};
  if (wire.size() != 1) return f;
  f.ok = true;
  f.word = wire[0];
  f.code = wire[0];
  return f;
}

// Differs from the AD5262 frame in using two channel bits, 8 and 9.
SimPotFrame sim_decode_ad8402(std::span<const uint8_t> wire) {
  SimPotFrame f{};
  if (wire.size() != 2) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  f.channel = static_cast<uint8_t>((f.word >> 8) & 3);
  f.code = static_cast<uint8_t>(f.word & 0xFF);
  return f;
}

// The 10-bit code sits above two unused low bits: 0x1800 gives control 1 and code 512.
SimDacFrame sim_decode_ad5432(std::span<const uint8_t> wire) {
  SimDacFrame f{};
  if (wire.size() != 2) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  f.control = static_cast<uint8_t>((f.word >> 12) & 0xF);
  f.code = (f.word >> 2) & 0x3FF;
  return f;
}

// The code fills the low 14 bits and the top two are control, so no shift is needed.
SimDacFrame sim_decode_ad5640(std::span<const uint8_t> wire) {
  SimDacFrame f{};
  if (wire.size() != 2) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  f.control = static_cast<uint8_t>((f.word >> 14) & 3);
  f.code = f.word & 0x3FFF;
  return f;
}

// Control is bits 16 and 17; the six bits above them are ignored here but remain in word.
SimDacFrame sim_decode_ad5660(std::span<const uint8_t> wire) {
  SimDacFrame f{};
  if (wire.size() != 3) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  f.control = static_cast<uint8_t>((f.word >> 16) & 3);
  f.code = f.word & 0xFFFF;
  return f;
}

SimHmc624Frame sim_decode_hmc624(std::span<const uint8_t> wire) {
  SimHmc624Frame f{};
  if (wire.size() != 1) return f;
  f.ok = true;
  f.raw = wire[0];
  // The lines are active low: 0x3F gives 0 steps, 0x3E gives 1 and 0x00 gives 63.
  f.steps = static_cast<uint8_t>(~wire[0] & 0x3F);
  return f;
}

// The returned responder owns its bytes and repeats them in wire order: 0xAA, 0x55 answers a
// three-byte receive with 0xAA, 0x55, 0xAA. Sends are ignored, and an empty vector leaves the
// answer as it was.
SimTqkoResponder sim_tqko_fixed_answer(std::vector<uint8_t> wire) {
  return [wire = std::move(wire)](const SimTqkoSpiCall& call, std::span<const uint8_t>, std::span<uint8_t> answer) {
    if (!call.receive || wire.empty()) return;
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = wire[i % wire.size()];
  };
}
