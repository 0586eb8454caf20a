/*
 * Starts the instrument process and then turns its first thread into the SCPI executor.
 * initialize() sweeps and creates the data directories, sets up the device, the parser and signal
 * handling, and registers the links in link_list; link threads serve their records while the final
 * loop runs scpi_execute() over that list. Signals arrive either at one sigwait() thread or in
 * signal_handler(), and both routes share handleSignal() and main_signalDecision(). Whoever first
 * claims exitClaimed ends the process. A watchdog thread follows address and battery changes and
 * checks the USB and GPIB connections.
 */
#include "frame/main.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/staged_file.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "hardware/tqspi.h"
#include "links/tq_event_handling.h"
#include "links/tqconsole.h"
#include "links/tqgpib.h"
#include "links/tqhc.h"
#include "links/tqhcupdate.h"
#include "links/tqsocket.h"
#include "links/tqusb.h"
#include "platform/netif.h"
#include "platform/tqpath.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_store_recall.h"
#if defined(DEVICEFW_HOST_DEPS)
#include "links/host_only/tq_vxi_links.h"
#endif

pid_t pid = 0;
main_watchdog_notices_record main_watchdog_notices = {hcupdate_ipAddress, hcupdate_batteryState};

namespace {

// ---- process-wide records (they live as long as the process) ----

pthread_t hcLinkThread;
pthread_t consoleLinkThread;
pthread_t socketLinkThread;
#if defined(DEVICEFW_HOST_DEPS)
pthread_t vxiCoreThread;
#endif
pthread_t usbLinkThread;
pthread_t gpibLinkThread;
pthread_t ipAddressChangeThread;
pthread_t rcmdevFinderThread;
pthread_t signalThread;

scpi_link_record hcLinkRecord;
scpi_link_record fileLinkRecord;
scpi_link_record consoleLinkRecord;
scpi_link_record socketLinkRecord;
scpi_link_record usbLinkRecord;
scpi_link_record gpibLinkRecord;
#if defined(DEVICEFW_HOST_DEPS)
scpi_link_record vxiALinkRecord;
scpi_link_record vxiBLinkRecord;
#endif

scpi_parser_context parserContext;

constexpr char kPowerOnSettings[] = "/tolvane/cust/sav0";
constexpr int32_t kScpiPort = 18;
constexpr int32_t kFinderPort = 9998;

// ---- async-signal-safe output ----

void safeWrite(int fd, const char* text, size_t n) {
  // write() may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is repeated; any other error ends the output silently, since a handler has
  // nowhere to report it.
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void safeDebug(const char* text) {
  if (debugEnabled) safeWrite(STDOUT_FILENO, text, std::strlen(text));
}

// before + decimal number + after, in debug output.
void safeDebugNumber(const char* before, int value, const char* after) {
  if (!debugEnabled) return;
  char digits[16];
  size_t i = sizeof digits;
  // The unsigned subtraction gives the magnitude even of the smallest int, whose plain negation
  // would overflow. Digits fill the buffer from its end: for -11, '1' goes to indexes 15 and 14
  // and '-' to 13, and three bytes are written.
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && i > 1);
  if (value < 0) digits[--i] = '-';
  safeDebug(before);
  safeWrite(STDOUT_FILENO, digits + i, sizeof digits - i);
  safeDebug(after);
}

// ---- exit ----

std::atomic<int> exitClaimed{0};

// Only the first caller of the exit path ends the process.
bool claimExit() { return exitClaimed.exchange(1) == 0; }

// A later caller waits for the first one's end.
[[noreturn]] void park() {
  for (;;) pause();
}

// The exit of a signal handled where it arrived: async-signal-safe steps
// only (the SPI descriptor goes with the process).
[[noreturn]] void exitFromSignal(int status) {
  if (!claimExit()) park();
  safeDebug("exit_TQ()\n");
  // _exit() runs no exit handlers and flushes no stdio buffers, both of which could block on a
  // lock that the interrupted thread holds.
  _exit(status);
}

// ---- crash record ----

// Mapped at start-up: no path mapping (and no allocation) in the handler.
char crashRecordPath[512];
// The data file system is writeable while this file exists (the stand-ins
// of the write switches keep it, platform/tqpath.cpp).
char crashWritableFlag[512];
// Static because a thousand pointers, 8000 bytes on a 64-bit system, would burden the stack the
// handler runs on. crashFrames needs no lock, as claimExit() lets one crash through; debugFrames
// is guarded by backtraceBusy.
void* crashFrames[1000];
void* debugFrames[1000];
std::atomic_flag backtraceBusy = ATOMIC_FLAG_INIT;

[[noreturn]] void crash(int signal) {
  if (!claimExit()) park();
  const int n = backtrace(crashFrames, static_cast<int>(sizeof crashFrames / sizeof crashFrames[0]));
  safeDebugNumber("backtrace() returned ", n, " addresses\n");
  if (debugEnabled) backtrace_symbols_fd(crashFrames, n, STDOUT_FILENO);
  // An empty path means that main_installSignalHandlers() could not map it. Without the flag file
  // the record is skipped and the process still exits.
  if (crashRecordPath[0] && crashWritableFlag[0] && ::access(crashWritableFlag, F_OK) == 0) {
    int fd = ::open(crashRecordPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      safeDebug(MAIN_CRASH_BANNER);
      main_writeCrashRecord(fd, crashFrames, n);
      ::close(fd);
    }
  }
  safeDebug("exit_TQ()\n");
  _exit(128 + signal);
}

// SIGXCPU: the frames of the thread in debug output. Two at once would share
// the buffer, so the second one skips its backtrace.
void debugBacktrace() {
  // The debug test must come first: with the order reversed, a call with debug output off would
  // set the flag and leave without clearing it, and later backtraces would be skipped.
  if (!debugEnabled || backtraceBusy.test_and_set()) return;
  const int n = backtrace(debugFrames, static_cast<int>(sizeof debugFrames / sizeof debugFrames[0]));
  safeDebugNumber("backtrace() returned ", n, " addresses\n");
  backtrace_symbols_fd(debugFrames, n, STDOUT_FILENO);
  backtraceBusy.clear();
}

// ---- signals ----

// Termination requests taken by the signal thread: SIGHUP, SIGINT, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGTSTP, SIGTTIN, SIGTTOU,
// SIGPWR. The other terminating signals (SIGTRAP, SIGXFSZ, SIGSYS) can be
// raised by the thread's own instructions and are handled where they arrive.
constexpr int kThreadSignals[] = {1, 2, 3, 10, 12, 14, 15, 16, 20, 21, 22, 30};

bool isThreadSignal(int signal) {
  for (int s : kThreadSignals) {
    if (s == signal) return true;
  }
  return false;
}

void ignoredLine(int signal, bool async) {
  const char* text = nullptr;
  switch (signal) {
    case 13: text = "Signal 13: broken pipe (ignored)\n"; break;
    case 27: case 29: text = "Signal 27 or 29: profiling timer expired (ignored)\n"; break;
    case 26: case 28: text = "Signal 26 or 28: virtual alarm clock (ignored)\n"; break;
    case 17: text = "SIGCHLD\n"; break;
    case 23: text = "SIGURG\n"; break;
    default: return;
  }
  if (async) {
    safeDebug(text);
  } else {
    printd("%s", text);
    std::fflush(stdout);
  }
}

// Both signal routes end here. With async true the code may have interrupted anything, even a
// thread inside printf(), so output goes through write() alone; on the signal thread printd() and
// fflush() are allowed.
void handleSignal(int signal, bool async) {
  if (async) {
    safeDebugNumber("Got signal ", signal, "\n");
  } else {
    printd("Got signal %d\n", signal);
    std::fflush(stdout);
  }
  const main_signal_decision d = main_signalDecision(signal);
  switch (d.action) {
    case MAIN_SIGNAL_IGNORE:
      ignoredLine(signal, async);
      return;
    case MAIN_SIGNAL_BACKTRACE:
      safeDebug("SIGXCPU: real time task has been switched to secondary mode!\n");
      debugBacktrace();
      return;
    case MAIN_SIGNAL_CRASH:
      crash(signal);
    case MAIN_SIGNAL_FAULT:
      exitFromSignal(d.exitStatus);
    default:
      // A termination request caught in a handler leaves out the SPI close and the stdio flush of
      // exit_TQ(); fflush() may not be called from a handler.
      if (async) exitFromSignal(0);
      exit_TQ();
  }
}

// sigwait() needs its signals blocked, so main_installSignalHandlers() blocks this same set before
// it creates the thread.
void* signalThreadBody(void*) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kThreadSignals) sigaddset(&set, s);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) handleSignal(signal, false);
  }
  return nullptr;
}

