/* tqko: the RTDM device through which the firmware reaches the boards:
 * load and unload, open and close, the request table, IO updates and
 * send-capture lists. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/ioport.h>
#include <linux/fs.h>
#include <asm/uaccess.h>
#include <rtdm/rtdm_driver.h>

#include "tqko.h"

/* Carries each device request from its number to the bus, pin or timer code that serves it. A
   request enters through the real-time or the non-real-time handler, and both end in one switch
   that reads the argument as a plain value or as a pointer into the caller's memory. Sends and
   receives copy their header into the shared tqko_spi, so one such request must finish before the
   next begins. Loading maps SPI1 and sets up the pins and both buses before it registers the
   device; unloading unregisters first and then undoes the stages. */
MODULE_LICENSE("GPL");
MODULE_AUTHOR("Tolvane AG");
MODULE_DESCRIPTION("tqko: SPI, IO update and status pins of the instrument's boards");

TqkoSpiTransfer tqko_spi;
/* Received bytes collect here and reach the caller in one copy after the whole transfer. Its size
   is the limit tqko_recv checks, so the check and the array must change together. */
static u8 spidata[TQKO_RECV_MAX];
/* Last word given by TQKO_IOC_SET_TRIGGER_OUTPUT. It is zeroed at load, not at open, so a setting
   outlives a close and applies to the next opener. */
static u32 trigger_output;
static struct class* tqko_class;
/* Asynchronous notification: the processes that asked for SIGIO, and the
 * bits noted since the load. */
static struct fasync_struct* tqko_async_queue;
/* Within this module only the load sets this back to 0, so a given bit raises at most one signal
   per load. */
static u32 tqko_async_pending;

/* The records must have the target's layout on the target. */
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
_Static_assert(sizeof(TqkoSpiTransfer) == 20, "TqkoSpiTransfer is five words");
_Static_assert(sizeof(TqkoTimerWriteRecord) == 12, "TqkoTimerWriteRecord is three words");
#endif
_Static_assert(sizeof(TqkoCaptureRecord) == TQKO_CAPTURE_HEADER_SIZE, "capture header is three words");
_Static_assert(sizeof(TqkoTimerStartRecord) == 36, "timer start record is nine words");

#define PB_INPUTS (TQKO_BIT(TQKO_PB_RECV_STATUS) | TQKO_BIT(TQKO_PB_REF_LD_FILT) | TQKO_BIT(TQKO_PB_PHSTATUS))

/* Adds or removes (mode 0) a listener for SIGIO. No handler of the device
 * refers to it; it is exported for kernel code that wants the notification. */
int tqko_fasync(int fd, struct file* filp, int mode) { return fasync_helper(fd, filp, mode, &tqko_async_queue); }
EXPORT_SYMBOL(tqko_fasync);

/* Notes `bits` as pending and signals the listeners; no new bit, no signal
 * (a listener is woken once per event, not per repeat). */
void tqko_async(u32 bits) {
  /* With 0x1 pending, a call with 0x3 brings the new bit 0x2, signals and leaves 0x3 pending; a
     second call with 0x3 returns here. */
  if (!(bits & ~tqko_async_pending)) return;
  tqko_async_pending |= bits;
  kill_fasync(&tqko_async_queue, SIGIO, POLL_IN);
}
EXPORT_SYMBOL(tqko_async);

/* Pulses PB25 high for about a microsecond. The trigger line frames the pulse only when the caller
   asks for it and the enable bit is set. With trigger_output 3 (enabled, active low) PB22 goes
   low, PB25 goes high and low again, and then PB22 returns high. */
static void tqko_ioupdate(u32 trigger) {
  int framed = trigger && (trigger_output & TQKO_TRIGGER_OUTPUT_ENABLE);
  int low = (trigger_output & TQKO_TRIGGER_OUTPUT_ACTIVE_LOW) != 0;
  if (framed) {
    if (low) PIO_clear(AT91_PIOB, TQKO_BIT(TQKO_PB_TRIGGER));
    else PIO_set(AT91_PIOB, TQKO_BIT(TQKO_PB_TRIGGER));
  }
  PIO_set(AT91_PIOB, TQKO_BIT(TQKO_PB_IOUPDATE));
  /* Sets the minimum width of the pulse; without it the set and the clear would follow each other
     as fast as the two register writes. */
  udelay(1);
  PIO_clear(AT91_PIOB, TQKO_BIT(TQKO_PB_IOUPDATE));
  if (framed) {
    if (low) PIO_set(AT91_PIOB, TQKO_BIT(TQKO_PB_TRIGGER));
    else PIO_clear(AT91_PIOB, TQKO_BIT(TQKO_PB_TRIGGER));
  }
}

