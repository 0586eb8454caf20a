// Handlers of the legacy old-style commands (rows in
// scpi/scpi_tree_legacy.def). Each gets the text behind its prefix as its
// value, without the SCPI parameter split; the decimal conversions take what
// strtol takes (0 without digits), saturated to 32 bits.
//
// The file transfers ("flutrd/", "flutwr/", "tcg/", "tcs/") use the raw
// socket's connection and run only for units from the socket link: any other
// link has no peer on that connection. A received file replaces the old one
// only when it arrived whole and its loader accepts it (see replaceFile); a
// transfer that cannot go anywhere still takes its text off the connection.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/device_fptrs.h"
#include "frame/staged_file.h"
#include "frame/tqdebug.h"
#include "frame/tqexit.h"
#include "frame/tqstuff.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_tree_handlers.h"

namespace {

constexpr char kCalibrationFile[] = "/tolvane/dev/calibration.csv";
// The look-up table may only be received into the device directory.
constexpr char kLutDirectory[] = "/tolvane/dev/";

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
// A null or not begun `into` takes the text off the connection and drops it.
int32_t receiveFile(const scpi_unit_state* u, staged_file* into) {
  const scpi_link_file_ops& ops = u->link->fileOps;
  return ops.receiveFile ? ops.receiveFile(ops.context, into) : -1;
}

template <class Load>
int32_t callLoad(void* load) {
  return (*static_cast<Load*>(load))();
}

// Receives `path` over the socket connection, staged beside it
// (frame/staged_file.h), and lets `load` (which reads `path`) judge it: on
// success it stays; on failure the old file is put back and loaded once
// more, so the device and the file agree again. Answers -200 when the
// transfer broke off or the file could not be put into place (nothing
// changed), -113 when no loader is registered (the text is received and
// dropped, so it is never taken for commands), else the loader's result.
template <class Load>
int32_t replaceFile(const scpi_unit_state* u, const char* path, bool registered, Load load) {
  staged_file staged;
  staged_file_init(&staged);
  tqstuffWriteTq();
  if (registered) staged_file_begin(&staged, path);
  int32_t result = registered ? SCPI_ERROR_EXECUTION : SCPI_ERROR_UNDEFINED_HEADER;
  if (receiveFile(u, &staged) != 0) {
    staged_file_rollback(&staged);
  } else {
    result = staged_file_commit(&staged, callLoad<Load>, &load);
  }
  tqstuffProtectTq();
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
  u->error = sendFile(u, file) == 0 ? 0 : SCPI_ERROR_EXECUTION;
  // Without a table the peer still gets the framing of an empty file.
  if (file == nullptr) u->error = SCPI_ERROR_EXECUTION;
}

void scpi_legacy_flutwr(scpi_unit_state* u) {
  if (!fromSocket(u)) return;
  const char* file = Device_getSynthesizerLutFilename(u->device);
  if (file == nullptr || std::strncmp(file, kLutDirectory, sizeof kLutDirectory - 1) != 0) {
    // The text that follows is still taken off the connection, never run.
    receiveFile(u, nullptr);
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
