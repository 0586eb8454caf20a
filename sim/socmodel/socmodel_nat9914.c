/* SoC model: the NAT9914 on chip select 0 and the GPIB bus behind it. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "sim/socmodel/socmodel.h"
#include "sim/socmodel/socmodel_nat9914_internal.h"

#define ISR0_BI 0x20u
#define ISR0_BO 0x10u
#define ISR0_END 0x08u
#define ISR1_ERR 0x40u
#define ISR1_DCAS 0x08u
#define IMR2_GLINT 0x80u
#define ADSR_LA 0x04u
#define ADSR_TA 0x02u

/* OP_NONE has to stay first: clearing op to zero is what marks the controller as idle. */
enum op_kind { OP_NONE, OP_SEND, OP_READ, OP_CLEAR };

/* Chip state. dir_full and cdor_full are the handshake: a byte enters DIR only while it is empty
   and leaves CDOR only while it is full. int_active remembers the INT state last passed to PC6. */
static struct {
  int reset_pin; /* PC9 level last seen */
  int swrst;
  int mode7210;
  int page;     /* 9914 page 1-4, 0 none */
  int page7210; /* 7210 page-in */
  uint8_t imr0, imr1, imr2, adr, spmr, ppr, eosr, bcr, icr2, accr[5];
  uint8_t isr0, isr1;
  uint8_t dir;
  int dir_full, dir_end;
  uint8_t cdor;
  int cdor_full, cdor_end, seoi;
  int la, ta;
  int dac_holdoff;
  int int_active;
} c;

/* The controller's one operation. bus_step raises done up to n for a send or room for a read.
   complete means nothing more is awaited, yet kind stays set until socmodel_gpib_finish, so a new
   operation is refused until then. */
static struct {
  enum op_kind kind;
  uint8_t* data;
  size_t n, done, room;
  int end;      /* send: END on the last; read: the last byte read carried END */
  int complete;
} op;

/* Swaps nibbles, then bit pairs, then neighbouring bits: 0x1E becomes 0xE1, 0xB4 and finally 0x78.
   It is its own inverse, so it serves reads and writes alike. */
static uint8_t reverse8(uint8_t v) {
  v = (uint8_t)((v & 0xF0u) >> 4 | (v & 0x0Fu) << 4);
  v = (uint8_t)((v & 0xCCu) >> 2 | (v & 0x33u) << 2);
  return (uint8_t)((v & 0xAAu) >> 1 | (v & 0x55u) << 1);
}

static int chip_active(void) { return !c.reset_pin && !c.swrst; }

static void update_int(void) {
  int active = !c.reset_pin && (c.imr2 & IMR2_GLINT) && ((c.isr0 & c.imr0) || (c.isr1 & c.imr1));
  if (active == c.int_active) return;
  c.int_active = active;
  socmodel_set_input(SOC_PIOC, 6, !active);
}

/* Moves what the handshake lets through. */
static void bus_step(void) {
  /* A running operation stays incomplete while the chip is inactive, until the chip comes back or
     finish gives up. INT is still refreshed, because the access that led here may have changed a
     status or mask bit. */
  if (!chip_active() || op.complete) {
    update_int();
    return;
  }
  /* Each call moves at most one byte, and the next one needs DIR to be read first. The send
     completes when its last byte enters DIR, before the device has read it. */
  if (op.kind == OP_SEND && c.la && !c.dir_full && op.done < op.n) {
    c.dir = op.data[op.done++];
    c.dir_full = 1;
    c.dir_end = op.end && op.done == op.n;
    c.isr0 |= ISR0_BI | (c.dir_end ? ISR0_END : 0);
    socmodel_note(SOC_EV_GPIB, "gpib data 0x%02x%s", c.dir, c.dir_end ? " END" : "");
    if (op.done == op.n) op.complete = 1;
  } else if (op.kind == OP_READ && c.ta && c.cdor_full && op.done < op.room) {
    op.data[op.done++] = c.cdor;
    op.end = c.cdor_end;
    c.cdor_full = 0;
    c.isr0 |= ISR0_BO;
    socmodel_note(SOC_EV_GPIB, "gpib read 0x%02x%s", c.cdor, c.cdor_end ? " END" : "");
    if (op.end || op.done == op.room) op.complete = 1;
  } else if (op.kind == OP_CLEAR && !c.dac_holdoff) {
    op.complete = 1;
  }
  update_int();
}

