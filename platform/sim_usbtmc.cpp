/*
 * Simulates a USBTMC character device in memory, joining a host side that callers drive to device
 * operations registered under a logical path. Bytes given to send() queue in received_ until
 * devRead() takes them, and bytes given to devWrite() queue in answer_ until request() takes them.
 * Both queues, the fault settings and the write log share one mutex. One condition variable,
 * changed_, serves readers, writers, pollers and the host, so each waiter tests its own predicate
 * again after a wake-up.
 */
#include "platform/sim_usbtmc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// install() registers a pointer to this object, so the registration has to go before the members
// are destroyed.
SimUsbtmc::~SimUsbtmc() { uninstall(); }

int SimUsbtmc::install(const char* logical) {
  return registration_.add(logical, sim_chardev_opsOf<SimUsbtmc>(), this);
}

void SimUsbtmc::uninstall() { registration_.remove(); }

// ---- host side ----

void SimUsbtmc::connect() {
  std::lock_guard<std::mutex> g(lock_);
  plugged_ = true;
}

void SimUsbtmc::disconnect() {
  std::lock_guard<std::mutex> g(lock_);
  plugged_ = false;
  // Only the unread answer is dropped. Bytes already in received_ stay readable by the device.
  answer_.clear();
  answerMore_ = false;
  changed_.notify_all();
}

bool SimUsbtmc::send(std::string_view payload) {
  std::lock_guard<std::mutex> g(lock_);
  if (!plugged_) return false;
  received_.append(payload);
  changed_.notify_all();
  return true;
}

std::optional<SimUsbtmcTransfer> SimUsbtmc::request(size_t maxSize, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  // Unplugging also satisfies the predicate, so plugged_ is tested again; otherwise a disconnect
  // could pass for an empty, complete message.
  if (!changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return !plugged_ || !answer_.empty(); }) ||
      !plugged_)
    return std::nullopt;
  size_t n = std::min(answer_.size(), std::min(maxSize, SIM_USBTMC_IN_BUFFER));
  // With 10 bytes queued and maxSize 4, successive calls return 4, 4 and 2 bytes. Only the last
  // empties answer_ and can carry eom, and only if the latest devWrite() left answerMore_ false.
  SimUsbtmcTransfer t{answer_.substr(0, n), n == answer_.size() && !answerMore_};
  answer_.erase(0, n);
  // Taking bytes frees room, which a devWrite() blocked on a full answer_ waits for.
  changed_.notify_all();
  return t;
}

std::optional<std::string> SimUsbtmc::readMessage(int timeoutMs, std::vector<SimUsbtmcTransfer>* transfers,
                                                  size_t maxSize) {
  // One deadline covers the whole message, and each request() gets just the time that is left, so
  // many small transfers can't stretch the timeout. On failure the partial text is discarded, but
  // transfers keeps what was already collected.
  auto deadline = sim_chardev_deadline(timeoutMs);
  std::string message;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return std::nullopt;
    std::optional<SimUsbtmcTransfer> t = request(maxSize, static_cast<int>(left));
    if (!t) return std::nullopt;
    message += t->bytes;
    if (transfers) transfers->push_back(*t);
    if (t->eom) return message;
  }
}

void SimUsbtmc::clear() {
  std::lock_guard<std::mutex> g(lock_);
  answer_.clear();
  answerMore_ = false;
  cleared_ = true;
  changed_.notify_all();
}

// ---- faults and log ----

void SimUsbtmc::failReads(int error, int times) {
  std::lock_guard<std::mutex> g(lock_);
  readFault_ = {error, times};
  // Wakes a devRead() that is already blocked, so the new fault doesn't wait for the next data.
  changed_.notify_all();
}

void SimUsbtmc::failWrites(int error, int times) {
  std::lock_guard<std::mutex> g(lock_);
  writeFault_ = {error, times};
  changed_.notify_all();
}

void SimUsbtmc::limitWrites(size_t maxBytes) {
  std::lock_guard<std::mutex> g(lock_);
  // Zero means no limit; see devWrite().
  writeLimit_ = maxBytes;
}

std::vector<SimUsbtmcWrite> SimUsbtmc::writes() const {
  std::lock_guard<std::mutex> g(lock_);
  return writes_;
}

void SimUsbtmc::clearWriteLog() {
  std::lock_guard<std::mutex> g(lock_);
  writes_.clear();
}

