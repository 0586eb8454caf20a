// The watchdog of the program (app/main.h): the own address, the battery and
// the USB and GPIB activity watches, every MAIN_WATCHDOG_PERIOD_S seconds.
#include "app/main.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/tqstuff.h"
#include "links/tqgpib.h"
#include "links/tqhcupdate.h"
#include "links/tqsocket.h"
#include "links/tqusb.h"
#include "platform/netif.h"
#include "scpi/scpi_execute.h"

// One background thread polls and reports differences: each cycle compares fresh readings with the
// last ones and calls a notice hook on a change. The last address lives in the global
// currentIpAddress, the last battery step in a state on the thread's stack. A null hook is
// skipped.
main_watchdog_notices_record main_watchdog_notices = {hcupdate_ipAddress, hcupdate_batteryState};

namespace {

pthread_t watchdogThread;
int32_t watchdogStarted = 0;

void* watchdogBody(void* device) {
  ipAddressChangeState state;
  for (;;) {
    ipAddressChangeCycle(static_cast<DeviceRecord*>(device), &state);
    timespec left{MAIN_WATCHDOG_PERIOD_S, 0};
    // A signal ends nanosleep early with the unslept time in left, so the loop sleeps just the
    // rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  return nullptr;
}

}  // namespace

int32_t main_watchdogStart(DeviceRecord* device) {
  // A second start gets -1. A failed thread creation does too, but leaves the flag at 0, so a
  // later call can try again.
  if (watchdogStarted) return -1;
  if (tqstuffPthreadCreate(&watchdogThread, watchdogBody, device, MAIN_THREAD_STACK) != 0) return -1;
  watchdogStarted = 1;
  return 0;
}

// Bounds are exclusive: 7.5 gives 5. The lower ones compare as double, so 7.2f, about 7.1999998,
// gives 4.
int8_t main_batteryState(float volts) {
  if (volts > 7.5f) return 6;
  const double v = volts;
  if (v > 7.2) return 5;
  if (v > 6.9) return 4;
  if (v > 6.6) return 3;
  return 1;
}

int32_t ipAddressChangeCycle(DeviceRecord* device, ipAddressChangeState* state) {
  char address[16];
  netif_ownAddressText(address);
  std::snprintf(state->scratch, sizeof state->scratch, "%s", address);
  int32_t changed = 0;
  if (std::strncmp(address, currentIpAddress, sizeof currentIpAddress) != 0) {
    std::snprintf(currentIpAddress, sizeof currentIpAddress, "%s", address);
    changed = 1;
    // The new address is already stored when the notice runs, and the socket reset waits until
    // device access is closed again.
    openSynchronousDeviceAccess();
    if (main_watchdog_notices.ipAddress) main_watchdog_notices.ipAddress();
    device_config_getLanConfig();
    closeSynchronousDeviceAccess();
    Tqsocket_reset(&tqsocket);
  }

  if (device_config_usesBattery() && device_hookRegistered(Device_getBatteryVoltage)) {
    const int8_t s = main_batteryState(Device_getBatteryVoltage(device));
    // The step is stored even without a hook, and a battery change leaves the return value alone.
    if (s != state->lastBatteryState) {
      if (main_watchdog_notices.batteryState) main_watchdog_notices.batteryState(s);
      state->lastBatteryState = s;
    }
  }

  tqusb_check_connection(&tqusb, link_usb, 0);
  tqgpib_check_connection(&tqgpib, link_gpib, 0);
  return changed;
}
