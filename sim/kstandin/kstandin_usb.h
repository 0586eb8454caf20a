/* The host side of the stand-in's virtual USB device controller
 * ("at91_udc", full speed): what a USB host does to the gadget, one
 * transaction at a time, with the controller's rules applied:
 *  - packets are at most the endpoint's packet size (64 bytes); a transfer
 *    ends with a short packet (a zero-length one when the data fills its last
 *    packet and the request asks for it, req->zero);
 *  - an endpoint with no request queued NAKs (-EAGAIN here: nothing moved);
 *  - a halted endpoint STALLs (-EPIPE) until the host clears the halt;
 *  - control transfers run setup, data and status stages; the request queued
 *    for the data stage completes after the status stage; a negative answer
 *    of the gadget's setup stalls ep0.
 * Each call enters the stand-in's processor and runs the gadget's setup and
 * completions in the controller's interrupt context. Endpoint numbers are
 * USB addresses (0x81 IN, 0x02 OUT). */
#ifndef PLATFORM_KSTANDIN_KSTANDIN_USB_H
#define PLATFORM_KSTANDIN_KSTANDIN_USB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether a gadget driver is bound to the controller. */
int kstandin_usb_bound(void);

/* One control transfer. Data stage into (IN) or out of (OUT) data, wLength
 * bytes at most. Answers the bytes of the data stage, -EPIPE when ep0
 * stalled, -EAGAIN when the gadget queued no reply (the host would retry),
 * -ENODEV without a bound gadget. *zlp (may be NULL) tells whether an IN data
 * stage ended with a zero-length packet. */
int kstandin_usb_control(uint8_t bRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                         uint16_t wLength, void* data, int* zlp);

/* Sends n bytes to an OUT endpoint as packets (n = 0: one zero-length
 * packet). Answers the bytes taken before a NAK or a STALL (all of them
 * normally), or -EAGAIN / -EPIPE when the first packet was refused. */
long kstandin_usb_bulk_out(unsigned ep, const void* data, size_t n);
/* Like kstandin_usb_bulk_out, but sends each given packet as it is (sizes
 * in sizes[], each at most the packet size). */
long kstandin_usb_out_packets(unsigned ep, const void* data, const size_t* sizes, size_t count);

/* Reads one transfer from an IN endpoint: packets until a short one or max
 * bytes. Answers the bytes, or -EAGAIN (NAK: nothing queued) / -EPIPE. */
long kstandin_usb_bulk_in(unsigned ep, void* buf, size_t max);

/* Endpoint state: halted, enabled, and requests queued. */
int kstandin_usb_halted(unsigned ep);
int kstandin_usb_enabled(unsigned ep);
unsigned kstandin_usb_queued(unsigned ep);

/* Cable pulled (the gadget sees disconnect) and bus reset; both shut down
 * every queued request (-ESHUTDOWN) and drop the configuration. */
void kstandin_usb_disconnect(void);
void kstandin_usb_bus_reset(void);

/* Whether the gadget declared itself self-powered. */
int kstandin_usb_selfpowered(void);

#ifdef __cplusplus
}
#endif
#endif
