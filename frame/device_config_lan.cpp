// LAN configuration record, its files and the VCO constants (see the LAN
// section of frame/device_config.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/device_config.h"
#include "frame/device_config_storage.h"
#include "frame/scpi_errors.h"
#include "frame/tqstuff.h"
#include "frame/tqtypes.h"
#include "platform/netif.h"
#include "platform/tqpath.h"

// Until device_config_getLanConfig runs, the record reads as no address and automatic addressing,
// the same values that function falls back to when it finds neither an interface nor a mode file.
device_config_lan_record device_config_lan = {"0.0.0.0", "0.0.0.0", "0.0.0.0", 1};

namespace {

constexpr char kLanConfPath[] = "/tolvane/dev/conf/syst_comm_lan_conf";
constexpr char kStaticConfPath[] = "/tolvane/dev/conf/eth0_static_conf";
constexpr char kDhcpConfPath[] = "/tolvane/dev/conf/eth0_dhcp_conf";
constexpr char kLoConfPath[] = "/tolvane/dev/conf/lo_conf";
constexpr char kInterfacesPath[] = "/etc/network/interfaces";
constexpr char kVcoSensAPath[] = "/tolvane/dev/vcosensa";
constexpr char kVcoSensBPath[] = "/tolvane/dev/vcosensb";
constexpr char kVcoTuningPath[] = "/tolvane/dev/vcotuning";

// Largest part of the interfaces file read from the system image.
constexpr size_t kConfPartMax = 2048;

void setText(char (&field)[DEVICE_CONFIG_IPV4_TEXT_SIZE], uint32_t address) { ipv4ToString(field, address); }

// Parses and stores a normalised address; -224 leaves the field as it was.
int storeAddress(char (&field)[DEVICE_CONFIG_IPV4_TEXT_SIZE], const char* text, bool netmask) {
  uint32_t a = 0;
  if (!text || stringToIpv4(&a, text) != 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  if (netmask) {
    const uint32_t hostBits = ~a;
    // Top bit set, and no one bit below a zero bit: the host part is 0..01..1.
    if ((a & 0x80000000u) == 0 || (hostBits & (hostBits + 1u)) != 0) return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  }
  setText(field, a);
  return 0;
}

// Appends the whole file to out (at most room bytes in all). The bytes added.
size_t appendFile(const char* path, char* out, size_t used, size_t room) {
  FILE* f = tqfopen(path, "rb");
  if (!f) return 0;
  // Both arguments count from the start of out, so used must not exceed room or the subtraction
  // wraps. Longer files are cut at room, a missing file adds 0, and no terminating zero is
  // written: the caller has to carry the length.
  size_t n = std::fread(out + used, 1, room - used, f);
  std::fclose(f);
  return n;
}

// Replaces /etc/network/interfaces in one step, so the daemon never reads a
// half-written file. The caller holds the root file system's write switch.
void writeInterfaces(const char* text, size_t n) {
  if (device_config_writeFileAtomically(kInterfacesPath, text, n) != 0)
    printd("device_config_setLanConfig(): cannot write %s (%d)\n", kInterfacesPath, errno);
}

// Index 0 answers the constant and leaves path untouched; index 1 answers ".../vcotuning1" built
// in the caller's array, so the result lives only as long as that array.
const char* vcoTuningPath(char (&path)[64], int32_t index) {
  if (index == 0) return kVcoTuningPath;
  std::snprintf(path, sizeof path, "%s%d", kVcoTuningPath, static_cast<int>(index));
  return path;
}

}  // namespace

int device_config_getLanConfig() {
  device_config_lan_record& r = device_config_lan;
  setText(r.ip, 0);
  setText(r.subnet, 0);
  setText(r.gateway, 0);

  uint32_t address = 0;
  uint32_t netmask = 0;
  if (netif_ownInterface(&address, &netmask) == 0) {
    setText(r.ip, address);
    setText(r.subnet, netmask);
    uint32_t gateway = 0;
    if (netif_defaultGateway(&gateway) == 0) setText(r.gateway, gateway);
  }

  r.dhcp = 1;
  if (FILE* f = tqfopen(kLanConfPath, "r")) {
    char line[16];
    // The line feed is part of the comparison: "MAN" at the end of a file without one, or
    // "MAN\r\n", leaves automatic addressing on, as does a missing or empty file.
    if (std::fgets(line, sizeof line, f) && std::strcmp(line, "MAN\n") == 0) r.dhcp = 0;
    std::fclose(f);
  }
  return 0;
}

const char* device_config_getIP() { return device_config_lan.ip; }
const char* device_config_getSubn() { return device_config_lan.subnet; }
const char* device_config_getGW() { return device_config_lan.gateway; }
int device_config_isDHCPenabled() { return device_config_lan.dhcp; }

int device_config_getMacAddr(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  uint8_t mac[6];
  if (netif_hardwareAddress("eth0", mac) != 0) return 0;
  // Six pairs of digits, five colons and the zero make 18; the second snprintf then cuts the text
  // to the caller's size.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  std::snprintf(buffer, size, "%s", text);
  return 0;
}

int device_config_setIP(const char* text) {
  int r = storeAddress(device_config_lan.ip, text, false);
  // Logged after a refusal too, and then shows the address that was kept.
  printd("stored ip: <%s>\n", device_config_lan.ip);
  return r;
}

int device_config_setSubn(const char* text) {
  int r = storeAddress(device_config_lan.subnet, text, true);
  printd("stored subnet mask: <%s>\n", device_config_lan.subnet);
  return r;
}

int device_config_setGW(const char* text) {
  int r = storeAddress(device_config_lan.gateway, text, false);
  printd("stored gateway: <%s>\n", device_config_lan.gateway);
  return r;
}

int device_config_enableDHCP() {
  device_config_lan.dhcp = 1;
  return 0;
}

int device_config_disableDHCP() {
  device_config_lan.dhcp = 0;
  return 1;
}

int device_config_setLanConfig() {
  const device_config_lan_record& r = device_config_lan;
  tqstuffWriteTq();
  tqstuffWriteRoot();

  char interfaces[2 * kConfPartMax];
  // The loopback part may fill only the first half of the array, which leaves at least 2048 bytes
  // for the eth0 part appended below.
  size_t n = appendFile(kLoConfPath, interfaces, 0, kConfPartMax);
  if (r.dhcp) {
    static constexpr char kAuto[] = "AUTO\n";
    device_config_replaceFile(kLanConfPath, kAuto, sizeof kAuto - 1);
    n += appendFile(kDhcpConfPath, interfaces, n, sizeof interfaces);
  } else {
    static constexpr char kMan[] = "MAN\n";
    device_config_replaceFile(kLanConfPath, kMan, sizeof kMan - 1);
    char conf[160];
    // With three addresses of 15 characters the text is 114 characters long, so it fits conf and
    // len is the true number of bytes to write.
    int len = std::snprintf(conf, sizeof conf,
                            "auto eth0\niface eth0 inet static\n   address %s\n   netmask %s\n   gateway %s\n", r.ip,
                            r.subnet, r.gateway);
    device_config_replaceFile(kStaticConfPath, conf, static_cast<size_t>(len));
    // The static part is taken from the file just written, not from conf, so the write above has
    // to come first.
    n += appendFile(kStaticConfPath, interfaces, n, sizeof interfaces);
  }
  writeInterfaces(interfaces, n);

  // Both file systems are protected again before the daemon restarts, and the restart comes last
  // because the new interfaces file must be in place when it starts.
  tqstuffProtectRoot();
  tqstuffProtectTq();

  tqstuffSystem("/etc/init.d/ifplugd.init stop");
  tqstuffSystem("sleep 1");
  tqstuffSystem("/etc/init.d/ifplugd.init start");
  return 0;
}

int device_config_setDefaultLanConfig() {
  device_config_enableDHCP();
  return device_config_setLanConfig();
}

int device_config_getVcoSensitivity(double* value, int32_t index) {
  FILE* f = tqfopen(index == 0 ? kVcoSensAPath : kVcoSensBPath, "r");
  if (!f) return SCPI_ERROR_EXECUTION;
  double v = 0.0;
  // Reading into v first means that *value changes only when a number was parsed.
  if (value && std::fscanf(f, "%lf", &v) == 1) *value = v;
  std::fclose(f);
  return 0;
}

int device_config_setVcoSensitivity(double value, int32_t index) {
  char text[400];  // "%lf" of the largest double has 316 characters
  // "%lf" keeps six decimals, so 0.0000004 is stored as "0.000000" and reads back as 0.
  int len = std::snprintf(text, sizeof text, "%lf\n", value);
  if (len < 0 || static_cast<size_t>(len) >= sizeof text) return SCPI_ERROR_EXECUTION;
  const char* path = index == 0 ? kVcoSensAPath : kVcoSensBPath;
  return device_config_replaceFile(path, text, static_cast<size_t>(len)) == 0 ? 0 : SCPI_ERROR_EXECUTION;
}

int device_config_loadVcoTuning(void* value, int32_t index) {
  char path[64];
  return device_config_loadBinary(vcoTuningPath(path, index), value, 4);
}

int device_config_storeVcoTuning(uint32_t value, int32_t index) {
  char path[64];
  // The four bytes go out in the processor's own byte order, and device_config_loadVcoTuning reads
  // them back unchanged through the same path rule.
  return device_config_storeBinary(vcoTuningPath(path, index), &value, 4);
}
