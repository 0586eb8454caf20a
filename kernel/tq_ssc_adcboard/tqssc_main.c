/* tq_ssc_adcboard: the RTDM device "tq_ssc_adc_driver" that moves the ADC
 * board's sample stream from the SSC into a DMA ring and hands it to a
 * real-time reader: load and unload, open and close, the control text and
 * the request table. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/ioport.h>
#include <linux/string.h>
#include <linux/dma-mapping.h>
#include <linux/slab.h>
#include <mach/hardware.h>
#include <mach/at91_pio.h>
#include <mach/at91_pmc.h>
#include <rtdm/rtdm_driver.h>

#include "tqssc.h"

MODULE_LICENSE("GPL");
MODULE_AUTHOR("Tolvane AG");
MODULE_DESCRIPTION("tq_ssc_adcboard: ADC sample stream over SSC and DMA");

/* Settings outlast a close, so text written during one open is parsed again after the next one;
   only loading or undoing the module restores the defaults. */
struct tqssc_settings tqssc;
struct tqssc_state tqssc_st;
static struct class* tqssc_class;

/* What crosses the user/kernel boundary: the valid count, a 32-bit int. */
_Static_assert(sizeof(s32) == 4, "TQSSC_IOC_VALID_SAMPLES writes 32 bits");
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
_Static_assert(sizeof(void __user*) == sizeof(u32), "request arguments are one word");
_Static_assert(sizeof(dma_addr_t) == 4, "PDC addresses are 32 bits");
#endif
/* The ring is 4,194,176 bytes: 16 chunks of 65,534 four-byte frames (262,136 bytes) or 32 chunks
   of two-byte ones. tqssc_dmacoord goes back to the start when a chunk would not fit, while the
   reader wraps at TQSSC_RING_BYTES; with a remainder the reader would take stale bytes from the
   gap. */
_Static_assert(TQSSC_RING_BYTES % (TQSSC_CHUNK_FRAMES * 4) == 0, "ring holds whole chunks of 4-byte frames");
_Static_assert(TQSSC_RING_BYTES % (TQSSC_CHUNK_FRAMES * 2) == 0, "ring holds whole chunks of 2-byte frames");
_Static_assert(TQSSC_RING_BYTES <= TQSSC_RING_ALLOC, "ring fits its allocation");

static void tqssc_settings_load(void) {
  memset(&tqssc, 0, sizeof tqssc);
  strlcpy(tqssc.ctlbuf, "100,0,2,0", sizeof tqssc.ctlbuf);
  /* Non-zero until an open succeeds, which makes read, write and the requests fail with -EFAULT. */
  tqssc.init_error = -1;
  tqssc.samples = 100;
  tqssc.divider = 1;
  tqssc.channels = 2;
  tqssc.delay = 0;
  tqssc.ad_divider = 1;
  tqssc.read_divider = 1;
}

/* Gives back what an open claimed, the receiver and its DMA stopped first. */
static void tqssc_release_hw(void) {
  /* Each resource has its own mark, cleared once given back, so this serves a half-finished open,
     a close and the module exit alike, and a second call finds nothing left to free. */
  struct tqssc_state* st = &tqssc_st;
  if (st->base) {
    tqssc_write(AT91_SSC_IDR, 0xFFFFFFFFu);
    tqssc_write(AT91_SSC_CR, AT91_SSC_RXDIS);
    tqssc_write(ATMEL_PDC_PTCR, ATMEL_PDC_RXTDIS);
  }
  /* The interrupt goes before the mapping and the event: the handler reads the status register
     through base and signals read_event. */
  if (st->have_irq) rtdm_irq_free(&st->irq);
  st->have_irq = 0;
  if (st->base) iounmap(st->base);
  st->base = NULL;
  if (st->have_region) release_mem_region(AT91SAM9260_BASE_SSC, TQSSC_WINDOW);
  st->have_region = 0;
  if (st->have_event) rtdm_event_destroy(&st->read_event);
  st->have_event = 0;
  /* Lets the next tqssc_init_drv pass its check for a claim still held. */
  tqssc.adcMode = TQSSC_MODE_NONE;
}

