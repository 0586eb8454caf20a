/* The gpib module: load and unload, and the character device /dev/gpib
 * through which the firmware reads the controller's bytes with their END
 * marks and writes its answers. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/irqflags.h>
#include <linux/spinlock.h>
#include <linux/ioport.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <asm/io.h>
#include <mach/hardware.h>
#include <mach/gpio.h>
#include <mach/at91sam9_smc.h>

#include "tq_gpib.h"
#include "tq_gpib_register_access.h"

/* Bridges user reads, writes and ioctls to the buffers in gpib_data, which the interrupt handler
   and two kernel threads fill and drain. Input leaves from the front of recv_buf under recv_lock;
   answers are appended to send_buf under send_lock, and each side sleeps on a wait queue that the
   other wakes. Device clears and interrupted answers travel as flags, which the read and write
   paths test around their sleeps. Loading sets up memory, queues, interrupt and threads before it
   starts the chip; unloading ends the interrupt and the threads before registers and buffers go. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("NAT9914 GPIB talker/listener");

#define GPIB_PHYS 0x10000000
#define GPIB_WINDOW 8
#define GPIB_PIN_RESET AT91_PIN_PC9 /* high: chip held in reset */
#define GPIB_PIN_INT AT91_PIN_PC6   /* the chip's interrupt output */

/* GPIB primary address, 0-30. */
static int address;
/* Permission 0 gives the parameter no sysfs entry, so the address is set at load time. */
module_param(address, int, 0);
MODULE_PARM_DESC(adress, "integer representation of GPIB device address");

struct gpib_data_buffers gpib_data;

static int gpib_major;
static struct class* gpib_class;
static void __iomem* gpib_regs;
static struct task_struct* send_task;
static struct task_struct* recv_task;
/* Loading goes on without the interrupt when the request fails; this keeps the unload from freeing
   one that was not obtained. */
static int irq_requested;
/* One user at a time: the test and the mark are one step under the lock,
 * so two opens on two processors (or a preempted one) cannot both pass. */
static int gpib_is_open;
static DEFINE_SPINLOCK(gpib_open_lock);

/* 8-bit bus; NCS and NRD/NWE setups 0, pulses 15, cycles 30; reads and
 * writes controlled by NRD and NWE; no data float time. */
static struct sam9_smc_config stamp9g20_gpib_smc_config = {
    .ncs_read_setup = 0,
    .nrd_setup = 0,
    .ncs_write_setup = 0,
    .nwe_setup = 0,
    .ncs_read_pulse = 15,
    .nrd_pulse = 15,
    .ncs_write_pulse = 15,
    .nwe_pulse = 15,
    .read_cycle = 30,
    .write_cycle = 30,
    .mode = AT91_SMC_READMODE | AT91_SMC_WRITEMODE | AT91_SMC_DBW_8,
    .tdf_cycles = 0,
};

static int gpib_open(struct inode* inode, struct file* filp) {
  struct gpib_data_buffers* d = &gpib_data;
  int busy;
  (void)inode;
  (void)filp;
  spin_lock(&gpib_open_lock);
  busy = gpib_is_open;
  gpib_is_open = 1;
  spin_unlock(&gpib_open_lock);
  if (busy) return -EBUSY;
  /* Input left from an earlier user is dropped. Setting the END counters equal matters as much: a
     difference would make the new user's first write look like an answer to an outdated message. */
  down(&d->recv_lock);
  d->recv_count = 0;
  d->ends_read = d->ends_received;
  up(&d->recv_lock);
  /* The receive thread sleeps on this queue when the buffer is full, and the buffer has just been
     emptied. */
  wake_up_interruptible(&d->read_queue);
  return 0;
}

static int gpib_release(struct inode* inode, struct file* filp) {
  (void)inode;
  (void)filp;
  /* No owner left: a clear still held is released. */
  gpib_data.clear_owner = 0;
  /* Ownership is given up first, so a clear served from now on is released by the send thread
     instead of waiting for an owner that has left. The open mark falls last, after the held clear
     is finished. */
  if (gpib_data.clear_waiting) gpib_clear_done(&gpib_data);
  spin_lock(&gpib_open_lock);
  gpib_is_open = 0;
  spin_unlock(&gpib_open_lock);
  return 0;
}

