/*
 * Registers a simulated device under a name and drives it through the rt_dev calls, checking that
 * open, ioctl and close reach its callbacks with the context given at registration. The callbacks
 * only note what they see in a Probe on the test's stack, so the device is unregistered before
 * that Probe goes away.
 */
#include "platform/rtdm.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>

namespace {

struct Probe {
  int opens = 0, closes = 0;
  unsigned lastRequest = 0;
  uintptr_t lastArg = 0;
};

int probeOpen(void* c, int) { return ++static_cast<Probe*>(c)->opens, 0; }
int probeClose(void* c) { return ++static_cast<Probe*>(c)->closes, 0; }
int probeIoctl(void* c, unsigned r, uintptr_t a) {
  auto* p = static_cast<Probe*>(c);
  p->lastRequest = r;
  p->lastArg = a;
  // The one request answered with an error, to show that a callback's negative result reaches the
  // caller unchanged.
  return r == 0xE0FF ? -ENOTTY : 0;
}

TEST(Rtdm, DispatchesByNameAndFailsUnknownNames) {
  Probe probe;
  RtdmSimOps ops{probeOpen, probeClose, probeIoctl, nullptr, nullptr};
  ASSERT_EQ(rtdm_sim_register("probe", &ops, &probe), 0);
  EXPECT_EQ(rtdm_sim_register("probe", &ops, &probe), -EEXIST);
  EXPECT_EQ(rt_dev_open("nosuchdevice", 0), -ENODEV);

  int fd = rt_dev_open("probe", 2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rt_dev_ioctl(fd, 0xE028, 40), 0);
  EXPECT_EQ(probe.lastRequest, 0xE028u);
  EXPECT_EQ(probe.lastArg, 40u);
  EXPECT_EQ(rt_dev_ioctl(fd, 0xE0FF, 0), -ENOTTY);
  char b[4];
  EXPECT_EQ(rt_dev_read(fd, b, 4), -ENOSYS);

  // A second open of the same device cannot take the exclusive lock.
  int fd2 = rt_dev_open("probe", 2);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_NE(flock(fd2, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(rt_dev_close(fd2), 0);
  EXPECT_EQ(rt_dev_close(fd), 0);
  // The second close fails before it gets to the callback, which is why closes ends at 2 and not
  // 3.
  EXPECT_EQ(rt_dev_close(fd), -EBADF);
  EXPECT_EQ(probe.opens, 2);
  EXPECT_EQ(probe.closes, 2);
  EXPECT_EQ(rtdm_sim_unregister("probe"), 0);
  EXPECT_EQ(rt_dev_open("probe", 0), -ENODEV);
}

}  // namespace