// ---- start-up steps ----

void startThread(pthread_t* thread, void* (*body)(void*), void* argument, size_t stack) {
  tqstuffPthreadCreate(thread, body, argument, stack);
}

void makeDirectory(const char* logical) {
  TqPath p(logical);
  if (p.ok()) ::mkdir(p.c_str(), 0777);
}

void* hcLinkHandler(void*) {
  Tqhc_serve(&tqhc, link_hc);
  return nullptr;
}

// The panel is tried once; a panel that does not answer leaves its link
// closed (its thread ends at once and every notice is dropped). Answers
// whether the unit has a panel.
bool initializeFrontPanel() {
  printd("Initialising HC link...\n");
  Tqhc_init(&tqhc);
  Tqhcupdate_init(&tqhc);
  bool fitted = false;
  link_hc = nullptr;
  if (device_config_usesHC()) {
    printd("    Device with HC\n");
    Tqhc_open(&tqhc, "/dev/tqhc", 0);
    link_hc = &hcLinkRecord;
    scpi_link_init(&link_list, link_hc, 256, 256, "HC Front Panel");
    startThread(&hcLinkThread, hcLinkHandler, nullptr, MAIN_THREAD_STACK);
    // The answer follows device_config_usesHC(), not the result of Tqhc_open(), so initialize()
    // calls hcupdate_everything() even when the panel did not open.
    fitted = true;
  } else {
    printd("    Device without HC\n");
  }
  printd("Done. (Initialising HC link)\n");
  return fitted;
}

