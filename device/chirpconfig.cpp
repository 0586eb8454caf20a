/*
 * Prints a chirp configuration to the debug output, the requested sweep first and then the
 * resulting one, and leaves the record unchanged.
 */
#include "device/chirpconfig.h"

#include "frame/tqdebug.h"

void Chirpconfig_print(const ChirpConfigRecord* config) {
  const ChirpSettings& s = config->set;
  printd("Chirp_print(): set configuration:\n");
  printd("    time %f s\n", s.time);
  printd("    start frequency %f Hz\n", s.startFrequency);
  printd("    stop frequency %f Hz\n", s.stopFrequency);
  printd("    direction %s\n", s.down ? "down" : "up");
  printd("    bidirectional %s\n", s.bidirectional ? "true" : "false");
  // The cast gives %u exactly the type it expects, whatever type uint32_t is on the platform.
  printd("    count %u\n", static_cast<unsigned>(s.count));
  const ChirpActual& a = config->actual;
  printd("Chirp_print(): actual configuration:\n");
  printd("    time %f s\n", a.time);
  printd("    step frequency %f Hz\n", a.stepFrequency);
  printd("    points %u\n", static_cast<unsigned>(a.points));
}
