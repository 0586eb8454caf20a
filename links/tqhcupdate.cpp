/*
 * Composes the one-line SCPI notices that tell the front panel the current settings, and writes
 * them through the panel record kept in mirror. A value or enumeration notice hands its id to
 * scpi_panel_send; the sink registered by Tqhcupdate_init leads back to the family operations
 * here, which check link and slot, read the device value and have it converted to text. Fixed
 * lines and a few single notices skip that detour and build their line directly. Both ways end in
 * Tqhc_writeAsync, one call per line. Tqhcupdate_init has to run first, because without a mirror
 * each line is dropped.
 */
#include "links/tqhcupdate.h"

#include <cstdio>
#include <cstring>

#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/tqdebug.h"
#include "links/tqhc.h"
#include "links/tqsocket.h"
#include "scpi/scpi_panel.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_notices.h"

// The senders below do not use this record; they write through mirror. It stays null until
// start-up code sets it.
scpi_link_record* link_hc = nullptr;

namespace {

// Borrowed pointer, set only by Tqhcupdate_init. Null means that notices are dropped.
tqhc_state* mirror = nullptr;

// Signed copy of the line size, so that the room left behind a header is computed in the same
// signed type as the converters' lengths.
constexpr int32_t kLine = static_cast<int32_t>(TQHCUPDATE_LINE_SIZE);

// The null test comes first, so the record is asked for its state only once there is one.
bool connected() { return mirror != nullptr && Tqhc_connected(mirror) != 0; }

// Answers 0 even without a mirror, and drops the result of Tqhc_writeAsync. The -1 for a closed
// link therefore comes from usable(), which the family operations call before they compose
// anything.
int32_t send(const char* line, size_t length) {
  if (mirror != nullptr) Tqhc_writeAsync(mirror, static_cast<int32_t>(length), line);
  return 0;
}

// "<header> <value>\n": the converter gets the room that header, blank and
// line feed leave, so the whole line stays within its 128 bytes.
template <class Convert>
int32_t sendValue(const char* header, Convert convert) {
  char line[TQHCUPDATE_LINE_SIZE];
  const int h = std::snprintf(line, sizeof line, "%s ", header);
  // Needs room for at least one value character, the line feed and the terminator: with 128 bytes,
  // header and blank may take 125 at most.
  if (h < 0 || h > kLine - 3) return -1;
  int32_t length = 0;
  // The converter reports its length without a terminator. For "AM:STAT" h is 8, so it gets 119
  // bytes of room and may fill 118; the line feed then lands at index 126 and the terminator at
  // 127. A longer or failed conversion sends nothing, because a cut number would show a wrong
  // value.
  if (convert(line + h, kLine - h - 1, &length) != 0 || length < 0 || h + length > kLine - 2) return -1;
  line[h + length] = '\n';
  line[h + length + 1] = 0;
  // The length counts the line feed but not the terminator, which never goes to the panel.
  return send(line, static_cast<size_t>(h + length + 1));
}

// A line of known shape, cut to the line when too long.
template <class... A>
int32_t sendFormatted(const char* format, A... args) {
  char line[TQHCUPDATE_LINE_SIZE];
  // One byte less than the buffer is offered, which keeps a place free for the line feed: at most
  // 126 characters and a terminator are stored.
  int n = std::snprintf(line, sizeof line - 1, format, args...);
  if (n < 0) return -1;
  // snprintf answers the length the full text would have had, not what it stored. A text of 200
  // characters gives n = 200, which is brought down to 126 so that the two writes below stay
  // inside the line.
  if (n > kLine - 2) n = kLine - 2;
  line[n] = '\n';
  line[n + 1] = 0;
  return send(line, static_cast<size_t>(n + 1));
}

// Guard of the family operations, to be passed before the slot is called. With the link closed the
// device is not asked at all.
template <class F>
bool usable(DeviceHook<F> slot) {
  return connected() && device_hookRegistered(slot);
}

}  // namespace

