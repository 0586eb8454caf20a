/*
 * Models a microcontroller's SPI controllers, timer channels, PIO pins and clock enables at
 * register level in simulated time, and logs what happens as text. Register reads move time on by
 * SOC_ACCESS_NS, writes act at once, and socmodel_advance completes SPI words and timer compares
 * in time order. Pin changes go through pins_changed, where SPI transactions begin and end as the
 * select lines move. All state is file-scope and has no lock, so calls must come from one thread
 * at a time. socmodel_reset must run first, since it gives the SPI blocks their addresses and the
 * pins their idle levels.
 */
#include "sim/socmodel/socmodel_internal.h"
#include "sim/socmodel/socmodel_nat9914_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- log ---- */

struct entry {
  uint64_t t;
  unsigned category;
  /* An offset into g_log.text, not a pointer, because the text buffer may move when it grows. */
  size_t offset;
  size_t length;
};

/* Keeps at most this much text; later lines are counted as dropped. */
#define LOG_TEXT_MAX ((size_t)64 << 20)

static struct {
  struct entry* entries;
  size_t count, capacity;
  char* text;
  size_t used, room;
  size_t dropped;
} g_log;

/* Counts fault notes separately from the log, so a fault whose line was dropped still counts and
   socmodel_log_clear leaves the number alone. */
static unsigned g_faults;

/* ---- peripherals ---- */

#define BASE_TCB 0xFFFA0000u
#define BASE_SPI0 0xFFFC8000u
#define BASE_SPI1 0xFFFCC000u
#define WINDOW 0x4000u
#define BASE_SYS 0xFFFFC000u
#define BASE_PIOA 0xFFFFF400u
#define BASE_PMC 0xFFFFFC00u

struct pio {
  uint32_t psr;  /* 1: the PIO drives the pin */
  uint32_t osr;  /* 1: output */
  uint32_t odsr; /* output levels */
  uint32_t absr; /* 1: peripheral B */
  uint32_t input; /* levels driven from outside */
  /* Level last logged for each pin, and which of those levels still count. A pin that stops being
     a PIO output loses its valid bit, so its level is logged afresh when it is driven again. */
  uint32_t logged, logged_valid;
  uint32_t imr;    /* input-change interrupts enabled */
  uint32_t isr;    /* input changes since ISR was last read */
  uint32_t levels; /* pin levels when last looked at */
};

/* Two parallel arrays, what was sent and what came back at the same byte position; both share n
   and room. */
struct xfer_buf {
  uint8_t* mosi;
  uint8_t* miso;
  size_t n, room;
};

struct spi {
  int bus;
  uint32_t base;
  unsigned pmc_id;
  int enabled;
  uint32_t mr, csr[4], imr;
  uint32_t rdr;
  int rdrf, ovres;
  /* shifter and holding register */
  int busy;
  /* The whole word as written to the transmit register: data in the low bits, chip select in bits
     16 to 19, last-transfer mark in bit 24. */
  uint32_t shift_word;
  unsigned shift_bits;
  uint64_t shift_end;
  int hold_full;
  uint32_t hold_word;
  uint32_t npcs; /* controller's chip-select outputs, 0xF idle */
  /* Release the chip select once the word in the shifter is done. */
  int last_pending;
  /* While set, socmodel_advance never completes the word in the shifter. */
  int stalled;
  /* transmit DMA */
  uint32_t tpr, tcr, tnpr, tncr;
  int txen;
  /* decoded selection */
  int selected;
  /* Selection as sampled when it began. These values describe the transaction to its end, even if
     the address or direction lines move meanwhile. */
  uint32_t sel_code, sel_address;
  int sel_read;
  uint32_t sel_csr;
  uint64_t sel_start;
  /* cur collects bytes shifted while a chip is selected, idle those shifted with no chip selected;
     spi_end_transaction decides which of the two it reports. */
  struct xfer_buf cur, idle;
  uint8_t miso_pattern[64];
  size_t miso_n;
};

struct tc_chan {
  uint32_t cmr, ra, rb, rc, imr, sr;
  int clken, running;
  uint64_t start;   /* time the counter was last 0 */
  uint64_t next_rc; /* next RC compare, 0 none */
};

static struct {
  uint64_t now;
  struct pio pio[3];
  uint32_t pmc_pcsr;
  struct spi spi[2];
  struct tc_chan tc[3];
  uint32_t tc_bmr;
  /* Address, value and run length of identical status reads, kept for poll_check. */
  uint32_t last_read_addr, last_read_value, same_reads;
  uint32_t poll_budget;
} g;

static soc_irq_hook g_irq_hook;
static void* g_irq_ctx;
static soc_dma_read_hook g_dma_hook;
static void* g_dma_ctx;
static soc_spi_miso_hook g_miso_hook;
static soc_spi_xfer_hook g_xfer_hook;
static void* g_spi_ctx;
/* Interrupt lines as irq_check last saw them, the reference for finding rising edges. */
static uint32_t g_raised;

static void log_line(unsigned category, const char* fmt, va_list ap) {
  char line[512];
  int n = vsnprintf(line, sizeof line, fmt, ap);
  if (n < 0) return;
  /* vsnprintf returns the length it wanted, so a longer line is cut to the 511 characters that
     line really holds. */
  size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
  if (g_log.used + len > LOG_TEXT_MAX) {
    g_log.dropped++;
    return;
  }
  if (g_log.count == g_log.capacity) {
    size_t cap = g_log.capacity ? g_log.capacity * 2 : 1024;
    struct entry* e = realloc(g_log.entries, cap * sizeof *e);
    if (!e) abort();
    g_log.entries = e;
    g_log.capacity = cap;
  }
  /* Doubling keeps appends cheap; the loop also covers a line that needs more than one doubling. */
  if (g_log.used + len > g_log.room) {
    size_t room = g_log.room ? g_log.room * 2 : 65536;
    while (room < g_log.used + len) room *= 2;
    char* t = realloc(g_log.text, room);
    if (!t) abort();
    g_log.text = t;
    g_log.room = room;
  }
  memcpy(g_log.text + g_log.used, line, len);
  g_log.entries[g_log.count++] = (struct entry){g.now, category, g_log.used, len};
  g_log.used += len;
}

