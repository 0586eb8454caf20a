// The usbtmc gadget module on the kernel stand-in's virtual USB device
// controller: descriptors, the bulk message rules, the answer buffer, the
// class requests, reconfiguration and the mended faults.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/usbtmc/usbtmc_ioctl.h"
#include "tests/kernel/kernel_test_support.h"
#include "sim/kstandin/kstandin.h"
#include "sim/kstandin/kstandin_usb.h"
#include "sim/socmodel/socmodel.h"

namespace {

using kerneltest::expectGolden;
using kerneltest::faults;
using kerneltest::trace;

const std::string kModule = std::string(DFW_KMOD_DIR) + "/libusbtmc.so";
constexpr unsigned kOut = 0x02, kIn = 0x81;
using Bytes = std::vector<uint8_t>;

Bytes header(uint8_t msg, uint8_t tag, uint32_t size, uint8_t attr = 0) {
  return {msg, tag, static_cast<uint8_t>(~tag), 0, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24), attr, 0, 0, 0};
}

// A DEV_DEP_MSG_OUT with its payload padded to four bytes.
Bytes message(uint8_t tag, const std::string& text, uint8_t attr = 1) {
  Bytes m = header(1, tag, static_cast<uint32_t>(text.size()), attr);
  m.insert(m.end(), text.begin(), text.end());
  while (m.size() % 4) m.push_back(0);
  return m;
}

class Usbtmc : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kstandin_reset(), 0);
    kstandin_user_map(user, sizeof user);
    ASSERT_EQ(kstandin_module_load(kModule.c_str(), nullptr, &module), 0) << faults();
    ASSERT_EQ(control(0x00, 9, 1, 0, 0), 0); // SET_CONFIGURATION 1
    int major = kstandin_chr_major("usbtmc");
    ASSERT_GT(major, 0);
    fd = kstandin_chr_open(static_cast<unsigned>(major), 0, O_NONBLOCK);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) {
      EXPECT_EQ(kstandin_chr_close(fd), 0);
    }
    if (module) kstandin_module_unload(module);
    char ledger[4096];
    kstandin_ledger_text(ledger, sizeof ledger);
    EXPECT_EQ(kstandin_live_resources(), 0u) << ledger;
    EXPECT_EQ(kstandin_violations(), 0u) << faults();
    kstandin_user_unmap_all();
  }

  int control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint8_t* data = nullptr) {
    return kstandin_usb_control(type, request, value, index, length, data, nullptr);
  }
  Bytes classIn(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    Bytes b(length);
    int n = control(type, request, value, index, length, b.data());
    if (n < 0) return {};
    b.resize(static_cast<size_t>(n));
    return b;
  }
  long out(const Bytes& b) { return kstandin_usb_bulk_out(kOut, b.data(), b.size()); }
  // One bulk-IN transfer: the header and its payload, or empty on NAK.
  Bytes in() {
    Bytes b(12 + 2048 + 64);
    long n = kstandin_usb_bulk_in(kIn, b.data(), b.size());
    if (n < 0) return {};
    b.resize(static_cast<size_t>(n));
    return b;
  }
  ssize_t write(const std::string& text, uint32_t flags = 0) {
    std::memcpy(user, text.data(), text.size());
    return kstandin_chr_write(fd, user, text.size() | flags);
  }
  std::string read(size_t max = 4096) {
    ssize_t n = kstandin_chr_read(fd, user, max);
    return n > 0 ? std::string(reinterpret_cast<char*>(user), static_cast<size_t>(n)) : std::string();
  }
  void clearOutHalt() { EXPECT_EQ(control(0x02, 1, 0, kOut, 0), 0); }

  alignas(8) static inline uint8_t user[8192];
  kstandin_module* module = nullptr;
  int fd = -1;
};