static long gpib_ioctl(struct file* filp, unsigned int cmd, unsigned long arg) {
  struct gpib_data_buffers* d = &gpib_data;
  (void)filp;
  (void)arg;
  switch (cmd) {
    case GPIB_IOC_WAIT_CLEAR:
      /* Ownership is taken before the sleep, so a clear that arrives during it is already held.
         The wait does not consume clear_waiting: a second call before GPIB_IOC_CLEAR_DONE returns
         at once. A signal ends the wait but leaves the ownership in place. */
      d->clear_owner = 1;
      if (wait_event_interruptible(d->clear_queue, d->clear_waiting)) return -ERESTARTSYS;
      return 0;
    case GPIB_IOC_CLEAR_DONE:
      d->clear_owner = 1;
      if (d->clear_waiting) gpib_clear_done(d);
      return 0;
    case GPIB_IOC_CLEAR_RELEASE:
      gpib_clear_release(d);
      return 0;
    case GPIB_IOC_DROP_ANSWER:
      return gpib_drop_answer(d);
    default:
      return -ENOTTY;
  }
}

/* Consumes the clear flag: 1 when a device clear is to be reported. A call
 * that has to wait reports it once, before or after its wait. */
static int take_cleared(void) {
  unsigned long flags;
  int cleared;
  /* With interrupts off on this processor, the send thread cannot run here between the test and
     the reset and set a new clear that the reset would then lose. */
  local_irq_save(flags);
  cleared = gpib_data.cleared;
  gpib_data.cleared = 0;
  local_irq_restore(flags);
  return cleared;
}

static ssize_t gpib_read(struct file* filp, char __user* buf, size_t count, loff_t* pos) {
  struct gpib_data_buffers* d = &gpib_data;
  int stop = (count & GPIB_FLAG_END) != 0;
  int end = 0;
  size_t n, i;
  (void)pos;
  if (d->clear_waiting) return -ECANCELED;
  if (down_interruptible(&d->recv_lock)) return -ERESTARTSYS;
  /* The lock is given up before sleeping because the receive thread needs it to store a byte. The
     count is tested again once the lock is back. While bytes are buffered the loop is skipped, and
     a pending cleared flag stays set for a later call that has to wait. */
  while (d->recv_count == 0) {
    up(&d->recv_lock);
    if (take_cleared()) return -ECANCELED;
    if (filp->f_flags & O_NONBLOCK) return -EAGAIN;
    if (wait_event_interruptible(d->read_queue, d->recv_count != 0 || d->cleared || d->clear_waiting))
      return -ERESTARTSYS;
    if (take_cleared() || d->clear_waiting) return -ECANCELED;
    if (down_interruptible(&d->recv_lock)) return -ERESTARTSYS;
  }
  n = min((size_t)(count & GPIB_COUNT_MASK), (size_t)d->recv_count);
  /* With 10 bytes buffered, END on index 3 and a count of 100 with GPIB_FLAG_END, n goes from 10
     to 4 and the result is 4 with the flag set; 6 bytes stay. Without the flag in the count all 10
     are returned and no END is reported. The n > 0 test keeps a zero count from looking at index
     -1. */
  if (stop) {
    for (i = 0; i < n; i++)
      if (d->recv_end[i]) {
        n = i + 1;
        break;
      }
    end = n > 0 && d->recv_end[n - 1];
  }
  /* END marks are counted even when the caller did not ask for them, since gpib_write compares
     this counter with ends_received to see whether a newer message is still unread. */
  for (i = 0; i < n; i++)
    if (d->recv_end[i]) d->ends_read++;
  if (copy_to_user(buf, d->recv_buf, n)) {
    up(&d->recv_lock);
    wake_up_interruptible(&d->read_queue);
    printk(KERN_CRIT "GPIB: ERROR reading data from character device failed\n");
    return -EFAULT;
  }
  d->recv_count -= (unsigned)n;
  /* Bytes and END marks are shifted by the same n so that their indexes keep matching; the ranges
     may overlap, hence memmove. */
  memmove(d->recv_buf, d->recv_buf + n, d->recv_count);
  memmove(d->recv_end, d->recv_end + n, d->recv_count);
  up(&d->recv_lock);
  wake_up_interruptible(&d->read_queue);
  return (ssize_t)(n | (end ? GPIB_FLAG_END : 0));
}

/* An answer written while a newer message waits unread is interrupted:
 * what is buffered goes with it. 1 when so. */
static int interrupt_stale_answer(struct gpib_data_buffers* d) {
  /* Call this without send_lock: gpib_drop_answer takes it, and the semaphore cannot be taken
     twice. The mark is set after the drop because the drop resets it. It then stays until
     GPIB_IOC_DROP_ANSWER or a clear, so later writes of the same answer fail too. */
  if (d->ends_read != d->ends_received) {
    gpib_drop_answer(d);
    d->interrupted = 1;
  }
  return d->interrupted;
}

