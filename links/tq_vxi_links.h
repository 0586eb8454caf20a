// VXI-11 server: the server threads that serve the core and abort channels,
// on top of the RPC layers (tq_device_*) and of the records both use (the
// link slots, codes and options: links/tq_vxi_records.h).
//
// The server never waits for one peer. It owns the listening sockets of the
// core and abort channels and every accepted connection, all non-blocking,
// and polls them itself:
//   - a connection's bytes are collected until its RPC record is whole (its
//     fragments joined, at most VXI_MAX_RECORD bytes, a multiple of 4);
//     only then is the request decoded from memory and dispatched to the
//     RPC dispatcher of its program; a record larger than that, or not of
//     whole 4-byte units, closes the connection;
//   - its reply goes out without blocking; while any of it is left, that
//     connection is not read (a peer that never reads stalls only itself);
//   - each connection gets one request per turn;
//   - a connection gone (closed, broken) releases what it created: its
//     channels are freed (their links get a device clear, as for a lost
//     socket client) and an interrupt client it created is destroyed;
//   - a connection whose call runs is neither read nor polled until the
//     call is through;
//   - a connection that holds no link (no channel, no interrupt client; on
//     the abort channel: no core connection from the same host holds one)
//     is closed after VXI_IDLE_TIMEOUT_MS without a byte either way, and,
//     when all VXI_MAX_CONNECTIONS slots are taken, the one of them idle the
//     longest makes room for a new connection.
//
// Calls that wait for the executor (device_write, device_read, device_clear
// and destroy_link of a linked channel) never hold the others up. The server
// has VXI_SERVER_THREADS threads that share its state under one lock; one of
// them polls. The one that polls runs such a call itself (no hand-off on the
// fast path) with the lock released; should the call last more than
// VXI_TAKEOVER_MS, another thread takes over the polling, so the abort
// channel, create_link and the other channel go on being served. A channel
// runs one such call at a time; a later call on it (or on a channel whose
// link still waits for the clear of a lost connection) waits, unread,
// until it is through. device_abort on the abort channel ends a running call
// of its channel: the call stops and answers VXI_ERROR_ABORT, and a running
// measurement stops as on ABORt (frame/tqstop.h).
//
// Everything here, except start and stop, runs in the server threads.
#pragma once

#include <cstdint>

#include "links/tq_vxi_records.h"

// Connections served at once (see the eviction above).
constexpr int VXI_MAX_CONNECTIONS = 16;
// A connection holding no link is closed after this much silence.
constexpr int64_t VXI_IDLE_TIMEOUT_MS = 30000;
// Largest request record (all its fragments' bytes): a device_write of the
// protocol's largest data with its call header and credentials.
constexpr uint32_t VXI_MAX_RECORD = 65536 + 1024;
// Largest reply record: a device_read of the largest data and its header.
constexpr uint32_t VXI_MAX_REPLY = 65536 + 512;
// A call that keeps the polling thread this long hands the polling on.
constexpr int64_t VXI_TAKEOVER_MS = 50;

// Body of the VXI-11 thread: creates the core and abort services, serves
// them until tq_vxi_link_stop or a fatal error, then closes every
// connection, both services and the interrupt client (and removes the
// portmapper entries it made). `ready`, when given, is called once both
// services exist (or failed) with 0 or -1.
void tq_vxi_link_run(const tq_vxi_options* options, void (*ready)(int32_t result));

// Starts the VXI-11 thread (32,768-byte stack on the target) after
// tq_vxi_link_init and waits (bounded) until it serves. Answers 0, or -1 when
// it is already running or could not start (the thread is ended again).
int32_t tq_vxi_link_start(const tq_vxi_options* options);
// Asks the thread to end and joins it (bounded: a thread blocked in a request
// that the executor never serves is given up). Answers 0 once the thread has
// ended, -1 on the time-out.
int32_t tq_vxi_link_stop();