/* The pin level is carried across the clearing because the board sets it, not the chip. Software
   reset starts on, so the bus is ignored until AUXCR 0x00 is written. */
static void power_on(void) {
  int pin = c.reset_pin;
  memset(&c, 0, sizeof c);
  c.reset_pin = pin;
  c.swrst = 1;
}

void soc_gpib_reset(void) {
  free(op.data);
  memset(&op, 0, sizeof op);
  c.reset_pin = socmodel_pin_level(SOC_PIOC, 9);
  power_on();
  c.int_active = 0;
}

void soc_gpib_pins_changed(void) {
  int pin = socmodel_pin_level(SOC_PIOC, 9);
  if (pin == c.reset_pin) return;
  c.reset_pin = pin;
  /* Registers are cleared on the rising edge, as the chip enters reset. They still hold those
     values on the falling edge, since access_ok refuses accesses in between. */
  if (pin) power_on();
  update_int();
}

/* ---- the processor's side ---- */

static int access_ok(const char* what) {
  if (c.reset_pin) {
    socmodel_note(SOC_EV_FAULT, "fault: NAT9914 %s while the chip is held in reset (PC9 high)", what);
    return 0;
  }
  /* Bits 0 and 1 must both be set and bits 12-13 clear. The reset value 0x10001000 fails both
     tests, so software has to program MODE before it touches the chip. */
  uint32_t mode = soc_smc_mode(0);
  if ((mode & 3u) != 3u || (mode >> 12 & 3u) != 0) {
    socmodel_note(SOC_EV_FAULT, "fault: NAT9914 %s with chip select 0 not set up for it (SMC_MODE0 0x%08x)", what,
                  (unsigned)mode);
    return 0;
  }
  return 1;
}

static void auxcr(uint8_t v) {
  switch (v) {
    case 0x00: c.swrst = 0; break;
    case 0x80:
      c.swrst = 1;
      c.la = c.ta = 0;
      break;
    case 0x01:
    case 0x81: c.dac_holdoff = 0; break;
    case 0x05:
      c.cdor_full = 0;
      if (c.ta) c.isr0 |= ISR0_BO;
      break;
    case 0x08: c.seoi = 1; break;
    case 0x99: c.mode7210 = 1; break;
    case 0x1E: c.page = 1; break;
    case 0x9E: c.page = 2; break;
    case 0x1F: c.page = 3; break;
    case 0x9F: c.page = 4; break;
    case 0x1C:
    case 0x9C: c.page = 0; break;
    default: break;
  }
}

static const char* write_9914(uint32_t off, uint8_t v) {
  switch (off) {
    case 0: c.imr0 = v; return "IMR0";
    case 1: c.imr1 = v; return "IMR1";
    case 2:
      switch (c.page) {
        case 1: c.imr2 = v; return "IMR2";
        case 2: c.eosr = v; return "EOSR";
        case 3: c.bcr = v; return "BCR";
        case 4: {
          static const uint8_t base[5] = {0x80, 0xA0, 0xC0, 0xD0, 0xE0};
          /* The highest base not above v picks the register: 0xC5 is below 0xE0 and 0xD0 and lands
             in accr[2]. A value below 0x80 matches none and is not stored. */
          for (int g = 4; g >= 0; g--)
            if (v >= base[g]) {
              c.accr[g] = v;
              break;
            }
          return "ACCR";
        }
        default:
          socmodel_note(SOC_EV_FAULT, "fault: NAT9914 write to offset 2 with no page selected");
          return "?";
      }
    case 3: auxcr(v); return "AUXCR";
    case 4: c.adr = v; return "ADR";
    case 5: c.spmr = v; return "SPMR";
    case 6: c.ppr = v; return "PPR";
    default:
      if (c.cdor_full) socmodel_note(SOC_EV_FAULT, "fault: NAT9914 CDOR written before its byte was taken");
      c.cdor = v;
      c.cdor_full = 1;
      /* END is used up by this byte; the next one needs its own AUXCR 0x08. */
      c.cdor_end = c.seoi;
      c.seoi = 0;
      return "CDOR";
  }
}