/* Busy-waits `us` microseconds (a negative count is none), in pieces the
 * calibrated delay handles. */
static void tqko_delay_us(s32 us) {
  /* A count of 2500 waits 1000, 1000 and then 500; a count of exactly 1000 skips the loop and is
     waited in one piece below. */
  while (us > 1000) {
    udelay(1000);
    us -= 1000;
  }
  if (us > 0) udelay((unsigned long)us);
}

/* Every entry is read with checked copies: a list that runs off the caller's
 * memory, or an entry with a negative length, ends the walk with -EFAULT. */
static int tqko_sendCapture(const u8 __user* p) {
  /* Entries take effect as they are read, so when a later entry fails, the sends, pulses and
     delays before it have already happened. */
  for (;;) {
    TqkoCaptureRecord rec;
    s32 code;
    unsigned long entry;
    /* The code is read alone first because the end mark may be the last four bytes of the list,
       with no length or argument behind it. */
    if (copy_from_user(&code, p, sizeof code)) goto fault;
    if (code == TQKO_CAPTURE_END) return 0;
    /* The length must be known to be non-negative before the size below is computed from it, since
       that arithmetic is unsigned. */
    if (copy_from_user(&rec, p, sizeof rec) || rec.length < 0) goto fault;
    /* Rounds the data up to whole words, as TQKO_CAPTURE_ENTRY_SIZE does: 5 data bytes give 12 + 8
       = 20, and 8 data bytes also give 20. */
    entry = TQKO_CAPTURE_HEADER_SIZE + (((unsigned long)rec.length + 3) & ~3ul);
    if (!access_ok(VERIFY_READ, p, entry)) goto fault;
    if (code < TQKO_CAPTURE_END) {
      /* An entry without data moves no line, not even the address lines. */
      if (rec.length > 0) {
        struct tqko_src src;
        int r;
        tqko_spi.address = (u32)code;
        tqko_spi.length = rec.length;
        tqko_spi.flags = (u32)rec.argument;
        tqko_spi.reserved = 0;
        tqko_spi.data = (void*)(p + TQKO_CAPTURE_HEADER_SIZE);
        tqko_src_init(&src, p + TQKO_CAPTURE_HEADER_SIZE, (u32)rec.length);
        /* Reads all of the entry's data once, so an unreadable range ends the walk before this
           entry touches the bus. */
        if (tqko_src_prepare(&src)) goto fault;
        r = tqspi1_send_c(&tqko_spi, &src);
        /* A bus error is handed on as it is, without the copy message printed at the fault label. */
        if (r) return r;
      }
    } else if (code == TQKO_CAPTURE_IOUPDATE) {
      tqko_ioupdate(0);
    } else if (code == TQKO_CAPTURE_IOUPDATE_TRIGGER) {
      tqko_ioupdate(1);
    } else if (code == TQKO_CAPTURE_DELAY) {
      tqko_delay_us(rec.argument);
    }
    /* Codes above TQKO_CAPTURE_DELAY match no branch and are stepped over by their length. */
    p += entry;
  }
fault:
  printk(KERN_CRIT "TQKO_IOC_SENDCAPTURE copy_from_user() on an entry failed\n");
  return -EFAULT;
}

/* Serves one SPI1 send: the header is copied into tqko_spi, the data range is checked and read
   through once, and only then does tqspi1_send_c clock it out. The checks use the kernel's copy of
   the header, so a caller that changes its record meanwhile does not alter the length or pointer
   in use. */
static int tqko_send(void __user* arg) {
  struct tqko_src src;
  int r;
  if (!access_ok(VERIFY_READ, arg, sizeof tqko_spi)) {
    printk(KERN_CRIT "TQKO_IOC_SPI1SEND_C access_ok() on header failed\n");
    return -EFAULT;
  }
  if (copy_from_user(&tqko_spi, arg, sizeof tqko_spi)) {
    printk(KERN_CRIT "TQKO_IOC_SPI1SEND_C copy_from_user() on header failed\n");
    return -EFAULT;
  }
  if (!access_ok(VERIFY_READ, tqko_spi.data, (unsigned long)(long)tqko_spi.length)) {
    printk(KERN_CRIT "TQKO_IOC_SPI1SEND_C access_ok() on data failed\n");
    return -EFAULT;
  }
  /* tqko_src_prepare and the byte loops work with an unsigned count, so an empty request ends here
     and leaves the bus alone. */
  if (tqko_spi.length <= 0) return 0;
  /* the data comes in before a line moves */
  tqko_src_init(&src, tqko_spi.data, (u32)tqko_spi.length);
  if (tqko_src_prepare(&src)) {
    printk(KERN_CRIT "TQKO_IOC_SPI1SEND_C copy_from_user() on data failed\n");
    return -EFAULT;
  }
  r = tqspi1_send_c(&tqko_spi, &src);
  return r;
}

