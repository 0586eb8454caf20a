/*
 * Simulates the SSC receiver and its receive DMA by catching up with the virtual clock instead of
 * handling each frame as an event. soc_ssc_run_to works out how many frame periods have passed and
 * passes the frames from the source to DMA memory while the PDC has a count, else to the holding
 * register, where unread frames are overrun. Register accesses catch up first, so software sees
 * the state of the present moment and new settings affect later frames only. soc_ssc_next_event
 * gives the time of the next filled buffer or first lost frame, up to which the clock can run
 * without missing it.
 */
#include "sim/socmodel/socmodel_internal.h"

#include <stdio.h>
#include <string.h>

/* Register offsets (SSC, then its PDC). */
enum {
  SSC_CR = 0x00,
  SSC_CMR = 0x04,
  SSC_RCMR = 0x10,
  SSC_RFMR = 0x14,
  SSC_TCMR = 0x18,
  SSC_TFMR = 0x1C,
  SSC_RHR = 0x20,
  SSC_SR = 0x40,
  SSC_IER = 0x44,
  SSC_IDR = 0x48,
  SSC_IMR = 0x4C,
  SSC_RPR = 0x100,
  SSC_RCR = 0x104,
  SSC_RNPR = 0x110,
  SSC_RNCR = 0x114,
  SSC_PTCR = 0x120,
  SSC_PTSR = 0x124,
};

#define SR_RXRDY (1u << 4)
#define SR_OVRUN (1u << 5)
#define SR_ENDRX (1u << 6)
#define SR_RXBUFF (1u << 7)
#define SR_RXEN (1u << 17)

/* Frames handed to the source at once. */
#define BATCH 4096u

static struct {
  uint32_t cmr, rcmr, rfmr, tcmr, tfmr, imr;
  int rxen;
  uint32_t rpr, rcr, rnpr, rncr;
  int rxten;
  int endrx, rxrdy, ovrun;
  uint32_t rhr;
  double anchor; /* ns: frames arrive at anchor + k x period, k >= 1 */
  double period; /* ns, 0 while nothing arrives */
  uint64_t frames;
  int overrun_noted;
} s;

static soc_ssc_source_fn g_source;
static void* g_source_ctx;
static double g_board_hz = SOC_SSC_BOARD_CLOCK_HZ;
static soc_dma_write_hook g_dma_write;
static void* g_dma_write_ctx;

void socmodel_ssc_set_source(soc_ssc_source_fn fn, void* ctx) {
  g_source = fn;
  g_source_ctx = ctx;
}

void socmodel_set_dma_writer(soc_dma_write_hook fn, void* ctx) {
  g_dma_write = fn;
  g_dma_write_ctx = ctx;
}

/* The frame length decides the layout: low RFMR bits of 0x1F give 32 bits, 4 bytes and 2 channels;
   0x0F gives 16 bits, 2 bytes and 1 channel. */
static unsigned frame_bits(void) { return (s.rfmr & 0x1Fu) + 1; }
static unsigned frame_bytes(void) { return frame_bits() > 16 ? 4 : frame_bits() > 8 ? 2 : 1; }
static uint32_t frame_channels(void) { return frame_bits() > 16 ? 2 : 1; }

static double frame_rate(void) {
  unsigned div = (s.rcmr & 3u) == 0 ? 1 + ((s.rcmr >> 21) & 7u) : 1;
  double rate = g_board_hz / div, line = SOC_SSC_LINE_BITS_PER_S / (double)frame_bits();
  return rate < line ? rate : line;
}

/* The arrival grid after a change of the receiver, the clock or the frame. */
static void retime(int log_change) {
  double old = s.period;
  s.period = s.rxen && g_board_hz > 0 ? 1e9 / frame_rate() : 0;
  /* An unchanged period keeps the grid and its phase. A new one puts the first frame a full period
     from now, so callers must run the receiver to the present first or frames already due would be
     lost. */
  if (s.period == old) return;
  s.anchor = (double)socmodel_now();
  if (log_change) {
    if (s.period > 0) socmodel_note(SOC_EV_SSC, "ssc rx on %.0f Hz %u-bit", frame_rate(), frame_bits());
    else if (old > 0) socmodel_note(SOC_EV_SSC, "ssc rx off");
  }
}

static void source_fill(uint64_t first, uint32_t frames, int16_t* samples) {
  uint32_t ch = frame_channels();
  if (g_source) g_source(g_source_ctx, first, frames, ch, frame_rate(), samples);
  else memset(samples, 0, (size_t)frames * ch * sizeof *samples);
}

