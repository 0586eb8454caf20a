/*
 * Runs the sampler's acquisitions on the exclusive ADC device: settings collect in one shared
 * record, go to the board register and to the driver as a control text, and samples come back
 * through real-time reads. An acquisition is configured, opened, read until the driver answers 0
 * or an error, and closed, the close fetching the driver's valid count. acquisitionLock serialises
 * the ways of sampling, while blockMode reserves the device between the separate calls of block
 * mode, when the lock is free. Streams split the work between a control thread that counts start
 * requests and a server thread that takes them. Stops and cancels do without the lock and reach a
 * blocked read through the atomic deviceHandle.
 */
#include "hardware/TQPN_AD.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "frame/scpi_errors.h"
#include "frame/tqdebug.h"
#include "frame/tqmem.h"
#include "frame/tqstop.h"
#include "kernel/tq_ssc_adcboard/tqssc_ioctl.h"
#include "platform/rtdm.h"
#include "platform/xenomai.h"

namespace {
alignas(SamplerRecord) unsigned char samplerStorage[sizeof(SamplerRecord)];
}  // namespace

// Value-initialised, so stages is null until the first TQPN_AD_init, which relies on that to
// allocate the stage buffers once. Placement new into static storage means no destructor runs at
// exit.
SamplerRecord& tqpn_ad_instance = *new (samplerStorage) SamplerRecord();

// Ascending order matters: both searches below depend on it, and the position of a ratio is the
// code written to the board. The table has no 4, which is why that divider is split between board
// and driver.
const uint32_t TQPN_AD_boardDividers[8] = {1, 2, 8, 16, 32, 64, 128, 256};

namespace {

constexpr int kRtShadowMode = T_JOINABLE;             // 0x400
// Used as a pair: set before a device read, cleared after it. T_WARNSW has Xenomai signal a thread
// that drops to secondary mode, so it must be off again before ordinary Linux calls such as
// printing.
constexpr int kRtReadMode = T_WARNSW | T_PRIMARY;     // 0x40200

void missingModule(const char* who) {
  printd("%s error: tq_ssc_adcboard kernel module is missing (not inserted)\n", who);
  printd("%s error: suggest uploading a firmware package to fix this\n", who);
}

int openDevice() { return rt_dev_open(TQSSC_DEVICE_NAME, O_RDWR); }

// The divider that really applies, worked out without changing the record: a stored 0 counts as 1,
// and two channels with divider 1 count as 2.
uint32_t effectiveDivider(const SamplerRecord* s) {
  uint32_t d = s->divider == 0 ? 1 : s->divider;
  if (s->channels == 2 && d < 2) d = 2;
  return d;
}

// Opens the device for an acquisition and sets the read time-out
// for `samples` per channel: the descriptor, or -200. Caller holds
// acquisitionLock and no other acquisition owns the device.
int32_t openAcquisition(SamplerRecord* s, uint32_t samples) {
  const int fd = openDevice();
  if (fd < 0) return SCPI_ERROR_EXECUTION;
  rt_dev_ioctl(fd, TQSSC_IOC_SET_READ_TIMEOUT, static_cast<uintptr_t>(TQPN_AD_readTimeoutUs(s, samples)));
  // Stored last, once the time-out is set: from here on the stop hook and TQPN_AD_cancel can reach
  // this acquisition.
  s->deviceHandle.store(fd);
  return fd;
}

// Valid-count request into the record, close, handle -1.
void closeAcquisition(SamplerRecord* s) {
  const int fd = s->deviceHandle.load();
  int32_t valid = 0;
  // Has to come before the close, as it needs the open descriptor. If the request fails,
  // validSamples keeps its earlier value.
  if (rt_dev_ioctl(fd, TQSSC_IOC_VALID_SAMPLES, &valid) == 0) s->validSamples = valid;
  rt_dev_close(fd);
  s->deviceHandle.store(-1);
}

// One read in primary mode (the calling thread made a real-time task first).
int32_t rtRead(int32_t fd, void* buffer, uint32_t count) {
  // Done for each read because the calling thread may not be a real-time task yet; the result is
  // ignored, so a thread that already is one simply goes on.
  rt_task_shadow(nullptr, nullptr, 0, kRtShadowMode);
  rt_task_set_mode(0, kRtReadMode, nullptr);
  // Rounds down to whole 32-bit words: 1002 becomes 1000, and anything below 4 becomes a read of 0
  // bytes.
  const ssize_t n = rt_dev_read(fd, buffer, count & ~3u);
  rt_task_set_mode(kRtReadMode, 0, nullptr);
  return static_cast<int32_t>(n);
}

int32_t clockRequest(SamplerRecord* s, unsigned request, const char* who) {
  std::lock_guard<std::mutex> acq(s->acquisitionLock);
  // Block mode already holds the exclusive device, so a second open would fail; the request goes
  // through the held descriptor instead.
  if (s->blockMode) return rt_dev_ioctl(s->deviceHandle.load(), static_cast<int>(request)) < 0 ? SCPI_ERROR_EXECUTION : 0;
  const int fd = openDevice();
  if (fd < 0) {
    if (request == TQSSC_IOC_RXCLOCK_ON)
      printd("%s: failed to open SSC AD device node! errno=%d\n", who, -fd);
    else
      missingModule(who);
    return SCPI_ERROR_EXECUTION;
  }
  rt_dev_ioctl(fd, static_cast<int>(request));
  rt_dev_close(fd);
  return 0;
}

}  // namespace