/* Moves the unsent bytes to the start of the send buffer. Send lock held. */
static void compact_send_buffer(struct gpib_data_buffers* d) {
  /* With send_pos 100 and send_fill 4096, 3996 bytes move to the front and 100 places become free
     at the end. */
  memmove(d->send_buf, d->send_buf + d->send_pos, d->send_fill - d->send_pos);
  d->send_fill -= d->send_pos;
  d->send_pos = 0;
}

static ssize_t gpib_write(struct file* filp, const char __user* buf, size_t count, loff_t* pos) {
  struct gpib_data_buffers* d = &gpib_data;
  int more = (count & GPIB_FLAG_MORE) != 0;
  size_t n;
  (void)pos;
  count &= GPIB_COUNT_MASK;
  /* The answer of a message being cleared never reaches the controller,
   * nor one that the controller interrupted. */
  if (d->clear_waiting) return -ECANCELED;
  if (interrupt_stale_answer(d)) return -EPIPE;
  if (down_interruptible(&d->send_lock)) return -ERESTARTSYS;
  compact_send_buffer(d);
  while (d->send_fill >= GPIB_SEND_BUFFER_SIZE) {
    /* The send thread may have advanced send_pos while the lock was free, and that space becomes
       usable only by compacting again. */
    compact_send_buffer(d);
    if (d->send_fill < GPIB_SEND_BUFFER_SIZE) break;
    up(&d->send_lock);
    if (take_cleared()) return -ECANCELED;
    if (filp->f_flags & O_NONBLOCK) return -EAGAIN;
    /* A send_pos above 0 counts as room, since send_fill itself does not fall while bytes are
       sent. The other terms end the sleep when the answer has become pointless. */
    if (wait_event_interruptible(d->write_queue, d->send_pos > 0 || d->send_fill < GPIB_SEND_BUFFER_SIZE ||
                                                     d->cleared || d->clear_waiting || d->interrupted ||
                                                     d->ends_read != d->ends_received))
      return -ERESTARTSYS;
    if (take_cleared() || d->clear_waiting) return -ECANCELED;
    if (interrupt_stale_answer(d)) return -EPIPE;
    if (down_interruptible(&d->send_lock)) return -ERESTARTSYS;
  }
  n = min((size_t)(GPIB_SEND_BUFFER_SIZE - d->send_fill), count);
  if (copy_from_user(d->send_buf + d->send_fill, buf, n)) {
    up(&d->send_lock);
    wake_up_interruptible(&d->write_queue);
    printk("GPIB: ERROR writing to character device failed\n");
    return -EFAULT;
  }
  d->send_fill += (unsigned)n;
  /* A shortened write counts as unfinished even without the caller's flag: with 4000 bytes
     buffered and a count of 200, 96 are taken and more is set, so byte 96 goes out without END and
     the caller can send the other 104. It changes under the lock under which the send thread
     decides on END. */
  d->more = more || n < count;
  up(&d->send_lock);
  wake_up_interruptible(&d->write_queue);
  return (ssize_t)n;
}

static const struct file_operations gpib_fops = {
    .owner = THIS_MODULE,
    .read = gpib_read,
    .write = gpib_write,
    .unlocked_ioctl = gpib_ioctl,
    .open = gpib_open,
    .release = gpib_release,
};

static void free_buffers(void) {
  /* kfree accepts NULL, so this also serves a load where just some of the buffers were allocated. */
  kfree(gpib_data.send_buf);
  kfree(gpib_data.recv_buf);
  kfree(gpib_data.recv_end);
  gpib_data.send_buf = NULL;
  gpib_data.recv_buf = NULL;
  gpib_data.recv_end = NULL;
}

static void pulse_chip_reset(void) {
  int i;
  at91_set_gpio_value(GPIB_PIN_RESET, 1);
  for (i = 0; i < 10; i++) mdelay(1);
  at91_set_gpio_value(GPIB_PIN_RESET, 0);
  for (i = 0; i < 10; i++) mdelay(1);
}

