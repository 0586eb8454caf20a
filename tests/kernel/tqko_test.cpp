// The tqko module on the kernel stand-in and the SoC model: golden wire
// traces, the request table's edge cases, the mended faults, and load/unload
// with every fallible step failed in turn.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/tqko/tqko_ioctl.h"
#include "tests/kernel/kernel_test_support.h"
#include "sim/kstandin/kstandin.h"
#include "sim/socmodel/socmodel.h"

namespace {

using kerneltest::expectGolden;
using kerneltest::faults;
using kerneltest::trace;

// The literal joins a build-time directory macro, so every load in these tests takes the module
// from the build tree, whatever the working directory.
const std::string kModule = std::string(DFW_KMOD_DIR) + "/libtqko.so";

// Times in a trace made relative to its first line.
std::string relativeTimes(const std::string& timed) {
  // Expects a decimal time, a space and the event on each line; a line without a space would throw
  // from substr. Lines "5000 PB25 1" and "6000 PB25 0" come out as "+0 PB25 1" and "+1000 PB25 0",
  // so a golden file does not depend on when the test began.
  std::istringstream in(timed);
  std::ostringstream out;
  std::string line;
  long long first = -1;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    long long t = std::stoll(line.substr(0, sp));
    // -1 marks "no line seen yet", which works because the times are taken to be zero or more.
    if (first < 0) first = t;
    out << "+" << (t - first) << line.substr(sp) << "\n";
  }
  return out.str();
}

// The caller's memory: objects placed in the arena are mapped user memory;
// anything else faults.
struct Arena {
  // The 8-byte alignment of the array is what makes offsets rounded to 8 into properly aligned
  // addresses for the structs placed here.
  alignas(8) uint8_t bytes[1 << 16];
  // The offset grows and is not wound back, so pointers handed out earlier stay good for the whole
  // test. All placements of one test together have to fit into the 65536 bytes.
  size_t used = 0;
  template <class T>
  T* place(const T& value) {
    // Rounds up to the next multiple of 8: an offset of 13 becomes 20, and clearing the low three
    // bits leaves 16.
    used = (used + 7) & ~size_t{7};
    T* p = reinterpret_cast<T*>(bytes + used);
    // A plain byte copy, so T has to be trivially copyable; a pointer inside it keeps its value
    // and may deliberately point outside the arena.
    std::memcpy(static_cast<void*>(p), &value, sizeof value);
    used += sizeof value;
    return p;
  }
  // Reserves n bytes without filling them. With n of 0 the address is still a mapped one, but the
  // next placement gets the same address.
  uint8_t* raw(size_t n) {
    used = (used + 7) & ~size_t{7};
    uint8_t* p = bytes + used;
    used += n;
    return p;
  }
};

class Tqko : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kstandin_reset(), 0);
    kstandin_user_map(arena.bytes, sizeof arena.bytes);
    ASSERT_EQ(kstandin_module_load(kModule.c_str(), nullptr, &module), 0) << trace(SOC_EV_LOG | SOC_EV_FAULT);
    fd = kstandin_rt_open("tqko", 0);
    ASSERT_GE(fd, 0);
    // Drops what load and open recorded, so that exact comparisons in a test see its own activity
    // alone.
    socmodel_log_clear();
  }
  void TearDown() override {
    // A test that closes the device itself sets fd to -1, otherwise it would be closed a second
    // time here.
    if (fd >= 0) {
      EXPECT_EQ(kstandin_rt_close(fd), 0);
    }
    // The unload comes after the close and before the resource count, because what the module
    // holds while loaded would otherwise be counted as left over.
    if (module) kstandin_module_unload(module);
    char ledger[4096];
    kstandin_ledger_text(ledger, sizeof ledger);
    EXPECT_EQ(kstandin_live_resources(), 0u) << ledger;
    // Compared for equality, so a test that provokes faults on purpose has to set expectedFaults
    // to their exact number.
    EXPECT_EQ(kstandin_violations(), expectedFaults) << trace(SOC_EV_FAULT);
    kstandin_user_unmap_all();
  }

  // For requests whose argument is an address in the caller's memory; ioctlValue is for those that
  // take the number itself as the argument.
  int ioctl(unsigned request, const void* p) { return kstandin_rt_ioctl(fd, request, reinterpret_cast<uintptr_t>(p)); }
  int ioctlValue(unsigned request, uintptr_t v) { return kstandin_rt_ioctl(fd, request, v); }

  int send(uint32_t address, std::vector<uint8_t> data, uint32_t flags = 0) {
    uint8_t* d = arena.raw(data.size());
    // Skipped for an empty vector, whose data() may be null; the header still carries a mapped
    // address and a length of 0.
    if (!data.empty()) std::memcpy(d, data.data(), data.size());
    TqkoSpiTransfer t{address, static_cast<int32_t>(data.size()), flags, 0, d};
    return ioctl(TQKO_IOC_SPI1SEND_C, arena.place(t));
  }
  int recv(unsigned request, uint32_t address, int32_t length, uint32_t flags, uint8_t* out) {
    // The destination goes in as given and is not copied to the arena, which lets a test pass
    // memory the module cannot reach.
    TqkoSpiTransfer t{address, length, flags, 0, out};
    return ioctl(request, arena.place(t));
  }

  Arena arena;
  kstandin_module* module = nullptr;
  int fd = -1;
  unsigned expectedFaults = 0;
};

// ---- golden traces ----

TEST(TqkoLoad, RegistersPinsAndLogInOrder) {
  // Loads by hand instead of through the fixture, whose SetUp clears the log after loading and
  // would take away the very trace compared here.
  ASSERT_EQ(kstandin_reset(), 0);
  kstandin_module* m = nullptr;
  ASSERT_EQ(kstandin_module_load(kModule.c_str(), nullptr, &m), 0);
  // the mapping's address differs from run to run
  std::string load = trace(SOC_EV_REG | SOC_EV_PIN | SOC_EV_LOG | SOC_EV_FAULT);
  size_t at = load.find("BASE_SPI0=");
  ASSERT_NE(at, std::string::npos);
  // Steps over the 10 characters of "BASE_SPI0=", then replaces the rest of that line up to its
  // line feed.
  at += 10;
  load.replace(at, load.find('\n', at) - at, "<mapping>");
  expectGolden("tqko_load.txt", load);
  EXPECT_TRUE(kstandin_class_exists("tqko"));
  EXPECT_TRUE(kstandin_device_exists("tqko"));
  socmodel_log_clear();
  kstandin_module_unload(m);
  expectGolden("tqko_unload.txt", trace(SOC_EV_REG | SOC_EV_PIN | SOC_EV_LOG | SOC_EV_FAULT));
  EXPECT_FALSE(kstandin_class_exists("tqko"));
  EXPECT_EQ(kstandin_live_resources(), 0u);
  EXPECT_EQ(kstandin_rt_open("tqko", 0), -ENODEV);
}

