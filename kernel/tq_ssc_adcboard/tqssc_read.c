/* The control text, the start of an acquisition and the real-time read. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <asm/uaccess.h>
#include <rtdm/rtdm_driver.h>

#include "tqssc.h"

int tqssc_adc_readCtlBuf(void) {
  struct tqssc_settings* s = &tqssc;
  /* Parsed into locals, so that a refused text changes nothing. The stored divider is never below
     1, even after an FPGA run, so a lone number always selects the traditional mode. */
  s32 samples = s->samples, divider = s->divider, channels = s->channels, delay = s->delay;
  s32 d, pow2;
  /* a field the text leaves out keeps its value */
  if (strchr(s->ctlbuf, ',')) {
    if (sscanf(s->ctlbuf, "%d,%d,%d,%d", &samples, &divider, &channels, &delay) < 1) samples = 0;
  } else if (sscanf(s->ctlbuf, "%d", &samples) != 1) {
    samples = 0;
  }
  /* divider 0 forces two channels, whatever the text says */
  if (divider != 0 && channels != 1 && channels != 2 && channels != 11 && channels != 12) {
    rtdm_printk(KERN_CRIT "tqssc_adc_readCtlBuf(): bad channels %d\n", (int)channels);
    return -EINVAL;
  }
  /* Stored early because the mode functions below program the clock register from it; tqssc_sample
     writes that register again with the final value. */
  s->delay = delay;
  if (divider == 0) {
    tqssc_setAdcModeFpga();
    /* 1000 becomes 250 two-channel frames; tqssc_finish multiplies by 4 again. */
    samples /= 4;
    channels = 2;
    delay = 1;
    divider = 1;
  } else {
    tqssc_setAdcModeTraditional();
  }
  if (delay > 1 || delay < 0) delay = 0;
  /* Rounds down to a power of two: 100 gives d 64 and pow2 6, hence ad_divider 8, read_divider 8
     and read_divider_pow2 3. read_divider must stay 1 << read_divider_pow2, as the read multiplies
     by one and shifts by the other. */
  for (d = 1, pow2 = 0; d * 2 <= divider && d * 2 <= TQSSC_DIVIDER_MAX; d *= 2) pow2++;
  s->divider = d;
  s->ad_divider = d < TQSSC_AD_DIVIDER_MAX ? d : TQSSC_AD_DIVIDER_MAX;
  s->read_divider = d > TQSSC_AD_DIVIDER_MAX ? d / TQSSC_AD_DIVIDER_MAX : 1;
  s->read_divider_pow2 = pow2 > 3 ? pow2 - 3 : 0;
  if (samples <= 0 || samples > TQSSC_SAMPLES_MAX) samples = TQSSC_SAMPLES_MAX;
  s->samples = samples;
  if (channels == 11) channels = 1;
  if (channels == 12) channels = 2;
  s->channels = channels;
  s->delay = delay;
  return 0;
}

void tqssc_sample(void) {
  struct tqssc_state* st = &tqssc_st;
  st->bytes_read = 0;
  st->valid_bytes = 0;
  st->valid_samples = 0;
  st->read_offset = 0;
  tqssc_setReceiveClockModeRegister(1, tqssc.ad_divider, tqssc.delay);
  st->ready = 0;
  tqssc_initdma((u64)tqssc.read_divider * (u64)tqssc.samples, tqssc.channels);
  /* Enabled last, when the PDC already has its buffers. */
  tqssc_write(AT91_SSC_CR, AT91_SSC_RXEN);
}

/* Kept words are gathered here and copied out in blocks: one reader at a
 * time (the device is exclusive), and too big for the kernel stack. */
#define BOUNCE 4096u
static u32 bounce[BOUNCE];

int tqssc_adc_memcpy_div(u32 __user* dst, const u32* ring, u32 from, u32 words, u32 step) {
  const u32 ring_words = TQSSC_RING_BYTES / 4;
  u32 at = from;
  while (words) {
    u32 n = words < BOUNCE ? words : BOUNCE, k;
    if (step == 1) {
      /* plain copy up to the ring end */
      if (n > ring_words - at) n = ring_words - at;
      if (copy_to_user(dst, ring + at, n * 4)) return -EFAULT;
      at += n;
      if (at == ring_words) at = 0;
    } else {
      for (k = 0; k < n; k++) {
        bounce[k] = ring[at];
        at += step;
        /* Subtracting keeps the spacing across the ring end, where restarting at 0 would shift it:
           with step 1024, word 1,047,552 is followed by word 32. One subtraction is enough because
           step is far below the ring size. */
        if (at >= ring_words) at -= ring_words;
      }
      if (copy_to_user(dst, bounce, n * 4)) return -EFAULT;
    }
    dst += n;
    words -= n;
  }
  return 0;
}

