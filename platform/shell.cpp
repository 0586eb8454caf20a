/*
 * Starts child programs below the data root, waits for them, rewrites command lines that name a
 * system script, and records recent command texts in a ring. These are separate steps that the
 * caller joins: mapping and recording start nothing, and the pid from shell_spawn goes to
 * shell_wait. The environment buffers and the ring are static, each guarded by its own lock.
 */
#include "platform/shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/tqpath.h"

extern char** environ;

namespace {

// The system's own scripts, as the firmware names them.
constexpr const char* kScripts[] = {
    "/bin/write_tq", "/bin/protect_tq",          "/bin/write_root",
    "/bin/protect_root", "/etc/init.d/ifplugd.init", "/root/janitor.sh",
};

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Keeps a longer name from matching: "/bin/write_tq;ls" names the script, "/bin/write_tqx" does
// not.
bool endsWord(char c) { return c == 0 || std::strchr(" \t\n;&|<>()", c) != nullptr; }

// The child's environment, rebuilt for every start under envLock (no
// allocation; entries beyond the table's room are left out).
constexpr size_t kMaxEnv = 256;
std::mutex envLock;
char pathVar[8192];
char rootVar[1024];
char* envp[kMaxEnv + 1];

// Fills envp for the next spawn; the caller must hold envLock. Inherited entries are pointers into
// environ, not copies. A PATH or root text that would be cut makes it fail, so no child gets a
// shortened path.
bool buildEnvironment(const char* root) {
  const char* hostPath = std::getenv("PATH");
  if (!hostPath || !*hostPath) hostPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  int n = std::snprintf(pathVar, sizeof pathVar, "PATH=%s/bin:%s", root, hostPath);
  if (n < 0 || static_cast<size_t>(n) >= sizeof pathVar) return false;
  n = std::snprintf(rootVar, sizeof rootVar, "DEVICEFW_ROOT=%s", root);
  if (n < 0 || static_cast<size_t>(n) >= sizeof rootVar) return false;
  size_t k = 0;
  envp[k++] = pathVar;
  envp[k++] = rootVar;
  // Two slots are already taken, so at most 254 inherited entries fit, and index 256 stays free
  // for the closing null.
  for (char** e = environ; e && *e && k < kMaxEnv; ++e) {
    if (!startsWith(*e, "PATH=") && !startsWith(*e, "DEVICEFW_ROOT=")) envp[k++] = *e;
  }
  envp[k] = nullptr;
  return true;
}

std::mutex historyLock;
char history[kShellHistorySize][kShellTextRoom];
size_t historyNext = 0;  // slot the next text goes to
size_t historyHeld = 0;

}  // namespace

pid_t shell_spawn(const char* hostPath, const char* const argv[]) {
  const char* root = tqpath_root();
  if (!root || !hostPath || !argv || !argv[0]) return -1;
  // Where the spawn runs as a plain fork (qemu's user mode), a failed exec
  // would only show as the child's exit status 127: look first.
  if (::access(hostPath, X_OK) != 0) return -1;
  // Held until posix_spawn returns, since envp and its strings are shared by all starts.
  std::lock_guard<std::mutex> g(envLock);
  if (!buildEnvironment(root)) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = posix_spawn_file_actions_addchdir_np(&actions, root);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawn ignores the two signal sets given above.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, hostPath, &actions, &attr, const_cast<char* const*>(argv), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The status is still encoded: on Linux an exit code of 3 comes back as 768. A pid can be reaped
// once; a second wait for it gives -1.
int shell_wait(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

int shell_mapCommandLine(const char* commandLine, char* out, size_t room) {
  const char* root = tqpath_root();
  // A single quote in the root would end the quoting around the host path early.
  if (!root || !commandLine || !out || room == 0 || std::strchr(root, '\'') != nullptr) return -1;
  size_t lead = std::strspn(commandLine, " \t");
  const char* word = commandLine + lead;
  int n = -1;
  bool mapped = false;
  for (const char* script : kScripts) {
    size_t len = std::strlen(script);
    if (std::strncmp(word, script, len) != 0 || !endsWord(word[len])) continue;
    TqPath host(script);
    if (!host.ok()) return -1;
    n = std::snprintf(out, room, "%.*s'%s'%s", static_cast<int>(lead), commandLine, host.c_str(), word + len);
    mapped = true;
    break;
  }
  if (!mapped) n = std::snprintf(out, room, "%s", commandLine);
  if (n < 0 || static_cast<size_t>(n) >= room) {
    // Emptied so that a cut command line cannot be run by mistake.
    out[0] = 0;
    return -1;
  }
  return 0;
}

void shell_historyAdd(const char* text) {
  std::lock_guard<std::mutex> g(historyLock);
  std::snprintf(history[historyNext], kShellTextRoom, "%s", text ? text : "");
  historyNext = (historyNext + 1) % kShellHistorySize;
  if (historyHeld < kShellHistorySize) ++historyHeld;
}

size_t shell_historyCount() {
  std::lock_guard<std::mutex> g(historyLock);
  return historyHeld;
}

int shell_historyGet(size_t back, char* out, size_t room) {
  std::lock_guard<std::mutex> g(historyLock);
  if (back >= historyHeld || !out || room == 0) return -1;
  // Adding the size first keeps the unsigned sum from wrapping, as back is at most 15 here. With
  // historyNext 0 and back 0 the slot is 15, the last one written.
  size_t i = (historyNext + kShellHistorySize - 1 - back) % kShellHistorySize;
  std::snprintf(out, room, "%s", history[i]);
  return 0;
}

void shell_historyClear() {
  std::lock_guard<std::mutex> g(historyLock);
  // The old texts stay in the slots, but a held count of 0 makes them unreachable.
  historyNext = 0;
  historyHeld = 0;
}