TEST_F(Usbtmc, DescriptorsAndStrings) {
  Bytes dev = classIn(0x80, 6, 0x0100, 0, 18);
  ASSERT_EQ(dev.size(), 18u);
  EXPECT_EQ(dev[2] | dev[3] << 8, 0x0200);                  // bcdUSB
  EXPECT_EQ(dev[4] | dev[5] | dev[6], 0);                   // class at the interface
  EXPECT_EQ(dev[7], 64);
  EXPECT_EQ(dev[8] | dev[9] << 8, 0x03EB);
  EXPECT_EQ(dev[10] | dev[11] << 8, 0xAFFF);
  EXPECT_EQ(dev[12] | dev[13] << 8, 0x0100);                // at91_udc
  EXPECT_EQ(dev[17], 1);
  Bytes cfg = classIn(0x80, 6, 0x0200, 0, 255);
  const Bytes want = {9, 2, 39, 0, 1, 1, 0, 0xC0, 0,        // configuration
                      9, 4, 0, 0, 3, 0xFE, 3, 1, 0,         // interface: USBTMC, USB488
                      7, 5, 0x81, 2, 64, 0, 0,              // bulk IN
                      7, 5, 0x02, 2, 64, 0, 0,              // bulk OUT
                      7, 5, 0x83, 3, 64, 0, 5};             // interrupt IN
  EXPECT_EQ(cfg, want);
  Bytes manufacturer = classIn(0x80, 6, static_cast<uint16_t>(0x0300 | dev[14]), 0x0409, 255);
  std::string text;
  for (size_t i = 2; i < manufacturer.size(); i += 2) text += static_cast<char>(manufacturer[i]);
  EXPECT_EQ(text, "Tolvane AG");
  EXPECT_TRUE(kstandin_usb_selfpowered());
  EXPECT_EQ(kstandin_usb_queued(kOut), 16u);
}

// Headers that halt the bulk-OUT endpoint, and the ones that pass.
TEST_F(Usbtmc, HeaderChecks) {
  struct Row {
    const char* what;
    Bytes packet;
    bool halts;
  };
  auto with = [](Bytes h, size_t at, uint8_t v) {
    h[at] = v;
    return h;
  };
  const Bytes good = message(1, "ABCD");
  const Row rows[] = {
      {"bTag 0", with(message(1, "ABCD"), 1, 0), true},
      {"inverse wrong", with(message(1, "ABCD"), 2, 0x00), true},
      {"reserved byte 3", with(message(1, "ABCD"), 3, 1), true},
      {"TransferSize 0", header(1, 1, 0), true},
      {"reserved byte 10", with(message(1, "ABCD"), 10, 1), true},
      {"reserved byte 11", with(message(1, "ABCD"), 11, 1), true},
      {"unknown MsgID", header(3, 1, 4), true},
      {"DEV_DEP_MSG_OUT attributes 2", message(1, "ABCD", 2), true},
      {"REQUEST_DEV_DEP_MSG_IN EOM bit", header(2, 1, 64, 1), true},
      {"REQUEST_DEV_DEP_MSG_IN TermChar", header(2, 1, 64, 2), false},
      {"DEV_DEP_MSG_OUT without EOM", message(1, "ABCD", 0), false},
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), true},
      {"1 byte", Bytes{1}, true},
      {"zero-length packet", Bytes{}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_GE(out(row.packet), 0);
    EXPECT_EQ(kstandin_usb_halted(kOut), row.halts);
    clearOutHalt();
    // A good message afterwards is parsed from its header.
    read();
    EXPECT_EQ(out(message(9, "*IDN?\n")), 20);
    EXPECT_EQ(read(), "*IDN?\n");
    EXPECT_FALSE(kstandin_usb_halted(kOut));
    EXPECT_EQ(kstandin_usb_queued(kOut), 16u);
  }
}

