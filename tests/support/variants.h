// Serial numbers of the hardware variants the tests run against. The serial
// number decides which boards the firmware drives (frame/device_config_options.h);
// write one to /tolvane/dev/sn and run device_config_init.
#pragma once

#include "frame/device_config.h"

namespace dfwtest {

struct Variant {
  const char* name;
  const char* sn;
  const char* tests;  // what the variant is there for
};

// c[k]: character k of the serial number.
inline constexpr Variant kVariants[] = {
    {"default", DEVICE_CONFIG_DEFAULT_SN,
     "no identity file: no front panel, no GPIB, no battery, no reference board, no analog-board revision"},
    {"simulation", DEVICE_CONFIG_SIMULATION_SN,
     "the simulated unit: TQPN18G family with front panel, controller 1E, analog board 2A, DDS boards as "
     "references, GPIB, 12 V / 1 A DUT supply, no battery"},
    {"tqpn3000", "210-223300210-0002",
     "TQPN3000 family (c[1] '1'): the software measurement engine, otherwise as the simulation"},
    {"rs450-ocxo", "220-223300410-0003",
     "RS450 reference-source board with OCXO (c[10] '4') instead of the DDS boards"},
    {"rs7g", "220-223300510-0004", "RS7G reference-source board (c[10] '5')"},
    {"hc-no-gpib", "220-223300200-0005", "front panel fitted but no GPIB interface (c[11] '0')"},
    {"battery", "220-223301210-0006", "battery fitted (c[9] '1')"},
};

}  // namespace dfwtest
