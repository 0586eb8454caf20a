// Simulated /dev/tqhc: the front panel as the firmware's panel link sees it,
// with a panel side that tests script.
//
// Firmware side (through sim/sim_chardev.h):
//   open    read-only or write-only; both count as opens of the one device.
//   write   the bytes reach the panel on the port selected last (0 before a
//           selection and in plain mode); every write is logged, and the
//           bytes are cut into lines per port. A line "*IDN?" makes the panel
//           answer its identification (see SimTqhcKind).
//   read    waits until the panel sent something, then returns bytes of the
//           oldest transfer only (up to the count), remembering its port.
//           After hangUp() and with nothing left: 0 (the device's end).
//   poll    1 when a read would not wait.
//   ioctl   0xE003 plain mode; 0xE004 / 0xE005 writes to port '1' / '2'
//           (touch-panel mode); 0xE006 reset (drops what the panel sent and
//           the partial lines); 0xE007 stores the last read's port ('1'
//           before any read) in the byte at the argument. Others: -ENOTTY.
//           Every request is logged in order with the writes.
//   Reads, polls and writes blocked in the device answer -EINTR when
//   interrupted.
//
// Every wait of the panel side is bounded by its time-out. The logs keep the
// first SIM_CHARDEV_LOG_LIMIT entries (a running program must not grow them).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_chardev.h"

enum class SimTqhcKind : uint8_t {
  Plain,   // answers "HC0000000000\n"
  Touch,   // answers the identification port byte + "HC0000000000\n" before a
           // mode is selected, "HC0000000000\n" afterwards
  Silent,  // no panel behind the device: never answers
};

// One thing the firmware did, in order.
struct SimTqhcEntry {
  bool ioctl;        // a device request, else a write
  uint32_t request;  // the request number (ioctl)
  char port;         // write: the port it went to (0: none)
  std::string bytes;  // write: the bytes
};

// One complete line the panel received (without its line feed).
struct SimTqhcLine {
  char port;
  std::string text;
  bool operator==(const SimTqhcLine&) const = default;
};

class SimTqhc {
 public:
  SimTqhc() = default;
  ~SimTqhc();
  SimTqhc(const SimTqhc&) = delete;
  SimTqhc& operator=(const SimTqhc&) = delete;

  // Registers the device under its logical path; 0 or a negative errno.
  int install(const char* logical = "/dev/tqhc");
  void uninstall();

  // ---- panel side ----
  void setKind(SimTqhcKind kind);
  // The port byte a touch panel puts before its identification ('1' at start).
  void setIdentificationPort(char port);
  // Replaces the identification reply (bytes as given; empty: back to the
  // kind's own).
  void setIdentificationReply(std::string_view reply);
  // The panel sends bytes to the instrument from a port ('1' or '2'; plain
  // mode: any), as one transfer.
  void inject(char port, std::string_view bytes);
  // The device ends: reads answer 0 once nothing is left.
  void hangUp();

  // ---- what the firmware did ----
  std::vector<SimTqhcEntry> log() const;
  std::vector<SimTqhcLine> lines() const;
  // Lines and log emptied (partial lines stay).
  void clearLog();
  // Waits until at least n lines arrived. false on time-out.
  bool waitLines(size_t n, int timeoutMs);
  // Waits until nothing the panel sent is left to read. false on time-out.
  bool waitDrained(int timeoutMs);
  int openCount() const;
  // The port writes go to now (0: none selected) and the mode.
  char writePort() const;
  bool plainMode() const;

  // Device operations (the registry calls these through SimChardevOps).
  int devOpen(int oflags);
  int devClose();
  int devIoctl(unsigned int request, uintptr_t arg);
  ssize_t devRead(void* buf, size_t count);
  ssize_t devWrite(const void* buf, size_t count);
  int devPoll(int timeoutMs);
  void devInterrupt();

 private:
  struct Transfer {
    char port;
    std::string bytes;
  };
  void answerLocked(const std::string& line, char port);
  void logLocked(SimTqhcEntry entry);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  SimTqhcKind kind_ = SimTqhcKind::Plain;
  char idnPort_ = '1';
  std::string idnReply_;
  std::deque<Transfer> toFirmware_;
  bool hungUp_ = false;
  bool plain_ = false;
  char writePort_ = 0;
  char lastReadPort_ = '1';
  std::string partial_[3];  // by port: none, '1', '2'
  std::vector<SimTqhcEntry> log_;
  std::vector<SimTqhcLine> lines_;
  unsigned interrupts_ = 0;
  int opens_ = 0;
  SimChardevRegistration registration_;
};

// The process's own panel for the program on the simulated platform
// (created on first use, never destroyed).
SimTqhc& sim_tqhc_instance();
