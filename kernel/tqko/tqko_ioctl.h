/*
 * Requests and records shared by the tqko kernel module and the firmware.
 *
 * Requests are plain 16-bit numbers 0xE0nn. Their argument is either a value
 * (pass it as uintptr_t through rt_dev_ioctl) or a pointer to one of the
 * records below in the caller's memory. Every field that crosses the device
 * boundary is fixed-width; the layouts are those of the 32-bit target.
 */
#ifndef TQKO_TQKO_IOCTL_H
#define TQKO_TQKO_IOCTL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Request numbers. */
#define TQKO_IOC0 0xE000
#define TQKO_IOC_SPI1SELECT 0xE008       /* value: peripheral address */
#define TQKO_IOC_SPI1DESELECT 0xE009     /* no argument */
#define TQKO_IOC_SPI1SEND_C 0xE00A       /* TqkoSpiTransfer* */
#define TQKO_IOC_SPI1RECV_C 0xE00B       /* TqkoSpiTransfer* */
#define TQKO_IOC_SENDCAPTURE 0xE00C      /* first TqkoCaptureRecord of a list */
#define TQKO_IOC_SPI0RECV_C 0xE00D       /* TqkoSpiTransfer* (address, flags unused) */
#define TQKO_IOC_IOUPDATE 0xE00E         /* value: 0 plain pulse, else with trigger framing */
#define TQKO_IOC_SET_TRIGGER_OUTPUT 0xE011 /* uint32_t*: TQKO_TRIGGER_OUTPUT_* bits */
#define TQKO_IOC_RECV_STATUS 0xE013      /* int32_t*: level of PB11 */
#define TQKO_IOC_READ_PHSTATUS 0xE015    /* int32_t*: level of PB31 */
#define TQKO_IOC_READ_REF_LD 0xE016      /* int32_t*: level of PB11 */
#define TQKO_IOC_READ_REF_LD_FILT 0xE017 /* int32_t*: level of PB13 */
#define TQKO_IOC_SPI1_BITRATE 0xE028     /* value: divider (low 8 bits used) */
#define TQKO_IOC_SPI1_CSDELAY 0xE029     /* value: chip-select delay (low 8 bits used) */
#define TQKO_IOC_TIMER_INIT 0xE02A       /* no argument */
#define TQKO_IOC_TIMER_RELEASE 0xE02B    /* no argument */
#define TQKO_IOC_TIMER_START 0xE02C      /* TqkoTimerStartRecord* */
#define TQKO_IOC_TIMER_STOP 0xE02D       /* no argument */
#define TQKO_IOC_TIMER_ALLOCMEM 0xE02E   /* uint32_t[3] {byte size, 0, 0} */
#define TQKO_IOC_TIMER_FREEMEM 0xE02F    /* no argument */
#define TQKO_IOC_TIMER_WRITEMEM 0xE030   /* TqkoTimerWriteRecord* (count written back) */

/* Transfer flags (word 2 of TqkoSpiTransfer, argument of a capture send). */
#define TQKO_SPI_FLAG_CPOL_LOW 0x1  /* clock idles low for this transfer */
#define TQKO_SPI_FLAG_LOAD 0x2      /* sends: shift with no chip selected, then strobe */
#define TQKO_SPI_FLAG_MANUAL_CS 0x4 /* use the chip select held by TQKO_IOC_SPI1SELECT */
#define TQKO_SPI_FLAG_NCPHA 0x8     /* data captured on the leading clock edge */

/* Bits of the trigger-output word (TQKO_IOC_SET_TRIGGER_OUTPUT). */
#define TQKO_TRIGGER_OUTPUT_ENABLE 0x1     /* frame IO updates that ask for it */
#define TQKO_TRIGGER_OUTPUT_ACTIVE_LOW 0x2 /* else active high */

/* Largest receive the module accepts (its receive buffer). */
#define TQKO_RECV_MAX 512

/* Capture codes: 0-255 is an SPI1 send to that peripheral address. */
#define TQKO_CAPTURE_END 256
#define TQKO_CAPTURE_IOUPDATE 257
#define TQKO_CAPTURE_IOUPDATE_TRIGGER 258
#define TQKO_CAPTURE_DELAY 259 /* argument: microseconds */

/* One SPI request. The buffer is sent from its last byte to its first, and a
 * receive stores the first byte on the wire at data[length - 1]. */
typedef struct TqkoSpiTransfer {
  uint32_t address;  /* bits 0-3 chip-select code, bits 4-7 address lines */
  int32_t length;    /* bytes */
  uint32_t flags;    /* TQKO_SPI_FLAG_* */
  uint32_t reserved; /* not interpreted: 0 for sends, the board number for receives */
  void* data;
} TqkoSpiTransfer;

/* Header of one send-capture list entry; `length` data bytes follow it and the
 * next entry starts TQKO_CAPTURE_ENTRY_SIZE(length) bytes after this one. */
typedef struct TqkoCaptureRecord {
  int32_t code;     /* 0-255 or TQKO_CAPTURE_* */
  int32_t length;   /* data bytes after the header */
  int32_t argument; /* send: transfer flags; delay: microseconds */
} TqkoCaptureRecord;

#define TQKO_CAPTURE_HEADER_SIZE 12
/* 12 header bytes plus the data rounded up to a multiple of 4. */
#define TQKO_CAPTURE_ENTRY_SIZE(length) (((length) + 15) & ~3)

/* Timed SPI output: nine 32-bit words. */
typedef struct TqkoTimerStartRecord {
  uint32_t address;       /* target peripheral address */
  int32_t length;         /* copied, not used */
  uint32_t flags;         /* bit 0: clock idles low */
  uint32_t reserved;
  uint32_t unused4;
  uint32_t spare;         /* not read by the module */
  int32_t count;          /* samples */
  int32_t period;         /* master-clock cycles; > 0 timer mode, else DMA mode */
  uint32_t dummyAddress;  /* DMA mode: the dummy peripheral */
} TqkoTimerStartRecord;

typedef struct TqkoTimerWriteRecord {
  uint32_t count; /* samples; limited to the buffer and written back */
  uint32_t index; /* first sample slot */
  uint16_t* samples;
} TqkoTimerWriteRecord;

#ifdef __cplusplus
}
#define TQKO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TQKO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

TQKO_STATIC_ASSERT(sizeof(TqkoCaptureRecord) == TQKO_CAPTURE_HEADER_SIZE, "capture header is 3 words");
TQKO_STATIC_ASSERT(sizeof(TqkoTimerStartRecord) == 36, "timer start record is 9 words");
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
TQKO_STATIC_ASSERT(sizeof(TqkoSpiTransfer) == 20, "TqkoSpiTransfer is 5 words on the target");
TQKO_STATIC_ASSERT(sizeof(TqkoTimerWriteRecord) == 12, "TqkoTimerWriteRecord is 3 words on the target");
#endif

#endif /* TQKO_TQKO_IOCTL_H */
