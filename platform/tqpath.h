// Where the system's fixed paths live on this machine.
//
// Every fixed path of the firmware ("/tolvane/dev/sn", "/etc/network/interfaces",
// "/bin/write_tq", "/dev/usbtmc", ...) is a logical path. The simulation maps it
// below the data root named by the environment variable DEVICEFW_ROOT, so that
// nothing the firmware or a test does reaches the host. Path classes are always
// decided on the logical path, before the prefix.
//
// Errors follow the platform's rule: each call answers as the interface it
// stands in for does. Here that is the POSIX style: 0 (or a count), or -1,
// with errno set where the underlying call sets one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

enum TqPathClass {
  TQPATH_TEMP = 0,   // RAM disk and /tolvane/temp: always writable
  TQPATH_TQ = 1,     // the instrument's data file system below /tolvane
  TQPATH_ROOT = 2,   // the root file system
  TQPATH_DEVICE = 3  // /dev and /proc: not a file system the switches guard
};

// The data root, or nullptr when DEVICEFW_ROOT is unset or empty.
const char* tqpath_root();

// Class of a logical path (see TqPathClass).
TqPathClass tqpath_class(const char* logical);

// Writes the host path of a logical path into out (room bytes including the
// terminator). 0, or -1 when there is no data root, the logical path is not
// absolute, holds a ".." component, or the result does not fit.
int tqpath_map(const char* logical, char* out, size_t room);

// A mapped path in a fixed buffer, for the common "map then open" case.
class TqPath {
 public:
  explicit TqPath(const char* logical);
  bool ok() const { return ok_; }
  // The host path; an empty text when mapping failed, so opens fail cleanly.
  const char* c_str() const { return buf_; }

 private:
  char buf_[512];
  bool ok_;
};

// Whether writes below a class are allowed now. The data and root file systems
// are read-only except between their write and protect switches; the stand-in
// switch scripts keep a flag file under the data root that this reads.
bool tqpath_writable(TqPathClass cls);

// fopen/open of a logical path. Opening for writing on a file system that is
// read-only fails with errno EROFS, as on the instrument.
FILE* tqfopen(const char* logical, const char* mode);
int tqopen(const char* logical, int flags, mode_t mode = 0644);

// Lays out a data root for the simulation: the directory tree and the
// stand-in scripts of bin/. Idempotent; keeps files that already exist.
// 0, or -1 when there is no data root or it cannot be written.
int tqpath_prepare_root();