TEST_F(Tqko, TwoByteSendGolden) {
  // 0x35 is binary 110101, so bits 4 and 5 are both set and both of their pins have to move. The
  // data 12 34 shows up on the wire as 34 12, last byte first.
  ASSERT_EQ(send(0x35, {0x12, 0x34}), 0);
  std::string wire = trace(SOC_EV_PIN | SOC_EV_SPI);
  expectGolden("tqko_send_0x35.txt", wire);
  // address bits 4 and 5 up before the frame, down after it
  EXPECT_LT(wire.find("PB24 1"), wire.find("spi1 0x35 send 34 12"));
  // find gives the first match, so this also rules out a falling PB24 ahead of the frame.
  EXPECT_GT(wire.find("PB24 0"), wire.find("spi1 0x35 send 34 12"));
}

TEST_F(Tqko, IoUpdateWithTriggerFramingGolden) {
  // PB22's output set-up lies outside the module: high, inactive for active low.
  socmodel_write32(0xFFFFF600u + 0x30, 1u << 22);
  // Bit 22 stands for PB22. The level is set before the pin becomes an output, so it starts out
  // high without a low phase between the two writes.
  socmodel_write32(0xFFFFF600u + 0x10, 1u << 22);
  socmodel_log_clear();
  uint32_t word = TQKO_TRIGGER_OUTPUT_ENABLE | TQKO_TRIGGER_OUTPUT_ACTIVE_LOW;
  ASSERT_EQ(ioctl(TQKO_IOC_SET_TRIGGER_OUTPUT, arena.place(word)), 0);
  ASSERT_EQ(ioctlValue(TQKO_IOC_IOUPDATE, 1), 0);
  std::string timed = relativeTimes(trace(SOC_EV_PIN, true));
  expectGolden("tqko_ioupdate_trigger.txt", timed);
  EXPECT_NE(timed.find("PB25 1\n+"), std::string::npos);
  // the pulse: exactly 1 us between PB25 rising and falling
  size_t up = timed.find(" PB25 1"), down = timed.find(" PB25 0");
  // rfind walks back from the event to the '+' that opens its line, and stoll stops at the space
  // after the number: "+1000 PB25 0" yields 1000. Times are in nanoseconds, hence 1000 for the
  // microsecond below.
  long long tUp = std::stoll(timed.substr(timed.rfind('+', up) + 1));
  long long tDown = std::stoll(timed.substr(timed.rfind('+', down) + 1));
  EXPECT_EQ(tDown - tUp, 1000);
}

// ---- request table ----

TEST_F(Tqko, IoUpdateFramingByTriggerWord) {
  socmodel_write32(0xFFFFF600u + 0x10, 1u << 22);  // PB22 an output, low
  struct Row {
    uint32_t word;
    uintptr_t request;
    const char* pins;
  } rows[] = {
      {0, 1, "PB25 1\nPB25 0\n"},                           // trigger output off: plain pulse
      {1, 0, "PB25 1\nPB25 0\n"},                           // plain request
      {1, 1, "PB22 1\nPB25 1\nPB25 0\nPB22 0\n"},           // active high framing
      {3, 1, "PB22 0\nPB25 1\nPB25 0\nPB22 1\n"},           // active low (starts high after row 3)
  };
  // The rows share one device and run in order, so the level PB22 has at the end of one row is
  // where the next begins.
  for (const Row& r : rows) {
    // The active high row leaves PB22 low, which for active low means asserted. It is raised
    // before the log is cleared, so this edge does not count among the row's expected pins.
    if (r.word == 3) socmodel_write32(0xFFFFF600u + 0x30, 1u << 22);
    socmodel_log_clear();
    ASSERT_EQ(ioctl(TQKO_IOC_SET_TRIGGER_OUTPUT, arena.place(r.word)), 0);
    ASSERT_EQ(ioctlValue(TQKO_IOC_IOUPDATE, r.request), 0);
    EXPECT_EQ(trace(SOC_EV_PIN), r.pins) << "word " << r.word << " request " << r.request;
  }
  // Address 8 lies outside the mapped arena, so the trigger word cannot be fetched.
  EXPECT_EQ(ioctl(TQKO_IOC_SET_TRIGGER_OUTPUT, reinterpret_cast<void*>(8)), -EFAULT);
}

TEST_F(Tqko, ReceiveLengthLimitAndByteOrder) {
  const uint8_t miso[] = {0xA1, 0xB2, 0xC3};
  socmodel_spi_set_miso(1, miso, 3);
  // One byte more than the limit, so the 513-byte request below has a large enough buffer and is
  // refused for its length alone.
  uint8_t* out = arena.raw(513);
  ASSERT_EQ(recv(TQKO_IOC_SPI1RECV_C, 0x21, 3, 0, out), 0);
  EXPECT_EQ(out[2], 0xA1);  // first byte on the wire lands last
  EXPECT_EQ(out[0], 0xC3);
  EXPECT_NE(trace(SOC_EV_SPI).find("spi1 0x21 recv a1 b2 c3"), std::string::npos);

  socmodel_log_clear();
  // The largest length accepted; it goes out as a single transfer record.
  EXPECT_EQ(recv(TQKO_IOC_SPI1RECV_C, 0x21, 512, 0, out), 0);
  EXPECT_EQ(socmodel_log_count(SOC_EV_SPI), 1u);
  socmodel_log_clear();
  EXPECT_EQ(recv(TQKO_IOC_SPI1RECV_C, 0x21, 513, 0, out), -EFAULT);
  EXPECT_EQ(trace(SOC_EV_LOG), "<2>TQKO_IOC_SPI1RECV_C spi.len is too large (513/512)\n");
  // The length is checked before any hardware is touched: no pin, register or bus activity may
  // follow a refused request.
  EXPECT_EQ(socmodel_log_count(SOC_EV_SPI | SOC_EV_PIN | SOC_EV_REG), 0u);
}

