/* Kernel stand-in, host side: loads kernel modules (one shared object each,
 * dlopen RTLD_LOCAL, so every module has its own statics as on the target)
 * onto a user-space imitation of the 2.6.33 kernel and Xenomai's RTDM, in
 * front of the SoC register model (sim/socmodel). Tests and the
 * simulated platform drive the modules through the user calls below.
 *
 * What it checks (each breach is a fault in the SoC model's event log, so a
 * test fails on it): sleeping or copying user memory with interrupts off or
 * in an interrupt handler, a Linux sleep in the real-time domain, an access
 * outside a mapped register window, interrupt storms, and a broken kernel
 * invariant (BUG_ON). What it counts: every fallible kernel call (a "step")
 * and every resource a module holds (the ledger), so that a test can fail
 * the Nth step and check that everything was given back.
 *
 * All calls are serialised by one lock, the processor: a single-core kernel
 * where kernel threads run only while every other stand-in thread waits. */
#ifndef PLATFORM_KSTANDIN_KSTANDIN_H
#define PLATFORM_KSTANDIN_KSTANDIN_H

#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A fresh kernel and SoC model: empty logs, no faults, no steps counted, no
 * user memory. Refused (-EBUSY) while a module is loaded. */
int kstandin_reset(void);

/* ---- modules ---- */
typedef struct kstandin_module kstandin_module;
/* Opens the shared object, applies "name=value" words from params (may be
 * NULL) and runs the module's init. Answers init's result (0 loaded, *out
 * set) or a negative errno when the object cannot be opened (-ENOENT) or is
 * loaded already (-EEXIST). A failed init leaves nothing loaded. */
int kstandin_module_load(const char* path, const char* params, kstandin_module** out);
/* Runs the module's exit and closes the object. */
void kstandin_module_unload(kstandin_module* module);
/* A function the module exports (EXPORT_SYMBOL), or NULL; call it through
 * kstandin_call or from a kernel context, cast to its own type. */
void (*kstandin_module_symbol(kstandin_module* module, const char* name))(void);

/* ---- fault injection and the ledger ---- */
/* The nth fallible step from now (1 = the next) fails; 0 cancels. */
void kstandin_fail_step(unsigned n);
/* Fallible steps taken since the reset. */
unsigned kstandin_steps(void);
/* Resources held (allocations, regions, mappings, interrupts, devices,
 * classes, registrations, threads). kstandin_ledger_text lists them. */
unsigned kstandin_live_resources(void);
size_t kstandin_ledger_text(char* buf, size_t size);

/* Faults recorded (stand-in breaches and SoC model misuse). */
unsigned kstandin_violations(void);

/* ---- the caller's memory ---- */
/* Registers [p, p + n) as mapped user memory; copies fault outside it. */
void kstandin_user_map(const void* p, size_t n);
void kstandin_user_unmap(const void* p);
void kstandin_user_unmap_all(void);
/* The simulation's switch: every address from 64 KiB up to the top of user
 * space counts as mapped (the firmware's own buffers, and the pointers inside
 * its records, are user memory there); the lowest 64 KiB stay unmapped, so a
 * null pointer still gives -EFAULT. Off after kstandin_reset. */
void kstandin_user_map_everything(int on);

/* ---- domains ---- */
/* The calling thread's domain: primary (real-time) or secondary. */
void kstandin_set_primary(int primary);
/* Switches to the secondary domain that RTDM calls made. */
unsigned kstandin_mode_switches(void);

/* ---- interrupt domains ---- */
/* Runs fn(ctx) (processor held) each time kernel code opens an
 * interrupt-off section, right after the mask is taken: where an interrupt
 * the test raises there (a pin, time for the SSC's DMA) arrives inside the
 * section. Real-time lines are delivered at once inside local_irq_save,
 * held until the section ends inside rtdm_lock_get_irqsave. Null removes
 * it; kstandin_reset removes it too. */
void kstandin_set_irq_point(void (*fn)(void* ctx), void* ctx);
/* Real-time interrupt handlers that ran inside a local_irq_save section
 * since the reset. */
unsigned kstandin_rt_irqs_inside_irq_save(void);