/* Receives on SPI1 when bus is nonzero, else on SPI0, which takes only the length from the header.
   A transfer that fails returns its error before the copy, so the caller's buffer is then left as
   it was. */
static int tqko_recv(void __user* arg, int bus) {
  const char* name = bus ? "TQKO_IOC_SPI1RECV_C" : "TQKO_IOC_SPI0RECV_C";
  int r;
  if (!access_ok(VERIFY_READ, arg, sizeof tqko_spi)) {
    printk(KERN_CRIT "%s access_ok() on header failed\n", name);
    return -EFAULT;
  }
  if (copy_from_user(&tqko_spi, arg, sizeof tqko_spi)) {
    printk(KERN_CRIT "%s copy_from_user() on header failed\n", name);
    return -EFAULT;
  }
  /* 512 bytes still fit spidata; 513 are refused before the bus is touched. */
  if (tqko_spi.length > TQKO_RECV_MAX) {
    printk(KERN_CRIT "%s spi.len is too large (%d/%d)\n", name, (int)tqko_spi.length, TQKO_RECV_MAX);
    return -EFAULT;
  }
  if (!access_ok(VERIFY_WRITE, tqko_spi.data, (unsigned long)(long)tqko_spi.length)) {
    printk(KERN_CRIT "%s access_ok() on data failed\n", name);
    return -EFAULT;
  }
  if (bus) r = tqspi1_recv_c(&tqko_spi, spidata);
  else r = tqspi0_recv((u32)tqko_spi.length, spidata);
  if (r) return r;
  /* By now the bytes have been clocked out of the device, so a failure here loses them and a
     repeated request starts a new transfer. */
  if (copy_to_user(tqko_spi.data, spidata, (unsigned long)tqko_spi.length)) {
    printk(KERN_CRIT "%s copy_to_user() on data failed\n", name);
    return -EFAULT;
  }
  return 0;
}

/* Samples one port B pin and stores the level as a 32-bit integer in the caller's memory. The
   level is taken before the pointer is checked, so it is that of the moment the request arrived. */
static int tqko_readPin(void __user* arg, unsigned int pin, const char* name) {
  s32 level = PIO_get(AT91_PIOB, pin);
  if (!access_ok(VERIFY_WRITE, arg, sizeof level)) {
    printk(KERN_CRIT "%s access_ok() on data failed\n", name);
    return -EFAULT;
  }
  if (copy_to_user(arg, &level, sizeof level)) {
    printk(KERN_CRIT "%s copy_to_user() on data failed\n", name);
    return -EFAULT;
  }
  return 0;
}

