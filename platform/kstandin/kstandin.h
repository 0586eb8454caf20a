/* Kernel stand-in, host side: loads kernel modules (one shared object each,
 * dlopen RTLD_LOCAL, so every module has its own statics as on the target)
 * onto a user-space imitation of the 2.6.33 kernel and Xenomai's RTDM, in
 * front of the SoC register model (platform/socmodel). Tests and the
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

/* ---- domains ---- */
/* The calling thread's domain: primary (real-time) or secondary. */
void kstandin_set_primary(int primary);
/* Switches to the secondary domain that RTDM calls made. */
unsigned kstandin_mode_switches(void);

/* ---- RTDM user calls: negative errno on failure ---- */
int kstandin_rt_open(const char* name, int oflags);
int kstandin_rt_close(int fd);
int kstandin_rt_ioctl(int fd, unsigned int request, uintptr_t arg);
ssize_t kstandin_rt_read(int fd, void* buf, size_t n);
ssize_t kstandin_rt_write(int fd, const void* buf, size_t n);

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

/* ---- time ---- */
uint64_t kstandin_now_ns(void);
/* Lets time pass with interrupts delivered. */
void kstandin_run_for(uint64_t ns);
/* Waits ns on the virtual clock. The time passes only once every other
 * stand-in thread (each host thread that ever entered the stand-in, and the
 * kernel threads) waits too: on return they have done all they could. */
void kstandin_idle(uint64_t ns);

/* The kernel log (printk lines, level prefix kept), one line each. */
size_t kstandin_klog(char* buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