/* ---- RTDM user calls: negative errno on failure ---- */
int kstandin_rt_open(const char* name, int oflags);
/* Waits, as RTDM does, until the calls running on the context have returned
 * (after its close handler ran); calls on a closing context get -EBADF. */
int kstandin_rt_close(int fd);
int kstandin_rt_ioctl(int fd, unsigned int request, uintptr_t arg);
ssize_t kstandin_rt_read(int fd, void* buf, size_t n);
ssize_t kstandin_rt_write(int fd, const void* buf, size_t n);
/* RTDM ioctl, read and write calls inside the stand-in now. */
unsigned kstandin_rt_calls_running(void);

/* ---- character devices ---- */
int kstandin_chr_open(unsigned major, unsigned minor, int oflags);
int kstandin_chr_close(int fd);
long kstandin_chr_ioctl(int fd, unsigned int request, unsigned long arg);
ssize_t kstandin_chr_read(int fd, void* buf, size_t n);
ssize_t kstandin_chr_write(int fd, const void* buf, size_t n);
/* Major number registered under a name, or -ENOENT. */
int kstandin_chr_major(const char* name);
/* Whether a class or a device of that name exists. */
int kstandin_class_exists(const char* name);
int kstandin_device_exists(const char* name);

/* ---- signals ---- */
/* SIGIO sent through fasync queues (kill_fasync with a listener) since the
 * reset; *band (may be NULL) the last band. */
unsigned kstandin_sigio_count(int* band);
/* Marks a host thread signalled: its interruptible waits in the kernel end
 * (the module answers -ERESTARTSYS) until it clears the mark, as the return
 * to user space delivers the signal. */
void kstandin_signal(pthread_t thread);
void kstandin_signal_clear(void);
/* Whether a host thread is asleep in the kernel now (in a wait, not merely
 * inside a call). */
int kstandin_thread_sleeping(pthread_t thread);

/* ---- time ---- */
uint64_t kstandin_now_ns(void);
/* Lets time pass with interrupts delivered. */
void kstandin_run_for(uint64_t ns);
/* Waits ns on the virtual clock. The time passes only once every other
 * stand-in thread (each host thread that ever entered the stand-in, and the
 * kernel threads) waits too: on return they have done all they could. */
void kstandin_idle(uint64_t ns);

/* Live mode (the simulation; off after kstandin_reset), for a kernel whose
 * wakers are host threads outside the stand-in (a USB host's packet, a
 * control request, the firmware's next call):
 *  - a wait with no deadline blocks until it is woken, never -EDEADLK;
 *  - a wait with a deadline lasts at least as long in real time as it does on
 *    the virtual clock, unless woken first; then the clock moves on to the
 *    deadline. So a time-out a host can see (a sleep, a timed wait) never
 *    fires early against the host's clock;
 *  - for a thread marked as the DMA's reader, the SSC's next DMA
 *    completion, when it comes before every pending deadline, is due at once
 *    (the sampler's frames arrive as fast as they can be generated, only
 *    while its reader waits; no host-visible time-out is passed);
 *  - waits of at most KSTANDIN_LIVE_SLACK_NS while every stand-in thread
 *    waits still jump at once, and busy-waits (udelay) and the SoC model's
 *    shifts stay on the virtual clock: the virtual clock runs behind real
 *    time, never ahead of it by more than that slack per wait. */
#define KSTANDIN_LIVE_SLACK_NS 1000000u
void kstandin_set_live(int on);
/* Marks the calling thread as the reader of the SSC's DMA (live mode, above)
 * or not. */
void kstandin_set_dma_reader(int on);

/* Runs fn(ctx) holding the processor (for hosts that touch the SoC model:
 * input pins, the log). */
void kstandin_call(void (*fn)(void* ctx), void* ctx);

/* Called with every kernel log line as it is printed (inside the stand-in,
 * in the printing thread); null removes it. Kept by kstandin_reset. */
void kstandin_set_klog_hook(void (*fn)(void* ctx, const char* line), void* ctx);

/* The kernel log (printk lines, level prefix kept), one line each. */
size_t kstandin_klog(char* buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
