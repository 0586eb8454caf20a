#include "links/tq_vxi_records.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "frame/tqdebug.h"
#include "scpi/scpi_execute.h"

scpi_link_record* link_vxiA = nullptr;
scpi_link_record* link_vxiB = nullptr;

tq_vxi_link_record vxilink = {nullptr, nullptr, VXI_LID_FREE, VXI_LID_FREE, VXI_OWNER_NONE, VXI_OWNER_NONE,
                              1, nullptr, VXI_OWNER_NONE};

tq_vxi_channel_call tq_vxi_channelCalls[2];

namespace {

// Serialises changes of the channel slots of vxilink (taken alone, never
// across a pass); their IDs and owners are stored atomically, so that a call
// looks its link up without a lock.
std::mutex channelMutex;

void slotStore(int32_t& field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }

std::atomic<bool> fatal{false};
// The server's wake-up pipe (write end). Held across the write, so that once
// the server has taken it away no late wake-up reaches the closed pipe (a
// write without a reader raises SIGPIPE) or a descriptor reused meanwhile.
std::mutex wakeMutex;
int wakeFd = -1;
std::atomic<uint16_t> corePort{0};
std::atomic<uint16_t> abortPort{0};

// Frees the channel while it still holds `held` (a connection that went away
// meanwhile may have freed it, and create_link handed it on).
void freeChannel(int32_t* lid, int32_t* owner, scpi_link_record* link, char name, bool clear, int32_t held) {
  {
    std::lock_guard<std::mutex> guard(channelMutex);
    if (*lid == VXI_LID_FREE || *lid != held) return;
    slotStore(*lid, VXI_LID_FREE);
    slotStore(*owner, VXI_OWNER_NONE);
  }
  printd("tq_vxi_links: channel %c freed\n", name);
  // The link only: a lost or destroyed link never clears the device.
  if (clear && link) {
    tqcommLinkLost(link);
  }
}

int32_t nextAfter(int32_t lid) { return lid >= VXI_LID_MAX ? 1 : lid + 1; }

}  // namespace

void tq_vxi_link_init(scpi_link_record* linkA, scpi_link_record* linkB) {
  std::lock_guard<std::mutex> guard(channelMutex);
  vxilink.linkA = linkA;
  vxilink.linkB = linkB;
  slotStore(vxilink.lidA, VXI_LID_FREE);
  slotStore(vxilink.lidB, VXI_LID_FREE);
  slotStore(vxilink.ownerA, VXI_OWNER_NONE);
  slotStore(vxilink.ownerB, VXI_OWNER_NONE);
  vxilink.nextLid = 1;
  vxilink.intrClient = nullptr;
  vxilink.intrOwner = VXI_OWNER_NONE;
}

int32_t tq_vxi_link_open(int32_t* lid, int32_t owner) {
  std::lock_guard<std::mutex> guard(channelMutex);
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
  slotStore(*slotOwner, owner);
  slotStore(*slot, vxilink.nextLid);
  *lid = *slot;
  // Never hand out an ID a channel holds, also after the IDs wrapped.
  int32_t next = nextAfter(vxilink.nextLid);
  while (next == vxilink.lidA || next == vxilink.lidB) next = nextAfter(next);
  vxilink.nextLid = next;
  return 1;
}

scpi_link_record* tq_vxi_link_get(int32_t lid) {
  if (lid == VXI_LID_FREE) return nullptr;
  if (tq_vxi_slotLoad(vxilink.lidA) == lid) return vxilink.linkA;
  if (tq_vxi_slotLoad(vxilink.lidB) == lid) return vxilink.linkB;
  return nullptr;
}

void tq_vxi_link_close(int32_t lid) {
  const int32_t ch = tq_vxi_link_channel(lid);
  if (ch == 0)
    freeChannel(&vxilink.lidA, &vxilink.ownerA, vxilink.linkA, 'A', true, lid);
  else if (ch == 1)
    freeChannel(&vxilink.lidB, &vxilink.ownerB, vxilink.linkB, 'B', true, lid);
}

