/* SoC model: the static memory controller's chip-select timing registers.
 * Only their values matter here: a device on a chip select checks its mode. */
#include <stdio.h>

#include "sim/socmodel/socmodel.h"
#include "sim/socmodel/socmodel_nat9914_internal.h"

/* SETUP, PULSE, CYCLE, MODE per chip select, 0x10 apart. */
static uint32_t g_smc[8][4];

void soc_smc_reset(void) {
  for (unsigned cs = 0; cs < 8; cs++) {
    g_smc[cs][0] = 0x01010101u;
    g_smc[cs][1] = 0x01010101u;
    g_smc[cs][2] = 0x00030003u;
    g_smc[cs][3] = 0x10001000u; /* 16-bit bus, NCS-controlled accesses */
  }
}

uint32_t soc_smc_read(uint32_t off) { return off < 0x80 ? g_smc[off / 0x10][(off % 0x10) / 4] : 0; }

void soc_smc_write(uint32_t off, uint32_t value) {
  static const char* names[4] = {"SETUP", "PULSE", "CYCLE", "MODE"};
  socmodel_note(SOC_EV_REG, "w SMC_%s%u 0x%08x", names[(off % 0x10) / 4], (unsigned)(off / 0x10), (unsigned)value);
  g_smc[off / 0x10][(off % 0x10) / 4] = value;
}

uint32_t soc_smc_mode(unsigned cs) { return cs < 8 ? g_smc[cs][3] : 0; }
