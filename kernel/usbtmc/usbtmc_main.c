/* The usbtmc module: load and unload, and the character device /dev/usbtmc
 * through which the firmware reads the host's command bytes and writes its
 * answers. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/irqflags.h>

#include "usbtmc.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("USBTMC USB488 gadget");

struct usbtmc_data_buffers usbtmc_data;

static int usbtmc_major;
static struct class* usbtmc_class;

static int usbtmc_open(struct inode* inode, struct file* filp) {
  (void)inode;
  (void)filp;
  return 0;
}

static int usbtmc_release(struct inode* inode, struct file* filp) {
  (void)inode;
  (void)filp;
  /* No owner left: a clear still waiting ends. */
  usbtmc_clear_release();
  return 0;
}

static long usbtmc_ioctl(struct file* filp, unsigned int cmd, unsigned long arg) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  (void)filp;
  (void)arg;
  switch (cmd) {
    case USBTMC_IOC_WAIT_CLEAR:
      d->clear_owner = 1;
      if (wait_event_interruptible(d->wq_clear, d->clear_waiting)) return -ERESTARTSYS;
      return 0;
    case USBTMC_IOC_CLEAR_DONE:
      d->clear_owner = 1;
      if (d->clear_waiting) usbtmc_clear_done();
      return 0;
    case USBTMC_IOC_CLEAR_RELEASE: {
      /* A clear that waited for the owner ends as one without an owner:
       * reported once to the reader. */
      int waiting = d->clear_waiting;
      usbtmc_clear_release();
      if (waiting) {
        d->cleared = 1;
        wake_up_interruptible(&d->wq_read);
      }
      return 0;
    }
    case USBTMC_IOC_DROP_ANSWER: {
      unsigned long flags;
      int had;
      local_irq_save(flags);
      had = d->interrupted || d->in_fill || d->more;
      d->interrupted = 0;
      d->in_fill = 0;
      d->more = 0;
      local_irq_restore(flags);
      wake_up_interruptible(&d->wq_write);
      return had;
    }
    default:
      return -ENOTTY;
  }
}

/* Consumes a one-time report for the reader: -ECONNABORTED, -ESHUTDOWN or
 * -ENODATA (usbtmc_ioctl.h), else 0. An answer that is coming by now, or
 * bytes to read, make the host's request for one no longer unterminated. */
static int take_report(void) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  unsigned long flags;
  int r = 0;
  local_irq_save(flags);
  if (d->gone) {
    d->gone = 0;
    r = -ESHUTDOWN;
  } else if (d->aborted) {
    d->aborted = 0;
    r = -ECONNABORTED;
  } else if (d->unterminated && !d->rx_count) {
    /* Decided once the reader has taken what came before the request. */
    d->unterminated = 0;
    if (d->in_requested && !d->in_queued && !d->in_fill && !d->more) r = -ENODATA;
  }
  local_irq_restore(flags);
  return r;
}

/* An answer written while a newer message waits unread is interrupted:
 * what is buffered goes with it. 1 when so. */
static int interrupt_stale_answer(void) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  unsigned long flags;
  int stale;
  local_irq_save(flags);
  stale = usbtmc_answer_stale(d);
  if (stale) {
    d->in_fill = 0;
    d->more = 0;
    d->interrupted = 1;
  }
  local_irq_restore(flags);
  return stale || d->interrupted;
}

/* Consumes the clear flag: 1 when a device clear is to be reported. */
static int take_cleared(void) {
  unsigned long flags;
  int cleared;
  local_irq_save(flags);
  cleared = usbtmc_data.cleared;
  usbtmc_data.cleared = 0;
  local_irq_restore(flags);
  return cleared;
}

static ssize_t usbtmc_read(struct file* filp, char __user* buf, size_t count, loff_t* pos) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  size_t copied = 0;
  (void)pos;
  int report;
  (void)pos;
  if (d->clear_waiting) return -ECANCELED;
  if (down_interruptible(&d->sem_read)) return -ERESTARTSYS;
  report = take_report();
  if (report) {
    up(&d->sem_read);
    return report;
  }
  while (d->rx_count == 0) {
    up(&d->sem_read);
    if (filp->f_flags & O_NONBLOCK) return -EAGAIN;
    if (wait_event_interruptible(d->wq_read, d->rx_count != 0 || d->cleared || d->clear_waiting || d->gone ||
                                                 d->aborted || d->unterminated))
      return -ERESTARTSYS;
    if (take_cleared() || d->clear_waiting) return -ECANCELED;
    if (down_interruptible(&d->sem_read)) return -ERESTARTSYS;
    report = take_report();
    if (report) {
      up(&d->sem_read);
      return report;
    }
  }
  while (copied < count && d->rx_count) {
    /* The slot's bytes are taken before its request goes back to the
     * controller, which may refill it at once. */
    u8 bounce[64];
    unsigned long flags;
    size_t n;
    int message_end = 0;
    local_irq_save(flags);
    n = min(count - copied, (size_t)d->rx[d->rx_head].left);
    n = min(n, sizeof bounce);
    memcpy(bounce, d->rx[d->rx_head].pos, n);
    d->rx[d->rx_head].pos += n;
    d->rx[d->rx_head].left -= (unsigned)n;
    if (d->rx[d->rx_head].left == 0) {
      message_end = d->rx[d->rx_head].eom;
      if (message_end) d->read_message = d->rx[d->rx_head].transfer;
      usbtmc_rx_release_head();
    }
    local_irq_restore(flags);
    if (copy_to_user(buf + copied, bounce, n)) {
      up(&d->sem_read);
      return -EFAULT;
    }
    copied += n;
    /* One message's end per read: the reader learns where each begins. */
    if (message_end) break;
  }
  up(&d->sem_read);
  wake_up_interruptible(&d->wq_read);
  return (ssize_t)copied;
}