TEST_F(Usbtmc, PadBytesAreTrimmedAndLongMessagesSpanPackets) {
  Bytes m = header(1, 1, 5, 1);
  for (char c : std::string("HELLOxyz")) m.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(out(m), 20);
  EXPECT_EQ(read(), "HELLO");
  EXPECT_FALSE(kstandin_usb_halted(kOut));
  std::string longText(300, 'a');
  for (size_t i = 0; i < longText.size(); i++) longText[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(out(message(2, longText)), 312);
  EXPECT_EQ(read(100), longText.substr(0, 100));
  EXPECT_EQ(read(), longText.substr(100));
  EXPECT_EQ(read(), "");
  // A transfer that stops short of TransferSize halts, its bytes still delivered.
  Bytes cut = header(1, 3, 10, 1);
  for (char c : std::string("abcd")) cut.push_back(static_cast<uint8_t>(c));
  out(cut);
  EXPECT_TRUE(kstandin_usb_halted(kOut));
  EXPECT_EQ(read(), "abcd");
  clearOutHalt();
}

TEST_F(Usbtmc, LongAnswerIsSentAsMoreThenEom) {
  std::string answer(3000, 'x');
  EXPECT_EQ(write(answer), 2048);
  EXPECT_EQ(out(header(2, 7, 2048)), 12);
  Bytes first = in();
  ASSERT_EQ(first.size(), 12u + 2048u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), header(2, 7, 2048, 0)); // no EOM
  EXPECT_EQ(write(answer.substr(2048)), 952);
  EXPECT_EQ(out(header(2, 8, 2048)), 12);
  Bytes second = in();
  ASSERT_EQ(second.size(), 12u + 952u);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 12), header(2, 8, 952, 1));
  // Announced more: no EOM until the write that ends the message.
  EXPECT_EQ(write("0123456789", USBTMC_FLAG_MORE), 10);
  EXPECT_EQ(out(header(2, 9, 100)), 12);
  EXPECT_EQ(in(), [] { Bytes b = header(2, 9, 10, 0); for (char c : std::string("0123456789")) b.push_back(c); return b; }());
  EXPECT_EQ(write("\r\n"), 2);
  EXPECT_EQ(out(header(2, 10, 100)), 12);
  EXPECT_EQ(in(), [] { Bytes b = header(2, 10, 2, 1); b.push_back('\r'); b.push_back('\n'); return b; }());
}

TEST_F(Usbtmc, RequestBeforeAnswerIsServedWhenTheAnswerComes) {
  EXPECT_EQ(out(header(2, 4, 64)), 12);
  EXPECT_EQ(kstandin_usb_bulk_in(kIn, user, 64), -EAGAIN); // NAK: nothing yet
  EXPECT_EQ(write("OK\n"), 3);
  Bytes want = header(2, 4, 3, 1);
  want.insert(want.end(), {'O', 'K', '\n'});
  EXPECT_EQ(in(), want);
  // A request for fewer bytes than buffered: the rest waits for the next one.
  EXPECT_EQ(write("abcdef"), 6);
  EXPECT_EQ(out(header(2, 5, 4)), 12);
  EXPECT_EQ(in().size(), 16u);
  EXPECT_EQ(out(header(2, 6, 4)), 12);
  EXPECT_EQ(in(), [] { Bytes b = header(2, 6, 2, 1); b.push_back('e'); b.push_back('f'); return b; }());
}

// A request for data while the last answer waits untaken: the bulk-IN
// endpoint halts (the host's read stalls at once, no time-out), and the
// answer is still there for the host that clears the halt or aborts.
TEST_F(Usbtmc, SecondRequestForDataHaltsBulkIn) {
  auto answer = [](uint8_t tag, const std::string& text, uint8_t eom = 1) {
    Bytes b = header(2, tag, static_cast<uint32_t>(text.size()), eom);
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  EXPECT_EQ(write("OK\n"), 3);
  EXPECT_EQ(out(header(2, 1, 64)), 12);
  EXPECT_EQ(kstandin_usb_queued(kIn), 1u);
  EXPECT_EQ(out(header(2, 1, 64)), 12);  // the same tag again: nothing changes
  EXPECT_FALSE(kstandin_usb_halted(kIn));
  EXPECT_EQ(out(header(2, 2, 64)), 12);
  EXPECT_TRUE(kstandin_usb_halted(kIn));
  EXPECT_EQ(kstandin_usb_bulk_in(kIn, user, 64), -EPIPE);
  EXPECT_EQ(control(0x02, 1, 0, kIn, 0), 0);  // CLEAR_FEATURE(ENDPOINT_HALT)
  EXPECT_EQ(kstandin_usb_bulk_in(kIn, user, 64), -EAGAIN);
  EXPECT_EQ(out(header(2, 3, 64)), 12);
  EXPECT_EQ(in(), answer(3, "OK\n"));
  // The host that aborts its request instead gets the header-only message.
  EXPECT_EQ(write("stale\n"), 6);
  EXPECT_EQ(out(header(2, 4, 64)), 12);
  EXPECT_EQ(out(header(2, 5, 64)), 12);
  EXPECT_TRUE(kstandin_usb_halted(kIn));
  EXPECT_EQ(classIn(0xA2, 3, 5, kIn, 2), (Bytes{0x01, 5}));
  EXPECT_EQ(control(0x02, 1, 0, kIn, 0), 0);
  Bytes empty = in();
  ASSERT_EQ(empty.size(), 12u);
  const Bytes want = header(2, 5, 0);
  EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 8), Bytes(want.begin(), want.begin() + 8));
  EXPECT_EQ(write("next\n"), 5);
  EXPECT_EQ(out(header(2, 6, 64)), 12);
  EXPECT_EQ(in(), answer(6, "next\n"));
}

