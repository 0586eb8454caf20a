// The control channel's requests against simulated devices in the process;
// the firmware side is played through the character-device calls.
#include "platform/sim_control.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "platform/sim_chardev.h"
#include "platform/sim_gpib.h"
#include "platform/rtdm.h"
#include "platform/sim_tqhc.h"
#include "platform/sim_tqko.h"
#include "platform/sim_usbtmc.h"

namespace {

// Installs the three simulated devices and passes request text to them. The member all holds the
// addresses of its siblings, so it is valid only as long as this object and would not follow a
// copy.
struct Devices {
  SimUsbtmc usb;
  SimGpib gpib;
  SimTqhc panel;
  SimControlDevices all{&usb, &gpib, &panel};
  Devices() {
    usb.install();
    gpib.install();
    panel.install();
  }
  std::string operator()(const char* request) const { return sim_control_execute(all, request); }
};

// Unknown words, missing or surplus arguments, half a hex pair and numbers out of range all get
// the same answer. A well-formed request for a device whose pointer is null is told apart as
// absent.
TEST(SimControl, MalformedRequestsAndAbsentDevices) {
  Devices d;
  for (const char* request : {"", "usb", "usb send", "usb send 4", "usb send zz", "usb read -1", "usb read 70000",
                              "usb frob", "usb clear now", "gpib send 2 41", "gpib read x", "panel inject 3 41",
                              "panel inject 12 41", "panel wait 1", "tape read 1"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(d(request), "error request");
  }
  const SimControlDevices none{nullptr, nullptr, nullptr};
  EXPECT_EQ(sim_control_execute(none, "usb clear"), "error absent");
  EXPECT_EQ(sim_control_execute(none, "panel lines"), "error absent");
}

TEST(SimControl, UsbHostSide) {
  Devices d;
  int fd = chardev_open("/dev/usbtmc", O_RDWR);
  ASSERT_GE(fd, 0);
  // The payload is hex pairs: 2a 49 44 4e 3f 0a is *IDN? and a newline, six bytes. The carriage
  // return at the end is not taken as part of it.
  EXPECT_EQ(d("usb send 2a49444e3f0a\r"), "ok");
  char buf[16] = {};
  ASSERT_EQ(chardev_read(fd, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "*IDN?\n");
  // The flag travels in the size argument and is not counted in the result. In the read below this
  // piece is marked 0 and the closing one 1, while the write log shows the flag itself, 1 and then
  // 0.
  ASSERT_EQ(chardev_write(fd, "ab", 2 | USBTMC_FLAG_MORE), 2);
  ASSERT_EQ(chardev_write(fd, "c\n", 2), 2);
  EXPECT_EQ(d("usb read 1000 2"), "ok 0:6162 1:630a");
  EXPECT_EQ(d("usb writes"), "ok 2:1:2 2:0:2");
  EXPECT_EQ(d("usb read 10"), "error timeout");
  EXPECT_EQ(d("usb disconnect"), "ok");
  EXPECT_EQ(d("usb send -"), "error unplugged");
  chardev_close(fd);
}

TEST(SimControl, GpibControllerSide) {
  Devices d;
  int fd = chardev_open("/dev/gpib", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(d("gpib send 1 4142"), "ok");
  char buf[8];
  // The end flag comes back in the result as well. The log gives the size asked for and the result
  // in hex, 8 and 2, each with the flag's bit 20000000.
  EXPECT_EQ(chardev_read(fd, buf, 8 | GPIB_FLAG_END), static_cast<ssize_t>(2 | GPIB_FLAG_END));
  EXPECT_EQ(d("gpib reads"), "ok 20000008:20000002");
  ASSERT_EQ(chardev_write(fd, "ok\n", 3), 3);
  EXPECT_EQ(d("gpib answer 3 1000"), "ok");
  EXPECT_EQ(d("gpib read 1000"), "ok 6f6b0a");
  EXPECT_EQ(d("gpib idle 10"), "error timeout");
  chardev_close(fd);
}

TEST(SimControl, PanelSide) {
  Devices d;
  int fd = chardev_open("/dev/tqhc", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(chardev_ioctl(fd, 0xE005, 0), 0);
  // One finished line and the start of another. The wait for a second line times out because B has
  // no newline yet, and the line list leaves it out, while the log keeps all five bytes.
  ASSERT_EQ(chardev_write(fd, "A 1\nB", 5), 5);
  EXPECT_EQ(d("panel wait 1 1000"), "ok");
  EXPECT_EQ(d("panel wait 2 10"), "error timeout");
  EXPECT_EQ(d("panel lines"), "ok 2:412031");
  EXPECT_EQ(d("panel log"), "ok ie005 w2:4120310a42");
  EXPECT_EQ(d("panel mode"), "ok 0 2");
  EXPECT_EQ(d("panel inject 1 2a4f50433f0a"), "ok");
  char buf[16] = {};
  ASSERT_EQ(chardev_read(fd, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "*OPC?\n");
  // Clearing the log empties the list of lines too.
  EXPECT_EQ(d("panel clearlog"), "ok");
  EXPECT_EQ(d("panel lines"), "ok");
  chardev_close(fd);
}

// The simulated tqko's wire log, as the firmware wrote it.
TEST(SimControl, TqkoWireLog) {
  SimTqkoScope tqko;
  Devices d;
  const int fd = rt_dev_open("tqko", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t buffer[2] = {0x34, 0x12};  // sent from the last byte
  TqkoSpiTransfer t{176, 2, 0, 0, buffer};
  ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1SEND_C, &t), 0);
  ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_IOUPDATE, 0), 0);
  // 176 is b0 in hex, and the bytes 34 12 appear as 1234 because the last one goes first.
  EXPECT_EQ(d("tqko log"), "ok 2 sb0:1234 u");
  // The leading count stays at the total of 2 although one entry is skipped, so it can serve as
  // the next mark.
  EXPECT_EQ(d("tqko log 1"), "ok 2 u");  // since a mark
  EXPECT_EQ(d("tqko clearlog"), "ok");
  EXPECT_EQ(d("tqko log now"), "error request");
  rt_dev_close(fd);
}

}  // namespace
