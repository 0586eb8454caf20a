/* Timed SPI output: a buffer of 16-bit samples played to one SPI1 chip,
 * paced by TC1 (one sample per compare interrupt) or by the SPI1 transmit
 * DMA (each sample followed by a word to a dummy chip select). */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/ioport.h>
#include <linux/slab.h>
#include <linux/dma-mapping.h>
#include <asm/uaccess.h>
#include <mach/at91_pmc.h>
#include <mach/at91_tc.h>
#include <rtdm/rtdm_driver.h>

#include "tqko.h"

/* Plays a sample buffer in an endless loop until it is stopped. User space allocates the buffer,
   writes samples into it and starts playback; a period above zero in the start record selects the
   timer interrupt, any other value selects DMA. The interrupt handlers and the entry points share
   the state in t, so code that frees or replaces the buffer halts playback first. Initialisation
   must have succeeded before a start is accepted, and exit releases the hardware before it frees
   the buffer. */
#define TC_WINDOW 0x4000u
#define TC1_CMR_INIT 0x6C003u /* MCK/128, waveform up to RC, TIOA1 cleared on RA, set on RC */
#define TC1 0x40                /* channel 1 in the timer counter block */
/* A slot is two 32-bit words: the first carries the sample in its low half, the second is the word
   for the dummy chip select. Timer mode uses only the first two bytes. */
#define SLOT 8u               /* bytes per sample slot */
#define DMA_MAX_SLOTS 0x7FFFu /* two 16-bit PDC counts per slot */

static struct {
  int initialised;
  int active;
  /* what init claimed, so that a failed init and the release undo exactly it */
  int region, irq_timer, irq_dma;
  void __iomem* tc;
  rtdm_irq_t timer_irq, dma_irq;
  s32 count;
  /* Next slot the timer interrupt sends. Start limits count to the slots in the buffer, which
     keeps this index inside it. */
  s32 index;
  u8* buffer;
  /* Bytes allocated, kept exactly as requested because dma_free_coherent needs the same size
     again. */
  u32 size;
  dma_addr_t dma;
  u32 dma_address; /* 0 while not playing by DMA */
  /* Copy of the TC1 mode register, so the clock select can change without losing the waveform
     bits. */
  u32 tc1cmr;
} t;

static u32 tc_read(u32 offset) { return __raw_readl((u8 __iomem*)t.tc + offset); }
static void tc_write(u32 offset, u32 value) { __raw_writel(value, (u8 __iomem*)t.tc + offset); }

/* Samples are stored low byte first: bytes 0x34, 0x12 give 0x1234. */
static u16 slot_sample(s32 slot) {
  const u8* p = t.buffer + (u32)slot * SLOT;
  return (u16)(p[0] | p[1] << 8);
}

static int spi1_timer1_interrupt(rtdm_irq_t* irq) {
  (void)irq;
  /* Reading the status register acknowledges the compare interrupt; without it the interrupt would
     stay pending. */
  tc_read(TC1 + AT91_TC_SR);
  tqspi1_send_fast16(tqko_spi.address, slot_sample(t.index));
  t.index++;
  if (t.index >= t.count) t.index = 0;
  return RTDM_IRQ_HANDLED;
}

static int spi1_dma_interrupt(rtdm_irq_t* irq) {
  (void)irq;
  tqspi1_read(AT91_SPI_SR);
  /* The PDC has just moved on to the "next" pointer and count, so refilling that pair queues one
     more pass over the same buffer. Writing the count also clears ENDTX. */
  tqspi1_write(ATMEL_PDC_TNPR, t.dma_address);
  tqspi1_write(ATMEL_PDC_TNCR, 2u * (u32)t.count);
  return RTDM_IRQ_HANDLED;
}

static void spi1_timer1_undo(void) {
  /* The interrupts go before the mapping, since the timer handler reads through t.tc. */
  if (t.irq_dma) rtdm_irq_free(&t.dma_irq);
  if (t.irq_timer) rtdm_irq_free(&t.timer_irq);
  if (t.tc) iounmap(t.tc);
  if (t.region) release_mem_region(AT91SAM9260_BASE_TCB0, TC_WINDOW);
  t.irq_dma = t.irq_timer = t.region = 0;
  t.tc = NULL;
  t.initialised = 0;
}

