// Handlers of the legacy old-style commands (rows in
// scpi/scpi_tree_legacy.def). Each gets the text behind its prefix as its
// value, without the SCPI parameter split; the decimal conversions take what
// strtol takes (0 without digits), saturated to 32 bits.
//
// The file transfers ("flutrd/", "flutwr/", "tcg/", "tcs/") use the raw
// socket's connection and run only for units from the socket link: any other
// link has no peer on that connection. A received file replaces the old one
// only when it arrived whole and its loader accepts it (see replaceFile).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/device_fptrs.h"
#include "frame/tqdebug.h"
#include "frame/tqexit.h"
#include "frame/tqstuff.h"
#include "platform/tqpath.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_tree_handlers.h"

namespace {

constexpr char kCalibrationFile[] = "/tolvane/dev/calibration.csv";
// The look-up table may only be received into the device directory.
constexpr char kLutDirectory[] = "/tolvane/dev/";
constexpr int32_t kPathRoom = 160;

int32_t saturate(long value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t decimal(const char* text) { return saturate(std::strtol(text, nullptr, 10)); }

// Step attenuations are unsigned: a negative value is 0.
uint32_t unsignedDecimal(const char* text) {
  const int32_t v = decimal(text);
  return v < 0 ? 0u : static_cast<uint32_t>(v);
}

// Setters report only their failures.
int32_t failure(int32_t result) { return result < 0 ? result : 0; }

bool fromSocket(const scpi_unit_state* u) {
  return u->link != nullptr && (u->link->flags & SCPI_LINK_FLAG_SOCKET) != 0;
}

// The socket link fills both transfers when it takes the link.
int32_t sendFile(const scpi_unit_state* u, const char* path) {
  const scpi_link_file_ops& ops = u->link->fileOps;
  return ops.sendFile ? ops.sendFile(ops.context, path) : -1;
}
int32_t receiveFile(const scpi_unit_state* u, const char* path) {
  const scpi_link_file_ops& ops = u->link->fileOps;
  return ops.receiveFile ? ops.receiveFile(ops.context, path) : -1;
}

void removeFile(const char* logical) {
  TqPath p(logical);
  if (p.ok()) ::unlink(p.c_str());
}

// Receives `path` over the socket connection into "<path>.new" and swaps it
// in, with the old file kept as a hard link "<path>.old", so the path always
// holds a whole file. Then `load` (which reads `path`) judges it: on success
// the old copy goes; on failure the old file is renamed back and loaded once
// more, so the device and the file agree again. Answers -200 when the
// transfer broke off (nothing changed), -113 when no loader is registered
// (the text is received and dropped, so it is never taken for commands),
// else the loader's result.
template <class Load>
int32_t replaceFile(const scpi_unit_state* u, const char* path, bool registered, Load load) {
  char incoming[kPathRoom];
  char kept[kPathRoom];
  if (std::snprintf(incoming, sizeof incoming, "%s.new", path) >= kPathRoom ||
      std::snprintf(kept, sizeof kept, "%s.old", path) >= kPathRoom) {
    return SCPI_ERROR_EXECUTION;
  }
  if (receiveFile(u, incoming) != 0) return SCPI_ERROR_EXECUTION;
  TqPath target(path);
  TqPath in(incoming);
  TqPath old(kept);
  tqstuffWriteTq();
  if (!registered || !target.ok() || !in.ok() || !old.ok()) {
    removeFile(incoming);
    tqstuffProtectTq();
    return registered ? SCPI_ERROR_EXECUTION : SCPI_ERROR_UNDEFINED_HEADER;
  }
  ::unlink(old.c_str());
  const bool hadOld = ::link(target.c_str(), old.c_str()) == 0;
  const bool swapped = ::rename(in.c_str(), target.c_str()) == 0;
  tqstuffProtectTq();
  const int32_t result = swapped ? load() : SCPI_ERROR_EXECUTION;
  tqstuffWriteTq();
  ::unlink(in.c_str());
  if (result == 0) {
    ::unlink(old.c_str());
  } else if (hadOld) {
    ::rename(old.c_str(), target.c_str());
  } else {
    ::unlink(target.c_str());
  }
  tqstuffProtectTq();
  if (result != 0 && swapped && hadOld) load();
  return result;
}

}  // namespace

void scpi_legacy_alcadcQuery(scpi_unit_state* u) {
  scpi_unit_reply(u, "%d", static_cast<int>(Device_getAlcAdc(u->device)));
  u->error = 0;
}

void scpi_legacy_alccorr(scpi_unit_state* u) {
  printd("got <alccorr=%s/>\n", u->cursor);
  u->error = 0;
}

void scpi_legacy_alcdac(scpi_unit_state* u) { u->error = failure(Device_setAlcDac(u->device, decimal(u->cursor))); }

void scpi_legacy_alcdac16(scpi_unit_state* u) {
  u->error = failure(Device_setAlcDac16(u->device, decimal(u->cursor)));
}

void scpi_legacy_alcdacQuery(scpi_unit_state* u) {
  scpi_unit_reply(u, "%d", static_cast<int>(Device_getAlcDac(u->device)));
  u->error = 0;
}

void scpi_legacy_flutrd(scpi_unit_state* u) {
  if (!fromSocket(u)) return;
  const char* file = Device_getSynthesizerLutFilename(u->device);
  if (file == nullptr) {
    u->error = SCPI_ERROR_EXECUTION;
    return;
  }
  u->error = sendFile(u, file) == 0 ? 0 : SCPI_ERROR_EXECUTION;
}

void scpi_legacy_flutwr(scpi_unit_state* u) {
  if (!fromSocket(u)) return;
  const char* file = Device_getSynthesizerLutFilename(u->device);
  if (file == nullptr || std::strncmp(file, kLutDirectory, sizeof kLutDirectory - 1) != 0) {
    u->error = SCPI_ERROR_EXECUTION;
    return;
  }
  uint32_t count = 0;
  bool loaded = false;
  u->error = replaceFile(u, file, device_hookRegistered(Device_loadSynthesizerLut), [&] {
    loaded = true;
    count = 0;
    return Device_loadSynthesizerLut(u->device, &count);
  });
  // The reply follows a load, whatever its result; the load of the old file
  // after a failure leaves the count of the table in use.
  if (loaded) scpi_unit_reply(u, "Reduru: synth_lut updated, new len = %d", static_cast<int>(count));
}

void scpi_legacy_fmpmset(scpi_unit_state* u) {
  scpi_unit_reply(u, "LFO DAC: 0, FM/PM DAC: 0");
  u->error = 0;
}

void scpi_legacy_fp(scpi_unit_state* u) { u->error = 0; }

void scpi_legacy_mrf(scpi_unit_state* u) {
  scpi_unit_reply(u, "%s", Device_isRfEnabled(u->device) != 0 ? "rf on" : "rf off");
  u->error = 0;
}

void scpi_legacy_mt(scpi_unit_state* u) {
  scpi_unit_reply(u, "temp_celsius=%.4f/", static_cast<double>(Device_getContTemperature(u->device)));
  u->error = 0;
}

void scpi_legacy_ta(scpi_unit_state* u) {
  u->error = failure(Device_setTotalStepAttenuation(u->device, unsignedDecimal(u->cursor)));
}

void scpi_legacy_tae(scpi_unit_state* u) {
  u->error = failure(Device_setEattStage(u->device, unsignedDecimal(u->cursor)));
}

void scpi_legacy_taeQuery(scpi_unit_state* u) {
  scpi_unit_reply(u, "%d", static_cast<int>(Device_getEattStage(u->device)));
  u->error = 0;
}

void scpi_legacy_taeauto(scpi_unit_state* u) {
  u->error = 0;
  if (decimal(u->cursor) != 0) {
    if (device_hookRegistered(Device_enableAutoAttenuation)) {
      u->error = failure(Device_enableAutoAttenuation(u->device));
    }
  } else if (device_hookRegistered(Device_disableAutoAttenuation)) {
    u->error = failure(Device_disableAutoAttenuation(u->device));
  }
}

// "a?b?c": values that are missing are 0, as with sscanf's "%d?%d?%d".
void scpi_legacy_tax(scpi_unit_state* u) {
  int32_t values[3] = {0, 0, 0};
  const char* p = u->cursor;
  for (int32_t& v : values) {
    char* end = nullptr;
    const long parsed = std::strtol(p, &end, 10);
    if (end == p) break;
    v = saturate(parsed);
    if (*end != '?') break;
    p = end + 1;
  }
  if (values[0] < 0) values[0] = 0;
  printd("Setting ATT3G=%d, ATT6G=%d (ignored), POW=%d (ignored)\n", static_cast<int>(values[0]),
         static_cast<int>(values[1]), static_cast<int>(values[2]));
  u->error = failure(Device_setTotalStepAttenuation(u->device, static_cast<uint32_t>(values[0])));
}

void scpi_legacy_tcg(scpi_unit_state* u) {
  if (!fromSocket(u)) return;
  u->error = sendFile(u, kCalibrationFile) == 0 ? 0 : SCPI_ERROR_EXECUTION;
}

void scpi_legacy_tcs(scpi_unit_state* u) {
  if (!fromSocket(u)) return;
  bool loaded = false;
  u->error = replaceFile(u, kCalibrationFile, device_hookRegistered(Device_loadCalibrationData), [&] {
    loaded = true;
    return Device_loadCalibrationData(u->device);
  });
  if (!loaded) return;
  scpi_unit_reply(u, "%s", u->error == 0 ? "Reduru: calibration table updated" : "Reduru: invalid calibration data file");
}

// Ends the process with status 0 through the one exit path.
void scpi_legacy_exit(scpi_unit_state* /*u*/) { tqexit_run(); }
