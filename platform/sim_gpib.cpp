/*
 * Emulates a GPIB character device in memory. A controller side (send, read, readMessage, clear,
 * disconnect) and a firmware side (the dev operations) exchange bytes through two bounded buffers:
 * send fills received_ for devRead, and devWrite fills answer_ for read. One mutex guards the
 * state, and the single condition variable changed_ serves all waiters, each of which re-checks
 * its own predicate after a wake-up. endFlags_ holds one flag per byte of received_, so both must
 * be extended, cut and cleared together.
 */
#include "platform/sim_gpib.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The registration was given a pointer to this object, so it must go before the lock and buffers
// are destroyed.
SimGpib::~SimGpib() { uninstall(); }

int SimGpib::install(const char* logical) {
  return registration_.add(logical, sim_chardev_opsOf<SimGpib>(), this);
}

void SimGpib::uninstall() { registration_.remove(); }

// ---- controller side ----

void SimGpib::connect() {
  std::lock_guard<std::mutex> g(lock_);
  connected_ = true;
}

// Wakes send and read, which then fail. Bytes already in received_ stay readable by the firmware.
void SimGpib::disconnect() {
  std::lock_guard<std::mutex> g(lock_);
  connected_ = false;
  answer_.clear();
  changed_.notify_all();
}

// One deadline covers the whole message. After a false return, the chunks already queued stay
// queued; empty input succeeds at once and carries no END.
bool SimGpib::send(std::string_view bytes, bool end, int timeoutMs) {
  auto deadline = sim_chardev_deadline(timeoutMs);
  std::unique_lock<std::mutex> g(lock_);
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (!changed_.wait_until(g, deadline,
                             [&] { return !connected_ || received_.size() < SIM_GPIB_RECEIVE_BUFFER; }) ||
        !connected_)
      return false;
    size_t n = std::min(bytes.size() - sent, SIM_GPIB_RECEIVE_BUFFER - received_.size());
    received_.append(bytes.substr(sent, n));
    sent += n;
    // sent is already advanced here, so only the last byte of the whole message gets END. Ten
    // bytes going as 6 and 4 flag only i = 3 of the second chunk.
    for (size_t i = 0; i < n; ++i) endFlags_.push_back(end && sent == bytes.size() && i + 1 == n);
    changed_.notify_all();
  }
  return true;
}

std::optional<SimGpibRead> SimGpib::read(size_t max, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  if (max == 0 ||
      !changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return !connected_ || !answer_.empty(); }) ||
      !connected_)
    return std::nullopt;
  // Byte by byte as the handshake goes: END rides on the byte that empties
  // the send buffer.
  SimGpibRead r{std::string(), false};
  while (!answer_.empty() && r.bytes.size() < max) {
    r.bytes.push_back(answer_.front());
    answer_.erase(0, 1);
    // When max stops the loop first, end stays false and the rest waits for the next read.
    if (answer_.empty()) r.end = true;
  }
  changed_.notify_all();
  return r;
}

// Joins reads until END under one deadline; bytes gathered before a time-out are discarded.
std::optional<std::string> SimGpib::readMessage(int timeoutMs) {
  auto deadline = sim_chardev_deadline(timeoutMs);
  std::string message;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return std::nullopt;
    std::optional<SimGpibRead> r = read(SIM_GPIB_SEND_BUFFER, static_cast<int>(left));
    if (!r) return std::nullopt;
    message += r->bytes;
    if (r->end) return message;
  }
}

// Drops unread answers but keeps received_. cleared_ is passed to the waits of devRead and
// devWrite.
void SimGpib::clear() {
  std::lock_guard<std::mutex> g(lock_);
  answer_.clear();
  cleared_ = true;
  changed_.notify_all();
}

// ---- faults and log ----

void SimGpib::failReads(int error, int times) {
  std::lock_guard<std::mutex> g(lock_);
  readFault_ = {error, times};
  changed_.notify_all();
}

void SimGpib::failWrites(int error, int times) {
  std::lock_guard<std::mutex> g(lock_);
  writeFault_ = {error, times};
  changed_.notify_all();
}

// 0 lifts the limit, as devWrite applies it only when it is positive.
void SimGpib::limitWrites(size_t maxBytes) {
  std::lock_guard<std::mutex> g(lock_);
  writeLimit_ = maxBytes;
}

std::vector<SimGpibReadCall> SimGpib::reads() const {
  std::lock_guard<std::mutex> g(lock_);
  return reads_;
}

