// The plain status block the device record holds; what its words mean and
// the operations on it belong to the command side (scpi/status_registers.h).
#pragma once

#include <cstdint>

// One SCPI status register (STATus:OPERation or STATus:QUEStionable).
struct status_register {
  uint16_t enable;       // ENABle mask
  uint16_t condition;    // CONDition bits
  uint16_t ntransition;  // NTRansition filter
  uint16_t ptransition;  // PTRansition filter
  uint16_t event;        // EVENt bits; cleared when read
};
static_assert(sizeof(status_register) == 10);

struct device_status_registers {
  status_register operation;
  status_register questionable;
  uint16_t ese;  // standard event status enable, low 8 bits only
  uint16_t esr;  // standard event status register
  uint16_t sre;  // service request enable, low 8 bits only
};
static_assert(sizeof(device_status_registers) == 26);