TEST_F(Tqko, CallerMemoryFaults) {
  uint8_t* out = arena.raw(16);
  uint8_t unmapped[16] = {};
  struct Row {
    const char* what;
    unsigned request;
    const void* arg;
    const char* log;
  } rows[] = {
      {"send header unmapped", TQKO_IOC_SPI1SEND_C, unmapped, "<2>TQKO_IOC_SPI1SEND_C copy_from_user() on header failed\n"},
      {"send header past user space", TQKO_IOC_SPI1SEND_C, reinterpret_cast<void*>(UINTPTR_MAX - 4),
       "<2>TQKO_IOC_SPI1SEND_C access_ok() on header failed\n"},
      {"send negative length", TQKO_IOC_SPI1SEND_C, arena.place(TqkoSpiTransfer{0x35, -1, 0, 0, out}),
       "<2>TQKO_IOC_SPI1SEND_C access_ok() on data failed\n"},
      {"send data unmapped", TQKO_IOC_SPI1SEND_C, arena.place(TqkoSpiTransfer{0x35, 2, 0, 0, unmapped}),
       "<2>TQKO_IOC_SPI1SEND_C copy_from_user() on data failed\n"},
      {"receive back to unmapped", TQKO_IOC_SPI1RECV_C, arena.place(TqkoSpiTransfer{0x35, 0, 0, 0, unmapped}), ""},
      {"pin to unmapped", TQKO_IOC_READ_PHSTATUS, unmapped, "<2>TQKO_IOC_READ_PHSTATUS copy_to_user() on data failed\n"},
      {"list unmapped", TQKO_IOC_SENDCAPTURE, unmapped, "<2>TQKO_IOC_SENDCAPTURE copy_from_user() on an entry failed\n"},
  };
  for (const Row& r : rows) {
    socmodel_log_clear();
    // An empty log text marks the row that must succeed: a receive of length 0 has nothing to copy
    // back, so its unmapped destination does no harm.
    EXPECT_EQ(ioctl(r.request, r.arg), r.log[0] ? -EFAULT : 0) << r.what;
    EXPECT_EQ(trace(SOC_EV_LOG), r.log) << r.what;
    // a send whose data cannot be read never selects a chip
    if (r.request == TQKO_IOC_SPI1SEND_C) {
      EXPECT_EQ(socmodel_log_count(SOC_EV_SPI | SOC_EV_PIN), 0u) << r.what;
    }
  }
  socmodel_log_clear();
  // Here the header is readable and just the destination is not. Unlike a send, the failure shows
  // up after the transfer, when the received bytes are copied out.
  EXPECT_EQ(recv(TQKO_IOC_SPI1RECV_C, 0x35, 4, 0, unmapped), -EFAULT);
  EXPECT_EQ(trace(SOC_EV_LOG), "<2>TQKO_IOC_SPI1RECV_C copy_to_user() on data failed\n");
  EXPECT_EQ(socmodel_log_count(SOC_EV_SPI), 1u);  // the bytes were clocked
}

TEST_F(Tqko, PinRequestsAndUnknownRequests) {
  socmodel_set_input(SOC_PIOB, 11, 1);
  socmodel_set_input(SOC_PIOB, 13, 0);
  socmodel_set_input(SOC_PIOB, 31, 0);
  struct Row {
    unsigned request;
    int32_t level;
  } rows[] = {{TQKO_IOC_RECV_STATUS, 1}, {TQKO_IOC_READ_REF_LD, 1}, {TQKO_IOC_READ_REF_LD_FILT, 0},
              {TQKO_IOC_READ_PHSTATUS, 0}};
  for (const Row& r : rows) {
    // Starts at -1, which is no pin level, so a request that returned 0 without storing anything
    // would fail the comparison even where level 0 is expected.
    int32_t* level = arena.place(int32_t{-1});
    EXPECT_EQ(ioctl(r.request, level), 0);
    EXPECT_EQ(*level, r.level) << std::hex << r.request;
  }
  socmodel_log_clear();
  EXPECT_EQ(ioctlValue(0xE001, 0), -ENOTTY);
  EXPECT_EQ(ioctlValue(0xE012, 0), -ENOTTY);
  EXPECT_EQ(ioctlValue(TQKO_IOC0, 0), 0);
  // Compared as a whole, so it also shows that the two unknown requests were turned down without a
  // log line.
  EXPECT_EQ(trace(SOC_EV_LOG), "<2>tqko_ioctl() cmd=TQKO_IOC0\n");
}

TEST_F(Tqko, SendDisciplinesAndClockModes) {
  struct Row {
    const char* what;
    uint32_t address, flags;
    std::vector<uint8_t> data;
    const char* spi;
  } rows[] = {
      {"select", 0x35, 0, {0x12, 0x34}, "spi1 0x35 send 34 12\n"},
      {"length 0 clocks nothing", 0x35, 0, {}, ""},
      {"clock idles low", 0x07, TQKO_SPI_FLAG_CPOL_LOW, {0xAB}, "spi1 0x07 send ab cpol=0\n"},
      {"leading edge", 0x07, TQKO_SPI_FLAG_NCPHA, {0xAB}, "spi1 0x07 send ab ncpha=1\n"},
      {"load strobe", 0x4A, TQKO_SPI_FLAG_LOAD, {0x01, 0x02},
       "spi1 idle 02\nspi1 idle 01\nspi1 0x4a load 02 01\n"},
  };
  // In the load strobe row the bytes 01 02 are first clocked as 02 and 01 with no chip selected,
  // and the line for 0x4a comes after them. The other rows have the address active while the data
  // is clocked.
  for (const Row& r : rows) {
    socmodel_log_clear();
    ASSERT_EQ(send(r.address, r.data, r.flags), 0) << r.what;
    EXPECT_EQ(trace(SOC_EV_SPI), r.spi) << r.what;
  }
  // manual: held by a select request, released by a deselect
  socmodel_log_clear();
  // The address comes from this request: the two sends carry 0x00, yet the frame is recorded for
  // 0x93. Each send reverses its own bytes, so 55 66 followed by 77 becomes 66 55 77 in one frame.
  ASSERT_EQ(ioctlValue(TQKO_IOC_SPI1SELECT, 0x93), 0);
  ASSERT_EQ(send(0x00, {0x55, 0x66}, TQKO_SPI_FLAG_MANUAL_CS), 0);
  ASSERT_EQ(send(0x00, {0x77}, TQKO_SPI_FLAG_MANUAL_CS), 0);
  // Nothing is recorded yet because the frame is still open; the model reports it once the chip is
  // deselected.
  EXPECT_EQ(trace(SOC_EV_SPI), "");
  ASSERT_EQ(ioctlValue(TQKO_IOC_SPI1DESELECT, 0), 0);
  EXPECT_EQ(trace(SOC_EV_SPI), "spi1 0x93 send 66 55 77\n");
  EXPECT_EQ(socmodel_pin_level(SOC_PIOB, 23), 0);
}

