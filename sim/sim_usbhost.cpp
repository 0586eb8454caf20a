/*
 * Serves USB host operations to a socket client from one background thread. sim_usbhost_start
 * binds the socket and launches run, which accepts a client and hands it to serve; serve reads a
 * length-prefixed frame, lets execute pick the operation and call the kstandin_usb functions, and
 * sends the reply before it reads the next frame. The waits for input and for NAKed transfers are
 * cut into short steps that look at g_stop, which is how sim_usbhost_stop gets the thread back.
 */
#include "sim/sim_usbhost.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/kstandin/kstandin_usb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pause between the retries of a NAKed transaction.
constexpr auto kNakPause = std::chrono::microseconds(500);
// How often an idle server looks at its stop flag.
constexpr int kStopPollMs = 200;

// Held by sim_usbhost_stop across the join, which cannot deadlock because the server thread never
// takes it.
std::mutex g_lock;  // start and stop
std::thread g_thread;
std::atomic<bool> g_stop{false};
// -1 doubles as the mark for "not started", which both start and stop test.
int g_listen = -1;
std::string g_path;

// Little-endian read of n bytes, at most 4 for the result to hold them: 34 12 gives 0x1234.
uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Clock::time_point deadlineOf(uint32_t timeoutMs) {
  // Compared as unsigned before the cast, so that a huge value cannot turn into a negative wait:
  // 250 stays 250, while 0 and 90000 both become 60000.
  int ms = timeoutMs == 0 || timeoutMs > static_cast<uint32_t>(SIM_USBHOST_MAX_WAIT_MS)
               ? SIM_USBHOST_MAX_WAIT_MS
               : static_cast<int>(timeoutMs);
  return Clock::now() + std::chrono::milliseconds(ms);
}

// Whether to try a NAKed transaction again.
bool retry(Clock::time_point deadline) {
  // The stop flag counts as an expired deadline, so a stop need not sit out a transfer of up to a
  // minute; the client then gets the time-out result.
  if (g_stop.load() || Clock::now() >= deadline) return false;
  std::this_thread::sleep_for(kNakPause);
  return true;
}

