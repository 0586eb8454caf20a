/* The controller side of the stand-in's GPIB bus (the NAT9914 model behind
 * static-memory chip select 0, sim/socmodel/socmodel_nat9914.h): what a
 * GPIB system controller does to the instrument, one operation per call.
 *
 * Each call enters the stand-in's processor, starts the operation on the bus
 * model and lets the kernel run (interrupts, kernel threads, waiting callers)
 * until the operation is done or timeout_ns pass on the virtual clock; time
 * passes only while every stand-in thread waits, so a device that stops
 * taking part (a full receive buffer, an answer not written) ends the call
 * at its time-out, never earlier or later. On a time-out the controller
 * gives up: the bytes moved so far count, the rest is not sent or read.
 * Before it returns, every stand-in thread has run until it waits (a byte
 * sent has reached the receive buffer, unless that is full). */
#ifndef PLATFORM_KSTANDIN_KSTANDIN_GPIB_H
#define PLATFORM_KSTANDIN_KSTANDIN_GPIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Addresses the device at address (0-30) as listener and sends n bytes (at
 * most SOC_GPIB_MAX_TRANSFER), END with the last when `end`. Answers the
 * bytes the device took, or -EINVAL (address, size), -ENXIO (no device
 * answers at that address: not loaded, held in reset, another address). */
long kstandin_gpib_send(unsigned address, const void* bytes, size_t n, int end, uint64_t timeout_ns);
/* Addresses the device as talker and reads until a byte with END or max
 * bytes. Answers the bytes read (*end: the last carried END; may be NULL),
 * or -EINVAL / -ENXIO. */
long kstandin_gpib_read(unsigned address, void* buf, size_t max, int* end, uint64_t timeout_ns);
/* Selected device clear (address 0-30) or universal (address < 0): 0 once
 * the device released the clear, -ETIMEDOUT when it still held it at the
 * time-out, -EINVAL / -ENXIO. */
int kstandin_gpib_clear(int address, uint64_t timeout_ns);
/* Serial poll: 0 and the status byte, or -EINVAL / -ENXIO. */
int kstandin_gpib_serial_poll(unsigned address, uint8_t* status);

#ifdef __cplusplus
}
#endif
#endif
