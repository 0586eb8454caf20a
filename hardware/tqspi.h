// SPI access layer: the firmware's side of the RTDM device "tqko".
//
// Every chip driver hands its transfers to tqspiSend / tqspiRecv: an 8-bit
// peripheral address (board base + the chip's local address), a byte count,
// transfer flags (TQKO_SPI_FLAG_*) and a buffer. Buffers hold a register word
// least significant byte first; the device sends from the last byte to the
// first, so the chip sees the word most significant byte first. A receive
// fills the buffer the same way (first byte on the wire at the end).
//
// Transfers are serialised by one process-wide mutex, held for one request and
// its single retry.
//
// Errors, as in every chip driver above this layer: 0 for success; a refused
// argument or a failed step of the layer's own bookkeeping is a negative SCPI
// error number (frame/scpi_errors.h: capture -223 and -200, timed output
// -200); a transfer the device did not take is -1. tqspiSend, tqspiRecv,
// tqspi_sendCapture, tqspiOpen, the bus settings and the pin reads answer -1
// for every failure, and the drivers either pass that -1 on or test for
// non-zero. tqspiModule0Recv alone answers the device request's own result
// (a negative errno) once it has issued the request.
#pragma once

#include <cstdint>

#include "kernel/tqko/tqko_ioctl.h"

// Descriptor of the device "tqko"; -1 while not open. The controller board
// issues its IO-update and trigger-output requests on it directly.
extern int32_t tqkono;

using TqspiSendFunction = int (*)(uint32_t address, uint32_t length, uint32_t flags, const void* data);
using TqspiRecvFunction = int (*)(uint32_t address, uint32_t board, uint32_t length, uint32_t flags,
                                  void* buffer);

// Opens "tqko" read-write with an exclusive lock and sets the bit-rate
// divider to 40. -1 when the device is missing (tqkono stays -1) or another
// holder has the lock (tqkono stays open and usable); 0 otherwise.
int tqspiOpen();
// Closes the descriptor (tqkono becomes -1). The SPI mutex lives on.
int tqspiClose();

// Sends length bytes of data to a peripheral. A transfer taken by an active
// capture list answers 0 without reaching the device.
int tqspiSend(uint32_t address, uint32_t length, uint32_t flags, const void* data);
// Receives length (at most TQKO_RECV_MAX) bytes; board travels in the
// record's reserved word.
int tqspiRecv(uint32_t address, uint32_t board, uint32_t length, uint32_t flags, void* buffer);
// Receives on the second SPI bus (its single chip). The request's result
// (0 or a negative errno), or -1 when refused before the request.
int tqspiModule0Recv(uint32_t length, void* buffer);

// Slave names for diagnostics: 32 entries, names kept to 31 characters.
void tqspi_addSlave(uint32_t address, const char* name);
// The first registered name of the address, or "(unknown)".
const char* tqspi_getSlaveName(uint32_t address);

// Main bus settings: -1 when the device is not open, else 0 whatever the
// device answers. The divider is sent as 1..255, the delay as 0..255.
int tqspiSetBitrateDivider(uint32_t divider);
int tqspiSetChipSelectDelay(uint32_t delay);

// Issues a pin-read request (TQKO_IOC_RECV_STATUS, TQKO_IOC_READ_PHSTATUS,
// TQKO_IOC_READ_REF_LD, TQKO_IOC_READ_REF_LD_FILT): the level, 0 or 1;
// -1 when the device is not open or the request failed.
int tqspiReadPinState(uint32_t request);

// Manual chip select (TQKO_SPI_FLAG_MANUAL_CS transfers use it). Return 0.
int tqspiSelectChip(uint32_t address);
int tqspiDeselectChip();

// Lock control. tqspiLock refuses every transfer until tqspiUnlock.
void tqspiLock();
void tqspiUnlock();
// Holds the SPI mutex for a series of transfers from the calling thread;
// other threads' transfers are then refused (tqspiMutexLockFailed reports it)
// unless paused. Returns the pthread lock result.
int tqspiLockForThread();
void tqspiUnlockForThread();
void tqspiPauseLockForThread();
void tqspiResumeLockForThread();
// Whether a transfer was refused for another thread's lock; clears the flag.
int tqspiMutexLockFailed();
// 1 when a transfer from the calling thread would go ahead now, else 0.
int tqspiAccessibleByThread();

// Replacement transfer functions (null restores the device). Cleared by
// tqspiOpen.
void tqspiRegisterSendFunction(TqspiSendFunction function);
void tqspiRegisterRecvFunction(TqspiRecvFunction function);

// Capture: collects transfers into a TqkoCaptureRecord list in the caller's
// buffer, replayed by the device in one request (tqspi_sendCapture).
// conf 1 captures only; any other value captures and also sends at once.
// Starts nest; breaks nest and send what was collected.
int tqspi_startCapture(void* buffer, uint32_t capacity, int32_t conf);
int tqspi_stopCapture();   // 0, -223 after an overflow, -200 when unbalanced
int tqspi_breakCapture();  // 0, -223 after an overflow
int tqspi_resumeCapture(); // 0, -200 without a break
// Sends a list and empties it (first word TQKO_CAPTURE_END) on every path.
// 0 on success (and for an empty list or while a capture runs), -1 on failure.
int tqspi_sendCapture(void* list);
// Offers one operation to the active capture. code 0-255: a send (argument =
// flags, data = length bytes); TQKO_CAPTURE_IOUPDATE, _IOUPDATE_TRIGGER,
// _DELAY: the operation itself (length 0). Answers 1 when the operation was
// taken care of and must not be performed now, 0 when the caller performs it
// now, -1 when a send that could never fit the list failed when sent directly.
int tqspi_doCapture(int32_t code, int32_t length, int32_t argument, const void* data);
// Offers the delay to the SPI capture list first (request code 259); a
// non-zero answer is returned at once, otherwise waits like tqstuff_delay_us
// and answers 0.
int tqstuff_delay_us_spi(uint32_t microseconds);
// Bytes the list needs now (end code included); all ones after an overflow.
uint32_t tqspi_getCaptureSize();
// High-water mark of the list size since the last call; reset to 0.
uint32_t tqspi_getMaximumCaptureSize();

// Timed SPI output. -200 when the request fails, else 0.
int tqspi_spiTimerInit();
int tqspi_spiTimerRelease();
int tqspi_spiTimerFreemem();
int tqspi_spiTimerAllocmem(uint32_t size);
int tqspi_spiTimerWritemem(uint32_t count, uint32_t index, uint16_t* samples);
// Start and stop answer 0.
int tqspi_spiTimerStart(uint32_t address, int32_t length, uint32_t flags, uint32_t spare, int32_t count,
                        int32_t period);
int tqspi_spiTimerStop();
