/*
 * Plays both ends of a USBTMC link in one process: the host methods run bulk and control transfers
 * on the virtual controller, while the dev methods pass the firmware's calls to the module's
 * character device, so the bytes travel through the module itself. Host transactions run one at a
 * time under hostLock_. lock_ guards the state both sides use and is released before bulk
 * transfers, reads and writes, which may wait; where both locks are needed, hostLock_ comes first.
 * install has to come before use, since it loads the module and configures the gadget.
 */
#include "sim/sim_usbtmc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/kstandin/kstandin.h"
#include "sim/kstandin/kstandin_usb.h"
#include "sim/sim_kernel.h"
#include "sim/sim_module_call.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kOut = 0x02;  // bulk OUT
constexpr unsigned kIn = 0x81;   // bulk IN
constexpr size_t kHeader = 12;
// Must equal the number of slots the module queues: devPoll and waitReaderIdle take a full count
// at the controller to mean that no received bytes are waiting.
constexpr unsigned kRxSlots = 16;  // the module's receive queue
// How long the host retries a NAKed packet (the firmware reads no more) and
// polls the clear's status.
constexpr int kHostRetryMs = 5000;

// Installed instances: the module stays loaded while one is.
std::mutex g_installLock;
// Counts the instances whose installed_ is set; guarded by g_installLock.
int g_installs = 0;

// Fills the 12-byte bulk header. The tag is followed by its complement, and the size is
// little-endian: 2048 becomes 00 08 00 00. Bytes not set here stay zero.
void header(uint8_t* h, uint8_t msgId, uint8_t tag, uint32_t size, uint8_t attributes) {
  std::memset(h, 0, kHeader);
  h[0] = msgId;
  h[1] = tag;
  h[2] = static_cast<uint8_t>(~tag);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  h[8] = attributes;
}

// Sends a whole transfer, retrying NAKed packets until the deadline.
bool bulkOut(const uint8_t* data, size_t n, Clock::time_point deadline) {
  size_t done = 0;
  while (done < n) {
    long r = kstandin_usb_bulk_out(kOut, data + done, n - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    // A NAK and a result of 0 both mean waiting a millisecond and trying the rest again. The
    // deadline is looked at only when nothing moved, so a transfer that makes progress is not cut
    // off.
    if (r != -EAGAIN && r != 0) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int usbtmcMajor() { return kstandin_chr_major("usbtmc"); }

}  // namespace

SimUsbtmc::~SimUsbtmc() { uninstall(); }

int SimUsbtmc::install(const char* logical) {
  {
    std::lock_guard<std::mutex> g(g_installLock);
    if (installed_) return -EEXIST;
    if (int r = sim_kernel_load("usbtmc")) return r;
    // The host enumerates the gadget it finds plugged in.
    if (g_installs == 0) kstandin_usb_control(0x00, 9, 1, 0, 0, nullptr, nullptr);  // SET_CONFIGURATION 1
    ++g_installs;
    installed_ = true;
  }
  int r = registration_.add(logical, sim_chardev_opsOf<SimUsbtmc>(), this);
  // Undoes the load and the count. This has to run after the block above has released
  // g_installLock, because uninstall takes that lock itself and it is not recursive.
  if (r < 0) uninstall();
  return r;
}

void SimUsbtmc::uninstall() {
  registration_.remove();
  int fd;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The descriptor is taken out under lock_ and closed after its release, so a later devClose
    // finds no open file and returns 0.
    fd = fd_;
    fd_ = -1;
    opens_ = 0;
  }
  // At exit the module may be gone already (sim_kernel unloads at exit).
  if (fd >= 0 && sim_kernel_loaded("usbtmc")) kstandin_chr_close(fd);
  std::lock_guard<std::mutex> g(g_installLock);
  // Makes a repeated call harmless, such as the destructor's after an explicit uninstall: the
  // count drops once per install.
  if (!installed_) return;
  installed_ = false;
  if (--g_installs == 0) sim_kernel_unload("usbtmc");
}

// ---- host side ----

void SimUsbtmc::connect() {
  std::lock_guard<std::mutex> h(hostLock_);
  std::lock_guard<std::mutex> g(lock_);
  if (plugged_) return;
  // The reset takes the gadget's configuration away, so SET_CONFIGURATION has to follow it before
  // the bulk endpoints work again.
  kstandin_usb_bus_reset();
  kstandin_usb_control(0x00, 9, 1, 0, 0, nullptr, nullptr);  // SET_CONFIGURATION 1
  plugged_ = true;
}

void SimUsbtmc::disconnect() {
  std::lock_guard<std::mutex> h(hostLock_);
  std::lock_guard<std::mutex> g(lock_);
  kstandin_usb_disconnect();
  plugged_ = false;
  // An answer still owed is lost with the cable; left set, the flag would make the next request
  // wait for it without asking.
  requestPending_ = false;
  changed_.notify_all();
}

bool SimUsbtmc::send(std::string_view payload) {
  std::lock_guard<std::mutex> h(hostLock_);
  uint8_t tag;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!plugged_) return false;
    if (payload.empty()) return true;  // a message of no bytes is not sent
    // Tags run from 1 to 255 and skip 0, which USBTMC does not allow: 254 gives 255, and 255 gives
    // 1.
    tag_ = static_cast<uint8_t>(tag_ % 255 + 1);
    tag = tag_;
  }
  // Rounds the transfer up to a multiple of 4 with zero bytes, while the header keeps the true
  // size: 5 payload bytes make 12 + 5 = 17, sent as 20.
  std::vector<uint8_t> bytes((kHeader + payload.size() + 3) & ~size_t{3}, 0);
  header(bytes.data(), 1, tag, static_cast<uint32_t>(payload.size()), 1);  // DEV_DEP_MSG_OUT, EOM
  std::memcpy(bytes.data() + kHeader, payload.data(), payload.size());
  return bulkOut(bytes.data(), bytes.size(), Clock::now() + std::chrono::milliseconds(kHostRetryMs));
}