static void store_frames(uint32_t frames) {
  static int16_t samples[BATCH * 2];
  static uint8_t bytes[BATCH * 4];
  uint32_t size = frame_bytes(), ch = frame_channels();
  while (frames > 0) {
    uint32_t n = frames < BATCH ? frames : BATCH;
    source_fill(s.frames, n, samples);
    for (uint32_t i = 0; i < n * ch; i++) {
      /* Flipping the top bit turns signed samples into offset binary: -32768 becomes 0x0000, 0
         becomes 0x8000 and 32767 becomes 0xFFFF. */
      uint16_t code = (uint16_t)((uint16_t)samples[i] ^ 0x8000u);
      bytes[2 * i] = (uint8_t)code;
      bytes[2 * i + 1] = (uint8_t)(code >> 8);
    }
    if (size == 1)
      for (uint32_t i = 0; i < n; i++) bytes[i] = bytes[2 * i + 1];
    /* Pointer and counts move only after a successful copy, so a failure leaves RPR at the refused
       address. */
    if (!g_dma_write || g_dma_write(g_dma_write_ctx, s.rpr, bytes, (size_t)n * size) != 0) {
      socmodel_note(SOC_EV_FAULT, "fault: SSC DMA writes 0x%08x, not DMA memory", (unsigned)s.rpr);
      s.rxten = 0;
      return;
    }
    s.frames += n;
    s.rpr += n * size;
    s.rcr -= n;
    frames -= n;
  }
}

/* Frames that find the PDC dry end up in the holding register. */
static void hold_frames(uint32_t frames) {
  int16_t samples[2];
  for (uint32_t i = 0; i < frames; i++) {
    /* Reading SR clears ovrun but not overrun_noted, so a lasting overrun gives one log line until
       the receiver is switched off and on again. */
    if (s.rxrdy) {
      s.ovrun = 1;
      /* the unread frame in the holding register is lost */
      if (!s.overrun_noted) socmodel_note(SOC_EV_SSC, "ssc overrun frame %llu", (unsigned long long)(s.frames - 1));
      s.overrun_noted = 1;
    }
    source_fill(s.frames, 1, samples);
    s.rhr = (uint32_t)((uint16_t)samples[0] ^ 0x8000u);
    if (frame_channels() == 2) s.rhr |= (uint32_t)((uint16_t)samples[1] ^ 0x8000u) << 16;
    s.rxrdy = 1;
    s.frames++;
  }
}

static int pdc_active(void) { return s.rxten && s.rcr > 0; }

void soc_ssc_run_to(uint64_t now) {
  if (s.period <= 0) return;
  double elapsed = (double)now - s.anchor;
  if (elapsed < s.period) return;
  uint64_t left = (uint64_t)(elapsed / s.period);
  /* Only whole periods are consumed; the remainder counts towards the next call. With period 100
     and anchor 0, a now of 250 gives 2 frames and moves the anchor to 200. */
  s.anchor += (double)left * s.period;
  while (left > 0) {
    if (pdc_active()) {
      /* One pass never goes beyond the current buffer. With 150 frames due and RCR and RNCR both
         100, the first pass fills 100 and switches buffers, and the second stores 50. */
      uint32_t n = left < s.rcr ? (uint32_t)left : s.rcr;
      uint32_t at = s.rpr, total = s.rcr;
      store_frames(n);
      left -= n;
      if (s.rcr == 0) {
        s.endrx = 1;
        socmodel_note(SOC_EV_SSC, "ssc endrx %u frames at 0x%08x", (unsigned)total, (unsigned)at);
        if (s.rncr > 0) {
          s.rpr = s.rnpr;
          s.rcr = s.rncr;
          s.rncr = 0;
        }
      }
      if (!s.rxten) break; /* a DMA fault stopped it */
    } else {
      /* the holding register keeps only the last: two are enough */
      uint64_t skip = left > 2 ? left - 2 : 0;
      /* Of 5 frames left, 3 are only counted and 2 are held: the first fills an empty register,
         the second sets the overrun and leaves its data. Holding just one would miss that overrun. */
      s.frames += skip;
      hold_frames((uint32_t)(left - skip));
      left = 0;
    }
  }
}

uint64_t soc_ssc_next_event(void) {
  double k;
  if (s.period <= 0) return UINT64_MAX;
  if (pdc_active()) k = s.rcr;      /* the buffer fills */
  else if (!s.ovrun) k = s.rxrdy ? 1 : 2; /* the first frame lost */
  else return UINT64_MAX;
  double t = s.anchor + k * s.period;
  uint64_t at = (uint64_t)t;
  /* Rounded up, because at the truncated time the frame would not have arrived yet and
     soc_ssc_run_to would find nothing: 2604.2 becomes 2605. */
  if ((double)at < t) at++;
  return at < socmodel_now() ? socmodel_now() : at;
}

static uint32_t status(void) {
  uint32_t sr = 0;
  if (s.rxrdy) sr |= SR_RXRDY;
  if (s.ovrun) sr |= SR_OVRUN;
  if (s.endrx) sr |= SR_ENDRX;
  if (s.rcr == 0 && s.rncr == 0) sr |= SR_RXBUFF;
  if (s.rxen) sr |= SR_RXEN;
  return sr;
}

