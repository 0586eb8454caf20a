/*
 * Checks how logical device paths are classed, mapped below DEVICEFW_ROOT and opened. The class of
 * a path decides which switch script must have run before it can be opened for writing, and
 * temporary paths need none. The scripts in the prepared root log their own names and arguments,
 * which root.commands() returns.
 */
#include "platform/tqpath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace {

// No root is prepared here, as the text of the path alone decides. The bare /tolvane is classed
// with the root although the paths below it are not.
TEST(TqPath, ClassesAreDecidedOnTheLogicalPath) {
  struct Row {
    const char* path;
    TqPathClass cls;
  } rows[] = {
      {"/tolvane/temp/x", TQPATH_TEMP},         {"/media/ram/gateway", TQPATH_TEMP},
      {"/tolvane/cust/sav1", TQPATH_TQ},        {"/tolvane/dev/sn", TQPATH_TQ},
      {"/etc/network/interfaces", TQPATH_ROOT}, {"/root/kandelwisp.tar", TQPATH_ROOT},
      {"/dev/ttyS0", TQPATH_DEVICE},            {"/tolvane", TQPATH_ROOT},
  };
  for (const Row& r : rows) EXPECT_EQ(tqpath_class(r.path), r.cls) << r.path;
}

TEST(TqPath, MapsBelowTheRootAndRefusesEscapes) {
  dfwtest::TempRoot root;
  char out[512];
  ASSERT_EQ(tqpath_map("/tolvane/dev/sn", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), root.path() + "/tolvane/dev/sn");
  // A '..' component is refused even where the result would still lie below the root, as here. A
  // name that only begins with two dots, like ..hidden, is accepted.
  EXPECT_EQ(tqpath_map("/tolvane/../etc/passwd", out, sizeof out), -1);
  EXPECT_EQ(tqpath_map("/tolvane/cust/..", out, sizeof out), -1);
  EXPECT_EQ(tqpath_map("relative", out, sizeof out), -1);
  EXPECT_EQ(tqpath_map("/tolvane/dev/sn", out, 8), -1);
  EXPECT_EQ(tqpath_map("/tolvane/..hidden", out, sizeof out), 0);
}

TEST(TqPath, NoRootNoPath) {
  const char* saved = std::getenv("DEVICEFW_ROOT");
  // Copied, because the pointer from getenv may no longer be valid once the environment changes.
  std::string keep = saved ? saved : "";
  unsetenv("DEVICEFW_ROOT");
  char out[64];
  EXPECT_EQ(tqpath_root(), nullptr);
  EXPECT_EQ(tqpath_map("/tolvane/dev/sn", out, sizeof out), -1);
  EXPECT_EQ(tqfopen("/tolvane/dev/sn", "r"), nullptr);
  setenv("DEVICEFW_ROOT", keep.c_str(), 1);
}

TEST(TqPath, WritesNeedTheSwitchOfTheirFileSystem) {
  dfwtest::TempRoot root;
  errno = 0;
  EXPECT_EQ(tqfopen("/tolvane/dev/sn", "w"), nullptr);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(tqopen("/etc/network/interfaces", O_WRONLY | O_CREAT), -1);
  FILE* tmp = tqfopen("/tolvane/temp/scratch", "w");
  ASSERT_NE(tmp, nullptr);
  fclose(tmp);

  // The script runs in a child process, so the switch it sets is kept outside this process and the
  // next open has to look it up afresh. It frees one class only; the root stays protected.
  ASSERT_EQ(system(root.host("/bin/write_tq").c_str()), 0);
  EXPECT_TRUE(tqpath_writable(TQPATH_TQ));
  EXPECT_FALSE(tqpath_writable(TQPATH_ROOT));
  FILE* f = tqfopen("/tolvane/dev/sn", "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(system(root.host("/bin/protect_tq").c_str()), 0);
  EXPECT_FALSE(tqpath_writable(TQPATH_TQ));
  // Just the two scripts run above: the refused opens did not start one themselves.
  EXPECT_EQ(root.commands(), "write_tq\nprotect_tq\n");
}

TEST(TqPath, PreparedRootHasTheTreeAndExecutableStandIns) {
  dfwtest::TempRoot root;
  for (const char* d : {"/tolvane/dev/conf", "/tolvane/cust/list", "/media/ram", "/etc/network"})
    EXPECT_TRUE(root.exists(d)) << d;
  for (const char* s : {"/bin/write_tq", "/bin/protect_root", "/bin/iptables", "/etc/init.d/ifplugd.init",
                        "/root/janitor.sh"})
    EXPECT_EQ(access(root.host(s).c_str(), X_OK), 0) << s;
  ASSERT_EQ(system((root.host("/etc/init.d/ifplugd.init") + " stop").c_str()), 0);
  EXPECT_EQ(root.commands(), "ifplugd.init stop\n");
}

}  // namespace
