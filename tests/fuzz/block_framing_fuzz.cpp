// Block parameters and the binary framing: a command that receives a file
// (first byte of the input picks it), then the rest of the input as what
// follows it on the link: a block header and payload "#<d><N>..." after the
// command's blank, or the binary framing (32-bit 0, 32-bit length, bytes)
// after its LF.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_world.h"

namespace {
const char* const kCommands[] = {
    "DIAG:FW:DATA ", "DIAG:FW:DATA\n", "DIAG:HAL:TCS ", "DIAG:HAL:TCS\n", "DIAG:CAL:WRIT ", "DIAG:CAL:WRIT\n",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  dfwfuzz::World& w = dfwfuzz::world();
  dfwfuzz::startInput();
  const char* command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  dfwfuzz::feed(&w.socket, reinterpret_cast<const uint8_t*>(command), std::strlen(command), false);
  dfwfuzz::feed(&w.socket, data + 1, size - 1, true);
  dfwfuzz::reset(&w.socket);
  return 0;
}