TEST_F(Tqko, ReceiveDummyBytesByFlags) {
  uint8_t* out = arena.raw(4);
  struct Row {
    uint32_t flags;
    const char* spi;
  } rows[] = {
      {0, "spi1 0x12 recv 00\n"},
      {TQKO_SPI_FLAG_LOAD, "spi1 idle ff\nspi1 0x12 recv 00\n"},
      {TQKO_SPI_FLAG_NCPHA, "spi1 0x12 recv 00\nspi1 idle ff\n"},
      {TQKO_SPI_FLAG_CPOL_LOW, "spi1 idle ff\nspi1 0x12 recv 00 cpol=0\nspi1 idle ff\n"},
  };
  // The lines with ff are dummy bytes clocked with no chip selected: one before the receive for
  // LOAD, one after it for NCPHA, one on each side for CPOL_LOW. In the last case only the receive
  // itself carries cpol=0, so the dummies run with the normal clock level.
  for (const Row& r : rows) {
    socmodel_log_clear();
    ASSERT_EQ(recv(TQKO_IOC_SPI1RECV_C, 0x12, 1, r.flags, out), 0);
    EXPECT_EQ(trace(SOC_EV_SPI), r.spi) << "flags " << r.flags;
  }
}

TEST_F(Tqko, BitRateDividerAndChipSelectDelay) {
  struct Row {
    uintptr_t request, value;
    uint32_t csr;
  } rows[] = {
      {TQKO_IOC_SPI1_BITRATE, 300, 0x00462c09},  // 300 & 0xFF
      {TQKO_IOC_SPI1_BITRATE, 0, 0x00460109},    // the controller forbids 0
      {TQKO_IOC_SPI1_BITRATE, 256, 0x00460109},
      {TQKO_IOC_SPI1_BITRATE, 40, 0x00462809},
      {TQKO_IOC_SPI1_CSDELAY, 0x1FF, 0x00ff2809},
  };
  // The rows build on each other. The divider sits in the second lowest byte: 300 is 0x12C, its
  // low byte 0x2C gives 0x2c09, while 0 and 256 both leave 0 and are raised to 1. The delay sits
  // one byte higher: 0x1FF is cut to 0xFF, and 28 beside it is the divider of 40 from the row
  // before.
  for (const Row& r : rows) {
    socmodel_log_clear();
    ASSERT_EQ(ioctlValue(static_cast<unsigned>(r.request), r.value), 0);
    char line[64];
    std::snprintf(line, sizeof line, "w SPI1_CSR3 0x%08x\n", r.csr);
    EXPECT_NE(trace(SOC_EV_REG).find(line), std::string::npos) << r.value << "\n" << trace(SOC_EV_REG);
  }
  // a divider of 0 would be a forbidden shift: a send runs clean
  ASSERT_EQ(ioctlValue(TQKO_IOC_SPI1_BITRATE, 0), 0);
  ASSERT_EQ(send(0x01, {0x5A}), 0);
}

TEST_F(Tqko, Spi0ReceiveAndMissingWindow) {
  const uint8_t miso[] = {0x11, 0x22};
  socmodel_spi_set_miso(0, miso, 2);
  uint8_t* out = arena.raw(2);
  // As on SPI1, the first byte on the wire lands last. The case of a missing window needs a load
  // that fails in one place, so it has a test of its own below.
  ASSERT_EQ(recv(TQKO_IOC_SPI0RECV_C, 0, 2, 0, out), 0);
  EXPECT_EQ(out[1], 0x11);
  EXPECT_EQ(trace(SOC_EV_SPI), "spi0 0x00 recv 11 22 ncpha=1\n");
}

TEST(TqkoSpi0, WindowTakenAtLoadGivesEnodev) {
  ASSERT_EQ(kstandin_reset(), 0);
  // Another driver holds the SPI0 window: the load goes on without SPI0.
  // (Steps: class, device, SPI1 region, SPI1 map, SPI0 region.)
  kstandin_fail_step(5);
  kstandin_module* m = nullptr;
  ASSERT_EQ(kstandin_module_load(kModule.c_str(), nullptr, &m), 0);
  std::string log = trace(SOC_EV_LOG);
  EXPECT_NE(log.find("<2>tqspi0_init(): failed to allocate SPI0 IO memory\n"), std::string::npos) << log;
  // Takes the place of the fixture's arena: the header lies at the start and its data at offset
  // 32, beyond the end of the header.
  alignas(8) static uint8_t user[64];
  kstandin_user_map(user, sizeof user);
  auto* t = reinterpret_cast<TqkoSpiTransfer*>(user);
  *t = TqkoSpiTransfer{0, 2, 0, 0, user + 32};
  int fd = kstandin_rt_open("tqko", 0);
  ASSERT_GE(fd, 0);
  // The device opens normally; the missing window shows only when a request needs SPI0.
  EXPECT_EQ(kstandin_rt_ioctl(fd, TQKO_IOC_SPI0RECV_C, reinterpret_cast<uintptr_t>(t)), -ENODEV);
  EXPECT_EQ(kstandin_rt_close(fd), 0);
  kstandin_module_unload(m);
  kstandin_user_unmap_all();
  EXPECT_EQ(kstandin_live_resources(), 0u);
  EXPECT_EQ(kstandin_violations(), 0u) << trace(SOC_EV_FAULT);
}

