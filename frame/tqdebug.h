// Debug output switch ("-v") and the debug print every module uses.
#pragma once

extern "C" {
// Non-zero while debug output is on; every printd prints only then.
extern int debugEnabled;
}

void tqdebug_enable();
void tqdebug_disable();
// The switch as every thread reads it (it may change while they run).
inline bool tqdebug_enabled() { return __atomic_load_n(&debugEnabled, __ATOMIC_RELAXED) != 0; }

// printf-style debug print to standard output, active only while debugEnabled.
void printd(const char* format, ...) __attribute__((format(printf, 1, 2)));
