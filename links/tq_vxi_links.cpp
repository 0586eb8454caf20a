#include "links/tq_vxi_links.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "frame/tqdebug.h"
#include "frame/tqstop.h"
#include "frame/tqstuff.h"
#include "links/tq_device_async_svc.h"
#include "links/tq_device_core_svc.h"
#include "links/tq_device_intr_clnt.h"
#include "scpi/scpi_execute.h"

namespace {

constexpr size_t kVxiStackSize = SCPI_LINK_PASS_STACK;  // runs the links' passes
constexpr auto kStartStopTimeout = std::chrono::seconds(10);
// While an aborted call runs, its stop is asked for this often: an abort that
// came just before the call's run began must still end it.
constexpr int kAbortRepeatMs = 50;

// The server thread's own state: one slot per connection. A request is
// assembled from its record's fragments in the connection's input buffer
// (without the fragment headers, so the record starts aligned), decoded
// from memory once whole, and its reply is encoded into the connection's
// output buffer and sent without blocking; a connection whose reply has not
// all gone is not read until it has.
struct Connection {
  int fd;                 // -1 when the slot is free
  bool abortChannel;      // accepted on the abort channel's port
  int64_t lastActiveMs;   // last byte received or sent
  uint32_t recLen;        // [0, recLen): the record's bodies assembled so far
  uint32_t parsePos;      // [parsePos, rawEnd): received, not yet assembled
  uint32_t rawEnd;
  uint32_t fragLeft;      // body bytes of the current fragment still to come
  bool inFragment;        // a fragment header was taken, its body follows
  bool lastFragment;      // that fragment ends the record
  bool recordReady;       // [0, recLen) is a whole record, not yet served
  bool busy;              // a call of it runs outside the server lock
  bool deferred;          // its record waits for its channel's call to end
  uint32_t xid;           // of the request being served
  uint32_t outStart;      // [outStart, outEnd): reply bytes still to send
  uint32_t outEnd;
  sockaddr_storage peer;
  SVCXPRT xprt;           // the handlers' view of the connection
  alignas(8) char in[VXI_MAX_RECORD + 8];
  alignas(8) char out[VXI_MAX_REPLY + 4];
};
Connection connections[VXI_MAX_CONNECTIONS];

// The server's shared state: the connections, the listening services, the
// interrupt client and the fields below are touched only under serverMutex,
// except a busy connection, which belongs to the thread running its call.
std::mutex serverMutex;
std::condition_variable roleCond;  // followers wait here for the polling
int poller = 0;                    // the thread that polls
bool pollerInCall = false;         // it runs a call with the lock released
uint32_t callCount = 0;            // calls begun by the polling thread
int idleFollowers = 0;             // followers waiting without a time-out
int watchers = 0;                  // followers watching the polling thread
bool serverStop = false;           // the threads end
bool anyDeferred = false;          // some connection's record waits


scpi_link_record* channelLink(int ch) { return ch == 0 ? vxilink.linkA : vxilink.linkB; }

// Each server thread's own credentials area for the call header.
struct ThreadArea {
  char cred[2 * MAX_AUTH_BYTES];
};
ThreadArea threadAreas[VXI_SERVER_THREADS];

// Shared between the server thread and start/stop.
std::mutex stateMutex;
std::condition_variable stateCond;
bool running = false;      // a thread started by tq_vxi_link_start exists
bool readyDone = false;
int32_t readyResult = -1;
bool finished = false;
bool stopRequested = false;
int wakeFd = -1;           // write end of the server's wake-up pipe
int wakeReadFd = -1;       // its read end
pthread_t serverThread;
tq_vxi_options threadOptions;

int64_t nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool abortsPending() {
  for (const tq_vxi_channel_call& call : tq_vxi_channelCalls)
    if (call.busy && !call.isClear && call.aborted.load()) return true;
  return false;
}

// Runs `work` with the server lock released. When the polling thread runs
// it, a follower may take the polling over meanwhile (see follow); the
// caller then finds poller != self afterwards.
template <typename Work>
void runUnlocked(int self, std::unique_lock<std::mutex>& lock, Work work) {
  const bool polling = poller == self;
  if (polling) {
    pollerInCall = true;
    ++callCount;
    if (watchers == 0 && idleFollowers > 0) roleCond.notify_one();
  }
  lock.unlock();
  work();
  lock.lock();
  if (polling && poller == self) pollerInCall = false;
}

// A channel's call or clear has ended: records that waited for it are
// served again.
void channelDone(int self) {
  if (anyDeferred) {
    for (Connection& c : connections) c.deferred = false;
    anyDeferred = false;
  }
  if (poller != self) tq_vxi_wake();
}

// ---- the handlers' transport ------------------------------------------------

Connection* connectionOf(SVCXPRT* xprt) { return static_cast<Connection*>(xprt->xp_p2); }

bool_t xprtGetArgs(SVCXPRT* xprt, xdrproc_t decode, void* args) {
  return (*decode)(static_cast<XDR*>(xprt->xp_p1), args);
}

bool_t xprtFreeArgs(SVCXPRT* xprt, xdrproc_t decode, void* args) {
  XDR* x = static_cast<XDR*>(xprt->xp_p1);
  x->x_op = XDR_FREE;
  return (*decode)(x, args);
}

// One reply per request, encoded behind its record mark.
bool_t xprtReply(SVCXPRT* xprt, rpc_msg* msg) {
  Connection* c = connectionOf(xprt);
  if (c->outEnd != 0) return FALSE;
  msg->rm_xid = c->xid;
  XDR x;
  xdrmem_create(&x, c->out + 4, VXI_MAX_REPLY, XDR_ENCODE);
  const bool_t ok = xdr_replymsg(&x, msg);
  const uint32_t length = xdr_getpos(&x);
  xdr_destroy(&x);
  if (!ok) return FALSE;
  const uint32_t mark = htonl(0x80000000u | length);
  std::memcpy(c->out, &mark, sizeof mark);
  c->outStart = 0;
  c->outEnd = 4 + length;
  return TRUE;
}

bool_t xprtRecv(SVCXPRT* /*xprt*/, rpc_msg* /*msg*/) { return FALSE; }
xprt_stat xprtStat(SVCXPRT* /*xprt*/) { return XPRT_IDLE; }
void xprtDestroy(SVCXPRT* /*xprt*/) {}
bool_t xprtControl(SVCXPRT* /*xprt*/, const u_int /*request*/, void* /*info*/) { return FALSE; }

const struct __rpc_svcxprt::xp_ops kXprtOps = {xprtRecv, xprtStat, xprtGetArgs, xprtReply, xprtFreeArgs, xprtDestroy};
const struct __rpc_svcxprt::xp_ops2 kXprtOps2 = {xprtControl};

// ---- connections --------------------------------------------------------------

// The connection created a channel or the interrupt client; a connection on
// the abort channel counts when a core connection from the same host did.
bool holdsLink(const Connection& c) {
  const int32_t ownerA = tq_vxi_slotLoad(vxilink.ownerA);
  const int32_t ownerB = tq_vxi_slotLoad(vxilink.ownerB);
  auto owns = [&](int fd) { return ownerA == fd || ownerB == fd || vxilink.intrOwner == fd; };
  if (owns(c.fd)) return true;
  if (!c.abortChannel || c.peer.ss_family != AF_INET) return false;
  const auto* peer = reinterpret_cast<const sockaddr_in*>(&c.peer);
  for (const Connection& other : connections)
    if (other.fd >= 0 && !other.abortChannel && other.peer.ss_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(&other.peer)->sin_addr.s_addr == peer->sin_addr.s_addr && owns(other.fd))
      return true;
  return false;
}

void closeConnection(Connection* c, const char* why) {
  printd("tq_vxi_link_run(): connection %d closed (%s)\n", c->fd, why);
  const int fd = c->fd;
  const int32_t freed = tq_vxi_link_closeOwner(fd);
  if (vxilink.intrClient && vxilink.intrOwner == fd) tq_device_intr_clnt_destroy();
  for (int ch = 0; ch < 2; ++ch)
    if (freed & (1 << ch)) tq_vxi_channelCalls[ch].clearPending = true;
  close(fd);
  c->fd = -1;
}

// The links of connections gone are emptied (their own input, output and
// transfers, never the device), one channel at a time and before any later
// call of the channel; may leave the polling to another thread.
void runPendingClears(int self, std::unique_lock<std::mutex>& lock) {
  for (int ch = 0; ch < 2 && poller == self; ++ch) {
    tq_vxi_channel_call& call = tq_vxi_channelCalls[ch];
    if (!call.clearPending || call.busy) continue;
    call.clearPending = false;
    call.busy = call.isClear = true;
    scpi_link_record* link = channelLink(ch);
    runUnlocked(self, lock, [link] {
      if (link) tqcommLinkLost(link);
    });
    call.busy = call.isClear = false;
    channelDone(self);
  }
}

void acceptConnection(int listenFd, bool abortChannel) {
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  Connection* slot = nullptr;
  for (Connection& c : connections)
    if (c.fd < 0) {
      slot = &c;
      break;
    }
  if (!slot) {
    // Idle sockets must not lock a controller out: the connection idle the
    // longest that holds no link makes room.
    for (Connection& c : connections)
      if (!c.busy && !c.deferred && !holdsLink(c) && (!slot || c.lastActiveMs < slot->lastActiveMs)) slot = &c;
    if (!slot) {
      printd("tq_vxi_link_run(): too many connections, refused\n");
      close(fd);
      return;
    }
    closeConnection(slot, "evicted for a new one");
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection& c = *slot;
  c.fd = fd;
  c.abortChannel = abortChannel;
  c.lastActiveMs = nowMs();
  c.recLen = c.parsePos = c.rawEnd = c.fragLeft = 0;
  c.inFragment = c.lastFragment = c.recordReady = false;
  c.busy = c.deferred = false;
  c.xid = 0;
  c.outStart = c.outEnd = 0;
  c.peer = peer;
  c.xprt = {};
  c.xprt.xp_fd = fd;
  c.xprt.xp_ops = &kXprtOps;
  c.xprt.xp_ops2 = &kXprtOps2;
  c.xprt.xp_rtaddr.buf = &c.peer;
  c.xprt.xp_rtaddr.len = peerLen;
  c.xprt.xp_rtaddr.maxlen = sizeof c.peer;
  c.xprt.xp_verf = _null_auth;
  c.xprt.xp_p2 = &c;
}

// Moves the received bytes' fragment bodies together. Answers 1 when a
// whole record is assembled, 0 when more must come, -1 for a record no
// request can be (larger than VXI_MAX_RECORD, or not whole 4-byte units).
int assemble(Connection* c) {
  while (c->parsePos < c->rawEnd) {
    if (!c->inFragment) {
      if (c->rawEnd - c->parsePos < 4) break;
      uint32_t word;
      std::memcpy(&word, c->in + c->parsePos, sizeof word);
      word = ntohl(word);
      c->parsePos += 4;
      c->lastFragment = (word & 0x80000000u) != 0;
      c->fragLeft = word & 0x7FFFFFFFu;
      if (c->fragLeft > VXI_MAX_RECORD - c->recLen) return -1;
      c->inFragment = true;
    }
    uint32_t n = c->rawEnd - c->parsePos;
    if (n > c->fragLeft) n = c->fragLeft;
    if (n > 0 && c->recLen != c->parsePos) std::memmove(c->in + c->recLen, c->in + c->parsePos, n);
    c->recLen += n;
    c->parsePos += n;
    c->fragLeft -= n;
    if (c->fragLeft > 0) break;
    c->inFragment = false;
    if (c->lastFragment) {
      if (c->recLen % 4 != 0) return -1;
      c->recordReady = true;
      return 1;
    }
  }
  // Not whole yet: the unassembled rest (part of a fragment header) goes
  // right behind the bodies, which leaves room for the next bytes.
  const uint32_t rest = c->rawEnd - c->parsePos;
  if (rest > 0 && c->recLen != c->parsePos) std::memmove(c->in + c->recLen, c->in + c->parsePos, rest);
  c->parsePos = c->recLen;
  c->rawEnd = c->recLen + rest;
  return 0;
}

// Core procedures that wait for the executor when a channel holds their ID.
bool waitsForExecutor(rpcproc_t procedure) {
  return procedure == device_write || procedure == device_read || procedure == device_clear ||
         procedure == destroy_link;
}

// Answers the decoded call header's request.
void dispatch(Connection* c, XDR* x, const rpc_msg& msg) {
  c->xid = msg.rm_xid;
  c->xprt.xp_p1 = x;
  svc_req request{};
  request.rq_prog = msg.rm_call.cb_prog;
  request.rq_vers = msg.rm_call.cb_vers;
  request.rq_proc = msg.rm_call.cb_proc;
  request.rq_cred = msg.rm_call.cb_cred;
  request.rq_xprt = &c->xprt;
  const tq_vxi_service* service = request.rq_prog == DEVICE_CORE    ? &tq_device_core_service
                                  : request.rq_prog == DEVICE_ASYNC ? &tq_device_async_service
                                                                    : nullptr;
  if (msg.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
    rpc_msg denied{};
    denied.rm_direction = REPLY;
    denied.rm_reply.rp_stat = MSG_DENIED;
    denied.rjcted_rply.rj_stat = RPC_MISMATCH;
    denied.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    denied.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    xprtReply(&c->xprt, &denied);
  } else if (request.rq_cred.oa_flavor != AUTH_NONE && request.rq_cred.oa_flavor != AUTH_SYS) {
    svcerr_auth(&c->xprt, AUTH_REJECTEDCRED);
  } else if (!service || !service->dispatch) {
    svcerr_noprog(&c->xprt);
  } else if (request.rq_vers != 1) {
    svcerr_progvers(&c->xprt, 1, 1);
  } else {
    service->dispatch(&request, &c->xprt);
  }
  c->xprt.xp_p1 = nullptr;
}

// Decodes and serves the assembled record, then takes the bytes after it up
// as the start of the next. A call that waits for the executor runs with the
// server lock released; while its channel is busy it stays unread
// (deferred). False when the connection must be closed.
bool serveRecord(Connection* c, int self, std::unique_lock<std::mutex>& lock) {
  XDR x;
  xdrmem_create(&x, c->in, c->recLen, XDR_DECODE);
  rpc_msg msg{};
  msg.rm_call.cb_cred.oa_base = threadAreas[self].cred;
  msg.rm_call.cb_verf.oa_base = threadAreas[self].cred + MAX_AUTH_BYTES;
  bool keep = xdr_callmsg(&x, &msg) && msg.rm_direction == CALL;
  if (keep) {
    int ch = -1;
    if (msg.rm_call.cb_rpcvers == RPC_MSG_VERSION && msg.rm_call.cb_prog == DEVICE_CORE &&
        msg.rm_call.cb_vers == 1 && waitsForExecutor(msg.rm_call.cb_proc)) {
      XDR peek = x;  // the link ID leads each of these records
      u_int lid = 0;
      if (xdr_u_int(&peek, &lid)) ch = tq_vxi_link_channel(static_cast<int32_t>(lid));
    }
    if (ch >= 0) {
      tq_vxi_channel_call& call = tq_vxi_channelCalls[ch];
      if (call.busy || call.clearPending) {
        xdr_destroy(&x);
        c->deferred = anyDeferred = true;
        return true;
      }
      call.busy = true;
      call.isClear = false;
      call.aborted.store(false);
      c->busy = true;
      runUnlocked(self, lock, [&] { dispatch(c, &x, msg); });
      c->busy = false;
      call.busy = false;
      call.aborted.store(false);
      channelDone(self);
    } else {
      dispatch(c, &x, msg);
    }
  }
  xdr_destroy(&x);
  // The bytes that followed the record begin the next one.
  const uint32_t rest = c->rawEnd - c->parsePos;
  if (rest > 0) std::memmove(c->in, c->in + c->parsePos, rest);
  c->rawEnd = rest;
  c->recLen = c->parsePos = 0;
  c->recordReady = false;
  return keep && assemble(c) >= 0;
}

// Sends what the socket takes of the pending reply. False when the peer is
// gone.
bool flush(Connection* c) {
  while (c->outStart < c->outEnd) {
    const ssize_t n = send(c->fd, c->out + c->outStart, c->outEnd - c->outStart, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c->outStart += static_cast<uint32_t>(n);
    c->lastActiveMs = nowMs();
  }
  c->outStart = c->outEnd = 0;
  return true;
}

// One turn of a connection that poll reported: at most one request is
// served, so that every connection gets its turn.
void serveConnection(Connection* c, short revents, int self, std::unique_lock<std::mutex>& lock) {
  if (c->outEnd != 0) {
    if (!flush(c)) return closeConnection(c, "broken");
    if (c->outEnd != 0) return;
  }
  if (!c->recordReady && (revents & (POLLIN | POLLHUP | POLLERR))) {
    const ssize_t n = recv(c->fd, c->in + c->rawEnd, sizeof c->in - c->rawEnd, MSG_DONTWAIT);
    if (n == 0) return closeConnection(c, "closed by the peer");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return closeConnection(c, "broken");
    }
    c->rawEnd += static_cast<uint32_t>(n);
    c->lastActiveMs = nowMs();
    if (assemble(c) < 0) return closeConnection(c, "not a request record");
  }
  if (!c->recordReady) return;
  if (!serveRecord(c, self, lock)) return closeConnection(c, "not a request record");
  if (!flush(c)) closeConnection(c, "broken");
}

void closeIdle(int64_t now) {
  for (Connection& c : connections)
    if (c.fd >= 0 && !c.busy && !c.deferred && now - c.lastActiveMs >= VXI_IDLE_TIMEOUT_MS && !holdsLink(c))
      closeConnection(&c, "idle");
}

// Milliseconds poll may sleep: 0 while a whole request waits to be served,
// else until the next idle connection is due or an aborted call's stop is
// asked for again, else for ever.
int pollTimeout(int64_t now) {
  int64_t wait = abortsPending() ? kAbortRepeatMs : -1;
  for (const Connection& c : connections) {
    if (c.fd < 0 || c.busy || c.deferred) continue;
    if (c.recordReady && c.outEnd == 0) return 0;
    if (holdsLink(c)) continue;
    int64_t left = c.lastActiveMs + VXI_IDLE_TIMEOUT_MS - now;
    if (left < 0) left = 0;
    if (wait < 0 || left < wait) wait = left;
  }
  return static_cast<int>(wait);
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

void* serverBody(void* /*argument*/) {
  tq_vxi_link_run(&threadOptions, onReady);
  std::lock_guard<std::mutex> lock(stateMutex);
  finished = true;
  stateCond.notify_all();
  return nullptr;
}

void endServer() {
  serverStop = true;
  roleCond.notify_all();
}

// A thread that does not poll waits here until it polls or the server ends.
// While the polling thread runs calls, one follower watches it: a call that
// keeps it for a whole VXI_TAKEOVER_MS makes the watcher the polling thread
// (the other finds out when its call ends). Without calls it waits without a
// time-out, so a server at rest wakes nobody.
void follow(int self, std::unique_lock<std::mutex>& lock) {
  uint32_t lastCount = callCount;
  while (!serverStop && poller != self) {
    if ((!pollerInCall && callCount == lastCount) || watchers > 0) {
      ++idleFollowers;
      roleCond.wait(lock);
      --idleFollowers;
      continue;
    }
    const uint32_t count = callCount;
    const bool inCall = pollerInCall;
    ++watchers;
    roleCond.wait_for(lock, std::chrono::milliseconds(VXI_TAKEOVER_MS));
    --watchers;
    lastCount = count;
    if (serverStop || poller == self) break;
    if (inCall && pollerInCall && callCount == count) {
      printd("tq_vxi_link_run(): a call holds thread %d, thread %d polls\n", poller, self);
      poller = self;
      pollerInCall = false;
    }
  }
}

// The loop of every server thread: polls while it is the polling thread,
// else follows.
void serveLoop(int self) {
  tq_device_core_useThreadSlot(self);
  std::unique_lock<std::mutex> lock(serverMutex);
  pollfd fds[3 + VXI_MAX_CONNECTIONS];
  while (!serverStop) {
    if (poller != self) {
      follow(self, lock);
      continue;
    }
    if (tq_vxi_fatal()) {
      endServer();
      break;
    }
    runPendingClears(self, lock);
    if (poller != self) continue;
    int n = 0;
    fds[n++] = {wakeReadFd, POLLIN, 0};
    const int coreListen = tq_device_core_service.socket;
    const int abortListen = tq_device_async_service.socket;
    fds[n++] = {coreListen, POLLIN, 0};   // a negative descriptor is ignored
    fds[n++] = {abortListen, POLLIN, 0};
    for (const Connection& c : connections) {
      // A connection is read only while no reply of it waits to go out and
      // no whole request of it waits to be served; one whose call runs, or
      // waits for its channel, is left out.
      if (c.busy || c.deferred) {
        fds[n++] = {-1, 0, 0};
        continue;
      }
      const short events = c.outEnd != 0 ? POLLOUT : c.recordReady ? 0 : POLLIN;
      fds[n++] = {c.fd, events, 0};
    }
    const int timeout = pollTimeout(nowMs());
    const bool stopRun = abortsPending();
    lock.unlock();
    if (stopRun) tqstop_request();
    const int ready = poll(fds, static_cast<nfds_t>(n), timeout);
    lock.lock();
    if (ready < 0) {
      if (errno == EINTR) continue;
      printd("tq_vxi_link_run(): svc_run() returned\n");
      std::fprintf(stderr, "svc_run returned");
      tq_vxi_error();
      continue;
    }
    if (fds[0].revents) {
      char drain[16];
      while (read(wakeReadFd, drain, sizeof drain) > 0) {
      }
      bool stop;
      {
        std::lock_guard<std::mutex> state(stateMutex);
        stop = stopRequested;
      }
      if (stop) {
        endServer();
        break;
      }
    }
    // Connections before new ones: a controller that closed its connection
    // and connects again finds its old channel freed.
    for (int i = 0; i < VXI_MAX_CONNECTIONS && !tq_vxi_fatal() && poller == self; ++i) {
      Connection& c = connections[i];
      if (c.fd < 0 || c.busy || c.deferred || fds[3 + i].fd != c.fd) continue;
      if (fds[3 + i].revents || (c.recordReady && c.outEnd == 0))
        serveConnection(&c, fds[3 + i].revents, self, lock);
    }
    if (poller != self || tq_vxi_fatal()) continue;
    closeIdle(nowMs());
    if (coreListen >= 0 && fds[1].revents) acceptConnection(coreListen, false);
    if (abortListen >= 0 && fds[2].revents) acceptConnection(abortListen, true);
  }
}

void* helperBody(void* argument) {
  serveLoop(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
  return nullptr;
}

static_assert(VXI_MAX_RECORD >= VXI11_MAX_DATA + 1024, "room for a write's data, its call header and credentials");
static_assert(VXI_MAX_REPLY >= VXI11_MAX_DATA + 512, "room for a read's data and its reply header");

}  // namespace

void tq_vxi_link_run(const tq_vxi_options* options, void (*ready)(int32_t result)) {
  // A reply to a controller that went away must not end the process.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  tq_vxi_resetFatal();
  serverStop = false;
  poller = 0;
  pollerInCall = false;
  idleFollowers = watchers = 0;
  for (tq_vxi_channel_call& call : tq_vxi_channelCalls) {
    call.busy = call.clearPending = call.isClear = false;
    call.aborted.store(false);
  }
  for (Connection& c : connections) {
    c.fd = -1;
    c.busy = c.deferred = false;
  }
  anyDeferred = false;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0) {
    printd("tq_vxi_link_run(): no wake-up pipe (%d)\n", errno);
    announce(ready, -1);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    wakeFd = wake[1];
  }
  wakeReadFd = wake[0];
  tq_vxi_setWakeFd(wake[1]);
  const int32_t core = tq_device_core_svc_init(options);
  const int32_t async = tq_vxi_fatal() ? -1 : tq_device_async_svc_init(options);
  tq_vxi_link_setPorts(tq_device_core_service.port, tq_device_async_service.port);
  announce(ready, core == 0 && async == 0 && !tq_vxi_fatal() ? 0 : -1);

  // This thread polls first; the helpers follow.
  pthread_t helpers[VXI_SERVER_THREADS - 1];
  bool helperStarted[VXI_SERVER_THREADS - 1] = {};
  for (int i = 1; i < VXI_SERVER_THREADS; ++i) {
    helperStarted[i - 1] = tqstuffPthreadCreate(&helpers[i - 1], helperBody,
                                                reinterpret_cast<void*>(static_cast<intptr_t>(i)), kVxiStackSize) == 0;
    if (!helperStarted[i - 1]) printd("tq_vxi_link_run(): server thread %d not started\n", i);
  }
  serveLoop(0);
  // Calls still running end first: they use their connections.
  for (int i = 1; i < VXI_SERVER_THREADS; ++i)
    if (helperStarted[i - 1]) pthread_join(helpers[i - 1], nullptr);

  for (Connection& c : connections) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }
  tq_vxi_service_close(&tq_device_core_service);
  tq_vxi_service_close(&tq_device_async_service);
  tq_vxi_link_setPorts(0, 0);
  if (vxilink.intrClient) tq_device_intr_clnt_destroy();
  // The connections are gone; their channels with them.
  tq_vxi_link_freeAll();
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    wakeFd = -1;
  }
  tq_vxi_setWakeFd(-1);
  wakeReadFd = -1;
  close(wake[0]);
  close(wake[1]);
}

int32_t tq_vxi_link_start(const tq_vxi_options* options) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (running) return -1;
    running = true;
    readyDone = false;
    readyResult = -1;
    finished = false;
    stopRequested = false;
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
    tq_vxi_link_stop();
    return -1;
  }
  return 0;
}

int32_t tq_vxi_link_stop() {
  std::unique_lock<std::mutex> lock(stateMutex);
  if (!running) return 0;
  stopRequested = true;
  if (wakeFd >= 0) {
    const char byte = 1;
    if (write(wakeFd, &byte, 1) < 0) printd("tq_vxi_link_stop(): wake-up failed (%d)\n", errno);
  }
  if (!stateCond.wait_for(lock, kStartStopTimeout, [] { return finished; })) {
    printd("tq_vxi_link_stop(): the VXI-11 thread does not end\n");
    return -1;
  }
  lock.unlock();
  pthread_join(serverThread, nullptr);
  lock.lock();
  running = false;
  return 0;
}
