#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/tqpath.h"

namespace {

uint32_t hostOrder(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

int hostIpv4(void*, const char* name, uint32_t* address, uint32_t* netmask) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int result = -1;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs also lists interfaces without an address, with a null ifa_addr, so that test must
    // come before the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || std::strcmp(i->ifa_name, name) != 0) continue;
    *address = hostOrder(i->ifa_addr);
    *netmask = i->ifa_netmask ? hostOrder(i->ifa_netmask) : 0;
    result = 0;
    break;
  }
  freeifaddrs(list);
  return result;
}

int hostDefaultGateway(void*, uint32_t* gateway) {
  TqPath path("/proc/net/route");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  // The table of a unit holds a few lines; more than fit are not looked at.
  char text[8192];
  // One byte is held back for the terminator that the parser's string functions need.
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  return netif_parseRouteTable(text, gateway);
}

int hostHardwareAddress(void*, const char* name, uint8_t* mac) {
  // IFNAMSIZ includes the terminator, so a longer name would overrun ifr_name in the copy below.
  if (std::strlen(name) >= IFNAMSIZ) return -1;
  // The socket serves only as a handle for the ioctl; nothing is sent on it.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  ifreq req{};
  std::memcpy(req.ifr_name, name, std::strlen(name) + 1);
  int r = ::ioctl(s, SIOCGIFHWADDR, &req);
  ::close(s);
  if (r != 0) return -1;
  std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return 0;
}

const NetifBackend hostBackend{hostIpv4, hostDefaultGateway, hostHardwareAddress, nullptr};
std::atomic<const NetifBackend*> installed{&hostBackend};

const NetifBackend* backend() { return installed.load(std::memory_order_acquire); }

bool parseDotted(const char* text, uint32_t* out) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool parseMac(const char* text, uint8_t* mac) {
  unsigned v[6];
  // The values go to a local array first, so mac stays unchanged unless all six parts were read.
  if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

}  // namespace

const NetifBackend* netif_setBackend(const NetifBackend* b) {
  // Null stands for the host backend both as argument and as result, so the returned value can be
  // passed back to restore the earlier state.
  const NetifBackend* previous = installed.exchange(b ? b : &hostBackend, std::memory_order_acq_rel);
  return previous == &hostBackend ? nullptr : previous;
}

int netif_ipv4(const char* name, uint32_t* address, uint32_t* netmask) {
  // The pointer is loaded once, so the function and its ctx come from the same backend even if
  // another thread swaps it meanwhile.
  const NetifBackend* b = backend();
  uint32_t a = 0;
  uint32_t m = 0;
  if (!name || b->ipv4(b->ctx, name, &a, &m) != 0) return -1;
  if (address) *address = a;
  if (netmask) *netmask = m;
  return 0;
}

int netif_defaultGateway(uint32_t* gateway) {
  const NetifBackend* b = backend();
  uint32_t g = 0;
  if (b->defaultGateway(b->ctx, &g) != 0) return -1;
  *gateway = g;
  return 0;
}

int netif_hardwareAddress(const char* name, uint8_t (&mac)[6]) {
  const NetifBackend* b = backend();
  uint8_t m[6];
  if (!name || b->hardwareAddress(b->ctx, name, m) != 0) return -1;
  std::memcpy(mac, m, sizeof m);
  return 0;
}

int netif_ownInterface(uint32_t* address, uint32_t* netmask) {
  // The alias address takes precedence; plain eth0 is asked only when the alias has none.
  if (netif_ipv4("eth0:avahi", address, netmask) == 0) return 0;
  return netif_ipv4("eth0", address, netmask);
}

int netif_ownAddressText(char (&text)[16]) {
  uint32_t a = 0;
  if (netif_ownInterface(&a, nullptr) != 0) {
    std::snprintf(text, sizeof text, "0.0.0.0");
    return -1;
  }
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(a >> 24), static_cast<unsigned>((a >> 16) & 0xFF),
                static_cast<unsigned>((a >> 8) & 0xFF), static_cast<unsigned>(a & 0xFF));
  return 0;
}

