// GPIB link: moves bytes between the GPIB character device /dev/gpib and the
// link "GPIB".
//
// One pass (tqgpib_handle) reads what the controller sent, asking the device
// to stop at END (GPIB_FLAG_END in the count); when the last byte read
// carried END it marks the end of a program message there, so a message the
// controller ends with END runs without a trailing LF. Then it runs
// a pass over its link and writes the answer, GPIB_FLAG_MORE on every write
// while more of it follows, so the device puts END on the answer's last byte
// however the bus drains it between writes. A device clear (ECANCELED, or
// the clear watch of links/tqchardev_link.h) clears the link. Every error path releases the link's buffer lock before it goes
// on, and a read that fails or gives nothing backs off before the pass
// returns (links/tqchardev_link.h).
//
// The activity watch raises LINK_EVENT_GPIB_CONNECT and
// LINK_EVENT_GPIB_DISCONNECT like the USB link's.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "links/tqchardev_link.h"

struct scpi_link_record;

// The GPIB transport's state, and the link it serves (null until start-up
// creates it; units without GPIB have none).
extern tqchardev_link tqgpib;
extern scpi_link_record* link_gpib;

// Clears the activity watch and opens the device read-write. 0, or -1 after
// the debug line "could not open the GPIB character device\n".
int32_t tqgpib_open(tqchardev_link* state, const char* path);
// Closes the device (fd -1 afterwards).
void tqgpib_close(tqchardev_link* state);
// One read from the device (count with its flags); -1 when it is not open.
ssize_t tqgpib_read(tqchardev_link* state, int32_t count, void* buffer);

// One GPIB pass. 0, or -1 when the read failed with EFAULT (after the
// back-off; the GPIB thread goes on regardless).
int32_t tqgpib_handle(tqchardev_link* state, scpi_link_record* link);
// Writes the link's pending answer and consumes it. The more flag, or -1
// with errno when a write failed.
int32_t tqgpib_write(tqchardev_link* state, scpi_link_record* link);
// The activity watch: activity 1 after a read with data, 0 from the
// watchdog's tick. The link is not used.
void tqgpib_check_connection(tqchardev_link* state, scpi_link_record* link, int32_t activity);

// The GPIB thread: tqgpib_handle on `link` until tqgpib_stop ends it. The
// device must be open. 0 or -1 (see tqchardev_startThread).
int32_t tqgpib_start(tqchardev_link* state, scpi_link_record* link);
// Ends and joins the GPIB thread (see tqchardev_stopThread); for tests.
int32_t tqgpib_stop(tqchardev_link* state);
