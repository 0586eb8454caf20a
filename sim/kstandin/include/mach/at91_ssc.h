/* AT91 synchronous serial controller: register offsets from its base and
 * their bits, named as the kernel's mach/at91_ssc.h names them. */
#ifndef KSTANDIN_MACH_AT91_SSC_H
#define KSTANDIN_MACH_AT91_SSC_H

#define AT91_SSC_CR 0x00 /* control */
#define AT91_SSC_RXEN (1 << 0)
#define AT91_SSC_RXDIS (1 << 1)
#define AT91_SSC_TXEN (1 << 8)
#define AT91_SSC_TXDIS (1 << 9)
#define AT91_SSC_SWRST (1 << 15)

#define AT91_SSC_CMR 0x04 /* clock mode (divider) */
#define AT91_SSC_CMR_DIV (0xfff << 0)

#define AT91_SSC_RCMR 0x10 /* receive clock mode */
#define AT91_SSC_CKS (3 << 0)
#define AT91_SSC_CKS_DIV (0 << 0)
#define AT91_SSC_CKS_CLOCK (1 << 0)
#define AT91_SSC_CKS_PIN (2 << 0)
#define AT91_SSC_CKO (7 << 2)
#define AT91_SSC_CKO_NONE (0 << 2)
#define AT91_SSC_CKO_CONTINUOUS (1 << 2)
#define AT91_SSC_CKO_TRANSFER (2 << 2)
#define AT91_SSC_CKI (1 << 5)
#define AT91_SSC_CKG (3 << 6)
#define AT91_SSC_START (0xf << 8)
#define AT91_SSC_START_CONTINUOUS (0 << 8)
#define AT91_SSC_START_TX_RX (1 << 8)
#define AT91_SSC_START_LOW_RF (2 << 8)
#define AT91_SSC_START_HIGH_RF (3 << 8)
#define AT91_SSC_START_FALLING_RF (4 << 8)
#define AT91_SSC_START_RISING_RF (5 << 8)
#define AT91_SSC_START_LEVEL_RF (6 << 8)
#define AT91_SSC_START_EDGE_RF (7 << 8)
#define AT91_SSC_STTDLY (0xff << 16)
#define AT91_SSC_PERIOD (0xff << 24)

#define AT91_SSC_RFMR 0x14 /* receive frame mode */
#define AT91_SSC_DATALEN (0x1f << 0)
#define AT91_SSC_LOOP (1 << 5)
#define AT91_SSC_MSBF (1 << 7)
#define AT91_SSC_DATNB (0xf << 8)
#define AT91_SSC_FSLEN (0xf << 16)
#define AT91_SSC_FSOS (7 << 20)
#define AT91_SSC_FSEDGE (1 << 24)

#define AT91_SSC_TCMR 0x18 /* transmit clock mode */
#define AT91_SSC_TFMR 0x1c /* transmit frame mode */
#define AT91_SSC_RHR 0x20  /* receive holding */
#define AT91_SSC_THR 0x24  /* transmit holding */
#define AT91_SSC_RSHR 0x30 /* receive sync holding */
#define AT91_SSC_TSHR 0x34 /* transmit sync holding */

#define AT91_SSC_SR 0x40 /* status */
#define AT91_SSC_TXRDY (1 << 0)
#define AT91_SSC_TXEMPTY (1 << 1)
#define AT91_SSC_ENDTX (1 << 2)
#define AT91_SSC_TXBUFE (1 << 3)
#define AT91_SSC_RXRDY (1 << 4)
#define AT91_SSC_OVRUN (1 << 5)
#define AT91_SSC_ENDRX (1 << 6)
#define AT91_SSC_RXBUFF (1 << 7)
#define AT91_SSC_TXSYN (1 << 10)
#define AT91_SSC_RXSYN (1 << 11)
#define AT91_SSC_TXENA (1 << 16)
#define AT91_SSC_RXENA (1 << 17)

#define AT91_SSC_IER 0x44 /* interrupt enable */
#define AT91_SSC_IDR 0x48 /* interrupt disable */
#define AT91_SSC_IMR 0x4c /* interrupt mask */

#endif