// A long write whose source faults after its first 1024-byte chunk reports
// the bytes it took; the answer goes out without EOM until the rest comes.
TEST_F(Usbtmc, WriteFaultingAfterItsFirstChunkReportsWhatItTook) {
  uint8_t* tail = user + sizeof user - 1024;  // the last 1024 mapped bytes
  std::memset(tail, 'a', 1024);
  EXPECT_EQ(kstandin_chr_write(fd, tail, 2000), 1024);
  EXPECT_EQ(out(header(2, 1, 2048)), 12);
  Bytes first = in();
  ASSERT_EQ(first.size(), 12u + 1024u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), header(2, 1, 1024, 0));
  EXPECT_EQ(Bytes(first.begin() + 12, first.end()), Bytes(1024, 'a'));
  // A write that faults at once takes nothing.
  EXPECT_EQ(kstandin_chr_write(fd, user + sizeof user, 10), -EFAULT);
  EXPECT_EQ(write("z\n"), 2);
  EXPECT_EQ(out(header(2, 2, 64)), 12);
  EXPECT_EQ(in(), [] { Bytes b = header(2, 2, 2, 1); b.push_back('z'); b.push_back('\n'); return b; }());
}

TEST_F(Usbtmc, VendorSpecificAnswersItsFourBytes) {
  Bytes v = header(126, 1, 4);
  v.insert(v.end(), {1, 2, 3, 4});
  EXPECT_EQ(out(v), 16);
  EXPECT_EQ(out(header(127, 2, 100)), 12);
  Bytes want = header(127, 2, 4);
  want.insert(want.end(), {1, 2, 3, 4});
  EXPECT_EQ(in(), want);
}

TEST_F(Usbtmc, CapabilitiesAndRequestChecks) {
  const Bytes caps = {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(classIn(0xA1, 7, 0, 0, 0x18), caps);
  struct Row {
    uint8_t type, request;
    uint16_t value, index, length;
  };
  const Row stalls[] = {
      {0xA1, 7, 0, 0, 0x10},  // GET_CAPABILITIES, short wLength
      {0xA2, 7, 0, 0, 0x18},  // wrong request type
      {0xA1, 1, 1, 2, 2},     // abort bulk-out as an interface request
      {0xA2, 1, 0x0101, 2, 2},// tag's high byte set
      {0xA2, 3, 1, 0x02, 2},  // abort bulk-in on the OUT endpoint
      {0xA1, 6, 0, 0, 1},     // CHECK_CLEAR_STATUS wLength
      {0xA1, 0x80, 0, 0, 1},  // READ_STATUS_BYTE: not served
  };
  for (const Row& r : stalls) {
    uint8_t buf[64];
    EXPECT_EQ(control(r.type, r.request, r.value, r.index, r.length, buf), -EPIPE) << int(r.request);
  }
}

TEST_F(Usbtmc, ClearCancelsAWaitingReaderOnce) {
  ssize_t result = 0;
  int major = kstandin_chr_major("usbtmc");
  int blocking = kstandin_chr_open(static_cast<unsigned>(major), 0, 0);
  ASSERT_GE(blocking, 0);
  std::thread reader([&] { result = kstandin_chr_read(blocking, user, 64); });
  EXPECT_EQ(write("stale answer"), 12);
  uint8_t status[2] = {0, 0};
  EXPECT_EQ(control(0xA1, 5, 0, 0, 1, status), 1);
  EXPECT_EQ(status[0], 1);
  reader.join();
  EXPECT_EQ(result, -ECANCELED);
  EXPECT_EQ(control(0xA1, 6, 0, 0, 2, status), 2);
  EXPECT_EQ(status[0], 1);
  // Once: the next read finds an empty queue, not another clear.
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -EAGAIN);
  // The stale answer is gone; a new request waits for a new answer.
  EXPECT_EQ(out(header(2, 3, 64)), 12);
  EXPECT_EQ(kstandin_usb_bulk_in(kIn, user, 64), -EAGAIN);
  EXPECT_EQ(kstandin_chr_close(blocking), 0);
}

