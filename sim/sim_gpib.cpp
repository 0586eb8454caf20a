/*
 * Connects the firmware's device calls with a controller on the model's bus, both going through
 * the loaded gpib module. Controller calls queue on controllerLock_ so that one bus operation runs
 * at a time; lock_ guards the byte counts, the open file and the read log. What one side sends
 * raises a count that the other side's reads lower, and each change wakes the waiting calls. Where
 * both locks are needed, controllerLock_ is taken first, and lock_ is released before a blocking
 * bus or module call so the other side can progress.
 */
#include "sim/sim_gpib.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "sim/kstandin/kstandin.h"
#include "sim/kstandin/kstandin_gpib.h"
#include "sim/sim_kernel.h"
#include "sim/sim_module_call.h"
#include "sim/socmodel/socmodel_nat9914.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the controller waits for the device to release a clear.
constexpr int kClearMs = 5000;
// A drain read ends this long after the device's buffer ran dry.
constexpr uint64_t kDrainNs = 1000000;

// Installed instances: the module stays loaded while one is.
std::mutex g_installLock;
int g_installs = 0;

// Negative times become 0. The widening comes before the multiplication because 5000 ms is already
// 5000000000 ns, more than 32 bits hold.
uint64_t toNs(int ms) { return static_cast<uint64_t>(std::max(ms, 0)) * 1000000u; }

}  // namespace

SimGpib::~SimGpib() { uninstall(); }

// g_installLock is released before the registration, since a failed add calls uninstall(), which
// takes the same non-recursive mutex. That call also gives back the module count taken here.
int SimGpib::install(const char* logical) {
  {
    std::lock_guard<std::mutex> g(g_installLock);
    if (installed_) return -EEXIST;
    if (int r = sim_kernel_load("gpib")) return r;
    ++g_installs;
    installed_ = true;
  }
  int r = registration_.add(logical, sim_chardev_opsOf<SimGpib>(), this);
  if (r < 0) uninstall();
  return r;
}

// Can be called repeatedly, or after a failed install: the file is taken out of fd_ under the
// lock, and installed_ keeps the count from dropping twice. The file is closed before the last
// instance unloads its module.
void SimGpib::uninstall() {
  registration_.remove();
  int fd;
  {
    std::lock_guard<std::mutex> g(lock_);
    fd = fd_;
    fd_ = -1;
  }
  // At exit the module may be gone already (sim_kernel unloads at exit).
  if (fd >= 0 && sim_kernel_loaded("gpib")) kstandin_chr_close(fd);
  std::lock_guard<std::mutex> g(g_installLock);
  if (!installed_) return;
  installed_ = false;
  if (--g_installs == 0) sim_kernel_unload("gpib");
}

// ---- controller side ----

void SimGpib::connect() {
  std::lock_guard<std::mutex> g(lock_);
  connected_ = true;
}

void SimGpib::disconnect() {
  std::lock_guard<std::mutex> h(controllerLock_);
  {
    std::lock_guard<std::mutex> g(lock_);
    // Cleared before the drain, so that firmware writes starting from now on are dropped in
    // devWrite and do not refill the buffer being emptied.
    connected_ = false;
    changed_.notify_all();
  }
  // The answer the device still holds goes nowhere: read it off the bus
  // until the device has nothing left (a message at a time, END ends each).
  std::string sink(SOC_GPIB_MAX_TRANSFER, '\0');
  // The loop ends at the first read that yields nothing; the bound of 64 reads keeps it finite if
  // the device goes on answering.
  for (int i = 0; i < 64; ++i)
    if (kstandin_gpib_read(SIM_GPIB_ADDRESS, sink.data(), sink.size(), nullptr, kDrainNs) <= 0) break;
  std::lock_guard<std::mutex> g(lock_);
  answer_ = 0;
  changed_.notify_all();
}

