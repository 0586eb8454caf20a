#include "sim/sim_tqko.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/sim_instrument.h"
#include "sim/sim_kernel.h"
#include "sim/socmodel/socmodel.h"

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
  // Start of this entry's bytes, counted from the pool's present front, so it has to be lowered
  // whenever bytes are erased there. Entries lie in the pool in event order and without gaps,
  // which lets makeRoom cut both containers at one event.
  size_t offset;
  size_t length;
};

// The log holds at most 65536 events. Both limits are reserved by resetLocked, and reaching either
// one makes makeRoom drop the older part of the log.
constexpr size_t kMaxEvents = size_t{1} << 16;
constexpr size_t kMaxBytes = size_t{4} << 20;
// SPI1's chip-select register 0 (divider bits 8-15, delay 16-23).
constexpr uint32_t kSpi1Csr0 = 0xFFFCC030u;

// Shared by the hooks and the public functions. The plain fields are read and written only with
// the lock held; the atomics may be used without it.
struct State {
  std::recursive_mutex lock;
  bool installed = false;
  bool open = false;
  std::vector<Stored> events;
  std::vector<uint8_t> pool;
  // Events erased from the front since the last clear or reset. Added to an index in events, it
  // gives the running number that the marks use.
  uint64_t dropped = 0;
  std::map<uint32_t, SimTqkoResponder> responders;
  std::map<uint32_t, SimTqkoIoUpdateListener> ioUpdateListeners;
  SimTqkoResponder spi0;
  // Atomic: the world sets them from its instrument observer, which may run
  // while a transfer holds this state's lock on another path.
  std::atomic<int> pb11{0}, pb13{0}, pb31{0};
  int failCount = 0;
  int failError = 0;
  // Request number the injected failures are limited to; a negative value lets them hit any ioctl.
  int failRequest = -1;
  uint32_t opens = 0;
  uint32_t requests = 0;
  uint32_t injectedFailures = 0;
  // These two are atomic because feedBefore changes them after it has let go of the lock.
  std::atomic<uint32_t> overlaps{0};
  std::atomic<int> inFlight{0};
  uint32_t triggerOutput = 0;
  uint32_t timerBufferBytes = 0;
  bool timerInitialised = false;
  bool timerActive = false;
};

State& state() {
  static State s;
  return s;
}

// The caller holds the lock. inFlight, installed and open are left alone, as a reset can come
// while a descriptor is open or a request is running: zeroing inFlight then would let the
// request's own decrement take it below zero.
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
  s.triggerOutput = 0;
  s.timerBufferBytes = 0;
  s.timerInitialised = false;
  s.timerActive = false;
}

// Makes room for one more event of n bytes by dropping the oldest half.
void makeRoom(State& s, size_t n) {
  // A full log of 65536 events gives cut = 32768, so the newer half stays. Rounding up matters for
  // a log of one event: cut is 1 and byteCut the whole pool, so the loop makes progress and ends.
  // An event larger than kMaxBytes empties the log and is then appended all the same.
  while (!s.events.empty() && (s.events.size() >= kMaxEvents || s.pool.size() + n > kMaxBytes)) {
    size_t cut = (s.events.size() + 1) / 2;
    size_t byteCut = cut < s.events.size() ? s.events[cut].offset : s.pool.size();
    s.pool.erase(s.pool.begin(), s.pool.begin() + static_cast<std::ptrdiff_t>(byteCut));
    s.events.erase(s.events.begin(), s.events.begin() + static_cast<std::ptrdiff_t>(cut));
    // The kept bytes have moved to the front by byteCut, so each remaining offset moves with them.
    for (Stored& e : s.events) e.offset -= byteCut;
    s.dropped += cut;
  }
}

// Appends an event with n bytes of room in the pool; answers where they go.
uint8_t* append(State& s, const Stored& proto, size_t n) {
  // Room is made first because that shifts the pool; only afterwards is the pool's size the new
  // entry's offset. The returned pointer holds until the next change to the pool. With n zero it
  // is the pool's end and must not be written to.
  makeRoom(s, n);
  Stored e = proto;
  e.offset = s.pool.size();
  e.length = n;
  s.pool.resize(s.pool.size() + n);
  s.events.push_back(e);
  return s.pool.data() + e.offset;
}

// Starts from an all-zero entry, so a field that a caller does not set is logged as 0 or false.
Stored event(SimTqkoEventKind kind, unsigned request) {
  Stored e{};
  e.kind = kind;
  e.request = static_cast<uint16_t>(request);
  return e;
}

