/* Kernel stand-in: interrupts, classes and devices, character devices and
 * RTDM devices with their user calls. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/kstandin/kstandin_internal.h"

#include "sim/kstandin/include/linux/interrupt.h"
#include "sim/kstandin/include/linux/device.h"
#include "sim/kstandin/include/linux/fs.h"
#include "sim/kstandin/include/linux/cdev.h"
#include "sim/kstandin/include/linux/poll.h"
#include "sim/kstandin/include/rtdm/rtdm_driver.h"

/* ---- interrupts ---- */

struct irq_line {
  int kind; /* 0 free, 1 Linux, 2 RTDM */
  irq_handler_t handler;
  /* Passed to the handler, and must be given again to free_irq, which refuses another value. */
  void* dev;
  /* Set only for RTDM lines; the handle belongs to the caller and must stay valid until
     rtdm_irq_free. */
  rtdm_irq_t* rt;
  /* A flag, not a depth: one enable_irq undoes several disable_irq calls. The storm check sets it
     too. */
  int disabled;
  char name[24];
};
/* 0-31 the AIC's lines, 32-127 the PIO pins' (PA0 = 32, as the kernel
 * numbers them), demultiplexed from the PIO controllers' lines. */
#define NR_IRQS 128u
/* A pin's number is 32 + port * 32 + pin, so pin 3 of port 1 is 67, and three ports end at 127. */
#define GPIO_IRQ_BASE 32u
static struct irq_line g_irq[NR_IRQS];
/* Set while ks_irq_deliver loops. A handler's register access can call the hook again, and the
   nested call must leave new lines to the outer loop. */
static int g_delivering;
/* SIGIO sent through fasync queues (kstandin_sigio_count). */
static unsigned g_sigio_count;
static int g_sigio_band;
/* Real-time handlers that ran inside a local_irq_save section. */
static unsigned g_rt_inside_irq_save;
static void (*g_irq_point)(void* ctx);
static void* g_irq_point_ctx;
/* Keeps the test's function from being entered again when it opens an interrupt-off section
   itself. */
static int g_in_irq_point;

/* The controllers lie 0x200 apart, so port 1 is at 0xFFFFF600. */
static uint32_t pio_base(unsigned port) { return 0xFFFFF400u + port * 0x200u; }

/* Tells whether a controller's line is worth demultiplexing; with no pin requested it is left
   alone. */
static int gpio_lines_requested(unsigned port) {
  for (unsigned pin = 0; pin < 32; pin++)
    if (g_irq[GPIO_IRQ_BASE + port * 32 + pin].kind) return 1;
  return 0;
}

/* Borrows the current thread for the handler. The raised in_irq and irq_off make sleeps and user
   copies inside it count as faults. */
static void run_handler(unsigned l) {
  socmodel_note(SOC_EV_IRQ, "irq %u", l);
  ks_ctx.in_irq = 1;
  ks_ctx.irq_off++;
  int primary = ks_thread_primary();
  if (g_irq[l].kind == 2) {
    /* An RTDM handler runs in the real-time domain whatever thread it interrupted; a Linux handler
       keeps that thread's domain. */
    ks_set_thread_primary(1);
    g_irq[l].rt->handler(g_irq[l].rt);
  } else {
    g_irq[l].handler((int)l, g_irq[l].dev);
  }
  /* The interrupted thread must get its own domain back, or its later calls would be sent to the
     wrong handlers. */
  ks_set_thread_primary(primary);
  ks_ctx.irq_off--;
  ks_ctx.in_irq = 0;
}

/* The kernel's PIO interrupt handler: reading ISR acknowledges the changes;
 * each enabled pin's own handler runs. */
static void pio_demux(unsigned port) {
  /* Status masked with the enabled pins. Because the read acknowledges them, every pin must be
     served from this one value; a second read would miss them. */
  uint32_t pending = socmodel_read32(pio_base(port) + 0x4C) & socmodel_read32(pio_base(port) + 0x48);
  for (unsigned pin = 0; pin < 32; pin++) {
    unsigned l = GPIO_IRQ_BASE + port * 32 + pin;
    if ((pending & (1u << pin)) && g_irq[l].kind && !g_irq[l].disabled) run_handler(l);
  }
}

/* Deliveries of one line in a row before it counts as a storm. */
#define IRQ_STORM 100000

/* Under Xenomai's interrupt pipeline local_irq_save only stalls the Linux
 * domain: a real-time (RTDM) line is delivered inside such a section; only
 * the hard mask (rtdm_lock_get_irqsave) holds it off. */
