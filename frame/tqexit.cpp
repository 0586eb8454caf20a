/*
 * Holds one replaceable exit hook; _exit follows if it is unset or returns, skipping atexit
 * handlers and stdio flushing.
 */
#include "frame/tqexit.h"

#include <unistd.h>

#include <atomic>

namespace {
std::atomic<tqexit_function> exitHook{nullptr};
}

void tqexit_setHook(tqexit_function hook) { exitHook.store(hook); }

void tqexit_run() {
  if (tqexit_function hook = exitHook.load()) hook();
  _exit(0);
}