static int tqssc_init_drv(void) {
  struct tqssc_state* st = &tqssc_st;
  /* Returns directly instead of through fail, which would release hardware that the earlier claim
     still owns. */
  if (tqssc.adcMode) {
    printk(KERN_CRIT "tqssc_init_drv(): error: multiple initialisation\n");
    return -1;
  }
  /* Set before the clock register is first written, so both tqssc_setReceiveClockModeRegister
     calls below take the FPGA branch: the clock comes from the pin, and their on and divider
     arguments have no effect. */
  tqssc.adcMode = TQSSC_MODE_FPGA;
  rtdm_event_init(&st->read_event, 0);
  st->have_event = 1;
  if (!request_mem_region(AT91SAM9260_BASE_SSC, TQSSC_WINDOW, "tqspi")) {
    printk(KERN_CRIT "tqssc_init(): failed to allocate SSC IO memory\n");
    goto fail;
  }
  st->have_region = 1;
  st->base = ioremap(AT91SAM9260_BASE_SSC, TQSSC_WINDOW);
  if (!st->base) {
    printk(KERN_CRIT "tqssc_init(): failed to ioremap SSC IO memory\n");
    goto fail;
  }
  at91_sys_write(AT91_PIOB + PIO_PER, TQSSC_PB_INPUTS);
  at91_sys_write(AT91_PIOB + PIO_ODR, TQSSC_PB_INPUTS);
  at91_sys_write(AT91_PIOB + PIO_PDR, TQSSC_PB_SSC);
  at91_sys_write(AT91_PIOB + PIO_ASR, TQSSC_PB_SSC);
  /* The SSC needs its peripheral clock before its registers can be programmed, so this precedes
     the reset. */
  at91_sys_write(AT91_PMC_PCER, 1u << AT91SAM9260_ID_SSC);
  tqssc_write(AT91_SSC_CR, AT91_SSC_SWRST);
  udelay(1);
  tqssc_write(AT91_SSC_CMR, 1);
  tqssc_setReceiveClockModeRegister(1, 1, tqssc.delay);
  tqssc_write(AT91_SSC_RFMR, TQSSC_RFMR_32BIT);
  /* Receiver off, old status read away and all sources masked before the handler is attached, so
     that no leftover condition raises an interrupt. */
  tqssc_write(AT91_SSC_CR, AT91_SSC_RXDIS | AT91_SSC_TXDIS);
  tqssc_read(AT91_SSC_SR);
  tqssc_write(AT91_SSC_IDR, 0xFFFFFFFFu);
  if (rtdm_irq_request(&st->irq, AT91SAM9260_ID_SSC, tqssc_rxinterrupt, 0, TQSSC_DEVICE_NAME, NULL)) {
    printk(KERN_CRIT "tqssc_init(): request_irq() failed, IRQ already claimed\n");
    goto fail;
  }
  st->have_irq = 1;
  tqssc_setReceiveClockModeRegister(0, 1, tqssc.delay);
  return 0;
fail:
  /* a failed open leaves the device as it found it: the next may succeed */
  tqssc_release_hw();
  return -1;
}

static int tqssc_adc_open(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, int oflags) {
  int r;
  (void)context;
  (void)user_info;
  (void)oflags;
  r = tqssc_init_drv();
  /* Kept for the other handlers, which test it before they touch the registers. */
  tqssc.init_error = r;
  tqssc.samples = 0;
  /* Makes the next read parse the control text and start an acquisition. Nothing else clears it
     while the module is loaded, so each further acquisition needs a close and an open. */
  tqssc_st.started = 0;
  tqssc_st.cancelled = 0;
  return r;
}

static int tqssc_adc_close(struct rtdm_dev_context* context, rtdm_user_info_t* user_info) {
  (void)context;
  (void)user_info;
  /* a waiting reader wakes with -EIDRM */
  tqssc_release_hw();
  return 0;
}