void ks_irq_deliver(void) {
  /* Nothing is lost by returning early: a line that stays raised is found by the running loop or
     by the next delivery once the mask is dropped. */
  if (g_delivering || ks_ctx.hard_off || ks_ctx.in_irq) return;
  int linux_off = ks_ctx.irq_off > 0;
  g_delivering = 1;
  unsigned last = 32, repeats = 0;
  for (;;) {
    /* Read afresh on each turn, since the last handler may have lowered its own line or raised
       others. The search restarts at 0, so the lowest number goes first. */
    uint32_t lines = socmodel_irq_lines();
    unsigned l = 0;
    for (; l < 32; l++) {
      if (!(lines & (1u << l))) continue;
      /* Inside a local_irq_save section only RTDM lines pass; the PIO lines wait as well unless an
         RTDM handler owns them. */
      if (linux_off && g_irq[l].kind != 2) continue;
      if (g_irq[l].kind && !g_irq[l].disabled) break;
      /* A PIO controller's line without a handler of its own still counts when one of its pins has
         been requested. */
      if (l >= SOC_IRQ_PIOA && l < SOC_IRQ_PIOA + 3 && !g_irq[l].disabled && gpio_lines_requested(l - SOC_IRQ_PIOA))
        break;
    }
    if (l == 32) break;
    /* last starts at 32, which is no line, so the first delivery counts 0. When repeats reaches
       IRQ_STORM the line has been served that many times in a row. */
    repeats = l == last ? repeats + 1 : 0;
    last = l;
    if (repeats == IRQ_STORM) {
      ks_violation("interrupt %u stays raised after its handler ran %d times; line disabled", l, IRQ_STORM);
      /* Without this the loop would never end. The line stays off until enable_irq, and the others
         are still served. */
      g_irq[l].disabled = 1;
      continue;
    }
    /* With linux_off set only RTDM lines get this far, so this counts real-time handlers alone. */
    if (linux_off) g_rt_inside_irq_save++;
    if (g_irq[l].kind) run_handler(l);
    else pio_demux(l - SOC_IRQ_PIOA);
  }
  g_delivering = 0;
}

static void irq_hook(void* ctx, unsigned line) {
  (void)ctx;
  (void)line;
  /* The line number is not needed, because the delivery loop reads the state of all lines itself. */
  ks_irq_deliver();
}

void ks_irq_point(void) {
  /* Sections opened inside an interrupt handler do not trigger the test's function. */
  if (!g_irq_point || g_in_irq_point || ks_ctx.in_irq) return;
  g_in_irq_point = 1;
  g_irq_point(g_irq_point_ctx);
  g_in_irq_point = 0;
}

void kstandin_set_irq_point(void (*fn)(void* ctx), void* ctx) {
  ks_cpu_enter();
  g_irq_point = fn;
  g_irq_point_ctx = ctx;
  ks_cpu_leave();
}

unsigned kstandin_rt_irqs_inside_irq_save(void) {
  ks_cpu_enter();
  unsigned n = g_rt_inside_irq_save;
  ks_cpu_leave();
  return n;
}

void ks_irq_reset(void) {
  g_sigio_count = 0;
  g_sigio_band = 0;
  memset(g_irq, 0, sizeof g_irq);
  g_delivering = 0;
  g_rt_inside_irq_save = 0;
  g_irq_point = NULL;
  g_irq_point_ctx = NULL;
  g_in_irq_point = 0;
  /* Ties the model's interrupt lines to delivery, so that a line can be served when it rises and
     not only at the next unmasking. */
  socmodel_set_irq_hook(irq_hook, NULL);
}

int in_interrupt(void) { return ks_ctx.in_irq; }

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev) {
  (void)flags;
  kstandin_might_sleep("request_irq");
  /* The injected failure comes before anything is changed, so there is nothing to undo. */
  if (ks_step("request_irq")) return -ENOMEM;
  if (irq >= NR_IRQS || !handler) return -EINVAL;
  if (g_irq[irq].kind) return -EBUSY;
  /* The record must be complete before the pin is unmasked, because the handler can run from then
     on. */
  g_irq[irq] = (struct irq_line){1, handler, dev, NULL, 0, ""};
  snprintf(g_irq[irq].name, sizeof g_irq[irq].name, "%s", name);
  ks_ledger_add("irq", irq, 0, name);
  /* A pin's interrupt is unmasked in its PIO controller. */
  if (irq >= GPIO_IRQ_BASE)
    socmodel_write32(pio_base((irq - GPIO_IRQ_BASE) / 32) + 0x40, 1u << ((irq - GPIO_IRQ_BASE) % 32));
  /* A line already raised is served now if interrupts are on, so the handler may run before
     request_irq returns; the caller's device data must be ready by then. */
  ks_irq_deliver();
  return 0;
}

