/*
 * Gathers the start-up report and runs the start-up sequence that ends in the SCPI executor loop.
 * Each helper above initialize brings up or reports one part, and their lines collect in one
 * static buffer that is written to standard error at the end. Initialize first prepares
 * directories, configuration and signal handling, then the device and the parser, then the links.
 * A transport's link record joins link_list before its start function gets it, and the power-on
 * settings run before the console and the remote links start. The main thread then stays in
 * scpi_execute for good.
 */
#include "app/main.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "device/device.h"
#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/staged_file.h"
#include "frame/tqdebug.h"
#include "frame/tqexit.h"
#include "frame/tqstuff.h"
#include "hardware/tqspi.h"
#include "links/tq_event_handling.h"
#include "links/tq_sample_stream.h"
#include "links/tqconsole.h"
#include "links/tqgpib.h"
#include "links/tqhc.h"
#include "links/tqhcupdate.h"
#include "links/tqsocket.h"
#include "links/tqusb.h"
#include "measurement/pn_measure.h"
#include "platform/tqpath.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_store_recall.h"
#include "links/tq_device_core_svc.h"
#include "links/tq_vxi_links.h"

pid_t pid = 0;

namespace {

// ---- process-wide records (they live as long as the process) ----

scpi_link_record hcLinkRecord;
scpi_link_record fileLinkRecord;
scpi_link_record consoleLinkRecord;
scpi_link_record socketLinkRecord;
scpi_link_record usbLinkRecord;
scpi_link_record gpibLinkRecord;
scpi_link_record vxiALinkRecord;
scpi_link_record vxiBLinkRecord;

// The parser is given this record's address, so it has static storage; initialize sets its device
// before scpi_parser_init sees it.
scpi_parser_context parserContext;

constexpr char kPowerOnSettings[] = "/tolvane/cust/sav0";
// The port asked for first. The one really bound is in tqsocket.port, and reportSocket compares
// the two.
constexpr int32_t kScpiPort = 18;
constexpr int32_t kFinderPort = 9998;

// ---- start-up report ----

char reportText[2048];
// Index of the terminating zero in reportText; it stays at 2047 or below, so the text is a valid
// string after each call.
size_t reportLength = 0;

// "every interface (0.0.0.0)" or the one address.
const char* addressText(uint32_t hostOrder, char (&out)[48]) {
  // This case leaves out untouched, so callers must use the returned pointer, not their buffer.
  // Otherwise the result points into out and is good only as long as that buffer.
  if (hostOrder == 0) return "every interface (0.0.0.0)";
  in_addr a{htonl(hostOrder)};
  char text[INET_ADDRSTRLEN];
  std::snprintf(out, sizeof out, "%s", inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?");
  return out;
}

// The socket as opened: its port, or the fallback and why.
void reportSocket(int32_t opened) {
  char address[48];
  const char* where = addressText(tqsocket.bindAddress, address);
  // Nothing is bound here, so the line names the port that was asked for.
  if (opened != 0) {
    main_report("SCPI socket: not listening (port %d: %s); retried every second\n", kScpiPort,
                std::strerror(tqsocket.bindError));
  } else if (tqsocket.port != kScpiPort) {
    // A fallback port was bound, while bindError still tells why 18 was not. With EACCES the line
    // ends in the system's error text plus the hint about root, as 18 is below 1024.
    main_report("SCPI socket: TCP %d on %s, NOT %d: %s%s\n", tqsocket.port, where, kScpiPort,
                tqsocket.bindError == EADDRINUSE ? "another program holds it (a client on 18 talks to that one)"
                                                 : std::strerror(tqsocket.bindError),
                tqsocket.bindError == EACCES ? " (ports below 1024 need root)" : "");
  } else {
    main_report("SCPI socket: TCP %d on %s\n", tqsocket.port, where);
  }
}

void reportFinder(int32_t opened) {
  char address[48];
  if (opened == 0)
    main_report("finder: UDP %d on %s\n", rcmdevFinderSocket.port, addressText(rcmdevFinderSocket.bindAddress, address));
  else
    main_report("finder: OFF, UDP %d: %s\n", kFinderPort, std::strerror(rcmdevFinderSocket.bindError));
}

// The stream's thread binds on its own: give it a moment.
void reportStream() {
  // At most 50 sleeps of 10 ms, so half a second; the wait ends as soon as the thread publishes a
  // port.
  for (int i = 0; i < 50 && tq_sample_stream.port.load() == 0; ++i) usleep(10000);
  char address[48];
  // Loaded once, so the port tested is also the port printed.
  const int32_t port = tq_sample_stream.port.load();
  if (port != 0)
    main_report("sample stream: TCP %d on %s (raw samples, no SCPI)\n", port,
                addressText(tq_sample_stream.socket.bindAddress, address));
  else
    main_report("sample stream: not listening yet on TCP %d (taken?); retried at each acquisition\n",
                TQ_SAMPLE_STREAM_PORT);
}

// Started in the background or under a harness, standard input is often
// /dev/null: the console then reads its end at once and serves nothing.
void reportConsole() {
  struct stat in {};
  // fstat fails when descriptor 0 is closed. The next test goes by device number, 1:3 being
  // /dev/null on Linux, so it holds whatever path was used to open it.
  if (fstat(STDIN_FILENO, &in) != 0)
    main_report("console: OFF, no standard input\n");
  else if (S_ISCHR(in.st_mode) && major(in.st_rdev) == 1 && minor(in.st_rdev) == 3)
    main_report("console: OFF, standard input is /dev/null\n");
  else
    main_report("console: SCPI on standard input\n");
}

// ---- start-up steps ----

void makeDirectory(const char* logical) {
  TqPath p(logical);
  // The result is dropped because an existing directory is the normal case on later starts. mkdir
  // creates one level only, so parents must be made first.
  if (p.ok()) ::mkdir(p.c_str(), 0777);
}

// The panel is tried once; a panel that does not answer leaves its link
// closed (its thread ends at once and every notice is dropped). Answers
// whether the unit has a panel.
bool initializeFrontPanel() {
  printd("Initialising HC link...\n");
  Tqhc_init(&tqhc);
  Tqhcupdate_init(&tqhc);
  bool fitted = false;
  // Stays null on a unit without a panel; only the branch below attaches a record.
  link_hc = nullptr;
  if (device_config_usesHC()) {
    printd("    Device with HC\n");
    Tqhc_open(&tqhc, "/dev/tqhc", 0);
    link_hc = &hcLinkRecord;
    scpi_link_init(&link_list, link_hc, 256, 256, "HC Front Panel");
    Tqhc_start(&tqhc, link_hc);
    // Follows the configuration, not the result of Tqhc_open, so a silent panel still counts as
    // fitted and initialize still calls hcupdate_everything.
    fitted = true;
  } else {
    printd("    Device without HC\n");
  }
  printd("Done. (Initialising HC link)\n");
  return fitted;
}

void initializeVxi() {
  printd("Init VXI links\n");
  link_vxiA = &vxiALinkRecord;
  link_vxiB = &vxiBLinkRecord;
  scpi_link_init(&link_list, link_vxiA, 1024, 1024, "VXI-11 Channel A");
  scpi_link_init(&link_list, link_vxiB, 1024, 1024, "VXI-11 Channel B");
  tq_vxi_link_init(link_vxiA, link_vxiB);
  printd("Start VXI thread\n");
  // Kept in a local because the report below prints the bind address the server was started with.
  const tq_vxi_options options = tq_vxi_defaultOptions();
  if (tq_vxi_link_start(&options) != 0) {
    printd("initialize(): the VXI-11 server did not start\n");
    const char* why = tq_vxi_service_failure();
    main_report("VXI-11: OFF, %s\n", why[0] ? why : "the server did not start");
  } else {
    char address[48];
    main_report("VXI-11: inst0, core TCP %u, abort TCP %u on %s, registered with the portmapper\n",
                tq_vxi_link_corePort(), tq_vxi_link_abortPort(), addressText(options.bindAddress, address));
  }
}

}  // namespace

// ---- start-up report ----

void main_report(const char* format, ...) {
  if (reportLength >= sizeof reportText - 1) return;
  int n = std::snprintf(reportText + reportLength, sizeof reportText - reportLength, "devicefw: ");
  // snprintf returns the untruncated length, hence the cap. At 2040 the 10-character prefix would
  // give 2050; 7 characters fit and the length becomes 2047, after which further calls return at
  // once.
  if (n > 0) reportLength = std::min(sizeof reportText - 1, reportLength + static_cast<size_t>(n));
  va_list args;
  va_start(args, format);
  n = std::vsnprintf(reportText + reportLength, sizeof reportText - reportLength, format, args);
  va_end(args);
  if (n > 0) reportLength = std::min(sizeof reportText - 1, reportLength + static_cast<size_t>(n));
}

void main_reportReady() {
  main_report("ready\n");
  std::fputs(reportText, stderr);
  std::fflush(stderr);
}

// ---- command line ----

main_option main_parseOptions(int argc, const char* const* argv) {
  // Two options together, as in "-v -d", make argc 3, so neither takes effect.
  if (argc != 2 || !argv || !argv[1]) return MAIN_OPTION_NONE;
  if (std::strcmp(argv[1], "-d") == 0) return MAIN_OPTION_DAEMON;
  if (std::strcmp(argv[1], "-v") == 0) return MAIN_OPTION_VERBOSE;
  return MAIN_OPTION_NONE;
}

// ---- start-up ----

void preparePaths() {
  makeDirectory("/tolvane");
  makeDirectory("/tolvane/cust");
  makeDirectory("/tolvane/cust/list");
}

// link_file must be set and initialised before this call; the device argument is not used.
void loadDefaultSettings(DeviceRecord* /*device*/) { scpi_execute_commandFile(link_file, kPowerOnSettings); }

void initialize() {
  // The entry forks for -d before it calls initialize, so this is the daemon's own id.
  pid = getpid();
  preparePaths();
  staged_file_sweep();
  DeviceRecord* device = Device_create();
  device_config_init();
  makeDirectory("/tolvane/cust/list");
  makeDirectory("/tolvane/cust/flatness");
  printd("Device = %p\n", static_cast<void*>(device));

  tqexit_setHook(exit_TQ);
  // Threads inherit the signal mask of their creator, so the calls that start transport threads
  // must stay below this one. A thread started earlier could take a termination request in the
  // handler instead of leaving it to the signal thread.
  main_installSignalHandlers();
  tqspiOpen();

  printd("Initialising SCPI link list...\n");
  scpi_link_initAll(&link_list);
  printd("Done. (Initialising SCPI link list)\n");

  const bool frontPanel = initializeFrontPanel();

  printd("Initialising Device...\n");
  device_config_getLanConfig();
  // Registered ahead of Device_init, so the hook is in place when the device is set up.
  Device_setMeasurementInit(pn_measure_init);
  Device_init(device);
  tq_sample_stream_start(device->sampler);
  parserContext.device = device;
  // The parser and the event handling go into the executor before loadDefaultSettings runs the
  // first command file.
  scpi_parser_init(&parserContext);
  scpi_parser_installIntoExecutor();
  tq_event_installIntoExecutor();
  if (frontPanel) hcupdate_everything(device);
  printd("Done. (Initialising Device)\n");

  const int32_t socketOpened = Tqsocket_open(&tqsocket, kScpiPort);
  reportSocket(socketOpened);

  printd("Init console link, processing device defaults command file\n");
  link_file = &fileLinkRecord;
  link_console = &consoleLinkRecord;
  scpi_link_init(&link_list, link_file, 128, 128, "File");
  scpi_link_init(&link_list, link_console, 1024, 1024, "Console");
  // Runs while the console, socket, VXI, USB and GPIB links are not yet started, so their commands
  // cannot come ahead of the saved settings.
  loadDefaultSettings(device);
  tqconsole_start(link_console);

  printd("Init socket link\n");
  link_socket = &socketLinkRecord;
  scpi_link_init(&link_list, link_socket, 1024, 1024, "Socket Port 18");
  Tqsocket_start(&tqsocket, link_socket);

  initializeVxi();

  printd("Init USB link...\n");
  link_usb = &usbLinkRecord;
  // The record joins the list even if the device then fails to open; the link is just not started.
  scpi_link_init(&link_list, link_usb, 1024, 1024, "USB");
  if (tqusb_open(&tqusb, "/dev/usbtmc") == 0)
    tqusb_start(&tqusb, link_usb);
  else
    main_report("USB: OFF, /dev/usbtmc does not open\n");
  printd("Done. (Initialising USB link)\n");

  printd("Init GPIB link...\n");
  // Without GPIB no record is added to the list, unlike a GPIB port that fails to open.
  if (device_config_usesGPIB()) {
    printd("    Device with GPIB\n");
    link_gpib = &gpibLinkRecord;
    scpi_link_init(&link_list, link_gpib, 1024, 1024, "GPIB");
    if (tqgpib_open(&tqgpib, "/dev/gpib") == 0)
      tqgpib_start(&tqgpib, link_gpib);
    else
      main_report("GPIB: OFF, /dev/gpib does not open\n");
  } else {
    printd("    Device without GPIB\n");
  }
  printd("Done. (Initialising GPIB link)\n");

  // A changed address makes the watchdog reset the socket link, so that link has to be up first.
  main_watchdogStart(device);

  const int32_t finderOpened = tqsocketBcastOpen(&rcmdevFinderSocket, kFinderPort, device);
  reportFinder(finderOpened);
  tqsocketBcastStart(&rcmdevFinderSocket);

  scpi_link_checkLinkList(link_list);
  tqstuff_printMemoryUsage();
  // Left until late because it may wait; the stream's thread has had the rest of the start-up to
  // bind.
  reportStream();
  reportConsole();
  printd("\nDevice is running!\n");
  main_reportReady();

  for (;;) scpi_execute(link_list, device, MAIN_EXECUTOR_PERIOD_MS);
}