int32_t TQPN_AD_init(SamplerRecord* s) {
  {
    std::lock_guard<std::mutex> acq(s->acquisitionLock);
    s->samples = 1000;
    s->divider = 1;
    s->channels = 2;
    s->filter = 0;
    s->delay = 1;
    s->version = TQPN_AD_VERSION_1B;
    s->validSamples = 0;
    s->boardDivider = 1;
    s->driverDivider = 1;
    s->abortFlag.store(0);
    s->deviceHandle.store(-1);
    s->startPending.store(0);
    s->blockMode = false;
  }
  // Only a probe for the debug lines: a missing module does not make the initialisation fail, and
  // later acquisitions open the device again themselves.
  const int fd = openDevice();
  if (fd < 0)
    missingModule("TQPN_AD_init()");
  else
    rt_dev_close(fd);
  const uint8_t initial = TQPN_AD_BOARD_REGISTER_INITIAL;
  SRI_init(&s->boardRegister, TQPN_AD_BOARD_ADDRESS, 0, &initial, 1);
  // A stop request ends a capture blocked in the driver (only an open one:
  // the device is exclusive, a cancel must not take it from the run).
  tqstop_setCancelHook(
      [](void* context) {
        // Reads the atomic handle without acquisitionLock: the thread blocked in the driver holds
        // that lock for its whole acquisition, so waiting for it here would defeat the cancel.
        const int fd = static_cast<SamplerRecord*>(context)->deviceHandle.load();
        if (fd >= 0) rt_dev_ioctl(fd, TQSSC_IOC_CANCEL);
      },
      s);
  if (s->stages != nullptr) return 0;  // the pool keeps them for the process's life
  return TQPN_AD_filter_allocBuffers(s);
}

int32_t TQPN_AD_setSamples(SamplerRecord* s, uint32_t samples) {
  s->samples = samples;
  return 0;
}
uint32_t TQPN_AD_getSamples(SamplerRecord* s) { return s->samples; }

// Doubles d while r lies above 1.5 d, the midpoint between d and 2d; the strict comparison sends a
// tie down. For 6: 3 < 12, 6 < 12, then 12 < 12 fails, giving 4. For 7: 12 < 14 still holds,
// giving 8.
uint32_t TQPN_AD_roundDivider(uint32_t divider) {
  const uint64_t r = divider > TQPN_AD_DIVIDER_MAX ? TQPN_AD_DIVIDER_MAX : divider;
  uint64_t d = 1;
  while (3 * d < 2 * r) d *= 2;
  return static_cast<uint32_t>(d);
}

int32_t TQPN_AD_setDivider(SamplerRecord* s, uint32_t divider) {
  s->divider = TQPN_AD_roundDivider(divider);
  return 0;
}
uint32_t TQPN_AD_getDivider(SamplerRecord* s) { return s->divider; }

