/* Kernel stand-in: the static memory controller's chip-select registers
 * (offsets from AT91_SMC, 0x10 per chip select) and the timing record of
 * the kernel's configuration routine (clock cycles). */
#ifndef KSTANDIN_MACH_AT91SAM9_SMC_H
#define KSTANDIN_MACH_AT91SAM9_SMC_H
#include "../linux/types.h"

#define AT91_SMC_SETUP(n) (AT91_SMC + 0x00 + (n) * 0x10)
#define AT91_SMC_NWESETUP_(x) ((x) << 0)
#define AT91_SMC_NCS_WRSETUP_(x) ((x) << 8)
#define AT91_SMC_NRDSETUP_(x) ((x) << 16)
#define AT91_SMC_NCS_RDSETUP_(x) ((x) << 24)
#define AT91_SMC_PULSE(n) (AT91_SMC + 0x04 + (n) * 0x10)
#define AT91_SMC_NWEPULSE_(x) ((x) << 0)
#define AT91_SMC_NCS_WRPULSE_(x) ((x) << 8)
#define AT91_SMC_NRDPULSE_(x) ((x) << 16)
#define AT91_SMC_NCS_RDPULSE_(x) ((x) << 24)
#define AT91_SMC_CYCLE(n) (AT91_SMC + 0x08 + (n) * 0x10)
#define AT91_SMC_NWECYCLE_(x) ((x) << 0)
#define AT91_SMC_NRDCYCLE_(x) ((x) << 16)
#define AT91_SMC_MODE(n) (AT91_SMC + 0x0C + (n) * 0x10)
#define AT91_SMC_READMODE (1 << 0)
#define AT91_SMC_WRITEMODE (1 << 1)
#define AT91_SMC_DBW_8 (0 << 12)
#define AT91_SMC_DBW_16 (1 << 12)
#define AT91_SMC_TDF_(x) ((x) << 16)

struct sam9_smc_config {
  u8 ncs_read_setup, nrd_setup, ncs_write_setup, nwe_setup;
  u8 ncs_read_pulse, nrd_pulse, ncs_write_pulse, nwe_pulse;
  u16 read_cycle, write_cycle;
  u32 mode;
  u8 tdf_cycles;
};

void sam9_smc_configure(int cs, struct sam9_smc_config* config);
#endif
