// The character-device calls reach the installed implementation, each its
// own entry with its arguments and result unchanged, and fail as on a system
// without the nodes when none is installed.
#include "platform/chardev.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace {

// What the recording table last saw: the entry's name and its arguments.
struct Seen {
  const char* entry = nullptr;
  long a = 0, b = 0;
  const void* buf = nullptr;
} seen;

ssize_t record(const char* entry, long a, long b, const void* buf = nullptr) {
  seen = {entry, a, b, buf};
  return static_cast<ssize_t>(std::strlen(entry));  // tells the entries apart
}

const ChardevCalls recording = {
    [](const char* p, int f) { return static_cast<int>(record("open", p[5], f)); },
    [](int fd) { return static_cast<int>(record("close", fd, 0)); },
    [](int fd, void* b, size_t n) { return record("read", fd, static_cast<long>(n), b); },
    [](int fd, const void* b, size_t n) { return record("write", fd, static_cast<long>(n), b); },
    [](int fd, unsigned r, uintptr_t a) { return static_cast<int>(record("ioctl", fd, static_cast<long>(r + a))); },
    [](int fd, int t) { return static_cast<int>(record("poll", fd, t)); },
    [](int fd) { return static_cast<int>(record("interrupt", fd, 0)); },
};

TEST(Chardev, CallsReachTheirEntryOrFailWithoutOne) {
  char buf[8];
  struct Row {
    const char* entry;
    long a, b;
    const void* buf;
    int noneErrno;  // errno without an implementation
    ssize_t (*call)(char*);
  };
  const Row rows[] = {
      {"open", 'u', O_RDWR, nullptr, ENOENT, [](char*) -> ssize_t { return chardev_open("/dev/usbtmc", O_RDWR); }},
      {"close", 7, 0, nullptr, EBADF, [](char*) -> ssize_t { return chardev_close(7); }},
      {"read", 7, 5, buf, EBADF, [](char* b) { return chardev_read(7, b, 5); }},
      {"write", 8, 3, buf, EBADF, [](char* b) { return chardev_write(8, b, 3); }},
      {"ioctl", 9, 0xE000 + 4, nullptr, EBADF, [](char*) -> ssize_t { return chardev_ioctl(9, 0xE000, 4); }},
      {"poll", 7, -1, nullptr, EBADF, [](char*) -> ssize_t { return chardev_poll(7, -1); }},
      {"interrupt", 6, 0, nullptr, EBADF, [](char*) -> ssize_t { return chardev_interrupt(6); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    chardev_install(nullptr);
    errno = 0;
    EXPECT_EQ(row.call(buf), -1);
    EXPECT_EQ(errno, row.noneErrno);

    chardev_install(&recording);
    seen = {};
    EXPECT_EQ(row.call(buf), static_cast<ssize_t>(std::strlen(row.entry)));
    ASSERT_NE(seen.entry, nullptr);
    EXPECT_STREQ(seen.entry, row.entry);
    EXPECT_EQ(seen.a, row.a);
    EXPECT_EQ(seen.b, row.b);
    EXPECT_EQ(seen.buf, row.buf);
  }
  chardev_install(nullptr);
}

}  // namespace