int32_t TQPN_AD_setChannels(SamplerRecord* s, uint32_t channels) {
  // Stored unchecked; the range is tested at use, by blockDeliverable for block and one-shot reads
  // and before the read loop for filtered ones.
  s->channels = channels;
  return 0;
}
uint32_t TQPN_AD_getChannels(SamplerRecord* s) { return s->channels; }

int32_t TQPN_AD_setFilter(SamplerRecord* s, uint32_t filter) {
  s->filter = filter > 3 ? 3 : filter;
  return 0;
}
uint32_t TQPN_AD_getFilter(SamplerRecord* s) { return s->filter; }

int32_t TQPN_AD_setDelay(SamplerRecord* s, uint32_t delay) {
  s->delay = delay != 0 ? 1 : 0;
  return 0;
}
uint32_t TQPN_AD_getDelay(SamplerRecord* s) { return s->delay; }

int32_t TQPN_AD_setVersion1A(SamplerRecord* s) {
  s->version = TQPN_AD_VERSION_1A;
  return 0;
}
int32_t TQPN_AD_setVersion1B(SamplerRecord* s) {
  s->version = TQPN_AD_VERSION_1B;
  return 0;
}
int32_t TQPN_AD_isVersion1A(SamplerRecord* s) { return s->version == TQPN_AD_VERSION_1A ? 1 : 0; }
int32_t TQPN_AD_isVersion1B(SamplerRecord* s) { return s->version == TQPN_AD_VERSION_1B ? 1 : 0; }

namespace {
// Bytes of one block acquisition in 64 bits: two channels of 2^30 samples
// are 2^32 bytes, one past what the block's 32-bit length carries.
uint64_t blockBytes(const SamplerRecord* s) { return uint64_t{s->channels} * s->samples * 2u; }

// With two channels the largest sample count that passes is 1073741823, which makes 4294967292
// bytes.
bool blockDeliverable(const SamplerRecord* s) {
  return s->channels >= 1 && s->channels <= 2 && blockBytes(s) <= UINT32_MAX;
}
}  // namespace

uint32_t TQPN_AD_getHBytes(SamplerRecord* s) {
  return blockDeliverable(s) ? static_cast<uint32_t>(blockBytes(s)) : 0u;
}

// Binary long division: the whole part comes from the integer quotient, then each turn doubles the
// remainder and yields one fraction bit, highest first. Divider 1024 gives 4031 with remainder
// 256; doubling reaches 1024 on the second turn, so bit 62 is set and the fraction is 0.25. The
// result sits in the record and the next call overwrites it.
const tq_freq* TQPN_AD_getSamplingFrequency(SamplerRecord* s) {
  const uint64_t d = effectiveDivider(s);
  uint64_t rem = TQPN_AD_BASE_FREQUENCY % d;
  uint64_t fraction = 0;
  for (int bit = 63; bit >= 0; --bit) {
    rem <<= 1;
    if (rem >= d) {
      rem -= d;
      fraction |= uint64_t{1} << bit;
    }
  }
  s->samplingFrequency = tq_freq{static_cast<int64_t>(TQPN_AD_BASE_FREQUENCY / d), fraction};
  return &s->samplingFrequency;
}

void TQPN_AD_distributeDividers(SamplerRecord* s) {
  if (s->channels == 2 && s->divider == 1) s->divider = 2;
  // Without this branch the search below would settle on 2 and sample twice as fast as asked. The
  // stored divider stays 4, the product of both shares.
  if (s->divider == 4) {
    s->boardDivider = 2;
    s->driverDivider = 2;
    return;
  }
  s->driverDivider = 1;
  uint32_t board = TQPN_AD_boardDividers[0];
  // The last ratio that fits is the largest. A divider of 512 ends at 256, and storing that back
  // keeps the reported frequency and the read time-out in line with what the board does.
  for (uint32_t ratio : TQPN_AD_boardDividers)
    if (ratio <= s->divider) board = ratio;
  s->boardDivider = board;
  s->divider = board;
}