static void note(unsigned category, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void note(unsigned category, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_line(category, fmt, ap);
  va_end(ap);
  if (category == SOC_EV_FAULT) g_faults++;
}

void socmodel_note(unsigned category, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_line(category, fmt, ap);
  va_end(ap);
  if (category == SOC_EV_FAULT) g_faults++;
}

/* Works like snprintf: returns the full length without the terminator, whatever fits, so a first
   call with a null buf gives the size to allocate (plus 1). With size 4 and 10 characters to
   write, buf gets 3 characters and the terminator, and 10 is returned. */
size_t socmodel_log_format(unsigned mask, int with_time, char* buf, size_t size) {
  size_t need = 0;
  for (size_t i = 0; i < g_log.count; i++) {
    const struct entry* e = &g_log.entries[i];
    if (!(e->category & mask)) continue;
    char prefix[32] = "";
    if (with_time) snprintf(prefix, sizeof prefix, "%llu ", (unsigned long long)e->t);
    size_t p = strlen(prefix);
    const char* parts[3] = {prefix, g_log.text + e->offset, "\n"};
    size_t lens[3] = {p, e->length, 1};
    /* kernel log lines carry their own line feed */
    if (e->length && g_log.text[e->offset + e->length - 1] == '\n') lens[2] = 0;
    for (int k = 0; k < 3; k++) {
      for (size_t j = 0; j < lens[k]; j++, need++)
        if (buf && need + 1 < size) buf[need] = parts[k][j];
    }
  }
  if (buf && size) buf[need < size ? need : size - 1] = '\0';
  return need;
}

/* Keeps the allocated memory for reuse; only the counts go back to 0. */
void socmodel_log_clear(void) {
  g_log.count = 0;
  g_log.used = 0;
  g_log.dropped = 0;
}

size_t socmodel_log_count(unsigned mask) {
  size_t n = 0;
  for (size_t i = 0; i < g_log.count; i++) n += (g_log.entries[i].category & mask) != 0;
  return n;
}

unsigned socmodel_faults(void) { return g_faults; }

/* ---- pins ---- */

static int pin_level(int port, int pin);

/* Reads the select code from the pins rather than from npcs, so a chip select that software drives
   through the PIO selects a chip just as the controller does. */
static uint32_t spi1_code_from_pins(void) {
  return (uint32_t)pin_level(SOC_PIOB, 3) | (uint32_t)pin_level(SOC_PIOC, 5) << 1 |
         (uint32_t)pin_level(SOC_PIOC, 4) << 2 | (uint32_t)pin_level(SOC_PIOC, 3) << 3;
}

/* Level a peripheral function drives on a pin; -1 when none does. */
static int peripheral_level(int port, int pin, int functionB) {
  const struct spi* s1 = &g.spi[1];
  const struct spi* s0 = &g.spi[0];
  /* Only chip-select outputs are modelled as peripheral outputs. Each needs its own function, A or
     B, chosen on the pin; with the other function the pin shows its outside level. */
  if (port == SOC_PIOB && pin == 3 && !functionB) return (int)(s1->npcs & 1);
  if (port == SOC_PIOC && pin == 5 && functionB) return (int)(s1->npcs >> 1 & 1);
  if (port == SOC_PIOC && pin == 4 && functionB) return (int)(s1->npcs >> 2 & 1);
  if (port == SOC_PIOC && pin == 3 && functionB) return (int)(s1->npcs >> 3 & 1);
  if (port == SOC_PIOA && pin == 3 && !functionB) return (int)(s0->npcs & 1);
  return -1;
}

static int pin_level(int port, int pin) {
  const struct pio* p = &g.pio[port];
  uint32_t m = 1u << pin;
  /* A pin owned by the PIO shows the output register when it is an output and the outside level
     when it is an input. The peripheral is asked only when the PIO has let go of the pin. */
  if (p->psr & m) return (p->osr & m) ? (p->odsr & m) != 0 : (p->input & m) != 0;
  int l = peripheral_level(port, pin, (p->absr & m) != 0);
  return l < 0 ? (p->input & m) != 0 : l;
}

int socmodel_pin_level(int port, int pin) { return pin_level(port, pin); }

static const char kPortName[3] = {'A', 'B', 'C'};

static void spi_select_update(struct spi* s);

/* Input-change detection: every pin, whoever drives it. */
static uint32_t port_levels(int port) {
  uint32_t v = 0;
  for (int pin = 0; pin < 32; pin++) v |= (uint32_t)pin_level(port, pin) << pin;
  return v;
}

static void pio_detect_changes(void) {
  for (int port = 0; port < 3; port++) {
    uint32_t now = port_levels(port);
    /* Changes pile up until the status register is read. Levels going from 0110 to 0011 set bits
       0101. */
    g.pio[port].isr |= now ^ g.pio[port].levels;
    g.pio[port].levels = now;
  }
}

static soc_pin_hook g_pin_hook;
static void* g_pin_ctx;
void socmodel_set_pin_hook(soc_pin_hook fn, void* ctx) {
  g_pin_hook = fn;
  g_pin_ctx = ctx;
}

/* Logs level changes of PIO-driven outputs, then lets SPI decoding see the
 * lines. */
static void pins_changed(void) {
  for (int port = 0; port < 3; port++) {
    struct pio* p = &g.pio[port];
    uint32_t driven = p->psr & p->osr;
    /* Must come before the comparison below, or a pin released and driven again at its old level
       would go unlogged. */
    p->logged_valid &= driven;
    for (int pin = 0; pin < 32; pin++) {
      uint32_t m = 1u << pin;
      if (!(driven & m)) continue;
      uint32_t level = (p->odsr & m) ? m : 0;
      if ((p->logged_valid & m) && (p->logged & m) == level) continue;
      note(SOC_EV_PIN, "P%c%d %d", kPortName[port], pin, level ? 1 : 0);
      /* Stored before the hook runs, so a hook that comes back here through socmodel_set_input
         does not report the same change twice. */
      p->logged = (p->logged & ~m) | level;
      p->logged_valid |= m;
      if (g_pin_hook) g_pin_hook(g_pin_ctx, port, pin, level ? 1 : 0);
    }
  }
  /* Both buses are looked at after any pin change, because their selects and address lines are
     read from pins whoever drives them. */
  spi_select_update(&g.spi[0]);
  spi_select_update(&g.spi[1]);
  pio_detect_changes();
  soc_gpib_pins_changed();
}

/* Sets the level driven from outside. It is remembered even while the chip itself drives the pin,
   and shows once the pin is an input again. Ports and pins out of range are ignored. */
void socmodel_set_input(int port, int pin, int level) {
  if (port < 0 || port > 2 || pin < 0 || pin > 31) return;
  if (level) g.pio[port].input |= 1u << pin;
  else g.pio[port].input &= ~(1u << pin);
  pins_changed();
}

/* ---- SPI ---- */

static void buf_push(struct xfer_buf* b, uint8_t mosi, uint8_t miso) {
  if (b->n == b->room) {
    size_t room = b->room ? b->room * 2 : 256;
    uint8_t* a = realloc(b->mosi, room);
    if (!a) abort();
    b->mosi = a;
    a = realloc(b->miso, room);
    if (!a) abort();
    b->miso = a;
    /* Updated only after both arrays have grown, since the one value stands for both. */
    b->room = room;
  }
  b->mosi[b->n] = mosi;
  b->miso[b->n] = miso;
  b->n++;
}

static void format_bytes(char* out, size_t size, const uint8_t* bytes, size_t n) {
  size_t used = 0;
  out[0] = '\0';
  /* Each byte takes three characters, and the margin of 4 leaves room for the terminator too. */
  for (size_t i = 0; i < n && used + 4 < size; i++) {
    used += (size_t)snprintf(out + used, size - used, " %02x", bytes[i]);
    /* Dumps of up to 48 bytes are shown whole; longer ones stop after 41 bytes and give the total
       instead. */
    if (i == 40 && n > 48) {
      snprintf(out + used, size - used, " ... (%zu bytes)", n);
      return;
    }
  }
}

static void spi_end_transaction(struct spi* s) {
  if (!s->selected) return;
  /* Cleared before anything is reported, so a hook that causes another pin change does not end the
     same transaction again. */
  s->selected = 0;
  /* A code that lasts no time while the lines change one by one: the
   * decoder's output glitches, no chip sees a frame. */
  if (g.now == s->sel_start && s->cur.n == 0) return;
  struct soc_spi_xfer x = {s->bus, s->sel_address, SOC_SPI_SEND, s->cur.n, s->cur.mosi, s->cur.miso,
                           s->sel_start, g.now};
  /* Bytes went out with no chip selected and the select then pulsed without data: the bytes were
     shifted first and latched by the pulse, so they are reported as a load. */
  if (s->cur.n == 0 && s->idle.n > 0) {
    x.kind = SOC_SPI_LOAD;
    x.n = s->idle.n;
    x.mosi = s->idle.mosi;
    x.miso = s->idle.miso;
  } else if (s->sel_read) {
    x.kind = SOC_SPI_RECV;
  }
  char bytes[200];
  format_bytes(bytes, sizeof bytes, x.kind == SOC_SPI_RECV ? x.miso : x.mosi, x.n);
  const char* kind = x.kind == SOC_SPI_LOAD ? "load" : x.kind == SOC_SPI_RECV ? "recv" : "send";
  /* Bit 0 of the chip-select register is the clock polarity, bit 1 the phase. Only settings other
     than polarity 1 and phase 0 are printed, which keeps the usual lines short. */
  note(SOC_EV_SPI, "spi%d 0x%02x %s%s%s%s", s->bus, (unsigned)x.address, kind, bytes,
       (s->sel_csr & 1) ? "" : " cpol=0", (s->sel_csr & 2) ? " ncpha=1" : "");
  /* The byte pointers in x lead into the buffers emptied just below, so the hook must copy what it
     wants to keep. */
  if (g_xfer_hook) g_xfer_hook(g_spi_ctx, &x);
  s->cur.n = 0;
  s->idle.n = 0;
}

static uint32_t spi_effective_code(const struct spi* s) {
  if (s->bus == 1) return spi1_code_from_pins();
  /* Bus 0 has one select line, PA3, active low. It is put in the form of a four-bit code so that
     0xF means no chip on both buses. */
  return pin_level(SOC_PIOA, 3) ? 0xFu : 0xEu;
}

/* Brings the transaction state in line with the select pins. A change straight from one code to
   another ends the first transaction and starts the next at the same time; an unchanged code does
   nothing, so calls may be repeated freely. */
static void spi_select_update(struct spi* s) {
  uint32_t code = spi_effective_code(s);
  int want = code != 0xF;
  if (s->selected && (!want || code != s->sel_code)) spi_end_transaction(s);
  if (want && !s->selected) {
    s->selected = 1;
    s->sel_code = code;
    s->sel_start = g.now;
    /* With decoded selects each chip-select register serves four codes, picked by the upper two
       bits: code 0x9 uses register 2. */
    s->sel_csr = s->csr[s->bus == 1 ? (code >> 2) & 3 : 0];
    if (s->bus == 1) {
      uint32_t lines = (uint32_t)pin_level(SOC_PIOB, 23) | (uint32_t)pin_level(SOC_PIOB, 24) << 1 |
                       (uint32_t)pin_level(SOC_PIOB, 26) << 2 | (uint32_t)pin_level(SOC_PIOB, 27) << 3;
      s->sel_address = lines << 4 | code;
      s->sel_read = pin_level(SOC_PIOB, 4) == 0;
    } else {
      s->sel_address = 0;
      s->sel_read = 1;
    }
    s->cur.n = 0;
  }
}

/* Finds the chip-select register for a select value. In decoded mode it is the upper two bits,
   otherwise the lowest line that is low: 0110 gives register 1 decoded and register 0 undecoded.
   With no line low, undecoded mode falls back to 0. */
static unsigned csr_index(const struct spi* s, uint32_t pcs) {
  if (s->mr & (1u << 2)) return (pcs >> 2) & 3; /* decoded */
  for (unsigned i = 0; i < 4; i++)
    if (!(pcs & (1u << i))) return i;
  return 0;
}

static void spi_set_npcs(struct spi* s, uint32_t npcs) {
  if (s->npcs == npcs) return;
  s->npcs = npcs;
  pins_changed();
}

static void spi_pdc_feed(struct spi* s);

static void spi_load(struct spi* s, uint32_t word) {
  /* In variable mode (bit 1 of the mode register) each word names its own chip; otherwise the mode
     register's select field holds for all words. */
  uint32_t pcs = (s->mr & (1u << 1)) ? (word >> 16) & 0xF : (s->mr >> 16) & 0xF;
  /* The select goes out before the word is timed, so the transaction has begun by the time its
     first byte is stored. */
  spi_set_npcs(s, pcs);
  uint32_t csr = s->csr[csr_index(s, pcs)];
  /* The field counts up from 8 bits: 0 means 8 and 8 means 16. Larger values are held at 16, as
     the shifter handles two bytes at most. */
  unsigned bits = 8 + ((csr >> 4) & 0xF);
  if (bits > 16) bits = 16;
  unsigned scbr = (csr >> 8) & 0xFF;
  if (scbr == 0) {
    note(SOC_EV_FAULT, "fault: spi%d shifts with serial clock divider 0", s->bus);
    /* Goes on with divider 1 after the fault, so the word still takes time and completes. */
    scbr = 1;
  }
  uint64_t clocks = (uint64_t)bits * scbr;
  s->busy = 1;
  s->shift_word = word;
  s->shift_bits = bits;
  /* Rounded up to whole nanoseconds so that a word never ends early. At most 16 x 255 clocks go
     into the product, which fits 64 bits easily. */
  s->shift_end = g.now + (clocks * 1000000000u + SOC_MCK_HZ - 1) / SOC_MCK_HZ;
  s->last_pending = (word & (1u << 24)) != 0;
}

/* The byte a chip answers with, index counting from the start of its selection. The hook comes
   before the fixed pattern, which repeats: with 3 bytes set, index 4 gives byte 1. With neither,
   the answer is 0; with no chip selected the line reads as ones. */
static uint8_t miso_byte(struct spi* s, uint32_t index) {
  if (!s->selected) return 0xFF;
  if (g_miso_hook) return g_miso_hook(g_spi_ctx, s->bus, s->sel_address, index);
  if (s->miso_n) return s->miso_pattern[index % s->miso_n];
  return 0;
}

/* Completes the word in the shifter: stores its bytes, fills the receive register, then starts the
   held word or lets go of the chip select and asks the DMA for more. */
static void spi_shift_done(struct spi* s) {
  s->busy = 0;
  unsigned nbytes = s->shift_bits > 8 ? 2 : 1;
  uint32_t data = s->shift_word & ((1u << s->shift_bits) - 1);
  uint32_t in = 0;
  for (unsigned k = 0; k < nbytes; k++) {
    /* Bytes go out most significant first: a 12-bit word 0xABC is stored as 0a bc. */
    uint8_t out = (uint8_t)(data >> (8 * (nbytes - 1 - k)));
    if (s->selected) {
      uint8_t m = miso_byte(s, (uint32_t)s->cur.n);
      buf_push(&s->cur, out, m);
      in = in << 8 | m;
    } else {
      buf_push(&s->idle, out, 0xFF);
      in = in << 8 | 0xFF;
      note(SOC_EV_SPI, "spi%d idle %02x", s->bus, out);
    }
  }
  /* The previous word was not read in time. It is overwritten by the new one and the overrun flag
     stays until status is read. */
  if (s->rdrf) s->ovres = 1;
  s->rdr = in;
  s->rdrf = 1;
  uint32_t csr = s->csr[csr_index(s, s->npcs)];
  if (s->hold_full) {
    s->hold_full = 0;
    /* Releasing the select between the two words ends the transaction, so the held word opens a
       new one even when it goes to the same chip. */
    if (s->last_pending) spi_set_npcs(s, 0xF);
    spi_load(s, s->hold_word);
    return;
  }
  /* With nothing held, the select stays active only if bit 3 of the chip-select register asks for
     it and the word was not marked as the last. */
  if (s->last_pending || !(csr & (1u << 3))) spi_set_npcs(s, 0xF);
  spi_pdc_feed(s);
}

/* A word goes straight to an idle shifter, otherwise into the holding register. Words written
   while the controller is disabled are lost without a fault. */
static void spi_write_tdr(struct spi* s, uint32_t word) {
  if (!s->enabled) return;
  if (s->hold_full) note(SOC_EV_FAULT, "fault: spi%d transmit data overwritten", s->bus);
  if (!s->busy) spi_load(s, word);
  else {
    s->hold_full = 1;
    s->hold_word = word;
  }
}

/* Moves words from DMA memory until the holding register is full or both buffers are used up. An
   idle controller takes two words in one call, one to the shifter and one to hold. */
static void spi_pdc_feed(struct spi* s) {
  while (s->txen && s->enabled && !s->hold_full && (s->tcr > 0 || s->tncr > 0)) {
    if (s->tcr == 0) {
      s->tpr = s->tnpr;
      s->tcr = s->tncr;
      s->tncr = 0;
      continue;
    }
    uint8_t b[4];
    if (!g_dma_hook || g_dma_hook(g_dma_ctx, s->tpr, b, 4) != 0) {
      /* A failed read switches the transmitter off, otherwise every later call would run into the
         same address again. */
      note(SOC_EV_FAULT, "fault: spi%d DMA reads 0x%08x, not DMA memory", s->bus, (unsigned)s->tpr);
      s->txen = 0;
      return;
    }
    /* Each transfer count stands for a 32-bit little-endian memory word, which carries chip select
       and last-transfer mark along with the data. */
    uint32_t word = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    s->tpr += 4;
    s->tcr--;
    /* The next buffer moves up as soon as the current one runs out, so software sees tncr at 0 and
       can queue another without a gap. */
    if (s->tcr == 0 && s->tncr > 0) {
      s->tpr = s->tnpr;
      s->tcr = s->tncr;
      s->tncr = 0;
    }
    spi_write_tdr(s, word);
  }
}

/* Derives the status bits from the state and changes nothing, so the interrupt check can use it
   too; clearing on read is left to socmodel_read32. */
static uint32_t spi_status(const struct spi* s) {
  uint32_t sr = 0;
  if (s->rdrf) sr |= 1u << 0;
  if (!s->hold_full && s->enabled) sr |= 1u << 1;
  if (s->ovres) sr |= 1u << 3;
  if (s->tcr == 0) sr |= 1u << 5;
  if (s->tcr == 0 && s->tncr == 0) sr |= 1u << 7;
  if (!s->hold_full && !s->busy && s->enabled) sr |= 1u << 9;
  if (s->enabled) sr |= 1u << 16;
  return sr;
}

/* Returns the controller to its power-on state but keeps its identity, the answer pattern and the
   stall, which belong to the simulation and not to the chip. Bytes of an open transaction are
   dropped unreported. */
static void spi_reset(struct spi* s) {
  free(s->cur.mosi);
  free(s->cur.miso);
  free(s->idle.mosi);
  free(s->idle.miso);
  int bus = s->bus;
  uint32_t base = s->base;
  unsigned id = s->pmc_id;
  uint8_t pattern[64];
  size_t pn = s->miso_n;
  int stalled = s->stalled;
  memcpy(pattern, s->miso_pattern, sizeof pattern);
  memset(s, 0, sizeof *s);
  s->bus = bus;
  s->base = base;
  s->pmc_id = id;
  s->npcs = 0xF;
  s->miso_n = pn;
  s->stalled = stalled;
  memcpy(s->miso_pattern, pattern, sizeof pattern);
}

void socmodel_spi_set_hooks(soc_spi_miso_hook miso, soc_spi_xfer_hook xfer, void* ctx) {
  g_miso_hook = miso;
  g_xfer_hook = xfer;
  g_spi_ctx = ctx;
}

void socmodel_spi_set_miso(int bus, const uint8_t* bytes, size_t n) {
  if (bus < 0 || bus > 1) return;
  struct spi* s = &g.spi[bus];
  /* Cut to the 64 bytes the pattern can hold; a length of 0 takes the pattern away. */
  s->miso_n = n < sizeof s->miso_pattern ? n : sizeof s->miso_pattern;
  if (s->miso_n) memcpy(s->miso_pattern, bytes, s->miso_n);
}

/* Holds back the end of the current word. After release an overdue word completes at the next
   socmodel_advance, at the time then reached and not at its old end time. */
void socmodel_spi_stall(int bus, int stalled) {
  if (bus >= 0 && bus <= 1) g.spi[bus].stalled = stalled;
}

/* ---- timer counters ---- */

static uint64_t tc_tick_ps(const struct tc_chan* c) {
  static const uint32_t div[5] = {2, 8, 32, 128, 0};
  unsigned sel = c->cmr & 7;
  if (sel > 4) return 0; /* external clocks: none modelled */
  if (sel == 4) return 1000000000000ull / 32768u;
  return (uint64_t)div[sel] * 1000000000000ull / SOC_MCK_HZ;
}

static void tc_schedule(int n) {
  struct tc_chan* c = &g.tc[n];
  c->next_rc = 0;
  if (!c->running) return;
  uint64_t tick = tc_tick_ps(c);
  if (!tick) return;
  /* With RC 0 each compare would fall on the moment of the last one and socmodel_advance would
     never get past it, so no compare is scheduled. */
  if (c->rc == 0) {
    note(SOC_EV_FAULT, "fault: TC%d counts to RC 0", n);
    return;
  }
  /* Counted from the last restart, not from now, so changing RC or the clock in mid-run keeps the
     elapsed time. Rounded up: 3 ticks of 30517578 ps give 91553 ns. */
  c->next_rc = c->start + (c->rc * tick + 999) / 1000;
}

static uint32_t tc_counter(const struct tc_chan* c) {
  uint64_t tick = tc_tick_ps(c);
  if (!c->running || !tick) return 0;
  /* Needs no wrap at RC, since start moves on at each compare. One millisecond at 30517578 ps a
     tick reads 32. */
  return (uint32_t)(((g.now - c->start) * 1000) / tick) & 0xFFFF;
}

/* ---- interrupts ---- */

uint32_t socmodel_irq_lines(void) {
  uint32_t lines = 0;
  for (int b = 0; b < 2; b++)
    if (spi_status(&g.spi[b]) & g.spi[b].imr) lines |= 1u << g.spi[b].pmc_id;
  for (int n = 0; n < 3; n++)
    if (g.tc[n].sr & g.tc[n].imr) lines |= 1u << (SOC_IRQ_TC0 + n);
  if (soc_ssc_irq()) lines |= 1u << SOC_IRQ_SSC;
  for (int port = 0; port < 3; port++)
    if (g.pio[port].isr & g.pio[port].imr) lines |= 1u << (SOC_IRQ_PIOA + (unsigned)port);
  return lines;
}

static void irq_check(void) {
  uint32_t lines = socmodel_irq_lines();
  uint32_t rising = lines & ~g_raised;
  /* Stored before the hooks run, so a hook that accesses registers and lands here again does not
     get the same edge twice. A line that stays high is not reported again until a check has seen
     it low. */
  g_raised = lines;
  if (!g_irq_hook) return;
  for (unsigned l = 0; l < 32; l++)
    if (rising & (1u << l)) g_irq_hook(g_irq_ctx, l);
}
void soc_irq_check(void) { irq_check(); }

/* ---- time ---- */

void socmodel_advance(uint64_t ns) {
  uint64_t target = g.now + ns;
  for (;;) {
    uint64_t next = UINT64_MAX;
    int what = -1;
    for (int b = 0; b < 2; b++)
      if (g.spi[b].busy && !g.spi[b].stalled && g.spi[b].shift_end < next) {
        next = g.spi[b].shift_end;
        what = b;
      }
    for (int n = 0; n < 3; n++)
      if (g.tc[n].next_rc && g.tc[n].next_rc < next) {
        next = g.tc[n].next_rc;
        what = 2 + n;
      }
    uint64_t ssc = soc_ssc_next_event();
    if (ssc < next) {
      next = ssc;
      what = 5;
    }
    if (what < 0 || next > target) break;
    /* An event may be overdue, for example after a stall or a lowered RC; it then runs now, as
       time never goes back. */
    if (next > g.now) g.now = next;
    if (what == 5) {
      soc_ssc_run_to(g.now);
    } else if (what < 2) {
      spi_shift_done(&g.spi[what]);
    } else {
      struct tc_chan* c = &g.tc[what - 2];
      c->sr |= 1u << 4; /* CPCS */
      /* Restarts from the compare's exact time, not from now, so a late event does not shift the
         following periods. */
      c->start = c->next_rc;
      tc_schedule(what - 2);
    }
    /* Checked after each event, so the hook sees the time at which its interrupt arose. */
    irq_check();
  }
  /* A hook may have read registers and so moved time past the target already. */
  if (g.now < target) g.now = target;
}

uint64_t socmodel_now(void) { return g.now; }

/* ---- register map ---- */

static const char* spi_reg_name(uint32_t off, char* buf, size_t n, int bus) {
  static const char* names[] = {"CR", "MR", "RDR", "TDR", "SR", "IER", "IDR", "IMR"};
  static const char* pdc[] = {"RPR", "RCR", "TPR", "TCR", "RNPR", "RNCR", "TNPR", "TNCR", "PTCR", "PTSR"};
  if (off < 0x20) snprintf(buf, n, "SPI%d_%s", bus, names[off / 4]);
  else if (off >= 0x30 && off < 0x40) snprintf(buf, n, "SPI%d_CSR%u", bus, (unsigned)(off - 0x30) / 4);
  else if (off >= 0x100 && off <= 0x124) snprintf(buf, n, "SPI%d_%s", bus, pdc[(off - 0x100) / 4]);
  else snprintf(buf, n, "SPI%d_0x%03x", bus, (unsigned)off);
  return buf;
}

static const char* pio_reg_name(uint32_t off) {
  switch (off) {
    case 0x00: return "PER";
    case 0x04: return "PDR";
    case 0x10: return "OER";
    case 0x14: return "ODR";
    case 0x30: return "SODR";
    case 0x34: return "CODR";
    case 0x38: return "ODSR";
    case 0x40: return "IER";
    case 0x44: return "IDR";
    case 0x60: return "PUDR";
    case 0x64: return "PUER";
    case 0x70: return "ASR";
    case 0x74: return "BSR";
    default: return "?";
  }
}

static int in_window(uint32_t phys, uint32_t size, uint32_t base, uint32_t len) {
  /* Compares distances from the base instead of end addresses, because the system window ends at
     the top of the address space, where base + len wraps to 0 in 32 bits. */
  return phys >= base && phys - base < len && size <= len - (phys - base);
}

int socmodel_has_window(uint32_t phys, uint32_t size) {
  return in_window(phys, size, BASE_TCB, WINDOW) || in_window(phys, size, BASE_SPI0, WINDOW) ||
         in_window(phys, size, BASE_SPI1, WINDOW) || in_window(phys, size, BASE_SYS, WINDOW) ||
         in_window(phys, size, SOC_BASE_SSC, WINDOW) ||
         in_window(phys, size, SOC_GPIB_PHYS, SOC_GPIB_SIZE);
}

/* Tells whether a peripheral's clock is enabled and logs a fault if not; the register writes here
   are then dropped. */
static int clock_on(unsigned id, const char* who) {
  if (g.pmc_pcsr & (1u << id)) return 1;
  note(SOC_EV_FAULT, "fault: %s accessed with its peripheral clock off", who);
  return 0;
}
int soc_clock_on(unsigned id, const char* who) { return clock_on(id, who); }

/* Keeps a wait loop from hanging the simulation. With a budget of 3, the third identical read logs
   one fault and returns the awaited bits set, as do further ones until the value or address
   changes or a register is written. */
static uint32_t poll_check(uint32_t phys, uint32_t value, uint32_t awaited) {
  if (phys == g.last_read_addr && value == g.last_read_value) {
    if (++g.same_reads == g.poll_budget) note(SOC_EV_FAULT, "fault: status at 0x%08x polled %u times unchanged (0x%08x)",
                                              (unsigned)phys, (unsigned)g.poll_budget, (unsigned)value);
  } else {
    g.last_read_addr = phys;
    g.last_read_value = value;
    g.same_reads = 1;
  }
  return g.same_reads >= g.poll_budget ? value | awaited : value;
}

uint32_t socmodel_read32(uint32_t phys) {
  /* Time moves before the register is looked at, so a loop that only polls still sees the hardware
     make progress. */
  socmodel_advance(SOC_ACCESS_NS);
  uint32_t v = 0;
  if (phys >= BASE_PIOA && phys < BASE_PIOA + 0x600) {
    int port = (int)((phys - BASE_PIOA) / 0x200);
    struct pio* p = &g.pio[port];
    switch (phys & 0x1FF) {
      case 0x08: v = p->psr; break;
      case 0x18: v = p->osr; break;
      case 0x38: v = p->odsr; break;
      case 0x3C: v = port_levels(port); break;
      case 0x48: v = p->imr; break;
      case 0x4C:
        v = p->isr;
        p->isr = 0;
        break;
      case 0x78: v = p->absr; break;
      default: break;
    }
    return v;
  }
  if (phys == BASE_PMC + 0x18) return g.pmc_pcsr;
  if (phys >= SOC_SMC_BASE && phys < SOC_SMC_BASE + SOC_SMC_SIZE) return soc_smc_read(phys - SOC_SMC_BASE);
  for (int b = 0; b < 2; b++) {
    struct spi* s = &g.spi[b];
    if (phys >= s->base && phys < s->base + WINDOW) {
      uint32_t off = phys - s->base;
      switch (off) {
        case 0x04: return s->mr;
        case 0x08:
          s->rdrf = 0;
          return s->rdr;
        case 0x10:
          v = spi_status(s);
          /* Cleared after the status was taken, so the read that clears the overrun still reports
             it. */
          s->ovres = 0;
          return poll_check(phys, v, (1u << 1) | (1u << 9));
        case 0x1C: return s->imr;
        case 0x108: return s->tpr;
        case 0x10C: return s->tcr;
        case 0x118: return s->tnpr;
        case 0x11C: return s->tncr;
        case 0x124: return s->txen ? 1u << 8 : 0;
        default:
          if (off >= 0x30 && off < 0x40) return s->csr[(off - 0x30) / 4];
          return 0;
      }
    }
  }
  if (phys >= BASE_TCB && phys < BASE_TCB + 0xC0) {
    struct tc_chan* c = &g.tc[(phys - BASE_TCB) / 0x40];
    switch ((phys - BASE_TCB) % 0x40) {
      case 0x04: return c->cmr;
      case 0x10: return tc_counter(c);
      case 0x14: return c->ra;
      case 0x18: return c->rb;
      case 0x1C: return c->rc;
      case 0x20:
        v = c->sr | (c->clken ? 1u << 16 : 0);
        c->sr = 0;
        /* Reading cleared the flags, so the line is checked at once; the next compare then counts
           as a new rising edge. */
        irq_check();
        return v;
      case 0x2C: return c->imr;
      default: return 0;
    }
  }
  if (phys == BASE_TCB + 0xC4) return g.tc_bmr;
  if (phys >= SOC_BASE_SSC && phys < SOC_BASE_SSC + WINDOW) return soc_ssc_read(phys - SOC_BASE_SSC);
  /* Inside a known window, a register without a model reads as 0 and raises no fault. */
  if (!socmodel_has_window(phys, 4)) note(SOC_EV_FAULT, "fault: read of unmodelled address 0x%08x", (unsigned)phys);
  return 0;
}

static void pio_write(int port, uint32_t off, uint32_t v) {
  struct pio* p = &g.pio[port];
  /* Logged before it takes effect, so the log shows the write ahead of the pin changes it causes. */
  note(SOC_EV_REG, "w PIO%c_%s 0x%08x", kPortName[port], pio_reg_name(off), (unsigned)v);
  switch (off) {
    case 0x00: p->psr |= v; break;
    case 0x04: p->psr &= ~v; break;
    case 0x10: p->osr |= v; break;
    case 0x14: p->osr &= ~v; break;
    case 0x30: p->odsr |= v; break;
    case 0x34: p->odsr &= ~v; break;
    case 0x40: p->imr |= v; break;
    case 0x44: p->imr &= ~v; break;
    case 0x70: p->absr &= ~v; break;
    case 0x74: p->absr |= v; break;
    default: break;
  }
  pins_changed();
}

static void spi_write(struct spi* s, uint32_t off, uint32_t v) {
  char name[32];
  note(SOC_EV_REG, "w %s 0x%08x", spi_reg_name(off, name, sizeof name, s->bus), (unsigned)v);
  if (!clock_on(s->pmc_id, s->bus ? "SPI1" : "SPI0")) return;
  switch (off) {
    case 0x00:
      if (v & (1u << 7)) {
        /* Reset comes before the enable bits, so one write of 0x81 resets the controller and
           leaves it enabled. If both enable and disable are set, disable wins. */
        spi_reset(s);
        /* The reset puts the select lines back to idle without telling anyone, so the pins are
           looked at again here. */
        pins_changed();
      }
      if (v & 1u) s->enabled = 1;
      if (v & 2u) s->enabled = 0;
      if (v & (1u << 24)) {
        /* A word still in the shifter keeps its chip select to the end; only an idle controller
           lets go at once. */
        if (s->busy) s->last_pending = 1;
        else spi_set_npcs(s, 0xF);
      }
      break;
    case 0x04: s->mr = v; break;
    case 0x0C: spi_write_tdr(s, v); break;
    case 0x14: s->imr |= v; break;
    case 0x18: s->imr &= ~v; break;
    case 0x108: s->tpr = v; break;
    /* Writing a count can start the transfer by itself if the transmitter is already on, so the
       pointer must be written first. */
    case 0x10C: s->tcr = v & 0xFFFF; spi_pdc_feed(s); break;
    case 0x118: s->tnpr = v; break;
    case 0x11C: s->tncr = v & 0xFFFF; spi_pdc_feed(s); break;
    case 0x120:
      if (v & (1u << 9)) s->txen = 0;
      else if (v & (1u << 8)) s->txen = 1;
      spi_pdc_feed(s);
      break;
    default:
      if (off >= 0x30 && off < 0x40) s->csr[(off - 0x30) / 4] = v;
      break;
  }
  irq_check();
}

static void tc_write(uint32_t off, uint32_t v) {
  /* Block-wide registers are handled before the channel number is worked out, which keeps it
     within 0 to 2 below. */
  if (off >= 0xC0) {
    note(SOC_EV_REG, "w TC_%s 0x%08x", off == 0xC0 ? "BCR" : "BMR", (unsigned)v);
    if (off == 0xC4) g.tc_bmr = v;
    return;
  }
  int n = (int)(off / 0x40);
  static const char* names[] = {"CCR", "CMR", "0x08", "0x0C", "CV", "RA", "RB", "RC", "SR", "IER", "IDR", "IMR"};
  uint32_t r = off % 0x40;
  note(SOC_EV_REG, "w TC%d_%s 0x%08x", n, r / 4 < 12 ? names[r / 4] : "?", (unsigned)v);
  if (!clock_on(SOC_IRQ_TC0 + (unsigned)n, n == 0 ? "TC0" : n == 1 ? "TC1" : "TC2")) return;
  struct tc_chan* c = &g.tc[n];
  switch (r) {
    case 0x00:
      if (v & 2u) {
        c->clken = 0;
        c->running = 0;
      } else if (v & 1u) {
        c->clken = 1;
      }
      /* A trigger counts only with the clock enabled: writing 5 enables and starts the channel,
         writing 1 alone leaves the counter at 0. */
      if ((v & 4u) && c->clken) {
        c->running = 1;
        c->start = g.now;
      }
      tc_schedule(n);
      break;
    case 0x04: c->cmr = v; tc_schedule(n); break;
    case 0x14: c->ra = v & 0xFFFF; break;
    case 0x18: c->rb = v & 0xFFFF; break;
    case 0x1C: c->rc = v & 0xFFFF; tc_schedule(n); break;
    case 0x24: c->imr |= v; break;
    case 0x28: c->imr &= ~v; break;
    default: break;
  }
  irq_check();
}

/* Writes are posted: they take no time of the processor's. */
void socmodel_write32(uint32_t phys, uint32_t v) {
  /* Any write may change what a status register shows, so the count of identical reads starts
     over. */
  g.last_read_addr = 0;
  if (phys >= BASE_PIOA && phys < BASE_PIOA + 0x600) {
    pio_write((int)((phys - BASE_PIOA) / 0x200), phys & 0x1FF, v);
    return;
  }
  if (phys >= BASE_PMC && phys < BASE_PMC + 0x100) {
    uint32_t off = phys - BASE_PMC;
    note(SOC_EV_REG, "w PMC_%s 0x%08x", off == 0x10 ? "PCER" : off == 0x14 ? "PCDR" : "?", (unsigned)v);
    /* The enable bits only decide whether register accesses are accepted through clock_on; a word
       being shifted or a timer already running goes on when its clock is turned off. */
    if (off == 0x10) g.pmc_pcsr |= v;
    if (off == 0x14) g.pmc_pcsr &= ~v;
    return;
  }
  if (phys >= SOC_SMC_BASE && phys < SOC_SMC_BASE + SOC_SMC_SIZE) {
    soc_smc_write(phys - SOC_SMC_BASE, v);
    return;
  }
  for (int b = 0; b < 2; b++)
    if (phys >= g.spi[b].base && phys < g.spi[b].base + WINDOW) {
      spi_write(&g.spi[b], phys - g.spi[b].base, v);
      return;
    }
  if (phys >= BASE_TCB && phys < BASE_TCB + WINDOW) {
    tc_write(phys - BASE_TCB, v);
    return;
  }
  if (phys >= SOC_BASE_SSC && phys < SOC_BASE_SSC + WINDOW) {
    soc_ssc_write(phys - SOC_BASE_SSC, v);
    return;
  }
  note(SOC_EV_FAULT, "fault: write 0x%08x to unmodelled address 0x%08x", (unsigned)v, (unsigned)phys);
}

void socmodel_set_irq_hook(soc_irq_hook fn, void* ctx) {
  g_irq_hook = fn;
  g_irq_ctx = ctx;
}

void socmodel_set_dma_reader(soc_dma_read_hook fn, void* ctx) {
  g_dma_hook = fn;
  g_dma_ctx = ctx;
}

/* 0 selects the default. socmodel_reset also goes back to the default, so set the budget after it. */
void socmodel_set_poll_budget(uint32_t reads) { g.poll_budget = reads ? reads : SOC_POLL_BUDGET; }

/* Puts the whole model back to time 0 with an empty log and no faults. Hooks set by the callers
   stay installed. */
void socmodel_reset(void) {
  for (int b = 0; b < 2; b++) {
    /* Stall and answer pattern survive spi_reset, so they are cleared here first. */
    g.spi[b].stalled = 0;
    g.spi[b].miso_n = 0;
    spi_reset(&g.spi[b]);
  }
  /* spi_reset has already freed the transfer buffers, so clearing g loses no memory. The copies
     carry the idle select state over the memset. */
  struct spi spi0 = g.spi[0], spi1 = g.spi[1];
  memset(&g, 0, sizeof g);
  g.spi[0] = spi0;
  g.spi[1] = spi1;
  g.spi[0].bus = 0;
  g.spi[0].base = BASE_SPI0;
  g.spi[0].pmc_id = SOC_IRQ_SPI0;
  g.spi[1].bus = 1;
  g.spi[1].base = BASE_SPI1;
  g.spi[1].pmc_id = SOC_IRQ_SPI1;
  for (int p = 0; p < 3; p++) {
    /* Every pin starts as a PIO input reading high, which also leaves all chip selects inactive. */
    g.pio[p].psr = 0xFFFFFFFFu;
    g.pio[p].input = 0xFFFFFFFFu;
  }
  g.poll_budget = SOC_POLL_BUDGET;
  soc_ssc_reset();
  g_raised = 0;
  g_faults = 0;
  socmodel_log_clear();
  /* Taken after the inputs are set, otherwise the first pin change would flag all pins as changed
     and could raise PIO interrupts. */
  for (int p = 0; p < 3; p++) g.pio[p].levels = port_levels(p);
  soc_smc_reset();
  soc_gpib_reset();
}