// ---- raw senders ----

namespace {

// The notices the panel composes itself (named in scpi/scpi_tree_panel.def).
int32_t namedNotice(uint16_t notice, DeviceRecord* device) {
  // These five compose their lines in this file and do not call scpi_panel_send, so a notice
  // dispatched here does not come round again. An id without a case answers -1 and sends nothing.
  switch (notice) {
    case SCPI_NOTICE_gpibAddress: return hcupdate_gpibAddress(device);
    case SCPI_NOTICE_pulmState: return hcupdate_pulmState(device);
    case SCPI_NOTICE_roscSour: return hcupdate_roscSour(device);
    case SCPI_NOTICE_roscExtFreq: return hcupdate_roscExtFreq(device);
    case SCPI_NOTICE_amState: return hcupdate_amState(device);
    default: return -1;
  }
}

// Filled by position, so the order has to follow the members of scpi_panel_sink. hcupdate_tState
// and hcupdate_tEnumMember have the same signature: swapping them would still compile, but would
// send the wrong lines.
const scpi_panel_sink kSink = {hcupdate_tFreq,  hcupdate_tPow,       hcupdate_tTime, hcupdate_tDouble,
                               hcupdate_tUint32, hcupdate_tState,    hcupdate_tEnumMember, namedNotice,
                               hcupdate,         Tqhcupdate,         hcupdate_everything};

}  // namespace

// Keeps the pointer, not a copy, so the record must outlive its use as mirror. The sink is
// registered even for a null state; its lines are then dropped in send().
void Tqhcupdate_init(tqhc_state* state) {
  mirror = state;
  scpi_panel_setSink(&kSink);
}

tqhc_state* Tqhcupdate_getLink() { return mirror; }

// Adds no line feed, so the caller's bytes must already hold one where the panel expects the end
// of a line. A length of zero or less writes nothing and still answers 0.
int32_t Tqhcupdate_n(int32_t length, const char* bytes) {
  if (mirror != nullptr && length > 0) Tqhc_writeAsync(mirror, length, bytes);
  return 0;
}

// The text is passed as an argument, not as the format, so a percent sign in it is sent as it
// stands. Text beyond 126 characters is cut.
int32_t hcupdate(const char* text) { return sendFormatted("%s", text); }

// Works in the caller's own buffer, without a copy and without the 128-byte limit. The text must
// be writable and terminated, and it keeps the added line feed after the call.
int32_t Tqhcupdate(char* text) {
  const size_t n = std::strlen(text);
  text[n] = '\n';
  text[n + 1] = 0;
  return send(text, n + 1);
}

// ---- fixed lines ----

int32_t hcupdate_lock() { return hcupdate("SYST:LOCK"); }
int32_t hcupdate_release() { return hcupdate("SYST:LOCK:REL"); }
int32_t hcupdate_remoteOPC() { return hcupdate("*OPC"); }
int32_t hcupdate_connectGpib() { return hcupdate("SYST:COMM:CONN GPIB"); }
int32_t hcupdate_disconnectGpib() { return hcupdate("SYST:COMM:DISC GPIB"); }
int32_t hcupdate_connectUsb() { return hcupdate("SYST:COMM:CONN USB"); }
int32_t hcupdate_disconnectUsb() { return hcupdate("SYST:COMM:DISC USB"); }
int32_t hcupdate_connectLan() { return hcupdate("SYST:COMM:CONN LAN"); }
int32_t hcupdate_disconnectLan() { return hcupdate("SYST:COMM:DISC LAN"); }
int32_t hcupdate_clearQuesPow(DeviceRecord* /*device*/) { return hcupdate("NTR:POW"); }
int32_t hcupdate_setQuesPow() { return hcupdate("PTR:POW"); }

// ---- single notices ----