// The text must end in a null byte, which is not stored; the entry's length marks the end when
// toEvent rebuilds the string.
void message(State& s, unsigned request, const char* text) {
  size_t n = std::strlen(text);
  std::memcpy(append(s, event(SimTqkoEventKind::Message, request), n), text, n);
}

// ---- the feed: the tqko module's SoC model side and its calls ----
//
// The module runs on the SoC model; what it clocks is the truth of the log.
// The SPI model's transactions are logged with their wire bytes and handed to
// the chip models (receives are answered through its miso hook), the IO-update
// line's rising edges are the IO updates, and the status pins the module reads
// are the SoC model's inputs. A call's own words (its request number, the
// record's flags and reserved word, a capture list's entries) come from the
// caller's record and annotate what the call clocks: the calling thread keeps
// them while its call is inside the module (the SoC hooks run in that thread).

constexpr int kPortB = SOC_PIOB;
constexpr int kPinIoUpdate = 25;
// Capture entries annotated per call; a longer list's later sends are logged
// without their entry's flags.
constexpr size_t kMaxCaptureItems = 4096;

enum class ItemKind : uint8_t { Send, IoUpdate, IoUpdateTrigger, Delay };
struct CaptureItem {
  ItemKind kind;
  uint32_t flags;  // send: transfer flags
  int32_t value;   // delay: microseconds
};

struct CallContext {
  bool active = false;
  unsigned request = 0;
  uint32_t value = 0;  // value argument (IO update)
  uint32_t board = 0;
  uint32_t flags = 0;
  size_t recvLength = 0;
  // Set when the first byte of a receive is clocked. The whole answer is made then and kept in
  // answer, so a chip model is called once per receive and not once per byte.
  bool answered = false;
  uint8_t answer[TQKO_RECV_MAX] = {};
  std::vector<CaptureItem> items;
  size_t cursor = 0;
};

// The object is reused by the thread's next call, so feedBefore has to reset what the last one
// left. answer is not reset there, because onMiso zeroes the part it is going to use.
CallContext& callContext() {
  thread_local CallContext c;
  return c;
}

// Reads the caller's capture list as the module will walk it: the entries up
// to the end mark, a negative length or the first kMaxCaptureItems.
void readCaptureList(CallContext& c, uintptr_t arg) {
  c.items.clear();
  if (c.items.capacity() < kMaxCaptureItems) c.items.reserve(kMaxCaptureItems);
  const auto* p = reinterpret_cast<const uint8_t*>(arg);
  // An argument this small is not taken as an address, so nothing is read through it and the list
  // stays empty.
  if (arg < 0x10000u) return;
  while (c.items.size() < kMaxCaptureItems) {
    TqkoCaptureRecord r;
    // Only the code word is read at first, so a list may stop right after its end mark without a
    // full record being read there.
    std::memcpy(&r.code, p, sizeof r.code);
    if (r.code == TQKO_CAPTURE_END) return;
    std::memcpy(&r, p, sizeof r);
    // Stopping here also protects the step below, where a negative length cast to size_t would
    // become a huge stride.
    if (r.length < 0) return;
    if (r.code >= 0 && r.code < TQKO_CAPTURE_END) {
      // A send without bytes gets no item because onXfer ignores empty transfers. An item for it
      // would not be taken by its own send, and the labels of the later sends would slip by one.
      if (r.length > 0) c.items.push_back({ItemKind::Send, static_cast<uint32_t>(r.argument), 0});
    } else if (r.code == TQKO_CAPTURE_IOUPDATE) {
      c.items.push_back({ItemKind::IoUpdate, 0, 0});
    } else if (r.code == TQKO_CAPTURE_IOUPDATE_TRIGGER) {
      c.items.push_back({ItemKind::IoUpdateTrigger, 0, 0});
    } else if (r.code == TQKO_CAPTURE_DELAY) {
      c.items.push_back({ItemKind::Delay, 0, r.argument});
    }
    // Entries vary in size with their length. A code of none of the known kinds is stepped over
    // the same way, without an item.
    p += TQKO_CAPTURE_ENTRY_SIZE(static_cast<size_t>(r.length));
  }
}

bool inCapture(const CallContext& c) { return c.active && c.request == TQKO_IOC_SENDCAPTURE; }

