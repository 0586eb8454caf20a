// The control channel's requests against simulated devices in the process;
// the firmware side is played through the character-device calls.
#include "sim/sim_control.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "sim/sim_chardev.h"
#include "sim/sim_gpib.h"
#include "platform/rtdm.h"
#include "sim/sim_tqhc.h"
#include "sim/sim_tqko.h"
#include "sim/sim_usbtmc.h"

namespace {

// Installs one simulated device of each kind and hands their addresses to the request executor.
// The pointers in the bundle refer to this object's own members, so a copied Devices would still
// drive the original's devices. The tqko has no pointer here; a test that needs it installs it
// separately.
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

TEST(SimControl, MalformedRequestsAndAbsentDevices) {
  Devices d;
  // Each refusal names the word not taken (or the line's early end) and
  // what was expected in its place.
  struct Row {
    const char* request;
    const char* reply;
  } rows[] = {
      {"", "error request: the line ends, expected usb, gpib, panel, tqko, state, dut, ref, world, adc or help"},
      {"usb", "error request: the line ends, expected a request word (help lists them)"},
      {"usb send", "error request: the line ends, expected the bytes in hex, two digits each ('-': none)"},
      {"usb send 4", "error request: '4' not taken, expected the bytes in hex, two digits each ('-': none)"},
      {"usb send zz", "error request: 'zz' not taken, expected the bytes in hex, two digits each ('-': none)"},
      {"usb read -1", "error request: '-1' not taken, expected a time-out of 0 to 60000 ms"},
      {"usb read 70000", "error request: '70000' not taken, expected a time-out of 0 to 60000 ms"},
      {"usb read 10 0", "error request: '0' not taken, expected a transfer size of 1 to 1048576 bytes"},
      {"usb frob", "error request: 'frob' not taken, expected send, read, part, clear, connect, disconnect, idle, blocked, "
                   "writes, reads, answer or clearlog"},
      {"usb clear now", "error request: 'now' not taken, expected the end of the line"},
      {"gpib send 2 41", "error request: '2' not taken, expected END as 0 or 1"},
      {"gpib read x", "error request: 'x' not taken, expected a time-out of 0 to 60000 ms"},
      {"panel inject 3 41", "error request: '3' not taken, expected the port 0, 1 or 2"},
      {"panel inject 12 41", "error request: '12' not taken, expected the port 0, 1 or 2"},
      {"panel wait 1", "error request: the line ends, expected a time-out of 0 to 60000 ms"},
      {"tape read 1", "error request: 'tape' not taken, expected usb, gpib, panel, tqko, state, dut, ref, world, adc or help"},
      {"tqko log now", "error request: 'now' not taken, expected a mark (decimal) or the end of the line"},
      {"help me", "error request: 'me' not taken, expected the end of the line"},
      {"adc silent 2", "error request: '2' not taken, expected 0 or 1"},
  };
  // Replies are compared in full, so a changed wording or a new request word in an "expected" list
  // must be carried into the table as well.
  for (const Row& r : rows) EXPECT_EQ(d(r.request), r.reply) << r.request;
  // help lists every request kind.
  const std::string help = d("help");
  // The bar in front of "state" ties the match to an entry of its own; the bare word could also be
  // found inside another request's text.
  for (const char* kind : {"usb send", "gpib answer", "panel inject", "tqko log", "| state", "dut carrier", "ref A|B",
                           "world seed", "adc silent"})
    EXPECT_NE(help.find(kind), std::string::npos) << kind;
  EXPECT_EQ(help.compare(0, 3, "ok "), 0);
  // Both requests below are well formed, so the replies show that a null device is reported as
  // absent and not as a syntax error.
  const SimControlDevices none{nullptr, nullptr, nullptr};
  EXPECT_EQ(sim_control_execute(none, "usb clear"), "error absent");
  EXPECT_EQ(sim_control_execute(none, "panel lines"), "error absent");
}

TEST(SimControl, UsbHostSide) {
  Devices d;
  int fd = chardev_open("/dev/usbtmc", O_RDWR);
  ASSERT_GE(fd, 0);
  // The hex digits are the six bytes of "*IDN?\n". The trailing carriage return is accepted as
  // part of the line end.
  EXPECT_EQ(d("usb send 2a49444e3f0a\r"), "ok");
  char buf[16] = {};
  ASSERT_EQ(chardev_read(fd, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "*IDN?\n");
  // The flag travels in the count argument, yet the result is the plain byte count: 2, not 2 with
  // the flag still set.
  ASSERT_EQ(chardev_write(fd, "ab", 2 | USBTMC_FLAG_MORE), 2);
  ASSERT_EQ(chardev_write(fd, "c\n", 2), 2);
  // With a transfer size of 2, "ab" and "c\n" come back as separate transfers. The digit before
  // the colon is 0 while more follows and 1 on the one that ends the message.
  EXPECT_EQ(d("usb read 1000 2"), "ok 0:6162 1:630a");
  // The middle figure is 1 for the write made with the MORE flag and 0 for the one without it.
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
  // The END flag goes in with the count and comes back with the result: 8 bytes offered, 2
  // delivered, and END set because the controller sent it with "41 42".
  EXPECT_EQ(chardev_read(fd, buf, 8 | GPIB_FLAG_END), static_cast<ssize_t>(2 | GPIB_FLAG_END));
  // Request and result are logged in hex with the flag bits left in, hence 20000008 and 20000002.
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
  // One complete line and the start of a second. The lone "B" has no newline, so the wait for one
  // line succeeds and the wait for two times out.
  ASSERT_EQ(chardev_write(fd, "A 1\nB", 5), 5);
  EXPECT_EQ(d("panel wait 1 1000"), "ok");
  EXPECT_EQ(d("panel wait 2 10"), "error timeout");
  // Lines are listed without their newline, while the log below keeps the raw write, newline and
  // unfinished "B" included.
  EXPECT_EQ(d("panel lines"), "ok 2:412031");
  EXPECT_EQ(d("panel log"), "ok ie005 w2:4120310a42");
  EXPECT_EQ(d("panel mode"), "ok 0 2");
  EXPECT_EQ(d("panel inject 1 2a4f50433f0a"), "ok");
  char buf[16] = {};
  ASSERT_EQ(chardev_read(fd, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "*OPC?\n");
  // Clearing the log also empties the list of lines, which then answers a bare "ok".
  EXPECT_EQ(d("panel clearlog"), "ok");
  EXPECT_EQ(d("panel lines"), "ok");
  chardev_close(fd);
}

// The simulated tqko's wire log, as the firmware wrote it.
TEST(SimControl, TqkoWireLog) {
  // Must stand before the open, which needs an installed device. The control requests reach this
  // simulation without a pointer in Devices.
  SimTqkoScope tqko;
  Devices d;
  const int fd = rt_dev_open("tqko", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t buffer[2] = {0x34, 0x12};  // sent from the last byte
  TqkoSpiTransfer t{176, 2, 0, 0, buffer};
  ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_SPI1SEND_C, &t), 0);
  ASSERT_EQ(rt_dev_ioctl(fd, TQKO_IOC_IOUPDATE, 0), 0);
  // Address 176 is b0 in hex. The leading 2 is the mark after both events; passing mark 1 skips
  // the send and leaves the update, and the returned mark is still 2.
  EXPECT_EQ(d("tqko log"), "ok 2 sb0:1234 u");
  EXPECT_EQ(d("tqko log 1"), "ok 2 u");  // since a mark
  EXPECT_EQ(d("tqko clearlog"), "ok");
  rt_dev_close(fd);
}

}  // namespace
