// The program: start-up (app/main.cpp), signals and the orderly exit
// (app/signals.cpp) and the watchdog (app/watchdog.cpp).
//
// Start-up (initialize) creates the device and the link records and starts
// every transport through its own start function (Tqhc_start,
// tq_sample_stream_start, tqconsole_start, Tqsocket_start,
// tq_vxi_link_start, tqusb_start, tqgpib_start, tqsocketBcastStart) in a
// fixed order, registers exit_TQ as the exit hook
// (frame/tqexit.h) and then makes the main thread the SCPI executor; it
// never returns. The link records are the transports' globals
// (link_file, link_console, link_socket, link_vxiA, link_vxiB, link_usb,
// link_gpib, link_hc); start-up points them at its own static records.
//
// Signals. Every catchable signal from 1 to 31 but 17, 18, 23, 27 and 28
// reaches signal_handler:
//   13, 26, 29          ignored (debug line);
//   24 (SIGXCPU)        debug line and backtrace, the program goes on;
//   11, 7, 8, 4, 6      fault: exit status 128 + signal; 11 first appends a
//   (SEGV, BUS, FPE,    crash record to "/tolvane/segv" when the data file
//    ILL, ABRT)         system is writeable;
//   any other           termination request: exit_TQ, status 0.
// Termination requests that come from outside (SIGTERM, SIGINT, SIGHUP, ...)
// are blocked in every thread and taken by one signal thread, so exit_TQ
// runs in a normal thread context: it closes the SPI device and flushes
// standard output. Faults and the rest are handled where they arrive, with
// async-signal-safe calls only (the crash record's host path is mapped at
// start-up; the backtrace code is loaded then as well).
//
// Exit. The process ends once: the first caller of the exit path ends it;
// any later caller (another signal, another thread) waits for that end and
// never runs the exit steps again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct DeviceRecord;

// The process id noted at start-up.
extern pid_t pid;

// Thread stacks on the target; the host raises them to its floor
// (tqstuffPthreadCreate).
constexpr size_t MAIN_THREAD_STACK = 16384;
constexpr size_t MAIN_VXI_THREAD_STACK = 32768;
// The executor's period in milliseconds.
constexpr int32_t MAIN_EXECUTOR_PERIOD_MS = 250;
// The watchdog's period in seconds.
constexpr unsigned MAIN_WATCHDOG_PERIOD_S = 2;

// ---- command line ----

enum main_option : int32_t { MAIN_OPTION_NONE = 0, MAIN_OPTION_DAEMON = 1, MAIN_OPTION_VERBOSE = 2 };
// Only a single argument counts, and only "-d" or "-v" exactly.
main_option main_parseOptions(int argc, const char* const* argv);

// ---- start-up ----

// The start-up report: one short block on standard error, also without -v,
// that says where the program runs and what it serves (every port, on which
// address, and each fallback with its reason). Lines are gathered from the
// entry and the start-up, then written at once, ending in "devicefw: ready".
// Text beyond the report's room is cut.
void main_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the gathered lines and the ready line (initialize calls it once
// every link serves).
void main_reportReady();

// The start-up sequence; ends in the executor loop and never returns.
[[noreturn]] void initialize();
// Creates "/tolvane", "/tolvane/cust" and "/tolvane/cust/list" (mode 0777)
// when missing; failures are ignored.
void preparePaths();
// Runs the power-on settings file "/tolvane/cust/sav0" through the File
// link; a missing file runs nothing.
void loadDefaultSettings(DeviceRecord* device);

// ---- signals and exit ----

// The installed handler.
void signal_handler(int signal);

enum main_signal_action : int32_t {
  MAIN_SIGNAL_NOT_INSTALLED = 0,  // 0, 9, 17, 18, 19, 23, 27, 28 and above 31
  MAIN_SIGNAL_IGNORE = 1,         // debug line, return
  MAIN_SIGNAL_BACKTRACE = 2,      // SIGXCPU: debug line and backtrace, return
  MAIN_SIGNAL_CRASH = 3,          // SIGSEGV: crash record, then exit 128 + 11
  MAIN_SIGNAL_FAULT = 4,          // exit 128 + signal
  MAIN_SIGNAL_TERMINATE = 5,      // exit_TQ: status 0
};
struct main_signal_decision {
  main_signal_action action;
  int32_t exitStatus;    // for the exiting actions
  int32_t signalThread;  // 1: blocked in every thread and taken by the signal thread
};
main_signal_decision main_signalDecision(int signal);

// Installs signal_handler for every signal that takes it (a signal that
// cannot be installed gives the debug line "signal( %d, ... ) failed\n"),
// maps the crash record's path, loads the backtrace code, blocks the
// termination requests in the calling thread (and so in every thread it
// starts afterwards) and starts the signal thread. Call before any other
// thread starts. 0, or -1 when the signal thread could not start.
int32_t main_installSignalHandlers();

// Writes the crash record to fd: the 48-byte banner
// "\nSegmentation violation Tolvane device firmware\n", then one line per
// frame (backtrace_symbols_fd). Async-signal-safe.
void main_writeCrashRecord(int fd, void* const* frames, int32_t count);
constexpr char MAIN_CRASH_BANNER[] = "\nSegmentation violation Tolvane device firmware\n";
static_assert(sizeof MAIN_CRASH_BANNER - 1 == 48);

// The orderly end: debug line "exit_TQ()\n", the SPI device closed, standard
// output flushed, exit status 0. Also what the legacy "EXIT" command reaches
// (through the exit hook, frame/tqexit.h).
[[noreturn]] void exit_TQ();

// ---- watchdog ----

// The front panel's notices of the watchdog; empty entries send nothing. The
// front-panel mirroring fills them (hcupdate_ipAddress, hcupdate_batteryState).
struct main_watchdog_notices_record {
  int32_t (*ipAddress)();
  int32_t (*batteryState)(int32_t state);
};
extern main_watchdog_notices_record main_watchdog_notices;

// Starts the watchdog thread (ipAddressChangeCycle, then a sleep of
// MAIN_WATCHDOG_PERIOD_S, for ever) on the device record. 0, or -1 when it
// runs already or could not start.
int32_t main_watchdogStart(DeviceRecord* device);

// The watchdog's own state, private to its thread.
struct ipAddressChangeState {
  int8_t lastBatteryState = -1;  // last state pushed to the panel, -1 none
  char scratch[20] = {};         // the own address of the last cycle
};

// One watchdog cycle, without its sleep:
//   1. the own address (platform/netif.h); when it differs from the last one
//      seen (currentIpAddress, "0.0.0.0" at start): under the device access
//      lock the panel's address notice and device_config_getLanConfig, then
//      Tqsocket_reset on the socket link;
//   2. with a battery and a registered Device_getBatteryVoltage: the state of
//      the voltage (main_batteryState) to the panel when it changed;
//   3. one idle tick of the USB and GPIB activity watches.
// Answers 1 when the address changed, else 0.
int32_t ipAddressChangeCycle(DeviceRecord* device, ipAddressChangeState* state);

// Battery state of a voltage: above 7.5 (single precision) 6, above 7.2 5,
// above 6.9 4, above 6.6 3, otherwise (NaN included) 1.
int8_t main_batteryState(float volts);