int32_t hcupdate_gpibAddress(DeviceRecord* /*device*/) {
  // A unit without GPIB has nothing to report, which counts as success and not as -1.
  if (!device_config_usesGPIB()) return 0;
  static constexpr char kHeader[] = "SYST:COMM:GPIB:ADDR ";
  constexpr size_t h = sizeof kHeader - 1;
  char line[TQHCUPDATE_LINE_SIZE];
  // Copies the 20 header characters without their terminator; the address or the "0" written
  // behind them terminates the line.
  std::memcpy(line, kHeader, h);
  // Room for the line feed behind the address.
  if (device_config_getGPIBaddr(line + h, sizeof line - h - 1) != 0) std::snprintf(line + h, sizeof line - h, "0");
  // Tqhcupdate appends the line feed in place, using the byte held back from the address above.
  return Tqhcupdate(line);
}

// Checks only the slot, not the link; on a closed link the line is composed and then dropped. The
// slot's number is printed as it is, whereas hcupdate_tState has scpi_bool2str make the text.
int32_t hcupdate_pulmState(DeviceRecord* device) {
  if (!device_hookRegistered(Device_isPulmEnabled)) return -1;
  return sendFormatted("PULM:STAT %d", static_cast<int>(Device_isPulmEnabled(device)));
}

// Any non-zero answer counts as locked, so the panel sees just 1 or 0.
int32_t hcupdate_roscLock(DeviceRecord* device) {
  if (!device_hookRegistered(Device_isReferencePhaselocked)) return -1;
  return hcupdate(Device_isReferencePhaselocked(device) != 0 ? "ROSC:LOCK 1" : "ROSC:LOCK 0");
}

int32_t hcupdate_roscSour(DeviceRecord* device) {
  if (!device_hookRegistered(Device_isReferenceSourceExternal)) return -1;
  return hcupdate(Device_isReferenceSourceExternal(device) != 0 ? "ROSC:SOUR EXT" : "ROSC:SOUR INT");
}

// The lambda holds only the pointer the slot returned. sendValue runs it before returning, so the
// value behind it is not needed any longer than this call.
int32_t hcupdate_roscExtFreq(DeviceRecord* device) {
  if (!device_hookRegistered(Device_getReferenceFrequency)) return -1;
  const tq_freq* f = Device_getReferenceFrequency(device);
  return sendValue("ROSC:EXT:FREQ",
                   [f](char* text, int32_t room, int32_t* length) { return scpi_tq_freq2str(f, text, room, length); });
}

int32_t hcupdate_batteryState(int32_t state) { return sendFormatted("BATT %d", static_cast<int>(state)); }

// The buffer must hold 16 bytes, since TqsocketGetMyAddr copies that many whatever its result.
// That fits the longest dotted address, 15 characters and a terminator.
int32_t hcupdate_ipAddress() {
  char address[16];
  if (TqsocketGetMyAddr(address) != 0) std::snprintf(address, sizeof address, "0.0.0.0");
  address[sizeof address - 1] = 0;
  return sendFormatted("SYST:COMM:SOCK:ADDR \"%s\"", address);
}

// ---- family operations ----

int32_t hcupdate_tFreq(const char* header, DeviceHook<const tq_freq*(DeviceRecord*)> slot, DeviceRecord* device) {
  if (!usable(slot)) return -1;
  const tq_freq* v = slot(device);
  return sendValue(header, [v](char* t, int32_t room, int32_t* n) { return scpi_tq_freq2str(v, t, room, n); });
}

int32_t hcupdate_tPow(const char* header, DeviceHook<const tq_pow*(DeviceRecord*)> slot, DeviceRecord* device) {
  if (!usable(slot)) return -1;
  const tq_pow* v = slot(device);
  // The dBm value whatever UNIT:POWer selects, two decimals.
  constexpr uint32_t flags = SCPI_FORMAT_FIXED | SCPI_FORMAT_POW_2DECIMALS | SCPI_FORMAT_POW_DBM;
  // flags is a compile-time constant, which lets the lambda use it without capturing it.
  return sendValue(header, [v](char* t, int32_t room, int32_t* n) { return scpi_tq_pow2strf(v, t, room, n, flags); });
}