static int __init gpib_init_module(void) {
  struct device* dev;
  /* Failures below return -1 unless a step sets its own code, as the buffer allocation does. */
  int r = -1;
  if (address < 0 || address > 30) {
    printk(KERN_CRIT "GPIB: address %d out of range 0-30\n", address);
    return -EINVAL;
  }
  printk(KERN_CRIT "GPIB: Registering character device\n");
  gpib_major = register_chrdev(0, "gpib", &gpib_fops);
  if (gpib_major < 0) {
    printk(KERN_CRIT "GPIB: can't register character device\n");
    return -1;
  }
  gpib_class = class_create(THIS_MODULE, "gpib");
  if (IS_ERR(gpib_class)) goto fail_class;
  dev = device_create(gpib_class, NULL, MKDEV(gpib_major, 0), NULL, "gpib");
  if (IS_ERR(dev)) goto fail_device;

  if (!request_mem_region(GPIB_PHYS, GPIB_WINDOW, "gpib")) {
    printk("GPIB: ERROR - could not request memory region for MMAP IO\n");
    goto fail_region;
  }
  gpib_regs = ioremap(GPIB_PHYS, GPIB_WINDOW);
  if (!gpib_regs) {
    printk("GPIB: ERROR - mapping physical memory failed!\n");
    goto fail_map;
  }
  /* The register layer needs its base address and fresh shadows before any register access. */
  nat9914_attach(gpib_regs);

  /* Zeroing comes before the allocations and the queue and semaphore set-up, which it would
     otherwise wipe out. */
  memset(&gpib_data, 0, sizeof gpib_data);
  gpib_data.send_buf = kzalloc(GPIB_SEND_BUFFER_SIZE, GFP_KERNEL);
  gpib_data.recv_buf = kzalloc(GPIB_RECV_BUFFER_SIZE, GFP_KERNEL);
  gpib_data.recv_end = kzalloc(GPIB_RECV_BUFFER_SIZE, GFP_KERNEL);
  if (!gpib_data.send_buf || !gpib_data.recv_buf || !gpib_data.recv_end) {
    r = -ENOMEM;
    goto fail_buffers;
  }
  init_waitqueue_head(&gpib_data.write_queue);
  init_waitqueue_head(&gpib_data.read_queue);
  init_waitqueue_head(&gpib_data.clear_queue);
  sema_init(&gpib_data.send_lock, 1);
  sema_init(&gpib_data.recv_lock, 1);
  gpib_is_open = 0;

  /* Bus timing must be in place before the first access to the chip's registers. */
  sam9_smc_configure(0, &stamp9g20_gpib_smc_config);

  at91_set_gpio_output(GPIB_PIN_RESET, 0);
  at91_set_gpio_input(GPIB_PIN_INT, 1);
  pulse_chip_reset();

  irq_requested = request_irq(gpio_to_irq(GPIB_PIN_INT), interruptHandler, 0, "gpib", &gpib_data) == 0;
  if (!irq_requested) printk(KERN_CRIT "GPIB: requesting IRQ failed\n");

  /* Handler and threads use the queues, semaphores and buffers, so they start after those exist. */
  send_task = kthread_run(sendData, NULL, "send thread");
  if (IS_ERR(send_task)) goto fail_send_thread;
  recv_task = kthread_run(recvData, NULL, "receive thread");
  if (IS_ERR(recv_task)) goto fail_recv_thread;

  printk("GPIB: NAT9914 address %d\n", address);
  /* Comes last because it enables the chip's interrupts and releases its software reset; by now
     the handler and both threads can take what arrives. */
  init_nat9914(address);
  printk("GPIB: successfully loaded driver module!\n");
  return 0;

/* The labels undo the steps in reverse order and fall through, so a jump enters at the last step
   that succeeded. A new step needs its undo at the matching place. */
fail_recv_thread:
  kthread_stop(send_task);
fail_send_thread:
  if (irq_requested) free_irq(gpio_to_irq(GPIB_PIN_INT), &gpib_data);
  irq_requested = 0;
  at91_set_gpio_value(GPIB_PIN_RESET, 1);
fail_buffers:
  free_buffers();
  iounmap(gpib_regs);
fail_map:
  release_mem_region(GPIB_PHYS, GPIB_WINDOW);
fail_region:
  device_destroy(gpib_class, MKDEV(gpib_major, 0));
fail_device:
  class_destroy(gpib_class);
fail_class:
  unregister_chrdev(gpib_major, "gpib");
  return r;
}

static void __exit gpib_exit_module(void) {
  printk(KERN_CRIT "GPIB: Unload kernel module\n");
  /* The handler reads chip registers, so it must be gone before the mapping is removed. */
  if (irq_requested) free_irq(gpio_to_irq(GPIB_PIN_INT), &gpib_data);
  irq_requested = 0;
  /* The threads end before the chip is held in reset: one may still be
   * taking a byte from it. */
  kthread_stop(send_task);
  kthread_stop(recv_task);
  at91_set_gpio_value(GPIB_PIN_RESET, 1);
  iounmap(gpib_regs);
  release_mem_region(GPIB_PHYS, GPIB_WINDOW);
  device_destroy(gpib_class, MKDEV(gpib_major, 0));
  class_destroy(gpib_class);
  unregister_chrdev(gpib_major, "gpib");
  free_buffers();
  printk(KERN_CRIT "GPIB: successfully unloaded driver module!\n");
}

module_init(gpib_init_module);
module_exit(gpib_exit_module);
