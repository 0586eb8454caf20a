/* SoC model: what its sources share (not for users of the model). */
#ifndef PLATFORM_SOCMODEL_SOCMODEL_INTERNAL_H
#define PLATFORM_SOCMODEL_SOCMODEL_INTERNAL_H

#include <stdint.h>

#include "sim/socmodel/socmodel.h"
#include "sim/socmodel/socmodel_ssc.h"

/* Whether a peripheral's clock is on; a fault naming `who` when not. */
int soc_clock_on(unsigned id, const char* who);
/* Reports interrupt lines that rose to the stand-in. */
void soc_irq_check(void);

/* The SSC (socmodel_ssc.c). */
#define SOC_BASE_SSC 0xFFFBC000u
void soc_ssc_reset(void);
uint32_t soc_ssc_read(uint32_t off);
void soc_ssc_write(uint32_t off, uint32_t value);
/* Time of the SSC's next event (a buffer filling up), UINT64_MAX none. */
uint64_t soc_ssc_next_event(void);
/* Receives every frame due by `now`. */
void soc_ssc_run_to(uint64_t now);
int soc_ssc_irq(void);

#endif
