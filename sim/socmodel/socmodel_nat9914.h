/* SoC model: a NAT9914 GPIB talker/listener on static-memory chip select 0
 * (physical 0x10000000, 8 byte registers) and the GPIB bus behind it, with
 * the system controller at the other end.
 *
 * Wiring: the data bus is bit-reversed (bus bit 0 is the chip's bit 7), the
 * chip's reset input is PC9 (high: held in reset, and pulled up until the
 * PIO drives it) and its open-drain interrupt output INT is PC6 (low while
 * an enabled interrupt is pending; INT is enabled by IMR2 bit 7). An access
 * while the chip is held in reset, or with chip select 0 not set up for an
 * 8-bit device with NRD/NWE-controlled reads and writes, is a fault.
 *
 * The chip (9914 register mode; the 7210 mode only as far as the mode
 * switch, the page-in and ICR2):
 *   read:  0 ISR0 and 1 ISR1 (cleared by the read), 2 ADSR, 3 BSR,
 *          4 ISR2 / 5 SPSR (page 1), 6 CPTR, 7 DIR (releases the handshake);
 *   write: 0 IMR0, 1 IMR1, 2 IMR2/EOSR/BCR/ACCR (pages 1-4), 3 AUXCR, 4 ADR,
 *          5 SPMR, 6 PPR, 7 CDOR.
 *   AUXCR: 0x00/0x80 software reset off/on (on after a hardware reset: the
 *   chip takes no part on the bus), 0x01/0x81 release the DAC holdoff,
 *   0x05 drop the byte in CDOR, 0x08 END with the next byte, 0x99 7210
 *   mode, 0x1E/0x9E/0x1F/0x9F page 1-4 in, 0x1C/0x9C page out; others are
 *   recorded only. In 7210 mode: AUXMR (offset 5) 0x15 back to 9914 mode,
 *   0x50 page-in, then offset 3 is ICR2.
 *   ISR0 bits: 0x20 BI (a byte waits in DIR), 0x10 BO (CDOR may take a
 *   byte), 0x08 END (the byte in DIR carried END). ISR1: 0x40 ERR, 0x08 DCAS
 *   (device clear; with the DCAS interrupt enabled the chip holds the
 *   controller's clear until the DAC holdoff is released). ADSR: 0x04
 *   addressed listener, 0x02 addressed talker.
 *
 * Handshake: the listener takes a byte into DIR only while DIR is empty, so a
 * device that does not read DIR holds the bus; as talker a byte written to
 * CDOR stays there until the controller reads it.
 *
 * Controller side: one operation at a time. An operation starts with the
 * addressing commands and then moves bytes as far as the chip lets it; the
 * rest happens while the device's software services the chip (register
 * accesses). socmodel_gpib_busy tells whether it still waits on the device;
 * socmodel_gpib_finish ends it (the controller gives up when it is not
 * done). Bus commands and data are written to the log as SOC_EV_GPIB lines.
 * Like the rest of the model: single-threaded, called under the kernel
 * stand-in's processor (sim/kstandin/kstandin_gpib.h does that). */
#ifndef PLATFORM_SOCMODEL_NAT9914_H
#define PLATFORM_SOCMODEL_NAT9914_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOC_GPIB_PHYS 0x10000000u
#define SOC_GPIB_SIZE 8u

/* Sends bytes to the device at address (0-30) as listener (UNT, UNL, MLA,
 * then the data), END with the last byte when `end`. n at most
 * SOC_GPIB_MAX_TRANSFER. 0 started, -EBUSY while another operation runs,
 * -EINVAL for a bad address or size, -ENXIO when no device answers at that
 * address (chip held in reset, software reset on, another address). */
#define SOC_GPIB_MAX_TRANSFER 65536u
int socmodel_gpib_send(unsigned address, const uint8_t* bytes, size_t n, int end);
/* Reads from the device at address as talker (UNL, MTA): at most max bytes,
 * stopping after a byte with END. Same results. */
int socmodel_gpib_read(unsigned address, size_t max);
/* Device clear: selected (SDC to address 0-30) or universal (DCL,
 * address < 0). Busy until the device releases its DAC holdoff, when it
 * holds one. Same results. */
int socmodel_gpib_clear(int address);
/* Serial poll (SPE, MTA, the status byte from SPMR, SPD): done by the chip
 * alone. 0 and *status, or -EBUSY / -EINVAL / -ENXIO. */
int socmodel_gpib_serial_poll(unsigned address, uint8_t* status);
/* Whether the running operation still waits on the device. */
int socmodel_gpib_busy(void);
/* Ends the operation: answers the data bytes moved (sent, or read into buf
 * up to size with *end telling whether the last carried END; buf and end may
 * be NULL). 0 when none ran. */
size_t socmodel_gpib_finish(uint8_t* buf, size_t size, int* end);

/* The chip as the bus sees it. */
struct soc_gpib_state {
  int held_in_reset;   /* PC9 high */
  int software_reset;  /* AUXCR swrst on */
  unsigned address;    /* ADR bits 0-4 */
  int listener, talker;
  int byte_held;       /* a byte waits in DIR: the handshake holds the bus */
  int byte_unsent;     /* a byte waits in CDOR */
  int dac_holdoff;
  uint8_t imr0, imr1, imr2;
};
void socmodel_gpib_state(struct soc_gpib_state* out);

#ifdef __cplusplus
}
#endif
#endif
