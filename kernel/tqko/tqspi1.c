/* SPI1, the instrument's board bus: decoded 4-bit chip select plus four
 * address lines; select, load and manual chip-select disciplines; polled. */
#include <linux/kernel.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <asm/uaccess.h>
#include <mach/at91_pmc.h>

#include "tqko.h"

/* Moves bytes over SPI1 by polling and drives the chip-select and address lines around them. A
   transfer sets its clock mode in the chip-select registers, runs one of the byte loops and puts
   the idle-high mode back. Normally the controller drives the chip select from the code in each
   transmit word; the load and manual paths take the lines over as plain outputs. The clock
   settings live in one shadow value that is written to all four registers. tqspi1_base must be
   mapped before any of this runs. */
void __iomem* tqspi1_base;
/* Shadow of the chip-select registers: setters change it and then write it to all four, so every
   chip-select code gets the same clock. The DMA start writes two registers without touching it,
   and tqspi1_stop_send_fast16 later overwrites them from here. */
static u32 spi1csr;
static u32 spi1mr;
/* Code last put on the lines by hand, repeated in the transmit words of manual transfers; 15
   stands for no chip selected. */
static u32 currentManualPcs = 15;

#define SPI1_MR_VALUE 0x06000017u /* master, variable PS, decoded PCS, no mode fault, 6 MCK between */
#define SPI1_CSR_START 0xFF09u    /* CPOL 1, CS held until LASTXFER, 8 bits, divider 255 */
#define PB_ADDR_LINES (TQKO_BIT(TQKO_PB_ADDR4) | TQKO_BIT(TQKO_PB_ADDR5) | TQKO_BIT(TQKO_PB_ADDR6) | TQKO_BIT(TQKO_PB_ADDR7))
#define PC_CS_LINES (TQKO_BIT(TQKO_PC_NPCS1_1) | TQKO_BIT(TQKO_PC_NPCS1_2) | TQKO_BIT(TQKO_PC_NPCS1_3))

u32 tqspi1_read(u32 offset) { return __raw_readl((u8 __iomem*)tqspi1_base + offset); }
void tqspi1_write(u32 offset, u32 value) { __raw_writel(value, (u8 __iomem*)tqspi1_base + offset); }

/* Waits for a status bit, bounded by a count of reads and not by time, so a silent controller
   cannot hang the caller. */
static int tqspi1_wait(u32 bit) {
  u32 n;
  for (n = 0; n < TQSPI_POLL_LIMIT; n++)
    if (tqspi1_read(AT91_SPI_SR) & bit) return 0;
  printk(KERN_CRIT "TQKO: SPI1 does not answer (status bit 0x%x)\n", bit);
  return -EIO;
}

static void tqspi1_writeCsrs(void) {
  int i;
  for (i = 0; i < 4; i++) tqspi1_write(AT91_SPI_CSR(i), spi1csr);
}

/* ---- the caller's data ---- */

static u8 tqko_window[TQKO_SEND_WINDOW];

void tqko_src_init(struct tqko_src* src, const void __user* user, u32 n) {
  src->user = user;
  src->n = n;
  src->lo = src->hi = 0;
}

/* Loads the window ending at `index` (bytes go out from the end first). */
static int tqko_src_load(struct tqko_src* src, u32 index) {
  /* Index 9999 loads bytes 5904 to 9999; index 1807 loads 0 to 1807, a shorter window because the
     data begins there. There is one window buffer for all sources, so only one source may be in
     use at a time. */
  u32 hi = index + 1;
  u32 lo = hi > TQKO_SEND_WINDOW ? hi - TQKO_SEND_WINDOW : 0;
  if (copy_from_user(tqko_window, src->user + lo, hi - lo)) return -EFAULT;
  src->lo = lo;
  src->hi = hi;
  return 0;
}

/* Walks the data from the end, then loads the last window again because sending starts there. For
   10000 bytes the loads are 5904-9999, 1808-5903, 0-1807 and once more 5904-9999. Up to 4096 bytes
   need a single load and no further access to the caller's memory. */
int tqko_src_prepare(struct tqko_src* src) {
  u32 hi;
  if (src->n == 0) return 0;
  for (hi = src->n; hi > TQKO_SEND_WINDOW; hi -= TQKO_SEND_WINDOW)
    if (tqko_src_load(src, hi - 1)) return -EFAULT;
  if (src->n > TQKO_SEND_WINDOW && tqko_src_load(src, hi - 1)) return -EFAULT;
  return tqko_src_load(src, src->n - 1);
}