// Logs the delay entries before the next entry that clocks or pulses.
void skipDelays(State& s, CallContext& c) {
  // A delay reaches no hook, so it is logged late, when the next transfer or pulse shows that the
  // module has passed it. For a list of a 5 microsecond delay and a send, the send's onXfer first
  // logs Delay with value 5 and then the send, which keeps the list's order.
  while (c.cursor < c.items.size() && c.items[c.cursor].kind == ItemKind::Delay) {
    Stored e = event(SimTqkoEventKind::Delay, c.request);
    e.value = c.items[c.cursor].value;
    e.fromCapture = true;
    append(s, e, 0);
    ++c.cursor;
  }
}

// The capture entry that produced what is clocked now, when it is of `kind`.
const CaptureItem* takeItem(State& s, CallContext& c, bool send) {
  // `send` is true for a transfer and false for a pulse, with or without trigger. If the list is
  // used up or its next item is of the other sort, the answer is null and the cursor stays, so
  // that item can still be matched later. The pointer is into items and ends with the next clear.
  skipDelays(s, c);
  if (c.cursor >= c.items.size()) return nullptr;
  const CaptureItem& item = c.items[c.cursor];
  if ((item.kind == ItemKind::Send) != send) return nullptr;
  ++c.cursor;
  return &item;
}

// Supplies one byte of a receive. In a 3-byte receive the first call runs the responder for all
// three bytes and the next two calls only index into the kept answer. Outside a receive request,
// without a responder, or past recvLength, the byte is 0.
uint8_t onMiso(void*, int bus, uint32_t address, uint32_t index) {
  CallContext& c = callContext();
  const bool receive = c.active && (c.request == TQKO_IOC_SPI1RECV_C || c.request == TQKO_IOC_SPI0RECV_C);
  if (!receive) return 0;
  if (!c.answered) {
    c.answered = true;
    State& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    const size_t n = c.recvLength;
    std::memset(c.answer, 0, n);
    // Only bus 1 has addresses; the other bus has a single responder and reports address 0.
    const uint32_t at = bus == 1 ? address : 0;
    const SimTqkoResponder* responder = nullptr;
    if (bus == 1) {
      auto it = s.responders.find(at);
      if (it != s.responders.end() && it->second) responder = &it->second;
    } else if (s.spi0) {
      responder = &s.spi0;
    }
    if (responder && n > 0) {
      SimTqkoSpiCall call{static_cast<uint8_t>(bus), at, c.board, bus == 1 ? c.flags : 0, true, false};
      (*responder)(call, std::span<const uint8_t>(), std::span<uint8_t>(c.answer, n));
    }
  }
  return index < c.recvLength ? c.answer[index] : 0;
}

// Logs a transfer's wire bytes and then, for a main-bus send, passes them to the chip model. A
// receive stops after logging, since its model has already been asked by onMiso. A transfer
// outside any request is logged with request 0.
void onXfer(void*, const soc_spi_xfer* x) {
  if (x->n == 0) return;
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  CallContext& c = callContext();
  const bool receive = x->kind == SOC_SPI_RECV;
  Stored e = event(receive ? SimTqkoEventKind::SpiRecv : SimTqkoEventKind::SpiSend, c.active ? c.request : 0);
  e.bus = static_cast<uint8_t>(x->bus);
  e.address = x->bus == 1 ? x->address : 0;
  if (inCapture(c)) {
    e.fromCapture = true;
    // Each captured send carries the flags of its own list entry, while board stays 0. If no item
    // matches, flags stay 0 as well.
    if (const CaptureItem* item = takeItem(s, c, true)) e.flags = item->flags;
  } else if (c.active) {
    e.board = c.board;
    e.flags = x->bus == 1 ? c.flags : 0;
  }
  uint8_t* wire = append(s, e, x->n);
  std::memcpy(wire, receive ? x->miso : x->mosi, x->n);
  if (receive) return;
  auto it = s.responders.find(e.address);
  if (x->bus == 1 && it != s.responders.end() && it->second) {
    // The model sees the logged bytes in the pool itself, so the span is good only for the
    // duration of this call and must not be kept.
    SimTqkoSpiCall call{1, e.address, e.board, e.flags, false, e.fromCapture};
    it->second(call, std::span<const uint8_t>(wire, x->n), std::span<uint8_t>());
  }
}

