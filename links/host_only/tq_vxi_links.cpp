/*
 * Serves VXI-11 controllers from one thread, whose poll loop accepts TCP connections and passes
 * the ready ones to the RPC library. Two channels, A and B, are handed out as numbered link IDs
 * and owned by a connection's descriptor number, so a lost connection can release what it opened.
 * The channel table has no lock of its own. Start and stop work from other threads through the
 * flags under stateMutex and a wake-up pipe. tq_vxi_link_init has to supply the two links before
 * channels are opened.
 */
#include "links/host_only/tq_vxi_links.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "links/host_only/tq_device_async_svc.h"
#include "links/host_only/tq_device_core_svc.h"
#include "links/host_only/tq_device_intr_clnt.h"

scpi_link_record* link_vxiA = nullptr;
scpi_link_record* link_vxiB = nullptr;

tq_vxi_link_record vxilink = {nullptr, nullptr, VXI_LID_FREE, VXI_LID_FREE, VXI_OWNER_NONE, VXI_OWNER_NONE,
                              1, nullptr, VXI_OWNER_NONE};

namespace {

constexpr size_t kVxiStackSize = 32768;
// Connections served at once; a controller beyond these is closed at once.
constexpr int kMaxConnections = 16;
// Applies to each wait separately: a start that never becomes ready waits 10 s, then its stop up
// to 10 s more, so 20 s in all.
constexpr auto kStartStopTimeout = std::chrono::seconds(10);

// The server thread's own state.
struct Connection {
  int fd;          // -1 when the slot is free
  SVCXPRT* xprt;
};
Connection connections[kMaxConnections];
// Ends the poll loop when set; each run resets it, so an earlier failure does not prevent a
// restart.
bool fatal = false;

// Shared between the server thread and start/stop.
std::mutex stateMutex;
std::condition_variable stateCond;
bool running = false;      // a thread started by tq_vxi_link_start exists
bool readyDone = false;
int32_t readyResult = -1;
bool finished = false;
bool stopRequested = false;
// Changed only under stateMutex, which stop also holds while writing to it.
int wakeFd = -1;           // write end of the server's wake-up pipe
pthread_t serverThread;
tq_vxi_options threadOptions;
// Atomic so that the port getters need no lock; 0 while no server is listening.
std::atomic<uint16_t> corePort{0};
std::atomic<uint16_t> abortPort{0};

// The pointers refer to one channel's fields in vxilink, so one body serves both A and B. Without
// clear, or with a null link, the channel is only marked free.
void freeChannel(int32_t* lid, int32_t* owner, scpi_link_record* link, char name, bool clear) {
  *lid = VXI_LID_FREE;
  *owner = VXI_OWNER_NONE;
  printd("tq_vxi_links: channel %c freed\n", name);
  if (clear && link) {
    // A write's last pass may still run; the clear must come after it, or
    // it could be left for the next owner's first pass.
    scpi_link_waitHandled(link);
    tqcommClear(link);
  }
}

// The socket is still a live transport of the RPC library.
bool registered(int fd) {
  // A closed transport leaves the library's poll table. Callers pass non-negative descriptors
  // only, since -1 would match an unused entry.
  for (int i = 0; i < svc_max_pollfd; ++i)
    if (svc_pollfd[i].fd == fd) return true;
  return false;
}

void acceptConnection(int listenFd) {
  // Accepted before a slot is sought: a surplus connection left in the queue would keep the
  // listening socket ready and the poll loop spinning.
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  Connection* slot = nullptr;
  for (Connection& c : connections)
    if (c.fd < 0) {
      slot = &c;
      break;
    }
  if (!slot) {
    printd("tq_vxi_link_run(): too many connections, refused\n");
    close(fd);
    return;
  }
  int one = 1;
  // Sends small replies at once instead of holding them back to be merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Success hands the descriptor to the transport, which closes it when destroyed; after a failure
  // it must be closed here.
  SVCXPRT* xprt = svc_fd_create(fd, 0, 0);
  if (!xprt) {
    close(fd);
    return;
  }
  slot->fd = fd;
  slot->xprt = xprt;
}

// Serves one ready connection; a connection the RPC library gave up
// (closed by the peer, broken) releases what it created.
void serveConnection(Connection* c) {
  const int fd = c->fd;
  svc_getreq_common(fd);
  // The library may have destroyed the transport during the call, so the table is asked and xprt
  // is not touched.
  if (!registered(fd)) {
    printd("tq_vxi_link_run(): connection %d closed\n", fd);
    c->fd = -1;
    c->xprt = nullptr;
    // Must happen before the next accept: the system may reuse the same descriptor number, and a
    // new controller would then appear to own the old channels.
    tq_vxi_link_closeOwner(fd);
  }
}

void announce(void (*ready)(int32_t), int32_t result) {
  if (ready) ready(result);
}

void onReady(int32_t result) {
  std::lock_guard<std::mutex> lock(stateMutex);
  readyResult = result;
  readyDone = true;
  stateCond.notify_all();
}

// Setting finished is the thread's last use of shared state, so stop can join it soon after seeing
// the flag.
void* serverBody(void* /*argument*/) {
  tq_vxi_link_run(&threadOptions, onReady);
  std::lock_guard<std::mutex> lock(stateMutex);
  finished = true;
  stateCond.notify_all();
  return nullptr;
}

int32_t nextAfter(int32_t lid) { return lid >= VXI_LID_MAX ? 1 : lid + 1; }

}  // namespace

