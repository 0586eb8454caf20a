/* The SSC receiver and its DMA ring: receive clock, chunk pipeline and the
 * end-of-receive interrupt. */
#include <linux/kernel.h>
#include <linux/delay.h>
#include <rtdm/rtdm_driver.h>

#include "tqssc.h"

void tqssc_setReceiveClockModeRegister(int on, s32 ad_divider, s32 delay) {
  u32 v;
  if (tqssc.adcMode == TQSSC_MODE_FPGA) {
    v = SSC_RCMR_CKS_RK;
  } else {
    s32 div = ad_divider < 1 ? 1 : ad_divider > TQSSC_AD_DIVIDER_MAX ? TQSSC_AD_DIVIDER_MAX : ad_divider;
    v = SSC_RCMR_START_RF_FALLING | (on ? SSC_RCMR_CKO_CONTINUOUS : SSC_RCMR_CKO_TRANSFER) |
        ((u32)(div - 1) << SSC_RCMR_DIV_SHIFT);
  }
  if (delay == 0) v |= SSC_RCMR_CKI;
  tqssc_write(SSC_RCMR, v);
}

void tqssc_setAdcModeFpga(void) {
  tqssc_write(SSC_CR, SSC_CR_SWRST);
  udelay(1);
  tqssc.adcMode = TQSSC_MODE_FPGA;
  tqssc_write(SSC_CMR, 0);
  tqssc_setReceiveClockModeRegister(0, 1, tqssc.delay);
}

void tqssc_setAdcModeTraditional(void) {
  tqssc.adcMode = TQSSC_MODE_TRADITIONAL;
  tqssc_write(SSC_CMR, 1); /* SSC clock = master clock / 2 */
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
  tqssc_write(SSC_RFMR, channels == 2 ? SSC_RFMR_32BIT : SSC_RFMR_16BIT);
  st->dma_addr = st->ring_bus;
  st->frames_to_program = frames;
  st->frames_programmed = 0;
  st->chunk = 0;
  st->next.addr = st->cur.addr = st->done.addr = 0;
  st->next.frames = st->cur.frames = st->done.frames = 0;
  if (tqssc.adcMode == TQSSC_MODE_FPGA) {
    tqssc_dmacoord();
    tqssc_write(SSC_RPR, st->next.addr);
    tqssc_write(SSC_RCR, st->next.frames);
  } else {
    /* the first frames after the start are not the signal: they go to a
     * buffer the first chunk then overwrites */
    tqssc_write(SSC_RPR, st->ring_bus);
    tqssc_write(SSC_RCR, TQSSC_TRADITIONAL_DROPPED_FRAMES);
  }
  tqssc_dmacoord();
  tqssc_write(SSC_RNPR, st->next.addr);
  tqssc_write(SSC_RNCR, st->next.frames);
  tqssc_write(SSC_CR, SSC_CR_RXDIS | SSC_CR_TXDIS);
  tqssc_read(SSC_SR);
  tqssc_write(SSC_IDR, 0xFFFFFFFFu);
  tqssc_write(SSC_IER, SSC_SR_ENDRX);
  tqssc_write(SSC_PTCR, PDC_RXTEN);
}

void tqssc_canceldma(void) {
  tqssc_setReceiveClockModeRegister(0, tqssc.ad_divider, tqssc.delay);
  tqssc_write(SSC_CR, SSC_CR_RXDIS);
  tqssc_write(SSC_IDR, 0xFFFFFFFFu);
  tqssc_write(SSC_PTCR, PDC_RXTDIS);
  tqssc_st.ready = 1;
}

int tqssc_rxinterrupt(rtdm_irq_t* irq) {
  struct tqssc_state* st = &tqssc_st;
  u32 sr = tqssc_read(SSC_SR);
  (void)irq;
  if (!(sr & SSC_SR_ENDRX)) {
    rtdm_printk(KERN_CRIT "tqssc_rxinterrupt(): irrelevant cause!\n");
    return RTDM_IRQ_NONE;
  }
  if ((sr & SSC_SR_OVRUN) && st->frames_programmed < st->frames_to_program)
    rtdm_printk(KERN_CRIT "tqssc_rxinterrupt(): missed sample %d\n", (int)st->frames_programmed);
  if (st->chunk) {
    tqssc_dmacoord();
    tqssc_write(SSC_RNPR, st->next.addr);
    tqssc_write(SSC_RNCR, st->next.frames);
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