// Reads exactly n bytes. waitMs bounds the wait for the first byte (-1: until
// the stop flag), SIM_USBHOST_FRAME_MS the wait for each later one. false on
// the peer's end, an error, a time-out or stop.
bool readAll(int fd, uint8_t* p, size_t n, int waitMs) {
  size_t got = 0;
  while (got < n) {
    // The limit applies afresh to each chunk, not to the whole read: a slow peer is kept as long
    // as some bytes arrive within each period.
    const int limit = got == 0 ? waitMs : SIM_USBHOST_FRAME_MS;
    auto start = Clock::now();
    for (;;) {
      if (g_stop.load()) return false;
      pollfd pfd{fd, POLLIN, 0};
      // Waits in slices so that g_stop is seen even with no time limit; a time-out can therefore
      // be noticed up to one slice late.
      int r = ::poll(&pfd, 1, kStopPollMs);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return false;
      if (limit >= 0 && Clock::now() - start >= std::chrono::milliseconds(limit)) return false;
    }
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int fd, const std::vector<uint8_t>& b) {
  for (size_t sent = 0; sent < b.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the whole process.
    ssize_t n = ::send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The reply frame for a status and its data.
std::vector<uint8_t> reply(int32_t status, const uint8_t* data = nullptr, size_t n = 0) {
  std::vector<uint8_t> out;
  out.reserve(8 + n);
  // The length counts the status and data but not itself: 3 data bytes give a length of 7 in a
  // frame of 11 bytes.
  putLe32(out, static_cast<uint32_t>(4 + n));
  putLe32(out, static_cast<uint32_t>(status));
  if (n) out.insert(out.end(), data, data + n);
  return out;
}

std::vector<uint8_t> control(const uint8_t* f, size_t n) {
  if (n < 12) return reply(-EINVAL);
  const uint8_t type = f[0], request = f[1];
  const uint16_t value = static_cast<uint16_t>(le(f + 2, 2)), index = static_cast<uint16_t>(le(f + 4, 2));
  const uint16_t length = static_cast<uint16_t>(le(f + 6, 2));
  const bool in = (type & 0x80) != 0;
  // The size must match exactly. With wLength 5, an OUT request needs 12 + 5 = 17 bytes, an IN
  // request 12, as its data only travels back.
  if (n != 12u + (in ? 0u : length)) return reply(-EINVAL);
  std::vector<uint8_t> data(length);
  if (!in && length) std::memcpy(data.data(), f + 12, length);
  const auto deadline = deadlineOf(le(f + 8, 4));
  int r;
  do {
    // The gadget's answer may overwrite an OUT request's data: each try starts afresh.
    std::vector<uint8_t> stage = data;
    r = kstandin_usb_control(type, request, value, index, length, stage.data(), nullptr);
    if (r >= 0) return in ? reply(r, stage.data(), static_cast<size_t>(r)) : reply(r);
  } while (r == -EAGAIN && retry(deadline));
  return reply(r == -EAGAIN ? -ETIMEDOUT : r);
}

std::vector<uint8_t> bulkOut(const uint8_t* f, size_t n) {
  if (n < 5) return reply(-EINVAL);
  const unsigned ep = f[0];
  if (ep & 0x80) return reply(-EINVAL);
  if (!kstandin_usb_bound()) return reply(-ENODEV);
  const auto deadline = deadlineOf(le(f + 1, 4));
  const uint8_t* data = f + 5;
  const size_t size = n - 5;
  size_t done = 0;
  for (;;) {
    long r = kstandin_usb_bulk_out(ep, data + done, size - done);
    if (r > 0) done += static_cast<size_t>(r);
    // An accepted empty transfer is done at once. A result of 0 with bytes still left is handled
    // like a NAK.
    if (r >= 0 && (done == size || size == 0)) return reply(static_cast<int32_t>(done));
    // Once some bytes were taken, their count wins over the error, so the client knows where the
    // transfer broke off.
    if (r < 0 && r != -EAGAIN) return reply(done ? static_cast<int32_t>(done) : static_cast<int32_t>(r));
    // A NAK part-way (or before the first packet): the rest when the device has room.
    if (!retry(deadline)) return reply(done ? static_cast<int32_t>(done) : -ETIMEDOUT);
  }
}

std::vector<uint8_t> bulkIn(const uint8_t* f, size_t n) {
  if (n != 9) return reply(-EINVAL);
  const unsigned ep = f[0];
  if (!(ep & 0x80)) return reply(-EINVAL);
  if (!kstandin_usb_bound()) return reply(-ENODEV);
  uint32_t max = le(f + 1, 4);
  // Capped before the buffer is allocated, since the client's field could ask for almost 4 GiB.
  if (max > SIM_USBHOST_MAX_DATA) max = SIM_USBHOST_MAX_DATA;
  const auto deadline = deadlineOf(le(f + 5, 4));
  std::vector<uint8_t> buf(max);
  long r;
  do {
    r = kstandin_usb_bulk_in(ep, buf.data(), max);
    if (r >= 0) return reply(static_cast<int32_t>(r), buf.data(), static_cast<size_t>(r));
  } while (r == -EAGAIN && retry(deadline));
  return reply(r == -EAGAIN ? -ETIMEDOUT : static_cast<int32_t>(r));
}

std::vector<uint8_t> execute(const uint8_t* frame, size_t n) {
  // An empty frame has no operation byte to read; it gets an error reply and the connection goes
  // on.
  if (n < 1) return reply(-EINVAL);
  const uint8_t* f = frame + 1;
  n--;
  switch (frame[0]) {
    case SIM_USBHOST_CONTROL: return control(f, n);
    case SIM_USBHOST_BULK_OUT: return bulkOut(f, n);
    case SIM_USBHOST_BULK_IN: return bulkIn(f, n);
    case SIM_USBHOST_CLEAR_HALT:
      if (n != 1) return reply(-EINVAL);
      // CLEAR_FEATURE(ENDPOINT_HALT), which the controller answers itself.
      return reply(kstandin_usb_control(0x02, 1, 0, f[0], 0, nullptr, nullptr));
    case SIM_USBHOST_RESET:
      if (n != 0) return reply(-EINVAL);
      kstandin_usb_bus_reset();
      return reply(0);
    case SIM_USBHOST_ATTACHED:
      if (n != 0) return reply(-EINVAL);
      return reply(kstandin_usb_bound() ? 1 : 0);
    default: return reply(-EINVAL);
  }
}

void serve(int client) {
  std::vector<uint8_t> frame;
  for (;;) {
    uint8_t head[4];
    if (!readAll(client, head, sizeof head, -1)) return;
    const uint32_t n = le(head, 4);
    // Checked before the resize, so the peer's number cannot force a large allocation. No reply is
    // sent: the unread body would otherwise be taken for the next frame's header.
    if (n > SIM_USBHOST_MAX_FRAME) return;
    frame.resize(n);
    if (n && !readAll(client, frame.data(), n, SIM_USBHOST_FRAME_MS)) return;
    if (!sendAll(client, execute(frame.data(), n))) return;
  }
}

void run(int listenFd) {
  while (!g_stop.load()) {
    pollfd pfd{listenFd, POLLIN, 0};
    if (::poll(&pfd, 1, kStopPollMs) <= 0) continue;
    int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve(client);
    ::close(client);
  }
}

}  // namespace

int sim_usbhost_start(const char* socketPath) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_listen >= 0) return -EBUSY;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!socketPath || !*socketPath) return -EINVAL;
  // Equality is refused too, because strcpy also writes the terminating NUL.
  if (std::strlen(socketPath) >= sizeof addr.sun_path) return -ENAMETOOLONG;
  std::strcpy(addr.sun_path, socketPath);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  struct stat st;
  // Only a socket is removed. lstat does not follow links, so a regular file or a symlink at this
  // path stays and makes bind fail.
  if (::lstat(socketPath, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  // The mode is set before listen, and no client can connect until listen has run, so none gets in
  // under the wider mode that bind may have left.
  if (::chmod(socketPath, 0600) != 0 || ::listen(fd, 1) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(socketPath);
    return -e;
  }
  // A previous stop leaves the flag set; it must be cleared before the new thread starts, or run
  // would return at once.
  g_stop = false;
  g_listen = fd;
  g_path = socketPath;
  g_thread = std::thread(run, fd);
  return 0;
}

void sim_usbhost_stop() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_listen < 0) return;
  g_stop = true;
  // The thread still polls and accepts on g_listen until it ends, so the descriptor may be closed
  // only after the join.
  g_thread.join();
  ::close(g_listen);
  g_listen = -1;
  ::unlink(g_path.c_str());
  g_path.clear();
}