static const char* write_7210(uint32_t off, uint8_t v) {
  if (off == 5) {
    if (v == 0x15) {
      c.mode7210 = 0;
      c.page7210 = 0;
    } else if (v == 0x50) {
      c.page7210 = 1;
    }
    return "AUXMR";
  }
  if (off == 3 && c.page7210) {
    c.icr2 = v;
    return "ICR2";
  }
  return "7210?";
}

void socmodel_write8(uint32_t phys, uint8_t value) {
  if (phys - SOC_GPIB_PHYS >= SOC_GPIB_SIZE) {
    socmodel_write32(phys & ~3u, value);
    return;
  }
  uint32_t off = phys - SOC_GPIB_PHYS;
  if (!access_ok("write")) return;
  uint8_t v = reverse8(value);
  const char* name = c.mode7210 ? write_7210(off, v) : write_9914(off, v);
  socmodel_note(SOC_EV_REG, "w GPIB_%u 0x%02x %s 0x%02x", (unsigned)off, value, name, v);
  /* The write may have let the bus go on: a CDOR byte can be taken at once, or a released holdoff
     lets a clear complete. */
  bus_step();
}

static uint8_t read_9914(uint32_t off) {
  uint8_t v = 0;
  switch (off) {
    case 0:
      v = c.isr0;
      /* The two summary bits are built before the clearing and count enabled interrupts only. With
         BI and DCAS both pending and enabled the read gives 0xE0, and ISR1 keeps DCAS until it is
         read itself. */
      if (c.isr0 & c.imr0) v |= 0x80u;
      if (c.isr1 & c.imr1) v |= 0x40u;
      c.isr0 = 0;
      break;
    case 1:
      v = c.isr1;
      c.isr1 = 0;
      break;
    case 2: v = (uint8_t)((c.la ? ADSR_LA : 0) | (c.ta ? ADSR_TA : 0)); break;
    case 4: v = 0; break; /* ISR2: no events of its own here */
    case 5: v = c.page == 1 ? c.spmr : 0; break;
    case 7:
      v = c.dir;
      /* With DIR empty, the bus_step in socmodel_read8 can load the next byte within this same
         access and raise BI again. */
      c.dir_full = 0;
      break;
    default: break;
  }
  return v;
}

uint8_t socmodel_read8(uint32_t phys) {
  if (phys - SOC_GPIB_PHYS >= SOC_GPIB_SIZE) return (uint8_t)(socmodel_read32(phys & ~3u) >> (8 * (phys & 3u)));
  socmodel_advance(SOC_ACCESS_NS);
  if (!access_ok("read")) return 0xFF;
  uint8_t v = c.mode7210 ? 0 : read_9914(phys - SOC_GPIB_PHYS);
  bus_step();
  return reverse8(v);
}

/* ---- the controller's side ---- */

static int start(enum op_kind kind, unsigned address, size_t n) {
  if (op.kind != OP_NONE) return -EBUSY;
  if (address > 30 || n > SOC_GPIB_MAX_TRANSFER) return -EINVAL;
  if (!chip_active() || (c.adr & 0x1Fu) != address) return -ENXIO;
  /* A zero-length request still allocates one byte, since calloc of size 0 may return NULL and
     would look like a failure. */
  op.data = calloc(1, n ? n : 1);
  if (!op.data) abort();
  op.kind = kind;
  op.n = op.room = n;
  op.done = 0;
  op.end = 0;
  op.complete = 0;
  return 0;
}