/* Going downwards, a reload happens once per window; the 10000-byte send reloads at index 5903 and
   again at 1807. The index must be below n. */
int tqko_src_byte(struct tqko_src* src, u32 index, u8* byte) {
  if (index < src->lo || index >= src->hi) {
    if (tqko_src_load(src, index)) return -EFAULT;
  }
  *byte = tqko_window[index - src->lo];
  return 0;
}

/* ---- lines ---- */

void tqspi1_setAddress(u32 address) {
  u32 set = 0;
  if (address & 0x10) set |= TQKO_BIT(TQKO_PB_ADDR4);
  if (address & 0x20) set |= TQKO_BIT(TQKO_PB_ADDR5);
  if (address & 0x40) set |= TQKO_BIT(TQKO_PB_ADDR6);
  if (address & 0x80) set |= TQKO_BIT(TQKO_PB_ADDR7);
  /* Lines that must be low are cleared before the others are set. Address 0x50 leaves ADDR4 and
     ADDR6 high and the other two low. */
  PIO_clear(AT91_PIOB, PB_ADDR_LINES & ~set);
  PIO_set(AT91_PIOB, set);
}

/* Sets the output levels only; they show on the pins while the port, not the controller, owns the
   lines. Bit 0 of the code sits on port B and bits 1 to 3 on port C, so the lines do not change at
   one instant. */
void tqspi1_setPcs(u32 code) {
  u32 pc = 0;
  if (code & 2) pc |= TQKO_BIT(TQKO_PC_NPCS1_1);
  if (code & 4) pc |= TQKO_BIT(TQKO_PC_NPCS1_2);
  if (code & 8) pc |= TQKO_BIT(TQKO_PC_NPCS1_3);
  if (code & 1) PIO_set(AT91_PIOB, TQKO_BIT(TQKO_PB_NPCS1_0));
  else PIO_clear(AT91_PIOB, TQKO_BIT(TQKO_PB_NPCS1_0));
  PIO_clear(AT91_PIOC, PC_CS_LINES & ~pc);
  PIO_set(AT91_PIOC, pc);
  currentManualPcs = code & 0xF;
}

void tqspi1_pcsManual(u32 code) {
  /* The levels are written before the port takes the pins, so they come up with the wanted code
     and not with an old one. */
  tqspi1_setPcs(code);
  at91_sys_write(AT91_PIOB + PIO_PER, TQKO_BIT(TQKO_PB_NPCS1_0));
  at91_sys_write(AT91_PIOB + PIO_OER, TQKO_BIT(TQKO_PB_NPCS1_0));
  at91_sys_write(AT91_PIOC + PIO_PER, PC_CS_LINES);
  at91_sys_write(AT91_PIOC + PIO_OER, PC_CS_LINES);
}

/* The chip-select lines back to the controller. The controller itself holds
 * the code of its last word until a LASTXFER (manual words carry none), so it
 * is told to release it first: else the chip would stay selected. */
static void tqspi1_pcsAuto(void) {
  tqspi1_write(AT91_SPI_CR, AT91_SPI_LASTXFER);
  PIO_configurePeripheralA(AT91_PIOB, TQKO_BIT(TQKO_PB_NPCS1_0));
  PIO_configurePeripheralB(AT91_PIOC, PC_CS_LINES);
  currentManualPcs = 15;
}

/* Address 0x35 raises ADDR4 and ADDR5 and then selects code 5. The address lines are valid before
   the chip select falls on them, and tqspi1_deselectChip goes the other way round. */
void tqspi1_selectChip(u32 address) {
  tqspi1_setAddress(address);
  tqspi1_pcsManual(address & 0xF);
}

void tqspi1_deselectChip(void) {
  tqspi1_pcsAuto();
  tqspi1_setAddress(0);
}

/* ---- set-up ---- */

