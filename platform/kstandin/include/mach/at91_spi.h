/* AT91 SPI controller registers and bits (offsets from its base). */
#ifndef KSTANDIN_MACH_AT91_SPI_H
#define KSTANDIN_MACH_AT91_SPI_H
#define SPI_CR 0x00
#define SPI_MR 0x04
#define SPI_RDR 0x08
#define SPI_TDR 0x0C
#define SPI_SR 0x10
#define SPI_IER 0x14
#define SPI_IDR 0x18
#define SPI_IMR 0x1C
/* One register per chip select, four bytes apart: n = 2 gives 0x38. */
#define SPI_CSR(n) (0x30 + 4 * (n))

#define SPI_CR_SPIEN (1u << 0)
#define SPI_CR_SPIDIS (1u << 1)
#define SPI_CR_SWRST (1u << 7)
#define SPI_CR_LASTXFER (1u << 24)

#define SPI_SR_RDRF (1u << 0)
#define SPI_SR_TDRE (1u << 1)
#define SPI_SR_ENDTX (1u << 5)
#define SPI_SR_TXBUFE (1u << 7)
#define SPI_SR_TXEMPTY (1u << 9)

/* The mask keeps a wider code from spilling into neighbouring fields; code 0xE gives 0x000E0000. */
#define SPI_TDR_PCS(code) (((code) & 0xFu) << 16)
#define SPI_TDR_LASTXFER (1u << 24)

#define SPI_CSR_CPOL (1u << 0)
#define SPI_CSR_NCPHA (1u << 1)
#define SPI_CSR_CSAAT (1u << 3)
#define SPI_CSR_BITS_MASK (0xFu << 4)
/* The field holds the word length minus 8, so 16 bits are coded as 8. Clear SPI_CSR_BITS_MASK
   before setting it in a used register value. */
#define SPI_CSR_BITS_16 (8u << 4)
#define SPI_CSR_SCBR_SHIFT 8
#define SPI_CSR_DLYBS_SHIFT 16
#define SPI_CSR_DLYBCT_SHIFT 24

/* Peripheral DMA controller, SPI channel. */
#define PDC_RPR 0x100
#define PDC_RCR 0x104
#define PDC_TPR 0x108
#define PDC_TCR 0x10C
#define PDC_RNPR 0x110
#define PDC_RNCR 0x114
#define PDC_TNPR 0x118
#define PDC_TNCR 0x11C
#define PDC_PTCR 0x120
#define PDC_PTSR 0x124
/* Enable and disable are separate bits, so writing 0 to one does not undo the other. */
#define PDC_PTCR_TXTEN (1u << 8)
#define PDC_PTCR_TXTDIS (1u << 9)
#endif
