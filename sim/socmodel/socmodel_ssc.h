/* The SSC receiver of the SoC model with its receive DMA (PDC), and the ADC
 * board that clocks frames into it.
 *
 * Frames: while the receiver is enabled (CR RXEN) and the board has a clock,
 * one frame arrives every 1 / rate seconds of the virtual clock, where
 *   rate = min(board clock / SSC divider, SOC_SSC_LINE_BITS_PER_S / bits)
 * (the serial line carries at most 2,064,000 32-bit frames a second), and
 * the SSC divider is 1 + bits 21-23 of the receive clock mode register when
 * the SSC drives the clock (CKS 0), 1 when the board does (CKS 2, RK pin). A frame is 32 bits (RFMR DATLEN 31: two
 * 16-bit samples, channel 0 in the low half) or 16 bits (one sample); the
 * board sends offset-binary codes (signed sample x gives x + 32768).
 *
 * DMA: each frame is stored at RPR (4 or 2 bytes, little-endian) through the
 * DMA write hook and RCR counts down; at 0 the next buffer (RNPR/RNCR) takes
 * over and ENDRX (status bit 6) stays set until RCR or RNCR is written; with
 * both counts 0 RXBUFF (bit 7) is set (a next buffer written then becomes
 * the current one at once) and frames go to RHR, where a second
 * unread one sets OVRUN (bit 5, cleared by reading SR). Interrupt line 14
 * is raised while SR & IMR. Events in the log (SOC_EV_SSC):
 *   "ssc rx on <rate> Hz <bits>-bit", "ssc rx off",
 *   "ssc endrx <frames> frames at 0x<addr>" (a buffer filled),
 *   "ssc overrun frame <n>" (the first frame lost: the PDC was dry and RHR
 *   unread when the next frame came).
 * A DMA write outside DMA memory is a fault. */
#ifndef PLATFORM_SOCMODEL_SOCMODEL_SSC_H
#define PLATFORM_SOCMODEL_SOCMODEL_SSC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOC_IRQ_SSC 14u
#define SOC_SSC_BOARD_CLOCK_HZ 4128000.0 /* default board clock: frames/s before the dividers */
#define SOC_SSC_LINE_BITS_PER_S 66048000.0

/* What the ADC board digitises: fills frames x channels signed 16-bit
 * samples (channel 0 first) of the frames first_frame.. on the board's own
 * count (frames the SSC received since the model's reset, across
 * acquisitions), at rate_hz frames per second. Without a source every
 * sample is 0 (mid-scale code 0x8000). Called from socmodel_advance and
 * register accesses; must not call back into the model. */
typedef void (*soc_ssc_source_fn)(void* ctx, uint64_t first_frame, uint32_t frames, uint32_t channels,
                                  double rate_hz, int16_t* samples);
void socmodel_ssc_set_source(soc_ssc_source_fn fn, void* ctx);

/* The board's clock in frames per second before the dividers (the board's
 * own divider applied); 0 is a dead board: no frame ever arrives. Back to
 * SOC_SSC_BOARD_CLOCK_HZ at socmodel_reset; the source is kept. */
void socmodel_ssc_set_board_clock(double hz);

/* Virtual time (ns) of the receiver's next buffer completion, UINT64_MAX
 * when none is coming: the kernel stand-in lets idle time run to it. */
uint64_t socmodel_ssc_next_event(void);

/* Frames received since the reset (stored, or lost to an overrun). */
uint64_t socmodel_ssc_frames(void);

/* DMA writes of the peripherals: n bytes from src to a bus address; 0, or
 * -1 when [bus, bus + n) is not DMA memory. Installed by the kernel stand-in. */
typedef int (*soc_dma_write_hook)(void* ctx, uint32_t bus, const void* src, size_t n);
void socmodel_set_dma_writer(soc_dma_write_hook fn, void* ctx);

#ifdef __cplusplus
}
#endif
#endif
