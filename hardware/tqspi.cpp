/*
 * Carries SPI transfers, pin reads and timed output to the device behind tqkono. A send is offered
 * to the capture list first, then to a registered replacement function, and only then to the
 * device; a receive skips the capture step. Device transfers and list replays go through acquire
 * and release, which combine a global refusal flag, one mutex and an optional long hold by a
 * single thread. Capture keeps its state in file-level variables: start points them at the
 * caller's buffer, tqspi_doCapture appends entries, and a break or an explicit tqspi_sendCapture
 * after the stop replays them. tqspiOpen has to come first, since it clears the replacements and
 * the slave names.
 */
#include "hardware/tqspi.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "platform/rtdm.h"

int32_t tqkono = -1;

namespace {

// Created once and never destroyed: a close at exit must not pull the mutex
// from under a thread that holds it. Error-checking, so that an unlock by a
// thread that does not hold it is refused instead of undefined.
pthread_mutex_t spiMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

std::atomic<int32_t> spiLock{0};
// Set while a thread keeps the mutex for a series; acquire then tries the mutex instead of waiting
// for it, so other threads are refused rather than blocked.
std::atomic<int32_t> spiLockedByThread{0};
std::atomic<pthread_t> spiMutexLockThread{};
std::atomic<int32_t> spiMutexBypass{0};
std::atomic<int32_t> spiMutexLockFailed{0};
std::atomic<TqspiSendFunction> tqspiSend_alt{nullptr};
std::atomic<TqspiRecvFunction> tqspiRecv_alt{nullptr};

// Capture state; written only by the thread that owns a capture.
uint8_t* tqspiCaptureBuffer = nullptr;
uint32_t tqspiCaptureSize = 0;
uint32_t tqspiCaptureUsage = 0;
int32_t tqspiCaptureConf = 0;
// Number of nested starts. It is above zero with a null buffer while a break is in force, and that
// pair tells tqspi_resumeCapture to restore the buffer.
uint32_t tqspiCaptureDepth = 0;
uint32_t tqspiCaptureBreakDepth = 0;
uint8_t* tqspiCaptureBreakBuffer = nullptr;
// Largest list size seen since it was last read. All ones marks an overflow and stays until the
// read, because no later size exceeds it.
uint32_t tqspiCaptureSizeMax = 0;

struct SlaveEntry {
  uint32_t address;
  char name[32];
};
constexpr uint32_t kFreeSlave = 0xFFFFFFFF;
SlaveEntry tqspi_slave_list[32];

// Marks every entry free before tqspiOpen has run: 0xFF in each byte makes the address equal
// kFreeSlave. Zeroed entries would instead look like registered slaves at address 0.
struct SlaveListInit {
  SlaveListInit() { std::memset(tqspi_slave_list, 0xFF, sizeof tqspi_slave_list); }
} slaveListInit;

bool deviceOpen() { return tqkono >= 0; }

// Steps shared by every transfer path: the lock flag, then the mutex.
// Answers 1 when this call holds the mutex, 0 when it may go on without it,
// -1 when refused (message printed).
int acquire(const char* lockedMessage, const char* busyMessage) {
  if (spiLock.load()) {
    printd("%s\n", lockedMessage);
    return -1;
  }
  // The thread that already holds the mutex also gets an error here, EBUSY from the try or EDEADLK
  // from the error-checking lock. The thread comparison below therefore decides whether it may go
  // on.
  int r = spiLockedByThread.load() ? pthread_mutex_trylock(&spiMutex) : pthread_mutex_lock(&spiMutex);
  if (r == 0) return 1;
  if (spiMutexBypass.load()) return 0;
  if (pthread_equal(pthread_self(), spiMutexLockThread.load())) return 0;
  printd("%s\n", busyMessage);
  spiMutexLockFailed = 1;
  return -1;
}

// Unlocks only what the matching acquire locked. With 0 the mutex belongs to a longer hold, and
// unlocking it here would end that hold in the middle of its series.
void release(int held) {
  if (held == 1) pthread_mutex_unlock(&spiMutex);
}

// One request with the layer's single retry; the second answer is final.
int requestWithRetry(unsigned request, void* record, const char* retryMessage) {
  int r = rt_dev_ioctl(tqkono, static_cast<int>(request), record);
  if (r != 0) {
    printd("%s\n", retryMessage);
    r = rt_dev_ioctl(tqkono, static_cast<int>(request), record);
  }
  return r;
}

// Copies bytes because the caller's capture buffer need not be aligned for a 32-bit access.
void writeWord(uint8_t* at, int32_t value) { std::memcpy(at, &value, sizeof value); }

int32_t readWord(const uint8_t* at) {
  int32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void updateHighWaterMark() {
  if (tqspiCaptureUsage > tqspiCaptureSize)
    tqspiCaptureSizeMax = 0xFFFFFFFF;
  else if (tqspiCaptureUsage + 12 > tqspiCaptureSizeMax)
    tqspiCaptureSizeMax = tqspiCaptureUsage + 12;
}

}  // namespace

// Resets the lock modes and replacement functions before opening, so settings from an earlier
// session do not carry over. The names are wiped even when the open fails, so slaves must be
// registered after this call.
int tqspiOpen() {
  spiMutexBypass = 0;
  tqspiRecv_alt = nullptr;
  spiLockedByThread = 0;
  tqspiSend_alt = nullptr;
  int fd = rt_dev_open("tqko", O_RDWR);
  // A failed open answers a negative errno: "not open" stays -1, and a
  // descriptor this process already holds is kept (the device is exclusive).
  if (fd >= 0) tqkono = fd;
  int locked = fd >= 0 ? flock(fd, LOCK_EX | LOCK_NB) : -1;
  std::memset(tqspi_slave_list, 0xFF, sizeof tqspi_slave_list);
  if (fd < 0) {
    printd("tqspiOpen(): could not open the SPI/GPIO kernel module device node\n");
    return -1;
  }
  if (locked != 0) {
    printd("tqspiOpen(): could not get exclusive access to the SPI/GPIO kernel module,\n");
    printd("terminate all processes accessing SPI/GPIO\n");
    return -1;
  }
  tqspiSetBitrateDivider(40);
  return 0;
}

int tqspiClose() {
  if (tqkono >= 0) rt_dev_close(tqkono);
  tqkono = -1;
  return 0;
}

// With conf 1 an answer of 0 may only mean that the data was queued; a device failure then shows
// up when the list is replayed. With any other conf the send is both queued and performed here.
int tqspiSend(uint32_t address, uint32_t length, uint32_t flags, const void* data) {
  int captured = tqspi_doCapture(static_cast<int32_t>(address), static_cast<int32_t>(length),
                                 static_cast<int32_t>(flags), data);
  if (captured < 0) return -1;
  if (captured > 0) return 0;
  if (TqspiSendFunction alt = tqspiSend_alt.load()) return alt(address, length, flags, data);
  int held = acquire("tqspiSend(): Error: SPI is locked!", "tqspiSend() error: SPI mutex is locked by another thread");
  if (held < 0) return -1;
  if (!data || !deviceOpen()) {
    release(held);
    return -1;
  }
  TqkoSpiTransfer t{address, static_cast<int32_t>(length), flags, 0, const_cast<void*>(data)};
  int r = requestWithRetry(TQKO_IOC_SPI1SEND_C, &t,
                           "tqspiSend() error: Data could not be transferred from/to kernel space, retrying...");
  release(held);
  return r == 0 ? 0 : -1;
}

// Receives are never queued and do not flush the list. With conf 1, a read that depends on earlier
// sends needs tqspi_breakCapture first, or it reaches the chip before them.
int tqspiRecv(uint32_t address, uint32_t board, uint32_t length, uint32_t flags, void* buffer) {
  if (TqspiRecvFunction alt = tqspiRecv_alt.load()) return alt(address, board, length, flags, buffer);
  if (length > TQKO_RECV_MAX) {
    // The device would refuse it; do not ask.
    printd("tqspiRecv() error: %u bytes exceed the receive limit of %d\n", length, TQKO_RECV_MAX);
    return -1;
  }
  int held = acquire("tqspiRecv(): Error: SPI is locked!", "tqspiRecv() error: SPI mutex is locked by another thread");
  if (held < 0) return -1;
  if (!buffer || !deviceOpen()) {
    release(held);
    return -1;
  }
  TqkoSpiTransfer t{address, static_cast<int32_t>(length), flags, board, buffer};
  int r = requestWithRetry(TQKO_IOC_SPI1RECV_C, &t,
                           "tqspiRecv() error: Data could not be transferred from/to kernel space, retrying...");
  release(held);
  return r == 0 ? 0 : -1;
}

int tqspiModule0Recv(uint32_t length, void* buffer) {
  if (length > TQKO_RECV_MAX) {
    printd("tqspiModule0Recv() error: %u bytes exceed the receive limit of %d\n", length, TQKO_RECV_MAX);
    return -1;
  }
  // The module shares its receive buffer between both buses: serialise with
  // every other transfer.
  int held = acquire("tqspiModule0Recv(): Error: SPI is locked!",
                     "tqspiModule0Recv() error: SPI mutex is locked by another thread");
  if (held < 0) return -1;
  if (!buffer || !deviceOpen()) {
    release(held);
    return -1;
  }
  TqkoSpiTransfer t{0, static_cast<int32_t>(length), 0, 0, buffer};
  int r = rt_dev_ioctl(tqkono, TQKO_IOC_SPI0RECV_C, &t);
  release(held);
  return r;
}

// Takes the first free entry. Duplicates are not merged, so the earliest name of an address is the
// one found, and a call on a full list changes nothing.
void tqspi_addSlave(uint32_t address, const char* name) {
  for (SlaveEntry& e : tqspi_slave_list) {
    if (e.address == kFreeSlave) {
      e.address = address;
      std::snprintf(e.name, sizeof e.name, "%s", name ? name : "");
      return;
    }
  }
}

const char* tqspi_getSlaveName(uint32_t address) {
  // A free entry's name is not text: never answer one.
  if (address == kFreeSlave) return "(unknown)";
  for (const SlaveEntry& e : tqspi_slave_list)
    if (e.address == address) return e.name;
  return "(unknown)";
}

int tqspiSetBitrateDivider(uint32_t divider) {
  if (!deviceOpen()) return -1;
  printd("tqspiSetBitrateDivider( %d )\n", static_cast<int>(divider));
  // Limits the divider to 1..255: 0 becomes 1, 40 stays 40 and 300 becomes 255.
  uint32_t v = divider == 0 ? 1 : divider >= 255 ? 255 : divider;
  rt_dev_ioctl(tqkono, TQKO_IOC_SPI1_BITRATE, static_cast<uintptr_t>(v));
  return 0;
}

int tqspiSetChipSelectDelay(uint32_t delay) {
  if (!deviceOpen()) return -1;
  printd("tqspiSetChipSelectDelay( %d )\n", static_cast<int>(delay));
  uint32_t v = delay >= 255 ? 255 : delay;
  rt_dev_ioctl(tqkono, TQKO_IOC_SPI1_CSDELAY, static_cast<uintptr_t>(v));
  return 0;
}

int tqspiReadPinState(uint32_t request) {
  if (!deviceOpen()) return -1;
  // Starts at -1 so that a level the device did not write cannot pass for a real 0 or 1.
  int32_t level = -1;
  int r = rt_dev_ioctl(tqkono, static_cast<int>(request), &level);
  return r == 0 ? level : -1;
}

int tqspiSelectChip(uint32_t address) {
  rt_dev_ioctl(tqkono, TQKO_IOC_SPI1SELECT, static_cast<uintptr_t>(address));
  return 0;
}

int tqspiDeselectChip() {
  rt_dev_ioctl(tqkono, TQKO_IOC_SPI1DESELECT, uintptr_t{0});
  return 0;
}

void tqspiLock() { spiLock = 1; }
void tqspiUnlock() { spiLock = 0; }

// The flag and the owner are set before the lock is taken, so new transfers from other threads
// stop queuing for the mutex while this call waits. Holds do not nest: a second call by the holder
// answers EDEADLK, and the first unlock ends the hold.
int tqspiLockForThread() {
  spiLockedByThread = 1;
  spiMutexLockThread = pthread_self();
  return pthread_mutex_lock(&spiMutex);
}

void tqspiUnlockForThread() {
  spiLockedByThread = 0;
  pthread_mutex_unlock(&spiMutex);
}

void tqspiPauseLockForThread() { spiMutexBypass = 1; }
void tqspiResumeLockForThread() { spiMutexBypass = 0; }

// Reads and clears in one atomic step, so a refusal reported by another thread in between is not
// lost.
int tqspiMutexLockFailed() { return spiMutexLockFailed.exchange(0); }

// Probes by taking the mutex and giving it back at once. The answer describes that moment only;
// another thread may take the mutex before the caller's transfer.
int tqspiAccessibleByThread() {
  if (spiLock.load()) return 0;
  if (pthread_mutex_trylock(&spiMutex) == 0) {
    pthread_mutex_unlock(&spiMutex);
    return 1;
  }
  if (spiMutexBypass.load()) return 1;
  return pthread_equal(pthread_self(), spiMutexLockThread.load()) ? 1 : 0;
}

// A replacement is called before acquire, so neither the lock flag nor the mutex applies to it,
// and it must do any serialising itself. An active capture still sees each send first.
void tqspiRegisterSendFunction(TqspiSendFunction function) {
  printd("tqspiRegisterSendFunction()\n");
  std::fflush(stdout);
  tqspiSend_alt = function;
}

void tqspiRegisterRecvFunction(TqspiRecvFunction function) {
  printd("tqspiRegisterRecvFunction()\n");
  std::fflush(stdout);
  tqspiRecv_alt = function;
}

int tqspi_startCapture(void* buffer, uint32_t capacity, int32_t conf) {
  if (tqspiCaptureBreakDepth > 0) {
    printd("tqspi_startCapture() error: can't start capture while in break mode\n");
    return 0;
  }
  // A nested start only counts: its buffer, capacity and conf are ignored, and entries keep going
  // to the outermost list.
  if (tqspiCaptureDepth > 0) {
    ++tqspiCaptureDepth;
    return 0;
  }
  // The end code is written into the buffer at once: it must hold a word.
  if (!buffer || capacity < 4) return SCPI_ERROR_EXECUTION;
  tqspiCaptureBuffer = static_cast<uint8_t*>(buffer);
  tqspiCaptureSize = capacity;
  tqspiCaptureConf = conf;
  tqspiCaptureUsage = 0;
  tqspiCaptureDepth = 1;
  writeWord(tqspiCaptureBuffer, TQKO_CAPTURE_END);
  return 0;
}

int tqspi_doCapture(int32_t code, int32_t length, int32_t argument, const void* data) {
  // The buffer is null both without a capture and during a break, so the caller performs the
  // operation itself. This also ends the recursion when tqspiSend is called from the oversize
  // branch below.
  if (!tqspiCaptureBuffer) return 0;
  // Entry size: 12 header bytes plus the data rounded up to a word.
  int64_t e = length >= 0 ? ((int64_t{length} + 15) & ~int64_t{3}) : -1;
  // Besides the entry, 12 bytes are kept free for the end. A 4-byte send takes 16 bytes, so in a
  // 64-byte list the third needs 32 + 12 + 16 = 60 and fits, while the fourth needs 76 and forces
  // a flush.
  if (e < 0 || int64_t{tqspiCaptureUsage} + 12 + e > int64_t{tqspiCaptureSize}) {
    if (e < 0 || int64_t{tqspiCaptureSize} < e + 12) {
      // Can never fit: flush what is queued so that order is kept, then
      // perform this one now.
      tqspi_breakCapture();
      int r = 0;
      bool isSend = code >= 0 && code < TQKO_CAPTURE_END;
      if (isSend)
        r = tqspiSend(static_cast<uint32_t>(code), static_cast<uint32_t>(length), static_cast<uint32_t>(argument),
                      data);
      tqspi_resumeCapture();
      if (!isSend) return 0;  // the caller performs it
      return r == 0 ? 1 : -1;
    }
    // The entry fits an empty list: replay what is queued, then start again at offset 0 in the
    // same buffer.
    tqspi_breakCapture();
    tqspi_resumeCapture();
  }
  uint8_t* at = tqspiCaptureBuffer + tqspiCaptureUsage;
  writeWord(at, code);
  writeWord(at + 4, length);
  writeWord(at + 8, argument);
  if (length > 0 && data) std::memcpy(at + 12, data, static_cast<size_t>(length));
  // Clears the 0 to 3 padding bytes. For length 5, e is 20, so 3 bytes after the data are zeroed.
  std::memset(at + 12 + length, 0, static_cast<size_t>(e - 12 - length));
  // The list is closed after each entry and can be replayed at any point; the next entry
  // overwrites this end code.
  writeWord(at + e, TQKO_CAPTURE_END);
  tqspiCaptureUsage += static_cast<uint32_t>(e);
  return tqspiCaptureConf == 1 ? 1 : 0;
}

int tqspi_breakCapture() {
  if (tqspiCaptureBreakDepth > 0) {
    ++tqspiCaptureBreakDepth;
    return 0;
  }
  tqspiCaptureBreakDepth = 1;
  if (tqspiCaptureDepth == 0) return 0;
  bool overflow = tqspiCaptureUsage > tqspiCaptureSize;
  updateHighWaterMark();
  tqspiCaptureBreakBuffer = tqspiCaptureBuffer;
  uint32_t depth = tqspiCaptureDepth;
  // tqspi_sendCapture does nothing while the depth is above zero, so the depth is taken to 0 for
  // the replay and put back afterwards.
  tqspiCaptureDepth = 0;
  tqspiCaptureBuffer = nullptr;
  tqspi_sendCapture(tqspiCaptureBreakBuffer);
  tqspiCaptureDepth = depth;
  return overflow ? SCPI_ERROR_TOO_MUCH_DATA : 0;
}

int tqspi_resumeCapture() {
  if (tqspiCaptureBreakDepth == 0) {
    printd("tqspi_resumeCapture() error: resume exceeds break\n");
    return SCPI_ERROR_EXECUTION;
  }
  if (tqspiCaptureBreakDepth > 1) {
    --tqspiCaptureBreakDepth;
    return 0;
  }
  tqspiCaptureBreakDepth = 0;
  if (tqspiCaptureDepth > 0) {
    tqspiCaptureBuffer = tqspiCaptureBreakBuffer;
    // Only the offset needs resetting, since the replay during the break has already put the end
    // code in the first word.
    tqspiCaptureUsage = 0;
  }
  return 0;
}

int tqspi_stopCapture() {
  // During a break with no capture, tqspi_startCapture answers 0 without counting, so the matching
  // stop answers 0 too.
  if (tqspiCaptureBreakDepth > 0) {
    if (tqspiCaptureDepth > 0) {
      printd("tqspi_stopCapture() error: can't stop capture while in break mode\n");
      return SCPI_ERROR_EXECUTION;
    }
    return 0;
  }
  if (tqspiCaptureDepth == 0) {
    printd("tqspi_stopCapture() error: stop exceeds start\n");
    return SCPI_ERROR_EXECUTION;
  }
  if (tqspiCaptureDepth > 1) {
    --tqspiCaptureDepth;
    return 0;
  }
  // Ends the outermost capture without sending. The closed list stays in the caller's buffer for
  // tqspi_sendCapture, and the usage is kept for tqspi_getCaptureSize.
  tqspiCaptureDepth = 0;
  tqspiCaptureBuffer = nullptr;
  bool overflow = tqspiCaptureUsage > tqspiCaptureSize;
  updateHighWaterMark();
  return overflow ? SCPI_ERROR_TOO_MUCH_DATA : 0;
}

int tqspi_sendCapture(void* list) {
  if (tqspiCaptureDepth > 0) return 0;
  if (!list) return -1;
  auto* p = static_cast<uint8_t*>(list);
  if (readWord(p) == TQKO_CAPTURE_END) return 0;
  int result = -1;
  int held = acquire("tqspi_sendCapture() error: SPI is locked!",
                     "tqspi_sendCapture() error: SPI mutex is locked by another thread");
  if (held >= 0) {
    if (deviceOpen()) {
      int r = requestWithRetry(
          TQKO_IOC_SENDCAPTURE, p,
          "tqspi_sendCapture() error: Data could not be transferred from/to kernel space, retrying...");
      result = r == 0 ? 0 : -1;
    }
    release(held);
  }
  // Empties the list after a refusal or failure as well, so its entries are dropped and not
  // replayed later.
  writeWord(p, TQKO_CAPTURE_END);
  return result;
}

uint32_t tqspi_getCaptureSize() {
  return tqspiCaptureUsage > tqspiCaptureSize ? 0xFFFFFFFF : tqspiCaptureUsage + 12;
}

uint32_t tqspi_getMaximumCaptureSize() {
  uint32_t v = tqspiCaptureSizeMax;
  tqspiCaptureSizeMax = 0;
  return v;
}

// The timer requests from here on go straight to the device, without the SPI mutex, the lock flag
// or the capture list.
int tqspi_spiTimerInit() {
  return rt_dev_ioctl(tqkono, TQKO_IOC_TIMER_INIT, uintptr_t{0}) ? SCPI_ERROR_EXECUTION : 0;
}

int tqspi_spiTimerRelease() {
  return rt_dev_ioctl(tqkono, TQKO_IOC_TIMER_RELEASE, uintptr_t{0}) ? SCPI_ERROR_EXECUTION : 0;
}

int tqspi_spiTimerFreemem() {
  return rt_dev_ioctl(tqkono, TQKO_IOC_TIMER_FREEMEM, uintptr_t{0}) ? SCPI_ERROR_EXECUTION : 0;
}

int tqspi_spiTimerAllocmem(uint32_t size) {
  uint32_t words[3] = {size, 0, 0};
  return rt_dev_ioctl(tqkono, TQKO_IOC_TIMER_ALLOCMEM, words) ? SCPI_ERROR_EXECUTION : 0;
}

int tqspi_spiTimerWritemem(uint32_t count, uint32_t index, uint16_t* samples) {
  TqkoTimerWriteRecord r{count, index, samples};
  return rt_dev_ioctl(tqkono, TQKO_IOC_TIMER_WRITEMEM, &r) ? SCPI_ERROR_EXECUTION : 0;
}

int tqspi_spiTimerStart(uint32_t address, int32_t length, uint32_t flags, uint32_t spare, int32_t count,
                        int32_t period) {
  // The dummy peripheral of DMA mode.
  TqkoTimerStartRecord r{address, length, flags, 0, 0, spare, count, period, 78};
  rt_dev_ioctl(tqkono, TQKO_IOC_TIMER_START, &r);
  return 0;
}

int tqspi_spiTimerStop() {
  rt_dev_ioctl(tqkono, TQKO_IOC_TIMER_STOP, uintptr_t{0});
  return 0;
}

// An answer of 1 means the delay was queued to run in order with the captured sends, so callers
// must not treat every non-zero answer as an error.
int tqstuff_delay_us_spi(uint32_t microseconds) {
  int rc = tqspi_doCapture(TQKO_CAPTURE_DELAY, 0, static_cast<int32_t>(microseconds), nullptr);
  if (rc != 0) return rc;
  tqstuff_delay_us(microseconds);
  return 0;
}