void onPin(void*, int port, int pin, int level) {
  if (port != kPortB || pin != kPinIoUpdate || !level) return;
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  CallContext& c = callContext();
  // For a direct IO update the request's argument says whether the trigger is wanted; in a capture
  // list the kind of entry says it, as 1 or 0.
  uint32_t asked = c.active && c.request == TQKO_IOC_IOUPDATE ? c.value : 0;
  bool fromCapture = false;
  if (inCapture(c)) {
    fromCapture = true;
    const CaptureItem* item = takeItem(s, c, false);
    asked = item && item->kind == ItemKind::IoUpdateTrigger ? 1 : 0;
  }
  // The module frames a pulse that asks for it while the trigger output is
  // enabled (the trigger line is not a pin the PIO drives as an output in the
  // model, so its framing is not seen as pin changes).
  const bool framed = asked != 0 && (s.triggerOutput & TQKO_TRIGGER_OUTPUT_ENABLE) != 0;
  // For this kind, flags holds the trigger output word in force, not transfer flags. A pulse that
  // asks for the trigger with the output disabled is logged with value 1 and trigger false. A rise
  // outside any request is logged under the IO-update request number.
  Stored e = event(SimTqkoEventKind::IoUpdate, c.active ? c.request : TQKO_IOC_IOUPDATE);
  e.value = static_cast<int32_t>(asked);
  e.trigger = framed;
  e.flags = s.triggerOutput;
  e.fromCapture = fromCapture;
  append(s, e, 0);
  for (auto& [key, listener] : s.ioUpdateListeners)
    if (listener) listener();
}

// Input levels of the status pins, from the models' settings.
void applyPins(void*) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  socmodel_set_input(kPortB, static_cast<int>(SimTqkoPin::PB11), s.pb11);
  socmodel_set_input(kPortB, static_cast<int>(SimTqkoPin::PB13), s.pb13);
  socmodel_set_input(kPortB, static_cast<int>(SimTqkoPin::PB31), s.pb31);
}

// The levels are applied along with the hooks, so the model starts with the stored ones before any
// request reads a pin.
void feedAttach(void*) {
  socmodel_spi_set_hooks(onMiso, onXfer, nullptr);
  socmodel_set_pin_hook(onPin, nullptr);
  applyPins(nullptr);
}

void feedDetach(void*) {
  socmodel_spi_set_hooks(nullptr, nullptr, nullptr);
  socmodel_set_pin_hook(nullptr, nullptr);
}

// Relies on the request numbers between these two being consecutive. A new request numbered inside
// the range would count towards the overlaps. feedBefore and feedAfter must use the same test, or
// inFlight drifts.
bool isTransfer(unsigned request) { return request >= TQKO_IOC_SPI1SELECT && request <= TQKO_IOC_SPI0RECV_C; }

int feedBefore(void*, SimKernelOp op, unsigned long request, uintptr_t arg) {
  State& s = state();
  if (op == SimKernelOp::Open) {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    ++s.opens;
    return 0;
  }
  if (op != SimKernelOp::Ioctl) return 0;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    ++s.requests;
    // The count goes down only for requests that match. After sim_tqko_fail_next(2, -EIO, 5),
    // other requests pass and the next two numbered 5 fail. A failed request still counts in
    // requests.
    if (s.failCount > 0 && (s.failRequest < 0 || static_cast<unsigned long>(s.failRequest) == request)) {
      --s.failCount;
      ++s.injectedFailures;
      return s.failError;
    }
  }
  // fetch_add answers the old value: the first transfer request sees 0, and a second one entering
  // before feedAfter has run for the first sees 1 and counts as an overlap.
  if (isTransfer(static_cast<unsigned>(request)) && s.inFlight.fetch_add(1) > 0) s.overlaps.fetch_add(1);
  CallContext& c = callContext();
  c.active = true;
  c.request = static_cast<unsigned>(request);
  // Useful only for requests that pass a number as their argument; for those that pass an address
  // it is cut to 32 bits and must not be used as one.
  c.value = static_cast<uint32_t>(arg);
  c.board = c.flags = 0;
  c.recvLength = 0;
  c.answered = false;
  c.items.clear();
  c.cursor = 0;
  switch (request) {
    case TQKO_IOC_SPI1SEND_C:
    case TQKO_IOC_SPI1RECV_C:
    case TQKO_IOC_SPI0RECV_C:
      if (arg >= 0x10000u) {
        TqkoSpiTransfer t;
        std::memcpy(&t, reinterpret_cast<const void*>(arg), sizeof t);
        c.board = t.reserved;
        c.flags = t.flags;
        // A length outside 1 to TQKO_RECV_MAX becomes 0. This keeps onMiso inside its answer
        // buffer; it then asks no model and answers zeros.
        c.recvLength = t.length > 0 && t.length <= TQKO_RECV_MAX ? static_cast<size_t>(t.length) : 0;
      }
      break;
    case TQKO_IOC_SENDCAPTURE:
      readCaptureList(c, arg);
      break;
    case TQKO_IOC_RECV_STATUS:
    case TQKO_IOC_READ_PHSTATUS:
    case TQKO_IOC_READ_REF_LD:
    case TQKO_IOC_READ_REF_LD_FILT:
      sim_kernel_call(applyPins, nullptr);
      break;
    default:
      break;
  }
  return 0;
}

