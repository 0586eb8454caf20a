// /dev/usbtmc on the simulated platform: the usbtmc kernel module
// (kernel/usbtmc) on the kernel stand-in, with this class playing the USB
// host through the stand-in's virtual device controller
// (sim/kstandin/kstandin_usb.h) and passing the firmware's calls to the
// module's character device.
//
// Firmware side (through sim/sim_chardev.h), as the module behaves:
//   read   blocks until the host has sent payload bytes, then returns as many
//          as are there (up to the count), never beyond a message's end
//          (EOM); the payloads form one byte stream. The message exchange's
//          reports (-ENODATA, -ECONNABORTED, -ESHUTDOWN) and the writes'
//          -EPIPE are the module's (kernel/usbtmc/usbtmc_ioctl.h).
//   write  count bits 0-29 are the byte count, bit 30 (USBTMC_FLAG_MORE) says
//          more answer follows in a later write. Takes as many bytes as the
//          2048-byte answer buffer has room for (blocks while it is full) and
//          answers that number. The host's message ends (EOM) with the last
//          byte of a write without the flag that took all its bytes.
//   After the host's INITIATE_CLEAR both answer -ECANCELED as the module
//   says (kernel/usbtmc/usbtmc_ioctl.h: while the clear waits for its owner,
//   or once without one), and -EINTR when interrupted (a signal to the
//   waiting thread). ioctl goes to the module (its clear requests).
//
// Host side: send a program message (DEV_DEP_MSG_OUT with EOM), request the
// answer one bulk-IN transfer at a time (REQUEST_DEV_DEP_MSG_IN, each with
// its EOM bit) or as a whole message, clear (INITIATE_CLEAR, CHECK_CLEAR_STATUS
// until done, then the bulk-OUT halt cleared), unplug and plug the cable
// (disconnect; bus reset and SET_CONFIGURATION); fault injection for reads
// and writes; a log of the firmware's writes. Every host wait is bounded by
// its time-out.
//
// There is one module and one controller: every installed instance serves
// it (the module is loaded with the first and unloaded with the last).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/usbtmc/usbtmc_ioctl.h"
#include "sim/sim_chardev.h"
#include "sim/sim_module_call.h"

// The device's answer (bulk-IN) buffer.
constexpr size_t SIM_USBTMC_IN_BUFFER = 2048;

// One bulk-IN transfer as the host receives it.
struct SimUsbtmcTransfer {
  std::string bytes;
  bool eom;
};

// One write call of the firmware: the byte count asked, its more flag, and
// the result (bytes taken or a negative errno).
struct SimUsbtmcWrite {
  uint32_t count;
  bool more;
  ssize_t result;
};

class SimUsbtmc : public SimModuleBridge {
 public:
  SimUsbtmc() = default;
  ~SimUsbtmc();

  // Registers the device under its logical path; 0 or a negative errno.
  int install(const char* logical = "/dev/usbtmc");
  void uninstall();

  // ---- host side ----
  // The cable: unplugged, the host can neither send nor request, and the
  // buffered answer is dropped (the endpoints are disabled). Plugged at start.
  void connect();
  void disconnect();
  // A DEV_DEP_MSG_OUT with this payload; false while unplugged.
  bool send(std::string_view payload);
  // One REQUEST_DEV_DEP_MSG_IN for up to maxSize bytes and its bulk-IN
  // transfer: waits until answer bytes are buffered. Nothing on time-out or
  // while unplugged.
  std::optional<SimUsbtmcTransfer> request(size_t maxSize, int timeoutMs);
  // Transfers until one carries EOM, joined; each is appended to *transfers
  // when given. Nothing when no EOM came within timeoutMs.
  std::optional<std::string> readMessage(int timeoutMs, std::vector<SimUsbtmcTransfer>* transfers = nullptr,
                                         size_t maxSize = SIM_USBTMC_IN_BUFFER);
  // INITIATE_CLEAR and its clear sequence.
  void clear();

  // Faults: see SimModuleBridge.

  // ---- what the firmware did (the log keeps the first SIM_CHARDEV_LOG_LIMIT) ----
  std::vector<SimUsbtmcWrite> writes() const;
  void clearWriteLog();
  uint32_t readCalls() const;
  int openCount() const;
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
  // A REQUEST_DEV_DEP_MSG_IN and the bulk-IN transfer that answers it.
  std::optional<SimUsbtmcTransfer> requestLocked(size_t maxSize, int timeoutMs);

  std::mutex hostLock_;          // one host transaction at a time
  // The fields below are guarded by lock_.
  bool plugged_ = true;
  bool installed_ = false;
  bool requestPending_ = false;  // a timed-out request the device still owes
  uint8_t tag_ = 0;              // last bTag used
  int opens_ = 0;
  int fd_ = -1;                  // the module's open file
  uint32_t readCalls_ = 0;
  std::vector<SimUsbtmcWrite> writes_;
  SimChardevRegistration registration_;
};

// The process's own instance for the program's start-up on the simulated
// platform (created on first use, never destroyed).
SimUsbtmc& sim_usbtmc_instance();
