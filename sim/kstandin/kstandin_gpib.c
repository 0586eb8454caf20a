/* Kernel stand-in: the GPIB controller's calls (kstandin_gpib.h). */
#include <errno.h>

#include "sim/kstandin/kstandin_internal.h"
#include "sim/kstandin/kstandin_gpib.h"
#include "sim/socmodel/socmodel_nat9914.h"

/* Runs the started operation until it is done or the deadline passes. */
static void run_operation(uint64_t timeout_ns) {
  /* A timeout of 0 becomes 1 ns, so the deadline lies ahead of the clock and is never 0, which
     ks_cpu_wait takes as no deadline. */
  uint64_t deadline = socmodel_now() + (timeout_ns ? timeout_ns : 1);
  ks_irq_deliver();
  ks_cpu_wake_all();
  /* A return of 0 only means woken, so busy is checked again; a time-out or deadlock result ends
     the loop with the operation possibly unfinished. */
  while (socmodel_gpib_busy() && ks_cpu_wait(deadline) == 0) {
  }
  /* The device's software finishes what the operation gave it to do. */
  uint64_t settled = socmodel_now() + 1;
  while (ks_cpu_wait(settled) == 0) {
  }
}

long kstandin_gpib_send(unsigned address, const void* bytes, size_t n, int end, uint64_t timeout_ns) {
  ks_cpu_enter();
  long r = socmodel_gpib_send(address, bytes, n, end);
  if (r == 0) {
    run_operation(timeout_ns);
    /* Also reached after a time-out; the count of bytes moved then replaces the 0 from the start
       call. */
    r = (long)socmodel_gpib_finish(NULL, 0, NULL);
  }
  ks_cpu_leave();
  return r;
}

long kstandin_gpib_read(unsigned address, void* buf, size_t max, int* end, uint64_t timeout_ns) {
  ks_cpu_enter();
  int last_end = 0;
  long r = socmodel_gpib_read(address, max);
  if (r == 0) {
    run_operation(timeout_ns);
    r = (long)socmodel_gpib_finish(buf, max, &last_end);
  }
  if (end) *end = last_end;
  ks_cpu_leave();
  return r;
}

int kstandin_gpib_clear(int address, uint64_t timeout_ns) {
  ks_cpu_enter();
  int r = socmodel_gpib_clear(address);
  if (r == 0) {
    run_operation(timeout_ns);
    /* Busy is read before finishing, while it still tells a held clear from a released one. */
    r = socmodel_gpib_busy() ? -ETIMEDOUT : 0;
    socmodel_gpib_finish(NULL, 0, NULL);
  }
  ks_cpu_leave();
  return r;
}

int kstandin_gpib_serial_poll(unsigned address, uint8_t* status) {
  ks_cpu_enter();
  int r = socmodel_gpib_serial_poll(address, status);
  ks_irq_deliver();
  ks_cpu_wake_all();
  ks_cpu_leave();
  return r;
}