int32_t tq_vxi_link_closeOwner(int32_t owner) {
  if (owner == VXI_OWNER_NONE) return 0;
  int32_t freed = 0;
  int32_t lidA = VXI_LID_FREE, lidB = VXI_LID_FREE;
  {
    std::lock_guard<std::mutex> guard(channelMutex);
    if (vxilink.ownerA == owner) lidA = vxilink.lidA;
    if (vxilink.ownerB == owner) lidB = vxilink.lidB;
  }
  // Only the server lock's holder hands channels out, so they are still ours.
  if (lidA != VXI_LID_FREE) {
    freeChannel(&vxilink.lidA, &vxilink.ownerA, vxilink.linkA, 'A', false, lidA);
    freed |= 1;
  }
  if (lidB != VXI_LID_FREE) {
    freeChannel(&vxilink.lidB, &vxilink.ownerB, vxilink.linkB, 'B', false, lidB);
    freed |= 2;
  }
  return freed;
}

void tq_vxi_link_freeAll() {
  std::lock_guard<std::mutex> guard(channelMutex);
  slotStore(vxilink.lidA, VXI_LID_FREE);
  slotStore(vxilink.lidB, VXI_LID_FREE);
  slotStore(vxilink.ownerA, VXI_OWNER_NONE);
  slotStore(vxilink.ownerB, VXI_OWNER_NONE);
}

int32_t tq_vxi_link_channel(int32_t lid) {
  if (lid == VXI_LID_FREE) return -1;
  if (tq_vxi_slotLoad(vxilink.lidA) == lid) return 0;
  if (tq_vxi_slotLoad(vxilink.lidB) == lid) return 1;
  return -1;
}

int32_t tq_vxi_link_abort(int32_t lid) {
  const int32_t ch = tq_vxi_link_channel(lid);
  if (ch < 0) return 0;
  tq_vxi_channel_call& call = tq_vxi_channelCalls[ch];
  if (!call.busy || call.isClear) return 0;
  printd("tq_vxi_link_abort(): channel %c's call aborted\n", ch == 0 ? 'A' : 'B');
  // The stop itself is asked for by the polling thread outside the server
  // lock: the sampler's cancel may wait for a capture's block.
  call.aborted.store(true);
  return 1;
}

int32_t tq_vxi_link_aborted(const scpi_link_record* link) {
  if (link == nullptr) return 0;
  if (link == vxilink.linkA) return tq_vxi_channelCalls[0].aborted.load() ? 1 : 0;
  if (link == vxilink.linkB) return tq_vxi_channelCalls[1].aborted.load() ? 1 : 0;
  return 0;
}

void tq_vxi_link_setIntrChanClient(CLIENT* client, int32_t owner) {
  vxilink.intrClient = client;
  vxilink.intrOwner = client ? owner : VXI_OWNER_NONE;
}

CLIENT* tq_vxi_link_getIntrChanClient() { return vxilink.intrClient; }

void tq_vxi_error() {
  printd("Fatal error in VXI-11 link, shutting down VXI-11\n");
  fatal = true;
  tq_vxi_wake();
}

int32_t tq_vxi_fatal() { return fatal.load() ? 1 : 0; }
void tq_vxi_resetFatal() { fatal = false; }

void tq_vxi_setWakeFd(int fd) {
  std::lock_guard<std::mutex> lock(wakeMutex);
  wakeFd = fd;
}

void tq_vxi_wake() {
  const char byte = 0;
  std::lock_guard<std::mutex> lock(wakeMutex);
  if (wakeFd >= 0 && write(wakeFd, &byte, 1) < 0 && errno != EAGAIN)
    printd("tq_vxi_link_run(): wake-up failed (%d)\n", errno);
}

tq_vxi_options tq_vxi_defaultOptions() { return {INADDR_ANY, 1024, 1025, 1}; }

uint16_t tq_vxi_link_corePort() { return corePort.load(); }
uint16_t tq_vxi_link_abortPort() { return abortPort.load(); }

void tq_vxi_link_setPorts(uint16_t core, uint16_t abort) {
  corePort.store(core);
  abortPort.store(abort);
}
