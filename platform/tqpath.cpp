/*
 * Maps absolute logical paths to host paths below the data root, opens files through that mapping,
 * and lays out the tree itself. tqfopen() and tqopen() map the path first, then, for writing, look
 * up its class and ask tqpath_writable(). Whether the data and root file systems are writable is
 * kept as flag files below /var/fs, which scripts written by tqpath_prepare_root() create and
 * remove. That state therefore lives on disk, where separate script processes can change it.
 */
#include "platform/tqpath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool startsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Matches whole components only: "/a/../b" and "/a/.." are caught, while "/a/..b" and "/a/b.."
// pass. Reading c[2] stays in bounds because c[1] is known to be a dot by then.
bool hasDotDot(const char* p) {
  for (const char* c = p; *c; ++c) {
    if (c[0] == '.' && c[1] == '.' && (c == p || c[-1] == '/') && (c[2] == '/' || c[2] == 0)) return true;
  }
  return false;
}

// "r+" counts as writing because of the plus sign; "r" and "rb" do not.
bool writeMode(const char* mode) { return std::strpbrk(mode, "wa+") != nullptr; }

int mkdirs(const char* hostPath) {
  char buf[512];
  size_t n = std::strlen(hostPath);
  if (n >= sizeof buf) return -1;
  std::memcpy(buf, hostPath, n + 1);
  // Cuts the path at each slash in turn, creates that prefix and restores the slash, so "/a/b"
  // makes "/a" and then "/a/b". Starting at 1 avoids an empty first prefix, and running up to n
  // includes the last component.
  for (size_t i = 1; i <= n; ++i) {
    if (buf[i] == '/' || buf[i] == 0) {
      char c = buf[i];
      buf[i] = 0;
      // EEXIST is accepted so that a repeated run, or a parent shared by several paths, succeeds.
      if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
      buf[i] = c;
    }
  }
  return 0;
}

// Helpers every stand-in script sources: where the data root is, and the
// record of each call that tests read.
constexpr const char* kStandinLib =
    "# Shared by the simulation's stand-in scripts.\n"
    "record() { mkdir -p \"$DFW_ROOT/var/log\"; printf '%s\\n' \"$*\" >> \"$DFW_ROOT/var/log/commands\"; }\n"
    "flag() { mkdir -p \"$DFW_ROOT/var/fs\"; if [ \"$2\" = on ]; then : > \"$DFW_ROOT/var/fs/$1.rw\"; "
    "else rm -f \"$DFW_ROOT/var/fs/$1.rw\"; fi; }\n";

struct Standin {
  const char* logical;  // where the firmware looks for it
  const char* body;     // after the shebang and the sourcing line
};

// They never touch the host's network, firewall, routes, users or mounts.
constexpr Standin kStandins[] = {
    {"/bin/write_tq", "record write_tq \"$@\"\nflag tq on\n"},
    {"/bin/protect_tq", "record protect_tq \"$@\"\nflag tq off\n"},
    {"/bin/write_root", "record write_root \"$@\"\nflag root on\n"},
    {"/bin/protect_root", "record protect_root \"$@\"\nflag root off\n"},
    {"/bin/ifplugd.init", "record ifplugd.init \"$@\"\n"},
    {"/etc/init.d/ifplugd.init", "record ifplugd.init \"$@\"\n"},
    {"/bin/ifconfig",
     "record ifconfig \"$@\"\n"
     "echo 'eth0      Link encap:Ethernet  HWaddr 02:00:00:00:00:01  '\n"},
    {"/bin/route",
     "record route \"$@\"\n"
     "echo 'Kernel IP routing table'\n"
     "echo 'Destination     Gateway         Genmask         Flags Metric Ref    Use Iface'\n"},
    {"/bin/iptables", "record iptables \"$@\"\n"},
    {"/bin/janitor.sh", "record janitor.sh \"$@\"\n"},
    {"/root/janitor.sh", "record janitor.sh \"$@\"\n"},
};

constexpr const char* kDirs[] = {
    "/tolvane", "/tolvane/dev", "/tolvane/dev/conf", "/tolvane/cust", "/tolvane/cust/list",
    "/tolvane/cust/flatness", "/tolvane/temp", "/media/ram", "/etc/network", "/etc/init.d",
    "/root", "/bin", "/dev", "/var/log", "/var/fs",
};

int writeFile(const char* hostPath, const char* text, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link.
  int fd = ::open(hostPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return -1;
  size_t n = std::strlen(text);
  bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  // open() applies the umask to mode and ignores mode for an existing file, so the permissions are
  // set explicitly. The call stands before "&& ok" so that it runs even after a short write.
  ok = (::fchmod(fd, mode) == 0) && ok;
  return (::close(fd) == 0 && ok) ? 0 : -1;
}

}  // namespace