void pinRead(State& s, unsigned request, uintptr_t arg, SimTqkoPin pin) {
  Stored e = event(SimTqkoEventKind::PinRead, request);
  e.pin = pin;
  // The level is taken from the caller's variable, where the module has put it. That holds because
  // feedAfter comes here only for requests that succeeded.
  e.value = *reinterpret_cast<const int32_t*>(arg);
  append(s, e, 0);
}

void setting(State& s, unsigned request, uint32_t value) {
  Stored e = event(SimTqkoEventKind::Setting, request);
  e.value = static_cast<int32_t>(value);
  append(s, e, 0);
}

// The timed output's requests as the caller made them.
void timer(State& s, unsigned request, uintptr_t arg) {
  // Follows the timed output's state from the requests alone. A start or stop before the init, or
  // a write without a buffer, returns early and leaves neither an event nor a change of state.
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
      if (!s.timerInitialised || arg < 0x10000u) return;
      const auto* r = reinterpret_cast<const TqkoTimerStartRecord*>(arg);
      s.timerActive = true;
      e.address = r->address;
      e.flags = r->flags;
      e.value = r->count;
      // The whole start record is kept as the event's bytes, since the event's own fields hold
      // only its address, flags and count.
      std::memcpy(append(s, e, sizeof *r), r, sizeof *r);
      return;
    }
    case TQKO_IOC_TIMER_STOP:
      if (!s.timerInitialised) return;
      s.timerActive = false;
      break;
    case TQKO_IOC_TIMER_ALLOCMEM:
      // The size is passed by address. A small argument gives 0, and later writes are then not
      // logged.
      s.timerBufferBytes = arg >= 0x10000u ? *reinterpret_cast<const uint32_t*>(arg) : 0;
      e.value = static_cast<int32_t>(s.timerBufferBytes);
      break;
    case TQKO_IOC_TIMER_FREEMEM:
      s.timerBufferBytes = 0;
      break;
    case TQKO_IOC_TIMER_WRITEMEM: {
      if (arg < 0x10000u || s.timerBufferBytes == 0) return;
      const auto* r = reinterpret_cast<const TqkoTimerWriteRecord*>(arg);
      e.address = r->index;
      e.value = static_cast<int32_t>(r->count);  // as the module wrote it back
      break;
    }
    default:
      break;
  }
  append(s, e, 0);
}

void feedAfter(void*, SimKernelOp op, unsigned long request, uintptr_t arg, long result) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (op == SimKernelOp::Open) {
    // A failed open leaves the flag as it was, though feedBefore has already counted the attempt
    // in opens.
    if (result >= 0) s.open = true;
    return;
  }
  if (op == SimKernelOp::Close) {
    // Closing stops and releases the timed output.
    s.open = false;
    s.timerActive = false;
    s.timerInitialised = false;
    return;
  }
  if (op != SimKernelOp::Ioctl) return;
  const auto req = static_cast<unsigned>(request);
  CallContext& c = callContext();
  if (inCapture(c)) {
    // Delays at the end of a list have no later transfer to bring them out, so they are logged
    // here, while the context is still active. This comes before the result check, so it happens
    // for a failed list too.
    skipDelays(s, c);
    c.items.clear();
  }
  c.active = false;
  if (isTransfer(req)) s.inFlight.fetch_sub(1);
  // A failed request gets no event of its own here, but what it clocked before failing stays in
  // the log.
  if (result < 0) return;
  const auto value = static_cast<uint32_t>(arg);
  switch (req) {
    case TQKO_IOC_SPI1SELECT: {
      Stored e = event(SimTqkoEventKind::Select, req);
      e.address = value;
      append(s, e, 0);
      break;
    }
    case TQKO_IOC_SPI1DESELECT:
      append(s, event(SimTqkoEventKind::Deselect, req), 0);
      break;
    case TQKO_IOC_SET_TRIGGER_OUTPUT:
      // Taken over only after success, so onPin judges later pulses by the word the module
      // accepted.
      s.triggerOutput = *reinterpret_cast<const uint32_t*>(arg);
      setting(s, req, s.triggerOutput);
      break;
    case TQKO_IOC_RECV_STATUS:
    case TQKO_IOC_READ_REF_LD:
      pinRead(s, req, arg, SimTqkoPin::PB11);
      break;
    case TQKO_IOC_READ_PHSTATUS:
      pinRead(s, req, arg, SimTqkoPin::PB31);
      break;
    case TQKO_IOC_READ_REF_LD_FILT:
      pinRead(s, req, arg, SimTqkoPin::PB13);
      break;
    case TQKO_IOC_SPI1_BITRATE:
    case TQKO_IOC_SPI1_CSDELAY:
      setting(s, req, value);
      break;
    case TQKO_IOC_TIMER_INIT:
    case TQKO_IOC_TIMER_RELEASE:
    case TQKO_IOC_TIMER_START:
    case TQKO_IOC_TIMER_STOP:
    case TQKO_IOC_TIMER_ALLOCMEM:
    case TQKO_IOC_TIMER_FREEMEM:
    case TQKO_IOC_TIMER_WRITEMEM:
      timer(s, req, arg);
      break;
    default:
      break;
  }
}

