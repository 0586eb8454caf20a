// The raw SCPI socket: a TCP server for one client at a time that feeds the
// link "Socket Port 18" and writes its answers back; the slash-terminated
// file transfers of the legacy commands on that connection; the UDP finder;
// the unit's own IPv4 address.
//
// Socket thread. Each pass (Tqsocket_handle) either waits for a client or
// reads once from the client and runs its link's passes (scpi_execute_serve):
//   no client:  open the listening socket when it is not open (on failure:
//               closed, and retried on the next pass after a pause), accept
//               one connection, LINK_EVENT_LAN_CONNECT. The listening socket
//               stays open: a client that connects while another is served
//               waits in its backlog (one connection; the kernel refuses or
//               drops further ones) and is served once the first has gone,
//               never reset;
//   client:     one read into the link's command buffer, then
//               { scpi_execute_serve; take the answer }
//               while more answer follows. The answers of one read's passes
//               are gathered and written together, once no more follows or
//               TQSOCKET_STAGE_SIZE bytes wait: a long reply costs one write
//               instead of one per pass. The legacy transfers write what
//               waits before they use the connection themselves;
//   client gone (read of 0, read or write failure, reset): the connection is
//               closed, the link is emptied (tqcommLinkLost: block transfers
//               and list streaming cancelled, buffers emptied; no device
//               clear), then LINK_EVENT_LAN_DISCONNECT; only then is the next
//               client accepted.
// Tqsocket_reset (watchdog thread) sets the reset flag, wakes the self-pipe
// and shuts the connection down, so a read blocked in the socket thread (or
// in a legacy transfer) returns at once; a reset made while the executor
// works on the link ends the connection after that pass.
//
// Port fallback. When the port cannot be bound and is below 1024 the server
// moves to port + 2000 and asks the packet filter to redirect the old port:
// "iptables -t nat -A PREROUTING -p tcp --dport P -j REDIRECT --to-ports P+2000"
// through the shell runner.
//
// Legacy transfers. A file travels as its text, then '/' and LF; the receiver
// acknowledges each chunk with "/\n". They run inside a legacy command
// from the socket link, in the socket thread's own pass: only then is the
// connection theirs.
//
// Writes never raise SIGPIPE (MSG_NOSIGNAL). Records are owned by their
// thread; the fields marked below are shared.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct scpi_link_record;
struct DeviceRecord;
struct staged_file;

// Answer bytes the socket thread gathers before it writes them.
constexpr int32_t TQSOCKET_STAGE_SIZE = 8192;

struct tqsocket_state {
  int32_t listenFd = -1;  // listening socket, -1 when closed
  int32_t connFd = -1;    // client connection, -1 when none; changed under connLock
  int32_t port = 0;       // TCP port served (the bound port once bound)
  int32_t bindError = 0;  // errno of the asked port's failed bind (start-up reports a fallback)
  int32_t pipeRead = -1;  // self-pipe that wakes the socket thread
  int32_t pipeWrite = -1;
  std::atomic<int32_t> resetRequested{0};  // set by Tqsocket_reset

  // Beyond the instrument's record: what the simulation and tests need.
  uint32_t bindAddress = 0;  // IPv4 in host order; 0 = every interface
  int32_t retryPauseMs = 1000;     // pause before the listening socket is retried
  int32_t legacyTimeoutMs = 10000;  // a legacy receive ends after this much silence
  pthread_mutex_t connLock = PTHREAD_MUTEX_INITIALIZER;  // connFd against Tqsocket_reset
  std::atomic<int32_t> stopRequested{0};
  pthread_t thread{};
  int32_t threadRunning = 0;
  scpi_link_record* threadLink = nullptr;  // the link the socket thread serves
  int32_t staged = 0;  // answer bytes taken from the link, not yet written
  char stage[TQSOCKET_STAGE_SIZE];  // socket thread only
};

// The finder's state.
struct rcmdev_finder_state {
  int32_t fd = -1;                 // UDP socket, negative when not open
  DeviceRecord* device = nullptr;  // handed to the name hook
  int32_t port = 0;                // the bound port once bound
  int32_t bindError = 0;           // errno of the last failed bind, 0 after a good one
  uint32_t bindAddress = 0;        // IPv4 in host order; 0 = every interface
  int32_t wakeRead = -1;           // wakes the finder thread for a stop
  int32_t wakeWrite = -1;
  std::atomic<int32_t> stopRequested{0};
  pthread_t thread{};
  int32_t threadRunning = 0;
};

// Size of the finder's answer and the offsets of its text fields.
constexpr int32_t TQSOCKET_FINDER_REPLY_SIZE = 111;
constexpr int32_t TQSOCKET_FINDER_MODEL_OFFSET = 21;
constexpr int32_t TQSOCKET_FINDER_SN_OFFSET = 51;
constexpr int32_t TQSOCKET_FINDER_FIELD_SIZE = 30;
// Model text of a unit whose name hook is not registered.
constexpr char TQSOCKET_FINDER_DEFAULT_NAME[] = "(ARM test device)";

// The program's instances (start-up opens and starts them) and the socket's
// link, null until start-up sets it.
extern tqsocket_state tqsocket;
extern rcmdev_finder_state rcmdevFinderSocket;
extern scpi_link_record* link_socket;

