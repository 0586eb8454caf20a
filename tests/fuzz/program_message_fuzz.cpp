// Program messages from a remote link through the executor and the real
// command tree: the whole input as the bytes a client sends, END on the last.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dfwfuzz::World& w = dfwfuzz::world();
  dfwfuzz::startInput();
  dfwfuzz::feed(&w.socket, data, size, true);
  dfwfuzz::reset(&w.socket);
  return 0;
}
