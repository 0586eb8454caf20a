/*
 * Plays the front panel in memory behind the device operations of the firmware. Panel-side calls
 * and the panel's own answers queue transfers, which devRead hands out oldest first; devWrite cuts
 * what the firmware sends into lines per port and may queue an answer. One mutex guards this state
 * and one condition variable serves the waits of both sides, so each waiter rechecks its own
 * predicate after a wake-up. install must come before the firmware can reach the object through
 * its path.
 */
#include "sim/sim_tqhc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr char kIdentification[] = "HC0000000000\n";

// The panel's requests (the firmware's links/tqhc.h names them).
constexpr unsigned int kSelectHc = 0xE003;
constexpr unsigned int kPort1 = 0xE004;
constexpr unsigned int kPort2 = 0xE005;
constexpr unsigned int kReset = 0xE006;
constexpr unsigned int kGetPort = 0xE007;

// Index into partial_: '1' gives 1, '2' gives 2, and any other port, including 0 for none
// selected, shares slot 0.
int portSlot(char port) { return port == '1' ? 1 : port == '2' ? 2 : 0; }

}  // namespace

SimTqhc::~SimTqhc() { uninstall(); }

int SimTqhc::install(const char* logical) {
  return registration_.add(logical, sim_chardev_opsOf<SimTqhc>(), this);
}

void SimTqhc::uninstall() { registration_.remove(); }

// ---- panel side ----

void SimTqhc::setKind(SimTqhcKind kind) {
  std::lock_guard<std::mutex> g(lock_);
  kind_ = kind;
}

void SimTqhc::setIdentificationPort(char port) {
  std::lock_guard<std::mutex> g(lock_);
  idnPort_ = port;
}

void SimTqhc::setIdentificationReply(std::string_view reply) {
  std::lock_guard<std::mutex> g(lock_);
  idnReply_.assign(reply);
}

void SimTqhc::inject(char port, std::string_view bytes) {
  std::lock_guard<std::mutex> g(lock_);
  toFirmware_.push_back({port, std::string(bytes)});
  changed_.notify_all();
}

// Transfers already queued are still delivered, since devRead looks at the queue before this flag.
// kReset clears it again.
void SimTqhc::hangUp() {
  std::lock_guard<std::mutex> g(lock_);
  hungUp_ = true;
  changed_.notify_all();
}

// ---- log ----

std::vector<SimTqhcEntry> SimTqhc::log() const {
  std::lock_guard<std::mutex> g(lock_);
  return log_;
}

std::vector<SimTqhcLine> SimTqhc::lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

void SimTqhc::clearLog() {
  std::lock_guard<std::mutex> g(lock_);
  log_.clear();
  lines_.clear();
}

bool SimTqhc::waitLines(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return lines_.size() >= n; });
}

bool SimTqhc::waitDrained(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return toFirmware_.empty(); });
}

int SimTqhc::openCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return opens_;
}

char SimTqhc::writePort() const {
  std::lock_guard<std::mutex> g(lock_);
  return writePort_;
}

bool SimTqhc::plainMode() const {
  std::lock_guard<std::mutex> g(lock_);
  return plain_;
}

// Needs lock_ held. Once the limit is reached new entries are dropped, so the log keeps the start
// of a run.
void SimTqhc::logLocked(SimTqhcEntry entry) {
  if (log_.size() < SIM_CHARDEV_LOG_LIMIT) log_.push_back(std::move(entry));
}

// The panel's own answers: only the identification.
void SimTqhc::answerLocked(const std::string& line, char port) {
  // Only an exact match is answered: "*IDN?" followed by a carriage return gets nothing.
  if (line != "*IDN?" || kind_ == SimTqhcKind::Silent) return;
  std::string reply = idnReply_;
  if (reply.empty()) {
    reply = kIdentification;
    // Before a mode is chosen a touch panel tells its port in front.
    if (kind_ == SimTqhcKind::Touch && writePort_ == 0 && !plain_) reply.insert(reply.begin(), idnPort_);
  }
  // With no port selected the reply is filed under idnPort_, which kGetPort then reports once it
  // is read.
  toFirmware_.push_back({port != 0 ? port : idnPort_, reply});
  changed_.notify_all();
}