void initializeVxi() {
  printd("Init VXI links\n");
#if defined(DEVICEFW_HOST_DEPS)
  link_vxiA = &vxiALinkRecord;
  link_vxiB = &vxiBLinkRecord;
  scpi_link_init(&link_list, link_vxiA, 1024, 1024, "VXI-11 Channel A");
  scpi_link_init(&link_list, link_vxiB, 1024, 1024, "VXI-11 Channel B");
  tq_vxi_link_init(link_vxiA, link_vxiB);
  printd("Start VXI thread\n");
  startThread(&vxiCoreThread, vxiCoreHandler, nullptr, MAIN_VXI_THREAD_STACK);
#else
  printd("    VXI-11 server not built (no RPC library): no VXI-11 links\n");
#endif
}

}  // namespace

// ---- command line ----

main_option main_parseOptions(int argc, const char* const* argv) {
  // Exactly one argument is examined: "-v" alone gives MAIN_OPTION_VERBOSE, while "-v -d" makes
  // argc 3 and counts as no option.
  if (argc != 2 || !argv || !argv[1]) return MAIN_OPTION_NONE;
  if (std::strcmp(argv[1], "-d") == 0) return MAIN_OPTION_DAEMON;
  if (std::strcmp(argv[1], "-v") == 0) return MAIN_OPTION_VERBOSE;
  return MAIN_OPTION_NONE;
}

// ---- signals and exit ----

