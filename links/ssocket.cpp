/*
 * Serves one TCP client at a time with blocking calls on an SsocketRecord, whose two descriptors
 * hold the connection state. ssocketOpen must come first, since the other calls test those
 * descriptors. ssocketListen then trades a listening socket for a client, which ssocketWrite and
 * ssocketRead use until ssocketRead, ssocketWaitForClose or ssocketClose gives it up; after that
 * the next ssocketListen binds again.
 */
#include "links/ssocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame/tqdebug.h"

int ssocketOpen(SsocketRecord* s, int32_t port) {
  s->port = port;
  s->anyPort = port == 0;
  s->listenFd = -1;
  s->clientFd = -1;
  return 0;
}

int ssocketOpenListenSocket(SsocketRecord* s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    printd("ssocketOpen(): error opening socket (%d)\n", fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(s->bindAddress);
  // Drops the number found for an earlier socket, so bind() picks a new free port.
  if (s->anyPort) s->port = 0;
  a.sin_port = htons(static_cast<uint16_t>(s->port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    // close() may change errno, so it is saved first.
    const int e = errno;
    ::close(fd);
    printd("ssocketOpen(): error in bind() (%d)\n", -e);
    printd("ssocketOpen(): please note: need root privileges to bind() to a port <1024\n");
    return -1;
  }
  socklen_t len = sizeof a;
  if (s->port == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) s->port = ntohs(a.sin_port);
  s->listenFd = fd;
  return 0;
}

int ssocketListen(SsocketRecord* s) {
  if (s->clientFd >= 0) return 0;
  if (s->listenFd < 0 && ssocketOpenListenSocket(s) != 0) return -1;
  if (::listen(s->listenFd, 1) < 0) {
    // Another socket listens on the port: bind anew next time.
    printd("ssocketListen(): error\n");
    ssocketCloseListenSocket(s);
    return -1;
  }
  int fd;
  do {
    fd = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // The listening socket stays open after a failed accept, so the next call reuses it.
  if (fd < 0) {
    printd("ssocketListen(): error\n");
    return -1;
  }
  ssocketCloseListenSocket(s);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  s->clientFd = fd;
  return 0;
}

int ssocketWaitForClose(SsocketRecord* s, void (*lock)(void*), void (*unlock)(void*), void* lockContext) {
  const int fd = s->clientFd;
  if (fd < 0) return -1;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  const int r = ::select(fd + 1, &readable, nullptr, nullptr, nullptr);
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return 1;
  // The wait above runs without the lock, so a writer can go on sending. The close and the -1
  // belong together under it: between them the number could already belong to another descriptor.
  if (lock) lock(lockContext);
  ::close(fd);
  s->clientFd = -1;
  if (unlock) unlock(lockContext);
  return r < 0 ? -1 : 0;
}

int64_t ssocketWrite(SsocketRecord* s, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    if (s->clientFd < 0) return -1;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which would
    // end the process by default.
    const ssize_t n = ::send(s->clientFd, p + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int ssocketCloseListenSocket(SsocketRecord* s) {
  if (s->listenFd >= 0) ::close(s->listenFd);
  s->listenFd = -1;
  return 0;
}

int ssocketFlush(SsocketRecord* /*s*/) { return 0; }

int ssocketRead(SsocketRecord* s, char* buffer, size_t capacity) {
  if (capacity == 0) return -1;
  // Appends to the text already in the buffer, which must therefore be zero terminated on entry;
  // ssocketHandle empties it first.
  size_t n = std::strlen(buffer);
  if (n >= capacity) n = capacity - 1;
  for (;;) {
    const int fd = s->clientFd;
    if (fd < 0) return -1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    char c;
    // Reading single bytes leaves whatever follows the LF in the socket. With capacity 8, seven
    // characters without an LF give n = 7, and 7 + 1 >= 8 closes the client, as end of stream
    // does.
    if (n + 1 >= capacity || ::select(fd + 1, &readable, nullptr, nullptr, nullptr) <= 0 || ::read(fd, &c, 1) != 1) {
      const int r = ::close(fd);
      s->clientFd = -1;
      return r;
    }
    buffer[n++] = c;
    buffer[n] = '\0';
    if (c == '\n') return 1;
  }
}

int ssocketHandle(SsocketRecord* s, char* buffer, size_t capacity) {
  if (capacity > 0) buffer[0] = '\0';
  if (s->clientFd < 0 && ssocketListen(s) != 0) return -1;
  return ssocketRead(s, buffer, capacity);
}

int ssocketClose(SsocketRecord* s) {
  if (s->clientFd >= 0) ::close(s->clientFd);
  s->clientFd = -1;
  ssocketCloseListenSocket(s);
  return 0;
}