// ---- device operations ----

int SimTqhc::devOpen(int /*oflags*/) {
  std::lock_guard<std::mutex> g(lock_);
  ++opens_;
  return 0;
}

int SimTqhc::devClose() {
  std::lock_guard<std::mutex> g(lock_);
  if (opens_ > 0) --opens_;
  return 0;
}

int SimTqhc::devIoctl(unsigned int request, uintptr_t arg) {
  std::lock_guard<std::mutex> g(lock_);
  // Logged before the switch, so refused requests appear too.
  logLocked({true, request, 0, {}});
  switch (request) {
    case kSelectHc:
      plain_ = true;
      writePort_ = 0;
      return 0;
    case kPort1:
    case kPort2:
      plain_ = false;
      writePort_ = request == kPort1 ? '1' : '2';
      return 0;
    case kReset:
      plain_ = false;
      writePort_ = 0;
      toFirmware_.clear();
      for (std::string& p : partial_) p.clear();
      hungUp_ = false;
      return 0;
    case kGetPort:
      if (arg == 0) return -EFAULT;
      *reinterpret_cast<char*>(arg) = lastReadPort_;
      return 0;
    default:
      return -ENOTTY;
  }
}

ssize_t SimTqhc::devRead(void* buf, size_t count) {
  std::unique_lock<std::mutex> g(lock_);
  // Compared with the counter at entry, so an interrupt given before this read does not end it.
  const unsigned interrupts = interrupts_;
  changed_.wait(g, [&] { return !toFirmware_.empty() || hungUp_ || interrupts_ != interrupts; });
  if (toFirmware_.empty()) return hungUp_ ? 0 : -EINTR;
  if (count == 0) return 0;
  Transfer& t = toFirmware_.front();
  // Never joins two transfers, so lastReadPort_ holds for all bytes returned. A 10-byte transfer
  // read with count 4 comes out as 4, 4 and 2.
  const size_t n = std::min(count, t.bytes.size());
  std::memcpy(buf, t.bytes.data(), n);
  lastReadPort_ = t.port;
  t.bytes.erase(0, n);
  if (t.bytes.empty()) toFirmware_.pop_front();
  // Wakes waitDrained, which waits for the queue to become empty.
  changed_.notify_all();
  return static_cast<ssize_t>(n);
}

ssize_t SimTqhc::devWrite(const void* buf, size_t count) {
  std::lock_guard<std::mutex> g(lock_);
  const char* bytes = static_cast<const char*>(buf);
  logLocked({false, 0, writePort_, std::string(bytes, count)});
  // An unfinished line stays with its port: "*ID" sent to port '1' waits there while port '2'
  // completes lines of its own.
  std::string& partial = partial_[portSlot(writePort_)];
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != '\n') {
      partial.push_back(bytes[i]);
      continue;
    }
    // Past the limit a line is no longer kept, but it is still answered.
    if (lines_.size() < SIM_CHARDEV_LOG_LIMIT) lines_.push_back({writePort_, partial});
    answerLocked(partial, writePort_);
    partial.clear();
  }
  changed_.notify_all();
  return static_cast<ssize_t>(count);
}

int SimTqhc::devPoll(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  const unsigned interrupts = interrupts_;
  auto ready = [&] { return !toFirmware_.empty() || hungUp_ || interrupts_ != interrupts; };
  const bool woke =
      timeoutMs < 0 ? (changed_.wait(g, ready), true) : changed_.wait_until(g, sim_chardev_deadline(timeoutMs), ready);
  // Data or a hang-up wins over an interrupt that came with it; otherwise a wake-up can only mean
  // an interrupt, and no wake-up the time-out.
  if (!toFirmware_.empty() || hungUp_) return 1;
  return woke ? -EINTR : 0;
}

void SimTqhc::devInterrupt() {
  std::lock_guard<std::mutex> g(lock_);
  // A counter instead of a flag: one step ends every wait in progress, and no waiter has to reset
  // it for the others.
  ++interrupts_;
  changed_.notify_all();
}

SimTqhc& sim_tqhc_instance() {
  static SimTqhc* instance = new SimTqhc;
  return *instance;
}