void free_irq(unsigned int irq, void* dev) {
  /* Both number and dev must match the request, and an RTDM line cannot be freed this way. */
  if (irq >= NR_IRQS || g_irq[irq].kind != 1 || g_irq[irq].dev != dev) {
    ks_violation("free_irq(%u) of an interrupt not requested", irq);
    return;
  }
  if (irq >= GPIO_IRQ_BASE)
    socmodel_write32(pio_base((irq - GPIO_IRQ_BASE) / 32) + 0x44, 1u << ((irq - GPIO_IRQ_BASE) % 32));
  memset(&g_irq[irq], 0, sizeof g_irq[irq]);
  ks_ledger_remove("irq", irq);
}

void disable_irq(unsigned int irq) {
  /* The source is not touched: a raised line stays raised in the model and is served by
     enable_irq. */
  if (irq < NR_IRQS) g_irq[irq].disabled = 1;
}
void enable_irq(unsigned int irq) {
  if (irq < NR_IRQS) g_irq[irq].disabled = 0;
  ks_irq_deliver();
}

int rtdm_irq_request(rtdm_irq_t* h, unsigned int irq, rtdm_irq_handler_t handler, unsigned long flags,
                     const char* name, void* arg) {
  (void)flags;
  if (ks_step("rtdm_irq_request")) return -ENOMEM;
  /* Only the AIC's own 32 lines can be real-time; pin interrupts are refused. */
  if (irq >= 32 || !handler) return -EINVAL;
  if (g_irq[irq].kind) return -EBUSY;
  /* The handle is filled before the line is entered, since a waiting interrupt runs the handler
     from the delivery below and that handler may read arg. */
  h->irq = irq;
  h->handler = handler;
  h->arg = arg;
  h->name = name;
  h->requested = 1;
  g_irq[irq] = (struct irq_line){2, NULL, NULL, h, 0, ""};
  snprintf(g_irq[irq].name, sizeof g_irq[irq].name, "%s", name);
  ks_ledger_add("irq", irq, 0, name);
  ks_irq_deliver();
  return 0;
}

int rtdm_irq_free(rtdm_irq_t* h) {
  unsigned irq = h->irq;
  /* The very handle that was requested must come back; a copy of it is refused because the table
     compares its address. */
  if (!h->requested || irq >= 32 || g_irq[irq].rt != h) {
    ks_violation("rtdm_irq_free of an interrupt not requested");
    return -EINVAL;
  }
  memset(&g_irq[irq], 0, sizeof g_irq[irq]);
  h->requested = 0;
  ks_ledger_remove("irq", irq);
  return 0;
}

int rtdm_irq_enable(rtdm_irq_t* h) {
  enable_irq(h->irq);
  return 0;
}
int rtdm_irq_disable(rtdm_irq_t* h) {
  disable_irq(h->irq);
  return 0;
}

/* ---- classes and devices ---- */

struct class {
  char name[32];
};
/* device_destroy finds a device by class and number together; the name only serves lookups by the
   host and the ledger. */
struct device {
  struct class* cls;
  dev_t devt;
  char name[32];
};
static struct class* g_classes[16];
static struct device* g_devices[32];

struct class* class_create(struct module* owner, const char* name) {
  (void)owner;
  kstandin_might_sleep("class_create");
  /* Failures come back as error pointers and not as null, so callers must test with IS_ERR. */
  if (ks_step("class_create")) return ERR_PTR(-ENOMEM);
  for (int i = 0; i < 16; i++)
    if (g_classes[i] && strcmp(g_classes[i]->name, name) == 0) return ERR_PTR(-EEXIST);
  for (int i = 0; i < 16; i++)
    if (!g_classes[i]) {
      struct class* c = calloc(1, sizeof *c);
      if (!c) return ERR_PTR(-ENOMEM);
      snprintf(c->name, sizeof c->name, "%s", name);
      g_classes[i] = c;
      ks_ledger_add("class", (uintptr_t)c, 0, name);
      return c;
    }
  return ERR_PTR(-ENOMEM);
}

void class_destroy(struct class* cls) {
  /* A failed class_create's result may be passed here, so a clean-up path need not tell the cases
     apart. */
  if (!cls || IS_ERR(cls)) return;
  /* A device left behind is reported, but the class is still freed, so that device then refers to
     a class that is gone. */
  for (int i = 0; i < 32; i++)
    if (g_devices[i] && g_devices[i]->cls == cls) ks_violation("class %s destroyed with a device left", cls->name);
  for (int i = 0; i < 16; i++)
    if (g_classes[i] == cls) {
      g_classes[i] = NULL;
      ks_ledger_remove("class", (uintptr_t)cls);
      free(cls);
      return;
    }
  ks_violation("class_destroy of a class that does not exist");
}