// The module's log lines with a level during a request (its refusals and
// reports); its plain trace lines, and those of load, open and close, stay in
// the kernel log.
void feedKlog(void*, const char* line) {
  if (line[0] != '<' || !callContext().active) return;
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  message(s, callContext().request, line);
}

const SimKernelFeed kFeed{nullptr, feedAttach, feedDetach, feedBefore, feedAfter, feedKlog};

SimTqkoEvent toEvent(const State& s, const Stored& st) {
  // The caller holds the lock, as the bytes are read from the pool. The event gets its own copy
  // and stays valid when the log later drops or clears the entry.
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

bool matches(const Stored& e, const SimTqkoFilter& f) {
  // Fields are compared as stored, and kinds that do not use a field keep it at 0. A filter for
  // bus 0 alone therefore also matches pin reads and settings; set the kind as well to get
  // transfers only.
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
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (s.installed) {
      resetLocked(s);
      return 0;
    }
  }
  // Outside the device's lock: the module's hooks take it inside the
  // stand-in's processor, never the other way round.
  int r = sim_kernel_load("tqko", &kFeed);
  if (r < 0) return r;
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // Cleared after the load, so that nothing the hooks recorded while it ran stays in the log or
  // the counters.
  resetLocked(s);
  s.installed = true;
  s.open = false;
  return 0;
}

int sim_tqko_uninstall() {
  State& s = state();
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!s.installed) return -ENODEV;
    // Cleared before the unload, so that sim_tqko_stats stops reading the register from here on
    // and a second uninstall gets -ENODEV. The log is not cleared and can be read until the next
    // install.
    s.installed = false;
  }
  int r = sim_kernel_unload("tqko");
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.open = false;
  return r;
}

std::vector<SimTqkoEvent> sim_tqko_log(const SimTqkoFilter& filter) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  std::vector<SimTqkoEvent> out;
  for (const Stored& e : s.events)
    if (matches(e, filter)) out.push_back(toEvent(s, e));
  return out;
}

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

void sim_tqko_clear_log() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.events.clear();
  s.pool.clear();
  // Numbering starts again at 0, so marks taken before the clear no longer fit.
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
  // With 100 dropped and 50 kept, mark 120 starts at index 20 and gives events 120 to 149, with
  // *next = 150. Mark 40 is already dropped, so it starts at the oldest kept event. A mark past
  // the end gives an empty list.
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

void sim_tqko_clear_responders() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.responders.clear();
  s.ioUpdateListeners.clear();
  s.spi0 = nullptr;
}

void sim_tqko_set_ioupdate_listener(uint32_t key, SimTqkoIoUpdateListener listener) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (listener)
    s.ioUpdateListeners[key] = std::move(listener);
  else
    s.ioUpdateListeners.erase(key);
}

void sim_tqko_set_pin(SimTqkoPin pin, int level) {
  State& s = state();
  // Any nonzero level counts as 1. Only the stored value changes here; the module sees it at its
  // next request that reads a pin.
  int v = level ? 1 : 0;
  switch (pin) {
    case SimTqkoPin::PB11: s.pb11 = v; break;
    case SimTqkoPin::PB13: s.pb13 = v; break;
    case SimTqkoPin::PB31: s.pb31 = v; break;
  }
}

int sim_tqko_pin(SimTqkoPin pin) {
  State& s = state();
  return pin == SimTqkoPin::PB11 ? s.pb11 : pin == SimTqkoPin::PB13 ? s.pb13 : s.pb31;
}

