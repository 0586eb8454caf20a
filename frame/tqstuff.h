// Operating-system services every module uses: shell commands and the
// file-system switches, path classes, thread creation, real-time deadlines and
// delays, the deferred-call queue, random numbers and the potentiometer grid.
// The debug switch itself is frame/tqdebug.h.
//
// Errors, as everywhere in the frame: 0, or a negative SCPI error number
// (frame/scpi_errors.h); -1 only where a function says so (the file-system
// switches and waits on a child, which report what the system reported).
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

#include "frame/tqdebug.h"
#include "frame/tqtypes.h"

// ---- shell commands and file systems ----

// Runs "/bin/sh" "-c" commandLine in a child and waits for it; one command at
// a time in the whole process. The child runs in the data root with
// "<data root>/bin" first on PATH; a leading system-script path is mapped
// below the data root (platform/shell.h). Callers map any other fixed path in
// their text themselves. Answers the child's wait status; -200 for a command
// longer than 510 characters (nothing runs); -1 when waiting fails, or when
// the child cannot be started.
int tqstuffSystem(const char* commandLine);

// Starts the shell for commandLine (called by tqstuffSystem with the shell
// lock held): prints the command in debug output and answers the child's pid,
// or -1 when it cannot be started.
pid_t tqstuffSystemChild(const char* commandLine);

// Runs a program without a shell: argv[0] is the logical absolute path of the
// program (mapped below the data root), argv is null-terminated. Same lock,
// environment, record and results as tqstuffSystem; the limit of 510
// characters applies to the arguments joined by blanks.
int tqstuffSystemArgv(const char* const argv[]);

// File-system switches. Each answers -1 at once, printing nothing, when its
// script is not executable. The write/protect pairs are counted per file
// system: the write script runs only when the count goes from 0 to 1 and the
// protect script only when it goes from 1 to 0 (the count never drops below
// 0), so that one caller's protect does not close the file system under
// another caller still writing. A switch that runs its script prints a box in
// debug output and answers the script's wait status; one that only counts
// answers 0.
int tqstuffWriteTq();
int tqstuffProtectTq();
int tqstuffWriteRoot();
int tqstuffProtectRoot();

// Writes text and a line feed to the serial console "/dev/ttyS0".
void tqstuffTTYMessage(const char* text);

// Path classes of a logical path: 1 or 0.
int tqstuffIsTempFile(const char* path);  // "/media/ram/..." or "/tolvane/temp/..."
int tqstuffIsTqFile(const char* path);    // below "/tolvane/" and not temporary
int tqstuffIsRootFile(const char* path);  // neither of the above

// ---- threads ----

// Creates a thread with default attributes and the given stack size in
// bytes. On this host the stack is at least kTqstuffHostStackFloor; the ARM
// target build keeps the size asked for. 0, or -200 when the attributes
// cannot be set up, the stack size is refused or the thread cannot be created
// (each reported in debug output).
int tqstuffPthreadCreate(pthread_t* threadHandle, void* (*body)(void*), void* argument, size_t stackSize);

#if defined(DEVICEFW_SANITIZED)
constexpr size_t kTqstuffHostStackFloor = 1024 * 1024;
#else
constexpr size_t kTqstuffHostStackFloor = 256 * 1024;
#endif

// Prints the process's virtual size and locked memory in debug output.
void tqstuff_printMemoryUsage();

// ---- real-time deadlines (nanoseconds of the real-time timer) ----

// *deadline = now + microseconds.
void tq_abstime_setnew(tq_abstime* deadline, uint32_t microseconds);
// *deadline = the later of *deadline and now + microseconds.
void tq_abstime_setmin(tq_abstime* deadline, uint32_t microseconds);
// The timer now. (Named apart from the type tq_abstime, which C and C++ do not
// let share its name with a function.)
tq_abstime tq_abstime_now();
// The timer now in milliseconds, truncated.
tq_abstime tq_abstime_ms();
// Nanoseconds to seconds.
tq_time tq_abstime2tq_time(tq_abstime abstime);
// Sleeps until the deadline; returns at once when it has passed. Never fails:
// a caller that is no real-time task waits in a short-lived real-time task,
// and without one in nanosleep.
void tq_abstime_wait(tq_abstime deadline);
// Waits at least the given number of microseconds.
void tqstuff_delay_us(uint32_t microseconds);

// ---- deferred calls ----

typedef void (*tqstuff_deferredFunction)(uintptr_t argument);

// Calls function(argument) once delayMicroseconds have passed, counted by
// the executor's periods; a delay of 0 calls it before returning. Two slots
// hold the pending calls. A request whose function and argument are already
// queued succeeds and keeps the queued call's remaining delay. 0, or -321
// ("Out of memory") when both slots hold other calls (the call is dropped).
int tqstuff_deferredCall(tqstuff_deferredFunction function, uintptr_t argument, uint32_t delayMicroseconds);

// The executor's step once per period: serves one deferred call. It takes
// slot 0 when that holds a call, else slot 1, else does nothing. When the
// slot's remaining delay is at least periodMicroseconds it is reduced by the
// period; otherwise the slot is emptied and its function called (outside the
// queue's lock, so the function may queue calls itself). Only the chosen slot
// counts down. Answers 1 when a function was called, else 0.
int tqstuff_serveDeferredCall(uint32_t periodMicroseconds);

// ---- random numbers (the C library's rand, never seeded here) ----

// An integer in [low, high].
int32_t tqstuff_getRandomNumber(int32_t low, int32_t high);
// A Gaussian deviate (polar method); the spare deviate assumes one caller thread.
float tqstuff_randn(float mean, float standardDeviation);

// ---- potentiometer grid ----

// The nearest of 538 + 244 n ohms, n = 0 .. 1022 (halves away from zero;
// below the grid 538, above it 249,906; NaN gives 538).
double roundResistance(double ohms);