main_signal_decision main_signalDecision(int signal) {
  // Gives the action, the exit status and whether the signal thread takes the signal. 15 gives
  // TERMINATE, 0, 1; 5 gives TERMINATE, 0, 0, as it is not in kThreadSignals; 6 gives FAULT with
  // status 134.
  switch (signal) {
    // The default action of SIGPIPE (13) ends the process; with the signal caught and ignored, a
    // write to a connection that the peer has closed fails with EPIPE instead.
    case 13: case 26: case 29:
      return {MAIN_SIGNAL_IGNORE, 0, 0};
    // These five must match the numbers that the loop in main_installSignalHandlers() skips.
    case 17: case 18: case 23: case 27: case 28:
      return {MAIN_SIGNAL_NOT_INSTALLED, 0, 0};
    case 24:
      return {MAIN_SIGNAL_BACKTRACE, 0, 0};
    case 11:
      return {MAIN_SIGNAL_CRASH, 128 + 11, 0};
    case 4: case 6: case 7: case 8:  // SIGILL, SIGABRT, SIGBUS, SIGFPE
      return {MAIN_SIGNAL_FAULT, 128 + signal, 0};
    default:
      if (signal < 1 || signal > 31 || signal == 9 || signal == 19) return {MAIN_SIGNAL_NOT_INSTALLED, 0, 0};
      return {MAIN_SIGNAL_TERMINATE, 0, isThreadSignal(signal) ? 1 : 0};
  }
}

void signal_handler(int signal) {
  // The interrupted code may be about to test errno after a failed call, and the output made here
  // could change it.
  const int saved = errno;
  handleSignal(signal, true);
  errno = saved;
}

void main_writeCrashRecord(int fd, void* const* frames, int32_t count) {
  // The array size counts the closing zero byte, which must not get into the file.
  // backtrace_symbols_fd() writes straight to fd, whereas backtrace_symbols() would allocate
  // memory inside a crash handler.
  safeWrite(fd, MAIN_CRASH_BANNER, sizeof MAIN_CRASH_BANNER - 1);
  if (count > 0) backtrace_symbols_fd(frames, count, fd);
}

int32_t main_installSignalHandlers() {
  if (tqpath_map("/tolvane/segv", crashRecordPath, sizeof crashRecordPath) != 0) crashRecordPath[0] = 0;
  if (tqpath_map("/var/fs/tq.rw", crashWritableFlag, sizeof crashWritableFlag) != 0) crashWritableFlag[0] = 0;
  // The first backtrace loads the unwinder; done here, not in a handler.
  void* warm[4];
  backtrace(warm, 4);

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  // The C library's signal(): restarted calls; the handler's own signal is
  // blocked while it runs.
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  for (int s = 0; s <= 31; ++s) {
    if (s == 17 || s == 18 || s == 23 || s == 27 || s == 28) continue;
    if (sigaction(s, &sa, nullptr) != 0) printd("signal( %d, ... ) failed\n", s);
  }

  sigset_t set;
  sigemptyset(&set);
  for (int s : kThreadSignals) sigaddset(&set, s);
  // Threads created from here on inherit the blocked set, so these signals stay pending for
  // sigwait() rather than interrupting a link thread. A thread started before this call would
  // still take them in signal_handler().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (tqstuffPthreadCreate(&signalThread, signalThreadBody, nullptr, MAIN_THREAD_STACK) != 0) {
    // Without the signal thread nobody would fetch the blocked signals and a SIGTERM would stay
    // pending; unblocked, they reach signal_handler() after all.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return -1;
  }
  return 0;
}