struct device* device_create(struct class* cls, struct device* parent, dev_t devt, void* drvdata, const char* fmt,
                             ...) {
  (void)parent;
  (void)drvdata;
  kstandin_might_sleep("device_create");
  if (ks_step("device_create")) return ERR_PTR(-ENOMEM);
  if (!cls || IS_ERR(cls)) return ERR_PTR(-EINVAL);
  for (int i = 0; i < 32; i++)
    if (!g_devices[i]) {
      struct device* d = calloc(1, sizeof *d);
      if (!d) return ERR_PTR(-ENOMEM);
      d->cls = cls;
      d->devt = devt;
      va_list ap;
      va_start(ap, fmt);
      /* The name is built from the format and cut at 31 characters; the ledger lists this cut
         form. */
      vsnprintf(d->name, sizeof d->name, fmt, ap);
      va_end(ap);
      g_devices[i] = d;
      ks_ledger_add("device", (uintptr_t)d, 0, d->name);
      return d;
    }
  return ERR_PTR(-ENOMEM);
}

void device_destroy(struct class* cls, dev_t devt) {
  for (int i = 0; i < 32; i++)
    if (g_devices[i] && g_devices[i]->cls == cls && g_devices[i]->devt == devt) {
      /* The ledger knows the device by its address, so the entry is removed while the pointer is
         still at hand. */
      ks_ledger_remove("device", (uintptr_t)g_devices[i]);
      free(g_devices[i]);
      g_devices[i] = NULL;
      return;
    }
  ks_violation("device_destroy of a device that does not exist");
}

int kstandin_class_exists(const char* name) {
  ks_cpu_enter();
  int found = 0;
  for (int i = 0; i < 16; i++) found |= g_classes[i] && strcmp(g_classes[i]->name, name) == 0;
  ks_cpu_leave();
  return found;
}

int kstandin_device_exists(const char* name) {
  ks_cpu_enter();
  int found = 0;
  for (int i = 0; i < 32; i++) found |= g_devices[i] && strcmp(g_devices[i]->name, name) == 0;
  ks_cpu_leave();
  return found;
}

/* ---- character devices ---- */

struct chr_region {
  /* The region covers minors baseminor up to baseminor + count - 1 of one major. */
  unsigned major, baseminor, count;
  char name[32];
  const struct file_operations* fops; /* register_chrdev, or from a cdev */
  int used;
};
static struct chr_region g_chr[16];
static struct cdev* g_cdevs[16];

static struct chr_region* chr_add(unsigned major, unsigned baseminor, unsigned count, const char* name) {
  /* Two ranges clash when each starts before the other ends. With minors 0 to 3 taken, a new range
     of four from 3 clashes (3 < 4 and 0 < 7), while one from 4 does not. */
  for (int i = 0; i < 16; i++)
    if (g_chr[i].used && g_chr[i].major == major && baseminor < g_chr[i].baseminor + g_chr[i].count &&
        g_chr[i].baseminor < baseminor + count)
      return NULL;
  for (int i = 0; i < 16; i++)
    if (!g_chr[i].used) {
      g_chr[i] = (struct chr_region){major, baseminor, count, "", NULL, 1};
      snprintf(g_chr[i].name, sizeof g_chr[i].name, "%s", name);
      ks_ledger_add("chrdev", MKDEV(major, baseminor), count, name);
      return &g_chr[i];
    }
  return NULL;
}

/* Searches from 254 downwards for a major no region uses, whatever its minors; 0 means none was
   found. */
static unsigned free_major(void) {
  for (unsigned m = 254; m > 0; m--) {
    int used = 0;
    for (int i = 0; i < 16; i++) used |= g_chr[i].used && g_chr[i].major == m;
    if (!used) return m;
  }
  return 0;
}

int register_chrdev(unsigned int major, const char* name, const struct file_operations* fops) {
  if (ks_step("register_chrdev")) return -ENOMEM;
  unsigned m = major ? major : free_major();
  struct chr_region* r = m ? chr_add(m, 0, 256, name) : NULL;
  if (!r) return -EBUSY;
  r->fops = fops;
  /* A caller that named its major gets 0, and one that passed 0 gets the major chosen, so a
     positive result is not an error. */
  return major ? 0 : (int)m;
}

void unregister_chrdev(unsigned int major, const char* name) {
  (void)name;
  /* Only a region with its own operations matches, which leaves those reserved for a cdev to
     unregister_chrdev_region. */
  for (int i = 0; i < 16; i++)
    if (g_chr[i].used && g_chr[i].major == major && g_chr[i].fops) {
      ks_ledger_remove("chrdev", MKDEV(major, g_chr[i].baseminor));
      g_chr[i].used = 0;
      return;
    }
  ks_violation("unregister_chrdev(%u) not registered", major);
}

int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name) {
  if (ks_step("alloc_chrdev_region")) return -ENOMEM;
  unsigned m = free_major();
  /* Only the numbers are reserved here: until cdev_add supplies operations, opening them gives
     -ENODEV. */
  if (!m || !chr_add(m, baseminor, count, name)) return -EBUSY;
  *dev = MKDEV(m, baseminor);
  return 0;
}

