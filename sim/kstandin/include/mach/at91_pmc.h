/*
 * Clock controller registers with the AT91_PMC base already added, unlike the bare offsets in
 * at91_pio.h.
 */
#ifndef KSTANDIN_MACH_AT91_PMC_H
#define KSTANDIN_MACH_AT91_PMC_H
#include "at91sam9260.h"
#define AT91_PMC_SCER (AT91_PMC + 0x00)
#define AT91_PMC_SCDR (AT91_PMC + 0x04)
#define AT91_PMC_PCER (AT91_PMC + 0x10) /* peripheral clock enable */
#define AT91_PMC_PCDR (AT91_PMC + 0x14)
#define AT91_PMC_PCSR (AT91_PMC + 0x18)
#endif
