// Xenomai native-skin calls on the simulated platform.
//
// The calls the firmware makes (timer, task creation, start, join, shadowing,
// mode switches, absolute sleeps) run on POSIX clocks and threads. Nothing
// here ever asks for a real-time priority: priorities are only checked for
// range. Shadowing and mode switches only mark the calling thread and count.
//
// Errors follow the platform's rule: each call answers as the interface it
// stands in for does, here a negative errno as the native skin answers.
//
// What callers may rely on, as with the real skin:
// - rt_timer_read() counts nanoseconds (CLOCK_MONOTONIC, or the virtual clock
//   below).
// - rt_task_sleep_until() works only in a real-time task: a thread started by
//   rt_task_create/rt_task_start or shadowed by rt_task_shadow. Any other
//   thread gets -EPERM (which is -1). A date already reached gives -ETIMEDOUT.
//
// Tests may switch to a virtual clock: it moves only when advanced, and a
// real-time sleep until a later date moves it to that date at once instead of
// sleeping, so that delays run instantly and deterministically.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t RTIME;  // nanoseconds
typedef int64_t SRTIME;

// One task record. The caller owns it and keeps it valid from rt_task_create
// until the task is joined or deleted.
typedef struct RT_TASK {
  uint32_t magic;     // set while the record describes a task
  int state;          // created, started, shadowed
  int prio;
  int mode;           // creation flags
  int stksize;
  pthread_t thread;   // once started
  char name[32];
} RT_TASK;

// Creation flags (rt_task_create, rt_task_shadow).
#define T_SUSP 0x00000001
#define T_FPU 0x00100000
#define T_JOINABLE 0x00000400

// Mode bits (rt_task_set_mode).
#define T_LOCK 0x00004000
#define T_RRB 0x00008000
#define T_NOSIG 0x00010000
#define T_WARNSW 0x00040000   // SIGXCPU when the task leaves primary mode
#define T_PRIMARY 0x00000200  // run in primary (real-time) mode

#define T_LOPRIO 0
#define T_HIPRIO 99

RTIME rt_timer_read(void);

// 0 after sleeping until date; -ETIMEDOUT when date has passed already;
// -EPERM when the caller is no real-time task.
int rt_task_sleep_until(RTIME date);

// 0, -EINVAL (no record, priority outside 0..99) or -ENOMEM. The stack size
// is a request; the simulation gives every task a host-sized stack.
int rt_task_create(RT_TASK* task, const char* name, int stksize, int prio, int mode);
// Runs entry(cookie) in the task's thread. 0, -EINVAL (no created task),
// -EBUSY (started already) or -ENOMEM.
int rt_task_start(RT_TASK* task, void (*entry)(void* cookie), void* cookie);
// Waits for a started task created with T_JOINABLE to end. 0, -EINVAL (not a
// started joinable task) or -EDEADLK (a task joining itself).
int rt_task_join(RT_TASK* task);
// Deletes a task that was created but never started: 0. A started task cannot
// be stopped by the simulation: -EBUSY. -EINVAL for no task.
int rt_task_delete(RT_TASK* task);
// Makes the calling thread a real-time task (task may be null, name may be
// null). 0, -EINVAL (priority outside 0..99) or -EBUSY (already a real-time
// task). Every call is counted.
int rt_task_shadow(RT_TASK* task, const char* name, int prio, int mode);
// mode := (mode & ~clrmask) | setmask for the calling task; the old mode goes
// to oldmode when given. 0, -EINVAL (bits outside the mode bits above) or
// -EPERM (the caller is no real-time task). Every call is counted.
int rt_task_set_mode(int clrmask, int setmask, int* oldmode);

// ---- simulation controls for tests ----

// Switches the virtual clock on (starting at the current real reading) or off.
void xeno_sim_useVirtualClock(int on);
// Moves the virtual clock forward.
void xeno_sim_advance(RTIME ns);
// The next count calls of rt_task_create fail with -ENOMEM.
void xeno_sim_failTaskCreates(int count);
// Mode bits of the calling thread, or -1 when it is no real-time task.
int xeno_sim_threadMode(void);

typedef struct XenoSimCounters {
  uint32_t shadows;       // rt_task_shadow calls
  uint32_t modeChanges;   // rt_task_set_mode calls
  uint32_t tasksCreated;  // successful rt_task_create calls
  uint32_t tasksStarted;
  uint32_t tasksJoined;
  uint32_t sleeps;        // rt_task_sleep_until calls from real-time tasks
} XenoSimCounters;

XenoSimCounters xeno_sim_counters(void);
void xeno_sim_resetCounters(void);

#ifdef __cplusplus
}
#endif