int register_chrdev_region(dev_t from, unsigned count, const char* name) {
  if (ks_step("register_chrdev_region")) return -ENOMEM;
  return chr_add(MAJOR(from), MINOR(from), count, name) ? 0 : -EBUSY;
}

void unregister_chrdev_region(dev_t from, unsigned count) {
  (void)count;
  for (int i = 0; i < 16; i++)
    if (g_chr[i].used && g_chr[i].major == MAJOR(from) && g_chr[i].baseminor == MINOR(from)) {
      /* The key is the same number chr_add stored, the region's first device, so from must be its
         start; a number inside the region does not match. */
      ks_ledger_remove("chrdev", from);
      g_chr[i].used = 0;
      return;
    }
  ks_violation("unregister_chrdev_region of a region not registered");
}

void cdev_init(struct cdev* c, const struct file_operations* fops) {
  memset(c, 0, sizeof *c);
  c->ops = fops;
}

int cdev_add(struct cdev* c, dev_t dev, unsigned count) {
  if (ks_step("cdev_add")) return -ENOMEM;
  for (int i = 0; i < 16; i++)
    if (!g_cdevs[i]) {
      c->dev = dev;
      c->count = count;
      c->added = 1;
      /* The table keeps the module's own pointer, so the cdev must stay in place until cdev_del. */
      g_cdevs[i] = c;
      ks_ledger_add("cdev", (uintptr_t)c, count, "");
      return 0;
    }
  return -ENOMEM;
}

void cdev_del(struct cdev* c) {
  for (int i = 0; i < 16; i++)
    if (g_cdevs[i] == c) {
      g_cdevs[i] = NULL;
      c->added = 0;
      ks_ledger_remove("cdev", (uintptr_t)c);
      return;
    }
  ks_violation("cdev_del of a device not added");
}

/* Holds a single listener. The file pointer merely marks the queue as in use; kill_fasync tests it
   for null and never follows it. */
int fasync_helper(int fd, struct file* filp, int on, struct fasync_struct** fapp) {
  (void)fd;
  (void)filp;
  *fapp = on ? (struct fasync_struct*)filp : NULL;
  return 0;
}

/* Sends no signal to the host process; it counts the SIGIO and keeps its band for
   kstandin_sigio_count. */
void kill_fasync(struct fasync_struct** fp, int sig, int band) {
  if (!*fp || sig != SIGIO) return;
  g_sigio_count++;
  g_sigio_band = band;
}

unsigned kstandin_sigio_count(int* band) {
  ks_cpu_enter();
  unsigned n = g_sigio_count;
  if (band) *band = g_sigio_band;
  ks_cpu_leave();
  return n;
}

void poll_wait(struct file* filp, wait_queue_head_t* q, poll_table* p) {
  (void)filp;
  (void)q;
  (void)p;
}

int kstandin_chr_major(const char* name) {
  ks_cpu_enter();
  int m = -ENOENT;
  for (int i = 0; i < 16; i++)
    if (g_chr[i].used && strcmp(g_chr[i].name, name) == 0) m = (int)g_chr[i].major;
  ks_cpu_leave();
  return m;
}

/* Open files, both kinds: descriptors 3.. index this table. */
struct open_file {
  int kind; /* 0 free, 1 character device, 2 RTDM */
  struct file file;
  struct inode inode;
  /* Set for RTDM files only. kstandin_rt_open allocates it and kstandin_rt_close frees it. */
  struct rtdm_dev_context* ctx;
};
/* With the offset of 3 the descriptors run from 3 to 66. */
#define MAX_FILES 64
static struct open_file g_files[MAX_FILES];

static const struct file_operations* chr_fops(unsigned major, unsigned minor) {
  /* A cdev covering the minor comes first; failing that, a register_chrdev entry serves its whole
     major. Regions without operations are passed over. */
  for (int i = 0; i < 16; i++)
    if (g_cdevs[i] && MAJOR(g_cdevs[i]->dev) == major && minor >= MINOR(g_cdevs[i]->dev) &&
        minor < MINOR(g_cdevs[i]->dev) + g_cdevs[i]->count)
      return g_cdevs[i]->ops;
  for (int i = 0; i < 16; i++)
    if (g_chr[i].used && g_chr[i].fops && g_chr[i].major == major) return g_chr[i].fops;
  return NULL;
}

static int file_slot(void) {
  for (int i = 0; i < MAX_FILES; i++)
    if (!g_files[i].kind) return i;
  return -1;
}

/* The kind must match too, so an RTDM descriptor given to a character-device call ends as -EBADF,
   and the reverse. */