// Splits the bytes into pieces of at most SOC_GPIB_MAX_TRANSFER under one deadline and passes END
// with the final piece only: one byte more than the maximum makes two pieces, the first without
// END. Empty input returns true without a bus operation.
bool SimGpib::send(std::string_view bytes, bool end, int timeoutMs) {
  const auto deadline = sim_chardev_deadline(timeoutMs);
  std::lock_guard<std::mutex> h(controllerLock_);
  size_t sent = 0;
  while (sent < bytes.size()) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!connected_) return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    const size_t n = std::min<size_t>(bytes.size() - sent, SOC_GPIB_MAX_TRANSFER);
    const bool last = sent + n == bytes.size();
    long r = kstandin_gpib_send(SIM_GPIB_ADDRESS, bytes.data() + sent, n, end && last ? 1 : 0,
                                toNs(static_cast<int>(left)));
    // Counted before the check for a short transfer, because the bytes of a partly sent piece have
    // reached the device even when the call then fails.
    if (r > 0) {
      std::lock_guard<std::mutex> g(lock_);
      received_ += r;
      changed_.notify_all();
    }
    if (r != static_cast<long>(n)) return false;
    sent += n;
  }
  return true;
}

std::optional<SimGpibRead> SimGpib::read(size_t max, int timeoutMs) {
  std::lock_guard<std::mutex> h(controllerLock_);
  return readLocked(max, timeoutMs);
}

std::optional<SimGpibRead> SimGpib::readLocked(size_t max, int timeoutMs) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!connected_ || max == 0) return std::nullopt;
  }
  SimGpibRead r{std::string(std::min<size_t>(max, SOC_GPIB_MAX_TRANSFER), '\0'), false};
  int end = 0;
  long n = kstandin_gpib_read(SIM_GPIB_ADDRESS, r.bytes.data(), r.bytes.size(), &end, toNs(timeoutMs));
  if (n <= 0) return std::nullopt;
  r.bytes.resize(static_cast<size_t>(n));
  r.end = end != 0;
  std::lock_guard<std::mutex> g(lock_);
  // Can go below zero for a moment: if the controller reads 10 bytes before devWrite has counted
  // them, this gives -10 and the later addition brings it back to 0.
  answer_ -= n;
  changed_.notify_all();
  return r;
}

// The time-out covers the whole message, and bytes already read are discarded when it runs out.
// controllerLock_ is held throughout so no other read can take a part, which is why the loop calls
// readLocked and not read.
std::optional<std::string> SimGpib::readMessage(int timeoutMs) {
  auto deadline = sim_chardev_deadline(timeoutMs);
  std::lock_guard<std::mutex> h(controllerLock_);
  std::string message;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return std::nullopt;
    std::optional<SimGpibRead> r = readLocked(SOC_GPIB_MAX_TRANSFER, static_cast<int>(left));
    if (!r) return std::nullopt;
    message += r->bytes;
    if (r->end) return message;
  }
}

void SimGpib::clear() {
  std::lock_guard<std::mutex> h(controllerLock_);
  kstandin_gpib_clear(static_cast<int>(SIM_GPIB_ADDRESS), toNs(kClearMs));
  std::lock_guard<std::mutex> g(lock_);
  answer_ = 0;
  changed_.notify_all();
}

// ---- faults and log ----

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
  return fd_ >= 0;
}

size_t SimGpib::pendingAnswer() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<size_t>(std::max<int64_t>(answer_, 0));
}

bool SimGpib::waitAnswer(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_until(g, sim_chardev_deadline(timeoutMs), [&] { return answer_ >= static_cast<int64_t>(n); });
}

bool SimGpib::waitReaderIdle(int timeoutMs) {
  return sim_module_wait_asleep(lock_, readerThreads_, sim_chardev_deadline(timeoutMs), [&] { return received_ <= 0; });
}

bool SimGpib::waitWriterBlocked(int timeoutMs) {
  return sim_module_wait_asleep(lock_, writerThreads_, sim_chardev_deadline(timeoutMs),
                                [&] { return answer_ >= static_cast<int64_t>(SIM_GPIB_SEND_BUFFER); });
}

// ---- device operations: the module's character device ----

