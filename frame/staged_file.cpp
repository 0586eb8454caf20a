/*
 * Replaces a file so that a broken transfer or refused content leaves the previous one. After
 * staged_file_init(), staged_file_begin() opens a staging file beside the target,
 * staged_file_write() fills it, and either staged_file_commit() or staged_file_rollback() ends the
 * transfer and makes the record idle. A descriptor of 0 or more marks a record in use. The commit
 * renames the staged file over the target, lets the loader judge it and goes back to a hard-linked
 * copy on refusal. staged_file_sweep() clears up after interrupted transfers and must not run
 * during one.
 */
#include "frame/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "platform/tqpath.h"

namespace {

// Where received files may go, and how many directory levels below each.
struct Area {
  const char* prefix;  // logical, with its final '/'
  // Counts the slashes allowed after the prefix: "/tolvane/cust/list/a" has two and passes with 3,
  // while "/root/a/b" has one and fails with 0.
  int32_t depth;
};
constexpr Area kAreas[] = {
    {"/tolvane/", 3},      // identity, calibration, tables, customer lists
    {"/root/", 0},         // the firmware archive
    {"/etc/network/", 0},  // the interfaces file
};

constexpr size_t kSuffixLength = sizeof STAGED_FILE_SUFFIX - 1;
constexpr size_t kKeptLength = sizeof STAGED_FILE_KEPT_SUFFIX - 1;
// A derived logical name: the target and the longer suffix.
constexpr size_t kDerivedSize = STAGED_FILE_NAME_SIZE + kKeptLength;

// The area test compares text only, so a ".." component could lead out of the area. Only whole
// components count: "/tolvane/../x" is caught, "/tolvane/a..b" is not.
bool hasDotDot(const char* p) {
  for (const char* c = p; *c; ++c)
    if (c[0] == '.' && c[1] == '.' && (c == p || c[-1] == '/') && (c[2] == '/' || c[2] == 0)) return true;
  return false;
}

bool inArea(const char* logical) {
  for (const Area& a : kAreas) {
    const size_t n = std::strlen(a.prefix);
    if (std::strncmp(logical, a.prefix, n) != 0 || logical[n] == 0) continue;
    int32_t levels = 0;
    for (const char* c = logical + n; *c; ++c) levels += *c == '/';
    return levels <= a.depth;
  }
  return false;
}

// Every existing component must be a plain directory or, for the last one, a
// file that is no symlink.
bool confined(const char* logical) {
  char prefix[STAGED_FILE_NAME_SIZE];
  const size_t n = std::strlen(logical);
  for (size_t i = 1; i <= n; ++i) {
    if (logical[i] != '/' && logical[i] != 0) continue;
    std::memcpy(prefix, logical, i);
    prefix[i] = 0;
    TqPath host(prefix);
    if (!host.ok()) return false;
    struct stat st;
    // A component that does not exist ends the walk with yes, as nothing can exist below it; any
    // other lstat() error refuses.
    if (::lstat(host.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return false;
    if (logical[i] == '/' && !S_ISDIR(st.st_mode)) return false;
    if (logical[i] == 0 && S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

void derived(const char* target, const char* suffix, char (&out)[kDerivedSize]) {
  std::snprintf(out, sizeof out, "%s%s", target, suffix);
}

void removeLogical(const char* logical) {
  TqPath p(logical);
  if (p.ok()) ::unlink(p.c_str());
}

bool renameLogical(const char* from, const char* to) {
  TqPath a(from);
  TqPath b(to);
  // The simulated file systems refuse opens when read-only; a rename must be
  // refused the same way.
  return a.ok() && b.ok() && tqpath_writable(tqpath_class(to)) && ::rename(a.c_str(), b.c_str()) == 0;
}

// Makes a rename in the target's directory durable. Best effort: the rename
// itself already happened.
void syncDirectory(const char* target) {
  TqPath host(target);
  if (!host.ok()) return;
  char dir[sizeof host];
  std::snprintf(dir, sizeof dir, "%s", host.c_str());
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) return;
  *(slash == dir ? slash + 1 : slash) = 0;
  // A rename changes the directory, so the sync goes to the directory; fsync() on the file need
  // not cover its new name.
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void makeIdle(staged_file* f) {
  f->fd = -1;
  f->failed = 0;
  f->target[0] = 0;
}

// Closes the staging file: true when every byte reached the storage.
bool closeStaging(staged_file* f) {
  bool ok = f->failed == 0;
  // Each call stands left of && so that both run even after a failure; otherwise the descriptor
  // could stay open.
  ok = ::fsync(f->fd) == 0 && ok;
  ok = ::close(f->fd) == 0 && ok;
  f->fd = -1;
  return ok;
}

bool endsWith(const char* text, size_t n, const char* suffix, size_t k) {
  return n > k && std::memcmp(text + n - k, suffix, k) == 0;
}

// Opens the write switch of the file's file system around one change.
template <class Change>
void switched(const char* logical, Change change) {
  const bool tq = tqstuffIsTqFile(logical) != 0;
  const bool root = !tq && tqstuffIsRootFile(logical) != 0;
  if (tq) tqstuffWriteTq();
  if (root) tqstuffWriteRoot();
  change();
  if (tq) tqstuffProtectTq();
  if (root) tqstuffProtectRoot();
}

int32_t sweepDirectory(const char* logical, int32_t depth) {
  TqPath host(logical);
  if (!host.ok()) return 0;
  DIR* d = ::opendir(host.c_str());
  if (d == nullptr) return 0;
  int32_t count = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    char path[kDerivedSize];
    // The names are joined without a separator, so logical must end with '/'; the recursion below
    // adds it.
    const int n = std::snprintf(path, sizeof path, "%s%s", logical, e->d_name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) continue;
    TqPath entry(path);
    struct stat st;
    if (!entry.ok() || ::lstat(entry.c_str(), &st) != 0) continue;
    const size_t len = static_cast<size_t>(n);
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0 && len + 1 < sizeof path) {
        path[len] = '/';
        path[len + 1] = 0;
        count += sweepDirectory(path, depth - 1);
      }
    } else if (S_ISREG(st.st_mode) && endsWith(path, len, STAGED_FILE_KEPT_SUFFIX, kKeptLength)) {
      // A kept copy still present means that a commit did not reach its end, so the old content
      // goes back over the target. That holds even when the loader had accepted the new file but
      // the copy was not yet removed.
      char target[kDerivedSize];
      std::memcpy(target, path, len - kKeptLength);
      target[len - kKeptLength] = 0;
      printd("staged_file_sweep(): <%s> put back\n", target);
      switched(path, [&] { renameLogical(path, target); });
      ++count;
    } else if (S_ISREG(st.st_mode) && endsWith(path, len, STAGED_FILE_SUFFIX, kSuffixLength)) {
      printd("staged_file_sweep(): <%s> removed\n", path);
      switched(path, [&] { removeLogical(path); });
      ++count;
    }
  }
  ::closedir(d);
  return count;
}

}  // namespace

void staged_file_init(staged_file* f) { makeIdle(f); }

int32_t staged_file_active(const staged_file* f) { return f->fd >= 0 ? 1 : 0; }

bool staged_file_accepts(const char* target) {
  return target != nullptr && target[0] == '/' && std::strlen(target) < STAGED_FILE_NAME_SIZE &&
         !hasDotDot(target) && inArea(target) && confined(target);
}

int32_t staged_file_begin(staged_file* f, const char* target) {
  if (f->fd >= 0 || !staged_file_accepts(target)) return STAGED_FILE_FAILED;
  char staging[kDerivedSize];
  derived(target, STAGED_FILE_SUFFIX, staging);
  // O_EXCL below fails on an existing name, so a leftover of an earlier attempt has to go first.
  removeLogical(staging);
  const int fd = tqopen(staging, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    printd("staged_file_begin(): cannot create <%s>\n", staging);
    return STAGED_FILE_FAILED;
  }
  // Whatever the umask, the file is 0644.
  ::fchmod(fd, 0644);
  f->fd = fd;
  f->failed = 0;
  std::memcpy(f->target, target, std::strlen(target) + 1);
  return 0;
}

int32_t staged_file_write(staged_file* f, const void* data, size_t n) {
  if (f->fd < 0 || f->failed) return STAGED_FILE_FAILED;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(f->fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The mark stays until the record is idle again: later writes are refused and the commit
      // discards the staging file, so an incomplete file is not put into place.
      f->failed = 1;
      return STAGED_FILE_FAILED;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int32_t staged_file_commit(staged_file* f, staged_file_loader load, void* context) {
  if (f->fd < 0) return STAGED_FILE_FAILED;
  char staging[kDerivedSize];
  char kept[kDerivedSize];
  derived(f->target, STAGED_FILE_SUFFIX, staging);
  derived(f->target, STAGED_FILE_KEPT_SUFFIX, kept);
  const char* target = f->target;
  int32_t result = STAGED_FILE_FAILED;
  bool hadOld = false;
  bool placed = false;
  if (closeStaging(f)) {
    if (load != nullptr) {
      TqPath from(target);
      TqPath to(kept);
      removeLogical(kept);
      // A hard link gives the old content a second name while the target stays in place; the later
      // rename moves only the target's name to the new file. link() fails on an existing name,
      // hence the removal before it.
      hadOld = from.ok() && to.ok() && ::link(from.c_str(), to.c_str()) == 0;
    }
    // Without a kept copy an existing target could not be put back.
    TqPath old(target);
    // True in three cases: no loader that could refuse, a kept copy made, or no previous file to
    // lose. If the link failed although the target exists, the commit stops with the old file
    // untouched.
    const bool keepable = load == nullptr || hadOld || (old.ok() && ::access(old.c_str(), F_OK) != 0);
    placed = keepable && renameLogical(staging, target);
  }
  if (!placed) {
    printd("staged_file_commit(): cannot put <%s> into place\n", target);
    removeLogical(staging);
    if (hadOld) removeLogical(kept);
    makeIdle(f);
    return STAGED_FILE_FAILED;
  }
  syncDirectory(target);
  result = load != nullptr ? load(context) : 0;
  if (result != 0) {
    printd("staged_file_commit(): <%s> refused (%d), the previous file stays\n", target, static_cast<int>(result));
    if (hadOld) {
      renameLogical(kept, target);
    } else {
      removeLogical(target);
    }
    syncDirectory(target);
    // The loader may have taken over parts of the refused file, so it runs again on the restored
    // one; the caller still gets the first refusal.
    if (hadOld) load(context);
  } else if (hadOld) {
    removeLogical(kept);
  }
  makeIdle(f);
  return result;
}

void staged_file_rollback(staged_file* f) {
  // An idle record has nothing to undo, so a call after a commit or an earlier rollback changes
  // nothing.
  if (f->fd < 0) return;
  ::close(f->fd);
  char staging[kDerivedSize];
  derived(f->target, STAGED_FILE_SUFFIX, staging);
  removeLogical(staging);
  makeIdle(f);
}

int32_t staged_file_sweep() {
  int32_t count = 0;
  for (const Area& a : kAreas) count += sweepDirectory(a.prefix, a.depth);
  return count;
}
