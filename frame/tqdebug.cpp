/*
 * Keeps one process-wide switch, accessed atomically but without ordering other memory, and prints
 * debug text while it is set.
 */
#include "frame/tqdebug.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
int debugEnabled = 0;
}

void tqdebug_enable() { __atomic_store_n(&debugEnabled, 1, __ATOMIC_RELAXED); }
void tqdebug_disable() { __atomic_store_n(&debugEnabled, 0, __ATOMIC_RELAXED); }

void printd(const char* format, ...) {
  if (!tqdebug_enabled()) return;
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}
