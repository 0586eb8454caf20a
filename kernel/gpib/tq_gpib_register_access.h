/* The NAT9914's registers, hiding its two register modes (9914 and 7210),
 * its write-only registers (kept as shadows) and its paged registers. The
 * chip's data bus is wired bit-reversed: values here are the chip's own.
 * Not locked: initialisation runs before the chip raises interrupts, and
 * afterwards only the interrupt handler uses the paged registers. */
#ifndef GPIB_TQ_GPIB_REGISTER_ACCESS_H
#define GPIB_TQ_GPIB_REGISTER_ACCESS_H

#include <linux/types.h>

/* Register offsets in 9914 mode (read / write). */
#define NAT_ISR0 0 /* IMR0 */
#define NAT_ISR1 1 /* IMR1 */
#define NAT_ADSR 2 /* paged IMR2, EOSR, BCR, ACCR */
#define NAT_BSR 3  /* AUXCR */
#define NAT_ISR2 4 /* page 1; ADR */
#define NAT_SPSR 5 /* page 1; SPMR */
#define NAT_CPTR 6 /* PPR */
#define NAT_DIR 7  /* CDOR */
#define NAT_AUXCR 3
#define NAT_ADR 4
#define NAT_SPMR 5
#define NAT_PPR 6
#define NAT_CDOR 7
#define NAT_AUXMR 5 /* 7210 mode */
#define NAT_ICR2 3  /* 7210 mode, paged in */

#define ISR0_BI 0x20
#define ISR0_BO 0x10
#define ISR0_END 0x08
#define ISR1_ERR 0x40
#define ISR1_DCAS 0x08
#define ADSR_TA 0x02

#define AUX_DACR_RELEASE 0x81 /* release the DAC holdoff of a device clear */
#define AUX_NBAF 0x05         /* error recovery: drop the byte in CDOR */
#define AUX_FEOI 0x08         /* send END with the next byte */

struct nat9914_status {
  int mode; /* 0 9914 mode, 1 7210 mode */
  int page; /* 0 none, 1-4 */
  u8 imr0, imr1, imr2, adr, spmr;
  u8 accr[5];
};

/* Maps the registers to the chip window and resets the layer's state to the
 * chip's power-on state. */
void nat9914_attach(void __iomem* base);

u8 reverseU4(u8 v);
u8 reverseU8(u8 v);

void setMode7210(void);
void setMode9914(void);
int isMode9914(void);
int isMode7210(void);
void enablePageIn(int n);
void disablePageIn(void);
void setAUXMR(u8 v);
void setAUXCR(u8 v);
void setICR2(u8 v);
void setCDOR(u8 v);
void setPPR(u8 v);
void setIMR0(u8 value, u8 mask);
void setIMR1(u8 value, u8 mask);
void setIMR2(u8 value, u8 mask);
void setADR(u8 value, u8 mask);
void setSPMR(u8 value, u8 mask);
void setACCR(u8 value, u8 mask);
void setEOSR(u8 v);
void setBCR(u8 value, u8 mask);
u8 getISR0(void);
u8 getISR1(void);
u8 getISR2(void);
u8 getADSR(void);
u8 getBSR(void);
u8 getSPSR(void);
u8 getCPTR(void);
u8 getDIR(void);
u8 getVSR(void);
u8 getVersion(void);

#endif