int32_t TQPN_AD_applyBoardConfiguration(SamplerRecord* s) {
  // Revision 1B needs the split first, because boardDivider feeds the code below and driverDivider
  // the control text. Revision 1A leaves the whole divider to the driver.
  if (s->version == TQPN_AD_VERSION_1B) {
    TQPN_AD_distributeDividers(s);
    // Position of the first ratio not below the board's share: 16 gives code 3. The preset 7
    // covers a share above the whole table.
    uint8_t code = 7;
    for (uint8_t i = 0; i < 8; ++i) {
      if (TQPN_AD_boardDividers[i] >= s->boardDivider) {
        code = i;
        break;
      }
    }
    SRI_changeByte(&s->boardRegister, 0, 0x07, code);
    // One-cold pattern moved to bits 3-6: filter 2 gives 0x0F & ~0x04 = 0x0B, shifted to 0x58, so
    // bit 5 is the clear one.
    const uint8_t filterBits = static_cast<uint8_t>((0x0Fu & ~(1u << s->filter)) << 3);
    SRI_changeByte(&s->boardRegister, 0, 0x78, filterBits);
    return 0;
  }
  if (s->channels == 1)
    SRI_setBit(&s->boardRegister, 0);
  else
    SRI_clearBit(&s->boardRegister, 0);
  return 0;
}

// Revision 1B sends the driver's share and the channel count plus 10, so
// TQPN_AD_distributeDividers must have run for the current settings. 1000 samples, two channels,
// divider 4 and delay 1 give "1000,2,12,1" there and "1000,4,2,1" on revision 1A.
int TQPN_AD_formatControl(const SamplerRecord* s, uint32_t samples, char* text, size_t size) {
  if (s->version == TQPN_AD_VERSION_1B)
    return std::snprintf(text, size, "%u,%u,%u,%u\n", samples, s->driverDivider, s->channels + 10, s->delay);
  return std::snprintf(text, size, "%u,%u,%u,%u\n", samples, s->divider, s->channels, s->delay);
}

int32_t TQPN_AD_applyDriverConfiguration(SamplerRecord* s) {
  // Large enough for any values: four numbers of at most 10 digits, three commas, the newline and
  // the terminator take 45 bytes.
  char text[64];
  const int n = TQPN_AD_formatControl(s, s->samples, text, sizeof text);
  const int fd = openDevice();
  if (fd < 0) {
    printd("TQPN_AD_applyDriverConfiguration(): failed to open SSC AD device node! errno=%d\n", -fd);
    return SCPI_ERROR_EXECUTION;
  }
  rt_dev_write(fd, text, static_cast<size_t>(n));
  // Must be closed before openAcquisition opens the exclusive device again.
  rt_dev_close(fd);
  return 0;
}

uint32_t TQPN_AD_readTimeoutUs(SamplerRecord* s, uint32_t samples) {
  // The product is formed in double, so large sample counts cannot overflow. 1000 samples at
  // divider 2 last about 484 us, which gives a time-out of 100968 us.
  const double seconds = static_cast<double>(samples) * effectiveDivider(s) / TQPN_AD_BASE_FREQUENCY;
  const double us = 2.0 * seconds * 1e6 + 100000.0;
  // Clamped first, since converting a double beyond the 32-bit range is undefined.
  return us >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(us);
}

int32_t TQPN_AD_startHMode(SamplerRecord* s) {
  std::lock_guard<std::mutex> acq(s->acquisitionLock);
  if (s->blockMode) return SCPI_ERROR_EXECUTION;
  // Tested before any hardware is touched, so a refused start leaves board and driver as they
  // were.
  if (!blockDeliverable(s)) return SCPI_ERROR_SETTINGS_CONFLICT;
  TQPN_AD_applyBoardConfiguration(s);
  if (TQPN_AD_applyDriverConfiguration(s) != 0) return SCPI_ERROR_EXECUTION;
  if (openAcquisition(s, s->samples) < 0) return SCPI_ERROR_EXECUTION;
  // The lock is released on return while the device stays open; from now on this flag makes
  // one-shot and filtered reads refuse and a stream wait.
  s->blockMode = true;
  return 0;
}