// With an owner (a caller of the wait-clear request) a clear stays pending
// until the owner is done: reads and writes answer -ECANCELED meanwhile, and
// the done request drops what came in between.
TEST_F(Usbtmc, AnOwnedClearWaitsForItsOwner) {
  const int major = kstandin_chr_major("usbtmc");
  const int blocking = kstandin_chr_open(static_cast<unsigned>(major), 0, 0);
  ASSERT_GE(blocking, 0);
  long waited = 1;
  std::atomic<bool> started{false};
  std::thread owner([&] {
    kstandin_live_resources();  // known to the stand-in from here on
    started = true;
    waited = kstandin_chr_ioctl(blocking, USBTMC_IOC_WAIT_CLEAR, 0);
  });
  for (long spins = 0; !started && spins < 100'000'000; spins++) std::this_thread::yield();
  kstandin_idle(1000);  // until the owner waits in the device
  EXPECT_EQ(out(message(1, "MEAS?\n")), 20);
  uint8_t status[2] = {0, 0};
  EXPECT_EQ(control(0xA1, 5, 0, 0, 1, status), 1);
  owner.join();
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(control(0xA1, 6, 0, 0, 2, status), 2);
  EXPECT_EQ(status[0], 2);  // pending
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -ECANCELED);
  EXPECT_EQ(write("late answer"), -ECANCELED);
  EXPECT_EQ(kstandin_chr_ioctl(fd, USBTMC_IOC_CLEAR_DONE, 0), 0);
  EXPECT_EQ(control(0xA1, 6, 0, 0, 2, status), 2);
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -EAGAIN);
  EXPECT_EQ(out(header(2, 3, 64)), 12);
  EXPECT_EQ(kstandin_usb_bulk_in(kIn, user, 64), -EAGAIN);
  EXPECT_EQ(kstandin_chr_close(blocking), 0);
}

// A clear leaves no half command behind: the bytes not read yet go.
TEST_F(Usbtmc, ClearDropsTheReceiveQueue) {
  EXPECT_EQ(out(message(1, "MEAS?\n")), 20);
  uint8_t status[2] = {0, 0};
  EXPECT_EQ(control(0xA1, 5, 0, 0, 1, status), 1);
  for (int i = 0; i < 1000 && !(control(0xA1, 6, 0, 0, 2, status) == 2 && status[0] == 1); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -EAGAIN);
}