static ssize_t tqssc_adc_write(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, const void* buf,
                               size_t nbyte) {
  /* A size that is negative as ssize_t counts as 0, and at most 100 bytes are kept; ctlbuf has one
     byte more for the terminator. The caller is told that everything was taken: a 150-byte text
     stores 100 and returns 150. */
  size_t n = (ssize_t)nbyte < 0 ? 0 : nbyte < TQSSC_CTLBUF_SIZE ? nbyte : TQSSC_CTLBUF_SIZE;
  (void)context;
  if (tqssc.init_error) return -EFAULT;
  if (n && rtdm_safe_copy_from_user(user_info, tqssc.ctlbuf, buf, n)) {
    /* A failed copy may have replaced part of the old text, so neither version is kept. */
    tqssc.ctlbuf[0] = '\0';
    return -EFAULT;
  }
  tqssc.ctlbuf[n] = '\0';
  return (ssize_t)nbyte;
}

static ssize_t tqssc_adc_read_nrt(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, void* buf,
                                  size_t nbyte) {
  /* Static, so the message is logged once per module load and not at every call. */
  static int told;
  (void)context;
  (void)user_info;
  (void)buf;
  (void)nbyte;
  if (!told) printk(KERN_CRIT "TQ_SSC_AD: non-RT read calls not supported!\n");
  told = 1;
  return -ENOSYS;
}

static void tqssc_adc_cancel(void) {
  tqssc_canceldma();
  /* Set before the signal: a woken reader tests this flag at the top of its loop and ends with 0.
     A cancel before the first read also holds, since that read then skips tqssc_sample. */
  tqssc_st.cancelled = 1;
  rtdm_event_signal(&tqssc_st.read_event);
}

static int tqssc_adc_ioctl(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, unsigned int request,
                           void __user* arg) {
  (void)context;
  if (tqssc.init_error) return -EFAULT;
  switch (request) {
    case TQSSC_IOC_VALID_SAMPLES:
      /* tqssc_sample zeroes the count and tqssc_finish stores it, so it reads 0 while an
         acquisition runs and survives a close until the next one starts. */
      return rtdm_safe_copy_to_user(user_info, arg, &tqssc_st.valid_samples, sizeof tqssc_st.valid_samples);
    case TQSSC_IOC_RXCLOCK_ON:
      tqssc_setReceiveClockModeRegister(1, 1, tqssc.delay);
      return 0;
    case TQSSC_IOC_RXCLOCK_OFF:
      tqssc_setReceiveClockModeRegister(0, 1, tqssc.delay);
      return 0;
    case TQSSC_IOC_CANCEL:
      tqssc_adc_cancel();
      return 0;
    case TQSSC_IOC_SET_READ_TIMEOUT:
      /* The argument is the value itself, not a pointer. The product is formed in 64 bits:
         5,000,000 microseconds become 5,000,000,000 ns, which 32 bits could not hold. A read
         fetches it once on entry, so a change applies from the next read. */
      tqssc.readTimeoutNs = (u64)(uintptr_t)arg * 1000u;
      return 0;
    default:
      return -ENOTTY;
  }
}

/* Opening, closing and writing are served outside real-time context only, because open claims and
   maps resources; requests are taken in both. RTDM_EXCLUSIVE is what allows one module-wide set of
   settings, state and bounce buffer. */
static struct rtdm_device tqssc_device = {
    .struct_version = RTDM_DEVICE_STRUCT_VER,
    .device_flags = RTDM_NAMED_DEVICE | RTDM_EXCLUSIVE,
    .context_size = 1000,
    .device_name = TQSSC_DEVICE_NAME,
    .open_nrt = tqssc_adc_open,
    .ops =
        {
            .close_nrt = tqssc_adc_close,
            .ioctl_rt = tqssc_adc_ioctl,
            .ioctl_nrt = tqssc_adc_ioctl,
            .read_rt = tqssc_adc_read,
            .read_nrt = tqssc_adc_read_nrt,
            .write_nrt = tqssc_adc_write,
        },
    .device_class = RTDM_CLASS_EXPERIMENTAL,
    .device_sub_class = 0,
    .profile_version = 1,
    .driver_name = TQSSC_DEVICE_NAME,
    .driver_version = RTDM_DRIVER_VER(0, 0, 0),
    .peripheral_name = TQSSC_DEVICE_NAME,
    .provider_name = "Tolvane AG",
    .proc_name = tqssc_device.device_name,
};

