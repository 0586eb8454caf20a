/*
 * Builds one simulated unit per process and drives its command links from the calling thread, in
 * place of a transport and an executor thread. The parser context is shared state: it holds the
 * device that startInput resets and the error queue that reset empties. A target calls startInput,
 * then feeds a link or recalls settings, and ends with reset. Within feed, each pass moves bytes
 * in, executes, and takes the answer out, so that a full buffer on either side can drain before
 * the next pass.
 */
#include "tests/fuzz/fuzz_world.h"

#include <cstring>
#include <string_view>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "hardware/TQPN_AD.h"
#include "hardware/tqspi.h"
#include "platform/xenomai.h"
#include "measurement/pn_measure.h"
#include "scpi/scpi_errorqueue.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_store_recall.h"
#include "sim/sim_boards.h"
#include "sim/sim_boards_analog.h"
#include "sim/sim_tqko.h"
#include "tests/support/test_support.h"

namespace dfwfuzz {

namespace {
scpi_parser_context context{};

// Made on the first call, so it does not depend on the order in which static objects of different
// source files are built.
dfwtest::TempRoot& root() {
  static dfwtest::TempRoot made;
  return made;
}
}  // namespace

void startInput() {
  // Must come first: context.device is null until the world has been built.
  world();
  DeviceRecord* d = context.device;
  Device_setDefaults(d);
  Device_selectPhaseNoiseAlgBoardA(d);
  config_reset(d);
  SamplerRecord* s = d->sampler;
  TQPN_AD_setSamples(s, 1000);
  TQPN_AD_setDivider(s, 1);
  TQPN_AD_setChannels(s, 2);
  TQPN_AD_setFilter(s, 0);
  TQPN_AD_setDelay(s, 1);
  TQPN_AD_setVersion1B(s);
  d->statusRegisters = device_status_registers{};
}

void writeFile(const char* logical, const uint8_t* data, size_t size) {
  root().write(logical, std::string_view(reinterpret_cast<const char*>(data), size));
}

World& world() {
  // The data root has to exist before the set-up below runs.
  root();
  // The initialiser of a static local runs once, so later calls only return the pointer.
  static World* w = [] {
    // Static, because link_file and the link list go on using these links after the lambda has
    // returned.
    static World made{};
    // A working unit: the SPI device and the boards answer, so that board
    // paths run to their end instead of failing at their first transfer.
    device_config_testSetSN("220-223300210-0001");  // the simulation's unit, GPIB fitted
    device_config_loadModelNameExt();
    sim_tqko_install();
    sim_boards_install_controller();
    if (device_config_usesTQPN_2040DDS())
      sim_boards_install_dds(!device_config_uses_2040_DDS_1D() && !device_config_uses_2040_DDS_1C());
    sim_boards_install_analog();
    tqspiOpen();
    // The board paths' microsecond waits sleep in this thread instead of
    // starting a wait task each (hundreds per reset of the unit).
    static RT_TASK self;
    rt_task_shadow(&self, "fuzz", 0, 0);
    scpi_link_initAll(&link_list);
    scpi_link_init(&link_list, &made.socket, 256, 256, "Socket Port 18");
    scpi_link_init(&link_list, &made.file, 128, 128, "File");
    link_file = &made.file;
    context.device = Device_create();
    Device_init(context.device);
    initMeasurementConfiguration(context.device);
    // Comes after the device is set up, so the parser starts with a context that already points to
    // it.
    scpi_parser_init(&context);
    scpi_parser_installIntoExecutor();
    return &made;
  }();
  return *w;
}

void feed(scpi_link_record* link, const uint8_t* data, size_t size, bool end) {
  size_t sent = 0;
  int32_t more = 0;
  // At least 64 passes, even for empty input; 100 bytes allow 464. This ends the loop when a link
  // takes no more bytes or its answer never finishes.
  const size_t limit = 64 + 4 * size;
  for (size_t pass = 0; pass < limit; ++pass) {
    if (sent < size) {
      char* at = nullptr;
      const int32_t room = tqcommOpenCmd(link, &at);
      size_t n = size - sent;
      if (room >= 0 && n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
      if (room > 0 && n > 0) {
        std::memcpy(at, data + sent, n);
        // The end mark goes with the piece that holds the last byte, and before that piece is
        // closed.
        if (end && sent + n == size) tqcommEndCmd(link, static_cast<int32_t>(n));
        tqcommCloseCmd(link, static_cast<int32_t>(n));
        sent += n;
      } else {
        // An opened command buffer is closed even when nothing was written to it.
        tqcommCloseCmd(link, 0);
      }
    }
    scpi_link_doHandle(link);
    // Commands run between opening and closing device access, and the link is waited for only
    // after access has been given back.
    openSynchronousDeviceAccess();
    scpi_execute_link(link);
    closeSynchronousDeviceAccess();
    scpi_link_waitHandled(link);
    char* answer = nullptr;
    const int32_t n = tqcommPeekAns(link, &answer, &more);
    tqcommClearAns(link, n, &more);
    // Answers may still be pending after the last byte was sent, so the loop goes on until the
    // link reports no more.
    if (sent >= size && !more) break;
  }
}

// Block transfers are cancelled before the link is flushed. The error queue belongs to the shared
// context, so resetting either link empties it for both.
void reset(scpi_link_record* link) {
  scpi_exec_cancelBlockDataReceive(link);
  scpi_exec_cancelBlockDataSend(link);
  scpi_link_flush(link);
  scpi_clearErrorQueue(&context.errorQueue);
}

}  // namespace dfwfuzz
