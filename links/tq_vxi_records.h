// VXI-11 records below both the server loop (links/tq_vxi_links.h) and the
// RPC layers (tq_device_*): the two link slots (channel A and B) with their
// calls' state, the interrupt-client slot, the error codes, the options and
// the ports the server listens on, and the fatal-error flag. The server loop
// fills and drives them; the RPC handlers read and change them; nothing here
// calls either.
#pragma once

#include <rpc/rpc.h>

#include <atomic>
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
// Link IDs run from 1 to this, then start again at 1.
constexpr int32_t VXI_LID_MAX = 100000;
// No channel holds this ID.
constexpr int32_t VXI_LID_FREE = -1;
// No connection owns the channel (or the interrupt client).
constexpr int32_t VXI_OWNER_NONE = -1;
// Threads of the server: one polls while each channel may run a call that
// waits for the executor.
constexpr int32_t VXI_SERVER_THREADS = 3;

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

// A channel's ID or owner as stored last: they are stored atomically, so
// that a call looks its link up without the lock.
inline int32_t tq_vxi_slotLoad(const int32_t& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }

// A channel's call that waits for the executor, or its pending clear. The
// flags change under the server's lock; `aborted` is also read by the call
// itself, which runs without it.
struct tq_vxi_channel_call {
  bool busy;                   // a call or the clear runs
  bool clearPending;           // its connection is gone: clear the link first
  bool isClear;                // what runs is that clear
  std::atomic<bool> aborted;   // device_abort for the call that runs
};
// Channel A, channel B.
extern tq_vxi_channel_call tq_vxi_channelCalls[2];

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
// The connection `owner` is gone: frees the channels it created. Answers the
// channels freed (bit 0 A, bit 1 B): their links need a device clear, which
// the server runs outside its lock before any later call on the channel. An
// interrupt client it created is the server's to destroy.
int32_t tq_vxi_link_closeOwner(int32_t owner);
// Frees both channels (the server's connections are gone).
void tq_vxi_link_freeAll();
// The channel holding `lid`: 0 (A), 1 (B), or -1.
int32_t tq_vxi_link_channel(int32_t lid);
// device_abort: when a call of the channel holding `lid` runs, marks it
// aborted; the server then asks a running measurement to stop, again every
// 50 ms until the call is through. Answers 1 when a call was running. Called
// under the server's lock.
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
// server loop ends after the request being served (it sees tq_vxi_fatal and
// is woken through the descriptor given to tq_vxi_setWakeFd).
void tq_vxi_error();
// 1 after tq_vxi_error, until tq_vxi_resetFatal.
int32_t tq_vxi_fatal();
void tq_vxi_resetFatal();
// The server's wake-up pipe's write end (-1: none): tq_vxi_wake writes a
// byte to it, so that the polling thread looks at the records again.
void tq_vxi_setWakeFd(int fd);
void tq_vxi_wake();

struct tq_vxi_options {
  uint32_t bindAddress;        // IPv4 address (host order) to listen on; INADDR_ANY for the instrument
  uint16_t corePort;           // 1024; 0 takes a free port
  uint16_t abortPort;          // 1025; 0 takes a free port
  int32_t registerPortmapper;  // 1: replace the programs' portmapper entries; tests use 0
};

// All interfaces, ports 1024 and 1025, registered with the portmapper.
tq_vxi_options tq_vxi_defaultOptions();

// Ports the services listen on (0 when the service does not exist); set by
// the server as its services open and close.
uint16_t tq_vxi_link_corePort();
uint16_t tq_vxi_link_abortPort();
void tq_vxi_link_setPorts(uint16_t core, uint16_t abort);