void tqspi1_init(void) {
  PIO_configureOutputHigh(AT91_PIOB, TQKO_BIT(TQKO_PB_DIR));
  PIO_configureOutputLow(AT91_PIOB, PB_ADDR_LINES);
  /* Register writes have no effect until the controller's clock runs, so this precedes the mode
     and chip-select writes. */
  at91_sys_write(AT91_PMC_PCER, 1u << AT91SAM9260_ID_SPI1);
  PIO_configurePeripheralA(AT91_PIOB, TQKO_BIT(TQKO_PB_MISO1) | TQKO_BIT(TQKO_PB_MOSI1) | TQKO_BIT(TQKO_PB_SPCK1) |
                                          TQKO_BIT(TQKO_PB_NPCS1_0));
  PIO_configurePeripheralB(AT91_PIOC, PC_CS_LINES);
  spi1mr = SPI1_MR_VALUE;
  tqspi1_write(AT91_SPI_MR, spi1mr);
  /* Gives the shadow its base value; the two setters after it replace one field each, 0xFF09
     becoming 0x2809 and then 0x462809. */
  tqspi1_setCsr(SPI1_CSR_START);
  tqspi1_setBitrateDivider(40);
  tqspi1_setChipSelectDelay(70);
  tqspi1_write(AT91_SPI_CR, 9);
  tqspi1_setAddress(0);
  tqspi1_setDirectionWrite();
}

void tqspi1_setCsr(u32 value) {
  spi1csr = value;
  tqspi1_writeCsrs();
}

void tqspi1_setDirectionWrite(void) { PIO_set(AT91_PIOB, TQKO_BIT(TQKO_PB_DIR)); }
void tqspi1_setDirectionRead(void) { PIO_clear(AT91_PIOB, TQKO_BIT(TQKO_PB_DIR)); }

void tqspi1_release(void) {}

/* Uses the low 8 bits: 40 stays 40, while 0 and 256 both end up as 1. The other fields of the
   shadow are kept. */
void tqspi1_setBitrateDivider(u32 divider) {
  u32 d = divider & 0xFF;
  printk("tqspi1_setBitrateDivider( %d )\n", (int)divider);
  if (d == 0) d = 1; /* the controller forbids 0 */
  tqspi1_setCsr((spi1csr & ~0xFF00u) | d << TQKO_CSR_SCBR_SHIFT);
}

void tqspi1_setChipSelectDelay(u32 delay) {
  printk("tqspi1_setChipSelectDelay( %d )\n", (int)delay);
  tqspi1_setCsr((spi1csr & ~0xFF0000u) | (delay & 0xFF) << TQKO_CSR_DLYBS_SHIFT);
}

/* Ones written to this register disable the matching interrupts; zeros would change nothing. */
void tqspi1_disableInterrupts(void) { tqspi1_write(AT91_SPI_IDR, 0xFFFFFFFFu); }

/* ---- byte loops ---- */

/* Ends a select frame whose data could not be read: the chip is released. */
static void tqspi1_abortFrame(void) {
  tqspi1_write(AT91_SPI_CR, AT91_SPI_LASTXFER);
  /* The result is not needed, as the caller already answers -EFAULT; the wait keeps the address
     lines in place until the bus is quiet. */
  tqspi1_wait(AT91_SPI_TXEMPTY);
}

/* Sends with the chip selected by the controller for the whole frame; LASTXFER on the final word,
   index 0, releases it. Waiting for TDRE lets the next byte be queued while the previous one is
   still shifting. */
static int tqspi1_sendCselect(u32 length, u32 address, struct tqko_src* data) {
  int r = 0;
  u32 i;
  tqspi1_setAddress(address);
  for (i = length; i-- > 0;) {
    u8 b;
    if (tqko_src_byte(data, i, &b)) {
      tqspi1_abortFrame();
      r = -EFAULT;
      break;
    }
    tqspi1_write(AT91_SPI_TDR, b | TQKO_TDR_PCS(address) | (i == 0 ? AT91_SPI_LASTXFER : 0));
    r = tqspi1_wait(AT91_SPI_TDRE);
    if (r) break;
  }
  /* The last byte is still on the wire when TDRE rises, so the address lines must wait for
     TXEMPTY. */
  if (!r) r = tqspi1_wait(AT91_SPI_TXEMPTY);
  tqspi1_setAddress(0);
  return r;
}

/* Shifts the bytes with code 15 held on the lines, then puts the chip's code there for a
   microsecond. After an error the strobe is left out, so the chip does not latch incomplete data,
   but the lines still go back to the controller. */
