#include "frame/device_config_storage.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "frame/scpi_errors.h"
#include "frame/tqstuff.h"
#include "platform/tqpath.h"

namespace {

// Temporary name beside the target, so that the rename stays on one file system.
constexpr char kTempSuffix[] = ".new";

bool writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int device_config_loadBinary(const char* path, void* buffer, size_t n) {
  FILE* f = tqfopen(path, "rb");
  if (!f) return SCPI_ERROR_EXECUTION;
  size_t got = n ? std::fread(buffer, 1, n, f) : 0;
  std::fclose(f);
  return got == n ? 0 : SCPI_ERROR_EXECUTION;
}

int device_config_storeBinary(const char* path, const void* buffer, size_t n) {
  return device_config_replaceFile(path, buffer, n) == 0 ? 0 : SCPI_ERROR_EXECUTION;
}

int device_config_writeFileAtomically(const char* path, const void* data, size_t n) {
  char tmp[256];
  int len = std::snprintf(tmp, sizeof tmp, "%s%s", path, kTempSuffix);
  if (len < 0 || static_cast<size_t>(len) >= sizeof tmp) return -1;
  int fd = tqopen(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  bool ok = writeAll(fd, static_cast<const unsigned char*>(data), n);
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  TqPath from(tmp);
  TqPath to(path);
  // The rename is a write to the target's file system as well.
  if (ok && to.ok() && tqpath_writable(tqpath_class(path)) && std::rename(from.c_str(), to.c_str()) == 0) return 0;
  ::unlink(from.c_str());
  return -1;
}

int device_config_replaceFile(const char* path, const void* data, size_t n) {
  tqstuffWriteTq();
  const int result = device_config_writeFileAtomically(path, data, n);
  tqstuffProtectTq();
  return result;
}

int device_config_readFirstLine(const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  buffer[0] = 0;
  FILE* f = tqfopen(path, "r");
  if (!f) return -1;
  int room = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  char* got = std::fgets(buffer, room, f);
  std::fclose(f);
  if (!got) {
    buffer[0] = 0;
    return -1;
  }
  size_t len = std::strlen(buffer);
  if (len > 0 && buffer[len - 1] == '\n') buffer[--len] = 0;
  return static_cast<int>(len);
}
