/* Kernel stand-in: log and small helpers. printk lines go to the stand-in's
 * kernel log (kstandin_log_*) with their level prefix ("<2>") kept. */
#ifndef KSTANDIN_LINUX_KERNEL_H
#define KSTANDIN_LINUX_KERNEL_H

#include "types.h"
#include "stddef.h"
#include "compiler.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int sscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))
#define ALIGN(x, a) (((x) + (a) - 1) & ~((a) - 1))

/* A broken kernel invariant: recorded as a stand-in violation. */
void kstandin_bug(const char* file, int line, const char* what);
#define BUG_ON(c) do { if (unlikely(c)) kstandin_bug(__FILE__, __LINE__, #c); } while (0)
#define WARN_ON(c) ({ int __w = !!(c); if (unlikely(__w)) kstandin_bug(__FILE__, __LINE__, #c); __w; })

/* Sleeping is allowed here: records a violation with interrupts off, in an
 * interrupt handler or in the real-time domain. */
void kstandin_might_sleep(const char* what);
#define might_sleep() kstandin_might_sleep(__func__)

#endif