void tq_vxi_link_init(scpi_link_record* linkA, scpi_link_record* linkB) {
  vxilink.linkA = linkA;
  vxilink.linkB = linkB;
  vxilink.lidA = VXI_LID_FREE;
  vxilink.lidB = VXI_LID_FREE;
  vxilink.ownerA = VXI_OWNER_NONE;
  vxilink.ownerB = VXI_OWNER_NONE;
  vxilink.nextLid = 1;
  vxilink.intrClient = nullptr;
  vxilink.intrOwner = VXI_OWNER_NONE;
}

// Answers 1 with the new ID, or 0 with *lid untouched when both channels are taken. For example,
// if A holds 1 and B receives VXI_LID_MAX, the next ID wraps to 1, is found in use and becomes 2.
int32_t tq_vxi_link_open(int32_t* lid, int32_t owner) {
  int32_t* slot;
  int32_t* slotOwner;
  if (vxilink.lidA == VXI_LID_FREE) {
    slot = &vxilink.lidA;
    slotOwner = &vxilink.ownerA;
  } else if (vxilink.lidB == VXI_LID_FREE) {
    slot = &vxilink.lidB;
    slotOwner = &vxilink.ownerB;
  } else {
    return 0;
  }
  *slot = vxilink.nextLid;
  *slotOwner = owner;
  *lid = *slot;
  // Never hand out an ID a channel holds, also after the IDs wrapped.
  int32_t next = nextAfter(vxilink.nextLid);
  while (next == vxilink.lidA || next == vxilink.lidB) next = nextAfter(next);
  vxilink.nextLid = next;
  return 1;
}

// The test for a free slot keeps a caller's VXI_LID_FREE from matching an unused channel.
scpi_link_record* tq_vxi_link_get(int32_t lid) {
  if (vxilink.lidA != VXI_LID_FREE && vxilink.lidA == lid) return vxilink.linkA;
  if (vxilink.lidB != VXI_LID_FREE && vxilink.lidB == lid) return vxilink.linkB;
  return nullptr;
}

// Unlike the release by owner, this leaves the link's contents uncleared; an unknown ID does
// nothing.
void tq_vxi_link_close(int32_t lid) {
  if (vxilink.lidA != VXI_LID_FREE && vxilink.lidA == lid)
    freeChannel(&vxilink.lidA, &vxilink.ownerA, vxilink.linkA, 'A', false);
  else if (vxilink.lidB != VXI_LID_FREE && vxilink.lidB == lid)
    freeChannel(&vxilink.lidB, &vxilink.ownerB, vxilink.linkB, 'B', false);
}

// One owner may hold both channels and the interrupt client, so all three are tested
// independently.
void tq_vxi_link_closeOwner(int32_t owner) {
  if (owner == VXI_OWNER_NONE) return;
  if (vxilink.lidA != VXI_LID_FREE && vxilink.ownerA == owner)
    freeChannel(&vxilink.lidA, &vxilink.ownerA, vxilink.linkA, 'A', true);
  if (vxilink.lidB != VXI_LID_FREE && vxilink.ownerB == owner)
    freeChannel(&vxilink.lidB, &vxilink.ownerB, vxilink.linkB, 'B', true);
  if (vxilink.intrClient && vxilink.intrOwner == owner) tq_device_intr_clnt_destroy();
}

// A null client also resets the owner, so no later connection close can match it.
void tq_vxi_link_setIntrChanClient(CLIENT* client, int32_t owner) {
  vxilink.intrClient = client;
  vxilink.intrOwner = client ? owner : VXI_OWNER_NONE;
}

CLIENT* tq_vxi_link_getIntrChanClient() { return vxilink.intrClient; }

void tq_vxi_error() {
  printd("Fatal error in VXI-11 link, shutting down VXI-11\n");
  fatal = true;
}

tq_vxi_options tq_vxi_defaultOptions() { return {INADDR_ANY, 1024, 1025, 1}; }

