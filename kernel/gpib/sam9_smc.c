/* The static memory controller's chip-select set-up, as the kernel's
 * platform code does it. */
#include <linux/kernel.h>
#include <mach/hardware.h>
#include <mach/at91sam9_smc.h>

/* Writes one chip select's timing into its four controller registers: setup, pulse, cycle and
   mode. Each register is written whole, so a config field left at 0 is written as 0 and no earlier
   setting survives. */
void sam9_smc_configure(int cs, struct sam9_smc_config* config) {
  at91_sys_write(AT91_SMC_SETUP(cs), AT91_SMC_NWESETUP_(config->nwe_setup) |
                                         AT91_SMC_NCS_WRSETUP_(config->ncs_write_setup) |
                                         AT91_SMC_NRDSETUP_(config->nrd_setup) |
                                         AT91_SMC_NCS_RDSETUP_(config->ncs_read_setup));
  at91_sys_write(AT91_SMC_PULSE(cs), AT91_SMC_NWEPULSE_(config->nwe_pulse) |
                                         AT91_SMC_NCS_WRPULSE_(config->ncs_write_pulse) |
                                         AT91_SMC_NRDPULSE_(config->nrd_pulse) |
                                         AT91_SMC_NCS_RDPULSE_((u32)config->ncs_read_pulse));
  /* The cycle covers setup, pulse and hold: with setup 0, pulse 15 and cycle 30, 15 clocks remain. */
  at91_sys_write(AT91_SMC_CYCLE(cs),
                 AT91_SMC_NWECYCLE_(config->write_cycle) | AT91_SMC_NRDCYCLE_((u32)config->read_cycle));
  at91_sys_write(AT91_SMC_MODE(cs), config->mode | AT91_SMC_TDF_((u32)config->tdf_cycles));
}
