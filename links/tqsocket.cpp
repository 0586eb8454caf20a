#include "links/tqsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/staged_file.h"
#include "frame/tqdebug.h"
#include "frame/tqstuff.h"
#include "links/tq_event_handling.h"
#include "platform/netif.h"
#include "platform/tqpath.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"

tqsocket_state tqsocket;
rcmdev_finder_state rcmdevFinderSocket;
scpi_link_record* link_socket = nullptr;
char currentIpAddress[16] = "0.0.0.0";

namespace {

constexpr size_t kThreadStack = 16384;
constexpr size_t kLinkThreadStack = SCPI_LINK_PASS_STACK;  // runs its link's passes
constexpr int32_t kJoinTimeoutS = 10;
constexpr int32_t kLegacyChunk = 128;
constexpr int32_t kFinderReceive = 31;

int64_t nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Both ends non-blocking: a wake-up never blocks its writer, and draining
// never blocks the reader.
int makePipe(int32_t* readEnd, int32_t* writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  *readEnd = p[0];
  *writeEnd = p[1];
  return 0;
}

void drainPipe(int32_t fd) {
  char sink[64];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

void wake(int32_t fd) {
  if (fd < 0) return;
  const char zero = 0;
  // A full pipe already holds a wake-up.
  (void)!::write(fd, &zero, 1);
}

void closeFd(int32_t* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Waits up to timeoutMs (or a byte on the pipe); nothing else.
void pauseOn(int32_t pipeFd, int32_t timeoutMs) {
  if (pipeFd < 0) {
    timespec t{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    nanosleep(&t, nullptr);
    return;
  }
  pollfd p{pipeFd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) > 0) drainPipe(pipeFd);
}

int32_t sendAll(int32_t fd, const char* data, int32_t n) {
  int32_t sent = 0;
  while (sent < n) {
    ssize_t r = ::send(fd, data + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    sent += static_cast<int32_t>(r);
  }
  return 0;
}

ssize_t receive(int32_t fd, char* into, int32_t n) {
  ssize_t r;
  do {
    r = ::recv(fd, into, static_cast<size_t>(n), 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Writes the gathered answer bytes; 0, or -1 when the connection refused
// them. They are gone either way.
int32_t flushStage(tqsocket_state* state) {
  const int32_t n = state->staged;
  state->staged = 0;
  if (n == 0) return 0;
  return state->connFd >= 0 ? sendAll(state->connFd, state->stage, n) : -1;
}

void setConn(tqsocket_state* state, int32_t fd) {
  pthread_mutex_lock(&state->connLock);
  state->connFd = fd;
  pthread_mutex_unlock(&state->connLock);
}

// The client is gone: close, empty its link (block transfers and list
// streaming cancelled; never a device clear, which would cut the sampler's
// stream of another client), then the disconnect event.
void dropClient(tqsocket_state* state, scpi_link_record* link) {
  state->staged = 0;
  TqsocketCloseCommunicationSocket(state);
  tqcommLinkLost(link);
  tqcommEvent(link, LINK_EVENT_LAN_DISCONNECT);
  state->resetRequested.store(0);
}

int32_t timedJoin(pthread_t thread) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kJoinTimeoutS;
  return pthread_timedjoin_np(thread, nullptr, &deadline) == 0 ? 0 : -1;
}

void* socketThreadBody(void* argument) {
  auto* state = static_cast<tqsocket_state*>(argument);
  scpi_link_record* link = state->threadLink;
  while (!state->stopRequested.load()) Tqsocket_handle(state, link);
  if (state->connFd >= 0) dropClient(state, link);
  return nullptr;
}

void* finderThreadBody(void* argument) {
  auto* finder = static_cast<rcmdev_finder_state*>(argument);
  while (!finder->stopRequested.load()) tqsocketBcastHandle(finder);
  return nullptr;
}

// Interfaces of SIOCGIFCONF (room for 10). Answers the count, or -1.
int listInterfaces(ifreq (&reqs)[10]) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    printd("TqsocketGetMyAddr(): socket failed\n");
    return -1;
  }
  ifconf ifc{};
  ifc.ifc_len = static_cast<int>(sizeof reqs);
  ifc.ifc_req = reqs;
  int r = ::ioctl(s, SIOCGIFCONF, &ifc);
  ::close(s);
  if (r < 0) {
    printd("TqsocketGetMyAddr(): ioctl failed\n");
    return -1;
  }
  return ifc.ifc_len / static_cast<int>(sizeof(ifreq));
}

void addressText(const ifreq& req, char* text) {
  sockaddr_in sin{};
  std::memcpy(&sin, &req.ifr_addr, sizeof sin);
  if (!inet_ntop(AF_INET, &sin.sin_addr, text, 16)) std::strcpy(text, "0.0.0.0");
}

// The 111-byte reply: model text (the name hook's name and the bracketed
// model-name extension, at most 29 characters; the default name when the
// hook is not registered, answers nothing or there is no device) and the
// serial number; every other byte 0.
void finderReply(const rcmdev_finder_state* finder, uint8_t (&reply)[TQSOCKET_FINDER_REPLY_SIZE]) {
  std::memset(reply, 0, sizeof reply);
  const char* name = nullptr;
  if (finder->device && device_hookRegistered(Device_getName)) name = Device_getName(finder->device);
  // At most 29 characters and the terminator.
  char model[TQSOCKET_FINDER_FIELD_SIZE];
  if (name) {
    std::snprintf(model, sizeof model, "%s%s", name, device_config_getModelNameExt_bracketed());
  } else {
    std::snprintf(model, sizeof model, "%s", TQSOCKET_FINDER_DEFAULT_NAME);
  }
  std::memcpy(reply + TQSOCKET_FINDER_MODEL_OFFSET, model, std::strlen(model));
  const char* sn = device_config_getSN();
  // NUL-padded; a number of 30 characters or more fills the field unterminated.
  std::memcpy(reply + TQSOCKET_FINDER_SN_OFFSET, sn, strnlen(sn, TQSOCKET_FINDER_FIELD_SIZE));
}

// The link's legacy transfers (scpi_link_file_ops) over this connection.
int32_t sendFileOp(void* state, const char* path) {
  return Tqsocket_rcmSendFile(static_cast<tqsocket_state*>(state), path);
}
int32_t receiveFileOp(void* state, staged_file* into) {
  return Tqsocket_rcmReceiveFile(static_cast<tqsocket_state*>(state), into);
}

}  // namespace

// ---- raw socket ------------------------------------------------------------

int32_t Tqsocket_open(tqsocket_state* state, int32_t port) {
  state->resetRequested.store(0);
  state->bindError = 0;
  TqsocketCloseListenSocket(state);
  TqsocketCloseCommunicationSocket(state);
  state->port = port;
  if (state->pipeRead < 0 && makePipe(&state->pipeRead, &state->pipeWrite) != 0) {
    printd("tqsockOpen(): error creating pipe\n");
  }
  return TqsocketOpenListenSocket(state);
}

int32_t TqsocketOpenListenSocket(tqsocket_state* state) {
  TqsocketCloseListenSocket(state);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    printd("tqsockOpen(): error opening socket (%d)\n", fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(state->port));
  a.sin_addr.s_addr = htonl(state->bindAddress);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r < 0) {
    if (state->bindError == 0) state->bindError = errno;
    ::close(fd);
    if (state->port > 0 && state->port < 1024) {
      const int32_t old = state->port;
      state->port = old + 2000;
      printd("tqsockOpen(): need root privileges to bind() to a port <1024\n");
      printd("tqsockOpen(): using port %d instead\n", state->port);
      const int32_t opened = TqsocketOpenListenSocket(state);
      char command[128];
      std::snprintf(command, sizeof command, "iptables -t nat -A PREROUTING -p tcp --dport %d -j REDIRECT --to-ports %d",
                    old, old + 2000);
      tqstuffSystem(command);
      return opened;
    }
    printd("tqsockOpen(): error in bind() (%d)\n", r);
    return -1;
  }
  // Non-blocking: a client that vanishes between the wake-up and accept
  // must not block the thread. A backlog of one: the next client waits there
  // while the current one is served.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::listen(fd, 1) < 0) {
    printd("tqsockOpen(): error in listen()\n");
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) state->port = ntohs(a.sin_port);
  state->listenFd = fd;
  return 0;
}

void TqsocketCloseListenSocket(tqsocket_state* state) { closeFd(&state->listenFd); }

void TqsocketCloseCommunicationSocket(tqsocket_state* state) {
  pthread_mutex_lock(&state->connLock);
  closeFd(&state->connFd);
  pthread_mutex_unlock(&state->connLock);
}

void Tqsocket_close(tqsocket_state* state) {
  TqsocketCloseListenSocket(state);
  TqsocketCloseCommunicationSocket(state);
}

void Tqsocket_handle(tqsocket_state* state, scpi_link_record* link) {
  // The legacy receive takes the bytes that wait in this link.
  state->threadLink = link;
  if (state->connFd < 0 && !Tqsocket_listen(state, link)) {
    state->resetRequested.store(0);
    return;
  }
  // The reset flag stays set until the client is dropped: a reset made while
  // the executor works on the link is acted on after that pass.
  Tqsocket_read(state, link);
}

int32_t Tqsocket_listen(tqsocket_state* state, scpi_link_record* link) {
  if (state->connFd >= 0) return 1;
  if (state->listenFd < 0 && TqsocketOpenListenSocket(state) != 0) {
    pauseOn(state->pipeRead, state->retryPauseMs);
    return 0;
  }
  pollfd p[2] = {{state->listenFd, POLLIN, 0}, {state->pipeRead, POLLIN, 0}};
  const nfds_t count = state->pipeRead >= 0 ? 2 : 1;
  int r = ::poll(p, count, -1);
  if (r < 0) return 0;
  if (count == 2 && (p[1].revents & POLLIN)) drainPipe(state->pipeRead);
  if (state->stopRequested.load() || !(p[0].revents & POLLIN)) return 0;
  int fd = ::accept4(state->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) return 0;
  // The listening socket stays open while the client is served: a client
  // that connects meanwhile waits in its backlog and is served once this one
  // has gone. Closing it instead would reset that client, and would refuse
  // one that reconnects before this connection's end has been read.
  state->resetRequested.store(0);
  if (fd < 0) {
    printd("Tqsocket_listen(): error in accept()\n");
    TqsocketCloseListenSocket(state);
    return 0;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setConn(state, fd);
  tqcommEvent(link, LINK_EVENT_LAN_CONNECT);
  return 1;
}

void Tqsocket_read(tqsocket_state* state, scpi_link_record* link) {
  ssize_t got = -1;
  bool exchange = false;
  if (!(link->flags & SCPI_LINK_FLAG_STOP_WAIT) && !state->resetRequested.load() && !state->stopRequested.load()) {
    char* at = nullptr;
    const int32_t room = tqcommOpenCmd(link, &at);
    if (room > 0) {
      // One blocking read; a reset shuts the connection down, which ends it.
      got = receive(state->connFd, at, room);
      exchange = got > 0;
    } else {
      // A full buffer: let the executor make room, read nothing this pass.
      exchange = true;
    }
    tqcommCloseCmd(link, got > 0 ? static_cast<int32_t>(got) : 0);
  }
  if (exchange) {
    int32_t failed = 0;
    int32_t more;
    do {
      scpi_execute_serve(link);
      more = Tqsocket_write(state, link, &failed);
    } while (more && !failed);
    if (!failed) return;
    printd("Tqsocket_read(): write failed, dropping the client\n");
  } else if (got < 0) {
    printd("Tqsocket_read(): closing the connection\n");
  }
  dropClient(state, link);
}

int32_t Tqsocket_write(tqsocket_state* state, scpi_link_record* link, int32_t* failed) {
  char* answer = nullptr;
  int32_t more = 0;
  int32_t n = tqcommPeekAns(link, &answer, &more);
  if (n < 0) n = 0;
  int32_t r = n > TQSOCKET_STAGE_SIZE - state->staged ? flushStage(state) : 0;
  if (r == 0 && n > TQSOCKET_STAGE_SIZE) {
    r = sendAll(state->connFd, answer, n);
  } else if (r == 0 && n > 0) {
    std::memcpy(state->stage + state->staged, answer, static_cast<size_t>(n));
    state->staged += n;
  }
  if (r == 0 && !more) r = flushStage(state);
  tqcommClearAns(link, n, &more);
  if (failed) *failed = r < 0 ? 1 : 0;
  return more;
}

int32_t Tqsocket_wait(tqsocket_state* state, scpi_link_record* link, int32_t timeoutMs) {
  const int64_t deadline = timeoutMs >= 0 ? nowMs() + timeoutMs : 0;
  for (;;) {
    if (link && (link->flags & SCPI_LINK_FLAG_STOP_WAIT)) return 0;
    if (state->connFd < 0) return -1;
    int wait = -1;
    if (timeoutMs >= 0) {
      const int64_t left = deadline - nowMs();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p[2] = {{state->connFd, POLLIN, 0}, {state->pipeRead, POLLIN, 0}};
    const nfds_t count = state->pipeRead >= 0 ? 2 : 1;
    int r = ::poll(p, count, wait);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (r == 0) return 0;
    if (count == 2 && (p[1].revents & POLLIN)) {
      drainPipe(state->pipeRead);
      if (state->resetRequested.load()) return -1;
    }
    if (p[0].revents) return r;
  }
}

void Tqsocket_reset(tqsocket_state* state) {
  state->resetRequested.store(1);
  wake(state->pipeWrite);
  pthread_mutex_lock(&state->connLock);
  if (state->connFd >= 0) ::shutdown(state->connFd, SHUT_RDWR);
  pthread_mutex_unlock(&state->connLock);
}

int32_t Tqsocket_start(tqsocket_state* state, scpi_link_record* link) {
  if (state->threadRunning) return -1;
  if (link != nullptr) {
    link->flags |= SCPI_LINK_FLAG_SOCKET;
    link->fileOps = {sendFileOp, receiveFileOp, state};
  }
  state->threadLink = link;
  state->stopRequested.store(0);
  if (tqstuffPthreadCreate(&state->thread, socketThreadBody, state, kLinkThreadStack) != 0) return -1;
  state->threadRunning = 1;
  return 0;
}

int32_t Tqsocket_stop(tqsocket_state* state) {
  if (state->threadRunning) {
    state->stopRequested.store(1);
    Tqsocket_reset(state);
    if (timedJoin(state->thread) != 0) return -1;
    state->threadRunning = 0;
  }
  Tqsocket_close(state);
  // Write end first: a late wake-up then fails with EBADF, never with SIGPIPE.
  closeFd(&state->pipeWrite);
  closeFd(&state->pipeRead);
  state->stopRequested.store(0);
  state->resetRequested.store(0);
  return 0;
}

// ---- legacy transfers -------------------------------------------------------

int32_t Tqsocket_rcmSendFile(tqsocket_state* state, const char* path) {
  const int32_t fd = state->connFd;
  if (fd < 0) return -1;
  // The answers gathered before the command go first.
  if (flushStage(state) != 0) return -1;
  int32_t result = 0;
  int held = -1;  // the last byte read, sent once more follows
  if (FILE* f = path != nullptr ? tqfopen(path, "rb") : nullptr) {
    char in[kLegacyChunk];
    char out[kLegacyChunk + 1];
    size_t n;
    while (result == 0 && (n = std::fread(in, 1, sizeof in, f)) > 0) {
      int32_t k = 0;
      if (held >= 0) out[k++] = static_cast<char>(held);
      std::memcpy(out + k, in, n - 1);
      k += static_cast<int32_t>(n - 1);
      held = static_cast<unsigned char>(in[n - 1]);
      if (k > 0) result = sendAll(fd, out, k);
    }
    std::fclose(f);
  }
  if (result != 0) return -1;
  char end[3];
  int32_t k = 0;
  if (held >= 0 && held != '\n') end[k++] = static_cast<char>(held);
  end[k++] = '/';
  end[k++] = '\n';
  return sendAll(fd, end, k);
}

namespace {

// One chunk of a legacy receive: its bytes up to the first '/' go to the
// file. True when the '/' came.
bool legacyChunk(staged_file* into, const char* chunk, size_t n, size_t* used) {
  const void* slash = std::memchr(chunk, '/', n);
  const size_t keep = slash ? static_cast<size_t>(static_cast<const char*>(slash) - chunk) : n;
  if (into != nullptr && keep > 0) staged_file_write(into, chunk, keep);
  *used = keep;
  return slash != nullptr;
}

}  // namespace

int32_t Tqsocket_rcmReceiveFile(tqsocket_state* state, staged_file* into) {
  if (state->connFd < 0) return -1;
  // The answers gathered before the command go before its acknowledgements.
  if (flushStage(state) != 0) return -1;
  if (into != nullptr && !staged_file_active(into)) into = nullptr;
  bool complete = false;
  char chunk[kLegacyChunk + 1];
  // The socket thread may have read the start of the text (or all of it)
  // together with the command: it waits in the link.
  if (scpi_link_record* link = state->threadLink) {
    int32_t n;
    while (!complete && (n = scpi_link_peekFollowing(link, chunk, kLegacyChunk + 1)) > 0) {
      const size_t piece = n > kLegacyChunk ? static_cast<size_t>(kLegacyChunk) : static_cast<size_t>(n);
      size_t used = 0;
      complete = legacyChunk(into, chunk, piece, &used);
      // The '/' and the LF that ends its line belong to the transfer.
      if (complete) used += (used + 1 < static_cast<size_t>(n) && chunk[used + 1] == '\n') ? 2 : 1;
      scpi_link_dropFollowing(link, static_cast<int32_t>(used));
      sendAll(state->connFd, "/\n", 2);
    }
  }
  while (!complete && Tqsocket_wait(state, nullptr, state->legacyTimeoutMs) > 0) {
    const ssize_t n = receive(state->connFd, chunk, kLegacyChunk);
    if (n <= 0) break;
    size_t used = 0;
    complete = legacyChunk(into, chunk, static_cast<size_t>(n), &used);
    sendAll(state->connFd, "/\n", 2);
  }
  if (!complete) {
    printd("Tqsocket_rcmReceiveFile(): transfer broken off\n");
    sendAll(state->connFd, "/\n", 2);
    return -1;
  }
  if (into != nullptr && staged_file_write(into, "\n", 1) != 0) return -1;
  return into != nullptr ? 0 : -1;
}

// ---- own address ------------------------------------------------------------

// Through the interface layer, as the watchdog and the LAN record probe it.
int32_t TqsocketGetMyAddr(char* text) {
  char address[16];
  const int r = netif_ownAddressText(address);
  std::memcpy(text, address, sizeof address);
  return r == 0 ? 0 : -1;
}

int32_t Tqsocket_hasAddressChanged(char* text) {
  TqsocketGetMyAddr(text);
  if (std::strncmp(text, currentIpAddress, sizeof currentIpAddress) == 0) return 0;
  std::snprintf(currentIpAddress, sizeof currentIpAddress, "%s", text);
  return 1;
}

void TqsocketPrintMyAddr() {
  ifreq reqs[10];
  std::memset(reqs, 0, sizeof reqs);
  const int n = listInterfaces(reqs);
  for (int i = 0; i < n; ++i) {
    char text[16];
    addressText(reqs[i], text);
    char name[IFNAMSIZ + 1] = {};
    std::memcpy(name, reqs[i].ifr_name, IFNAMSIZ);
    printd("interface %s: %s\n", name, text);
  }
  scpi_link_checkLinkList(link_list);
}

// ---- UDP finder -------------------------------------------------------------

int32_t tqsocketBcastOpen(rcmdev_finder_state* finder, int32_t port, DeviceRecord* device) {
  finder->device = device;
  finder->port = port;
  closeFd(&finder->fd);
  if (finder->wakeRead < 0 && makePipe(&finder->wakeRead, &finder->wakeWrite) != 0) {
    printd("tqsockBcast(): error creating pipe\n");
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    printd("tqsockBcast(): error opening socket (%d)\n", fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(finder->bindAddress);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  finder->bindError = r < 0 ? errno : 0;
  if (r < 0) {
    printd("tqsockBcast(): error in bind() (%d)\n", r);
    if (port < 1024) printd("tqsockBcast(): please note: need root privileges to bind() to a port <1024\n");
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) finder->port = ntohs(a.sin_port);
  finder->fd = fd;
  return 0;
}

void tqsocketBcastHandle(rcmdev_finder_state* finder) {
  if (finder->fd < 0) {
    // Nothing to serve: the caller's loop must not spin.
    pauseOn(finder->wakeRead, 1000);
    return;
  }
  pollfd p[2] = {{finder->fd, POLLIN, 0}, {finder->wakeRead, POLLIN, 0}};
  const nfds_t count = finder->wakeRead >= 0 ? 2 : 1;
  if (::poll(p, count, -1) <= 0) return;
  if (count == 2 && (p[1].revents & POLLIN)) drainPipe(finder->wakeRead);
  if (!(p[0].revents & POLLIN)) return;
  char request[kFinderReceive + 1];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(finder->fd, request, kFinderReceive, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n != 0) return;
  uint8_t reply[TQSOCKET_FINDER_REPLY_SIZE];
  finderReply(finder, reply);
  ::sendto(finder->fd, reply, sizeof reply, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
}

void tqsocketBcastClose(rcmdev_finder_state* finder) { closeFd(&finder->fd); }

int32_t tqsocketBcastStart(rcmdev_finder_state* finder) {
  if (finder->threadRunning) return -1;
  finder->stopRequested.store(0);
  if (tqstuffPthreadCreate(&finder->thread, finderThreadBody, finder, kThreadStack) != 0) return -1;
  finder->threadRunning = 1;
  return 0;
}

int32_t tqsocketBcastStop(rcmdev_finder_state* finder) {
  if (finder->threadRunning) {
    finder->stopRequested.store(1);
    wake(finder->wakeWrite);
    if (timedJoin(finder->thread) != 0) return -1;
    finder->threadRunning = 0;
  }
  tqsocketBcastClose(finder);
  closeFd(&finder->wakeWrite);
  closeFd(&finder->wakeRead);
  finder->stopRequested.store(0);
  return 0;
}
