/* Kernel stand-in: the AT91 platform's PIO pin calls, written to the PIO
 * controllers in the order the kernel writes them. */
#include <errno.h>

#include "sim/kstandin/kstandin_internal.h"

#include "sim/kstandin/include/mach/hardware.h"
#include "sim/kstandin/include/mach/at91_pio.h"
#include "sim/kstandin/include/mach/gpio.h"

/* Splits a pin number into its controller's register base and its bit. Pin PIN_BASE + 37 gives 37
   / 32 = 1, so AT91_PIOA + 0x200, and bit 5, mask 0x20. Outside the 96 pins it leaves both outputs
   unset, so callers must check the result first. */
static int pio_of(unsigned pin, unsigned* base, u32* mask) {
  if (pin < PIN_BASE || pin >= PIN_BASE + 3 * 32) return -EINVAL;
  *base = AT91_PIOA + (pin - PIN_BASE) / 32 * 0x200;
  *mask = 1u << ((pin - PIN_BASE) % 32);
  return 0;
}

int at91_set_GPIO_periph(unsigned pin, int use_pullup) {
  unsigned base;
  u32 mask;
  if (pio_of(pin, &base, &mask)) return -EINVAL;
  at91_sys_write(base + PIO_IDR, mask);
  at91_sys_write(base + (use_pullup ? PIO_PUER : PIO_PUDR), mask);
  /* Hands the pin to the PIO controller; the direction stays as it was, since neither PIO_OER nor
     PIO_ODR is written. */
  at91_sys_write(base + PIO_PER, mask);
  return 0;
}

int at91_set_gpio_input(unsigned pin, int use_pullup) {
  unsigned base;
  u32 mask;
  if (pio_of(pin, &base, &mask)) return -EINVAL;
  at91_sys_write(base + PIO_IDR, mask);
  at91_sys_write(base + (use_pullup ? PIO_PUER : PIO_PUDR), mask);
  at91_sys_write(base + PIO_ODR, mask);
  at91_sys_write(base + PIO_PER, mask);
  return 0;
}

int at91_set_gpio_output(unsigned pin, int value) {
  unsigned base;
  u32 mask;
  if (pio_of(pin, &base, &mask)) return -EINVAL;
  at91_sys_write(base + PIO_IDR, mask);
  at91_sys_write(base + PIO_PUDR, mask);
  /* The level is set before the driver is enabled, so the pin does not briefly output an old
     value. */
  at91_sys_write(base + (value ? PIO_SODR : PIO_CODR), mask);
  at91_sys_write(base + PIO_OER, mask);
  at91_sys_write(base + PIO_PER, mask);
  return 0;
}

int at91_set_gpio_value(unsigned pin, int value) {
  unsigned base;
  u32 mask;
  if (pio_of(pin, &base, &mask)) return -EINVAL;
  /* Separate set and clear registers change just the masked pin, with no read-modify-write of its
     neighbours. */
  at91_sys_write(base + (value ? PIO_SODR : PIO_CODR), mask);
  return 0;
}

int at91_get_gpio_value(unsigned pin) {
  unsigned base;
  u32 mask;
  if (pio_of(pin, &base, &mask)) return -EINVAL;
  /* Comparing with 0 yields 0 or 1; a raw bit 31 would turn negative as an int and look like an
     error. */
  return (at91_sys_read(base + PIO_PDSR) & mask) != 0;
}

/* The model has no input filter: recorded as the register write only. */
int at91_set_deglitch(unsigned pin, int is_on) {
  unsigned base;
  u32 mask;
  if (pio_of(pin, &base, &mask)) return -EINVAL;
  at91_sys_write(base + (is_on ? 0x20 : 0x24), mask);
  return 0;
}