int SimGpib::devOpen(int oflags) {
  // Held across the module's open, so two simultaneous opens cannot both find fd_ free.
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ >= 0) return -EBUSY;
  int major = kstandin_chr_major("gpib");
  if (major < 0) return major;
  int fd = kstandin_chr_open(static_cast<unsigned>(major), 0, oflags);
  if (fd < 0) return fd;
  fd_ = fd;
  received_ = 0;  // the module empties its receive buffer
  return 0;
}

int SimGpib::devClose() {
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Taking the file out under the lock lets one caller close it; a repeated close finds -1 and
    // returns 0.
    std::swap(fd, fd_);
  }
  return fd >= 0 ? kstandin_chr_close(fd) : 0;
}

ssize_t SimGpib::devRead(void* buf, size_t count) {
  int fd;
  unsigned start;
  size_t entry;
  {
    std::lock_guard<std::mutex> g(lock_);
    ++readCalls_;
    entry = reads_.size();
    // Logged with result 0 before the call, so a read that is still blocked shows in the log. Once
    // the log is full, entry equals its size and the later result is not stored.
    if (entry < SIM_CHARDEV_LOG_LIMIT) reads_.push_back({static_cast<uint32_t>(count), 0});
    if (int e = readFault_.take()) {
      if (entry < reads_.size()) reads_[entry].result = e;
      return e;
    }
    fd = fd_;
    start = interrupts_;
  }
  const ssize_t r = sim_module_call(lock_, changed_, callers_, readerThreads_, readFault_, interrupts_, start,
                         [&] { return kstandin_chr_read(fd, buf, count); });
  std::lock_guard<std::mutex> g(lock_);
  // The result may carry GPIB_FLAG_END: 5 bytes with END come back as 0x20000005, and the mask
  // leaves 5 for the count.
  if (r > 0) received_ -= static_cast<int64_t>(static_cast<size_t>(r) & GPIB_COUNT_MASK);
  if (entry < reads_.size()) reads_[entry].result = r;
  changed_.notify_all();
  return r;
}

ssize_t SimGpib::devWrite(const void* buf, size_t count) {
  int fd;
  unsigned start;
  const size_t asked = count & GPIB_COUNT_MASK;
  size_t pass = count;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (int e = writeFault_.take()) return e;
    // A limited write takes part of the answer, and more follows.
    if (writeLimit_ > 0 && asked > writeLimit_) pass = writeLimit_ | GPIB_FLAG_MORE;
    // Nobody on the bus: the answer goes nowhere.
    if (!connected_) return static_cast<ssize_t>(std::min(pass & GPIB_COUNT_MASK, SIM_GPIB_SEND_BUFFER));
    fd = fd_;
    start = interrupts_;
  }
  const ssize_t r = sim_module_call(lock_, changed_, callers_, writerThreads_, writeFault_, interrupts_, start,
                         [&] { return kstandin_chr_write(fd, buf, pass); });
  std::lock_guard<std::mutex> g(lock_);
  if (r > 0) answer_ += r;
  changed_.notify_all();
  return r;
}

// Returns 1 for received bytes, -EINTR for an interrupt raised after entry, and 0 on time-out;
// bytes win when both happen. A negative time-out waits without limit.
int SimGpib::devPoll(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  unsigned interrupts = interrupts_;
  auto ready = [&] { return received_ > 0 || interrupts_ != interrupts; };
  bool ok = timeoutMs < 0 ? (changed_.wait(g, ready), true) : changed_.wait_until(g, sim_chardev_deadline(timeoutMs), ready);
  if (received_ > 0) return 1;
  return ok ? -EINTR : 0;
}

SimGpib& sim_gpib_instance() {
  static SimGpib* instance = new SimGpib;
  return *instance;
}

int SimGpib::devIoctl(unsigned int request, uintptr_t arg) {
  int fd;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Copied so the ioctl runs without lock_: a wait-clear request can block, and the other calls
    // must go on meanwhile.
    fd = fd_;
  }
  return ioctlCall(fd, request, arg);
}
