// The program's orderly end, reachable from every layer: the program
// registers its exit routine at start-up (app/main.h, exit_TQ) and a lower
// layer (the legacy "EXIT" command) ends the process through tqexit_run.
#pragma once

typedef void (*tqexit_function)();

// Registers the exit routine; it must not return. Null forgets it.
void tqexit_setHook(tqexit_function hook);

// Calls the registered routine; without one the process ends with status 0.
[[noreturn]] void tqexit_run();