static int tqspi1_sendCload(u32 length, u32 address, struct tqko_src* data) {
  int r = 0;
  u32 i;
  tqspi1_setAddress(address);
  tqspi1_pcsManual(15);
  for (i = length; i-- > 0 && !r;) {
    u8 b;
    r = tqko_src_byte(data, i, &b);
    if (r) break;
    tqspi1_write(AT91_SPI_TDR, b | TQKO_TDR_PCS(address) | (i == 0 ? AT91_SPI_LASTXFER : 0));
    r = tqspi1_wait(AT91_SPI_TXEMPTY);
  }
  if (!r) {
    /* strobe: the chip latches what was shifted */
    tqspi1_setPcs(address & 0xF);
    udelay(1);
  }
  tqspi1_pcsAuto();
  tqspi1_setAddress(0);
  return r;
}

/* Neither selects nor releases: the code and address lines stay as tqspi1_selectChip left them, so
   several sends can share one frame. No word carries LASTXFER for that reason. */
static int tqspi1_sendCmanual(u32 length, struct tqko_src* data) {
  int r = 0;
  u32 i;
  for (i = length; i-- > 0 && !r;) {
    u8 b;
    r = tqko_src_byte(data, i, &b);
    if (r) break;
    tqspi1_write(AT91_SPI_TDR, b | TQKO_TDR_PCS(currentManualPcs));
    r = tqspi1_wait(AT91_SPI_TXEMPTY);
  }
  return r;
}

/* Manual chip select takes precedence over load when both flags are given. The clock changes last
   for this transfer only and are undone after a failed one too. */
int tqspi1_send_c(const TqkoSpiTransfer* t, struct tqko_src* data) {
  int r;
  u32 n = t->length > 0 ? (u32)t->length : 0;
  if (t->flags & (TQKO_SPI_FLAG_CPOL_LOW | TQKO_SPI_FLAG_NCPHA)) {
    if (t->flags & TQKO_SPI_FLAG_CPOL_LOW) spi1csr &= ~AT91_SPI_CPOL;
    if (t->flags & TQKO_SPI_FLAG_NCPHA) spi1csr |= AT91_SPI_NCPHA;
    tqspi1_writeCsrs();
  }
  if (t->flags & TQKO_SPI_FLAG_MANUAL_CS) r = tqspi1_sendCmanual(n, data);
  else if (t->flags & TQKO_SPI_FLAG_LOAD) r = tqspi1_sendCload(n, t->address, data);
  else r = tqspi1_sendCselect(n, t->address, data);
  if (t->flags & (TQKO_SPI_FLAG_CPOL_LOW | TQKO_SPI_FLAG_NCPHA)) {
    spi1csr |= AT91_SPI_CPOL;
    spi1csr &= ~AT91_SPI_NCPHA;
    tqspi1_writeCsrs();
  }
  return r;
}

int tqspi1_sendDummyByte(void) {
  int r;
  tqspi1_setAddress(0);
  tqspi1_pcsManual(15);
  /* Data 0xFF with code 15 and LASTXFER, so the clock runs while no chip listens. */
  tqspi1_write(AT91_SPI_TDR, 0x10F00FFu);
  r = tqspi1_wait(AT91_SPI_TXEMPTY);
  tqspi1_pcsAuto();
  return r;
}

/* Clocks one zero byte out for each byte in and stores from the end of the buffer. `last` ends the
   frame at index 0; manual receives pass 0 to keep the chip selected. */
static int tqspi1_recvLoop(u32 length, u32 code, int last, u8* buffer) {
  u32 i;
  for (i = length; i-- > 0;) {
    int r;
    tqspi1_write(AT91_SPI_TDR, TQKO_TDR_PCS(code) | (last && i == 0 ? AT91_SPI_LASTXFER : 0));
    r = tqspi1_wait(AT91_SPI_TXEMPTY);
    if (r) return r;
    buffer[i] = (u8)tqspi1_read(AT91_SPI_RDR);
  }
  return 0;
}

/* The direction line goes low before the chip is selected and returns high after the frame, also
   when the receive failed. */
static int tqspi1_recv(u32 length, u32 address, u8* buffer) {
  int r;
  tqspi1_setDirectionRead();
  tqspi1_setAddress(address);
  r = tqspi1_recvLoop(length, address, 1, buffer);
  tqspi1_setAddress(0);
  tqspi1_setDirectionWrite();
  return r;
}

static int tqspi1_recvCmanual(u32 length, u8* buffer) {
  int r;
  tqspi1_setDirectionRead();
  r = tqspi1_recvLoop(length, currentManualPcs, 0, buffer);
  tqspi1_setDirectionWrite();
  return r;
}

