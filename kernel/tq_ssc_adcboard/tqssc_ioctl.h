/*
 * Requests and texts shared by the tq_ssc_adcboard kernel module and the
 * firmware's sampler driver.
 *
 * The device "tq_ssc_adc_driver" is opened exclusively. Before the first read
 * after an open the firmware writes a control text, either one decimal
 * number (sample frames) or four separated by commas:
 *     "<samples>,<divider>,<channels>,<delay>\n"
 *   samples   frames to deliver; <= 0 or > 500,000,000 means 500,000,000
 *   divider   0 selects the FPGA mode (samples / 4 frames of two channels);
 *             else rounded down to a power of two 1..8192: the SSC clock
 *             divides by min(divider, 8), the read keeps one 32-bit word of
 *             every divider / 8 (when above 8)
 *   channels  1 or 2 (11 and 12 are taken as 1 and 2)
 *   delay     0 inverts the receive clock, 1 does not; other values give 0
 * The text is parsed at the first read and kept across close and open.
 *
 * Reads (real-time only) deliver whole 32-bit words: 16-bit samples, channel
 * 0 first, little-endian; at most count rounded down to a multiple of 4
 * bytes. 0 marks the end of the acquisition (or a cancel); -ETIMEDOUT when
 * the read time-out expires; -EFAULT when the open's initialisation failed.
 *
 * Request arguments are passed as uintptr_t through rt_dev_ioctl: a value or
 * a pointer into the caller's memory.
 */
#ifndef TQ_SSC_ADCBOARD_TQSSC_IOCTL_H
#define TQ_SSC_ADCBOARD_TQSSC_IOCTL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TQSSC_DEVICE_NAME "tq_ssc_adc_driver"

#define TQSSC_IOC_VALID_SAMPLES 0xE001      /* int32_t*: valid frames of the last acquisition */
#define TQSSC_IOC_RXCLOCK_ON 0xE002         /* no argument: receive clock running */
#define TQSSC_IOC_RXCLOCK_OFF 0xE003        /* no argument: receive clock only during transfers */
#define TQSSC_IOC_CANCEL 0xE004             /* no argument: stop; reads return 0 */
#define TQSSC_IOC_SET_READ_TIMEOUT 0xE005   /* value: microseconds, 0 waits without limit */

#define TQSSC_CTLBUF_SIZE 100               /* longest control text kept */
#define TQSSC_SAMPLES_MAX 500000000         /* frames of the longest acquisition */
#define TQSSC_DIVIDER_MAX 8192
#define TQSSC_AD_DIVIDER_MAX 8              /* largest SSC clock divider */
#define TQSSC_RING_BYTES 0x3FFF80u          /* DMA ring: 16 x 65,534 four-byte frames */
#define TQSSC_TRADITIONAL_DROPPED_FRAMES 100 /* frames lost at the start of a traditional-mode acquisition */

#ifdef __cplusplus
}
#endif

#endif
