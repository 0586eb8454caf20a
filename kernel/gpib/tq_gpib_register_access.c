/* NAT9914 register layer: modes, pages, shadows and the bit-reversed bus. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <asm/io.h>

#include "tq_gpib_register_access.h"

/* Gives the rest of the driver named access to the chip's registers and hides its two modes and
   its paging. All traffic goes through wr and rd, which reverse the bit order of each byte.
   Accessors first switch to the mode they need, using the mode remembered in status, so that
   record must follow every mode change. nat9914_attach has to run before any of them. */
static void __iomem* regs;
static struct nat9914_status status;

/* In the order of the groups in setACCR. Groups 1 and 4 start without their group bits, so their
   first write needs a mask that covers these, such as 0xFF. */
static const u8 accr_initial[5] = {0x80, 0x00, 0xC0, 0xD0, 0x00};

void nat9914_attach(void __iomem* base) {
  regs = base;
  memset(&status, 0, sizeof status);
  memcpy(status.accr, accr_initial, sizeof status.accr);
}

u8 reverseU4(u8 v) { return (u8)((v & 1) << 3 | (v & 2) << 1 | (v & 4) >> 1 | (v & 8) >> 3); }

/* The nibbles are reversed and swapped: 0x1C becomes 0x38. */
u8 reverseU8(u8 v) { return (u8)(reverseU4(v & 0x0F) << 4 | reverseU4(v >> 4)); }

static void wr(unsigned off, u8 v) { writeb(reverseU8(v), (u8 __iomem*)regs + off); }
static u8 rd(unsigned off) { return reverseU8(readb((u8 __iomem*)regs + off)); }

void setMode7210(void) {
  if (status.mode == 0) {
    wr(NAT_AUXCR, 0x99);
    status.mode = 1;
  }
}

void setMode9914(void) {
  if (status.mode == 1) {
    wr(NAT_AUXMR, 0x15);
    status.mode = 0;
  }
}

int isMode9914(void) { return status.mode == 0; }
int isMode7210(void) { return status.mode == 1; }

void enablePageIn(int n) {
  static const u8 codes[4] = {0x1E, 0x9E, 0x1F, 0x9F};
  if (n < 1 || n > 4) return;
  if (status.mode == 0) wr(NAT_AUXCR, codes[n - 1]);
  else wr(NAT_AUXMR, 0x50);
  status.page = n;
}

void disablePageIn(void) {
  setMode9914();
  wr(NAT_AUXCR, 0x9C);
  status.page = 0;
}

void setAUXMR(u8 v) {
  setMode7210();
  wr(NAT_AUXMR, v);
  /* The value 0x15 itself switches the chip back, so the record must follow or the next access
     would use the wrong mode's registers. */
  if (v == 0x15) status.mode = 0;
}

void setAUXCR(u8 v) {
  setMode9914();
  wr(NAT_AUXCR, v);
  if (v == 0x99) status.mode = 1;
}

void setICR2(u8 v) {
  setMode7210();
  enablePageIn(1);
  wr(NAT_ICR2, v);
}

void setCDOR(u8 v) {
  setMode9914();
  wr(NAT_CDOR, v);
}

void setPPR(u8 v) {
  setMode9914();
  wr(NAT_PPR, v);
}

static u8 merge(u8* shadow, u8 value, u8 mask) {
  *shadow = (u8)((*shadow & ~mask) | (value & mask));
  /* With shadow 0xC5, value 0x0A and mask 0x0F the result is 0xCA. */
  return *shadow;
}

void setIMR0(u8 value, u8 mask) {
  setMode9914();
  wr(NAT_ISR0, merge(&status.imr0, value, mask));
}

void setIMR1(u8 value, u8 mask) {
  setMode9914();
  wr(NAT_ISR1, merge(&status.imr1, value, mask));
}

void setADR(u8 value, u8 mask) {
  setMode9914();
  wr(NAT_ADR, merge(&status.adr, value, mask));
}

void setSPMR(u8 value, u8 mask) {
  setMode9914();
  wr(NAT_SPMR, merge(&status.spmr, value, mask));
}

/* Paged write at offset 2. */
static void paged_write(int page, u8 v) {
  setMode9914();
  enablePageIn(page);
  wr(NAT_ADSR, v);
  disablePageIn();
}

void setIMR2(u8 value, u8 mask) { paged_write(1, merge(&status.imr2, value, mask)); }

/* The group is chosen by the value's top bits; a value outside the five
 * groups writes 0. */
void setACCR(u8 value, u8 mask) {
  static const u8 base[5] = {0x80, 0xA0, 0xC0, 0xD0, 0xE0};
  static const u8 top[5] = {0x9F, 0xBF, 0xCF, 0xDF, 0xEF};
  u8 v = 0;
  int g;
  for (g = 0; g < 5; g++)
    if (value >= base[g] && value <= top[g]) {
      /* The unmasked value picks the group, so callers pass the group bits even with a narrow
         mask: 0xE0 with mask 0x08 clears just bit 3 of group 4. */
      v = merge(&status.accr[g], value, mask);
      break;
    }
  paged_write(4, v);
}

void setEOSR(u8 v) { paged_write(2, v); }

void setBCR(u8 value, u8 mask) {
  /* No shadow here: the bits outside the mask come from the register's present state, read before
     the page is switched. */
  u8 bsr = getBSR();
  paged_write(3, (u8)((value & mask) | (bsr & ~mask)));
}

static u8 get(unsigned off) {
  setMode9914();
  return rd(off);
}

u8 getISR0(void) { return get(NAT_ISR0); }
u8 getISR1(void) { return get(NAT_ISR1); }
u8 getADSR(void) { return get(NAT_ADSR); }
u8 getBSR(void) { return get(NAT_BSR); }
u8 getCPTR(void) { return get(NAT_CPTR); }
u8 getDIR(void) { return get(NAT_DIR); }

static u8 paged_read(unsigned off) {
  u8 v;
  setMode9914();
  enablePageIn(1);
  v = rd(off);
  disablePageIn();
  return v;
}

u8 getISR2(void) { return paged_read(NAT_ISR2); }
u8 getSPSR(void) { return paged_read(NAT_SPSR); }

u8 getVSR(void) {
  /* The chip stays in 7210 mode afterwards; the next accessor for 9914 mode switches it back. */
  setMode7210();
  enablePageIn(1);
  return rd(NAT_BSR);
}

u8 getVersion(void) { return getVSR(); }