int32_t TQPN_AD_handler(SamplerRecord* s, uint32_t count, uint32_t /*ignored*/, uint8_t* buffer) {
  // Works without acquisitionLock, so pieces must not overlap TQPN_AD_endHMode, which closes the
  // descriptor they read from.
  if (!s->blockMode) return -1;
  const int32_t n = rtRead(s->deviceHandle.load(), buffer, count);
  if (n == -ETIMEDOUT) printd("TQPN_AD_handler() error: the ADC delivered no samples in time\n");
  return n;
}

int32_t TQPN_AD_endHMode(SamplerRecord* s) {
  if (!s->blockMode) return SCPI_ERROR_EXECUTION;
  uint8_t rest[4];
  // Throws away what the caller left unread, a word at a time, until the driver reports the end or
  // an error; the valid count is then asked after the reading is over.
  while (rtRead(s->deviceHandle.load(), rest, sizeof rest) > 0) {
  }
  std::lock_guard<std::mutex> acq(s->acquisitionLock);
  closeAcquisition(s);
  s->blockMode = false;
  // Wakes a stream waiting in TQPN_AD_streamBegin for block mode to end; the flag was cleared
  // under the lock, so that waiter cannot miss it.
  s->startCondition.notify_all();
  return 0;
}

int32_t TQPN_AD_passSamples(SamplerRecord* s, uint8_t** out) {
  std::lock_guard<std::mutex> acq(s->acquisitionLock);
  if (s->blockMode) return SCPI_ERROR_EXECUTION;
  if (tqstop_requested()) return SCPI_ERROR_DATA_STALE;
  if (!blockDeliverable(s)) return SCPI_ERROR_SETTINGS_CONFLICT;
  TQPN_AD_applyBoardConfiguration(s);
  if (TQPN_AD_applyDriverConfiguration(s) != 0) return SCPI_ERROR_EXECUTION;
  const int32_t fd = openAcquisition(s, s->samples);
  if (fd < 0) return SCPI_ERROR_EXECUTION;
  // A ceiling for a single read, not for the acquisition: the loop goes on until the driver
  // answers 0 or an error, a stop is requested, or less than one word of room is left. With 200000
  // samples the ask of 400000 bytes is cut to the 262144 of the buffer.
  const uint64_t ask = static_cast<uint64_t>(s->samples) * 2;
  uint32_t fill = 0;
  int32_t n = 0;
  for (;;) {
    const uint32_t room = TQPN_AD_RAW_BUFFER_BYTES - fill;
    const uint32_t want = static_cast<uint32_t>(ask < room ? ask : room);
    if (want < 4) break;
    n = rtRead(fd, s->rawBuffer + fill, want);
    // A piece that arrives together with a stop request is not counted in the result.
    if (n <= 0 || tqstop_requested()) break;
    fill += static_cast<uint32_t>(n);
  }
  closeAcquisition(s);
  *out = s->rawBuffer;
  // A time-out after some data still hands out the bytes received; only an empty acquisition
  // becomes an error.
  if (n == -ETIMEDOUT && fill == 0) {
    printd("TQPN_AD_passSamples() error: the ADC delivered no samples in time\n");
    return SCPI_ERROR_TIME_OUT;
  }
  return static_cast<int32_t>(fill);
}

int32_t TQPN_AD_sample(SamplerRecord* s) {
  s->abortFlag.store(0);
  std::lock_guard<std::mutex> acq(s->acquisitionLock);
  TQPN_AD_applyBoardConfiguration(s);
  // A count rather than a flag: TQPN_AD_streamBegin takes one request per acquisition, so two
  // starts give two streams.
  s->startPending.fetch_add(1);
  s->startCondition.notify_all();
  return 0;
}

int32_t TQPN_AD_startSampling(SamplerRecord* s) { return TQPN_AD_sample(s); }

int32_t TQPN_AD_abort(SamplerRecord* s) {
  // Raised before the lock is requested: the stream's server holds the lock and, seeing the flag,
  // reads on without sending. The lock therefore comes free at the stream's end, after which
  // waiting starts are dropped and the flag is lowered for the next stream.
  s->abortFlag.store(1);
  {
    std::lock_guard<std::mutex> acq(s->acquisitionLock);
    s->startPending.store(0);
    s->startCondition.notify_all();
  }
  s->abortFlag.store(0);
  return 0;
}