static int tqko_ioctl(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, unsigned int request,
                      void __user* arg) {
  /* Requests that carry a number use this cast, the others use arg as a pointer; which of the two
     applies depends on the request number alone. */
  u32 value = (u32)(uintptr_t)arg;
  (void)context;
  (void)user_info;
  switch (request) {
    case TQKO_IOC0:
      printk(KERN_CRIT "tqko_ioctl() cmd=TQKO_IOC0\n");
      return 0;
    case TQKO_IOC_SPI1SELECT:
      tqspi1_selectChip(value);
      return 0;
    case TQKO_IOC_SPI1DESELECT:
      tqspi1_deselectChip();
      return 0;
    case TQKO_IOC_SPI1SEND_C:
      return tqko_send(arg);
    case TQKO_IOC_SPI1RECV_C:
      return tqko_recv(arg, 1);
    case TQKO_IOC_SENDCAPTURE:
      if (!access_ok(VERIFY_READ, arg, sizeof(s32))) {
        printk(KERN_CRIT "TQKO_IOC_SENDCAPTURE access_ok() failed\n");
        return -EFAULT;
      }
      return tqko_sendCapture(arg);
    case TQKO_IOC_SPI0RECV_C:
      return tqko_recv(arg, 0);
    case TQKO_IOC_IOUPDATE:
      tqko_ioupdate(value);
      return 0;
    case TQKO_IOC_SET_TRIGGER_OUTPUT: {
      u32 word;
      if (copy_from_user(&word, arg, sizeof word)) return -EFAULT;
      /* The word is only stored; the trigger line itself first moves at the next framed IO update. */
      trigger_output = word;
      return 0;
    }
    case TQKO_IOC_RECV_STATUS:
      return tqko_readPin(arg, TQKO_PB_RECV_STATUS, "TQKO_IOC_RECV_STATUS");
    case TQKO_IOC_READ_PHSTATUS:
      return tqko_readPin(arg, TQKO_PB_PHSTATUS, "TQKO_IOC_READ_PHSTATUS");
    case TQKO_IOC_READ_REF_LD:
      return tqko_readPin(arg, TQKO_PB_RECV_STATUS, "TQKO_IOC_READ_REF_LD");
    case TQKO_IOC_READ_REF_LD_FILT:
      return tqko_readPin(arg, TQKO_PB_REF_LD_FILT, "TQKO_IOC_READ_REF_LD_FILT");
    case TQKO_IOC_SPI1_BITRATE:
      tqspi1_setBitrateDivider(value);
      return 0;
    case TQKO_IOC_SPI1_CSDELAY:
      tqspi1_setChipSelectDelay(value);
      return 0;
    case TQKO_IOC_TIMER_INIT:
      /* The timer functions return nothing, so the timer requests answer 0 whatever happened
         inside them. */
      spi1_timer1_init();
      return 0;
    case TQKO_IOC_TIMER_RELEASE:
      spi1_timer1_release();
      return 0;
    case TQKO_IOC_TIMER_START:
      spi1_timer1_start(arg);
      return 0;
    case TQKO_IOC_TIMER_STOP:
      spi1_timer1_stop();
      return 0;
    case TQKO_IOC_TIMER_ALLOCMEM:
      spi1_timer1_allocmem(arg);
      return 0;
    case TQKO_IOC_TIMER_FREEMEM:
      spi1_timer1_freemem();
      return 0;
    case TQKO_IOC_TIMER_WRITEMEM:
      spi1_timer1_writemem(arg);
      return 0;
    default:
      return -ENOTTY;
  }
}

/* Requests that allocate or claim interrupts run in the secondary domain:
 * -ENOSYS makes RTDM move a real-time caller there. */
static int tqko_ioctl_rt(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, unsigned int request,
                         void __user* arg) {
  /* A new request that allocates memory or claims an interrupt has to be added to this list, else
     it would run in the real-time domain. */
  switch (request) {
    case TQKO_IOC_TIMER_INIT:
    case TQKO_IOC_TIMER_RELEASE:
    case TQKO_IOC_TIMER_ALLOCMEM:
    case TQKO_IOC_TIMER_FREEMEM:
      return -ENOSYS;
    default:
      return tqko_ioctl(context, user_info, request, arg);
  }
}

static int tqko_ioctl_nrt(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, unsigned int request,
                          void __user* arg) {
  return tqko_ioctl(context, user_info, request, arg);
}

static int tqko_open(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, int oflags) {
  (void)context;
  (void)user_info;
  (void)oflags;
  return 0;
}

static int tqko_release(struct rtdm_dev_context* context, rtdm_user_info_t* user_info) {
  (void)context;
  (void)user_info;
  printk(KERN_CRIT "tqko_release()\n");
  /* Closing ends the timed output too, so a caller that leaves without TQKO_IOC_TIMER_RELEASE does
     not keep it running. */
  spi1_timer1_release();
  return 0;
}

/* RTDM_EXCLUSIVE admits one open context at a time, which keeps a second program away from
   tqko_spi, spidata and the trigger setting. The ioctl entry exists for both domains, while open
   and close have only a non-real-time handler. */
static struct rtdm_device tqko_device = {
    .struct_version = RTDM_DEVICE_STRUCT_VER,
    .device_flags = RTDM_NAMED_DEVICE | RTDM_EXCLUSIVE,
    .context_size = 16000,
    .device_name = "tqko",
    .open_nrt = tqko_open,
    .ops =
        {
            .close_nrt = tqko_release,
            .ioctl_rt = tqko_ioctl_rt,
            .ioctl_nrt = tqko_ioctl_nrt,
        },
    .device_class = RTDM_CLASS_EXPERIMENTAL,
    .device_sub_class = 0,
    .profile_version = 1,
    .driver_name = "tqko",
    .driver_version = RTDM_DRIVER_VER(0, 0, 0),
    .peripheral_name = "tqko",
    .provider_name = "Tolvane AG",
    .proc_name = tqko_device.device_name,
};

