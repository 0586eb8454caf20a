// The character-device registry and the simulated /dev/usbtmc and /dev/gpib
// as the firmware side sees them.
#include "sim/sim_chardev.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>

#include "sim/sim_gpib.h"
#include "sim/sim_kernel.h"
#include "sim/sim_usbtmc.h"
#include "sim/socmodel/socmodel.h"

namespace {

constexpr int kWaitMs = 10000;

TEST(SimChardev, RegistryDispatchesByPath) {
  static int opens = 0;
  static int closes = 0;
  SimChardevOps ops{};
  ops.open = [](void*, int) { return ++opens, 0; };
  ops.close = [](void*) { return ++closes, 0; };
  opens = closes = 0;
  EXPECT_EQ(chardev_open("/dev/none", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(sim_chardev_register("/dev/thing", &ops, nullptr), 0);
  EXPECT_EQ(sim_chardev_register("/dev/thing", &ops, nullptr), -EEXIST);
  EXPECT_EQ(sim_chardev_register("relative", &ops, nullptr), -EINVAL);

  int fd = chardev_open("/dev/thing", O_RDWR);
  ASSERT_GE(fd, CHARDEV_FD_BASE);
  EXPECT_EQ(opens, 1);
  char byte = 0;
  // Operations the device lacks fail as the real calls would.
  EXPECT_EQ(chardev_read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(chardev_ioctl(fd, 0xE000, 0), -1);
  EXPECT_EQ(errno, ENOTTY);
  // Never a real descriptor.
  EXPECT_EQ(read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);

  int second = chardev_open("/dev/thing", O_RDWR);
  ASSERT_GE(second, 0);
  EXPECT_NE(second, fd);
  EXPECT_EQ(chardev_close(second), 0);
  EXPECT_EQ(chardev_close(second), -1);
  EXPECT_EQ(errno, EBADF);

  // A device removed under an open descriptor: the descriptor fails.
  ASSERT_EQ(sim_chardev_unregister("/dev/thing"), 0);
  EXPECT_EQ(sim_chardev_unregister("/dev/thing"), -ENOENT);
  EXPECT_EQ(chardev_write(fd, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(chardev_close(fd), 0);
  EXPECT_EQ(closes, 1);
}

TEST(SimUsbtmc, WritesFormOneMessageUntilAWriteWithoutMore) {
  SimUsbtmc dev;
  ASSERT_EQ(dev.install(), 0);
  int fd = chardev_open("/dev/usbtmc", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(chardev_write(fd, "0123456789", 10 | USBTMC_FLAG_MORE), 10);
  std::optional<SimUsbtmcTransfer> t = dev.request(2048, kWaitMs);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bytes, "0123456789");
  EXPECT_FALSE(t->eom);
  EXPECT_EQ(chardev_write(fd, "ab", 2), 2);
  t = dev.request(2048, kWaitMs);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bytes, "ab");
  EXPECT_TRUE(t->eom);

  // 3000 bytes: the buffer takes 2048 and the message stays open.
  std::string big(3000, 'x');
  EXPECT_EQ(chardev_write(fd, big.data(), big.size()), 2048);
  t = dev.request(2048, kWaitMs);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bytes.size(), 2048u);
  EXPECT_FALSE(t->eom);
  EXPECT_EQ(chardev_write(fd, big.data(), 952), 952);
  EXPECT_EQ(dev.readMessage(kWaitMs), std::string(952, 'x'));
  chardev_close(fd);
}

TEST(SimUsbtmc, ReadsTheHostsPayloadsAsOneStream) {
  SimUsbtmc dev;
  ASSERT_EQ(dev.install(), 0);
  int fd = chardev_open("/dev/usbtmc", O_RDWR);
  ASSERT_TRUE(dev.send("*IDN"));
  ASSERT_TRUE(dev.send("?\n"));
  char buf[16] = {};
  EXPECT_EQ(chardev_read(fd, buf, 4), 4);
  EXPECT_EQ(chardev_read(fd, buf + 4, sizeof buf - 4), 2);
  EXPECT_STREQ(buf, "*IDN?\n");
  dev.disconnect();
  EXPECT_FALSE(dev.send("x"));
  EXPECT_FALSE(dev.request(64, 10).has_value());
  dev.connect();
  EXPECT_TRUE(dev.send("x"));
  chardev_close(fd);
}

// A blocked read (the module waits with no time-out, its waker outside the
// kernel) takes the host's packet when it comes, ends with ECANCELED once
// after a clear, with EINTR when interrupted; a fault injected fails the next
// calls at once.
TEST(SimUsbtmc, BlockedReadEndsOnClearAndInterrupt) {
  SimUsbtmc dev;
  ASSERT_EQ(dev.install(), 0);
  int fd = chardev_open("/dev/usbtmc", O_RDWR);
  struct Row {
    const char* name;
    void (*wake)(SimUsbtmc&, int fd);
    int result;  // the read's: a byte count or -errno
  };
  const Row rows[] = {
      {"host packet", [](SimUsbtmc& d, int) { ASSERT_TRUE(d.send("n")); }, 1},
      {"clear", [](SimUsbtmc& d, int) { d.clear(); }, -ECANCELED},
      {"interrupt", [](SimUsbtmc&, int f) { chardev_interrupt(f); }, -EINTR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reader = std::async(std::launch::async, [fd] {
      char byte;
      ssize_t r = chardev_read(fd, &byte, 1);
      return r < 0 ? -errno : static_cast<int>(r);
    });
    ASSERT_TRUE(dev.waitReaderIdle(kWaitMs));
    row.wake(dev, fd);
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), row.result);
  }
  dev.failReads(EIO, 2);
  char byte;
  EXPECT_EQ(chardev_read(fd, &byte, 1), -1);
  EXPECT_EQ(chardev_read(fd, &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_TRUE(dev.send("z"));
  EXPECT_EQ(chardev_read(fd, &byte, 1), 1);
  EXPECT_EQ(dev.readCalls(), 6u);
  chardev_close(fd);
}

// A write waiting for room when the host clears fails with ECANCELED, though
// the clear made room; the next write is taken.
template <typename Device>
void waitingWriteIsCancelled(Device& dev, const char* path, size_t buffer) {
  ASSERT_EQ(dev.install(path), 0);
  int fd = chardev_open(path, O_RDWR);
  ASSERT_GE(fd, 0);
  const std::string fill(buffer, 'f');
  ASSERT_EQ(chardev_write(fd, fill.data(), fill.size()), static_cast<ssize_t>(buffer));
  auto writer = std::async(std::launch::async, [fd] {
    ssize_t r = chardev_write(fd, "w", 1);
    return r < 0 ? -errno : static_cast<int>(r);
  });
  ASSERT_TRUE(dev.waitWriterBlocked(kWaitMs));
  dev.clear();
  ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(writer.get(), -ECANCELED);
  EXPECT_EQ(chardev_write(fd, "n", 1), 1);
  chardev_close(fd);
}

// A read waiting when the host clears ends with ECANCELED even when the
// host's next bytes are there before it wakes; they come with the next read.
template <typename Device>
void waitingReadIsCancelled(Device& dev, const char* path) {
  ASSERT_EQ(dev.install(path), 0);
  int fd = chardev_open(path, O_RDWR);
  ASSERT_GE(fd, 0);
  auto reader = std::async(std::launch::async, [fd] {
    char byte;
    ssize_t r = chardev_read(fd, &byte, 1);
    return r < 0 ? -errno : static_cast<int>(r);
  });
  ASSERT_TRUE(dev.waitReaderIdle(kWaitMs));
  dev.clear();
  ASSERT_TRUE(dev.send("n"));
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -ECANCELED);
  char byte = 0;
  EXPECT_EQ(chardev_read(fd, &byte, 1) & 0xFF, 1);
  EXPECT_EQ(byte, 'n');
  chardev_close(fd);
}

TEST(SimUsbtmc, WaitingCallsAreCancelledByAClear) {
  SimUsbtmc writes;
  waitingWriteIsCancelled(writes, "/dev/usbtmc", SIM_USBTMC_IN_BUFFER);
  SimUsbtmc reads;
  waitingReadIsCancelled(reads, "/dev/usbtmc-2");
}

TEST(SimGpib, WaitingCallsAreCancelledByAClear) {
  SimGpib writes;
  waitingWriteIsCancelled(writes, "/dev/gpib", SIM_GPIB_SEND_BUFFER);
  SimGpib reads;
  waitingReadIsCancelled(reads, "/dev/gpib-2");
}

TEST(SimGpib, ReadsStopAtEndWhenAsked) {
  SimGpib dev;
  ASSERT_EQ(dev.install(), 0);
  int fd = chardev_open("/dev/gpib", O_RDWR);
  ASSERT_GE(fd, 0);
  // Three bytes, the second with END.
  ASSERT_TRUE(dev.send("ab", true));
  ASSERT_TRUE(dev.send("c", false));
  char buf[10];
  EXPECT_EQ(chardev_read(fd, buf, 10 | GPIB_FLAG_END), static_cast<ssize_t>(2 | GPIB_FLAG_END));
  EXPECT_EQ(chardev_read(fd, buf, 10 | GPIB_FLAG_END), 1);
  ASSERT_TRUE(dev.send("ab", true));
  ASSERT_TRUE(dev.send("c", false));
  // Without the flag END does not stop a read; a read answers what the
  // module's receive thread has moved so far, so the three may come in parts.
  ssize_t got = 0;
  for (int i = 0; i < 3 && got < 3; ++i) {
    const ssize_t r = chardev_read(fd, buf + got, static_cast<size_t>(10 - got));
    ASSERT_GT(r, 0);
    EXPECT_EQ(r & GPIB_FLAG_END, 0);
    got += r;
  }
  EXPECT_EQ(got, 3);
  // One user at a time.
  EXPECT_EQ(chardev_open("/dev/gpib", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  chardev_close(fd);
  fd = chardev_open("/dev/gpib", O_RDWR);
  EXPECT_GE(fd, 0);
  chardev_close(fd);
}

// END goes with the answer's last byte: a write that took part of its bytes
// leaves the drained buffer without END until the rest is written.
TEST(SimGpib, EndGoesWithTheAnswersLastByte) {
  SimGpib dev;
  ASSERT_EQ(dev.install(), 0);
  int fd = chardev_open("/dev/gpib", O_RDWR);
  std::string big(5000, 'y');
  EXPECT_EQ(chardev_write(fd, big.data(), big.size()), 4096);
  std::optional<SimGpibRead> r = dev.read(100, kWaitMs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes.size(), 100u);
  EXPECT_FALSE(r->end);
  r = dev.read(3996, kWaitMs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes.size(), 3996u);
  EXPECT_FALSE(r->end);
  EXPECT_EQ(chardev_write(fd, big.data(), 904), 904);
  r = dev.read(5000, kWaitMs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes.size(), 904u);
  EXPECT_TRUE(r->end);
  dev.disconnect();
  EXPECT_FALSE(dev.send("x"));
  chardev_close(fd);
}

// A blocked read (the module waits with no time-out, its waker outside the
// kernel) takes the controller's bytes when they come, with END when asked;
// ends with EINTR when interrupted and with an injected fault when one comes
// while it waits.
TEST(SimGpib, BlockedReadIsWokenByTheController) {
  SimGpib dev;
  ASSERT_EQ(dev.install(), 0);
  int fd = chardev_open("/dev/gpib", O_RDWR);
  ASSERT_GE(fd, 0);
  struct Row {
    const char* name;
    void (*wake)(SimGpib&, int fd);
    long result;  // the read's: a count with its END flag, or -errno
  };
  const Row rows[] = {
      {"controller bytes", [](SimGpib& d, int) { ASSERT_TRUE(d.send("n", true)); }, 1 | GPIB_FLAG_END},
      {"interrupt", [](SimGpib&, int f) { chardev_interrupt(f); }, -EINTR},
      {"fault", [](SimGpib& d, int) { d.failReads(EIO, 1); }, -EIO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reader = std::async(std::launch::async, [fd] {
      char buf[4];
      ssize_t r = chardev_read(fd, buf, sizeof buf | GPIB_FLAG_END);
      return r < 0 ? -static_cast<long>(errno) : static_cast<long>(r);
    });
    ASSERT_TRUE(dev.waitReaderIdle(kWaitMs));
    row.wake(dev, fd);
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), row.result);
  }
  chardev_close(fd);
}

// The controller sees the answer on the bus: END on the last byte buffered
// only, however the firmware split its writes, at the address the module
// was loaded with.
TEST(SimGpib, AnswerCarriesEndOnItsLastByteOnTheBus) {
  SimGpib dev;
  ASSERT_EQ(dev.install(), 0);
  int fd = chardev_open("/dev/gpib", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(chardev_write(fd, "ab", 2), 2);
  ASSERT_EQ(chardev_write(fd, "c\n", 2), 2);
  sim_kernel_call([](void*) { socmodel_log_clear(); }, nullptr);
  EXPECT_EQ(dev.readMessage(kWaitMs), "abc\n");
  std::string log(4096, '\0');
  log.resize(sim_kernel_soc_log(SOC_EV_GPIB, log.data(), log.size()));
  EXPECT_EQ(log, "gpib UNL MTA 0\ngpib read 0x61\ngpib read 0x62\ngpib read 0x63\ngpib read 0x0a END\n");
  chardev_close(fd);
}

}  // namespace
