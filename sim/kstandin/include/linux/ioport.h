/* Kernel stand-in: claims of physical address ranges. A range that overlaps
 * a claimed one is refused (NULL). */
#ifndef KSTANDIN_LINUX_IOPORT_H
#define KSTANDIN_LINUX_IOPORT_H
#include "types.h"
struct resource {
  resource_size_t start;
  resource_size_t end;
  const char* name;
};
struct resource* request_mem_region(resource_size_t start, resource_size_t n, const char* name);
void release_mem_region(resource_size_t start, resource_size_t n);
#endif
