/* Pin configuration on the AT91SAM9G20's PIO controllers, through the
 * kernel's fixed mapping of the system peripherals. `pio` is AT91_PIOA,
 * AT91_PIOB or AT91_PIOC; `mask` has one bit per pin. */
#ifndef TQKO_AT91SAM9G20_IO_H
#define TQKO_AT91SAM9G20_IO_H

#include <linux/types.h>
#include <mach/hardware.h>
#include <mach/at91_pio.h>

void PIO_configureInput(unsigned int pio, u32 mask);
/* The level is set before the output is enabled, so the pin never glitches. */
void PIO_configureOutputHigh(unsigned int pio, u32 mask);
void PIO_configureOutputLow(unsigned int pio, u32 mask);
void PIO_configurePeripheralA(unsigned int pio, u32 mask);
void PIO_configurePeripheralB(unsigned int pio, u32 mask);

static inline void PIO_set(unsigned int pio, u32 mask) { at91_sys_write(pio + PIO_SODR, mask); }
static inline void PIO_clear(unsigned int pio, u32 mask) { at91_sys_write(pio + PIO_CODR, mask); }
/* 0 or 1. */
static inline int PIO_get(unsigned int pio, unsigned int pin) { return (at91_sys_read(pio + PIO_PDSR) >> pin) & 1; }

#endif