std::optional<SimUsbtmcTransfer> SimUsbtmc::request(size_t maxSize, int timeoutMs) {
  std::lock_guard<std::mutex> h(hostLock_);
  return requestLocked(maxSize, timeoutMs);
}

std::optional<SimUsbtmcTransfer> SimUsbtmc::requestLocked(size_t maxSize, int timeoutMs) {
  const auto deadline = sim_chardev_deadline(timeoutMs);
  const size_t size = std::min(maxSize, SIM_USBTMC_IN_BUFFER);
  uint8_t tag;
  bool pending;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!plugged_) return std::nullopt;
    pending = requestPending_;
    // While an answer is owed, the tag stays that of the earlier request, and this call's maxSize
    // has no effect because no new header goes out.
    if (!pending) tag_ = static_cast<uint8_t>(tag_ % 255 + 1);
    tag = tag_;
  }
  // A request that timed out is still owed its answer: no second one.
  if (!pending) {
    uint8_t h[kHeader];
    header(h, 2, tag, static_cast<uint32_t>(size), 0);  // REQUEST_DEV_DEP_MSG_IN
    if (!bulkOut(h, kHeader, deadline)) return std::nullopt;
    std::lock_guard<std::mutex> g(lock_);
    requestPending_ = true;
  }
  std::vector<uint8_t> buf(kHeader + SIM_USBTMC_IN_BUFFER + 4);
  for (;;) {
    long n = kstandin_usb_bulk_in(kIn, buf.data(), buf.size());
    if (n >= static_cast<long>(kHeader)) {
      uint32_t got = 0;
      for (int i = 0; i < 4; ++i) got |= static_cast<uint32_t>(buf[4 + i]) << (8 * i);
      // Trusts neither length alone: the smaller one drops the padding and keeps the copy inside
      // what arrived. With 20 bytes received, a header size of 5 yields 5 bytes and one of 100
      // yields 8.
      got = std::min<uint32_t>(got, static_cast<uint32_t>(n - static_cast<long>(kHeader)));
      std::lock_guard<std::mutex> g(lock_);
      requestPending_ = false;
      return SimUsbtmcTransfer{std::string(reinterpret_cast<const char*>(buf.data() + kHeader), got),
                               (buf[8] & 1) != 0};
    }
    if (n != -EAGAIN && n != 0) return std::nullopt;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!plugged_) return std::nullopt;
    }
    // On time-out requestPending_ stays set, so the next call goes straight to reading the late
    // answer.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<std::string> SimUsbtmc::readMessage(int timeoutMs, std::vector<SimUsbtmcTransfer>* transfers,
                                                  size_t maxSize) {
  auto deadline = sim_chardev_deadline(timeoutMs);
  std::string message;
  for (;;) {
    // Each transfer gets only the time that is left, so timeoutMs bounds the whole message. On
    // failure the joined bytes are dropped, but the transfers already received remain in
    // *transfers.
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
  std::lock_guard<std::mutex> h(hostLock_);
  uint8_t status[2] = {0, 0};
  kstandin_usb_control(0xA1, 5, 0, 0, 1, status, nullptr);  // INITIATE_CLEAR
  // hostLock_ stays held during the polling, so other host calls wait until the clear is over, at
  // most about this long.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kHostRetryMs);
  // CHECK_CLEAR_STATUS until it is no longer pending (2).
  while (kstandin_usb_control(0xA1, 6, 0, 0, 2, status, nullptr) == 2 && status[0] == 2 &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kstandin_usb_control(0x02, 1, 0, kOut, 0, nullptr, nullptr);  // CLEAR_FEATURE(ENDPOINT_HALT)
  std::lock_guard<std::mutex> g(lock_);
  // The clear cancels an outstanding request, so the next one must send a new header with a new
  // tag.
  requestPending_ = false;
}

// ---- faults and log ----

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
  // Every receive slot back at the controller: nothing left to read.
  return sim_module_wait_asleep(lock_, readerThreads_, sim_chardev_deadline(timeoutMs),
                                [&] { return kstandin_usb_queued(kOut) == kRxSlots; });
}

bool SimUsbtmc::waitWriterBlocked(int timeoutMs) {
  return sim_module_wait_asleep(lock_, writerThreads_, sim_chardev_deadline(timeoutMs), [] { return true; });
}

// ---- device operations: the module's character device ----

int SimUsbtmc::devOpen(int oflags) {
  std::lock_guard<std::mutex> g(lock_);
  // All opens share one module file: the first one opens it with its flags, and later ones only
  // raise the count. A failed open leaves the count alone.
  if (fd_ < 0) {
    int major = usbtmcMajor();
    if (major < 0) return major;
    int fd = kstandin_chr_open(static_cast<unsigned>(major), 0, oflags);
    if (fd < 0) return fd;
    fd_ = fd;
  }
  ++opens_;
  return 0;
}

int SimUsbtmc::devClose() {
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Only the last close takes the descriptor, and the module's close then runs without lock_. A
    // close with nothing open returns 0.
    if (opens_ > 0 && --opens_ == 0) std::swap(fd, fd_);
  }
  return fd >= 0 ? kstandin_chr_close(fd) : 0;
}

