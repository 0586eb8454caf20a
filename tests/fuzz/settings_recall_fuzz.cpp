// Recalled settings (*RCL): any content of a settings file, read line by
// line and run on the "File" link through the real command tree.
#include <cstddef>
#include <cstdint>

#include "scpi/scpi_store_recall.h"
#include "tests/fuzz/fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dfwfuzz::World& w = dfwfuzz::world();
  dfwfuzz::startInput();
  dfwfuzz::writeFile("/tolvane/cust/sav7", data, size);
  scpi_recallDeviceSettings(&w.socket, 7);
  dfwfuzz::reset(&w.file);
  dfwfuzz::reset(&w.socket);
  return 0;
}
