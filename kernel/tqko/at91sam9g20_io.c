/*
 * Switches pins between input, driven output and the two peripheral functions through the PIO
 * controller's write-one registers: only pins whose mask bit is 1 change, so no register has to be
 * read back and merged first.
 */
#include "at91sam9g20_io.h"

void PIO_configureInput(unsigned int pio, u32 mask) {
  at91_sys_write(pio + PIO_PER, mask);
  at91_sys_write(pio + PIO_ODR, mask);
}

void PIO_configureOutputHigh(unsigned int pio, u32 mask) {
  at91_sys_write(pio + PIO_SODR, mask);
  at91_sys_write(pio + PIO_PER, mask);
  at91_sys_write(pio + PIO_OER, mask);
}

void PIO_configureOutputLow(unsigned int pio, u32 mask) {
  at91_sys_write(pio + PIO_CODR, mask);
  at91_sys_write(pio + PIO_PER, mask);
  at91_sys_write(pio + PIO_OER, mask);
}

void PIO_configurePeripheralA(unsigned int pio, u32 mask) {
  at91_sys_write(pio + PIO_PDR, mask);
  at91_sys_write(pio + PIO_ASR, mask);
}

void PIO_configurePeripheralB(unsigned int pio, u32 mask) {
  at91_sys_write(pio + PIO_PDR, mask);
  at91_sys_write(pio + PIO_BSR, mask);
}
