// How shell commands start on the simulated platform.
//
// Every child starts with the data root as its working directory,
// DEVICEFW_ROOT exported, and PATH with "<data root>/bin" first, so that the
// stand-ins of the system's tools (ifconfig, route, iptables, ...) are found
// before the host's. A command line that starts with the absolute path of one
// of the system's own scripts runs the stand-in below the data root instead.
// Children are started with posix_spawn: the locked process image is never
// copied. Without a data root nothing starts.
//
// The runner also keeps the texts of the last commands it ran, for tests.
//
// Errors follow the platform's rule: each call answers as the interface it
// stands in for does. Here that is the POSIX style: 0 (or a count), or -1,
// with errno set where the underlying call sets one.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Texts of the command record, terminator included.
constexpr size_t kShellTextRoom = 512;
// Commands the record keeps (the oldest is dropped first).
constexpr size_t kShellHistorySize = 16;

// Starts hostPath with argv (null-terminated) and the environment above.
// The child's signal mask is empty and its signals have their default
// actions. The child's pid, or -1 (no data root, the program cannot be
// started).
pid_t shell_spawn(const char* hostPath, const char* const argv[]);

// Waits for a child, again while interrupted by a signal. The wait status as
// waitpid reports it, or -1 when waiting fails otherwise.
int shell_wait(pid_t pid);

// Copies a command line to out (room bytes including the terminator); when its
// first word, after leading blanks, is one of the system scripts
// ("/bin/write_tq", "/bin/protect_tq", "/bin/write_root", "/bin/protect_root",
// "/etc/init.d/ifplugd.init", "/root/janitor.sh"), that word becomes the
// stand-in's host path in single quotes. 0, or -1 when there is no data root,
// the root cannot be quoted, or the result does not fit.
int shell_mapCommandLine(const char* commandLine, char* out, size_t room);

// The command record: shell_historyAdd keeps a text (cut to fit);
// shell_historyGet copies the entry `back` places before the newest (0 = the
// newest) into out and answers 0, or -1 when there is no such entry.
void shell_historyAdd(const char* text);
size_t shell_historyCount();
int shell_historyGet(size_t back, char* out, size_t room);
void shell_historyClear();
