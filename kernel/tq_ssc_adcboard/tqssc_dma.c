/* The SSC receiver and its DMA ring: receive clock, chunk pipeline and the
 * end-of-receive interrupt. */
#include <linux/kernel.h>
#include <linux/delay.h>
#include <rtdm/rtdm_driver.h>

#include "tqssc.h"

void tqssc_setReceiveClockModeRegister(int on, s32 ad_divider, s32 delay) {
  u32 v;
  if (tqssc.adcMode == TQSSC_MODE_FPGA) {
    v = AT91_SSC_CKS_PIN;
  } else {
    s32 div = ad_divider < 1 ? 1 : ad_divider > TQSSC_AD_DIVIDER_MAX ? TQSSC_AD_DIVIDER_MAX : ad_divider;
    v = AT91_SSC_START_FALLING_RF | (on ? AT91_SSC_CKO_CONTINUOUS : AT91_SSC_CKO_TRANSFER) |
        ((u32)(div - 1) << TQSSC_RCMR_DIV_SHIFT);
  }
  if (delay == 0) v |= AT91_SSC_CKI;
  tqssc_write(AT91_SSC_RCMR, v);
}

void tqssc_setAdcModeFpga(void) {
  tqssc_write(AT91_SSC_CR, AT91_SSC_SWRST);
  udelay(1);
  tqssc.adcMode = TQSSC_MODE_FPGA;
  tqssc_write(AT91_SSC_CMR, 0);
  tqssc_setReceiveClockModeRegister(0, 1, tqssc.delay);
}

void tqssc_setAdcModeTraditional(void) {
  tqssc.adcMode = TQSSC_MODE_TRADITIONAL;
  tqssc_write(AT91_SSC_CMR, 1); /* SSC clock = master clock / 2 */
  tqssc_setReceiveClockModeRegister(0, tqssc.ad_divider, tqssc.delay);
}

int tqssc_isAdcModeTraditional(void) { return tqssc.adcMode == TQSSC_MODE_TRADITIONAL; }

/* Moves the pipeline on by one chunk: the one programmed last is accounted
 * for, the next is placed (at the ring start when it would not fit before
 * the end), and the chunk the PDC finished becomes readable. */
static void tqssc_dmacoord(void) {
  struct tqssc_state* st = &tqssc_st;
  u32 chunk;
  st->dma_addr += st->chunk * st->frame_bytes;
  st->frames_programmed += st->chunk;
  chunk = st->frames_to_program < TQSSC_CHUNK_FRAMES ? (u32)st->frames_to_program : TQSSC_CHUNK_FRAMES;
  if (chunk) {
    if (st->dma_addr + chunk * st->frame_bytes > st->ring_bus + TQSSC_RING_BYTES) st->dma_addr = st->ring_bus;
    /* The DMA is about to overwrite bytes the reader has not consumed. */
    if (st->frames_programmed * st->frame_bytes - st->read_done_bytes > TQSSC_RING_BYTES && !st->valid_bytes)
      st->valid_bytes = st->read_done_bytes;
  }
  st->frames_to_program -= chunk;
  st->chunk = chunk;
  st->done = st->cur;
  st->cur = st->next;
  st->next.addr = st->dma_addr;
  st->next.frames = chunk;
  if (st->done.frames) {
    rtdm_lockctx_t flags;
    rtdm_lock_get_irqsave(&st->counters_lock, flags);
    st->read_ready_bytes += (u64)st->done.frames * st->frame_bytes;
    rtdm_lock_put_irqrestore(&st->counters_lock, flags);
    rtdm_event_signal(&st->read_event);
  }
}

void tqssc_initdma(u64 frames, s32 channels) {
  struct tqssc_state* st = &tqssc_st;
  rtdm_lockctx_t flags;
  rtdm_lock_get_irqsave(&st->counters_lock, flags);
  st->read_ready_bytes = 0;
  st->read_done_bytes = 0;
  rtdm_lock_put_irqrestore(&st->counters_lock, flags);
  st->valid_bytes = 0;
  st->frame_bytes = 2 * (u32)channels;
  tqssc_write(AT91_SSC_RFMR, channels == 2 ? TQSSC_RFMR_32BIT : TQSSC_RFMR_16BIT);
  st->dma_addr = st->ring_bus;
  st->frames_to_program = frames;
  st->frames_programmed = 0;
  st->chunk = 0;
  st->next.addr = st->cur.addr = st->done.addr = 0;
  st->next.frames = st->cur.frames = st->done.frames = 0;
  if (tqssc.adcMode == TQSSC_MODE_FPGA) {
    tqssc_dmacoord();
    tqssc_write(ATMEL_PDC_RPR, st->next.addr);
    tqssc_write(ATMEL_PDC_RCR, st->next.frames);
  } else {
    /* the first frames after the start are not the signal: they go to a
     * buffer the first chunk then overwrites */
    tqssc_write(ATMEL_PDC_RPR, st->ring_bus);
    tqssc_write(ATMEL_PDC_RCR, TQSSC_TRADITIONAL_DROPPED_FRAMES);
  }
  tqssc_dmacoord();
  tqssc_write(ATMEL_PDC_RNPR, st->next.addr);
  tqssc_write(ATMEL_PDC_RNCR, st->next.frames);
  tqssc_write(AT91_SSC_CR, AT91_SSC_RXDIS | AT91_SSC_TXDIS);
  tqssc_read(AT91_SSC_SR);
  tqssc_write(AT91_SSC_IDR, 0xFFFFFFFFu);
  tqssc_write(AT91_SSC_IER, AT91_SSC_ENDRX);
  tqssc_write(ATMEL_PDC_PTCR, ATMEL_PDC_RXTEN);
}

void tqssc_canceldma(void) {
  tqssc_setReceiveClockModeRegister(0, tqssc.ad_divider, tqssc.delay);
  tqssc_write(AT91_SSC_CR, AT91_SSC_RXDIS);
  tqssc_write(AT91_SSC_IDR, 0xFFFFFFFFu);
  tqssc_write(ATMEL_PDC_PTCR, ATMEL_PDC_RXTDIS);
  tqssc_st.ready = 1;
}

int tqssc_rxinterrupt(rtdm_irq_t* irq) {
  struct tqssc_state* st = &tqssc_st;
  u32 sr = tqssc_read(AT91_SSC_SR);
  (void)irq;
  if (!(sr & AT91_SSC_ENDRX)) {
    rtdm_printk(KERN_CRIT "tqssc_rxinterrupt(): irrelevant cause!\n");
    return RTDM_IRQ_NONE;
  }
  if ((sr & AT91_SSC_OVRUN) && st->frames_programmed < st->frames_to_program)
    rtdm_printk(KERN_CRIT "tqssc_rxinterrupt(): missed sample %d\n", (int)st->frames_programmed);
  if (st->chunk) {
    tqssc_dmacoord();
    tqssc_write(ATMEL_PDC_RNPR, st->next.addr);
    tqssc_write(ATMEL_PDC_RNCR, st->next.frames);
  } else {
    /* the last chunk is complete */
    tqssc_dmacoord();
    tqssc_canceldma();
    rtdm_event_signal(&st->read_event);
  }
  return RTDM_IRQ_HANDLED;
}

/* Kept for the board code's interface; stopping is tqssc_canceldma. */
void tqssc_stop(void) {}
void tqssc_releasedma(void) {}