void spi1_timer1_init(void) {
  if (t.initialised) return;
  /* Set early; each failure path below runs the undo, which clears it again, so a later call can
     retry. */
  t.initialised = 1;
  if (!request_mem_region(AT91SAM9260_BASE_TCB0, TC_WINDOW, "tqtimer")) {
    printk(KERN_CRIT "spi1_timer1_config_init(): failed to allocate TC IO memory\n");
    spi1_timer1_undo();
    return;
  }
  t.region = 1;
  t.tc = ioremap(AT91SAM9260_BASE_TCB0, TC_WINDOW);
  if (!t.tc) {
    printk(KERN_CRIT "spi1_timer1_config_init(): failed to ioremap TC IO memory\n");
    spi1_timer1_undo();
    return;
  }
  printk(KERN_CRIT "spi1_timer1_config_init(): setting TC1 and TC2 bit in PMC_PCER\n");
  at91_sys_write(AT91_PMC_PCER, (1u << AT91SAM9260_ID_TC1) | (1u << AT91SAM9260_ID_TC2));
  tc_write(AT91_TC_BMR, tc_read(AT91_TC_BMR) | 0x30u); /* XC2 = TIOA1 */
  tc_write(TC1 + AT91_TC_CCR, AT91_TC_CLKDIS);
  tc_write(TC1 + AT91_TC_IDR, 0xFFFFFFFFu);
  /* Drops a stale compare status before the compare interrupt is enabled. */
  tc_read(TC1 + AT91_TC_SR);
  t.tc1cmr = TC1_CMR_INIT;
  tc_write(TC1 + AT91_TC_CMR, t.tc1cmr);
  tc_write(TC1 + AT91_TC_IER, AT91_TC_CPCS);
  /* TIOA1 is set on RC and cleared on RA, so an RA of 1 makes it a short pulse once per period. */
  tc_write(TC1 + AT91_TC_RA, 1);
  printk(KERN_CRIT "spi1_timer1_config_init(): request_irq() for timer\n");
  if (rtdm_irq_request(&t.timer_irq, AT91SAM9260_ID_TC1, spi1_timer1_interrupt, 0, "tqspi", NULL)) {
    printk(KERN_CRIT "spi1_timer1_config_init(): irq 1 already claimed\n");
    spi1_timer1_undo();
    return;
  }
  t.irq_timer = 1;
  /* The SPI1 sources are masked before the handler is installed, as there is no buffer yet for it
     to queue. */
  tqspi1_disableInterrupts();
  printk(KERN_CRIT "spi1_timer1_config_init(): request_irq() for DMA\n");
  if (rtdm_irq_request(&t.dma_irq, AT91SAM9260_ID_SPI1, spi1_dma_interrupt, 0, "tqspi", NULL)) {
    printk(KERN_CRIT "spi1_timer1_config_init(): request_irq() failed, IRQ already claimed\n");
    spi1_timer1_undo();
    return;
  }
  t.irq_dma = 1;
}

static void spi1_timer1_halt(void) {
  tqspi1_write(ATMEL_PDC_PTCR, ATMEL_PDC_TXTDIS);
  tqspi1_disableInterrupts();
  tc_write(TC1 + AT91_TC_CCR, AT91_TC_CLKDIS);
  t.active = 0;
  t.dma_address = 0;
  tqspi1_stop_send_fast16();
}

void spi1_timer1_stop(void) {
  if (!t.initialised) {
    printk(KERN_CRIT "spi1_timer1_stop() error: SPI1 timer system not initialised\n");
    return;
  }
  spi1_timer1_halt();
}

void spi1_timer1_release(void) {
  if (!t.initialised) return;
  spi1_timer1_halt();
  tc_write(TC1 + AT91_TC_IDR, 0xFFFFFFFFu);
  printk(KERN_CRIT "Module timer exit\n");
  spi1_timer1_undo();
}

