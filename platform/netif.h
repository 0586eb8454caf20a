// Network-interface probing: the IPv4 address and netmask of an interface,
// the default gateway and an interface's hardware (MAC) address.
//
// Everything goes through one small backend. The host backend only reads:
// getifaddrs for the addresses (aliases such as "eth0:avahi" appear under
// their label), /proc/net/route for the gateway, SIOCGIFHWADDR for the MAC;
// it starts no program and writes no file. Tests install a fake
// (NetifFake below) so that the code above sees any interfaces they like.
//
// Addresses are IPv4 in host byte order (192.168.1.1 is 0xC0A80101).
//
// Errors follow the platform's rule: each call answers as the interface it
// stands in for does. Here that is the POSIX style: 0 (or a count), or -1,
// with errno set where the underlying call sets one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Interface names, terminator included (as the kernel's IFNAMSIZ).
constexpr size_t NETIF_NAME_SIZE = 16;

struct NetifBackend {
  // Address and netmask of the interface (or alias) `name`: 0, or -1 when
  // it has no IPv4 address.
  int (*ipv4)(void* ctx, const char* name, uint32_t* address, uint32_t* netmask);
  // The gateway of the first route that is up and goes through a gateway
  // (the "UG" routes of the routing table): 0, or -1 when there is none.
  int (*defaultGateway)(void* ctx, uint32_t* gateway);
  // The six bytes of the interface's hardware address: 0, or -1.
  int (*hardwareAddress)(void* ctx, const char* name, uint8_t* mac);
  void* ctx;
};

// Installs a backend (null: the host's). Answers the one installed before.
// The backend must outlive its installation.
const NetifBackend* netif_setBackend(const NetifBackend* backend);

int netif_ipv4(const char* name, uint32_t* address, uint32_t* netmask);
int netif_defaultGateway(uint32_t* gateway);
int netif_hardwareAddress(const char* name, uint8_t (&mac)[6]);

// The unit's own interface: "eth0:avahi" (the link-local alias) when it has
// an address, else "eth0". 0, or -1 when neither has one.
int netif_ownInterface(uint32_t* address, uint32_t* netmask);
// The own address as dotted text; "0.0.0.0" and -1 when there is none.
int netif_ownAddressText(char (&text)[16]);

// Parses the text of /proc/net/route for netif_defaultGateway: the first
// line whose flags hold both RTF_UP and RTF_GATEWAY. 0, or -1.
int netif_parseRouteTable(const char* text, uint32_t* gateway);

// A fake for tests: installs itself on construction and puts the previous
// backend back on destruction. Every call is counted.
class NetifFake {
 public:
  NetifFake();
  ~NetifFake();
  NetifFake(const NetifFake&) = delete;
  NetifFake& operator=(const NetifFake&) = delete;

  // Adds or replaces an interface; dotted texts; mac "02:00:00:00:00:01" or
  // null for none.
  void setInterface(const char* name, const char* address, const char* netmask, const char* mac = nullptr);
  void removeInterface(const char* name);
  // Null: no gateway.
  void setGateway(const char* address);
  uint32_t calls() const { return calls_.load(); }

 private:
  struct Entry {
    char name[NETIF_NAME_SIZE];
    uint32_t address;
    uint32_t netmask;
    uint8_t mac[6];
    bool hasMac;
    bool used;
  };
  static constexpr size_t kEntries = 8;

  static int ipv4(void* ctx, const char* name, uint32_t* address, uint32_t* netmask);
  static int defaultGateway(void* ctx, uint32_t* gateway);
  static int hardwareAddress(void* ctx, const char* name, uint8_t* mac);
  Entry* find(const char* name);

  mutable std::mutex lock_;
  Entry entries_[kEntries]{};
  uint32_t gateway_ = 0;
  bool hasGateway_ = false;
  std::atomic<uint32_t> calls_{0};
  NetifBackend backend_{};
  const NetifBackend* previous_ = nullptr;
};