uint32_t SimGpib::readCalls() const {
  std::lock_guard<std::mutex> g(lock_);
  return readCalls_;
}

bool SimGpib::isOpen() const {
  std::lock_guard<std::mutex> g(lock_);
  return open_;
}

size_t SimGpib::pendingAnswer() const {
  std::lock_guard<std::mutex> g(lock_);
  return answer_.size();
}

bool SimGpib::waitAnswer(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return answer_.size() >= n; });
}

// Both conditions are needed: just after a send, a reader that has not woken yet can still be
// counted as waiting.
bool SimGpib::waitReaderIdle(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return readersWaiting_ > 0 && received_.empty(); });
}

bool SimGpib::waitWriterBlocked(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return writersWaiting_ > 0; });
}

// ---- device operations ----

int SimGpib::devOpen(int /*oflags*/) {
  std::lock_guard<std::mutex> g(lock_);
  if (open_) return -EBUSY;
  open_ = true;
  received_.clear();
  endFlags_.clear();
  return 0;
}

int SimGpib::devClose() {
  std::lock_guard<std::mutex> g(lock_);
  open_ = false;
  return 0;
}

// count carries flags as well as the byte count, and so does the result.
ssize_t SimGpib::devRead(void* buf, size_t count) {
  std::unique_lock<std::mutex> g(lock_);
  ++readCalls_;
  const size_t entry = reads_.size();
  if (entry < SIM_CHARDEV_LOG_LIMIT) reads_.push_back({static_cast<uint32_t>(count), 0});
  // The wait gives up the lock, so the log entry is made first and its result filled in by index;
  // calls beyond the log limit are not recorded.
  auto note = [&](ssize_t r) {
    if (entry < reads_.size()) reads_[entry].result = r;
    return r;
  };
  auto ready = [&] { return !received_.empty(); };
  if (int e = sim_chardev_waitCall(g, changed_, readFault_, cleared_, interrupts_, readersWaiting_, ready))
    return note(e);
  const bool stopAtEnd = (count & GPIB_FLAG_END) != 0;
  size_t n = std::min(static_cast<size_t>(count & GPIB_COUNT_MASK), received_.size());
  bool end = false;
  // With five bytes queued, END on the third and a flagged count of 10, n becomes 3 and two bytes
  // stay queued. Without the flag all five go and the END mark is lost.
  if (stopAtEnd) {
    for (size_t i = 0; i < n; ++i) {
      if (endFlags_[i]) {
        n = i + 1;
        end = true;
        break;
      }
    }
  }
  std::memcpy(buf, received_.data(), n);
  received_.erase(0, n);
  endFlags_.erase(endFlags_.begin(), endFlags_.begin() + static_cast<std::ptrdiff_t>(n));
  changed_.notify_all();
  return note(static_cast<ssize_t>(n | (end ? GPIB_FLAG_END : 0u)));
}

ssize_t SimGpib::devWrite(const void* buf, size_t count) {
  std::unique_lock<std::mutex> g(lock_);
  auto ready = [&] { return answer_.size() < SIM_GPIB_SEND_BUFFER; };
  if (int e = sim_chardev_waitCall(g, changed_, writeFault_, cleared_, interrupts_, writersWaiting_, ready))
    return e;
  size_t n = std::min(count, SIM_GPIB_SEND_BUFFER - answer_.size());
  if (writeLimit_ > 0) n = std::min(n, writeLimit_);
  // While disconnected the bytes are dropped, yet the caller still gets the count as if they had
  // been written.
  if (connected_) answer_.append(static_cast<const char*>(buf), n);
  changed_.notify_all();
  return static_cast<ssize_t>(n);
}

int SimGpib::devPoll(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  // Comparing with this snapshot makes only interrupts given during this poll count; data, if
  // present, wins over an interrupt.
  unsigned interrupts = interrupts_;
  auto ready = [&] { return !received_.empty() || interrupts_ != interrupts; };
  bool ok = timeoutMs < 0 ? (changed_.wait(g, ready), true) : changed_.wait_until(g, sim_chardev_deadline(timeoutMs), ready);
  if (!received_.empty()) return 1;
  return ok ? -EINTR : 0;
}

void SimGpib::devInterrupt() {
  std::lock_guard<std::mutex> g(lock_);
  ++interrupts_;
  changed_.notify_all();
}

SimGpib& sim_gpib_instance() {
  // Never deleted, so it stays usable during static destruction at exit.
  static SimGpib* instance = new SimGpib;
  return *instance;
}