/* How far a load got, so that a failure undoes exactly that. */
enum tqssc_stage { STAGE_NONE, STAGE_CLASS, STAGE_DEVICE, STAGE_RING };

/* The stages are ordered, so each test also covers the later ones: STAGE_DEVICE removes device and
   class but skips the ring. The state is wiped last because the ring's addresses are needed to
   free it. */
static void tqssc_undo(enum tqssc_stage stage) {
  if (stage >= STAGE_RING) {
    dma_free_coherent(NULL, TQSSC_RING_ALLOC, tqssc_st.ring, tqssc_st.ring_bus);
    printk(KERN_CRIT "tqssc_unload_drv(): Freed DMA buffer!\n");
  }
  tqssc_st.ring = NULL;
  if (stage >= STAGE_DEVICE) device_destroy(tqssc_class, 0);
  if (stage >= STAGE_CLASS) class_destroy(tqssc_class);
  tqssc_class = NULL;
  tqssc_settings_load();
  memset(&tqssc_st, 0, sizeof tqssc_st);
}

static int tqssc_load_drv(void) {
  /* Allocated once per load, so an open never has to find 4 MB of contiguous memory. Coherent
     memory lets the reader see what the PDC wrote without cache maintenance. */
  tqssc_st.ring = dma_alloc_coherent(NULL, TQSSC_RING_ALLOC, &tqssc_st.ring_bus, GFP_KERNEL);
  if (!tqssc_st.ring) {
    printk(KERN_CRIT "tqssc_load_drv() error: Failed to allocate DMA buffer!\n");
    return -1;
  }
  printk(KERN_CRIT "tqssc_load_drv(): Allocated DMA buffer!\n");
  return 0;
}

static int __init tqssc_adc_init_module(void) {
  struct device* dev;
  int r;
  tqssc_settings_load();
  memset(&tqssc_st, 0, sizeof tqssc_st);
  /* Has to follow the memset, which would wipe an initialised lock. */
  rtdm_lock_init(&tqssc_st.counters_lock);
  tqssc_class = class_create(THIS_MODULE, TQSSC_DEVICE_NAME);
  if (IS_ERR(tqssc_class)) {
    printk(KERN_CRIT "tqssc_adc_init_module(): can't create the device class\n");
    /* class_create reports failure as an error pointer, which must not stay behind as if it were a
       class. */
    tqssc_class = NULL;
    return -1;
  }
  dev = device_create(tqssc_class, NULL, 0, NULL, TQSSC_DEVICE_NAME);
  if (IS_ERR(dev)) {
    printk(KERN_CRIT "tqssc_adc_init_module(): can't create the device\n");
    tqssc_undo(STAGE_CLASS);
    return -1;
  }
  if (tqssc_load_drv()) {
    tqssc_undo(STAGE_DEVICE);
    return -1;
  }
  /* last: the firmware may open the device from here on */
  r = rtdm_dev_register(&tqssc_device);
  if (r) {
    printk(KERN_CRIT "tqssc_adc_init_module(): can't register TQSSCAD device, result = %d\n", r);
    tqssc_undo(STAGE_RING);
    return -1;
  }
  return 0;
}

static void __exit tqssc_adc_exit_module(void) {
  /* first: no open may start while the rest goes */
  int r = rtdm_dev_unregister(&tqssc_device, 0);
  if (r) printk(KERN_CRIT "tqssc_adc_exit_module(): device still open, result = %d\n", r);
  /* Stops the DMA before the ring is freed, or the PDC could go on writing into released memory. */
  tqssc_release_hw();
  tqssc_undo(STAGE_RING);
}

module_init(tqssc_adc_init_module);
module_exit(tqssc_adc_exit_module);
