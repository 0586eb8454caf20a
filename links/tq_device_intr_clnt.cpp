/*
 * Keeps the server's one outgoing RPC client to a controller: create checks the request, opens a
 * socket, wraps it in a TCP or UDP client and stores that with its owner, and destroy undoes this.
 * The client itself lives in the link state behind tq_vxi_link_getIntrChanClient and
 * tq_vxi_link_setIntrChanClient, so both functions work on the same single channel. Neither takes
 * a lock; they rely on the caller holding the server's.
 */
#include "links/tq_device_intr_clnt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "frame/tqdebug.h"
#include "links/tq_vxi_records.h"
#include "links/vxi11.h"

namespace {

// A TCP connection to `to` within the time-out, as a blocking socket; -1 on
// failure.
int connectWithTimeout(const sockaddr_in& to) {
  // Non-blocking from the start, so connect returns at once with EINPROGRESS and the poll below
  // sets the limit; a blocking connect would wait as long as the kernel keeps trying.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // POLLOUT reports the end of the attempt, not its success: a refused connection also makes
    // poll answer 1, and only SO_ERROR tells them apart. On a time-out or an error rc stays -1 and
    // the socket is closed below.
    if (poll(&p, 1, TQ_VXI_INTR_CONNECT_TIMEOUT_MS) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
      rc = 0;
  }
  if (rc < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int32_t tq_device_intr_clnt_create(uint32_t hostAddr, uint32_t hostPort, uint32_t progNum, uint32_t progVers,
                                   int32_t progFamily, const sockaddr* caller, int32_t owner) {
  printd("tq_device_intr_clnt_create(): host 0x%08x port %u program 0x%x version %u family %d\n", hostAddr,
         hostPort, progNum, progVers, progFamily);
  if (progFamily != DEVICE_TCP && progFamily != DEVICE_UDP) {
    printd("tq_device_intr_clnt_create(): error: family neither TCP nor UDP\n");
    return VXI_ERROR_NOT_SUPPORTED;
  }
  if (progNum != DEVICE_INTR) {
    printd("tq_device_intr_clnt_create(): error: program is not DEVICE_INTR\n");
    return VXI_ERROR_NOT_SUPPORTED;
  }
  if (progVers != DEVICE_INTR_VERSION) {
    printd("tq_device_intr_clnt_create(): error: version is not 1\n");
    return VXI_ERROR_NOT_SUPPORTED;
  }
  if (tq_vxi_link_getIntrChanClient()) {
    printd("tq_device_intr_clnt_create(): error: interrupt channel already established\n");
    return VXI_ERROR_CHANNEL_ESTABLISHED;
  }
  // Only the controller that asks is ever connected to: the server must not
  // be a way to open connections to third hosts.
  const bool own = caller && caller->sa_family == AF_INET &&
                   ntohl(reinterpret_cast<const sockaddr_in*>(caller)->sin_addr.s_addr) == hostAddr;
  // The range is checked before the cast to 16 bits below, which would otherwise turn port 65537
  // into port 1.
  if (!own || hostPort == 0 || hostPort > 0xFFFF) {
    printd("tq_device_intr_clnt_create(): error: not the caller's own address\n");
    return VXI_ERROR_CHANNEL_NOT_ESTABLISHED;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(hostPort));
  to.sin_addr.s_addr = htonl(hostAddr);
  netbuf address{sizeof to, sizeof to, &to};
  // Split into seconds and microseconds: 1000 ms gives {1, 0}, and 1500 ms would give {1, 500000}.
  timeval timeout{TQ_VXI_INTR_CONNECT_TIMEOUT_MS / 1000, (TQ_VXI_INTR_CONNECT_TIMEOUT_MS % 1000) * 1000};
  CLIENT* client = nullptr;
  int fd = -1;
  if (progFamily == DEVICE_UDP) {
    printd("tq_device_intr_clnt_create(): creating UDP client\n");
    // Nothing is sent to the controller here, so a UDP channel can be established even when nobody
    // listens at the port.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) client = clnt_dg_create(fd, &address, progNum, progVers, 0, 0);
    if (client) {
      timeval retry{3, 0};
      clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&retry));
    }
  } else {
    printd("tq_device_intr_clnt_create(): creating TCP client\n");
    fd = connectWithTimeout(to);
    if (fd >= 0) client = clnt_vc_create(fd, &address, progNum, progVers, 0, 0);
  }
  if (!client) {
    // Until CLSET_FD_CLOSE is set the descriptor still belongs to this function, so a failed
    // client creation must close it here.
    if (fd >= 0) close(fd);
    printd("tq_device_intr_clnt_create(): error: cannot create the client\n");
    return VXI_ERROR_CHANNEL_NOT_ESTABLISHED;
  }
  // Hands the descriptor to the client, so that clnt_destroy closes it too; a client built on a
  // caller's socket leaves it open by default.
  clnt_control(client, CLSET_FD_CLOSE, nullptr);
  clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char*>(&timeout));
  // Stored last, so a refused request leaves any existing channel and its owner untouched. The
  // server destroys the client when the connection with this owner's descriptor closes.
  tq_vxi_link_setIntrChanClient(client, owner);
  printd("tq_device_intr_clnt_create(): interrupt channel established\n");
  return VXI_ERROR_NONE;
}

int32_t tq_device_intr_clnt_destroy() {
  CLIENT* client = tq_vxi_link_getIntrChanClient();
  if (!client) {
    printd("tq_device_intr_clnt_destroy(): no interrupt channel\n");
    return VXI_ERROR_CHANNEL_NOT_ESTABLISHED;
  }
  clnt_destroy(client);
  // Clearing the stored pointer lets a new channel be created and keeps a second destroy from
  // freeing the same client again.
  tq_vxi_link_setIntrChanClient(nullptr, VXI_OWNER_NONE);
  printd("tq_device_intr_clnt_destroy(): interrupt channel destroyed\n");
  return VXI_ERROR_NONE;
}
