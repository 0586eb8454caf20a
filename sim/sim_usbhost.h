// The host side of the kernel stand-in's virtual USB device controller
// (sim/kstandin/kstandin_usb.h), served on a Unix stream socket so that a
// USB host library outside the process (a pyusb backend, tests/system/vusb.py)
// can play the host of the gadget bound to it: enumerate it, configure it and
// run its control and bulk transfers. One client at a time; a second one
// waits in the listen queue until the first has gone.
//
// Protocol: frames both ways, integers little-endian.
//   request  u32 length of what follows, u8 operation, the operation's fields
//   reply    u32 length of what follows, i32 status, data
// A status >= 0 is the operation's result; a negative one is an errno:
//   -EPIPE      the endpoint stalled (ep0: the request was refused)
//   -ETIMEDOUT  the endpoint NAKed until the time-out
//   -ENODEV     no gadget is bound to the controller
//   -EINVAL     a malformed request (the connection stays usable)
//
//   1 CONTROL     u8 bmRequestType, u8 bRequest, u16 wValue, u16 wIndex,
//                 u16 wLength, u32 timeout ms, then wLength bytes of data
//                 for an OUT request (bmRequestType bit 7 clear).
//                 Status: the bytes of the data stage; an IN request's data
//                 follows. Descriptors (device, configuration, strings) are
//                 read this way, with GET_DESCRIPTOR on ep0.
//   2 BULK_OUT    u8 endpoint address, u32 timeout ms, then the bytes.
//                 Sent as packets of the endpoint's size, a transfer of
//                 whole packets without a trailing zero-length packet; an
//                 empty transfer is one zero-length packet. Status: bytes
//                 taken (fewer when the time-out came part-way).
//   3 BULK_IN     u8 endpoint address, u32 max bytes, u32 timeout ms.
//                 One transfer: packets until a short one or max bytes
//                 (max is cut to SIM_USBHOST_MAX_DATA). Status: its length;
//                 the bytes follow.
//   4 CLEAR_HALT  u8 endpoint address. Status 0, or -EPIPE for an endpoint
//                 that is not enabled.
//   5 RESET       a bus reset (the gadget loses its configuration). Status 0.
//   6 ATTACHED    status 1 when a gadget is bound, else 0.
//
// A NAK is retried until the time-out (0: the longest, SIM_USBHOST_MAX_WAIT_MS;
// longer ones are cut to it), so that a read waits for an answer the device
// has still to write. A client that stops part-way through a frame for
// longer than SIM_USBHOST_FRAME_MS is dropped, as is one that sends a frame
// longer than SIM_USBHOST_MAX_FRAME.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SIM_USBHOST_MAX_DATA = 65536;
constexpr uint32_t SIM_USBHOST_MAX_FRAME = SIM_USBHOST_MAX_DATA + 16;
constexpr int SIM_USBHOST_MAX_WAIT_MS = 60000;
constexpr int SIM_USBHOST_FRAME_MS = 5000;

enum SimUsbhostOp : uint8_t {
  SIM_USBHOST_CONTROL = 1,
  SIM_USBHOST_BULK_OUT = 2,
  SIM_USBHOST_BULK_IN = 3,
  SIM_USBHOST_CLEAR_HALT = 4,
  SIM_USBHOST_RESET = 5,
  SIM_USBHOST_ATTACHED = 6,
};

// Listens on socketPath (mode 0600; a socket left there by an earlier run is
// replaced) and serves clients on a thread of its own. The caller chooses the
// path inside its data root. 0, -EBUSY when already started, -ENAMETOOLONG,
// or the negative errno of the failed socket call.
int sim_usbhost_start(const char* socketPath);
// Ends the client's connection and the thread (within about 200 ms, or the
// transfer under way), removes the socket. Nothing when not started.
void sim_usbhost_stop();