int socmodel_gpib_send(unsigned address, const uint8_t* bytes, size_t n, int end) {
  int r = start(OP_SEND, address, n);
  if (r) return r;
  if (n) memcpy(op.data, bytes, n);
  op.end = end;
  socmodel_note(SOC_EV_GPIB, "gpib UNT UNL MLA %u", address);
  c.ta = 0;
  c.la = 1;
  if (!n) op.complete = 1;
  bus_step();
  return 0;
}

int socmodel_gpib_read(unsigned address, size_t max) {
  int r = start(OP_READ, address, max);
  if (r) return r;
  socmodel_note(SOC_EV_GPIB, "gpib UNL MTA %u", address);
  c.la = 0;
  /* BO is raised only on becoming talker with CDOR empty. A byte already waiting there is taken by
     the bus_step below instead. */
  if (!c.ta && !c.cdor_full) c.isr0 |= ISR0_BO;
  c.ta = 1;
  if (!max) op.complete = 1;
  bus_step();
  return 0;
}

static void device_clear(void) {
  c.isr1 |= ISR1_DCAS;
  /* With the interrupt disabled no holdoff is added, so the bus_step that follows completes the
     clear unless an earlier holdoff is still on. */
  if (c.imr1 & ISR1_DCAS) c.dac_holdoff = 1;
}

int socmodel_gpib_clear(int address) {
  if (address >= 0) {
    int r = start(OP_CLEAR, (unsigned)address, 0);
    if (r) return r;
    socmodel_note(SOC_EV_GPIB, "gpib UNT UNL MLA %d SDC", address);
    c.ta = 0;
    c.la = 1;
  } else {
    if (op.kind != OP_NONE) return -EBUSY;
    op.kind = OP_CLEAR;
    socmodel_note(SOC_EV_GPIB, "gpib DCL");
    /* A universal clear needs no particular device to accept it, so an inactive chip makes it
       complete at once instead of failing with -ENXIO. */
    if (!chip_active()) {
      op.complete = 1;
      return 0;
    }
  }
  device_clear();
  bus_step();
  return 0;
}

int socmodel_gpib_serial_poll(unsigned address, uint8_t* status) {
  if (op.kind != OP_NONE) return -EBUSY;
  if (address > 30) return -EINVAL;
  if (!chip_active() || (c.adr & 0x1Fu) != address) return -ENXIO;
  *status = c.spmr;
  socmodel_note(SOC_EV_GPIB, "gpib SPE MTA %u status 0x%02x SPD", address, c.spmr);
  /* The poll leaves the device addressed as talker and can raise BO, but it creates no operation
     that would need finishing. */
  c.la = 0;
  if (!c.ta && !c.cdor_full) c.isr0 |= ISR0_BO;
  c.ta = 1;
  bus_step();
  return 0;
}

int socmodel_gpib_busy(void) { return op.kind != OP_NONE && !op.complete; }

size_t socmodel_gpib_finish(uint8_t* buf, size_t size, int* end) {
  size_t n = op.kind == OP_CLEAR ? 0 : op.done;
  if (op.kind == OP_READ) {
    /* The answer is the full count even when buf is smaller: 10 bytes read with size 4 copy 4 and
       answer 10. */
    if (buf) memcpy(buf, op.data, n < size ? n : size);
    if (end) *end = op.end && n > 0;
  } else if (end) {
    *end = 0;
  }
  if (op.kind != OP_NONE && !op.complete) socmodel_note(SOC_EV_GPIB, "gpib gave up after %zu bytes", n);
  free(op.data);
  memset(&op, 0, sizeof op);
  return n;
}

void socmodel_gpib_state(struct soc_gpib_state* out) {
  *out = (struct soc_gpib_state){c.reset_pin, c.swrst, c.adr & 0x1Fu, c.la, c.ta, c.dir_full, c.cdor_full,
                                 c.dac_holdoff, c.imr0, c.imr1, c.imr2};
}