void exit_TQ() {
  if (!claimExit()) park();
  printd("exit_TQ()\n");
  tqspiClose();
  // _exit() does not flush stdio, so text still buffered would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

// ---- start-up ----

void preparePaths() {
  makeDirectory("/tolvane");
  makeDirectory("/tolvane/cust");
  makeDirectory("/tolvane/cust/list");
}

// The file's commands run on link_file, so that link and the parser must be set up before this
// call.
void loadDefaultSettings(DeviceRecord* /*device*/) { scpi_execute_commandFile(link_file, kPowerOnSettings); }

void initialize() {
  pid = getpid();
  preparePaths();
  // Comes before Device_create() and device_config_init(), so that a file replacement cut off in
  // the last run is undone before start-up goes on to the configuration.
  staged_file_sweep();
  DeviceRecord* device = Device_create();
  device_config_init();
  makeDirectory("/tolvane/cust/list");
  makeDirectory("/tolvane/cust/flatness");
  printd("Device = %p\n", static_cast<void*>(device));

  // Comes before the first startThread() because of the inherited signal mask. The result is not
  // tested: start-up goes on even without the signal thread.
  main_installSignalHandlers();
  tqspiOpen();

  printd("Initialising SCPI link list...\n");
  scpi_link_initAll(&link_list);
  printd("Done. (Initialising SCPI link list)\n");

  const bool frontPanel = initializeFrontPanel();

  printd("Initialising Device...\n");
  device_config_getLanConfig();
  Device_init(device);
  parserContext.device = device;
  scpi_parser_init(&parserContext);
  scpi_parser_installIntoExecutor();
  tq_event_installIntoExecutor();
  if (frontPanel) hcupdate_everything(device);
  printd("Done. (Initialising Device)\n");

  Tqsocket_open(&tqsocket, kScpiPort);

  printd("Init console link, processing device defaults command file\n");
  link_file = &fileLinkRecord;
  link_console = &consoleLinkRecord;
  scpi_link_init(&link_list, link_file, 128, 128, "File");
  scpi_link_init(&link_list, link_console, 1024, 1024, "Console");
  // The power-on file runs on this thread before the console, socket, VXI, USB and GPIB threads
  // are started, so no command from those links can get in ahead of it.
  loadDefaultSettings(device);
  startThread(&consoleLinkThread, consoleLinkHandler, nullptr, MAIN_THREAD_STACK);

  printd("Init socket link\n");
  link_socket = &socketLinkRecord;
  scpi_link_init(&link_list, link_socket, 1024, 1024, "Socket Port 18");
  startThread(&socketLinkThread, socketLinkHandler, nullptr, MAIN_THREAD_STACK);

  initializeVxi();

  printd("Init USB link...\n");
  link_usb = &usbLinkRecord;
  scpi_link_init(&link_list, link_usb, 1024, 1024, "USB");
  if (tqusb_open(&tqusb, "/dev/usbtmc") == 0) startThread(&usbLinkThread, usbLinkHandler, nullptr, MAIN_THREAD_STACK);
  printd("Done. (Initialising USB link)\n");

  printd("Init GPIB link...\n");
  if (device_config_usesGPIB()) {
    printd("    Device with GPIB\n");
    link_gpib = &gpibLinkRecord;
    scpi_link_init(&link_list, link_gpib, 1024, 1024, "GPIB");
    if (tqgpib_open(&tqgpib, "/dev/gpib") == 0) {
      startThread(&gpibLinkThread, gpibLinkHandler, nullptr, MAIN_THREAD_STACK);
    }
  } else {
    printd("    Device without GPIB\n");
  }
  printd("Done. (Initialising GPIB link)\n");

  // The cycle uses tqsocket, tqusb and tqgpib, so its thread starts after the steps that open
  // them.
  startThread(&ipAddressChangeThread, ipAddressChangeHandler, device, MAIN_THREAD_STACK);

  tqsocketBcastOpen(&rcmdevFinderSocket, kFinderPort, device);
  startThread(&rcmdevFinderThread, rcmdevFinderHandler, nullptr, MAIN_THREAD_STACK);

  scpi_link_checkLinkList(link_list);
  tqstuff_printMemoryUsage();
  printd("\nDevice is running!\n");

  for (;;) scpi_execute(link_list, device, MAIN_EXECUTOR_PERIOD_MS);
}

// ---- thread bodies ----

void* consoleLinkHandler(void*) {
  // At the end of standard input the pass parks instead of returning.
  for (;;) Tqconsole_handle(link_console);
  return nullptr;
}

void* socketLinkHandler(void*) {
  for (;;) Tqsocket_handle(&tqsocket, link_socket);
  return nullptr;
}

void* vxiCoreHandler(void*) {
#if defined(DEVICEFW_HOST_DEPS)
  const tq_vxi_options options = tq_vxi_defaultOptions();
  tq_vxi_link_run(&options, nullptr);
  printd("vxiCoreHandler(): tq_device_core_svc() returned, VXI-11 core channel is shut down\n");
#endif
  return nullptr;
}

void* usbLinkHandler(void*) {
  // A nonzero answer ends this thread for good, unlike the socket and GPIB loops, which take no
  // notice of a result.
  while (tqusb_handle(&tqusb, link_usb) == 0) {
  }
  printd("usbLinkHandler(): error: USB link halted\n");
  return nullptr;
}

void* gpibLinkHandler(void*) {
  for (;;) tqgpib_handle(&tqgpib, link_gpib);
  return nullptr;
}

void* rcmdevFinderHandler(void*) {
  for (;;) tqsocketBcastHandle(&rcmdevFinderSocket);
  return nullptr;
}

// ---- watchdog ----

int8_t main_batteryState(float volts) {
  // A level applies strictly above its threshold: 7.0 V gives 4, exactly 7.5 V gives 5. The later
  // tests compare as double, which matters at the edges: 6.9f is slightly above 6.9 and gives 4. A
  // NaN fails every test and gives 1; 2 is not returned.
  if (volts > 7.5f) return 6;
  const double v = volts;
  if (v > 7.2) return 5;
  if (v > 6.9) return 4;
  if (v > 6.6) return 3;
  return 1;
}

int32_t ipAddressChangeCycle(DeviceRecord* device, ipAddressChangeState* state) {
  char address[16];
  netif_ownAddressText(address);
  std::snprintf(state->scratch, sizeof state->scratch, "%s", address);
  int32_t changed = 0;
  if (std::strncmp(address, currentIpAddress, sizeof currentIpAddress) != 0) {
    // Stored before the notices run, so the next pass compares equal and each change is announced
    // once.
    std::snprintf(currentIpAddress, sizeof currentIpAddress, "%s", address);
    changed = 1;
    openSynchronousDeviceAccess();
    if (main_watchdog_notices.ipAddress) main_watchdog_notices.ipAddress();
    device_config_getLanConfig();
    closeSynchronousDeviceAccess();
    // The reset follows the closing call, so the synchronous device access is not held while the
    // socket is reset.
    Tqsocket_reset(&tqsocket);
  }

  if (device_config_usesBattery() && device_hookRegistered(Device_getBatteryVoltage)) {
    const int8_t s = main_batteryState(Device_getBatteryVoltage(device));
    // Only a change of level is sent: 7.4 V and then 7.3 V are both 5 and stay quiet, while 7.1 V
    // gives 4 and one notice.
    if (s != state->lastBatteryState) {
      if (main_watchdog_notices.batteryState) main_watchdog_notices.batteryState(s);
      state->lastBatteryState = s;
    }
  }

  tqusb_check_connection(&tqusb, link_usb, 0);
  tqgpib_check_connection(&tqgpib, link_gpib, 0);
  return changed;
}

void* ipAddressChangeHandler(void* device) {
  ipAddressChangeState state;
  for (;;) {
    ipAddressChangeCycle(static_cast<DeviceRecord*>(device), &state);
    timespec left{MAIN_WATCHDOG_PERIOD_S, 0};
    // nanosleep() writes the remaining time back into left, so an interrupted wait continues
    // instead of starting over. Any other error ends the wait, and the next cycle runs at once.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  return nullptr;
}
