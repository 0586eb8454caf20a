/* Register model of the AT91SAM9G20 peripherals that the kernel modules
 * drive: PIO A/B/C, PMC, SPI0 and SPI1 with their transmit DMA (PDC) and the
 * timer-counter block. Everything happens on one virtual clock (ns) and is
 * written into one ordered event log:
 *   REG  register writes ("w SPI1_CSR0 0x0000ff09"),
 *   PIN  level changes of pins the PIO drives as outputs ("PB25 1"),
 *   SPI  decoded transactions and bytes clocked with no chip selected
 *        ("spi1 0x35 send 34 12", "spi1 idle ff"),
 *   IRQ  interrupt deliveries (written by the kernel stand-in),
 *   LOG  kernel log lines (written by the kernel stand-in),
 *   FAULT misuse of the hardware (a stalled poll, a forbidden divider, an
 *        access with the peripheral's clock off): a test fails on any.
 *   GPIB what the GPIB controller does on the bus (socmodel_nat9914.h).
 * The static memory controller's chip-select registers are kept for the
 * NAT9914 on chip select 0; the PIO controllers detect input changes on
 * every pin (PIO_ISR, read-to-clear) and raise their interrupt line for the
 * pins enabled in PIO_IMR.
 * Single-threaded: the kernel stand-in serialises every call.
 *
 * SPI1 decodes its four chip-select lines (PB3, PC5, PC4, PC3 = code bits
 * 0-3, code 15 selects nothing) and the address lines PB23, PB24, PB26, PB27
 * (address bits 4-7): a transaction runs from a selection to the next change
 * of the code; its address is taken when it starts, its direction from PB4
 * (low: receive). A code that lasts no time (lines changing one after
 * another) is a glitch, not a transaction. A selection with no byte of its own after bytes clocked
 * with nothing selected is a load strobe ("spi1 0x35 load ..."). SPI0 has one
 * device, selected by NPCS0 (PA3). */
#ifndef PLATFORM_SOCMODEL_SOCMODEL_H
#define PLATFORM_SOCMODEL_SOCMODEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOC_MCK_HZ 132000000u /* master clock of the board */
#define SOC_ACCESS_NS 10u     /* one register read; writes are posted */
#define SOC_POLL_BUDGET 200000u

enum soc_category {
  SOC_EV_REG = 1,
  SOC_EV_PIN = 2,
  SOC_EV_SPI = 4,
  SOC_EV_IRQ = 8,
  SOC_EV_LOG = 16,
  SOC_EV_FAULT = 32,
  SOC_EV_SSC = 64, /* the SSC receiver (socmodel_ssc.h) */
  SOC_EV_GPIB = 128, /* what the GPIB controller does on the bus */
  SOC_EV_ALL = 255,
};

enum soc_port { SOC_PIOA = 0, SOC_PIOB = 1, SOC_PIOC = 2 };

/* Interrupt lines (AIC peripheral numbers). */
#define SOC_IRQ_PIOA 2u /* PIOA-PIOC: 2-4, input changes enabled in PIO_IMR */
#define SOC_IRQ_SPI0 12u
#define SOC_IRQ_SPI1 13u
#define SOC_IRQ_TC0 17u
#define SOC_IRQ_TC1 18u
#define SOC_IRQ_TC2 19u

/* Power-on state, empty log, clock 0. Hooks are kept. */
void socmodel_reset(void);

uint64_t socmodel_now(void);
/* Lets `ns` pass: shifts complete, DMA feeds, timers compare; raised
 * interrupt lines are reported to the interrupt hook as they rise. */
void socmodel_advance(uint64_t ns);

/* Whether [phys, phys + size) lies inside one modelled peripheral. */
int socmodel_has_window(uint32_t phys, uint32_t size);
/* One 32-bit register access (costs SOC_ACCESS_NS). Unmodelled addresses
 * read 0 and are faults. */
uint32_t socmodel_read32(uint32_t phys);
void socmodel_write32(uint32_t phys, uint32_t value);
/* One 8-bit access: a byte register of an 8-bit device on the static memory
 * bus (socmodel_nat9914.h), else the byte lane of the 32-bit register. */
uint8_t socmodel_read8(uint32_t phys);
void socmodel_write8(uint32_t phys, uint8_t value);

/* Hooks of the kernel stand-in. irq: a line rose (level stays until its
 * source is cleared; socmodel_irq_lines answers the raised set). dma_read:
 * copies n bytes at a bus address into dst, 0 or -1 when not DMA memory. */
typedef void (*soc_irq_hook)(void* ctx, unsigned line);
typedef int (*soc_dma_read_hook)(void* ctx, uint32_t bus, void* dst, size_t n);
void socmodel_set_irq_hook(soc_irq_hook fn, void* ctx);
void socmodel_set_dma_reader(soc_dma_read_hook fn, void* ctx);
uint32_t socmodel_irq_lines(void);

/* Output pins: called at every logged level change of a pin the PIO drives
 * (after it is logged, before SPI decoding sees it). */
typedef void (*soc_pin_hook)(void* ctx, int port, int pin, int level);
void socmodel_set_pin_hook(soc_pin_hook fn, void* ctx);

/* Pins: level as seen on the board; inputs set by the test (undriven pins
 * read high: pull-ups). */
void socmodel_set_input(int port, int pin, int level);
int socmodel_pin_level(int port, int pin);

/* SPI devices. miso answers byte `index` of a transaction (default: the
 * bytes given to socmodel_spi_set_miso, repeated; else 0). xfer sees each
 * finished transaction. */
enum soc_spi_kind { SOC_SPI_SEND, SOC_SPI_RECV, SOC_SPI_LOAD };
struct soc_spi_xfer {
  int bus;
  uint32_t address;
  enum soc_spi_kind kind;
  size_t n;
  const uint8_t* mosi; /* wire order */
  const uint8_t* miso;
  uint64_t start_ns;
  uint64_t end_ns;
};
typedef uint8_t (*soc_spi_miso_hook)(void* ctx, int bus, uint32_t address, uint32_t index);
typedef void (*soc_spi_xfer_hook)(void* ctx, const struct soc_spi_xfer* xfer);
void socmodel_spi_set_hooks(soc_spi_miso_hook miso, soc_spi_xfer_hook xfer, void* ctx);
void socmodel_spi_set_miso(int bus, const uint8_t* bytes, size_t n);
/* A stalled controller never finishes a shift. */
void socmodel_spi_stall(int bus, int stalled);

/* Status polls: a register read answering the same value this many times in
 * a row is a fault, after which the awaited bits read set so a loop ends. */
void socmodel_set_poll_budget(uint32_t reads);

/* The log. socmodel_note appends a line of a category (the stand-in's kernel
 * log and interrupts). socmodel_log_format writes the lines of the given
 * categories, one per line, each optionally prefixed with "<t ns> "; answers
 * the length of the whole text (may exceed size; the text is cut there). */
void socmodel_note(unsigned category, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
size_t socmodel_log_format(unsigned mask, int with_time, char* buf, size_t size);
void socmodel_log_clear(void);
size_t socmodel_log_count(unsigned mask);
/* Faults since the reset (they stay in the log too). */
unsigned socmodel_faults(void);

#ifdef __cplusplus
}
#endif
#endif
