// /dev/gpib on the simulated platform: the gpib kernel module (kernel/gpib)
// on the kernel stand-in, with this class playing the GPIB system controller
// on the NAT9914 model's bus (sim/kstandin/kstandin_gpib.h) and passing
// the firmware's calls to the module's character device.
//
// Firmware side (through sim/sim_chardev.h), as the module behaves:
//   open   one user at a time (-EBUSY while open); empties the receive buffer.
//   read   blocks until the controller has sent bytes, then returns up to the
//          count (bits 0-28). With GPIB_FLAG_END (bit 29) in the count the
//          read stops after the first byte that carried END, and the result
//          carries GPIB_FLAG_END when its last byte did; without the flag END
//          is never reported.
//   write  takes as many bytes as the 4096-byte send buffer has room for
//          (blocks while it is full) and answers that number. END goes with
//          the last byte of a write without GPIB_FLAG_MORE (bit 30) that took
//          all its bytes. -EPIPE once the controller interrupted the answer
//          (kernel/gpib/gpib_ioctl.h).
//   After a device clear both answer -ECANCELED as the module says
//   (kernel/gpib/gpib_ioctl.h: while the clear waits for its owner, or once
//   without one), and -EINTR when interrupted (a signal to the waiting
//   thread). ioctl goes to the module (its clear requests).
//
// Controller side: send bytes with or without END on the last, read the
// answer with its END, device clear (each a bus operation, in the SoC
// model's log as SOC_EV_GPIB lines), connect and disconnect; fault
// injection; a log of the firmware's reads. Every controller wait is bounded
// by its time-out, which never ends earlier than asked.
//
// There is one module and one controller: every installed instance serves
// it (the module is loaded with the first and unloaded with the last).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <pthread.h>
#include <vector>

#include "kernel/gpib/gpib_ioctl.h"
#include "sim/sim_chardev.h"
#include "sim/sim_module_call.h"

constexpr size_t SIM_GPIB_SEND_BUFFER = 4096;
constexpr size_t SIM_GPIB_RECEIVE_BUFFER = 1024;
// The primary address the module is loaded with and the controller talks
// to: the firmware's own when the unit's settings name none, as in a fresh
// data root (sim/sim_kernel.cpp loads the module with it).
constexpr unsigned SIM_GPIB_ADDRESS = 0;

// Bytes the controller read; `end`: the last one carried END.
struct SimGpibRead {
  std::string bytes;
  bool end;
};

// One read call of the firmware: the count as passed (flags included) and
// the result (as returned, flags included, or a negative errno).
struct SimGpibReadCall {
  uint32_t count;
  ssize_t result;
};

class SimGpib : public SimModuleBridge {
 public:
  SimGpib() = default;
  ~SimGpib();

  // Registers the device under its logical path; 0 or a negative errno.
  int install(const char* logical = "/dev/gpib");
  void uninstall();

  // ---- controller side ----
  // The bus: disconnected, the controller can neither send nor read, the
  // unsent answer is dropped and the firmware's writes are taken and
  // dropped (never reaching the module). Connected at start.
  void connect();
  void disconnect();
  // Sends bytes to the device as listener, END with the last one when `end`.
  // Waits while the receive buffer is full (the handshake holds the bus);
  // false when not every byte was taken within timeoutMs or while
  // disconnected.
  bool send(std::string_view bytes, bool end = true, int timeoutMs = 5000);
  // Reads from the device as talker until a byte with END or `max` bytes
  // (at most SOC_GPIB_MAX_TRANSFER), waiting up to timeoutMs: the bytes read
  // by then. Nothing when none came or while disconnected.
  std::optional<SimGpibRead> read(size_t max, int timeoutMs);
  // Reads until a byte carries END. Nothing on time-out.
  std::optional<std::string> readMessage(int timeoutMs);
  // Device clear.
  void clear();

  // Faults: see SimModuleBridge.

  // ---- what the firmware did (the log keeps the first SIM_CHARDEV_LOG_LIMIT) ----
  std::vector<SimGpibReadCall> reads() const;
  uint32_t readCalls() const;
  bool isOpen() const;
  // Unsent answer bytes.
  size_t pendingAnswer() const;
  // Waits until at least n answer bytes are buffered. false on time-out.
  bool waitAnswer(size_t n, int timeoutMs);
  // Waits until a firmware read waits in the device with no received byte
  // left to take. false on time-out.
  bool waitReaderIdle(int timeoutMs);
  // Waits until a firmware write waits in the device for room. false on
  // time-out.
  bool waitWriterBlocked(int timeoutMs);

  // Device operations (the registry calls these through SimChardevOps).
  int devOpen(int oflags);
  int devClose();
  ssize_t devRead(void* buf, size_t count);
  ssize_t devWrite(const void* buf, size_t count);
  int devPoll(int timeoutMs);
  // The module's clear requests (wait-clear, clear-done).
  int devIoctl(unsigned int request, uintptr_t arg);

 private:
  std::optional<SimGpibRead> readLocked(size_t max, int timeoutMs);

  std::mutex controllerLock_;    // one bus operation at a time
  // The fields below are guarded by lock_.
  // Bytes the controller sent that the firmware has not read, and answer
  // bytes the firmware wrote that the controller has not read (as far as
  // the calls tell: a clear drops the answer). Signed: the other side's call
  // may return before the one that moved the bytes has counted them.
  int64_t received_ = 0;
  int64_t answer_ = 0;
  bool connected_ = true;
  bool installed_ = false;
  int fd_ = -1;                  // the module's open file
  uint32_t readCalls_ = 0;
  std::vector<SimGpibReadCall> reads_;
  SimChardevRegistration registration_;
};

// The process's own instance for the program's start-up on the simulated
// platform (created on first use, never destroyed).
SimGpib& sim_gpib_instance();