// ---- send-capture lists ----

struct ListBuilder {
  std::vector<uint8_t> bytes;
  // INT32_MIN means "take the length from the data". Any other value is written as it is, so a
  // test can build an entry whose length is negative or does not match its data. Entries are
  // padded to a multiple of 4: a 12-byte record with 5 data bytes takes 20 bytes, not 17.
  ListBuilder& entry(int32_t code, std::vector<uint8_t> data, int32_t argument = 0, int32_t length = INT32_MIN) {
    TqkoCaptureRecord r{code, length == INT32_MIN ? static_cast<int32_t>(data.size()) : length, argument};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    bytes.insert(bytes.end(), p, p + sizeof r);
    bytes.insert(bytes.end(), data.begin(), data.end());
    while (bytes.size() % 4) bytes.push_back(0);
    return *this;
  }
  // The end mark is the 4-byte code alone, without the length and argument of a full record.
  ListBuilder& end() {
    int32_t code = TQKO_CAPTURE_END;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&code);
    bytes.insert(bytes.end(), p, p + 4);
    return *this;
  }
};

TEST_F(Tqko, CaptureListCodesAndLengths) {
  struct Row {
    const char* what;
    ListBuilder list;
    int result;
    const char* wire;
    uint64_t ns;  // at least this much virtual time passes
  } rows[] = {
      {"end only", ListBuilder().end(), 0, "", 0},
      {"two sends", ListBuilder().entry(0x35, {1, 2, 3}).entry(0x07, {9}).end(), 0,
       "spi1 0x35 send 03 02 01\nspi1 0x07 send 09\n", 0},
      {"length 0 skipped", ListBuilder().entry(0x35, {}).entry(0x07, {9}).end(), 0, "spi1 0x07 send 09\n", 0},
      {"unknown code skipped by its length", ListBuilder().entry(300, {7, 7, 7, 7, 7}).entry(0x07, {9}).end(), 0,
       "spi1 0x07 send 09\n", 0},
      {"IO updates", ListBuilder().entry(TQKO_CAPTURE_IOUPDATE, {}).entry(TQKO_CAPTURE_IOUPDATE_TRIGGER, {}).end(), 0,
       "", 2000},
      {"delay", ListBuilder().entry(TQKO_CAPTURE_DELAY, {}, 2500).end(), 0, "", 2500000},
      {"negative delay is none", ListBuilder().entry(TQKO_CAPTURE_DELAY, {}, -5).end(), 0, "", 0},
      {"negative length refused", ListBuilder().entry(0x35, {}, 0, -8).end(), -EFAULT, "", 0},
      {"send flags", ListBuilder().entry(0x41, {0xC0}, TQKO_SPI_FLAG_CPOL_LOW).end(), 0, "spi1 0x41 send c0 cpol=0\n",
       0},
  };
  // Each list is copied to mapped memory first, since the builder's vector lies outside the arena
  // and would fault.
  for (Row& r : rows) {
    uint8_t* p = arena.raw(r.list.bytes.size());
    std::memcpy(p, r.list.bytes.data(), r.list.bytes.size());
    socmodel_log_clear();
    uint64_t t0 = kstandin_now_ns();
    EXPECT_EQ(ioctl(TQKO_IOC_SENDCAPTURE, p), r.result) << r.what;
    EXPECT_EQ(trace(SOC_EV_SPI), r.wire) << r.what;
    // Virtual time, so the bounds do not depend on the machine. Two IO update pulses of 1 us each
    // need 2000 ns, and a delay argument of 2500 is in microseconds, giving 2500000 ns.
    EXPECT_GE(kstandin_now_ns() - t0, r.ns) << r.what;
    // The upper bound of 1 ms matters for the negative delay: -5 read as an unsigned count of
    // microseconds would wait more than an hour.
    if (r.ns == 0) {
      EXPECT_LT(kstandin_now_ns() - t0, 1000000u) << r.what;
    }
    if (std::string(r.what) == "IO updates") {
      // Both codes give a plain pulse without PB22, because no trigger output was enabled in this
      // test.
      EXPECT_EQ(trace(SOC_EV_PIN), "PB25 1\nPB25 0\nPB25 1\nPB25 0\n");
    }
  }
}

TEST_F(Tqko, CaptureListRunningOffTheCallersMemoryFails) {
  // A list without an end entry at the very end of mapped memory.
  ListBuilder list;
  list.entry(0x07, {9});
  // The 16 bytes of the list (12 of record, 1 of data, 3 of padding) end exactly with the arena,
  // so reading the next code is the first access outside it.
  uint8_t* p = arena.bytes + sizeof arena.bytes - list.bytes.size();
  std::memcpy(p, list.bytes.data(), list.bytes.size());
  EXPECT_EQ(ioctl(TQKO_IOC_SENDCAPTURE, p), -EFAULT);
  // Entries are carried out as they are read: the send before the fault has already happened when
  // the request fails.
  EXPECT_EQ(trace(SOC_EV_SPI), "spi1 0x07 send 09\n");
  // An entry whose data runs past the end: nothing of it is clocked.
  ListBuilder big;
  // Claims 64 bytes of data but holds none.
  big.entry(0x07, {}, 0, 64);
  // Leaves 12 bytes for the record and 4 mapped bytes after it, so the data starts in mapped
  // memory and runs 60 bytes past its end.
  uint8_t* q = arena.bytes + sizeof arena.bytes - 16;
  std::memcpy(q, big.bytes.data(), 12);
  socmodel_log_clear();
  EXPECT_EQ(ioctl(TQKO_IOC_SENDCAPTURE, q), -EFAULT);
  EXPECT_EQ(socmodel_log_count(SOC_EV_SPI | SOC_EV_PIN), 0u);
}