// A clear ends a message the host stopped sending: the next packet is a
// header again, and the bytes already received go.
TEST_F(Usbtmc, ClearEndsAHalfSentMessage) {
  Bytes half = header(1, 9, 100, 1);
  half.resize(64, 'z');
  EXPECT_EQ(out(half), 64);
  uint8_t status[2] = {0, 0};
  EXPECT_EQ(control(0xA1, 5, 0, 0, 1, status), 1);
  for (int i = 0; i < 1000 && !(control(0xA1, 6, 0, 0, 2, status) == 2 && status[0] == 1); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(out(message(10, "*IDN?\n")), 20);
  EXPECT_FALSE(kstandin_usb_halted(kOut));
  EXPECT_EQ(read(), "*IDN?\n");
}

TEST_F(Usbtmc, AbortBulkInByTag) {
  EXPECT_EQ(out(header(2, 5, 64)), 12);
  EXPECT_EQ(classIn(0xA2, 3, 6, kIn, 2), (Bytes{0x81, 5}));   // another tag
  EXPECT_EQ(classIn(0xA2, 4, 0, kIn, 8), (Bytes{2, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(classIn(0xA2, 3, 5, kIn, 2), (Bytes{0x01, 5}));
  EXPECT_EQ(in(), header(2, 5, 0));                              // header only
  EXPECT_EQ(classIn(0xA2, 4, 0, kIn, 8), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  // Nothing in progress and an empty FIFO: FAILED.
  EXPECT_EQ(classIn(0xA2, 3, 5, kIn, 2), (Bytes{0x80, 5}));
}

TEST_F(Usbtmc, AbortBulkOutByTag) {
  Bytes first = header(1, 9, 100, 1);
  first.resize(64, 'z');
  EXPECT_EQ(out(first), 64);
  EXPECT_EQ(classIn(0xA2, 1, 8, kOut, 2), (Bytes{0x81, 9}));
  EXPECT_EQ(classIn(0xA2, 2, 0, kOut, 8), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(classIn(0xA2, 1, 9, kOut, 2), (Bytes{0x01, 9}));
  EXPECT_TRUE(kstandin_usb_halted(kOut));
  EXPECT_EQ(classIn(0xA2, 2, 0, kOut, 8), (Bytes{1, 0, 0, 0, 52, 0, 0, 0}));
  clearOutHalt();
  read();
  EXPECT_EQ(out(message(10, "X")), 16);
  EXPECT_EQ(read(), "X");
}

// A watch that gives its ownership back ends the clear that waits for it,
// as one without an owner, and later clears end by themselves.
TEST_F(Usbtmc, ReleasedOwnerEndsTheWaitingClear) {
  uint8_t status[2] = {0, 0};
  auto clearStatus = [&] { return control(0xA1, 6, 0, 0, 2, status) == 2 ? status[0] : 0; };
  ASSERT_EQ(kstandin_chr_ioctl(fd, USBTMC_IOC_CLEAR_DONE, 0), 0);  // the owner
  EXPECT_EQ(control(0xA1, 5, 0, 0, 1, status), 1);
  kstandin_idle(1000);  // the clear sequence has run
  EXPECT_EQ(clearStatus(), 2);
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -ECANCELED);
  ASSERT_EQ(kstandin_chr_ioctl(fd, USBTMC_IOC_CLEAR_RELEASE, 0), 0);
  EXPECT_EQ(clearStatus(), 1);
  EXPECT_EQ(out(message(3, "*IDN?\n")), 20);
  EXPECT_EQ(read(), "*IDN?\n");
  EXPECT_EQ(control(0xA1, 5, 0, 0, 1, status), 1);
  kstandin_idle(1000);
  EXPECT_EQ(clearStatus(), 1);
}

// The aborted transfer goes whole: its unread bytes are dropped, and the
// reader that took some of it is told once.
TEST_F(Usbtmc, AbortedTransferIsDiscardedWhole) {
  Bytes half = header(1, 9, 100, 1);
  half.resize(64, 'a');
  EXPECT_EQ(out(half), 64);
  EXPECT_EQ(read(20), std::string(20, 'a'));
  EXPECT_EQ(classIn(0xA2, 1, 9, kOut, 2), (Bytes{0x01, 9}));
  clearOutHalt();
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -ECONNABORTED);
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -EAGAIN);
  EXPECT_EQ(out(message(10, "X")), 16);
  EXPECT_EQ(read(), "X");
}

// IEEE 488.2's message exchange: a read ends at a message's end; a new
// message drops the unread answer (writes fail until the reader took the
// news); a request for an answer with none coming is reported once.
TEST_F(Usbtmc, MessageExchange) {
  EXPECT_EQ(out(message(1, "A\n")), 16);
  EXPECT_EQ(out(message(2, "B\n")), 16);
  EXPECT_EQ(read(), "A\n");
  EXPECT_EQ(read(), "B\n");
  EXPECT_EQ(write("old answer\n"), 11);
  EXPECT_EQ(out(message(3, "*IDN?\n")), 20);
  EXPECT_EQ(write("more"), -EPIPE);
  EXPECT_EQ(kstandin_chr_ioctl(fd, USBTMC_IOC_DROP_ANSWER, 0), 1);
  EXPECT_EQ(kstandin_chr_ioctl(fd, USBTMC_IOC_DROP_ANSWER, 0), 0);
  EXPECT_EQ(read(), "*IDN?\n");
  EXPECT_EQ(out(header(2, 4, 64)), 12);
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -ENODATA);
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -EAGAIN);
  EXPECT_EQ(write("new\n"), 4);
  Bytes answer = header(2, 4, 4, 1);
  answer.insert(answer.end(), {'n', 'e', 'w', '\n'});
  EXPECT_EQ(in(), answer);
}

TEST_F(Usbtmc, ReconfigurationFreesRequestsAndResetsTheQueue) {
  unsigned live = kstandin_live_resources();
  for (int i = 0; i < 16; i++) EXPECT_EQ(out(message(static_cast<uint8_t>(i + 1), "abc")), 16);
  EXPECT_EQ(kstandin_usb_queued(kOut), 0u); // every request holds a slot: NAK
  EXPECT_EQ(out(message(17, "abc")), -EAGAIN);
  EXPECT_EQ(control(0x01, 11, 0, 0, 0), 0); // SET_INTERFACE twice
  EXPECT_EQ(control(0x01, 11, 0, 0, 0), 0);
  EXPECT_EQ(kstandin_live_resources(), live);
  EXPECT_EQ(kstandin_usb_queued(kOut), 16u);
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -EAGAIN);
  EXPECT_EQ(out(message(1, "new")), 16);
  EXPECT_EQ(read(), "new");
  // Requests shut down by a disconnect are freed as they come back.
  kstandin_usb_disconnect();
  EXPECT_LT(kstandin_live_resources(), live);
  EXPECT_EQ(control(0x00, 9, 1, 0, 0), 0);
  EXPECT_EQ(kstandin_live_resources(), live);
  EXPECT_EQ(out(message(2, "again")), 20);
  // The reader learns once that the host went away, before the new bytes.
  EXPECT_EQ(kstandin_chr_read(fd, user, 64), -ESHUTDOWN);
  EXPECT_EQ(read(), "again");
}

