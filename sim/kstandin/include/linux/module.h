/* Kernel stand-in: module frame. A module is one shared object; its init and
 * exit routines are found by the loader through two exported pointers. */
#ifndef KSTANDIN_LINUX_MODULE_H
#define KSTANDIN_LINUX_MODULE_H

#include "kernel.h"
#include "init.h"
#include "moduleparam.h"

struct module;
#define THIS_MODULE ((struct module*)0)

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#define module_init(fn) \
  __attribute__((visibility("default"), used)) initcall_t kstandin_module_init_fn = fn
#define module_exit(fn) \
  __attribute__((visibility("default"), used)) exitcall_t kstandin_module_exit_fn = fn

#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_VERSION(x)
/* An exported symbol is reachable from outside the module (other modules,
 * and tests through kstandin_module_symbol), as the kernel's symbol table
 * makes it. */
#define EXPORT_SYMBOL(x) \
  __attribute__((visibility("default"), used)) __typeof__(&(x)) const kstandin_ksym_##x = &(x)
#define EXPORT_SYMBOL_GPL(x) EXPORT_SYMBOL(x)

#endif