/* Every end of an acquisition (complete, remainder too short, cancelled)
 * leaves the count of valid frames for TQSSC_IOC_VALID_SAMPLES. */
static ssize_t tqssc_finish(void) {
  struct tqssc_state* st = &tqssc_st;
  u64 valid = (u64)tqssc.samples;
  /* Ring bytes per delivered frame: with read_divider 4 and two channels 16, so 1,600,000 valid
     bytes are 100,000 frames. */
  if (st->valid_bytes) valid = st->valid_bytes / ((u64)tqssc.read_divider * (u64)tqssc.channels * 2);
  if (tqssc.adcMode == TQSSC_MODE_FPGA) valid *= 4;
  st->valid_samples = valid > 0x7FFFFFFF ? 0x7FFFFFFF : (s32)valid;
  return 0;
}

static u64 tqssc_ready_bytes(void) {
  rtdm_lockctx_t flags;
  u64 ready;
  rtdm_lock_get_irqsave(&tqssc_st.counters_lock, flags);
  ready = tqssc_st.read_ready_bytes;
  rtdm_lock_put_irqrestore(&tqssc_st.counters_lock, flags);
  return ready;
}

ssize_t tqssc_adc_read(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, void* buf, size_t count) {
  struct tqssc_state* st = &tqssc_st;
  u64 total, unit, ready, avail, taken;
  u32 n;
  rtdm_lockctx_t flags;
  nanosecs_rel_t timeout;
  (void)context;
  (void)user_info;
  if (tqssc.init_error) {
    rtdm_printk(KERN_CRIT "tqssc_read(): init_error\n");
    return -EFAULT;
  }
  if (!st->started) {
    int r = tqssc_adc_readCtlBuf();
    /* started stays 0, so the next read parses the text again. */
    if (r) return r;
    st->started = 1;
    /* a cancel that came first ends the acquisition before it starts */
    if (!st->cancelled) tqssc_sample();
    if (count == 0) return 0;
  }
  total = (u64)tqssc.samples * (u64)tqssc.channels * 2 * (u64)tqssc.read_divider;
  /* The fewest ring bytes that yield one output word. */
  unit = 4 * (u64)tqssc.read_divider;
  timeout = tqssc.readTimeoutNs > 0x7FFFFFFFFFFFFFFFull ? 0x7FFFFFFFFFFFFFFFll : (nanosecs_rel_t)tqssc.readTimeoutNs;
  for (;;) {
    if (st->cancelled) return tqssc_finish();
    ready = tqssc_ready_bytes();
    avail = ready > st->bytes_read ? ready - st->bytes_read : 0;
    if (avail >= unit) break;
    /* Tested after the data check, so whole words are drained first. A remainder below one unit is
       dropped: 101 one-channel frames leave 2 bytes undelivered. */
    if (ready >= total) return tqssc_finish();
    {
      /* A signal raised since the check stays pending, so it is not lost; a surplus one just
         repeats the loop. */
      int r = rtdm_event_timedwait(&st->read_event, timeout, NULL);
      if (r) return r;
    }
  }
  /* From ring bytes to output bytes: 262,136 with read_divider 8 give 32,767, cut to 32,764 below;
     taken is then 262,112 and 24 bytes wait for the next read. */
  avail >>= tqssc.read_divider_pow2;
  if (avail > count) avail = count;
  if (avail > 0x7FFFFFF0u) avail = 0x7FFFFFF0u; /* the result must fit ssize_t */
  n = (u32)avail & ~3u;
  if (!n) return 0;
  taken = (u64)n * (u64)tqssc.read_divider;
  /* A failed copy moves no counter, so the same words are offered again. */
  if (tqssc_adc_memcpy_div(buf, (const u32*)st->ring, st->read_offset / 4, n / 4, (u32)tqssc.read_divider)) return -EFAULT;
  rtdm_lock_get_irqsave(&st->counters_lock, flags);
  /* Advanced only after the copy: tqssc_dmacoord uses it to detect the DMA overtaking the reader. */
  st->read_done_bytes += taken;
  rtdm_lock_put_irqrestore(&st->counters_lock, flags);
  st->bytes_read += taken;
  st->read_offset = (u32)((st->read_offset + taken) % TQSSC_RING_BYTES);
  return n;
}
