/* SoC model: what socmodel.c needs of the static memory controller and of
 * the NAT9914 on its chip select 0 (socmodel_smc.c, socmodel_nat9914.c). */
#ifndef PLATFORM_SOCMODEL_NAT9914_INTERNAL_H
#define PLATFORM_SOCMODEL_NAT9914_INTERNAL_H

#include <stdint.h>

#include "sim/socmodel/socmodel_nat9914.h"

#define SOC_SMC_BASE 0xFFFFEC00u
#define SOC_SMC_SIZE 0x80u

void soc_smc_reset(void);
uint32_t soc_smc_read(uint32_t off);
void soc_smc_write(uint32_t off, uint32_t value);
/* MODE register of a chip select (0-7). */
uint32_t soc_smc_mode(unsigned cs);

/* Power-on state; the chip's reset pin is looked at again. */
void soc_gpib_reset(void);
/* A pin changed: the chip follows its reset line (PC9). */
void soc_gpib_pins_changed(void);

#endif