TEST_F(Tqko, LongSendGoesThroughTheWindow) {
  std::vector<uint8_t> data(10000);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats; bytes shifted by
  // fewer than 256 places would not match.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> wire;
  socmodel_spi_set_hooks(
      nullptr,
      [](void* ctx, const soc_spi_xfer* x) {
        // assign replaces what an earlier call stored, so if the send were split into several
        // transfers, the last piece would remain and the size check would fail.
        static_cast<std::vector<uint8_t>*>(ctx)->assign(x->mosi, x->mosi + x->n);
      },
      &wire);
  ASSERT_EQ(send(0x22, data), 0);
  // The hook holds a pointer to the local vector, so it is removed before that vector goes out of
  // scope.
  socmodel_spi_set_hooks(nullptr, nullptr, nullptr);
  ASSERT_EQ(wire.size(), data.size());
  for (size_t i = 0; i < data.size(); i++) ASSERT_EQ(wire[i], data[data.size() - 1 - i]) << i;
}

TEST_F(Tqko, StalledControllerFailsWithEio) {
  socmodel_spi_stall(1, 1);
  EXPECT_EQ(send(0x35, {1}), -EIO);
  socmodel_spi_stall(1, 0);
  EXPECT_NE(trace(SOC_EV_LOG).find("SPI1 does not answer"), std::string::npos);
  // Gives the freed controller 1 ms of virtual time before TearDown closes the device and unloads
  // the module.
  kstandin_run_for(1000000);
}

// A receive whose dummy byte fails leaves the clock mode shadow as the
// registers hold it: the next divider write carries CPOL 1.
TEST_F(Tqko, FailedDummyByteKeepsTheShadowEqualToTheRegisters) {
  uint8_t* out = arena.raw(4);
  // Each of these flag sets calls for a dummy byte ahead of the receive, so the stall strikes
  // while the clock mode is being handled and not in the receive itself.
  for (uint32_t flags : {TQKO_SPI_FLAG_CPOL_LOW, TQKO_SPI_FLAG_CPOL_LOW | TQKO_SPI_FLAG_NCPHA, TQKO_SPI_FLAG_LOAD}) {
    socmodel_spi_stall(1, 1);
    EXPECT_EQ(recv(TQKO_IOC_SPI1RECV_C, 0x12, 1, flags, out), -EIO) << flags;
    socmodel_spi_stall(1, 0);
    kstandin_run_for(1000000);
    socmodel_log_clear();
    // Setting the divider rewrites all four chip select registers from the shadow. 40 is 0x28, and
    // the final 9 has the lowest bit, CPOL, set; a shadow left at idle low would end in 8.
    ASSERT_EQ(ioctlValue(TQKO_IOC_SPI1_BITRATE, 40), 0);
    EXPECT_EQ(trace(SOC_EV_REG),
              "w SPI1_CSR0 0x00462809\nw SPI1_CSR1 0x00462809\nw SPI1_CSR2 0x00462809\nw SPI1_CSR3 0x00462809\n")
        << flags;
  }
}

// The asynchronous notification, reached as other kernel code reaches it:
// a listener gets SIGIO once per new pending bit, none after it left.
TEST_F(Tqko, AsyncNotificationSignalsListenersOfNewBits) {
  // Pointers to module functions looked up by name. The casts are not checked by the compiler, so
  // the signatures have to be kept in step with the module by hand.
  struct Calls {
    int (*fasync)(int, void*, int);
    void (*async)(uint32_t);
    void* file;
  } calls{reinterpret_cast<int (*)(int, void*, int)>(kstandin_module_symbol(module, "tqko_fasync")),
          reinterpret_cast<void (*)(uint32_t)>(kstandin_module_symbol(module, "tqko_async")), arena.raw(64)};
  ASSERT_NE(calls.fasync, nullptr);
  ASSERT_NE(calls.async, nullptr);
  struct Step {
    int listen;     // -1 none, else the fasync mode
    uint32_t bits;  // noted by tqko_async
    unsigned sigio; // signals sent so far
  } steps[] = {
      {-1, 0x1, 0},  // no listener: nothing sent
      {1, 0x1, 0},   // the bit is pending already
      {-1, 0x6, 1},
      {-1, 0x2, 1},
      {-1, 0, 1},
      {0, 0x8, 1},   // the listener left
  };
  // Pending bits and the listener carry over between steps. Bit 0x1 is noted before anyone
  // listens, so repeating it sends nothing; 0x6 adds two new bits at once but a single signal; 0x2
  // is pending by then; and 0x8 is new but finds no listener.
  for (const Step& s : steps) {
    struct Ctx {
      const Calls* c;
      const Step* step;
    } ctx{&calls, &s};
    // The lambda captures nothing so that it converts to a plain function pointer; what it needs
    // travels through ctx.
    kstandin_call(
        [](void* p) {
          const Ctx* x = static_cast<const Ctx*>(p);
          // The listener joins or leaves before the bits are noted, so the change already applies
          // to this step's bits.
          if (x->step->listen >= 0) {
            EXPECT_GE(x->c->fasync(3, x->c->file, x->step->listen), 0);
          }
          x->c->async(x->step->bits);
        },
        &ctx);
    int band = 0;
    EXPECT_EQ(kstandin_sigio_count(&band), s.sigio) << s.bits;
    if (s.sigio) {
      EXPECT_EQ(band, 1);  // POLL_IN
    }
  }
}

// ---- timed output ----

class TqkoTimer : public Tqko {
 protected:
  void alloc(uint32_t bytes) {
    uint32_t* words = arena.place(std::array<uint32_t, 3>{bytes, 0, 0})->data();
    // ASSERT leaves just this helper when it fails; the test that called it runs on.
    ASSERT_EQ(ioctl(TQKO_IOC_TIMER_ALLOCMEM, words), 0);
  }
  uint32_t write(uint32_t index, std::vector<uint16_t> samples) {
    uint16_t* s = reinterpret_cast<uint16_t*>(arena.raw(2 * samples.size() + 2));
    if (!samples.empty()) std::memcpy(s, samples.data(), 2 * samples.size());
    TqkoTimerWriteRecord* r = arena.place(TqkoTimerWriteRecord{static_cast<uint32_t>(samples.size()), index, s});
    // EXPECT, because gtest's ASSERT macros need a function returning void. The value returned
    // below is read back from the record, where the module stores how many samples it accepted.
    EXPECT_EQ(ioctl(TQKO_IOC_TIMER_WRITEMEM, r), 0);
    return r->count;
  }
  // The period counts master clock cycles; a period of 0 selects the DMA mode, in which the dummy
  // address comes into play.
  void start(uint32_t address, int32_t count, int32_t period, uint32_t dummy = 0x4E) {
    TqkoTimerStartRecord r{address, 0, 0, 0, 0, 0, count, period, dummy};
    ASSERT_EQ(ioctl(TQKO_IOC_TIMER_START, arena.place(r)), 0);
  }
};

