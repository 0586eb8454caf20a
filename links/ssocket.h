// The raw sample stream's socket (ssocket...; its one user is the stream's
// server, links/tq_sample_stream.h): one TCP client at a time on one port.
// While a client is connected the listening socket is closed, so a second
// client is refused.
//
// Errors: 0, or -1 (debug line) unless stated.
#pragma once

#include <cstddef>
#include <cstdint>

struct SsocketRecord {
  int32_t listenFd;      // -1 when none
  int32_t clientFd;      // -1 when none
  int32_t port;          // 0: any free port (tests); the bound port once bound
  uint32_t bindAddress;  // host byte order; INADDR_ANY on the instrument
  bool anyPort;          // opened with port 0: every listening socket takes a free port
};

// Stores the port and sets both descriptors to -1 (no socket yet); the bind
// address stays as set.
int ssocketOpen(SsocketRecord* s, int32_t port);
// TCP socket with SO_REUSEADDR bound to the address and port, listening
// descriptor stored. -1 when it cannot be created or bound (debug lines).
// Opened with port 0, each new listening socket takes a free port (the one
// given up while a client was connected may belong to another program now).
int ssocketOpenListenSocket(SsocketRecord* s);
// Without a client: opens the listening socket when there is none, listens
// (backlog 1) and accepts one client (blocking). On success the listening
// socket is closed; when it cannot listen it is closed too, so the next try
// binds anew. 0 with a client, -1 when none could be accepted.
int ssocketListen(SsocketRecord* s);
// Waits until the client's socket is readable (a client ends the stream by
// closing or by sending anything), then closes it: 0. 1 when the wait was
// interrupted (the client stays); -1 on any other error (client closed).
// `closeLock`, when given, is taken around the close so that a writer
// holding it never sees the descriptor change.
int ssocketWaitForClose(SsocketRecord* s, void (*lock)(void*), void (*unlock)(void*), void* lockContext);
// Writes all bytes, repeating partial writes, until done or a write fails.
// The bytes written (length), or -1 (no client, or the peer went away).
int64_t ssocketWrite(SsocketRecord* s, const void* data, size_t length);
int ssocketCloseListenSocket(SsocketRecord* s);
// No effect. 0.
int ssocketFlush(SsocketRecord* s);
// Reads one line (up to LF, kept) into buffer (capacity bytes, zero
// terminated, never beyond). 1 after LF; otherwise the client is closed and
// the close's result answered.
int ssocketRead(SsocketRecord* s, char* buffer, size_t capacity);
// Empties the buffer; listens for a client first when there is none; reads
// one line.
int ssocketHandle(SsocketRecord* s, char* buffer, size_t capacity);
// Closes the client and the listening socket when open. 0.
int ssocketClose(SsocketRecord* s);