static struct open_file* file_of(int fd, int kind) {
  int i = fd - 3;
  if (i < 0 || i >= MAX_FILES || g_files[i].kind != kind) return NULL;
  return &g_files[i];
}

int kstandin_chr_open(unsigned major, unsigned minor, int oflags) {
  ks_cpu_enter();
  int r;
  const struct file_operations* f = chr_fops(major, minor);
  int i = file_slot();
  if (!f) r = -ENODEV;
  else if (i < 0) r = -ENOSPC;
  else {
    struct open_file* o = &g_files[i];
    /* Clears what an earlier file left in the slot, such as its position. */
    memset(o, 0, sizeof *o);
    o->inode.i_rdev = MKDEV(major, minor);
    o->file.f_flags = (unsigned)oflags;
    o->file.f_mode = FMODE_READ | FMODE_WRITE;
    o->file.f_op = f;
    r = f->open ? f->open(&o->inode, &o->file) : 0;
    /* The slot is marked in use only after the driver's open succeeded, so a refused open leaves
       no descriptor behind. */
    if (r == 0) {
      o->kind = 1;
      r = i + 3;
    }
  }
  ks_cpu_leave();
  return r;
}

int kstandin_chr_close(int fd) {
  ks_cpu_enter();
  struct open_file* o = file_of(fd, 1);
  int r = -EBADF;
  if (o) {
    r = o->file.f_op->release ? o->file.f_op->release(&o->inode, &o->file) : 0;
    /* The descriptor is freed even if release answers an error, so a second close gets -EBADF. */
    o->kind = 0;
  }
  ks_cpu_leave();
  return r;
}

long kstandin_chr_ioctl(int fd, unsigned int request, unsigned long arg) {
  ks_cpu_enter();
  struct open_file* o = file_of(fd, 1);
  long r = -EBADF;
  if (o) {
    /* The unlocked form wins when a driver has both; with neither, the answer is -ENOTTY. */
    if (o->file.f_op->unlocked_ioctl) r = o->file.f_op->unlocked_ioctl(&o->file, request, arg);
    else if (o->file.f_op->ioctl) r = o->file.f_op->ioctl(&o->inode, &o->file, request, arg);
    else r = -ENOTTY;
  }
  ks_cpu_leave();
  return r;
}

ssize_t kstandin_chr_read(int fd, void* buf, size_t n) {
  ks_cpu_enter();
  struct open_file* o = file_of(fd, 1);
  ssize_t r = -EBADF;
  /* The position lives in the open file, so it carries over from one read or write to the next. A
     driver without a read handler gives -EINVAL. */
  if (o) r = o->file.f_op->read ? o->file.f_op->read(&o->file, buf, n, &o->file.f_pos) : -EINVAL;
  ks_cpu_leave();
  return r;
}

ssize_t kstandin_chr_write(int fd, const void* buf, size_t n) {
  ks_cpu_enter();
  struct open_file* o = file_of(fd, 1);
  ssize_t r = -EBADF;
  if (o) r = o->file.f_op->write ? o->file.f_op->write(&o->file, buf, n, &o->file.f_pos) : -EINVAL;
  ks_cpu_leave();
  return r;
}

/* ---- RTDM devices ---- */

struct rt_reg {
  /* open counts the contexts on the device; it bars unregistering and a second open of an
     exclusive device. */
  struct rtdm_device* dev;
  int open;
};
static struct rt_reg g_rt[16];

int rtdm_dev_register(struct rtdm_device* dev) {
  kstandin_might_sleep("rtdm_dev_register");
  if (ks_step("rtdm_dev_register")) return -ENOMEM;
  if (dev->struct_version != RTDM_DEVICE_STRUCT_VER || !dev->device_name[0] ||
      (dev->device_flags & RTDM_DEVICE_TYPE_MASK) != RTDM_NAMED_DEVICE)
    return -EINVAL;
  int slot = -1;
  /* Goes through the whole table even after a free slot is found, because a device of the same
     name may sit further on. */
  for (int i = 0; i < 16; i++) {
    if (g_rt[i].dev && strcmp(g_rt[i].dev->device_name, dev->device_name) == 0) return -EEXIST;
    if (!g_rt[i].dev && slot < 0) slot = i;
  }
  if (slot < 0) return -ENOMEM;
  g_rt[slot] = (struct rt_reg){dev, 0};
  ks_ledger_add("rtdm", (uintptr_t)dev, 0, dev->device_name);
  return 0;
}

int rtdm_dev_unregister(struct rtdm_device* dev, unsigned int poll_delay) {
  (void)poll_delay;
  for (int i = 0; i < 16; i++)
    if (g_rt[i].dev == dev) {
      /* Open contexts still point at the device record, so the registration stays until they are
         closed. */
      if (g_rt[i].open) return -EAGAIN;
      g_rt[i].dev = NULL;
      ks_ledger_remove("rtdm", (uintptr_t)dev);
      return 0;
    }
  ks_violation("rtdm_dev_unregister of a device not registered");
  return -ENODEV;
}