TEST_F(TqkoTimer, PeriodSelectsClockAndRc) {
  ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_INIT, 0), 0);
  alloc(64);
  struct Row {
    int32_t period;
    const char* log;
    uint32_t cmr, rc;  // TC1's mode keeps its waveform bits; RC 16 bits, at least 1
  } rows[] = {
      {0x20000, "mckdiv 2, tc1rc 65535", 0x6C000, 0xFFFF},   // 0x10000 would be 0: never compares
      {0x20001, "mckdiv 8, tc1rc 16384", 0x6C001, 0x4000},
      {0x80001, "mckdiv 32, tc1rc 16384", 0x6C002, 0x4000},
      {0x200001, "mckdiv 128, tc1rc 16384", 0x6C003, 0x4000},
      {0x7FFFFFFF, "mckdiv 128, tc1rc 65535", 0x6C003, 0xFFFF},
      {0x1001, "mckdiv 2, tc1rc 2048", 0x6C000, 0x800},
      {1, "mckdiv 2, tc1rc 1", 0x6C000, 1},
  };
  // The smallest divider whose count fits is chosen: 0x20000 / 2 is 0x10000, just over 16 bits,
  // and is held at 65535, while 0x20001 moves on to 8 and gives 16384. At the low end 1 / 2 would
  // be 0 and is raised to 1.
  for (const Row& r : rows) {
    socmodel_log_clear();
    start(0x05, 1, r.period);
    EXPECT_NE(trace(SOC_EV_LOG).find(r.log), std::string::npos) << r.period << "\n" << trace(SOC_EV_LOG);
    // Read from the model's registers at the second timer channel, offset 0x40, so the check does
    // not rest on the module's own log line.
    EXPECT_EQ(socmodel_read32(0xFFFA0000u + 0x40 + 0x04), r.cmr) << r.period;
    EXPECT_EQ(socmodel_read32(0xFFFA0000u + 0x40 + 0x1C), r.rc) << r.period;
    ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_STOP, 0), 0);
  }
}

TEST_F(TqkoTimer, TimerModePlaysSamplesOnCompareInterrupts) {
  ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_INIT, 0), 0);
  // A sample slot takes 8 bytes in the buffer, though a sample itself is 16 bits.
  alloc(3 * 8);
  EXPECT_EQ(write(0, {0x1234, 0x5678, 0x9ABC}), 3u);
  socmodel_log_clear();
  start(0x13, 3, 2000);  // 1000 ticks of MCK/2: 15 us, longer than a 16-bit word
  // Compares every 15 us fall at about 15, 30, 45 and 60 us, enough for three samples and the wrap
  // back to the first.
  kstandin_run_for(70000);
  std::string spi = trace(SOC_EV_SPI);
  // Each line is 21 characters with its line feed, so 84 covers exactly four. Words go out high
  // byte first: 0x1234 as 12 34.
  EXPECT_EQ(spi.substr(0, 84),
            "spi1 0x13 send 12 34\nspi1 0x13 send 56 78\nspi1 0x13 send 9a bc\nspi1 0x13 send 12 34\n");
  ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_STOP, 0), 0);
  socmodel_log_clear();
  // The next compare would come at about 75 us, inside this further 10 us, so a timer still
  // running would be seen.
  kstandin_run_for(10000);
  EXPECT_EQ(socmodel_log_count(SOC_EV_SPI | SOC_EV_IRQ), 0u);
}

TEST_F(TqkoTimer, CountZeroPlaysFirstSlotAndStartNeedsBuffer) {
  ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_INIT, 0), 0);
  socmodel_log_clear();
  // The request itself returns 0 without a buffer, as the helper asserts; the refusal shows in the
  // log and in the silent bus.
  start(0x13, 1, 2000);
  EXPECT_NE(trace(SOC_EV_LOG).find("spi1_timer1_start() error: no sample buffer"), std::string::npos);
  kstandin_run_for(5000);
  EXPECT_EQ(socmodel_log_count(SOC_EV_SPI), 0u);
  alloc(16);
  write(0, {0xBEEF});
  socmodel_log_clear();
  start(0x13, 0, 2000);
  kstandin_run_for(50000);
  // Two equal frames in a row show that the first slot is repeated and the second slot is not
  // played.
  EXPECT_NE(trace(SOC_EV_SPI).find("spi1 0x13 send be ef\nspi1 0x13 send be ef"), std::string::npos)
      << trace(SOC_EV_SPI);
}

TEST_F(TqkoTimer, WriteClampsIndexAndCount) {
  ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_INIT, 0), 0);
  EXPECT_EQ(write(0, {1, 2}), 2u);  // no buffer: nothing happens, count as given
  alloc(4 * 8);
  struct Row {
    uint32_t index, count, want;
  } rows[] = {{0, 4, 4}, {3, 4, 1}, {4, 1, 0}, {0xFFFFFFFF, 2, 0}, {1, 0xFFFFFFFF, 3}};
  // The buffer has 4 slots, so index 3 leaves room for 1 and index 4 for none. The last two rows
  // guard against 32-bit overflow: 0xFFFFFFFF + 2 wraps to 1 and 1 + 0xFFFFFFFF to 0, so a check
  // on the plain sum would let both through.
  for (const Row& r : rows) {
    uint16_t* s = reinterpret_cast<uint16_t*>(arena.raw(16));
    TqkoTimerWriteRecord* rec = arena.place(TqkoTimerWriteRecord{r.count, r.index, s});
    EXPECT_EQ(ioctl(TQKO_IOC_TIMER_WRITEMEM, rec), 0);
    EXPECT_EQ(rec->count, r.want) << r.index << " " << r.count;
  }
}

