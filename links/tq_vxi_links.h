// VXI-11 server: the two link slots (channel A and B), the interrupt-client
// slot, and the server threads that serve the core and abort channels.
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

#include <rpc/rpc.h>

#include <cstdint>

#include "scpi/scpi_link.h"

// The two SCPI links of the VXI-11 channels; set up by start-up, null before.
extern scpi_link_record* link_vxiA;
extern scpi_link_record* link_vxiB;

// VXI-11 error codes answered by the server.
constexpr int32_t VXI_ERROR_NONE = 0;
constexpr int32_t VXI_ERROR_DEVICE_NOT_ACCESSIBLE = 3;
constexpr int32_t VXI_ERROR_INVALID_LINK = 4;
constexpr int32_t VXI_ERROR_CHANNEL_NOT_ESTABLISHED = 6;
constexpr int32_t VXI_ERROR_NOT_SUPPORTED = 8;
constexpr int32_t VXI_ERROR_OUT_OF_RESOURCES = 9;
constexpr int32_t VXI_ERROR_IO = 17;
constexpr int32_t VXI_ERROR_ABORT = 23;
constexpr int32_t VXI_ERROR_CHANNEL_ESTABLISHED = 29;

// The one device name served.
constexpr const char* VXI_DEVICE_NAME = "inst0";
// Advertised in create_link: the most data a client may put into one
// device_write (the links' command capacity).
constexpr uint32_t VXI_MAX_RECV_SIZE = 1024;
// Connections served at once (see the eviction above).
constexpr int VXI_MAX_CONNECTIONS = 16;
// A connection holding no link is closed after this much silence.
constexpr int64_t VXI_IDLE_TIMEOUT_MS = 30000;
// Largest request record (all its fragments' bytes): a device_write of the
// protocol's largest data with its call header and credentials.
constexpr uint32_t VXI_MAX_RECORD = 65536 + 1024;
// Largest reply record: a device_read of the largest data and its header.
constexpr uint32_t VXI_MAX_REPLY = 65536 + 512;
// Link IDs run from 1 to this, then start again at 1.
constexpr int32_t VXI_LID_MAX = 100000;
// No channel holds this ID.
constexpr int32_t VXI_LID_FREE = -1;
// No connection owns the channel (or the interrupt client).
constexpr int32_t VXI_OWNER_NONE = -1;
// Threads of the server: one polls while each channel may run a call that
// waits for the executor.
constexpr int32_t VXI_SERVER_THREADS = 3;
// A call that keeps the polling thread this long hands the polling on.
constexpr int64_t VXI_TAKEOVER_MS = 50;

struct tq_vxi_link_record {
  scpi_link_record* linkA;
  scpi_link_record* linkB;
  int32_t lidA;         // VXI_LID_FREE when channel A is free
  int32_t lidB;
  int32_t ownerA;       // socket of the connection that created channel A
  int32_t ownerB;
  int32_t nextLid;      // 1 .. VXI_LID_MAX
  CLIENT* intrClient;   // interrupt channel, or null
  int32_t intrOwner;    // socket of the connection that created it
};

// Channel slots (lids, owners, next ID) change and are read under a lock of
// their own, since calls run outside the server's lock.
extern tq_vxi_link_record vxilink;

// Stores both links, frees both channels, next ID 1, no interrupt client.
void tq_vxi_link_init(scpi_link_record* linkA, scpi_link_record* linkB);
// Takes channel A when free, else B when free, else answers 0. The channel
// gets the next ID (also stored through `lid`) and `owner` (the socket of the
// connection asking). The next ID then moves on, from VXI_LID_MAX back to 1,
// never to an ID a channel holds. Answers 1.
int32_t tq_vxi_link_open(int32_t* lid, int32_t owner);
// The link of the channel holding `lid`, or null; a free channel matches
// nothing. IDs are 32-bit values: the protocol's Device_Link travels as 32
// bits whatever `long` is on this machine.
scpi_link_record* tq_vxi_link_get(int32_t lid);
// Frees the channel holding `lid`; its link gets a device clear (which
// waits for the executor): a transfer the link's controller started ends
// with it and never takes the next controller's bytes.
void tq_vxi_link_close(int32_t lid);
// The connection `owner` is gone: frees the channels it created and destroys
// the interrupt client it created. Answers the channels freed (bit 0 A, bit
// 1 B): their links need a device clear, which the server runs outside its
// lock before any later call on the channel.
int32_t tq_vxi_link_closeOwner(int32_t owner);
// The channel holding `lid`: 0 (A), 1 (B), or -1.
int32_t tq_vxi_link_channel(int32_t lid);
// device_abort: when a call of the channel holding `lid` runs, marks it
// aborted; the server then asks a running measurement to stop, again every
// 50 ms until the call is through. Answers 1 when a call was running.
int32_t tq_vxi_link_abort(int32_t lid);
// 1 while the call running on `link` is aborted (read by the call itself).
int32_t tq_vxi_link_aborted(const scpi_link_record* link);

void tq_vxi_link_setIntrChanClient(CLIENT* client, int32_t owner);
CLIENT* tq_vxi_link_getIntrChanClient();

// A Device_Link (a `long`) as the 32-bit ID it is on the wire.
inline int32_t tq_vxi_lid(long link) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(link)));
}

// Debug line "Fatal error in VXI-11 link, shutting down VXI-11\n"; the
// server loop ends after the request being served.
void tq_vxi_error();

struct tq_vxi_options {
  uint32_t bindAddress;        // IPv4 address (host order) to listen on; INADDR_ANY for the instrument
  uint16_t corePort;           // 1024; 0 takes a free port
  uint16_t abortPort;          // 1025; 0 takes a free port
  int32_t registerPortmapper;  // 1: replace the programs' portmapper entries; tests use 0
};

// All interfaces, ports 1024 and 1025, registered with the portmapper.
tq_vxi_options tq_vxi_defaultOptions();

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

// Ports the services listen on (0 when the service does not exist).
uint16_t tq_vxi_link_corePort();
uint16_t tq_vxi_link_abortPort();
