// A small instrument on the usbtmc module: loads the module into the kernel
// stand-in, serves the virtual controller's host side on a socket
// (sim/sim_usbhost.h) and answers what a USB host sends, so that a real
// USB client (pyvisa-py through tests/system/vusb.py) can be tried against the
// module and the controller without the firmware.
//
//   usbtmc_instrument <socket path> <serial number>
//
// Prints "ready" once the socket listens and runs until its standard input
// ends; then unloads the module and exits 1 when the stand-in recorded a
// fault or the module left a resource behind.
//
// Lines of queries and commands separated by ';': "*IDN?" answers an
// identity with the serial number, "LONG?" LONG_ANSWER digits, "SYST:ERR?" no
// error, another query "UNKNOWN <query>", a command nothing (so that a read
// after it times out); the answers go back joined by ';' with a line feed.
// Whole lines: "SIZE? <n>" answers n bytes (digits, the last a line feed),
// "ECHO? <text>" the text. A device clear drops a line half received and an
// answer half written, as the firmware's link does, and so do an aborted
// transfer and a host that went away.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim/kstandin/kstandin.h"
#include "sim/kstandin/kstandin_usb.h"
#include "sim/sim_usbhost.h"
#include "sim/socmodel/socmodel.h"

namespace {

constexpr size_t LONG_ANSWER = 5000;

alignas(8) uint8_t g_in[4096];
alignas(8) uint8_t g_out[8192];
std::atomic<bool> g_stop{false};
std::atomic<bool> g_reader_done{false};

// Writes the whole answer; false when a clear cancelled it.
bool answer(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    size_t n = std::min(text.size() - done, sizeof g_out);
    std::memcpy(g_out, text.data() + done, n);
    ssize_t r = kstandin_chr_write(fd, g_out, n);
    if (r < 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

std::string digits(size_t n) {
  std::string s(n, '0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

// The answer to one query of a line; nothing for a command.
std::string respondTo(const std::string& part, const std::string& serial) {
  if (part.empty() || part.back() != '?') return "";
  if (part == "*IDN?") return "Tolvane AG,USBTMC test instrument," + serial + ",1.0";
  if (part == "LONG?") return digits(LONG_ANSWER);
  if (part == "SYST:ERR?") return "0,\"No error\"";
  return "UNKNOWN " + part;
}

// The answers to a line's queries (split at ';'), joined by ';', with a line
// feed; nothing when the line held commands only.
std::string respond(const std::string& line, const std::string& serial) {
  if (line.rfind("SIZE? ", 0) == 0) {
    size_t n = std::strtoul(line.c_str() + 6, nullptr, 10);
    return n ? digits(n - 1) + "\n" : "";
  }
  if (line.rfind("ECHO? ", 0) == 0) return line.substr(6) + "\n";
  std::string out;
  for (size_t at = 0; at <= line.size();) {
    size_t end = line.find(';', at);
    if (end == std::string::npos) end = line.size();
    std::string a = respondTo(line.substr(at, end - at), serial);
    if (!a.empty()) out += (out.empty() ? "" : ";") + a;
    at = end + 1;
  }
  return out.empty() ? out : out + "\n";
}

void reader(int fd, std::string serial) {
  std::string pending;
  while (!g_stop.load()) {
    ssize_t n = kstandin_chr_read(fd, g_in, sizeof g_in);
    // A clear, an aborted transfer or a host gone: the half line goes. A
    // request for an answer with none coming needs nothing here.
    if (n == -ECANCELED || n == -ECONNABORTED || n == -ESHUTDOWN) {
      pending.clear();
      continue;
    }
    if (n == -ENODATA) continue;
    if (n < 0) break;
    pending.append(reinterpret_cast<char*>(g_in), static_cast<size_t>(n));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!answer(fd, respond(line, serial))) pending.clear();
    }
  }
  g_reader_done = true;
}

std::string faults() {
  char buf[4096];
  socmodel_log_format(SOC_EV_FAULT, 0, buf, sizeof buf);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <socket path> <serial number>\n", argv[0]);
    return 2;
  }
  const std::string serial = argv[2];
  const std::string module = std::string(DFW_KMOD_DIR) + "/libusbtmc.so";
  const std::string params = "serial_number=" + serial;
  kstandin_module* m = nullptr;
  if (kstandin_reset() != 0 || kstandin_module_load(module.c_str(), params.c_str(), &m) != 0) {
    std::fprintf(stderr, "cannot load %s\n", module.c_str());
    return 1;
  }
  kstandin_user_map(g_in, sizeof g_in);
  kstandin_user_map(g_out, sizeof g_out);
  const int major = kstandin_chr_major("usbtmc");
  const int fd = major > 0 ? kstandin_chr_open(static_cast<unsigned>(major), 0, O_RDWR) : -1;
  if (fd < 0) {
    std::fprintf(stderr, "cannot open the usbtmc device\n");
    return 1;
  }
  std::thread readerThread(reader, fd, serial);
  int r = sim_usbhost_start(argv[1]);
  if (r != 0) {
    std::fprintf(stderr, "cannot serve on %s: %s\n", argv[1], std::strerror(-r));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  sim_usbhost_stop();

  // A device clear wakes the reader (or its write) with -ECANCELED; it needs
  // a configuration to reach the function.
  g_stop = true;
  kstandin_usb_control(0x00, 9, 1, 0, 0, nullptr, nullptr);
  uint8_t status[2];
  kstandin_usb_control(0xA1, 5, 0, 0, 1, status, nullptr);
  for (int i = 0; i < 5000 && !g_reader_done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!g_reader_done.load()) {
    std::fprintf(stderr, "the reader did not end after the clear\n");
    std::fflush(stderr);
    _exit(1);
  }
  readerThread.join();
  kstandin_chr_close(fd);
  kstandin_module_unload(m);
  kstandin_user_unmap_all();
  char ledger[4096];
  kstandin_ledger_text(ledger, sizeof ledger);
  int failed = 0;
  if (kstandin_live_resources() != 0) {
    std::fprintf(stderr, "resources left after the unload:\n%s\n", ledger);
    failed = 1;
  }
  if (kstandin_violations() != 0) {
    std::fprintf(stderr, "stand-in faults:\n%s\n", faults().c_str());
    failed = 1;
  }
  return failed;
}
