/*
 * Turns each link event code into a change of the active link mask, a front panel notice and, when
 * the mask becomes empty or stops being empty, a switch of the remote LED. The executor reaches it
 * through the hook set by tq_event_installIntoExecutor, which must run first.
 */
#include "links/tq_event_handling.h"

#include "device/device_fptrs.h"
#include "links/tqhcupdate.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parser.h"

uint32_t global_activeLinks = 0;
tq_event_notices_record tq_event_notices = {hcupdate_connectLan, hcupdate_disconnectLan, hcupdate_connectUsb,
                                            hcupdate_disconnectUsb, hcupdate_connectGpib, hcupdate_disconnectGpib};

namespace {

void notify(int32_t (*notice)()) {
  if (notice) notice();
}

// Null as long as no parser exists.
DeviceRecord* deviceHandle() { return parser ? parser->device : nullptr; }

}  // namespace

void tq_event_handle(scpi_link_record* /*link*/, int32_t code) {
  const uint32_t before = global_activeLinks;
  uint32_t mask = before;
  switch (code) {
    case LINK_EVENT_LAN_CONNECT:
      mask |= TQ_ACTIVE_LINK_LAN;
      notify(tq_event_notices.connectLan);
      break;
    case LINK_EVENT_LAN_DISCONNECT:
      mask &= ~TQ_ACTIVE_LINK_LAN;
      notify(tq_event_notices.disconnectLan);
      break;
    case LINK_EVENT_USB_CONNECT:
      mask |= TQ_ACTIVE_LINK_USB;
      notify(tq_event_notices.connectUsb);
      break;
    case LINK_EVENT_USB_DISCONNECT:
      mask &= ~TQ_ACTIVE_LINK_USB;
      notify(tq_event_notices.disconnectUsb);
      break;
    case LINK_EVENT_GPIB_CONNECT:
      mask |= TQ_ACTIVE_LINK_GPIB;
      notify(tq_event_notices.connectGpib);
      break;
    case LINK_EVENT_GPIB_DISCONNECT:
      mask &= ~TQ_ACTIVE_LINK_GPIB;
      notify(tq_event_notices.disconnectGpib);
      break;
    case LINK_EVENT_DEVICE_CLEAR:
      // A clear leaves the mask as it was, so the LED is not switched.
      if (device_hookRegistered(Device_clear)) Device_clear(deviceHandle());
      break;
    default:
      break;
  }
  // Only the step from or to zero counts: LAN then USB connecting gives 0, 1, 3 and switches the
  // LED on once; a repeated connect sends its notice again but leaves the LED alone.
  if (mask != 0 && before == 0)
    Device_enableLedRemote(deviceHandle());
  else if (mask == 0 && before != 0)
    Device_disableLedRemote(deviceHandle());
  global_activeLinks = mask;
}

void tq_event_installIntoExecutor() { scpi_execute_hooks.event = tq_event_handle; }