void sim_tqko_fail_next(int count, int error, int request) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // Replaces whatever was left of an earlier setting; a count of 0 cancels it.
  s.failCount = count;
  s.failError = error;
  s.failRequest = request;
}

namespace {
bool sim_tqko_stats_installed() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return s.installed;
}
}  // namespace

SimTqkoStats sim_tqko_stats() {
  State& s = state();
  // The register first: the stand-in's processor is never entered holding
  // the device's lock.
  uint32_t csr = 0;
  if (sim_tqko_stats_installed())
    sim_kernel_call([](void* p) { *static_cast<uint32_t*>(p) = socmodel_read32(kSpi1Csr0); }, &csr);
  std::lock_guard<std::recursive_mutex> g(s.lock);
  SimTqkoStats st{};
  st.installed = s.installed;
  st.open = s.open;
  st.opens = s.opens;
  st.requests = s.requests;
  st.injectedFailures = s.injectedFailures;
  st.overlaps = s.overlaps.load();
  st.spi1csr = csr;
  st.triggerOutput = s.triggerOutput;
  st.timerBufferBytes = s.timerBufferBytes;
  st.timerInitialised = s.timerInitialised;
  st.timerActive = s.timerActive;
  return st;
}

// ---- Frame decoders ----

uint64_t sim_wire_value(std::span<const uint8_t> wire) {
  uint64_t v = 0;
  // Limited to 8 bytes because a ninth shift would push the first byte out of the 64 bits. The
  // bytes 0x12 0x34 give 0x1234, and an empty span gives 0.
  size_t n = wire.size() < 8 ? wire.size() : 8;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | wire[i];
  return v;
}

SimDdsFrame sim_decode_ad9910(std::span<const uint8_t> wire) {
  SimDdsFrame f{};
  if (wire.empty()) return f;
  f.ok = true;
  f.read = (wire[0] & 0x80) != 0;
  f.address = wire[0] & 0x1F;
  // A view into the caller's bytes, not a copy, so the frame must not outlive them. For 0x8E 0x01
  // 0x02 the frame is a read of address 0x0E with value 0x0102.
  f.data = wire.subspan(1);
  f.value = sim_wire_value(f.data);
  return f;
}

SimDdsFrame sim_decode_ad9912(std::span<const uint8_t> wire) {
  SimDdsFrame f{};
  if (wire.size() < 2) return f;
  // The bytes 0x61 0xA6 form 0x61A6: bit 15 is clear, so it is a write, the count code is 3 and
  // the address 0x01A6.
  uint16_t instruction = static_cast<uint16_t>((wire[0] << 8) | wire[1]);
  f.ok = true;
  f.read = (instruction & 0x8000) != 0;
  f.countCode = static_cast<uint8_t>((instruction >> 13) & 3);
  f.address = instruction & 0x1FFF;
  f.data = wire.subspan(2);
  f.value = sim_wire_value(f.data);
  return f;
}

std::vector<SimAd5932Word> sim_decode_ad5932(std::span<const uint8_t> wire) {
  std::vector<SimAd5932Word> out;
  // Words are taken in pairs of bytes, and a single byte left at the end is ignored. 0xC1 0x23
  // gives command 0xC and data 0x123.
  for (size_t i = 0; i + 1 < wire.size(); i += 2) {
    uint16_t w = static_cast<uint16_t>((wire[i] << 8) | wire[i + 1]);
    out.push_back({w, static_cast<uint8_t>(w >> 12), static_cast<uint16_t>(w & 0xFFF)});
  }
  return out;
}

namespace {
bool word24(std::span<const uint8_t> wire, uint32_t& w) {
  // Exactly three bytes are accepted. Otherwise w is not touched, so the frames of the callers
  // keep word 0 and ok false.
  if (wire.size() != 3) return false;
  w = static_cast<uint32_t>(sim_wire_value(wire));
  return true;
}
}  // namespace

SimAdf4002Frame sim_decode_adf4002(std::span<const uint8_t> wire) {
  SimAdf4002Frame f{};
  if (!word24(wire, f.word)) return f;
  f.ok = true;
  f.latch = static_cast<SimAdf4xxxLatch>(f.word & 3);
  // Only the selected latch's field is filled; the other stays 0. Word 0x000190 ends in 00 and
  // gives r = 100, and word 0x006401 ends in 01 and gives n = 100.
  if (f.latch == SimAdf4xxxLatch::RCounter) f.r = (f.word >> 2) & 0x3FFF;
  if (f.latch == SimAdf4xxxLatch::NCounter) f.n = (f.word >> 8) & 0x1FFF;
  return f;
}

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
      // Word 0x001015 ends in 01, so it comes here and gives a = 5 and b = 16.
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