const char* tqpath_root() {
  const char* r = std::getenv("DEVICEFW_ROOT");
  return (r && *r) ? r : nullptr;
}

TqPathClass tqpath_class(const char* logical) {
  // Must come before the "/tolvane/" test, which would otherwise claim the temp directory and make
  // it subject to write protection. The prefixes end in a slash, so "/tolvane" itself falls
  // through to TQPATH_ROOT.
  if (startsWith(logical, "/media/ram/") || startsWith(logical, "/tolvane/temp/")) return TQPATH_TEMP;
  if (startsWith(logical, "/tolvane/")) return TQPATH_TQ;
  if (startsWith(logical, "/dev/") || startsWith(logical, "/proc/")) return TQPATH_DEVICE;
  return TQPATH_ROOT;
}

int tqpath_map(const char* logical, char* out, size_t room) {
  const char* root = tqpath_root();
  // These failures leave out untouched, whereas a result that is too long empties it.
  if (!root || !logical || logical[0] != '/' || hasDotDot(logical) || room == 0) return -1;
  // The process's own view of itself is not part of the data tree.
  int n = startsWith(logical, "/proc/") ? std::snprintf(out, room, "%s", logical)
                                         : std::snprintf(out, room, "%s%s", root, logical);
  // snprintf() returns the length it needed, without the terminator. Root "/tmp/r" and "/dev/x"
  // give 12 characters, so room must be at least 13.
  if (n < 0 || static_cast<size_t>(n) >= room) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

// buf_ is declared before ok_, so it is zeroed before tqpath_map() fills it; the reverse order
// would wipe the result.
TqPath::TqPath(const char* logical) : buf_{}, ok_(tqpath_map(logical, buf_, sizeof buf_) == 0) {
  if (!ok_) buf_[0] = 0;
}

bool tqpath_writable(TqPathClass cls) {
  if (cls == TQPATH_TEMP || cls == TQPATH_DEVICE) return true;
  TqPath flag(cls == TQPATH_TQ ? "/var/fs/tq.rw" : "/var/fs/root.rw");
  // Looked up at each call, so a switch takes effect on the next open but not on files already
  // open. Without a data root the answer is no.
  return flag.ok() && ::access(flag.c_str(), F_OK) == 0;
}

FILE* tqfopen(const char* logical, const char* mode) {
  TqPath p(logical);
  if (!p.ok()) {
    errno = ENOENT;
    return nullptr;
  }
  if (writeMode(mode) && !tqpath_writable(tqpath_class(logical))) {
    errno = EROFS;
    return nullptr;
  }
  return std::fopen(p.c_str(), mode);
}

int tqopen(const char* logical, int flags, mode_t mode) {
  TqPath p(logical);
  if (!p.ok()) {
    errno = ENOENT;
    return -1;
  }
  // O_RDONLY has no bit of its own to test, so the flags that can change something are tested
  // instead. O_CREAT and O_TRUNC count even without a write mode.
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) && !tqpath_writable(tqpath_class(logical))) {
    errno = EROFS;
    return -1;
  }
  return ::open(p.c_str(), flags | O_CLOEXEC, mode);
}

int tqpath_prepare_root() {
  const char* root = tqpath_root();
  // The root is quoted into the stand-in scripts.
  if (!root || std::strpbrk(root, "'\n") != nullptr) return -1;
  if (mkdirs(root) != 0) return -1;
  for (const char* d : kDirs) {
    TqPath p(d);
    if (!p.ok() || mkdirs(p.c_str()) != 0) return -1;
  }
  TqPath lib("/bin/standin.sh");
  // Sourced by the other scripts rather than run, so it needs no execute bit.
  if (writeFile(lib.c_str(), kStandinLib, 0644) != 0) return -1;
  char text[1024];
  // Each script gets the same header, which sets DFW_ROOT and sources the helpers, followed by its
  // own body. Scripts from an earlier run are overwritten, which picks up a changed root.
  for (const Standin& s : kStandins) {
    TqPath p(s.logical);
    // Scripts outside bin/ find the helpers through the root's bin/.
    std::snprintf(text, sizeof text,
                  "#!/bin/sh\n# devicefw simulation stand-in\nDFW_ROOT='%s'\n. \"$DFW_ROOT/bin/standin.sh\"\n%s", root,
                  s.body);
    if (!p.ok() || writeFile(p.c_str(), text, 0755) != 0) return -1;
  }
  return 0;
}