// The first row flagged both up and gateway decides. On a little-endian machine the printed word
// 0100A8C0 lies in memory as C0 A8 00 01, which ntohl turns into 0xC0A80001, or 192.168.0.1.
int netif_parseRouteTable(const char* text, uint32_t* gateway) {
  if (!text) return -1;
  const char* line = std::strchr(text, '\n');  // the first line names the columns
  while (line && *line) {
    ++line;
    char iface[32];
    unsigned long destination = 0;
    unsigned long gw = 0;
    unsigned flags = 0;
    // Iface Destination Gateway Flags ...; the addresses are the kernel's
    // network-order words printed as hexadecimal numbers of this machine.
    if (std::sscanf(line, "%31s %lx %lx %x", iface, &destination, &gw, &flags) == 4 &&
        (flags & (RTF_UP | RTF_GATEWAY)) == (RTF_UP | RTF_GATEWAY)) {
      *gateway = ntohl(static_cast<uint32_t>(gw));
      return 0;
    }
    line = std::strchr(line, '\n');
  }
  return -1;
}

// ---- fake ----

NetifFake::NetifFake() {
  backend_ = {ipv4, defaultGateway, hardwareAddress, this};
  // The backend points into this object, which must therefore stay in place while installed.
  // Nested fakes have to be destroyed in reverse order, or an older one would be restored after
  // its end.
  previous_ = netif_setBackend(&backend_);
}

NetifFake::~NetifFake() { netif_setBackend(previous_); }

// The callers hold lock_, which also covers their use of the returned entry.
NetifFake::Entry* NetifFake::find(const char* name) {
  for (Entry& e : entries_) {
    if (e.used && std::strncmp(e.name, name, NETIF_NAME_SIZE) == 0) return &e;
  }
  return nullptr;
}

void NetifFake::setInterface(const char* name, const char* address, const char* netmask, const char* mac) {
  std::lock_guard<std::mutex> g(lock_);
  Entry* e = find(name);
  // An unknown name takes the first free entry; when none is free the call changes nothing.
  for (size_t i = 0; !e && i < kEntries; ++i) {
    if (!entries_[i].used) e = &entries_[i];
  }
  if (!e) return;
  *e = {};
  std::snprintf(e->name, sizeof e->name, "%s", name);
  // The entry was cleared before, so an address or mask that cannot be parsed stays 0 and the
  // interface still exists.
  parseDotted(address, &e->address);
  parseDotted(netmask, &e->netmask);
  e->hasMac = mac && parseMac(mac, e->mac);
  e->used = true;
}

void NetifFake::removeInterface(const char* name) {
  std::lock_guard<std::mutex> g(lock_);
  if (Entry* e = find(name)) *e = {};
}

void NetifFake::setGateway(const char* address) {
  std::lock_guard<std::mutex> g(lock_);
  // A null or unreadable address removes the gateway, and queries then fail.
  hasGateway_ = address && parseDotted(address, &gateway_);
}

int NetifFake::ipv4(void* ctx, const char* name, uint32_t* address, uint32_t* netmask) {
  auto* self = static_cast<NetifFake*>(ctx);
  // Counted before the lookup, so failed queries are included.
  self->calls_.fetch_add(1);
  std::lock_guard<std::mutex> g(self->lock_);
  const Entry* e = self->find(name);
  if (!e) return -1;
  *address = e->address;
  *netmask = e->netmask;
  return 0;
}

int NetifFake::defaultGateway(void* ctx, uint32_t* gateway) {
  auto* self = static_cast<NetifFake*>(ctx);
  self->calls_.fetch_add(1);
  std::lock_guard<std::mutex> g(self->lock_);
  if (!self->hasGateway_) return -1;
  *gateway = self->gateway_;
  return 0;
}

int NetifFake::hardwareAddress(void* ctx, const char* name, uint8_t* mac) {
  auto* self = static_cast<NetifFake*>(ctx);
  self->calls_.fetch_add(1);
  std::lock_guard<std::mutex> g(self->lock_);
  const Entry* e = self->find(name);
  // An interface set up without a valid hardware address fails here although its IPv4 query
  // succeeds.
  if (!e || !e->hasMac) return -1;
  std::memcpy(mac, e->mac, 6);
  return 0;
}
