/* Kernel stand-in: device classes and devices (names only: no /dev node). */
#ifndef KSTANDIN_LINUX_DEVICE_H
#define KSTANDIN_LINUX_DEVICE_H
#include "types.h"
#include "err.h"
struct module;
struct class;
struct device;
struct class* class_create(struct module* owner, const char* name);
void class_destroy(struct class* cls);
struct device* device_create(struct class* cls, struct device* parent, dev_t devt, void* drvdata,
                             const char* fmt, ...) __attribute__((format(printf, 5, 6)));
void device_destroy(struct class* cls, dev_t devt);
#endif