/* How far a load got, so that a failure undoes exactly that. */
enum tqko_stage { STAGE_NONE, STAGE_CLASS, STAGE_DEVICE, STAGE_REGION, STAGE_MAPPED, STAGE_SPI };

/* Undoes everything up to and including `stage`. The comparisons rely on the enum following the
   order of the load, so a new step needs its stage at the matching place. For example STAGE_REGION
   gives back the memory region, the device and the class, but neither unmaps nor touches a pin. */
static void tqko_undo(enum tqko_stage stage) {
  if (stage >= STAGE_SPI) {
    /* Both buses are released while the SPI1 registers are still mapped. */
    tqspi1_release();
    tqspi0_release();
  }
  if (stage >= STAGE_MAPPED) {
    iounmap(tqspi1_base);
    tqspi1_base = NULL;
  }
  if (stage >= STAGE_REGION) release_mem_region(AT91SAM9260_BASE_SPI1, TQKO_SPI_WINDOW);
  if (stage >= STAGE_SPI) {
    /* the chip-select lines low */
    PIO_clear(AT91_PIOC, TQKO_BIT(TQKO_PC_NPCS1_3) | TQKO_BIT(TQKO_PC_NPCS1_2) | TQKO_BIT(TQKO_PC_NPCS1_1));
    PIO_clear(AT91_PIOB, TQKO_BIT(TQKO_PB_NPCS1_0));
  }
  /* The device belongs to the class, so it goes first. */
  if (stage >= STAGE_DEVICE) device_destroy(tqko_class, 0);
  if (stage >= STAGE_CLASS) class_destroy(tqko_class);
  tqko_class = NULL;
}

/* Each failure calls tqko_undo with the last stage that succeeded, so nothing is released that was
   never obtained. */
static int __init tqspi_init_module(void) {
  struct device* dev;
  int r;
  tqko_class = class_create(THIS_MODULE, "tqko");
  /* The class and device calls report failure as an error pointer, whereas the region and mapping
     calls further down report it as NULL; the two kinds of check are not interchangeable. */
  if (IS_ERR(tqko_class)) {
    printk(KERN_CRIT "TQKO: failed to create the device class\n");
    tqko_class = NULL;
    return -1;
  }
  dev = device_create(tqko_class, NULL, 0, NULL, "tqko");
  if (IS_ERR(dev)) {
    printk(KERN_CRIT "TQKO: failed to create the device\n");
    tqko_undo(STAGE_CLASS);
    return -1;
  }
  if (!request_mem_region(AT91SAM9260_BASE_SPI1, TQKO_SPI_WINDOW, "tqspi")) {
    printk(KERN_CRIT "TQKO: failed to allocate SPI1 IO memory\n");
    tqko_undo(STAGE_DEVICE);
    return -1;
  }
  tqspi1_base = ioremap(AT91SAM9260_BASE_SPI1, TQKO_SPI_WINDOW);
  if (!tqspi1_base) {
    printk(KERN_CRIT "TQKO: failed to ioremap SPI1 IO memory\n");
    tqko_undo(STAGE_REGION);
    return -1;
  }
  PIO_configureInput(AT91_PIOB, PB_INPUTS);
  PIO_configureOutputLow(AT91_PIOB, TQKO_BIT(TQKO_PB_IOUPDATE));
  trigger_output = 0;
  tqko_async_queue = NULL;
  tqko_async_pending = 0;
  /* Needs tqspi1_base mapped, as it writes the controller's registers. */
  tqspi1_init();
  /* Returns no result: when SPI0 cannot be claimed the load goes on, and only receives on that bus
     fail. */
  tqspi0_init();
  /* last: the firmware may open the device from here on */
  r = rtdm_dev_register(&tqko_device);
  if (r) {
    printk(KERN_CRIT "tq_timer: can't register TQ timer device, result = %d\n", r);
    tqko_undo(STAGE_SPI);
    return -1;
  }
  printk(KERN_CRIT "TQKO: successfully done!\n");
  return 0;
}

static void __exit tqspi_exit_module(void) {
  /* first: no request may start while the rest goes */
  int r = rtdm_dev_unregister(&tqko_device, 0);
  if (r) printk(KERN_CRIT "TQKO: device still open, result = %d\n", r);
  /* The timed output sends through SPI1, so it has to end before tqko_undo unmaps the registers. */
  spi1_timer1_exit();
  printk(KERN_CRIT "TQKO: unload character device\n");
  tqko_undo(STAGE_SPI);
  printk(KERN_CRIT "TQKO: successfully unloaded character device\n");
}

module_init(tqspi_init_module);
module_exit(tqspi_exit_module);
