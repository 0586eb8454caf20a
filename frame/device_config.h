// The unit's identity: serial number, GPIB address and model-name extension,
// kept in small files of the data tree. The hardware-variant predicates that
// decode the serial number are in frame/device_config_options.h; the binary
// file helpers in frame/device_config_storage.h.
//
// Files: "/tolvane/dev/sn" (the serial number, no line feed),
// "/tolvane/dev/gpib" (the GPIB address and a line feed, read by the start-up
// scripts that load the GPIB module), "/tolvane/cust/model_name_ext" (the
// extension with its brackets, no line feed).
//
// Threads: device_config_init runs before any other thread starts; afterwards
// only the executor changes the identity (under deviceAccessMutex). The UDP
// finder reads the serial number and the bracketed extension without that
// lock: a new value is built completely in a second slot and then published,
// so a reader sees the old or the new text, never a half-written one.
//
// Errors, as everywhere in the frame: 0, or a negative SCPI error number
// (frame/scpi_errors.h), which the identity commands report as they are; -1
// only where a function says so.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest serial number kept (characters, without the terminating zero).
inline constexpr size_t DEVICE_CONFIG_SN_MAX = 32;
// Serial number of a unit without /tolvane/dev/sn: every predicate reads '0'.
inline constexpr char DEVICE_CONFIG_DEFAULT_SN[] = "000-000000000-0000";

// Serial number the simulation's data root starts with: an analyser with
// every board the predicates know of for its family.
//   c[0]  '2'  internal reference source fitted (with c[10] not '0')
//   c[1]  '2'  TQPN18G family: hardware-assisted measurement engine
//   c[2]  '0'  (not decoded)
//   c[3]  '-'
//   c[4]  '2'  front panel (HC) fitted
//   c[5]  '2'  controller board revision 1E
//   c[6]  '3'  analog board revision 2A (initialised as revision 1E);
//              DDS synthesizer boards revision 1D
//   c[7]  '3'  DUT supply 12 V, 1 A
//   c[8]  '0'  no signal-generator output board
//   c[9]  '0'  no battery
//   c[10] '2'  DDS synthesizer boards as the references
//   c[11] '1'  GPIB interface fitted
//   c[12] '0'  no ILS/VOR, 16-bit ALC DAC or dual source
//   c[13] '-', c[14..17] running number
inline constexpr char DEVICE_CONFIG_SIMULATION_SN[] = "220-223300210-0001";

// The model-name extension: '[' + at most 13 characters + ']' and a zero.
inline constexpr size_t DEVICE_CONFIG_MODEL_NAME_EXT_SIZE = 16;
inline constexpr size_t DEVICE_CONFIG_MODEL_NAME_EXT_MAX = 13;

// Start-up: reads the serial number and loads the model-name extension.
void device_config_init();

// Serial number ------------------------------------------------------------

// Reads /tolvane/dev/sn: the first line, at most 32 characters, without its
// line feed. DEVICE_CONFIG_DEFAULT_SN when the file is missing, empty or its
// first line is empty.
void device_config_readSN(char (&buffer)[DEVICE_CONFIG_SN_MAX + 1]);

// The stored serial number (read from the file first while still empty).
// Valid until the serial number is set twice more.
const char* device_config_getSN();

// Changes the serial number when current matches the one on file.
// 0 on success (*changed = 1). -113 when current differs from the file, when
// next cannot be stored as given (empty, longer than 32 characters, or holding
// a line feed) or when the write or its read-back check fails; the old number
// then stays in memory and on disk (*changed = 0). changed may be null.
int device_config_setSN(const char* current, const char* next, int* changed = nullptr);

// Writes text as the whole of /tolvane/dev/sn (no line feed) and reads it
// back. 0, or -1 when the text cannot be stored as given, the write fails
// (the old file stays) or the text read back differs.
int device_config_writeSN(const char* text);

// GPIB address -------------------------------------------------------------

// The first line of /tolvane/dev/gpib (at most size - 1 characters), or "0"
// when the file is missing or its first line is empty. 0, or -113 when the
// unit has no GPIB interface (device_config_usesGPIB).
int device_config_getGPIBaddr(char* buffer, size_t size);

// Stores an address 0 to 30, given as decimal digits optionally surrounded by
// blanks, as the plain number and a line feed. 0; -224 when the text is not
// such a number (nothing written); -200 when the file cannot be written (the
// old file stays).
int device_config_setGPIBaddr(const char* text);

// Model-name extension -----------------------------------------------------

// Empties the extension, then takes the first line of
// /tolvane/cust/model_name_ext (at most 15 characters: the whole stored form).
void device_config_loadModelNameExt();

