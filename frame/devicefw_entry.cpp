// Program entry of the firmware. Start-up proper lives in the frame library.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "frame/tqdebug.h"
#include "platform/tqpath.h"

namespace {
// The handler does nothing but set this flag; volatile sig_atomic_t is the type that a signal
// handler may write while main() reads it.
volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  // Status 2 marks a start-up failure; a stop by SIGTERM or SIGINT ends with 0.
  if (!tqpath_root()) {
    std::fprintf(stderr, "devicefw: DEVICEFW_ROOT must name the simulation's data root\n");
    return 2;
  }
  if (argc > 1 && std::strcmp(argv[1], "-v") == 0) tqdebug_enable();
  if (tqpath_prepare_root() != 0) {
    std::fprintf(stderr, "devicefw: cannot prepare the data root %s\n", tqpath_root());
    return 2;
  }
  std::signal(SIGTERM, onStop);
  std::signal(SIGINT, onStop);
  printd("devicefw: running in simulation below %s\n", tqpath_root());
  while (!stopRequested) pause();
  return 0;
}
