/* PIO controller register offsets (from the controller's base). */
#ifndef KSTANDIN_MACH_AT91_PIO_H
#define KSTANDIN_MACH_AT91_PIO_H
#define PIO_PER 0x00  /* PIO enable */
#define PIO_PDR 0x04  /* PIO disable (peripheral function) */
#define PIO_PSR 0x08
#define PIO_OER 0x10  /* output enable */
#define PIO_ODR 0x14
#define PIO_OSR 0x18
#define PIO_SODR 0x30 /* set output data */
#define PIO_CODR 0x34 /* clear output data */
#define PIO_ODSR 0x38
#define PIO_PDSR 0x3C /* pin data status */
#define PIO_IER 0x40
#define PIO_IDR 0x44
#define PIO_IMR 0x48
#define PIO_ISR 0x4C
#define PIO_PUDR 0x60
#define PIO_PUER 0x64
#define PIO_ASR 0x70  /* peripheral A select */
#define PIO_BSR 0x74  /* peripheral B select */
#define PIO_ABSR 0x78
#endif