uint32_t TQPN_AD_getValidSamplesCount(SamplerRecord* s) {
  // Makes sure no stream is still running when the count is read, at the price of also dropping
  // starts that have not begun.
  TQPN_AD_abort(s);
  return static_cast<uint32_t>(s->validSamples);
}

int32_t TQPN_AD_cancel(SamplerRecord* s) {
  // Taken without acquisitionLock, so that a cancel gets through while an acquisition holds it.
  // The short open below is used only when no acquisition has stored a handle.
  const int32_t open = s->deviceHandle.load();
  if (open >= 0) {
    rt_dev_ioctl(open, TQSSC_IOC_CANCEL);
    return 0;
  }
  const int fd = openDevice();
  if (fd < 0) {
    missingModule("TQPN_AD_cancel()");
    return 0;
  }
  rt_dev_ioctl(fd, TQSSC_IOC_CANCEL);
  rt_dev_close(fd);
  return 0;
}

// ---- streamed acquisitions' frames ----

void TQPN_AD_streamAwaitStart(SamplerRecord* s) {
  std::unique_lock<std::mutex> acq(s->acquisitionLock);
  // Only looks at the request and leaves it pending. The lock is free again on return, so a stop
  // can still drop the start before TQPN_AD_streamBegin, which checks once more.
  s->startCondition.wait(acq, [s] { return s->startPending.load() > 0; });
}

int32_t TQPN_AD_streamPending(SamplerRecord* s) { return s->startPending.load() > 0 ? 1 : 0; }