static ssize_t usbtmc_write(struct file* filp, const char __user* buf, size_t count, loff_t* pos) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  int more = (count & USBTMC_FLAG_MORE) != 0;
  size_t n, done = 0;
  unsigned long flags;
  (void)pos;
  count &= USBTMC_COUNT_MASK;
  /* The answer of a message being cleared never reaches the host, nor one
   * that a new message interrupted or whose host went away. */
  if (d->clear_waiting) return -ECANCELED;
  if (interrupt_stale_answer()) return -EPIPE;
  if (d->gone) return -ESHUTDOWN;
  if (down_interruptible(&d->sem_write)) return -ERESTARTSYS;
  while (d->in_fill >= USBTMC_IN_BUFFER_SIZE) {
    up(&d->sem_write);
    if (filp->f_flags & O_NONBLOCK) return -EAGAIN;
    if (wait_event_interruptible(d->wq_write, d->in_fill < USBTMC_IN_BUFFER_SIZE || d->cleared || d->clear_waiting ||
                                                  d->interrupted || usbtmc_answer_stale(d) || d->gone))
      return -ERESTARTSYS;
    if (take_cleared() || d->clear_waiting) return -ECANCELED;
    if (interrupt_stale_answer()) return -EPIPE;
    if (d->gone) return -ESHUTDOWN;
    if (down_interruptible(&d->sem_write)) return -ERESTARTSYS;
  }
  /* Free space only grows while the lock is held (sending and clearing
   * take bytes out), so n bytes will fit. */
  n = min(count, (size_t)(USBTMC_IN_BUFFER_SIZE - d->in_fill));
  while (done < n) {
    size_t chunk = min(n - done, (size_t)USBTMC_SPARE_SIZE);
    if (copy_from_user(d->spare, buf + done, chunk)) {
      /* The chunks already buffered are part of the answer: report them,
       * as a short write; the rest comes (and faults) in the next write. */
      if (!done) {
        up(&d->sem_write);
        return -EFAULT;
      }
      break;
    }
    local_irq_save(flags);
    memcpy(d->in_buf + d->in_fill, d->spare, chunk);
    d->in_fill += (unsigned)chunk;
    local_irq_restore(flags);
    done += chunk;
  }
  local_irq_save(flags);
  d->more = more || done < count;
  local_irq_restore(flags);
  up(&d->sem_write);
  wake_up_interruptible(&d->wq_write);
  local_irq_save(flags);
  usbtmc_send_bulk_data(0);
  local_irq_restore(flags);
  return (ssize_t)done;
}

static const struct file_operations usbtmc_fops = {
    .owner = THIS_MODULE,
    .read = usbtmc_read,
    .write = usbtmc_write,
    .unlocked_ioctl = usbtmc_ioctl,
    .open = usbtmc_open,
    .release = usbtmc_release,
};

static void free_buffers(void) {
  kfree(usbtmc_data.in_buf);
  kfree(usbtmc_data.spare);
  usbtmc_data.in_buf = NULL;
  usbtmc_data.spare = NULL;
}

static int __init usbtmc_init(void) {
  struct device* dev;
  int r;
  printk(KERN_CRIT "USBTMC: Registering USBTMC character device\n");
  usbtmc_major = register_chrdev(0, "usbtmc", &usbtmc_fops);
  if (usbtmc_major < 0) {
    printk(KERN_CRIT "USBTMC: can't register USBTMC character device\n");
    return -1;
  }
  usbtmc_class = class_create(THIS_MODULE, "usbtmc");
  if (IS_ERR(usbtmc_class)) {
    r = (int)PTR_ERR(usbtmc_class);
    goto fail_class;
  }
  dev = device_create(usbtmc_class, NULL, MKDEV(usbtmc_major, 0), NULL, "usbtmc");
  if (IS_ERR(dev)) {
    r = (int)PTR_ERR(dev);
    goto fail_device;
  }
  memset(&usbtmc_data, 0, sizeof usbtmc_data);
  usbtmc_data.in_buf = kzalloc(USBTMC_IN_BUFFER_SIZE, GFP_KERNEL);
  usbtmc_data.spare = kzalloc(USBTMC_SPARE_SIZE, GFP_KERNEL);
  if (!usbtmc_data.in_buf || !usbtmc_data.spare) {
    r = -ENOMEM;
    goto fail_buffers;
  }
  init_waitqueue_head(&usbtmc_data.wq_write);
  init_waitqueue_head(&usbtmc_data.wq_read);
  init_waitqueue_head(&usbtmc_data.wq_clear);
  sema_init(&usbtmc_data.sem_write, 1);
  sema_init(&usbtmc_data.sem_read, 1);
  printk(KERN_CRIT "USBTMC: successfully registered USBTMC character device!\n");
  r = usbtmc_gadget_register();
  if (r == 0) return 0;
fail_buffers:
  free_buffers();
  device_destroy(usbtmc_class, MKDEV(usbtmc_major, 0));
fail_device:
  class_destroy(usbtmc_class);
fail_class:
  unregister_chrdev(usbtmc_major, "usbtmc");
  return r;
}

static void __exit usbtmc_exit(void) {
  printk(KERN_CRIT "USBTMC: Unload USBTMC character device\n");
  device_destroy(usbtmc_class, MKDEV(usbtmc_major, 0));
  class_destroy(usbtmc_class);
  unregister_chrdev(usbtmc_major, "usbtmc");
  printk(KERN_CRIT "USBTMC: successfully unloaded USBMTC character device\n");
  usbtmc_gadget_unregister();
  free_buffers();
}

module_init(usbtmc_init);
module_exit(usbtmc_exit);
