/*
 * Lets an outside program drive the simulation with one-line text requests over a local stream
 * socket. sim_control_start binds the socket and starts a detached thread, serve cuts the incoming
 * bytes into lines, and sim_control_execute splits a line into words and picks the handler by the
 * first one. Handlers here reply with one line starting with "ok" or "error", and raw bytes travel
 * as hex so that they cannot be mistaken for spaces or line ends. Clients are served one after
 * another, so a request that waits holds up the ones behind it.
 */
#include "sim/sim_control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "sim/sim_adc.h"
#include "sim/sim_adc_source.h"
#include "sim/sim_gpib.h"
#include "sim/sim_instrument.h"
#include "sim/sim_tqko.h"
#include "sim/sim_tqhc.h"
#include "sim/sim_usbtmc.h"
#include "sim/sim_world.h"
#include "platform/tqpath.h"

namespace {

// Bounds how long one waiting request can occupy the only serving thread, and keeps the value
// within an int for the casts below.
constexpr int kMaxWaitMs = 60000;
// A request carries at most this many payload bytes (hex doubles them).
constexpr size_t kMaxRequest = 2 * 65536 + 64;

constexpr char kHex[] = "0123456789abcdef";

// Two lowercase digits per byte, high half first: the bytes 0x0A 0xFF become "0aff". Empty input
// becomes "-" so that the reply still has a word in that place.
std::string hex(std::string_view bytes) {
  if (bytes.empty()) return "-";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The value 0 to 15 of a hex digit in either case, or -1, which unhex tests for.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reverse of hex(): "-" is the empty string, and an odd number of digits is refused. On a bad
// digit the output may already hold the bytes before it, so callers use it only after true.
bool unhex(std::string_view text, std::string* out) {
  out->clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// A decimal number within [lo, hi].
bool number(std::string_view text, long lo, long hi, long* out) {
  // The length is tested before any arithmetic, and it counts leading zeros: an eleven-character
  // "00000000001" is refused although its value is 1. Signs and blanks fail the digit test, so
  // negative numbers cannot be given.
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Splits at spaces; runs of spaces and spaces at either end give no empty words. The views point
// into the line, so the line must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> w;
  size_t at = 0;
  // Position size() is still allowed: there the search finds nothing, the empty piece is dropped,
  // and the step past the end stops the loop.
  while (at <= line.size()) {
    size_t sp = line.find(' ', at);
    if (sp == std::string_view::npos) sp = line.size();
    if (sp > at) w.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  return w;
}

// Port 0 is stored as a zero character, which would put a NUL byte into the reply, so it is shown
// as the digit 0.
char portChar(char port) { return port ? port : '0'; }

// Appends the pieces to out (plain appends: GCC 12 at -O3 reports a false
// -Wrestrict on chains of string additions).
template <typename... Piece>
void put(std::string& out, const Piece&... pieces) {
  (out.append(pieces), ...);
}

// Negative values keep a minus sign before the magnitude, so a result of -11 reads "-b" and cannot
// be confused with a large unsigned number.
std::string hexNumber(long long v) {
  char buf[24];
  if (v < 0)
    std::snprintf(buf, sizeof buf, "-%llx", -v);
  else
    std::snprintf(buf, sizeof buf, "%llx", v);
  return buf;
}

// Common start of the successful replies; handlers copy it and append their fields, each with a
// leading space.
const std::string kOk = "ok";

// "error request: '<word>' not taken, expected <what>": the reply names the
// word refused (or the line's early end) and what would have been taken.
std::string bad(const std::vector<std::string_view>& w, size_t at, const char* expected) {
  // An index at or past the end means the line was too short, so "usb send" alone is answered with
  // "the line ends" instead of a quoted word.
  std::string out = "error request: ";
  if (at < w.size())
    put(out, "'", w[at], "' not taken");
  else
    out += "the line ends";
  put(out, ", expected ", expected);
  return out;
}

// The first word past the request's n words, or n when there is none extra:
// where a request with the right verb went wrong on its arguments.
size_t argumentAt(const std::vector<std::string_view>& w, size_t n) { return w.size() > n ? n : w.size(); }

constexpr char kMs[] = "a time-out of 0 to 60000 ms";
constexpr char kBusVerbs[] = "send, read, part, clear, connect, disconnect, idle, blocked, writes, reads, answer or clearlog";

const char kHelp[] =
    "ok usb send <hex> | usb read <ms> [<max>] | usb part <max> <ms> | usb clear|connect|disconnect|writes|clearlog | usb idle|blocked <ms>"
    " | gpib send <0|1> <hex> | gpib read <ms> | gpib part <max> <ms> | gpib answer <n> <ms> | gpib clear|connect|disconnect|reads"
    " | gpib idle|blocked <ms> | panel inject <0|1|2> <hex> | panel lines|log|mode|clearlog | panel wait <n> <ms>"
    " | tqko mark|clearlog | tqko log [<mark>] | state | dut none | dut carrier <Hz> <dBm> | dut noise <points>|none"
    " | dut spur <Hz> <dBc> | dut spurs none | ref A|B noise <points>|none | world seed <n> | world reset"
    " | world state | adc ramp|zero|frames | adc silent <0|1> | help";

// The requests USB and GPIB have alike: waits on the firmware's calls, the
// host's clear and the cable.
template <typename Device>
std::string busRequest(Device& d, const std::vector<std::string_view>& w) {
  // Needs at least two words, which sim_control_execute checks before it calls a handler. The USB
  // and GPIB handlers come here last, after trying their own verbs.
  const std::string_view verb = w[1];
  long ms = 0;
  if (verb == "idle" || verb == "blocked") {
    // The count is tested before w[2] is read, so a short line cannot index past the words. The
    // same order is kept in the tests of the other handlers.
    if (w.size() != 3 || !number(w[2], 0, kMaxWaitMs, &ms)) return bad(w, argumentAt(w, 2), kMs);
    if (verb == "idle") return d.waitReaderIdle(static_cast<int>(ms)) ? kOk : "error timeout";
    return d.waitWriterBlocked(static_cast<int>(ms)) ? kOk : "error timeout";
  }
  // The verb is tested before the word count, so an unknown verb is named as the mistake even when
  // more words follow it.
  if (verb != "clear" && verb != "connect" && verb != "disconnect") return bad(w, 1, kBusVerbs);
  if (w.size() != 2) return bad(w, 2, "the end of the line");
  if (verb == "clear") d.clear();
  else if (verb == "connect") d.connect();
  else d.disconnect();
  return kOk;
}

std::string usb(SimUsbtmc& d, const std::vector<std::string_view>& w) {
  const std::string_view verb = w[1];
  std::string bytes;
  long ms = 0;
  if (verb == "send") {
    // For "usb send 4" the complaint names "4", since an odd digit count is not whole bytes. "usb
    // send -" passes as an empty message.
    if (w.size() != 3 || !unhex(w[2], &bytes)) return bad(w, argumentAt(w, 2), "the bytes in hex, two digits each ('-': none)");
    return d.send(bytes) ? kOk : "error unplugged";
  }
  if (verb == "read") {
    if (w.size() < 3 || w.size() > 4 || !number(w[2], 0, kMaxWaitMs, &ms)) return bad(w, argumentAt(w, 2), kMs);
    // Without a fourth word the transfer size stays at the full input buffer; a given size
    // replaces it only when it is in range.
    long max = SIM_USBTMC_IN_BUFFER;
    if (w.size() == 4 && !number(w[3], 1, 1 << 20, &max)) return bad(w, 3, "a transfer size of 1 to 1048576 bytes");
    std::vector<SimUsbtmcTransfer> transfers;
    if (!d.readMessage(static_cast<int>(ms), &transfers, static_cast<size_t>(max))) return "error timeout";
    std::string out = kOk;
    // Each transfer is listed separately with its end-of-message flag, so the reply shows how the
    // message was cut: " 0:4142 1:43" is two transfers, the second ending the message.
    for (const SimUsbtmcTransfer& t : transfers) put(out, t.eom ? " 1:" : " 0:", hex(t.bytes));
    return out;
  }
  // One transfer of at most `max` bytes: part of an answer, the rest unread.
  if (verb == "part") {
    if (w.size() < 3 || !number(w[2], 1, 1 << 20, &ms)) return bad(w, 2, "a byte count");
    // The byte count was parsed into ms and has to be moved out here, because the next line parses
    // the time-out into the same variable.
    const long max = ms;
    if (w.size() != 4 || !number(w[3], 0, kMaxWaitMs, &ms)) return bad(w, argumentAt(w, 3), kMs);
    std::optional<SimUsbtmcTransfer> t = d.request(static_cast<size_t>(max), static_cast<int>(ms));
    if (!t) return "error timeout";
    std::string out = kOk;
    put(out, t->eom ? " 1:" : " 0:", hex(t->bytes));
    return out;
  }
  if (verb == "writes" && w.size() == 2) {
    std::string out = kOk;
    // Each logged write is count, more flag and result, with the numbers in hex: a call for 16
    // bytes with more set that returned 16 reads "10:1:10".
    for (const SimUsbtmcWrite& x : d.writes())
      put(out, " ", hexNumber(x.count), x.more ? ":1:" : ":0:", hexNumber(x.result));
    return out;
  }
  if (verb == "clearlog" && w.size() == 2) {
    d.clearWriteLog();
    return kOk;
  }
  return busRequest(d, w);
}

std::string gpib(SimGpib& d, const std::vector<std::string_view>& w) {
  const std::string_view verb = w[1];
  std::string bytes;
  long v = 0;
  if (verb == "send") {
    // The END flag is tested before the data, so when both are wrong the reply names the earlier
    // word.
    if (w.size() < 3 || !number(w[2], 0, 1, &v)) return bad(w, 2, "END as 0 or 1");
    if (w.size() != 4 || !unhex(w[3], &bytes)) return bad(w, argumentAt(w, 3), "the bytes in hex, two digits each ('-': none)");
    return d.send(bytes, v == 1) ? kOk : "error timeout";
  }
  if (verb == "read") {
    if (w.size() != 3 || !number(w[2], 0, kMaxWaitMs, &v)) return bad(w, argumentAt(w, 2), kMs);
    std::optional<std::string> m = d.readMessage(static_cast<int>(v));
    // No message within the time is an error, while an empty message is "ok -"; the optional keeps
    // the two apart.
    if (!m) return "error timeout";
    std::string out = kOk;
    put(out, " ", hex(*m));
    return out;
  }
  long ms = 0;
  // Up to `max` bytes, or to a byte with END: part of an answer.
  if (verb == "part") {
    if (w.size() < 3 || !number(w[2], 1, 1 << 20, &v)) return bad(w, 2, "a byte count");
    if (w.size() != 4 || !number(w[3], 0, kMaxWaitMs, &ms)) return bad(w, argumentAt(w, 3), kMs);
    std::optional<SimGpibRead> r = d.read(static_cast<size_t>(v), static_cast<int>(ms));
    if (!r) return "error timeout";
    std::string out = kOk;
    put(out, r->end ? " 1:" : " 0:", hex(r->bytes));
    return out;
  }
  if (verb == "answer") {
    // Zero is accepted here but not for "part", which must ask for at least one byte.
    if (w.size() < 3 || !number(w[2], 0, 1 << 20, &v)) return bad(w, 2, "a byte count");
    if (w.size() != 4 || !number(w[3], 0, kMaxWaitMs, &ms)) return bad(w, argumentAt(w, 3), kMs);
    return d.waitAnswer(static_cast<size_t>(v), static_cast<int>(ms)) ? kOk : "error timeout";
  }
  if (verb == "reads" && w.size() == 2) {
    std::string out = kOk;
    // Count and result are in hex, and a failed call shows its negative result with a minus sign.
    for (const SimGpibReadCall& r : d.reads()) put(out, " ", hexNumber(r.count), ":", hexNumber(r.result));
    return out;
  }
  return busRequest(d, w);
}

std::string panel(SimTqhc& d, const std::vector<std::string_view>& w) {
  const std::string_view verb = w[1];
  std::string bytes;
  long n = 0, ms = 0;
  if (verb == "inject") {
    if (w.size() < 3 || (w[2] != "0" && w[2] != "1" && w[2] != "2")) return bad(w, 2, "the port 0, 1 or 2");
    if (w.size() != 4 || !unhex(w[3], &bytes)) return bad(w, argumentAt(w, 3), "the bytes in hex, two digits each ('-': none)");
    const char port = w[2][0];
    // The digit '0' on the line becomes the zero character the device uses for that port; ports 1
    // and 2 are passed as their digit characters.
    d.inject(port == '0' ? 0 : port, bytes);
    return kOk;
  }
  if (verb == "wait") {
    if (w.size() < 3 || !number(w[2], 0, 1 << 20, &n)) return bad(w, 2, "a line count");
    if (w.size() != 4 || !number(w[3], 0, kMaxWaitMs, &ms)) return bad(w, argumentAt(w, 3), kMs);
    return d.waitLines(static_cast<size_t>(n), static_cast<int>(ms)) ? kOk : "error timeout";
  }
  // With other verbs refused here, the last branch of the chain below can only be clearlog. A verb
  // added to this test needs its own branch, or it would clear the log.
  if (verb != "lines" && verb != "log" && verb != "mode" && verb != "clearlog")
    return bad(w, 1, "inject, wait, lines, log, mode or clearlog");
  if (w.size() != 2) return bad(w, 2, "the end of the line");
  std::string out = kOk;
  if (verb == "lines") {
    for (const SimTqhcLine& l : d.lines()) put(out, " ", std::string(1, portChar(l.port)), ":", hex(l.text));
  } else if (verb == "log") {
    for (const SimTqhcEntry& e : d.log())
      if (e.ioctl)
        put(out, " i", hexNumber(e.request));
      else
        put(out, " w", std::string(1, portChar(e.port)), ":", hex(e.bytes));
  } else if (verb == "mode") {
    // The mode flag comes first, then the port that writes currently go to: " 1 2" means plain
    // mode on and port 2.
    put(out, d.plainMode() ? " 1 " : " 0 ", std::string(1, portChar(d.writePort())));
  } else {
    d.clearLog();
  }
  return out;
}

// One event of the wire log in its compact form (see the header).
void putEvent(std::string& out, const SimTqkoEvent& e) {
  // The fixed buffer holds only the tag and short numbers. Byte data has no fixed length and is
  // appended to the reply as a string instead.
  char head[48];
  const auto bytes = [&e] { return hex(std::string_view(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size())); };
  switch (e.kind) {
    case SimTqkoEventKind::SpiSend:
      std::snprintf(head, sizeof head, " s%x:", e.address);
      put(out, head, bytes());
      return;
    case SimTqkoEventKind::SpiRecv:
      // Receives on bus 1 carry their address, as in " r6:" for address 6; receives on the other
      // bus are written " q:" without one.
      if (e.bus == 1)
        std::snprintf(head, sizeof head, " r%x:", e.address);
      else
        std::snprintf(head, sizeof head, " q:");
      // Events with data return from the switch, because the code after it appends the head and
      // would add it a second time.
      put(out, head, bytes());
      return;
    case SimTqkoEventKind::IoUpdate:
      out.append(e.trigger ? " t" : " u");
      return;
    case SimTqkoEventKind::PinRead:
      std::snprintf(head, sizeof head, " p%u:%d", static_cast<unsigned>(e.pin), e.value);
      break;
    case SimTqkoEventKind::Setting:
      std::snprintf(head, sizeof head, " c%x:%x", e.request, static_cast<uint32_t>(e.value));
      break;
    case SimTqkoEventKind::Select:
      std::snprintf(head, sizeof head, " l%x", e.address);
      break;
    case SimTqkoEventKind::Deselect:
      std::snprintf(head, sizeof head, " L");
      break;
    case SimTqkoEventKind::Delay:
      std::snprintf(head, sizeof head, " d%d", e.value);
      break;
    case SimTqkoEventKind::Timer:
      std::snprintf(head, sizeof head, " T%x", e.request);
      break;
    case SimTqkoEventKind::Message:
      std::snprintf(head, sizeof head, " m");
      break;
  }
  out.append(head);
}

std::string tqko(const std::vector<std::string_view>& w) {
  const std::string_view verb = w[1];
  long mark = 0;
  if (verb == "mark" && w.size() == 2) return kOk + " " + std::to_string(sim_tqko_log_mark());
  if (verb == "clearlog" && w.size() == 2) {
    sim_tqko_clear_log();
    return kOk;
  }
  if (verb == "log") {
    // The mark is optional and stays 0 when absent.
    if (w.size() > 3 || (w.size() == 3 && !number(w[2], 0, 2147483647L, &mark)))
      return bad(w, 2, "a mark (decimal) or the end of the line");
    uint64_t next = 0;
    const std::vector<SimTqkoEvent> events = sim_tqko_log_since(static_cast<uint64_t>(mark), &next);
    // The number handed back by the log call precedes the events in decimal, while addresses and
    // data in the events are hex.
    std::string out = kOk + " " + std::to_string(next);
    for (const SimTqkoEvent& e : events) putEvent(out, e);
    return out;
  }
  // These verbs got this far only because of extra words, so the word after the verb is the one
  // refused.
  if (verb == "mark" || verb == "clearlog") return bad(w, 2, "the end of the line");
  return bad(w, 1, "mark, log or clearlog");
}

// Fixed six decimals, so small values round to 0.000000. A NaN attenuation is printed as text such
// as "nan", which a reader of the state has to accept.
void putField(std::string& out, const char* key, double v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, " %s=%.6f", key, v);
  out.append(buf);
}
void putField(std::string& out, const char* key, uint64_t v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, " %s=%llu", key, static_cast<unsigned long long>(v));
  out.append(buf);
}
// The exact overloads for bool and uint32_t are needed: both types convert equally well to double
// and uint64_t, so the calls would otherwise be ambiguous.
void putField(std::string& out, const char* key, bool v) { putField(out, key, uint64_t{v ? 1u : 0u}); }
void putField(std::string& out, const char* key, uint32_t v) { putField(out, key, uint64_t{v}); }

std::string instrumentState() {
  // One copy is taken and all fields are printed from it, so the reply does not mix values from
  // before and after an update.
  const SimInstrumentState s = sim_instrument_state();
  std::string out = kOk;
  char key[48];
  for (int ch = 0; ch < 2; ++ch) {
    const char c = ch == 0 ? 'a' : 'b';
    const SimSourceState& src = s.source[ch];
    // Builds the name in the one shared buffer, so each result is valid only until the next call.
    // Channel 0 with "hz" gives "source.a.hz".
    const auto k = [&](const char* name) {
      std::snprintf(key, sizeof key, "source.%c.%s", c, name);
      return key;
    };
    putField(out, k("fitted"), src.fitted);
    putField(out, k("tuned"), src.tuned);
    putField(out, k("hz"), src.frequencyHz);
    putField(out, k("powered"), src.poweredUp);
    putField(out, k("fm"), src.fmEnabled);
    putField(out, k("fm_hz_per_v"), src.fmSensitivityHzPerV);
    putField(out, k("extref"), src.externalReference);
  }
  for (int ch = 0; ch < 2; ++ch) {
    const char c = ch == 0 ? 'a' : 'b';
    const SimAnalogState& a = s.analog[ch];
    const auto k = [&](const char* name) {
      std::snprintf(key, sizeof key, "analog.%c.%s", c, name);
      return key;
    };
    putField(out, k("configured"), a.configured);
    putField(out, k("revision"), a.revision);
    putField(out, k("att_db"), a.inputAttenuationDb);
    putField(out, k("prescaler"), a.prescaler);
    putField(out, k("pll_adf4106"), a.pllAdf4106);
    putField(out, k("pll_r"), a.pllR);
    putField(out, k("pll_n"), a.pllN);
    // The loop mode is reduced to one flag: 1 for Locked and 0 for any other mode.
    putField(out, k("locked"), a.loopMode == SimLoopMode::Locked);
    putField(out, k("lna_db"), a.lnaGainDb);
    putField(out, k("r1_ohm"), a.r1Ohm);
    putField(out, k("r2_ohm"), a.r2Ohm);
    putField(out, k("r3_ohm"), a.r3Ohm);
    putField(out, k("capacitor"), a.capacitorIndex);
    putField(out, k("loop_bw_hz"), a.loopBandwidthHz);
    putField(out, k("tune_v"), a.tuneVoltageV);
    putField(out, k("supply_v"), a.supplyVoltageV);
    putField(out, k("supply_on"), a.supplyOutputEnabled);
    putField(out, k("status_on"), a.statusOutputEnabled);
  }
  const SimControllerState& ct = s.controller;
  putField(out, "controller.rf", ct.rfOn);
  putField(out, "controller.dcdc", ct.dcdcOn);
  putField(out, "controller.att_db", ct.outputAttenuationDb);
  putField(out, "controller.lf_hz", ct.lfFrequencyHz);
  putField(out, "controller.lf_shape", ct.lfShape);
  putField(out, "controller.lf_v", ct.lfAmplitudeV);
  putField(out, "controller.funcout", ct.funcoutRoute);
  putField(out, "controller.ioupdates", ct.ioUpdates);
  putField(out, "sampler.configured", s.sampler.configured);
  putField(out, "sampler.divider", s.sampler.boardDivider);
  putField(out, "sampler.filter", s.sampler.filter);
  putField(out, "sampler.channels", s.sampler.channels);
  putField(out, "generation", s.generation);
  return out;
}

void serve(const SimControlDevices& devices, int client) {
  // Holds bytes not yet used up. A request may arrive in several reads, and one read may bring
  // several requests, which are then answered in order.
  std::string pending;
  char buf[4096];
  for (;;) {
    size_t lf;
    while ((lf = pending.find('\n')) == std::string::npos) {
      // Tested only while no line end has been found, so a client that never sends one is dropped
      // instead of growing the buffer without end.
      if (pending.size() > kMaxRequest) return;
      ssize_t n = ::read(client, buf, sizeof buf);
      // A closed connection and a read error both end this client; an unfinished line is discarded
      // without a reply.
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
    }
    std::string reply = sim_control_execute(devices, std::string_view(pending).substr(0, lf));
    reply += '\n';
    // The request handed to the call above is a view into this buffer, so it may be erased only
    // after the reply has been built.
    pending.erase(0, lf + 1);
    for (size_t sent = 0; sent < reply.size();) {
      // A send may take only part of a long reply, hence the loop. MSG_NOSIGNAL turns a vanished
      // client into an error return, where SIGPIPE would by default end the whole process.
      ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
}

// The simulated ADC's signal and state.
std::string adc(const std::vector<std::string_view>& w) {
  // The comma runs the setting call first and then yields "ok" as the result.
  if (w[1] == "ramp" && w.size() == 2) return sim_adc_set_source(sim_adc_ramp_source, nullptr), "ok";
  if (w[1] == "zero" && w.size() == 2) return sim_adc_set_source(nullptr, nullptr), "ok";
  if (w[1] == "silent" && w.size() == 3 && (w[2] == "0" || w[2] == "1"))
    return sim_adc_set_silent(w[2] == "1"), "ok";
  if (w[1] == "frames" && w.size() == 2) {
    const int64_t n = sim_adc_frames();
    // A negative count means that no sampler is present, which is reported apart from a sampler
    // that has delivered 0 frames.
    return n < 0 ? std::string("error absent: no sampler module loaded") : "ok " + std::to_string(n);
  }
  if (w[1] == "silent") return bad(w, argumentAt(w, 2), "0 or 1");
  return bad(w, 1, "ramp, zero, silent or frames");
}

}  // namespace

std::string sim_control_execute(const SimControlDevices& devices, std::string_view request) {
  // Accepts lines ending in CR LF; otherwise the CR would stick to the last word and make it
  // unknown.
  if (!request.empty() && request.back() == '\r') request.remove_suffix(1);
  const std::vector<std::string_view> w = words(request);
  if (w.size() == 1 && w[0] == "state") return instrumentState();
  if (w.size() == 1 && w[0] == "help") return kHelp;
  // Only lines with extra words reach this, since the exact one-word forms were answered above.
  if (!w.empty() && (w[0] == "state" || w[0] == "help")) return bad(w, 1, "the end of the line");
  if (w.empty() || (w[0] != "tqko" && w[0] != "usb" && w[0] != "gpib" && w[0] != "panel" && w[0] != "dut" &&
                    w[0] != "ref" && w[0] != "world" && w[0] != "adc"))
    return bad(w, 0, "usb, gpib, panel, tqko, state, dut, ref, world, adc or help");
  // The handlers read w[1] without a test of their own, so this check must come before them. The
  // dut, ref and world requests are exempt because they are passed on as the whole line.
  if (w[0] != "dut" && w[0] != "ref" && w[0] != "world" && w.size() < 2) return bad(w, 1, "a request word (help lists them)");
  if (w[0] == "tqko") return tqko(w);
  // A device pointer may be null, and its requests then answer "error absent" whatever the rest of
  // the line says.
  if (w[0] == "usb") return devices.usb ? usb(*devices.usb, w) : "error absent";
  if (w[0] == "gpib") return devices.gpib ? gpib(*devices.gpib, w) : "error absent";
  if (w[0] == "panel") return devices.panel ? panel(*devices.panel, w) : "error absent";
  // The simulated analog world.
  if (w[0] == "dut" || w[0] == "ref" || w[0] == "world") return sim_world_request(request);
  // The first word can only be adc by now. A new first word needs its own branch above as well as
  // a place in the check, or it would land here.
  return adc(w);
}

int sim_control_start(const SimControlDevices& devices) {
  TqPath dir("/var/run");
  TqPath path("/var/run/simctl");
  if (!dir.ok() || !path.ok()) return -1;
  // A directory that already exists is fine; other failures end the start before a socket is
  // created.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison includes equality because the copy below also writes the terminating zero.
  if (std::strlen(path.c_str()) >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());  // a socket left by an earlier run of this root
  // Owner only from the moment it exists.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  // Whichever of the two calls failed, the descriptor is closed before returning.
  if (bound != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  // The thread has its own copy of the device pointers but not of the devices. It is detached and
  // has no stop request, so the devices must stay alive as long as requests can arrive.
  std::thread([devices, fd] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // An interrupted call or a client that gave up before being accepted is no reason to stop;
        // other errors end the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Returns only when this client is done, and until then further connections wait in the
      // listen queue.
      serve(devices, client);
      ::close(client);
    }
  }).detach();
  return 0;
}