SimAdf4153Frame sim_decode_adf4153(std::span<const uint8_t> wire) {
  SimAdf4153Frame f{};
  if (!word24(wire, f.word)) return f;
  f.ok = true;
  f.reg = static_cast<SimAdf4153Register>(f.word & 3);
  switch (f.reg) {
    case SimAdf4153Register::N:
      // Word 0x190014 ends in 00 and gives intValue = 100 and frac = 5.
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

SimAd5235Frame sim_decode_ad5235(std::span<const uint8_t> wire) {
  SimAd5235Frame f{};
  if (!word24(wire, f.word)) return f;
  f.ok = true;
  f.command = static_cast<uint8_t>((f.word >> 20) & 0xF);
  f.rdac = static_cast<uint8_t>((f.word >> 16) & 0xF);
  f.data = static_cast<uint16_t>(f.word & 0xFFFF);
  // The low ten bits of data. For 0xB1 0x02 0x00 the command is 0xB, rdac 1, data 0x0200 and code
  // 512.
  f.code = static_cast<uint16_t>(f.word & 0x3FF);
  return f;
}

SimPotFrame sim_decode_ad5262(std::span<const uint8_t> wire) {
  SimPotFrame f{};
  if (wire.size() != 2) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  // Only bit 8 picks the channel; the bits above it are not decoded but can be seen in word. 0x01
  // 0x80 gives channel 1 and code 128.
  f.channel = static_cast<uint8_t>((f.word >> 8) & 1);
  f.code = static_cast<uint8_t>(f.word & 0xFF);
  return f;
}

SimPotFrame sim_decode_ad5290(std::span<const uint8_t> wire) {
  SimPotFrame f{};
  if (wire.size() != 1) return f;
  f.ok = true;
  f.word = wire[0];
  f.code = wire[0];
  return f;
}

SimPotFrame sim_decode_ad8402(std::span<const uint8_t> wire) {
  SimPotFrame f{};
  if (wire.size() != 2) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  f.channel = static_cast<uint8_t>((f.word >> 8) & 3);
  f.code = static_cast<uint8_t>(f.word & 0xFF);
  return f;
}

SimDacFrame sim_decode_ad5432(std::span<const uint8_t> wire) {
  SimDacFrame f{};
  if (wire.size() != 2) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  f.control = static_cast<uint8_t>((f.word >> 12) & 0xF);
  // The code sits above two low bits that are not part of it. Word 0x1800 gives control 1 and code
  // 512.
  f.code = (f.word >> 2) & 0x3FF;
  return f;
}

SimDacFrame sim_decode_ad5640(std::span<const uint8_t> wire) {
  SimDacFrame f{};
  if (wire.size() != 2) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  // Word 0x6000 gives control 1 and code 0x2000, which is 8192.
  f.control = static_cast<uint8_t>((f.word >> 14) & 3);
  f.code = f.word & 0x3FFF;
  return f;
}

SimDacFrame sim_decode_ad5660(std::span<const uint8_t> wire) {
  SimDacFrame f{};
  if (wire.size() != 3) return f;
  f.ok = true;
  f.word = static_cast<uint32_t>(sim_wire_value(wire));
  // The bytes 0x01 0x80 0x00 give control 1 and code 0x8000, which is 32768; the six highest bits
  // are ignored.
  f.control = static_cast<uint8_t>((f.word >> 16) & 3);
  f.code = f.word & 0xFFFF;
  return f;
}

SimHmc624Frame sim_decode_hmc624(std::span<const uint8_t> wire) {
  SimHmc624Frame f{};
  if (wire.size() != 1) return f;
  f.ok = true;
  f.raw = wire[0];
  // The inversion makes 0x3F no attenuation and 0x00 the full 63 steps. 0x3B gives 4 steps, that
  // is 2 dB. The two high bits are masked off.
  f.steps = static_cast<uint8_t>(~wire[0] & 0x3F);
  return f;
}

SimTqkoResponder sim_tqko_fixed_answer(std::vector<uint8_t> wire) {
  return [wire = std::move(wire)](const SimTqkoSpiCall& call, std::span<const uint8_t>, std::span<uint8_t> answer) {
    // The returned function owns its bytes. With none, the answer keeps the zeros it came with,
    // and the test also keeps the modulo below from dividing by zero. Two bytes AA BB fill a
    // 5-byte receive as AA BB AA BB AA.
    if (!call.receive || wire.empty()) return;
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = wire[i % wire.size()];
  };
}