// Blocks until a stop request or a fatal error. When given, ready is called once, on this thread,
// also if setup fails.
void tq_vxi_link_run(const tq_vxi_options* options, void (*ready)(int32_t result)) {
  // A reply to a controller that went away must not end the process.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  fatal = false;
  // Zero is a valid descriptor, so the slots must be set to -1 before they count as free.
  for (Connection& c : connections) c = {-1, nullptr};
  int wake[2];
  // Non-blocking, because the drain loop below ends only when a read finds the pipe empty.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0) {
    printd("tq_vxi_link_run(): no wake-up pipe (%d)\n", errno);
    announce(ready, -1);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    wakeFd = wake[1];
  }
  const int32_t core = tq_device_core_svc_init(options);
  const int32_t async = fatal ? -1 : tq_device_async_svc_init(options);
  // Stored before the announcement, so a caller whose start succeeded can read the ports
  // immediately.
  corePort.store(tq_device_core_service.port);
  abortPort.store(tq_device_async_service.port);
  // A failure without fatal does not end the loop; tq_vxi_link_start then stops the thread itself.
  announce(ready, core == 0 && async == 0 && !fatal ? 0 : -1);

  // Entry 0 is the wake-up pipe, 1 and 2 are the listening sockets, and connection i sits at 3 +
  // i, giving 19 entries. Free slots stay in as -1, which poll ignores, so the indexes remain
  // fixed.
  pollfd fds[3 + kMaxConnections];
  bool stop = false;
  while (!fatal && !stop) {
    int n = 0;
    fds[n++] = {wake[0], POLLIN, 0};
    const int coreListen = tq_device_core_service.socket;
    const int abortListen = tq_device_async_service.socket;
    fds[n++] = {coreListen, POLLIN, 0};   // a negative descriptor is ignored
    fds[n++] = {abortListen, POLLIN, 0};
    for (const Connection& c : connections) fds[n++] = {c.fd, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      printd("tq_vxi_link_run(): svc_run() returned\n");
      std::fprintf(stderr, "svc_run returned");
      tq_vxi_error();
      break;
    }
    if (fds[0].revents) {
      char drain[16];
      while (read(wake[0], drain, sizeof drain) > 0) {
      }
      std::lock_guard<std::mutex> lock(stateMutex);
      stop = stopRequested;
      if (stop) break;
    }
    // Connections before new ones: a controller that closed its connection
    // and connects again finds its old channel freed.
    for (int i = 0; i < kMaxConnections && !fatal; ++i) {
      Connection& c = connections[i];
      // Any event counts, including hang-up and error, so that the library also notices broken
      // connections.
      if (c.fd >= 0 && fds[3 + i].fd == c.fd && fds[3 + i].revents) serveConnection(&c);
    }
    if (fatal) break;
    if (coreListen >= 0 && fds[1].revents) acceptConnection(coreListen);
    if (abortListen >= 0 && fds[2].revents) acceptConnection(abortListen);
  }

  for (Connection& c : connections) {
    // A transport the library has already dropped must not be destroyed a second time.
    if (c.fd >= 0 && c.xprt && registered(c.fd)) SVC_DESTROY(c.xprt);
    c = {-1, nullptr};
  }
  tq_vxi_service_close(&tq_device_core_service);
  tq_vxi_service_close(&tq_device_async_service);
  corePort.store(0);
  abortPort.store(0);
  if (vxilink.intrClient) tq_device_intr_clnt_destroy();
  // The connections are gone; their channels with them.
  vxilink.lidA = vxilink.lidB = VXI_LID_FREE;
  vxilink.ownerA = vxilink.ownerB = VXI_OWNER_NONE;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Withdrawn before the pipe is closed, so a concurrent stop cannot write to a descriptor
    // number that has since been reused.
    wakeFd = -1;
  }
  close(wake[0]);
  close(wake[1]);
}

// Returns 0 only after the server reported ready, and -1 if a thread already exists. The flags are
// reset before the thread is created, so its reports cannot be overwritten.
int32_t tq_vxi_link_start(const tq_vxi_options* options) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (running) return -1;
    running = true;
    readyDone = false;
    readyResult = -1;
    finished = false;
    stopRequested = false;
    // Copied because the thread may go on using the options after the caller's structure is gone.
    threadOptions = *options;
  }
  if (tqstuffPthreadCreate(&serverThread, serverBody, nullptr, kVxiStackSize) != 0) {
    std::lock_guard<std::mutex> lock(stateMutex);
    running = false;
    return -1;
  }
  bool ok;
  {
    std::unique_lock<std::mutex> lock(stateMutex);
    ok = stateCond.wait_for(lock, kStartStopTimeout, [] { return readyDone; }) && readyResult == 0;
  }
  if (!ok) {
    // Called with the mutex released, since stop locks it itself.
    tq_vxi_link_stop();
    return -1;
  }
  return 0;
}

int32_t tq_vxi_link_stop() {
  std::unique_lock<std::mutex> lock(stateMutex);
  if (!running) return 0;
  // Set before the wake-up byte is written, so the server finds the request when it wakes.
  stopRequested = true;
  if (wakeFd >= 0) {
    const char byte = 1;
    if (write(wakeFd, &byte, 1) < 0) printd("tq_vxi_link_stop(): wake-up failed (%d)\n", errno);
  }
  if (!stateCond.wait_for(lock, kStartStopTimeout, [] { return finished; })) {
    printd("tq_vxi_link_stop(): the VXI-11 thread does not end\n");
    // running stays true here, so another start is refused while the old thread lives, and stop
    // can be tried again.
    return -1;
  }
  lock.unlock();
  pthread_join(serverThread, nullptr);
  lock.lock();
  // Cleared only after the join, so a new start cannot overwrite serverThread while it is still
  // needed.
  running = false;
  return 0;
}

uint16_t tq_vxi_link_corePort() { return corePort.load(); }
uint16_t tq_vxi_link_abortPort() { return abortPort.load(); }