// Stores '[' + the first 13 characters of text + ']' and writes it. 0, or -200
// when the file cannot be written (the old extension stays).
int device_config_setModelNameExt(const char* text);

// Writes the stored form as the whole file (no line feed). 0, or -200.
int device_config_storeModelNameExt();

// "[text]", or an empty text when the extension is empty or only "[]".
// Valid until the extension is set twice more.
const char* device_config_getModelNameExt_bracketed();

// The extension without its brackets (an empty text when empty).
const char* device_config_getModelNameExt();

// For the predicates --------------------------------------------------------

// Character k of the stored serial number; '0' (the default) for a position
// beyond its end.
unsigned char device_config_snChar(size_t k);

// Test hook: replaces the serial number in memory only.
void device_config_testSetSN(const char* text);

// LAN configuration and VCO constants (frame/device_config_lan.cpp) ---------
//
// The network settings exist twice: as the live state of the Ethernet
// interface and as configuration files of the data tree, from which
// /etc/network/interfaces is built:
//   "/tolvane/dev/conf/syst_comm_lan_conf"  "AUTO\n" or "MAN\n": exactly "MAN\n"
//                                           selects static addressing
//   "/tolvane/dev/conf/eth0_static_conf"    written for static addressing
//   "/tolvane/dev/conf/eth0_dhcp_conf", "/tolvane/dev/conf/lo_conf"
//                                           parts of the system image, only read
//   "/etc/network/interfaces"               lo_conf + the eth0 file of the mode
// The interface is probed through platform/netif.h (no shell pipeline, no
// temporary file). Every path maps below the data root (platform/tqpath.h).
//
// Threads: the record is written by device_config_getLanConfig (start-up,
// and the watchdog under the device access lock) and by the setters in the
// executor (under that lock); its readers are the executor's LAN queries.

// Room of an address text, terminator included.
inline constexpr size_t DEVICE_CONFIG_IPV4_TEXT_SIZE = 16;

struct device_config_lan_record {
  char ip[DEVICE_CONFIG_IPV4_TEXT_SIZE];       // dotted decimal, "0.0.0.0" at start
  char subnet[DEVICE_CONFIG_IPV4_TEXT_SIZE];
  char gateway[DEVICE_CONFIG_IPV4_TEXT_SIZE];
  int32_t dhcp;                                // 1 automatic addressing, 0 static ("MAN")
};

extern device_config_lan_record device_config_lan;

// Refreshes the whole record: ip and subnet of "eth0:avahi", else "eth0"
// (all "0.0.0.0" without either), the gateway of the first "UG" route
// ("0.0.0.0" without one), the DHCP flag from syst_comm_lan_conf. Answers 0.
int device_config_getLanConfig();

const char* device_config_getIP();
const char* device_config_getSubn();
const char* device_config_getGW();
int device_config_isDHCPenabled();

// The MAC address of "eth0" as "00:11:22:33:44:55", at most size - 1
// characters; an empty text when there is none. Answers 0.
int device_config_getMacAddr(char* buffer, size_t size);

// Memory only. 0, or -224 for a text that is no IPv4 address (the field
// stays); the stored text is normalised. A netmask must have its top bit set
// and its one bits contiguous from the top.
int device_config_setIP(const char* text);
int device_config_setSubn(const char* text);
int device_config_setGW(const char* text);
// 0 and 1 respectively; the command tree does not use the results.
int device_config_enableDHCP();
int device_config_disableDHCP();

// Writes the configuration files from the record (inside the data and root
// file systems' write switches) and restarts the network-plug daemon
// ("/etc/init.d/ifplugd.init stop", "sleep 1", "/etc/init.d/ifplugd.init
// start" through the shell runner). Failures of single steps are not
// reported. Answers 0.
int device_config_setLanConfig();
// DHCP on, then device_config_setLanConfig. Answers 0.
int device_config_setDefaultLanConfig();

// VCO sensitivity of reference A (index 0) or B (any other index), one
// number in "/tolvane/dev/vcosensa" or "vcosensb" ("%lf\n"). Get: 0 (a file
// without a number leaves *value unchanged), -200 when the file cannot be
// opened. Set: 0, or -200 when the file cannot be written (the old one stays).
int device_config_getVcoSensitivity(double* value, int32_t index);
int device_config_setVcoSensitivity(double value, int32_t index);

// VCO tuning word as 4 raw bytes in "/tolvane/dev/vcotuning" (index 0) or
// "/tolvane/dev/vcotuning<index>". 0 or -200.
int device_config_loadVcoTuning(void* value, int32_t index);
int device_config_storeVcoTuning(uint32_t value, int32_t index);