int soc_ssc_irq(void) { return (status() & s.imr) != 0; }

uint64_t socmodel_ssc_next_event(void) { return soc_ssc_next_event(); }

uint64_t socmodel_ssc_frames(void) {
  soc_ssc_run_to(socmodel_now());
  return s.frames;
}

void socmodel_ssc_set_board_clock(double hz) {
  soc_ssc_run_to(socmodel_now());
  g_board_hz = hz > 0 ? hz : 0;
  retime(1);
}

uint32_t soc_ssc_read(uint32_t off) {
  soc_ssc_run_to(socmodel_now());
  uint32_t v;
  switch (off) {
    case SSC_CMR: return s.cmr;
    case SSC_RCMR: return s.rcmr;
    case SSC_RFMR: return s.rfmr;
    case SSC_TCMR: return s.tcmr;
    case SSC_TFMR: return s.tfmr;
    case SSC_RHR:
      s.rxrdy = 0;
      return s.rhr;
    case SSC_SR:
      /* Taken before the clearing, so this read still reports the overrun. ENDRX is not cleared
         here; writing RCR or RNCR does that. */
      v = status();
      s.ovrun = 0;
      soc_irq_check();
      return v;
    case SSC_IMR: return s.imr;
    case SSC_RPR: return s.rpr;
    case SSC_RCR: return s.rcr;
    case SSC_RNPR: return s.rnpr;
    case SSC_RNCR: return s.rncr;
    case SSC_PTSR: return s.rxten ? 1u : 0u;
    default: return 0;
  }
}

static const char* reg_name(uint32_t off) {
  switch (off) {
    case SSC_CR: return "CR";
    case SSC_CMR: return "CMR";
    case SSC_RCMR: return "RCMR";
    case SSC_RFMR: return "RFMR";
    case SSC_TCMR: return "TCMR";
    case SSC_TFMR: return "TFMR";
    case SSC_IER: return "IER";
    case SSC_IDR: return "IDR";
    case SSC_RPR: return "RPR";
    case SSC_RCR: return "RCR";
    case SSC_RNPR: return "RNPR";
    case SSC_RNCR: return "RNCR";
    case SSC_PTCR: return "PTCR";
    default: return "?";
  }
}

static void ssc_registers_reset(void) {
  /* The DMA pointers, counts, enable and ENDRX survive this reset, as does the frame count. */
  s.cmr = s.rcmr = s.rfmr = s.tcmr = s.tfmr = s.imr = 0;
  s.rxen = 0;
  s.rxrdy = s.ovrun = 0;
  s.overrun_noted = 0;
}

void soc_ssc_write(uint32_t off, uint32_t v) {
  soc_ssc_run_to(socmodel_now());
  socmodel_note(SOC_EV_REG, "w SSC_%s 0x%08x", reg_name(off), (unsigned)v);
  if (!soc_clock_on(SOC_IRQ_SSC, "SSC")) return;
  switch (off) {
    case SSC_CR:
      /* When several bits are written together, reset wins over disable and disable over enable. */
      if (v & (1u << 15)) ssc_registers_reset();
      else if (v & 2u) s.rxen = 0;
      else if (v & 1u) {
        if (!s.rxen) s.overrun_noted = 0;
        s.rxen = 1;
      }
      retime(1);
      break;
    case SSC_CMR: s.cmr = v & 0xFFFu; break;
    case SSC_RCMR: s.rcmr = v; retime(1); break;
    case SSC_RFMR: s.rfmr = v; retime(1); break;
    case SSC_TCMR: s.tcmr = v; break;
    case SSC_TFMR: s.tfmr = v; break;
    case SSC_IER: s.imr |= v; break;
    case SSC_IDR: s.imr &= ~v; break;
    case SSC_RPR: s.rpr = v; break;
    case SSC_RCR: s.rcr = v & 0xFFFFu; s.endrx = 0; break;
    case SSC_RNPR: s.rnpr = v; break;
    /* RNPR has to be written before RNCR: on a dry PDC this write copies RNPR into RPR at once,
       and a later RNPR would only serve the buffer after it. */
    case SSC_RNCR:
      s.rncr = v & 0xFFFFu;
      s.endrx = 0;
      /* a next buffer given to a dry PDC becomes the current one at once */
      if (s.rcr == 0 && s.rncr > 0) {
        s.rpr = s.rnpr;
        s.rcr = s.rncr;
        s.rncr = 0;
      }
      break;
    case SSC_PTCR:
      if (v & 2u) s.rxten = 0;
      else if (v & 1u) s.rxten = 1;
      break;
    default: break;
  }
  soc_irq_check();
}

void soc_ssc_reset(void) {
  memset(&s, 0, sizeof s);
  /* ENDRX reads set before any transfer has run. The source and the DMA writer are kept outside s
     and survive, while the board clock returns to its default. */
  s.endrx = 1;
  g_board_hz = SOC_SSC_BOARD_CLOCK_HZ;
}
