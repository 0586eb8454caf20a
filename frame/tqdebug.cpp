#include "frame/tqdebug.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
int debugEnabled = 0;
}

void tqdebug_enable() { debugEnabled = 1; }
void tqdebug_disable() { debugEnabled = 0; }

void printd(const char* format, ...) {
  if (!debugEnabled) return;
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}
