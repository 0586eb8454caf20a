/* The peripheral DMA controller's registers, at 0x100 in every peripheral
 * that has one (SPI, SSC, USART), named as the kernel's linux/atmel_pdc.h
 * names them. */
#ifndef KSTANDIN_LINUX_ATMEL_PDC_H
#define KSTANDIN_LINUX_ATMEL_PDC_H

#define ATMEL_PDC_RPR 0x100  /* receive pointer */
#define ATMEL_PDC_RCR 0x104  /* receive counter */
#define ATMEL_PDC_TPR 0x108  /* transmit pointer */
#define ATMEL_PDC_TCR 0x10c  /* transmit counter */
#define ATMEL_PDC_RNPR 0x110 /* receive next pointer */
#define ATMEL_PDC_RNCR 0x114 /* receive next counter */
#define ATMEL_PDC_TNPR 0x118 /* transmit next pointer */
#define ATMEL_PDC_TNCR 0x11c /* transmit next counter */

#define ATMEL_PDC_PTCR 0x120 /* transfer control */
#define ATMEL_PDC_RXTEN (1 << 0)
#define ATMEL_PDC_RXTDIS (1 << 1)
#define ATMEL_PDC_TXTEN (1 << 8)
#define ATMEL_PDC_TXTDIS (1 << 9)

#define ATMEL_PDC_PTSR 0x124 /* transfer status */

#endif
