// USB link: moves bytes between the USBTMC character device /dev/usbtmc and
// the link "USB".
//
// One pass (tqusb_handle) reads what the host sent into the link's command
// buffer, runs a pass over it and writes the answer back, chunk by
// chunk while more answer follows; every chunk but the last carries
// USBTMC_FLAG_MORE, so the host receives one USBTMC message however long the
// answer is. A device clear from the host (a read or write failing with
// ECANCELED) clears the link. A read that fails otherwise, or gives nothing,
// backs off before the pass returns (links/tqchardev_link.h). EFAULT halts
// the link: the pass answers non-zero and the USB thread ends.
//
// The activity watch raises LINK_EVENT_USB_CONNECT on the first read with
// data after a silence and LINK_EVENT_USB_DISCONNECT after two to three idle
// watchdog ticks (tqusb_check_connection with activity 0).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "links/tqchardev_link.h"

struct scpi_link_record;

// The USB transport's state, and the link it serves (null until start-up
// creates it).
extern tqchardev_link tqusb;
extern scpi_link_record* link_usb;

// Clears the activity watch and opens the device read-write. 0, or -1 after
// the message "could not open the USBTMC character device" on standard
// output.
int32_t tqusb_open(tqchardev_link* state, const char* path);
// Closes the device (fd -1 afterwards).
void tqusb_close(tqchardev_link* state);
// One read from the device; -1 when it is not open.
ssize_t tqusb_read(tqchardev_link* state, int32_t count, void* buffer);

// One USB pass. 0, or -1 when the device reported EFAULT (the link halts).
int32_t tqusb_handle(tqchardev_link* state, scpi_link_record* link);
// Writes the link's pending answer (USBTMC_FLAG_MORE on every write while
// more answer is pending) and consumes it. The more flag, or -1 with errno
// when a write failed.
int32_t tqusb_write(tqchardev_link* state, scpi_link_record* link);
// The activity watch: activity 1 after a read with data, 0 from the
// watchdog's tick. The link is not used.
void tqusb_check_connection(tqchardev_link* state, scpi_link_record* link, int32_t activity);

// The USB thread: tqusb_handle on `link` until it halts or tqusb_stop ends
// it ("usbLinkHandler(): error: USB link halted\n" in debug output on a
// halt). The device must be open. 0 or -1 (see tqchardev_startThread).
int32_t tqusb_start(tqchardev_link* state, scpi_link_record* link);
// Ends and joins the USB thread (see tqchardev_stopThread); for tests.
int32_t tqusb_stop(tqchardev_link* state);