int32_t hcupdate_tTime(const char* header, DeviceHook<const tq_time*(DeviceRecord*)> slot, DeviceRecord* device) {
  if (!usable(slot)) return -1;
  const tq_time* v = slot(device);
  return sendValue(header, [v](char* t, int32_t room, int32_t* n) {
    return scpi_tq_time2strf(v, t, room, n, SCPI_FORMAT_FIXED);
  });
}

// The slot answers by value, so the number converted is the one read here, even if the setting
// changes meanwhile.
int32_t hcupdate_tDouble(const char* header, DeviceHook<double(DeviceRecord*)> slot, DeviceRecord* device) {
  if (!usable(slot)) return -1;
  const double v = slot(device);
  return sendValue(header, [v](char* t, int32_t room, int32_t* n) {
    return scpi_double2strf(v, t, room, n, SCPI_FORMAT_FIXED);
  });
}

int32_t hcupdate_tUint32(const char* header, DeviceHook<uint32_t(DeviceRecord*)> slot, DeviceRecord* device) {
  if (!usable(slot)) return -1;
  const uint32_t v = slot(device);
  return sendValue(header, [v](char* t, int32_t room, int32_t* n) { return scpi_uint2str(v, t, room, n); });
}

int32_t hcupdate_tState(const char* header, DeviceHook<int32_t(DeviceRecord*)> slot, DeviceRecord* device) {
  if (!usable(slot)) return -1;
  const int v = static_cast<int>(slot(device));
  return sendValue(header, [v](char* t, int32_t room, int32_t* n) { return scpi_bool2str(v, t, room, n); });
}

// Takes a complete line instead of a header, because the slot only says whether this member is the
// current one. A caller can offer one line per member, and only those whose slot answers non-zero
// go out.
int32_t hcupdate_tEnumMember(const char* line, DeviceHook<int32_t(DeviceRecord*)> slot, DeviceRecord* device) {
  if (!usable(slot)) return -1;
  // Not being the current member is no error, hence 0 and not the -1 of an unusable slot.
  if (slot(device) == 0) return 0;
  return hcupdate(line);
}

// ---- value and enumeration notices ----