/* The buffer may not go while DMA or the timer read it. */
static void spi1_timer1_quiesce(void) {
  if (t.active) spi1_timer1_halt();
}

static void spi1_timer1_drop_buffer(void) {
  if (t.buffer) dma_free_coherent(NULL, t.size, t.buffer, t.dma);
  t.buffer = NULL;
  t.size = 0;
}

void spi1_timer1_allocmem(const void __user* arg) {
  u32 size;
  printk(KERN_CRIT "spi1_timer1_allocmem()\n");
  /* A failed copy leaves the old buffer and a running playback untouched. From here on the old
     buffer is lost, even when the new allocation fails; a size of 0 just frees it. */
  if (copy_from_user(&size, arg, sizeof size)) return;
  spi1_timer1_quiesce();
  spi1_timer1_drop_buffer();
  if (size == 0) return;
  t.buffer = dma_alloc_coherent(NULL, size, &t.dma, GFP_KERNEL);
  t.size = t.buffer ? size : 0;
}

void spi1_timer1_freemem(void) {
  printk(KERN_CRIT "spi1_timer1_freemem()\n");
  spi1_timer1_quiesce();
  spi1_timer1_drop_buffer();
}

void spi1_timer1_writemem(void __user* arg) {
  TqkoTimerWriteRecord rec;
  TqkoTimerWriteRecord __user* user = arg;
  u16 chunk[64];
  u32 slots, count, done;
  if (!t.buffer) return;
  if (copy_from_user(&rec, arg, sizeof rec)) return;
  slots = t.size / SLOT;
  /* Clips to the end of the buffer: with 125 slots, index 120 and count 10 accept 5 samples.
     Testing the index first keeps the subtraction from wrapping. */
  count = rec.index >= slots ? 0 : min(rec.count, slots - rec.index);
  /* The accepted count is reported before the samples are copied, so it is no proof that they all
     arrived. */
  if (copy_to_user(&user->count, &count, sizeof count)) return;
  for (done = 0; done < count;) {
    u32 n = min(count - done, (u32)ARRAY_SIZE(chunk)), i;
    if (copy_from_user(chunk, (const u8 __user*)rec.samples + 2u * done, 2u * n)) return;
    for (i = 0; i < n; i++) {
      /* Only the sample bytes are replaced. The upper half of the word keeps the chip select bits
         that a DMA start put there, so samples can be changed during playback. */
      u8* p = t.buffer + (rec.index + done + i) * SLOT;
      p[0] = (u8)chunk[i];
      p[1] = (u8)(chunk[i] >> 8);
    }
    done += n;
  }
}

/* RC is a 16-bit register and a period of 0 is useless, so values are held within 1 to 0xFFFF. */
static u32 tc_rc(u32 rc) { return rc < 1 ? 1 : rc > 0xFFFF ? 0xFFFF : rc; }

void spi1_timer1_set_TCCLKS(u32 clks) {
  t.tc1cmr = (t.tc1cmr & ~AT91_TC_TCCLKS) | (clks & AT91_TC_TCCLKS);
  if (t.initialised && t.tc) tc_write(TC1 + AT91_TC_CMR, t.tc1cmr);
}

void spi1_timer1_set_RC(u32 rc) {
  if (t.initialised && t.tc) tc_write(TC1 + AT91_TC_RC, tc_rc(rc));
}

