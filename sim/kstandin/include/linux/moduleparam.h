/* Kernel stand-in: module parameters. Each parameter registers itself with
 * the loader when the shared object is opened; the loader applies the
 * "name=value" words given to kstandin_module_load before init runs. */
#ifndef KSTANDIN_LINUX_MODULEPARAM_H
#define KSTANDIN_LINUX_MODULEPARAM_H

#include "types.h"

enum kstandin_param_type {
  KSTANDIN_PARAM_INT,
  KSTANDIN_PARAM_UINT,
  KSTANDIN_PARAM_LONG,
  KSTANDIN_PARAM_ULONG,
  KSTANDIN_PARAM_SHORT,
  KSTANDIN_PARAM_USHORT,
  KSTANDIN_PARAM_BOOL,
  KSTANDIN_PARAM_CHARP,
};

void kstandin_param_register(const char* name, enum kstandin_param_type type, void* value);

#define __kstandin_param_type_int KSTANDIN_PARAM_INT
#define __kstandin_param_type_uint KSTANDIN_PARAM_UINT
#define __kstandin_param_type_long KSTANDIN_PARAM_LONG
#define __kstandin_param_type_ulong KSTANDIN_PARAM_ULONG
#define __kstandin_param_type_short KSTANDIN_PARAM_SHORT
#define __kstandin_param_type_ushort KSTANDIN_PARAM_USHORT
#define __kstandin_param_type_bool KSTANDIN_PARAM_BOOL
#define __kstandin_param_type_charp KSTANDIN_PARAM_CHARP

#define module_param(name, type, perm)                                                           \
  __attribute__((constructor)) static void __kstandin_param_##name(void) {                        \
    kstandin_param_register(#name, __kstandin_param_type_##type, &name);                          \
  }
#define MODULE_PARM_DESC(name, text)

#endif