// What each says is in the command tree's description
// (scpi/scpi_tree_panel.def); the sink below composes the lines.
int32_t hcupdate_frequencyFixed(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_frequencyFixed, d); }
// This and the similar wrappers below add no check of their own; they pass on the result of
// scpi_panel_send.
int32_t hcupdate_frequencyStart(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_frequencyStart, d); }
int32_t hcupdate_frequencyStop(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_frequencyStop, d); }
int32_t hcupdate_lfoFrequency(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_lfoFrequency, d); }
int32_t hcupdate_amInternalFrequency(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_amInternalFrequency, d); }
int32_t hcupdate_powerFixed(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_powerFixed, d); }
int32_t hcupdate_powerStart(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_powerStart, d); }
int32_t hcupdate_powerStop(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_powerStop, d); }
int32_t hcupdate_sweepDwellTime(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_sweepDwellTime, d); }
int32_t hcupdate_sweepDelayTime(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_sweepDelayTime, d); }
int32_t hcupdate_pulmInternalPeriod(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_pulmInternalPeriod, d); }
int32_t hcupdate_pulmInternalPulseWidth(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_pulmInternalPulseWidth, d); }
int32_t hcupdate_lfoAmplitude(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_lfoAmplitude, d); }
int32_t hcupdate_amSensitivity(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_amSensitivity, d); }
int32_t hcupdate_amDepth(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_amDepth, d); }
int32_t hcupdate_pmSensitivity(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_pmSensitivity, d); }
int32_t hcupdate_pmInternalFrequency(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_pmInternalFrequency, d); }
int32_t hcupdate_pmDeviation(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_pmDeviation, d); }
int32_t hcupdate_fmSensitivity(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_fmSensitivity, d); }
int32_t hcupdate_fmInternalFrequency(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_fmInternalFrequency, d); }
int32_t hcupdate_fmDeviation(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_fmDeviation, d); }
int32_t hcupdate_listCount(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_listCount, d); }
int32_t hcupdate_sweepCount(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_sweepCount, d); }
int32_t hcupdate_sweepPoints(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_sweepPoints, d); }
int32_t hcupdate_lfoState(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_lfoState, d); }
int32_t hcupdate_pmState(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_pmState, d); }
int32_t hcupdate_fmState(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_fmState, d); }
int32_t hcupdate_rfOutputState(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_rfOutputState, d); }
int32_t hcupdate_frequencyMode(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_frequencyMode, d); }
int32_t hcupdate_powerMode(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_powerMode, d); }
int32_t hcupdate_pulmSource(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_pulmSource, d); }
int32_t hcupdate_pulmPolarity(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_pulmPolarity, d); }
int32_t hcupdate_amSource(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_amSource, d); }
int32_t hcupdate_fmSource(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_fmSource, d); }
int32_t hcupdate_fmCoupling(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_fmCoupling, d); }
int32_t hcupdate_pmSource(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_pmSource, d); }
int32_t hcupdate_lfoSource(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_lfoSource, d); }
int32_t hcupdate_lfoShape(DeviceRecord* d) { return scpi_panel_send(SCPI_NOTICE_lfoShape, d); }

int32_t hcupdate_amState(DeviceRecord* d) {
  printd("hcupdate_amState(): state %d\n", static_cast<int>(Device_isAmEnabled(d)));
  // Composed here and not through scpi_panel_send, because namedNotice routes SCPI_NOTICE_amState
  // to this very function.
  return hcupdate_tState("AM:STAT", Device_isAmEnabled, d);
}

// ---- whole state ----

int32_t hcupdate_everything(DeviceRecord* device) {
  printd("hcupdate_everything()\n");
  // Sent in table order, so related settings reach the panel together. A new notice becomes part
  // of the whole state only when it is entered here; rfOutputState and the reference notices, for
  // instance, go out only through their own calls.
  static int32_t (*const kItems[])(DeviceRecord*) = {
      hcupdate_frequencyFixed, hcupdate_frequencyStart, hcupdate_frequencyStop, hcupdate_frequencyMode,
      hcupdate_powerFixed, hcupdate_powerStart, hcupdate_powerStop, hcupdate_powerMode,
      hcupdate_pulmState, hcupdate_pulmInternalPulseWidth, hcupdate_pulmInternalPeriod, hcupdate_pulmPolarity,
      hcupdate_pulmSource, hcupdate_amState, hcupdate_amSensitivity, hcupdate_amDepth,
      hcupdate_amSource, hcupdate_fmState, hcupdate_fmSensitivity, hcupdate_fmDeviation,
      hcupdate_fmCoupling, hcupdate_fmSource, hcupdate_pmState, hcupdate_pmSensitivity,
      hcupdate_pmDeviation, hcupdate_pmSource, hcupdate_lfoState, hcupdate_lfoSource,
      hcupdate_lfoFrequency, hcupdate_lfoAmplitude, hcupdate_lfoShape, hcupdate_sweepPoints,
      hcupdate_sweepCount, hcupdate_sweepDwellTime, hcupdate_sweepDelayTime, hcupdate_listCount,
  };
  // Results are ignored on purpose of completeness: a slot that is not registered costs only its
  // own line and the rest still goes out. Each line is a separate write, so lines from other
  // threads may fall between them.
  for (auto item : kItems) item(device);
  hcupdate_ipAddress();
  hcupdate_gpibAddress(device);
  hcupdate_clearQuesPow(device);
  return 0;
}