TEST_F(TqkoTimer, DmaModeSameGroupKeepsChipSelectRegisters) {
  ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_INIT, 0), 0);
  alloc(2 * 8);
  write(0, {0x0102, 0x0304});
  socmodel_log_clear();
  // 0x05 and 0x06 both fall under SPI1_CSR1, which covers addresses 4 to 7, so one register serves
  // target and dummy and must not be rewritten.
  start(0x05, 2, 0, 0x06);
  std::string log = trace(SOC_EV_LOG);
  EXPECT_EQ(log.find("target address"), std::string::npos);
  EXPECT_EQ(trace(SOC_EV_REG).find("SPI1_CSR1"), std::string::npos);
  kstandin_run_for(50000);
  // the group keeps its 8-bit registers: the low byte of each word goes out
  EXPECT_NE(trace(SOC_EV_SPI).find("spi1 0x05 send 02\nspi1 0x06 send 00\nspi1 0x05 send 04"), std::string::npos)
      << trace(SOC_EV_SPI);
  ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_STOP, 0), 0);
  // different groups: target and dummy each get their register
  socmodel_log_clear();
  // 0x0E belongs to SPI1_CSR3, so the target's register can change alone. The 8 in its 0x89
  // selects 16-bit transfers, which is why the whole word 03 04 now goes out where the shared
  // register gave 04.
  start(0x05, 2, 0, 0x0E);
  EXPECT_NE(trace(SOC_EV_REG).find("w SPI1_CSR1 0x00462889\nw SPI1_CSR3 0x00460288\n"), std::string::npos)
      << trace(SOC_EV_REG);
  kstandin_run_for(50000);
  EXPECT_NE(trace(SOC_EV_SPI).find("spi1 0x05 send 03 04\nspi1 0x0e send"), std::string::npos) << trace(SOC_EV_SPI);
}

TEST_F(TqkoTimer, CloseReleasesAndUnloadFreesTheBuffer) {
  ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_INIT, 0), 0);
  alloc(64);
  write(0, {1});
  start(0x13, 1, 1000);
  // Closed with the timer still running and no stop request, so the close has to end the output
  // itself.
  EXPECT_EQ(kstandin_rt_close(fd), 0);
  fd = -1;
  EXPECT_NE(trace(SOC_EV_LOG).find("<2>Module timer exit\n"), std::string::npos);
  socmodel_log_clear();
  // At 500 ticks, about 7.5 us per compare, a running timer would send many times in this 100 us.
  // That the buffer is freed shows in TearDown, which counts the resources after the unload.
  kstandin_run_for(100000);
  EXPECT_EQ(socmodel_log_count(SOC_EV_SPI), 0u);
}

TEST_F(TqkoTimer, RealTimeCallerMovesToSecondaryForAllocatingRequests) {
  kstandin_set_primary(1);
  ASSERT_EQ(ioctlValue(TQKO_IOC_TIMER_INIT, 0), 0);
  alloc(64);
  ASSERT_EQ(send(0x01, {1}), 0);
  kstandin_set_primary(0);
  // Three requests, two switches: the set-up and the buffer allocation leave the real-time domain,
  // the plain send does not.
  EXPECT_EQ(kstandin_mode_switches(), 2u);
}

// ---- load and unload under failures ----

TEST(TqkoLifecycle, EveryFailedStepIsUndone) {
  ASSERT_EQ(kstandin_reset(), 0);
  alignas(8) static uint8_t user[256];
  kstandin_user_map(user, sizeof user);
  // The size sits at offset 0 and the start record at 16, which leaves room for the three words
  // the allocation request takes.
  auto* size = reinterpret_cast<uint32_t*>(user);
  auto* rec = reinterpret_cast<TqkoTimerStartRecord*>(user + 16);
  // One cycle: load, open, timed output with a buffer, close, unload.
  auto cycle = [&](unsigned failAt) -> int {
    // 0 arms no failure; n makes the nth fallible step from here fail.
    kstandin_fail_step(failAt);
    kstandin_module* m = nullptr;
    int r = kstandin_module_load(kModule.c_str(), nullptr, &m);
    if (r != 0) {
      EXPECT_EQ(r, -1);
      EXPECT_FALSE(kstandin_class_exists("tqko"));
      EXPECT_EQ(kstandin_rt_open("tqko", 0), -ENODEV);
      return r;
    }
    int fd = kstandin_rt_open("tqko", 0);
    EXPECT_GE(fd, 0);
    *size = 64;
    *rec = TqkoTimerStartRecord{0x13, 0, 0, 0, 0, 0, 4, 3000, 0x4E};
    // Once the load has succeeded, these requests must return 0 even if the failing step falls
    // among them.
    EXPECT_EQ(kstandin_rt_ioctl(fd, TQKO_IOC_TIMER_INIT, 0), 0);
    EXPECT_EQ(kstandin_rt_ioctl(fd, TQKO_IOC_TIMER_ALLOCMEM, reinterpret_cast<uintptr_t>(size)), 0);
    EXPECT_EQ(kstandin_rt_ioctl(fd, TQKO_IOC_TIMER_START, reinterpret_cast<uintptr_t>(rec)), 0);
    kstandin_run_for(100000);
    EXPECT_EQ(kstandin_rt_close(fd), 0);
    kstandin_module_unload(m);
    return 0;
  };
  unsigned before = kstandin_steps();
  ASSERT_EQ(cycle(0), 0);
  ASSERT_EQ(kstandin_violations(), 0u) << trace(SOC_EV_FAULT);
  // Taken from a cycle without failures, so the loop below adapts when the module gains or loses a
  // fallible step.
  unsigned steps = kstandin_steps() - before;
  ASSERT_GE(steps, 10u);
  unsigned failedLoads = 0;
  for (unsigned i = 0; i < 1000; i++) {
    socmodel_log_clear();
    // Runs from 1 to steps + 1 and starts over: with 10 steps that is 1 to 11, where 11 lies past
    // the last step. The many rounds also show that an undone load leaves nothing to upset the
    // next.
    if (cycle(1 + i % (steps + 1)) != 0) failedLoads++;
    char ledger[2048];
    kstandin_ledger_text(ledger, sizeof ledger);
    ASSERT_EQ(kstandin_live_resources(), 0u) << "cycle " << i << " failing step " << 1 + i % (steps + 1) << "\n"
                                             << ledger;
    ASSERT_EQ(kstandin_violations(), 0u) << trace(SOC_EV_FAULT);
  }
  // Without this the loop would pass even if no failure ever reached a load.
  EXPECT_GT(failedLoads, 0u);
  kstandin_user_unmap_all();
}

}  // namespace
