/*
 * Checks how command lines are mapped into the data root, how the command history wraps, and in
 * what state a spawned child starts. TempRoot supplies the data root, which the shell calls find
 * through DEVICEFW_ROOT. The history, the environment and the signal settings belong to the whole
 * process, so each test that changes them puts them back. What a child saw comes back only through
 * its wait status.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace {

// Only the script path is quoted and moved. Leading blanks stay outside the quotes, and a blank or
// ';' ends the path. A longer name such as /bin/write_tqx is no match, nor is a script that is
// merely an argument of echo.
TEST(Shell, MapsOnlyALeadingSystemScript) {
  dfwtest::TempRoot root;
  const std::string r = root.path();
  struct Row {
    const char* in;
    std::string out;
  } rows[] = {
      {"/bin/write_tq", "'" + r + "/bin/write_tq'"},
      {"/etc/init.d/ifplugd.init stop", "'" + r + "/etc/init.d/ifplugd.init' stop"},
      {"  /root/janitor.sh", "  '" + r + "/root/janitor.sh'"},
      {"/bin/protect_root;ls", "'" + r + "/bin/protect_root';ls"},
      {"/bin/write_tqx", "/bin/write_tqx"},
      {"echo /bin/write_tq", "echo /bin/write_tq"},
      {"iptables -L", "iptables -L"},
      {"", ""},
  };
  char out[1024];
  for (const Row& row : rows) {
    ASSERT_EQ(shell_mapCommandLine(row.in, out, sizeof out), 0) << row.in;
    EXPECT_EQ(std::string(out), row.out) << row.in;
  }
  // The result needs the root's length plus 13 characters of path, two quotes and the terminator,
  // so r.size() + 16 bytes.
  EXPECT_EQ(shell_mapCommandLine("/bin/write_tq", out, r.size() + 5), -1) << "does not fit";
  EXPECT_EQ(shell_mapCommandLine("echo hello", out, 5), -1);
}

TEST(Shell, HistoryKeepsTheLastCommands) {
  shell_historyClear();
  char out[kShellTextRoom];
  EXPECT_EQ(shell_historyCount(), 0u);
  EXPECT_EQ(shell_historyGet(0, out, sizeof out), -1);
  // Two entries too many push out cmd 0 and cmd 1. Index 0 is the newest, so the highest index
  // then gives cmd 2.
  for (size_t i = 0; i < kShellHistorySize + 2; ++i) shell_historyAdd(("cmd " + std::to_string(i)).c_str());
  EXPECT_EQ(shell_historyCount(), kShellHistorySize);
  ASSERT_EQ(shell_historyGet(0, out, sizeof out), 0);
  EXPECT_STREQ(out, ("cmd " + std::to_string(kShellHistorySize + 1)).c_str());
  ASSERT_EQ(shell_historyGet(kShellHistorySize - 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "cmd 2");
  EXPECT_EQ(shell_historyGet(kShellHistorySize, out, sizeof out), -1);
  // An overlong command is stored cut to the text room less its terminator, not refused.
  shell_historyAdd(std::string(2000, 'x').c_str());
  ASSERT_EQ(shell_historyGet(0, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(kShellTextRoom - 1, 'x'));
  shell_historyClear();
  EXPECT_EQ(shell_historyCount(), 0u);
}

// Gives back the raw wait status, to be decoded with the W macros, or -1 when nothing was started.
int runShell(const char* script) {
  const char* argv[] = {"sh", "-c", script, nullptr};
  pid_t pid = shell_spawn("/bin/sh", argv);
  return pid < 0 ? -1 : shell_wait(pid);
}

TEST(Shell, ChildRunsInTheDataRootWithItsToolsFirst) {
  dfwtest::TempRoot root;
  // Each check has its own exit code, so a failure tells which one broke, and the final 4 proves
  // that the script ran to its end. pwd -P on both sides keeps a symbolic link in the temporary
  // path from causing a false mismatch.
  int status = runShell(
      "[ \"$(pwd -P)\" = \"$(cd \"$DEVICEFW_ROOT\" && pwd -P)\" ] || exit 1;"
      "[ \"${PATH%%:*}\" = \"$DEVICEFW_ROOT/bin\" ] || exit 2;"
      "[ \"$(command -v iptables)\" = \"$DEVICEFW_ROOT/bin/iptables\" ] || exit 3;"
      "exit 4");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_EQ(std::string(std::getenv("DEVICEFW_ROOT")), root.path()) << "the parent's environment is untouched";
}

// A parent that blocks or ignores a signal must not pass that on: the
// shell's pipelines and the stand-ins rely on default signal actions.
TEST(Shell, ChildStartsWithDefaultSignals) {
  dfwtest::TempRoot root;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // Blocked and ignored signals both survive fork and exec, unlike handlers. If either leaked into
  // the child, its kill would have no effect and the script would reach exit 0.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous), 0);

  struct Row {
    const char* script;
    int signal;
  } rows[] = {{"kill -USR1 $$; exit 0", SIGUSR1}, {"kill -USR2 $$; exit 0", SIGUSR2}};
  for (const Row& r : rows) {
    int status = runShell(r.script);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.signal) << r.script << " " << status;
  }
  sigaction(SIGUSR2, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Shell, FailuresAnswerMinusOne) {
  dfwtest::TempRoot root;
  const char* argv[] = {"nosuch", nullptr};
  EXPECT_EQ(shell_spawn(root.host("/bin/nosuch").c_str(), argv), -1);
  EXPECT_EQ(shell_wait(getpid()), -1) << "not a child";

  std::string keep = root.path();
  unsetenv("DEVICEFW_ROOT");
  char out[64];
  const char* sh[] = {"sh", "-c", "exit 0", nullptr};
  EXPECT_EQ(shell_spawn("/bin/sh", sh), -1) << "nothing starts without a data root";
  EXPECT_EQ(shell_mapCommandLine("true", out, sizeof out), -1);
  setenv("DEVICEFW_ROOT", keep.c_str(), 1);
}

}  // namespace