/* An interrupt handler counts as real-time whatever the domain of the thread it interrupted. */
int rtdm_in_rt_context(void) { return ks_thread_primary() || ks_ctx.in_irq; }

int rtdm_copy_from_user(rtdm_user_info_t* ui, void* dst, const void __user* src, size_t size) {
  (void)ui;
  /* Any shortfall becomes -EFAULT, though the bytes before the first unmapped one have already
     been copied. */
  return copy_from_user(dst, src, size) ? -EFAULT : 0;
}
int rtdm_copy_to_user(rtdm_user_info_t* ui, void __user* dst, const void* src, size_t size) {
  (void)ui;
  return copy_to_user(dst, src, size) ? -EFAULT : 0;
}
int rtdm_safe_copy_from_user(rtdm_user_info_t* ui, void* dst, const void __user* src, size_t size) {
  /* A range past the top of user space is refused before the copy, so dst keeps its contents; an
     unmapped part within it still leaves zeros. */
  return access_ok(VERIFY_READ, src, size) ? rtdm_copy_from_user(ui, dst, src, size) : -EFAULT;
}
int rtdm_safe_copy_to_user(rtdm_user_info_t* ui, void __user* dst, const void* src, size_t size) {
  return access_ok(VERIFY_WRITE, dst, size) ? rtdm_copy_to_user(ui, dst, src, size) : -EFAULT;
}

/* The caller's user info: a stand-in token the handlers pass back. */
static char g_user_info;

/* Runs the real-time handler for a primary caller; without one, or when it
 * answers -ENOSYS, the caller moves to the secondary domain for the other. */
/* A call on an open context holds it (close_lock_count) while it runs, so
 * a close waits for it; a closing context refuses new calls. */
static unsigned g_rt_calls_running;

/* A successful call must be paired with rt_context_put, or the close would wait for a call that
   has already ended. */
static struct rtdm_dev_context* rt_context_get(int fd) {
  struct open_file* o = file_of(fd, 2);
  if (!o || (o->ctx->context_flags & (1ul << RTDM_CLOSING))) return NULL;
  o->ctx->close_lock_count++;
  g_rt_calls_running++;
  return o->ctx;
}

unsigned kstandin_rt_calls_running(void) {
  ks_cpu_enter();
  unsigned n = g_rt_calls_running;
  ks_cpu_leave();
  return n;
}

static void rt_context_put(struct rtdm_dev_context* ctx) {
  g_rt_calls_running--;
  /* The last call to leave wakes the closer. The closer may then free the context, so ctx must not
     be used after this. */
  if (--ctx->close_lock_count == 0 && (ctx->context_flags & (1ul << RTDM_CLOSING))) ks_cpu_wake_all();
}

/* For a primary caller whose rt handler answers -ENOSYS, one switch is counted, the nrt handler
   runs as secondary and the thread returns to primary. A secondary caller goes straight to the nrt
   handler. The arguments are evaluated again for the second handler, so they must have no side
   effects. With no handler to run, the result stays -ENOSYS. */
#define RT_DISPATCH(result, rt, nrt, ...)                                 \
  do {                                                                    \
    int __primary = ks_thread_primary();                                  \
    (result) = -ENOSYS;                                                   \
    if (__primary && (rt)) (result) = (rt)(__VA_ARGS__);                  \
    if ((result) == -ENOSYS && (nrt)) {                                   \
      if (__primary) ks_count_mode_switch();                              \
      ks_set_thread_primary(0);                                           \
      (result) = (nrt)(__VA_ARGS__);                                      \
      ks_set_thread_primary(__primary);                                   \
    }                                                                     \
  } while (0)

int kstandin_rt_open(const char* name, int oflags) {
  ks_cpu_enter();
  int r = -ENODEV;
  for (int k = 0; k < 16; k++) {
    struct rtdm_device* dev = g_rt[k].dev;
    if (!dev || strcmp(dev->device_name, name) != 0) continue;
    int i = file_slot();
    if (i < 0) {
      r = -ENOSPC;
      break;
    }
    if ((dev->device_flags & RTDM_EXCLUSIVE) && g_rt[k].open) {
      r = -EBUSY;
      break;
    }
    /* The device's private area follows the context in the same block and starts zeroed. */
    struct rtdm_dev_context* ctx = calloc(1, sizeof *ctx + dev->context_size);
    if (!ctx) {
      r = -ENOMEM;
      break;
    }
    /* Filled in before the open handler runs, as it is given this context and may use these
       fields. */
    ctx->fd = i + 3;
    ctx->ops = &dev->ops;
    ctx->device = dev;
    RT_DISPATCH(r, dev->open_rt, dev->open_nrt, ctx, &g_user_info, oflags);
    /* A device with neither open handler also lands here, as -ENOSYS. The close handler is not run
       for a failed open, so the driver must undo its own work. */
    if (r < 0) {
      free(ctx);
      break;
    }
    g_files[i].kind = 2;
    g_files[i].ctx = ctx;
    g_rt[k].open++;
    r = i + 3;
    break;
  }
  ks_cpu_leave();
  return r;
}