TEST_F(Usbtmc, CallerMemoryFaults) {
  uint8_t outside[16] = {};
  EXPECT_EQ(kstandin_chr_write(fd, outside, sizeof outside), -EFAULT);
  EXPECT_EQ(out(message(1, "abc")), 16);
  EXPECT_EQ(kstandin_chr_read(fd, outside, sizeof outside), -EFAULT);
  EXPECT_EQ(kstandin_chr_ioctl(fd, 1, 0), -ENOTTY);
}

TEST(UsbtmcLifecycle, EveryFailedStepIsUndone) {
  ASSERT_EQ(kstandin_reset(), 0);
  unsigned before = kstandin_steps();
  kstandin_module* m = nullptr;
  ASSERT_EQ(kstandin_module_load(kModule.c_str(), nullptr, &m), 0);
  ASSERT_EQ(kstandin_usb_control(0, 9, 1, 0, 0, nullptr, nullptr), 0);
  kstandin_module_unload(m);
  unsigned steps = kstandin_steps() - before;
  ASSERT_GE(steps, 8u);
  unsigned failedLoads = 0;
  for (unsigned i = 1; i <= steps; i++) {
    kstandin_fail_step(i);
    int r = kstandin_module_load(kModule.c_str(), nullptr, &m);
    if (r != 0) {
      failedLoads++;
      EXPECT_FALSE(kstandin_class_exists("usbtmc"));
      EXPECT_FALSE(kstandin_usb_bound());
    } else {
      kstandin_usb_control(0, 9, 1, 0, 0, nullptr, nullptr);
      kstandin_module_unload(m);
    }
    kstandin_fail_step(0);
    char ledger[2048];
    kstandin_ledger_text(ledger, sizeof ledger);
    ASSERT_EQ(kstandin_live_resources(), 0u) << "failing step " << i << "\n" << ledger;
    ASSERT_EQ(kstandin_violations(), 0u) << faults();
  }
  EXPECT_GT(failedLoads, 4u);
}

}  // namespace