uint32_t SimUsbtmc::readCalls() const {
  std::lock_guard<std::mutex> g(lock_);
  return readCalls_;
}

int SimUsbtmc::openCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return opens_;
}

bool SimUsbtmc::waitReaderIdle(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  // A waiting reader alone is not enough: right after send() it may still count as waiting
  // although data is there for it.
  return changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return readersWaiting_ > 0 && received_.empty(); });
}

bool SimUsbtmc::waitWriterBlocked(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return writersWaiting_ > 0; });
}

// ---- device operations ----

int SimUsbtmc::devOpen(int /*oflags*/) {
  std::lock_guard<std::mutex> g(lock_);
  ++opens_;
  return 0;
}

int SimUsbtmc::devClose() {
  std::lock_guard<std::mutex> g(lock_);
  if (opens_ > 0) --opens_;
  return 0;
}

ssize_t SimUsbtmc::devRead(void* buf, size_t count) {
  std::unique_lock<std::mutex> g(lock_);
  ++readCalls_;
  auto ready = [&] { return !received_.empty(); };
  if (int e = sim_chardev_waitCall(g, changed_, readFault_, cleared_, interrupts_, readersWaiting_, ready))
    return e;
  // A short read leaves the rest queued: 5 bytes waiting and count 3 returns 3 and keeps 2.
  size_t n = std::min(count, received_.size());
  std::memcpy(buf, received_.data(), n);
  received_.erase(0, n);
  changed_.notify_all();
  return static_cast<ssize_t>(n);
}

ssize_t SimUsbtmc::devWrite(const void* buf, size_t count) {
  std::unique_lock<std::mutex> g(lock_);
  // count carries a flag bit beside the length, so the two are split before the length is used.
  const bool more = (count & USBTMC_FLAG_MORE) != 0;
  const size_t asked = count & USBTMC_COUNT_MASK;
  const size_t entry = writes_.size();
  // Logged before the wait, so a blocked write already shows in writes(), with result 0 until
  // note() fills it in. Once the log is full, entry equals its size and note() skips it.
  if (entry < SIM_CHARDEV_LOG_LIMIT) writes_.push_back({static_cast<uint32_t>(asked), more, 0});
  auto note = [&](ssize_t r) {
    if (entry < writes_.size()) writes_[entry].result = r;  // the log may have been emptied meanwhile
    return r;
  };
  auto ready = [&] { return answer_.size() < SIM_USBTMC_IN_BUFFER; };
  if (int e = sim_chardev_waitCall(g, changed_, writeFault_, cleared_, interrupts_, writersWaiting_, ready))
    return note(e);
  size_t n = std::min(asked, SIM_USBTMC_IN_BUFFER - answer_.size());
  if (writeLimit_ > 0) n = std::min(n, writeLimit_);
  // While unplugged the bytes go nowhere, as with disabled endpoints.
  if (plugged_) answer_.append(static_cast<const char*>(buf), n);
  // A short write also means more is to come: with 250 bytes asked and room for 100, the host gets
  // 100 without eom and waits for the remainder.
  answerMore_ = more || n < asked;
  changed_.notify_all();
  return note(static_cast<ssize_t>(n));
}

int SimUsbtmc::devPoll(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  // Comparing against the count at entry means only an interrupt during this poll ends it.
  unsigned interrupts = interrupts_;
  auto ready = [&] { return !received_.empty() || interrupts_ != interrupts; };
  // wait() returns nothing, so the comma expression supplies true for the endless wait.
  bool ok = timeoutMs < 0 ? (changed_.wait(g, ready), true) : changed_.wait_until(g, sim_chardev_deadline(timeoutMs), ready);
  // Data wins over an interrupt that arrives with it. Without data, a satisfied predicate can only
  // mean an interrupt, and a timeout gives 0.
  if (!received_.empty()) return 1;
  return ok ? -EINTR : 0;
}

void SimUsbtmc::devInterrupt() {
  std::lock_guard<std::mutex> g(lock_);
  ++interrupts_;
  changed_.notify_all();
}

SimUsbtmc& sim_usbtmc_instance() {
  // Never deleted, so no destructor runs at exit while other threads may still be using the
  // device.
  static SimUsbtmc* instance = new SimUsbtmc;
  return *instance;
}
