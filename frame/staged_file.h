// A file received over a link: written beside its target and put into place
// in one rename, only once it is complete (and, when a loader judges it, once
// the loader accepts it). Every receive of the program goes through here, so
// a cancel, a lost client, a full flash or a termination in the middle never
// leaves a half-written target.
//
//   staged_file f; staged_file_init(&f);
//   if (staged_file_begin(&f, target) == 0) {
//     staged_file_write(&f, bytes, n); ...
//     result = complete ? staged_file_commit(&f, load, context) : (staged_file_rollback(&f), -200);
//   }
//
// The staging file is "<target>.part"; while a loader judges a new target
// the previous one is kept as "<target>.part.old". Targets lie in a fixed set
// of areas (STAGED_FILE_AREAS), which staged_file_sweep cleans at start-up.
// Paths are logical (platform/tqpath.h). The caller holds the write switch
// of the target's file system (tqstuffWriteTq/tqstuffWriteRoot) from begin
// to commit or rollback. No allocation; the record is plain data.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char STAGED_FILE_SUFFIX[] = ".part";
inline constexpr char STAGED_FILE_KEPT_SUFFIX[] = ".part.old";
// A target's logical path: at most 143 characters and the terminator.
inline constexpr size_t STAGED_FILE_NAME_SIZE = 144;
// The result of a failed begin, write or commit.
inline constexpr int32_t STAGED_FILE_FAILED = -200;

struct staged_file {
  int32_t fd;                          // the staging file; -1 when idle
  int32_t failed;                      // 1 after a failed write: commit refuses
  char target[STAGED_FILE_NAME_SIZE];  // logical; empty when idle
};

// Judges the new target (reads it from its own path): 0 accepts it, a
// negative number refuses it and is passed on.
typedef int32_t (*staged_file_loader)(void* context);

// Idle record.
void staged_file_init(staged_file* f);
int32_t staged_file_active(const staged_file* f);

// Whether `target` may be staged: absolute, fits STAGED_FILE_NAME_SIZE, no
// ".." component, inside one of the areas (below its depth limit), and no
// component that exists is a symlink (nor, but the last, anything but a
// directory). Missing directories are allowed (begin then fails).
bool staged_file_accepts(const char* target);

// Creates the staging file beside `target` (exclusive, mode 0644, a stale one
// from an earlier attempt removed first). 0, or STAGED_FILE_FAILED when the
// target is not accepted, the record is busy or the file cannot be created
// (the record then stays idle).
int32_t staged_file_begin(staged_file* f, const char* target);

// Appends n bytes. 0, or STAGED_FILE_FAILED when the record is idle or a write
// failed (now or before: the record remembers it and writes nothing more).
int32_t staged_file_write(staged_file* f, const void* data, size_t n);

// Flushes and syncs the staging file and puts it into place; the record is
// idle afterwards whatever the result.
// Without a loader: renamed over the target, the directory synced. 0, or
// STAGED_FILE_FAILED with the target unchanged and the staging file removed.
// With a loader: the previous target is kept (hard link "<target>.part.old",
// so the path always holds a whole file), the new one renamed into place and
// `load` called; when it refuses, the previous target is put back (or the
// new one removed when there was none) and, if there was one, loaded once
// more so that the device and the file agree again. 0, the loader's negative
// result, or STAGED_FILE_FAILED when the file could not be put into place
// (nothing loaded, the target unchanged).
int32_t staged_file_commit(staged_file* f, staged_file_loader load, void* context);

// Removes the staging file and leaves the target as it was. Idle records are
// left alone.
void staged_file_rollback(staged_file* f);

// Start-up: removes staging files that a termination left in the areas and
// puts back every kept previous target (its loader never accepted the new
// one). Opens the write switch of a file system only for a file found there.
// Answers the number of files removed or put back.
int32_t staged_file_sweep();