ssize_t SimUsbtmc::devRead(void* buf, size_t count) {
  int fd;
  unsigned start;
  {
    std::lock_guard<std::mutex> g(lock_);
    ++readCalls_;
    // An injected fault answers before the module is called, so it consumes no received bytes; the
    // call is still counted.
    if (int e = readFault_.take()) return e;
    fd = fd_;
    start = interrupts_;
  }
  return sim_module_call(lock_, changed_, callers_, readerThreads_, readFault_, interrupts_, start,
                         [&] { return kstandin_chr_read(fd, buf, count); });
}

ssize_t SimUsbtmc::devWrite(const void* buf, size_t count) {
  const bool more = (count & USBTMC_FLAG_MORE) != 0;
  const size_t asked = count & USBTMC_COUNT_MASK;
  size_t entry;
  int fd;
  unsigned start;
  size_t pass = count;
  {
    std::lock_guard<std::mutex> g(lock_);
    // With a full log nothing is added and entry equals the size, so the checks below skip storing
    // a result.
    entry = writes_.size();
    if (entry < SIM_CHARDEV_LOG_LIMIT) writes_.push_back({static_cast<uint32_t>(asked), more, 0});
    if (int e = writeFault_.take()) {
      if (entry < writes_.size()) writes_[entry].result = e;
      return e;
    }
    // A limited write takes part of the answer, and more follows.
    if (writeLimit_ > 0 && asked > writeLimit_) pass = writeLimit_ | USBTMC_FLAG_MORE;
    fd = fd_;
    start = interrupts_;
  }
  const ssize_t r = sim_module_call(lock_, changed_, callers_, writerThreads_, writeFault_, interrupts_, start,
                         [&] { return kstandin_chr_write(fd, buf, pass); });
  std::lock_guard<std::mutex> g(lock_);
  if (entry < writes_.size()) writes_[entry].result = r;  // the log may have been emptied meanwhile
  return r;
}

int SimUsbtmc::devPoll(int timeoutMs) {
  // A negative time-out becomes 2^30 ms, about 12 days, in place of an endless wait.
  const auto deadline = sim_chardev_deadline(timeoutMs < 0 ? 1 << 30 : timeoutMs);
  unsigned start;
  {
    std::lock_guard<std::mutex> g(lock_);
    start = interrupts_;
  }
  for (;;) {
    // A receive slot kept by the module holds bytes to read.
    if (kstandin_usb_queued(kOut) < kRxSlots) return 1;
    {
      std::lock_guard<std::mutex> g(lock_);
      // Only interrupts that came after entry count. Data is looked at first and the deadline
      // last, so readable bytes win over both and a time-out of 0 still checks once.
      if (interrupts_ != start) return -EINTR;
    }
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

SimUsbtmc& sim_usbtmc_instance() {
  // Leaving the object on the heap keeps its destructor from running at exit, when other threads
  // may still be using the device.
  static SimUsbtmc* instance = new SimUsbtmc;
  return *instance;
}

int SimUsbtmc::devIoctl(unsigned int request, uintptr_t arg) {
  int fd;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Copied so that the ioctl runs without lock_: a request that waits would otherwise hold up
    // the other methods that need the lock.
    fd = fd_;
  }
  return ioctlCall(fd, request, arg);
}