int32_t TQPN_AD_streamBegin(SamplerRecord* s) {
  std::unique_lock<std::mutex> acq(s->acquisitionLock);
  // Block mode holds the device until its end; a stop drops the start.
  s->startCondition.wait(acq, [s] { return !s->blockMode || s->startPending.load() == 0; });
  if (s->startPending.load() == 0) return 1;
  s->startPending.fetch_sub(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  printd("TQPN_AD_txDataHandler(): opening module\n");
  // Writes the driver's part only; TQPN_AD_sample applied the board's part when the start was
  // requested.
  TQPN_AD_applyDriverConfiguration(s);
  if (openAcquisition(s, s->samples) < 0) {
    // The next start tries again.
    missingModule("TQPN_AD_txDataHandler()");
    // A failed open counts as an ended stream too, so a waiter on this counter moves on; the lock
    // is released by the return.
    s->streamsDone.fetch_add(1);
    return SCPI_ERROR_EXECUTION;
  }
  s->streamingBytes = 0;
  // Detaches the mutex without unlocking it. TQPN_AD_streamEnd adopts it and must run on this same
  // thread, because a std::mutex has to be unlocked by its owner.
  acq.release();  // held until TQPN_AD_streamEnd
  return 0;
}

int32_t TQPN_AD_streamNext(SamplerRecord* s, uint8_t* frame, uint32_t size) {
  const int32_t n = rtRead(s->deviceHandle.load(), frame, size);
  // Counts bytes read, including frames that are discarded rather than sent.
  if (n > 0) s->streamingBytes += static_cast<uint64_t>(n);
  if (n == -ETIMEDOUT) printd("TQPN_AD_txDataHandler() error: the ADC delivered no samples in time\n");
  return n;
}

int32_t TQPN_AD_streamDiscarding(SamplerRecord* s) { return s->abortFlag.load() != 0 ? 1 : 0; }

void TQPN_AD_streamEnd(SamplerRecord* s) {
  std::unique_lock<std::mutex> acq(s->acquisitionLock, std::adopt_lock);
  closeAcquisition(s);
  s->streamedBytes = s->streamingBytes;
  // Raised last, so whoever sees the new count finds the valid count and byte total already
  // stored.
  s->streamsDone.fetch_add(1);
}

int32_t TQPN_AD_enableSscClock(SamplerRecord* s) {
  return clockRequest(s, TQSSC_IOC_RXCLOCK_ON, "TQPN_AD_enableSscClock()");
}

int32_t TQPN_AD_disableSscClock(SamplerRecord* s) {
  return clockRequest(s, TQSSC_IOC_RXCLOCK_OFF, "TQPN_AD_disableSscClock()");
}

// ---- filtered reads and the stage buffers ----

int32_t TQPN_AD_filter_allocBuffers(SamplerRecord* s) {
  static constexpr uint32_t kCapacities[TQPN_AD_FILTER_STAGES] = {
      TQPN_AD_FILTER_CAPACITY_LARGE, TQPN_AD_FILTER_CAPACITY_LARGE, TQPN_AD_FILTER_CAPACITY_SMALL,
      TQPN_AD_FILTER_CAPACITY_SMALL, TQPN_AD_FILTER_CAPACITY_SMALL, TQPN_AD_FILTER_CAPACITY_SMALL};
  s->stages = static_cast<FnStageRecord*>(tqmemAlloc(sizeof(FnStageRecord) * TQPN_AD_FILTER_STAGES));
  std::memset(s->stages, 0, sizeof(FnStageRecord) * TQPN_AD_FILTER_STAGES);
  for (uint32_t k = 0; k < TQPN_AD_FILTER_STAGES; ++k) TQPN_AD_filter_allocSingleBuffer(s, k, kCapacities[k]);
  return 0;
}

int32_t TQPN_AD_filter_allocSingleBuffer(SamplerRecord* s, uint32_t stage, uint32_t capacity) {
  FnStageRecord& st = s->stages[stage];
  st.capacity = capacity;
  st.valid = 0;
  // The spare holds what the cascade writes past the capacity: its ring begins there, and each
  // sample gets a second copy one ring length higher. Both channels share one block, channel 1
  // starting half way.
  const size_t half = static_cast<size_t>(capacity) + TQPN_AD_FILTER_SPARE;
  void* block;
  while ((block = tqmemAlloc(half * 2 * sizeof(uint16_t))) == nullptr) std::this_thread::sleep_for(std::chrono::seconds(1));
  st.allocation = block;
  st.channel0 = static_cast<uint16_t*>(block);
  st.channel1 = st.channel0 + half;
  printd("TQPN_AD_filter_allocSingleBuffer() : index %d -> size %d, buffer %d\n", static_cast<int>(stage),
         static_cast<int>(capacity), static_cast<int>(reinterpret_cast<uintptr_t>(block)));
  return 0;
}

int32_t TQPN_AD_getFilteredSamples(SamplerRecord* s, uint32_t depth) {
  std::lock_guard<std::mutex> acq(s->acquisitionLock);
  if (s->blockMode) return SCPI_ERROR_EXECUTION;
  if (tqstop_requested()) {
    for (uint32_t k = 0; k < TQPN_AD_FILTER_STAGES; ++k) s->stages[k].valid = 0;
    return SCPI_ERROR_DATA_STALE;
  }
  const uint32_t n = s->samples;
  // Extra input so that the filters' delay does not shorten the result. For 1000 samples at depth
  // 2 it is 144: stage 1 then yields (1144 - 128) / 8 + 1 = 128 outputs, enough for the 125 it has
  // to deliver.
  const uint32_t warmup = TQPN_AD_filter_warmup(depth);
  const uint32_t total = n > UINT32_MAX - warmup ? UINT32_MAX : n + warmup;
  // Swapped in because the control text is built from this field; restored before the result is
  // tested, so a failure does not alter the caller's setting.
  s->samples = total;
  TQPN_AD_applyBoardConfiguration(s);
  const int32_t configured = TQPN_AD_applyDriverConfiguration(s);
  s->samples = n;
  if (configured != 0) return SCPI_ERROR_EXECUTION;
  const int32_t fd = openAcquisition(s, total);
  if (fd < 0) return SCPI_ERROR_EXECUTION;
  FnStageRecord* stages = s->stages;
  for (uint32_t k = 0; k < TQPN_AD_FILTER_STAGES; ++k) {
    // Each stage runs at an eighth of the previous rate, and the warm-up is left out: 1000000
    // samples make 15625 valid ones in stage 2. The guard keeps the shift below the width of the
    // type.
    const uint32_t due = 3 * k < 32 ? n >> (3 * k) : 0;
    stages[k].valid = due < stages[k].capacity ? due : stages[k].capacity;
  }
  // Static because the thread stays a real-time task after the return, so its descriptor must
  // outlive the call; acquisitionLock keeps two calls from using it at once.
  static RT_TASK task;
  rt_task_shadow(&task, "tq_framework TQPN_AD_getFilteredSamples", T_HIPRIO, T_JOINABLE);
  rt_task_set_mode(0, kRtReadMode, nullptr);
  TqpnAdCascade* cascade = &s->cascade;
  TQPN_AD_cascade_init(cascade, stages, s->channels);
  ssize_t got = 0;
  uint64_t raw = 0;
  // The stop's cancel finds the device only once its handle is stored: a
  // stop that came before that is caught here.
  bool stopped = tqstop_requested() != 0;
  if (!stopped && (s->channels == 1 || s->channels == 2)) {
    // The raw buffer is refilled for each piece, overwriting whatever TQPN_AD_passSamples last
    // handed out. A piece may end inside a frame: the cascade keeps the odd bytes for the next
    // feed.
    while ((got = rt_dev_read(fd, s->rawBuffer, TQPN_AD_RAW_BUFFER_BYTES)) >= 2) {
      TQPN_AD_cascade_feed(cascade, s->rawBuffer, static_cast<size_t>(got));
      raw += static_cast<uint64_t>(got);
      if (tqstop_requested()) break;
    }
  }
  // A cancelled read ends like a complete one: only the request tells.
  if (tqstop_requested()) stopped = true;
  // An acquisition that ended early reports what the stages really hold;
  // a stopped one hands out nothing.
  const uint64_t expected = static_cast<uint64_t>(total) * 2 * (s->channels == 1 ? 1 : 2);
  if (stopped) {
    for (uint32_t k = 0; k < TQPN_AD_FILTER_STAGES; ++k) stages[k].valid = 0;
  } else if (got < 0 || raw < expected) {
    for (uint32_t k = 0; k < TQPN_AD_FILTER_STAGES; ++k) {
      const uint64_t produced = TQPN_AD_cascade_produced(cascade, k);
      // Only ever lowers the count, as stages may have produced more than is due because of the
      // warm-up.
      if (produced < stages[k].valid) stages[k].valid = static_cast<uint32_t>(produced);
    }
  }
  closeAcquisition(s);
  // Must follow the close, which stores the driver's count for the longer acquisition; this takes
  // the warm-up off again.
  s->validSamples -= static_cast<int32_t>(warmup);
  // Cleared before the debug line below, which is no real-time call.
  rt_task_set_mode(kRtReadMode, 0, nullptr);
  if (stopped) return SCPI_ERROR_DATA_STALE;
  if (got == -ETIMEDOUT && raw == 0) {
    printd("TQPN_AD_getFilteredSamples() error: the ADC delivered no samples in time\n");
    return SCPI_ERROR_TIME_OUT;
  }
  return 0;
}

int32_t TQPN_AD_getPhaseNoiseFbuffer(SamplerRecord* s, uint32_t channel, uint32_t stage, uint16_t** out) {
  if (stage >= TQPN_AD_FILTER_STAGES) return 0;
  const FnStageRecord& st = s->stages[stage];
  *out = channel == 0 ? st.channel0 : st.channel1;
  // Length in bytes of 16-bit samples: 125 valid ones give 250. The pointer leads into the
  // record's own buffer, which the next filtered read overwrites.
  return static_cast<int32_t>(st.valid * 2);
}

uint32_t TQPN_AD_getFNSize(SamplerRecord* s, uint32_t stage) {
  return stage < TQPN_AD_FILTER_STAGES ? s->stages[stage].capacity : 0;
}

uint32_t TQPN_AD_getFNSamples(SamplerRecord* s, uint32_t stage) {
  return stage < TQPN_AD_FILTER_STAGES ? s->stages[stage].valid : 0;
}
