#include "app/main.h"

#include <sys/stat.h>
#include <unistd.h>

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

scpi_parser_context parserContext;

constexpr char kPowerOnSettings[] = "/tolvane/cust/sav0";
constexpr int32_t kScpiPort = 18;
constexpr int32_t kFinderPort = 9998;

// ---- start-up steps ----

void makeDirectory(const char* logical) {
  TqPath p(logical);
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
  link_hc = nullptr;
  if (device_config_usesHC()) {
    printd("    Device with HC\n");
    Tqhc_open(&tqhc, "/dev/tqhc", 0);
    link_hc = &hcLinkRecord;
    scpi_link_init(&link_list, link_hc, 256, 256, "HC Front Panel");
    Tqhc_start(&tqhc, link_hc);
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
  const tq_vxi_options options = tq_vxi_defaultOptions();
  if (tq_vxi_link_start(&options) != 0) printd("initialize(): the VXI-11 server did not start\n");
}

}  // namespace

// ---- command line ----

main_option main_parseOptions(int argc, const char* const* argv) {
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

void loadDefaultSettings(DeviceRecord* /*device*/) { scpi_execute_commandFile(link_file, kPowerOnSettings); }

void initialize() {
  pid = getpid();
  preparePaths();
  staged_file_sweep();
  DeviceRecord* device = Device_create();
  device_config_init();
  makeDirectory("/tolvane/cust/list");
  makeDirectory("/tolvane/cust/flatness");
  printd("Device = %p\n", static_cast<void*>(device));

  tqexit_setHook(exit_TQ);
  main_installSignalHandlers();
  tqspiOpen();

  printd("Initialising SCPI link list...\n");
  scpi_link_initAll(&link_list);
  printd("Done. (Initialising SCPI link list)\n");

  const bool frontPanel = initializeFrontPanel();

  printd("Initialising Device...\n");
  device_config_getLanConfig();
  Device_setMeasurementInit(pn_measure_init);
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
  loadDefaultSettings(device);
  tqconsole_start(link_console);

  printd("Init socket link\n");
  link_socket = &socketLinkRecord;
  scpi_link_init(&link_list, link_socket, 1024, 1024, "Socket Port 18");
  Tqsocket_start(&tqsocket, link_socket);

  initializeVxi();

  printd("Init USB link...\n");
  link_usb = &usbLinkRecord;
  scpi_link_init(&link_list, link_usb, 1024, 1024, "USB");
  if (tqusb_open(&tqusb, "/dev/usbtmc") == 0) tqusb_start(&tqusb, link_usb);
  printd("Done. (Initialising USB link)\n");

  printd("Init GPIB link...\n");
  if (device_config_usesGPIB()) {
    printd("    Device with GPIB\n");
    link_gpib = &gpibLinkRecord;
    scpi_link_init(&link_list, link_gpib, 1024, 1024, "GPIB");
    if (tqgpib_open(&tqgpib, "/dev/gpib") == 0) tqgpib_start(&tqgpib, link_gpib);
  } else {
    printd("    Device without GPIB\n");
  }
  printd("Done. (Initialising GPIB link)\n");

  main_watchdogStart(device);

  tqsocketBcastOpen(&rcmdevFinderSocket, kFinderPort, device);
  tqsocketBcastStart(&rcmdevFinderSocket);

  scpi_link_checkLinkList(link_list);
  tqstuff_printMemoryUsage();
  printd("\nDevice is running!\n");

  for (;;) scpi_execute(link_list, device, MAIN_EXECUTOR_PERIOD_MS);
}