static struct rt_reg* rt_reg_of(struct rtdm_device* dev) {
  for (int k = 0; k < 16; k++)
    if (g_rt[k].dev == dev) return &g_rt[k];
  return NULL;
}

int kstandin_rt_close(int fd) {
  ks_cpu_enter();
  struct open_file* o = file_of(fd, 2);
  int r = -EBADF;
  if (o && !(o->ctx->context_flags & (1ul << RTDM_CLOSING))) {
    struct rtdm_dev_context* ctx = o->ctx;
    /* Set before the close handler runs: if that handler sleeps, new calls and a second close on
       the descriptor already get -EBADF. */
    ctx->context_flags |= 1ul << RTDM_CLOSING;
    RT_DISPATCH(r, ctx->ops->close_rt, ctx->ops->close_nrt, ctx, &g_user_info);
    /* A close handler is optional; lacking one is no error. */
    if (r == -ENOSYS) r = 0;
    /* As RTDM does, the context lives until the calls running on it have
     * returned (the close handler has woken those that wait). */
    while (ctx->close_lock_count > 0) {
      /* Waits without a deadline. -EDEADLK means nothing is left that could wake it, so the wait
         ends with a fault and not a hang. */
      if (ks_cpu_wait(0) == -EDEADLK) {
        ks_violation("rt_dev_close: a call on the context never returns");
        break;
      }
    }
    struct rt_reg* reg = rt_reg_of(ctx->device);
    if (reg) reg->open--;
    /* Freed only after the wait, so the descriptor cannot be given to a new file while old calls
       still run on it. */
    o->kind = 0;
    /* After a deadlock a call still counts on the context, so the memory is left allocated. */
    if (ctx->close_lock_count == 0) free(ctx);
  }
  ks_cpu_leave();
  return r;
}

int kstandin_rt_ioctl(int fd, unsigned int request, uintptr_t arg) {
  ks_cpu_enter();
  struct rtdm_dev_context* ctx = rt_context_get(fd);
  int r = -EBADF;
  if (ctx) {
    RT_DISPATCH(r, ctx->ops->ioctl_rt, ctx->ops->ioctl_nrt, ctx, &g_user_info, request, (void*)arg);
    /* Balances rt_context_get once the handler has returned, whatever its result. */
    rt_context_put(ctx);
  }
  ks_cpu_leave();
  return r;
}

ssize_t kstandin_rt_read(int fd, void* buf, size_t n) {
  ks_cpu_enter();
  struct rtdm_dev_context* ctx = rt_context_get(fd);
  ssize_t r = -EBADF;
  if (ctx) {
    RT_DISPATCH(r, ctx->ops->read_rt, ctx->ops->read_nrt, ctx, &g_user_info, buf, n);
    rt_context_put(ctx);
  }
  ks_cpu_leave();
  return r;
}

ssize_t kstandin_rt_write(int fd, const void* buf, size_t n) {
  ks_cpu_enter();
  struct rtdm_dev_context* ctx = rt_context_get(fd);
  ssize_t r = -EBADF;
  if (ctx) {
    RT_DISPATCH(r, ctx->ops->write_rt, ctx->ops->write_nrt, ctx, &g_user_info, buf, n);
    rt_context_put(ctx);
  }
  ks_cpu_leave();
  return r;
}

/* Frees without touching the ledger, which kstandin_reset has already cleared. */
void ks_dev_reset(void) {
  for (int i = 0; i < 16; i++) {
    free(g_classes[i]);
    g_classes[i] = NULL;
  }
  for (int i = 0; i < 32; i++) {
    free(g_devices[i]);
    g_devices[i] = NULL;
  }
  for (int i = 0; i < MAX_FILES; i++) {
    /* The close handlers are not called: reset runs only with no module loaded, so their code is
       no longer there. */
    if (g_files[i].kind == 2) free(g_files[i].ctx);
    g_files[i].kind = 0;
  }
  memset(g_chr, 0, sizeof g_chr);
  /* The cdev and RTDM records belong to the modules, so the tables forget the pointers and free
     nothing. */
  memset(g_cdevs, 0, sizeof g_cdevs);
  memset(g_rt, 0, sizeof g_rt);
}