// Last own address seen by Tqsocket_hasAddressChanged; "0.0.0.0" at start.
extern char currentIpAddress[16];

// ---- raw socket ------------------------------------------------------------

// Sets the port (0: any free port), closes nothing, creates the self-pipe
// once and opens the listening socket. The caller may set bindAddress,
// retryPauseMs and legacyTimeoutMs before. 0 when listening, -1 otherwise
// (the thread retries).
int32_t Tqsocket_open(tqsocket_state* state, int32_t port);
// Creates, binds and listens; on any failure the socket is closed again and
// listenFd stays -1. A port below 1024 that cannot be bound moves to
// port + 2000 with the redirect rule. 0 or -1.
int32_t TqsocketOpenListenSocket(tqsocket_state* state);
void TqsocketCloseListenSocket(tqsocket_state* state);
// Closes the client connection (connFd -1).
void TqsocketCloseCommunicationSocket(tqsocket_state* state);
// Closes both sockets.
void Tqsocket_close(tqsocket_state* state);

// One pass of the socket thread (see above).
void Tqsocket_handle(tqsocket_state* state, scpi_link_record* link);
// Accepts one client when there is none (waits until one comes, a reset or a
// stop). 1 when a client is connected afterwards, else 0.
int32_t Tqsocket_listen(tqsocket_state* state, scpi_link_record* link);
// One read and its answers; drops the client when it is gone.
void Tqsocket_read(tqsocket_state* state, scpi_link_record* link);
// Takes the pending answer from the link; writes it, with what was gathered
// before, when no more follows (or the gathered bytes would not fit the
// stage), else gathers it. Answers the more flag; *failed (when given) = 1
// when the connection refused the write (what was gathered is dropped).
int32_t Tqsocket_write(tqsocket_state* state, scpi_link_record* link, int32_t* failed = nullptr);
// Waits until the connection is readable: select's count (above 0), 0 on a
// time-out (timeoutMs < 0: none) or while bit 1 of the link's flags is set,
// -1 without a connection, after a reset or a failure.
int32_t Tqsocket_wait(tqsocket_state* state, scpi_link_record* link, int32_t timeoutMs = -1);
// Makes the socket thread drop its client. Any thread.
void Tqsocket_reset(tqsocket_state* state);

// Starts the socket thread (Tqsocket_handle until stopped) for `link`; the
// link becomes the socket's (SCPI_LINK_FLAG_SOCKET) and its legacy file
// transfers go over this connection. 0, or -1 when it cannot be started.
int32_t Tqsocket_start(tqsocket_state* state, scpi_link_record* link);
// Stops the thread (a connected client is dropped as usual, so the executor
// must still run), waits for it at most 10 s and closes the sockets and the
// self-pipe. 0, or -1 when the thread did not end in time.
int32_t Tqsocket_stop(tqsocket_state* state);

// ---- legacy transfers -------------------------------------------------------

// Sends the file (logical path) over the connection: its text without one
// final LF, then "/\n"; a missing or empty file, or a null path, sends "/\n"
// alone. 0, or -1 without a connection or when a write fails.
int32_t Tqsocket_rcmSendFile(tqsocket_state* state, const char* path);
// Receives a file over the connection into `into` (a begun staged file; null
// or idle: the text is consumed and dropped). The text starts with the bytes
// that already wait in the socket's link behind the running command, then
// comes from the connection. Each chunk of up to 128 bytes is written up to
// its first '/' and acknowledged with "/\n"; the '/' ends the transfer (the
// rest of its chunk read from the connection is dropped; in the link only
// the LF after the '/' goes with it). A peer that closes, fails or stays
// silent for legacyTimeoutMs ends the transfer with one more "/\n".
// 0 when the '/' came and the text (with one LF appended) is in `into`,
// which the caller then commits; -1 otherwise (also for a dropped text), and
// the caller rolls back.
int32_t Tqsocket_rcmReceiveFile(tqsocket_state* state, staged_file* into);

// ---- own address ------------------------------------------------------------

// The IPv4 address of "eth0:avahi", else "eth0", as dotted text (at most 15
// characters and NUL) in `text` (16 bytes). 0, or -1 with "0.0.0.0".
int32_t TqsocketGetMyAddr(char* text);
// Gets the address into `text`; 1 and stores it in currentIpAddress when it
// differs from the stored one, else 0.
int32_t Tqsocket_hasAddressChanged(char* text);
// Debug listing of the interfaces and of the links.
void TqsocketPrintMyAddr();

// ---- UDP finder -------------------------------------------------------------

// Stores the device and the port (0: any free port), opens the UDP socket
// and binds it. 0, or -1 (fd stays negative).
int32_t tqsocketBcastOpen(rcmdev_finder_state* finder, int32_t port, DeviceRecord* device);
// Waits for one datagram (or a stop) and answers a zero-length one with the
// 111-byte reply; anything else gets nothing.
void tqsocketBcastHandle(rcmdev_finder_state* finder);
void tqsocketBcastClose(rcmdev_finder_state* finder);
// Starts the finder thread (tqsocketBcastHandle until stopped). 0 or -1.
int32_t tqsocketBcastStart(rcmdev_finder_state* finder);
// Stops it (at most 10 s) and closes the socket. 0, or -1 when the thread did
// not end in time.
int32_t tqsocketBcastStop(rcmdev_finder_state* finder);