void spi1_timer1_start(const void __user* arg) {
  TqkoTimerStartRecord rec;
  s32 slots;
  if (!t.initialised) {
    printk(KERN_CRIT "spi1_timer1_start() error: SPI1 timer system not initialised\n");
    return;
  }
  if (copy_from_user(&rec, arg, sizeof rec)) return;
  if (!t.buffer || t.size < SLOT) {
    printk(KERN_CRIT "spi1_timer1_start() error: no sample buffer\n");
    return;
  }
  /* Reached only with a readable record and a usable buffer; a start refused before this point
     does not disturb the current playback. */
  spi1_timer1_quiesce();
  slots = (s32)(t.size / SLOT);
  tqko_spi.address = rec.address;
  tqko_spi.length = rec.length;
  tqko_spi.flags = rec.flags;
  tqko_spi.reserved = rec.reserved;
  tqko_spi.data = t.buffer;
  t.count = rec.count < 0 ? 0 : rec.count > slots ? slots : rec.count;
  t.index = 0;
  t.dma_address = 0;
  if (rec.period > 0) {
    u32 p = (u32)rec.period, sel, div, rc;
    printk(KERN_CRIT "spi1_timer1_start(): Interrupt mode\n");
    tqspi1_start_send_fast16_interrupt(rec.address, rec.flags);
    /* The period counts master clock cycles, and the smallest divider whose result fits 16 bits
       gives the finest step. A period of 1000000 lies above 0x80000, so it takes divider 32 and RC
       31250. At exactly 0x20000 the quotient is 0x10000, which tc_rc trims to 0xFFFF. */
    if (p > 0x200000u) sel = 3, div = 128;
    else if (p > 0x80000u) sel = 2, div = 32;
    else if (p > 0x20000u) sel = 1, div = 8;
    else sel = 0, div = 2;
    rc = tc_rc(p / div);
    printk(KERN_CRIT "spi1_timer1_start(): mckdiv %d, tc1rc %d\n", (int)div, (int)rc);
    spi1_timer1_set_TCCLKS(sel);
    spi1_timer1_set_RC(rc);
    t.active = 1;
    /* The software trigger resets the counter and starts it, so this comes after the clock and RC
       are set. */
    tc_write(TC1 + AT91_TC_CCR, AT91_TC_CLKEN | AT91_TC_SWTRG);
  } else {
    u32 k, *w = (u32*)t.buffer;
    printk(KERN_CRIT "spi1_timer1_start(): DMA mode\n");
    if (t.count > (s32)DMA_MAX_SLOTS) t.count = DMA_MAX_SLOTS;
    if (t.count == 0) {
      printk(KERN_CRIT "spi1_timer1_start() error: no samples to play\n");
      return;
    }
    tqspi1_start_send_fast16_dma(rec.address, rec.dummyAddress, rec.flags);
    /* The PDC writes whole words to the transmit register, so each word must carry its own chip
       select. Masking keeps the sample and removes the select bits of an earlier start, which may
       have used other addresses. */
    for (k = 0; k < (u32)t.count; k++) {
      w[2 * k] = (w[2 * k] & 0xFFFF) | AT91_SPI_LASTXFER | TQKO_TDR_PCS(rec.address);
      w[2 * k + 1] = (w[2 * k + 1] & 0xFFFF) | AT91_SPI_LASTXFER | TQKO_TDR_PCS(rec.dummyAddress);
    }
    /* coherent memory: no cache to clean */
    t.dma_address = t.dma;
    /* Current and next registers both get the full buffer, so a whole pass is still queued when
       the first ENDTX interrupt arrives. Three slots make a count of 6 words. */
    tqspi1_write(ATMEL_PDC_TPR, t.dma_address);
    tqspi1_write(ATMEL_PDC_TNPR, t.dma_address);
    tqspi1_write(ATMEL_PDC_TCR, 2u * (u32)t.count);
    tqspi1_write(ATMEL_PDC_TNCR, 2u * (u32)t.count);
    tqspi1_write(ATMEL_PDC_PTCR, ATMEL_PDC_TXTDIS);
    tqspi1_read(AT91_SPI_SR);
    tqspi1_disableInterrupts();
    tqspi1_write(AT91_SPI_IER, AT91_SPI_ENDTX);
    t.active = 1;
    /* The transfer is enabled last, once pointers, counts and the interrupt are ready. */
    tqspi1_write(ATMEL_PDC_PTCR, ATMEL_PDC_TXTEN);
  }
}

void spi1_timer1_exit(void) {
  /* Release halts playback, so the buffer is no longer being read when it is freed. */
  spi1_timer1_release();
  spi1_timer1_drop_buffer();
}
