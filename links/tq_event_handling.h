// Link events: connects and disconnects of the remote links, and device
// clears.
//
// tq_event_handle keeps the mask of connected remote links
// (global_activeLinks), switches the remote LED with it (on when the first
// link connects, off when the last one disconnects, through the device's
// Device_enableLedRemote / Device_disableLedRemote operations), sends the
// front panel its connection line, and turns a device clear into the
// device's clear operation (Device_clear, when registered).
//
// Where events are handled: USB and GPIB connects and disconnects have no
// link; their activity watch raises them with tqcommEvent(nullptr, code),
// which handles them at once in the raising thread (transport or watchdog)
// under the device access lock. LAN events are raised by the socket
// transport on its link and device clears by the executor on a clear
// request; both are handled in the executor's pass over that link. So every
// call runs under the device access lock, and global_activeLinks is only
// touched there.
#pragma once

#include <cstdint>

#include "scpi/scpi_link.h"

// Event codes: LINK_EVENT_* (scpi/scpi_link.h).

// Bits of global_activeLinks.
constexpr uint32_t TQ_ACTIVE_LINK_LAN = 1u << 0;
constexpr uint32_t TQ_ACTIVE_LINK_USB = 1u << 1;
constexpr uint32_t TQ_ACTIVE_LINK_GPIB = 1u << 2;

// The connected remote links; read and written under the device access lock.
extern uint32_t global_activeLinks;

// The front panel's connection lines ("SYST:COMM:CONN LAN", ...). The panel's
// state mirroring fills these with its notices; an empty entry sends
// nothing.
struct tq_event_notices_record {
  int32_t (*connectLan)();
  int32_t (*disconnectLan)();
  int32_t (*connectUsb)();
  int32_t (*disconnectUsb)();
  int32_t (*connectGpib)();
  int32_t (*disconnectGpib)();
};
extern tq_event_notices_record tq_event_notices;

// Handles one link event (codes above; others change nothing). Always
// called under the device access lock: by the executor for a link's pending
// event and for a device clear (then with the link's buffer lock held as
// well), and by scpi_executeNullLinkEvent for an event without a link. The
// link argument is not used.
void tq_event_handle(scpi_link_record* link, int32_t code);

// Makes the executor hand link events to tq_event_handle.
void tq_event_installIntoExecutor();