int tqspi1_recv_c(const TqkoSpiTransfer* t, u8* buffer) {
  int r;
  u32 n = t->length > 0 ? (u32)t->length : 0;
  if (t->flags & (TQKO_SPI_FLAG_CPOL_LOW | TQKO_SPI_FLAG_LOAD)) {
    u32 mode = spi1csr;
    if (t->flags & TQKO_SPI_FLAG_CPOL_LOW) mode &= ~AT91_SPI_CPOL;
    if (t->flags & TQKO_SPI_FLAG_NCPHA) mode |= AT91_SPI_NCPHA;
    /* still in the previous clock mode; the shadow takes the new one only
     * once it is written, so a failed dummy byte leaves both alike */
    r = tqspi1_sendDummyByte();
    if (r) return r;
    spi1csr = mode;
  } else {
    spi1csr |= AT91_SPI_CPOL;
  }
  tqspi1_writeCsrs();
  if (t->flags & TQKO_SPI_FLAG_MANUAL_CS) r = tqspi1_recvCmanual(n, buffer);
  else r = tqspi1_recv(n, t->address, buffer);
  if (t->flags & (TQKO_SPI_FLAG_CPOL_LOW | TQKO_SPI_FLAG_NCPHA)) {
    spi1csr |= AT91_SPI_CPOL;
    spi1csr &= ~AT91_SPI_NCPHA;
    tqspi1_writeCsrs();
    /* Skipped after a failure, so the first error is the one reported. */
    if (!r) r = tqspi1_sendDummyByte();
  }
  return r;
}

/* ---- 16-bit sends of the timed output ---- */

void tqspi1_start_send_fast16_interrupt(u32 address, u32 flags) {
  printk(KERN_CRIT "tqspi1_start_send_fast16_interrupt()\n");
  if (flags & TQKO_SPI_FLAG_CPOL_LOW) spi1csr &= ~AT91_SPI_CPOL;
  else spi1csr |= AT91_SPI_CPOL;
  spi1csr = (spi1csr & ~AT91_SPI_BITS) | AT91_SPI_BITS_16;
  tqspi1_writeCsrs();
  tqspi1_setAddress(address);
}

int tqspi1_start_send_fast16_dma(u32 target, u32 dummy, u32 flags) {
  /* With decoded chip selects each register serves four codes: 5 belongs to group 1 and 14 to
     group 3. Target and dummy need different clocks, so codes 5 and 6, both in group 1, are
     refused before a register is written. */
  u32 tg = (target & 0xF) / 4, dg = (dummy & 0xF) / 4;
  printk(KERN_CRIT "tqspi1_start_send_fast16_dma()\n");
  if (tg == dg) return -1;
  printk(KERN_CRIT "tqspi1_start_send_fast16_dma(): target address %d, dummy address %d\n", (int)target, (int)dummy);
  tqspi1_write(AT91_SPI_MR, SPI1_MR_VALUE);
  /* 16 bits, divider 40, delay 70, chip select held */
  tqspi1_write(AT91_SPI_CSR(tg), (flags & TQKO_SPI_FLAG_CPOL_LOW) ? 0x462888u : 0x462889u);
  /* 16 bits, divider 2, delay 70, CPOL 0 */
  tqspi1_write(AT91_SPI_CSR(dg), 0x460288u);
  tqspi1_setAddress(target);
  return 0;
}

/* Queues one sample as a frame of its own and does not wait; the caller has to space the calls.
   Only the low 16 bits go out, and the address lines must already be set by the start function. */
void tqspi1_send_fast16(u32 address, u32 value) {
  tqspi1_write(AT91_SPI_TDR, (value & 0xFFFF) | TQKO_TDR_PCS(address) | AT91_SPI_LASTXFER);
}

void tqspi1_stop_send_fast16(void) {
  printk(KERN_CRIT "tqspi1_stop_send_fast16()\n");
  /* Clearing the width field returns to 8-bit words; the divider and the delay in the shadow are
     kept. */
  spi1csr = (spi1csr & ~AT91_SPI_BITS) | AT91_SPI_CPOL | AT91_SPI_CSAAT;
  tqspi1_writeCsrs();
  tqspi1_setAddress(0);
  tqspi1_sendDummyByte();
}
