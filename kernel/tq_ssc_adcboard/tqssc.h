/* tq_ssc_adcboard module: what its sources share. */
#ifndef TQ_SSC_ADCBOARD_TQSSC_H
#define TQ_SSC_ADCBOARD_TQSSC_H

#include <linux/types.h>
#include <asm/io.h>
#include <linux/atmel_pdc.h>
#include <mach/at91_ssc.h>
#include <rtdm/rtdm_driver.h>

#include "tqssc_ioctl.h"

#define TQSSC_WINDOW 0x4000u
#define TQSSC_RING_ALLOC 0x400000u    /* bytes allocated; TQSSC_RING_BYTES of them used */
#define TQSSC_CHUNK_FRAMES 65534u     /* largest PDC buffer */

/* Receive frames: 32 bits (two 16-bit channels) or 16, MSB first. */
#define TQSSC_RFMR_32BIT (31 | AT91_SSC_MSBF)
#define TQSSC_RFMR_16BIT (15 | AT91_SSC_MSBF)
/* The SSC clock divider - 1, in the receive clock mode register (bits
 * 21-23) when the SSC drives the clock. */
#define TQSSC_RCMR_DIV_SHIFT 21

/* Pins on PIO B. */
#define TQSSC_PB_INPUTS ((1u << 16) | (1u << 17) | (1u << 18))
#define TQSSC_PB_SSC ((1u << 19) | (1u << 20) | (1u << 21)) /* RD, RK, RF */

enum tqssc_mode { TQSSC_MODE_NONE = 0, TQSSC_MODE_TRADITIONAL = 1, TQSSC_MODE_FPGA = 2 };

/* Acquisition settings, module-wide, kept across close and open. */
struct tqssc_settings {
  char ctlbuf[TQSSC_CTLBUF_SIZE + 1];
  s32 samples;   /* frames to deliver */
  s32 divider;   /* power of two 1..8192 */
  s32 channels;  /* 1 or 2 */
  s32 delay;     /* 0 or 1 */
  s32 ad_divider;
  s32 read_divider;
  s32 read_divider_pow2;
  s32 adcMode;   /* enum tqssc_mode; FPGA also marks "initialised" */
  s32 init_error;
  u64 readTimeoutNs;
};

/* A PDC buffer: bus address and frames. */
struct tqssc_chunk {
  u32 addr;
  u32 frames;
};

/* Byte counts are 64-bit: the longest acquisition passes 2^32 ring bytes.
 * read_ready_bytes and read_done_bytes are shared with the real-time
 * interrupt handler and touched under counters_lock: only the hard mask of
 * an RTDM lock keeps that handler out (local_irq_save does not), and the
 * target loads and stores them as two words each. */
struct tqssc_state {
  int started;
  int cancelled;         /* set by a cancel, cleared by open only */
  u64 bytes_read;        /* ring bytes the reader consumed */
  u32 read_offset;       /* ring offset of the next unread byte */
  u64 valid_bytes;       /* bytes consumed when the DMA first overtook the reader */
  s32 valid_samples;
  u8* ring;
  dma_addr_t ring_bus;
  u32 frame_bytes;
  u64 frames_to_program;
  u64 frames_programmed;
  u32 dma_addr;          /* bus address of the chunk programmed last */
  u32 chunk;             /* frames of the chunk programmed last */
  struct tqssc_chunk next, cur, done;
  u64 read_ready_bytes;
  u64 read_done_bytes;
  rtdm_lock_t counters_lock;
  int ready;             /* the receiver stopped: nothing more arrives */
  void __iomem* base;
  rtdm_event_t read_event;
  rtdm_irq_t irq;
  int have_region, have_event, have_irq;
};

extern struct tqssc_settings tqssc;
extern struct tqssc_state tqssc_st;

static inline u32 tqssc_read(u32 offset) { return readl((u8 __iomem*)tqssc_st.base + offset); }
static inline void tqssc_write(u32 offset, u32 value) { writel(value, (u8 __iomem*)tqssc_st.base + offset); }

/* tqssc_dma.c */
void tqssc_setReceiveClockModeRegister(int on, s32 ad_divider, s32 delay);
void tqssc_setAdcModeFpga(void);
void tqssc_setAdcModeTraditional(void);
int tqssc_isAdcModeTraditional(void);
void tqssc_initdma(u64 frames, s32 channels);
/* Receiver, interrupts and receive DMA off; nothing more arrives. */
void tqssc_canceldma(void);
int tqssc_rxinterrupt(rtdm_irq_t* irq);
void tqssc_stop(void);
void tqssc_releasedma(void);

/* tqssc_read.c */
/* 0, or -EINVAL for a channel value other than 1, 2, 11, 12 with a divider
 * other than 0 (nothing is changed then). */
int tqssc_adc_readCtlBuf(void);
void tqssc_sample(void);
ssize_t tqssc_adc_read(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, void* buf, size_t count);
/* Copies `words` 32-bit words to the caller, keeping one ring word of every
 * `step` from ring word `from` on and wrapping at the ring end. 0 or -EFAULT. */
int tqssc_adc_memcpy_div(u32 __user* dst, const u32* ring, u32 from, u32 words, u32 step);

#endif
