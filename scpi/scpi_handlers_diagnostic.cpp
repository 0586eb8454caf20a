// Direct handlers of the DIAGnostic root (rows in scpi/scpi_tree_diagnostic.def).
//
// Conventions of this root:
//   - A setter that the row calls untested and whose result the row does not
//     use still has a negative result passed on as the unit's error.
//   - Text that a device operation fills goes into a zeroed buffer of fixed
//     size, terminated before it is used; lines for the front panel are built
//     in a bounded copy, never in the command buffer.
//   - File transfers use the binary framing of the block-data transfers
//     (L, area, N, payload) after the command's line feed, both ways. FW:DATA
//     and HAL:TCS also take an IEEE 488.2 definite-length block as their
//     parameter ("DIAG:FW:DATA #<d><N><bytes>").
//   - A file received for a loader (CAL:WRIT, CAL:ILSV:WRIT, LUT:WRIT,
//     HAL:TCS) is staged beside its target (frame/staged_file.h); once
//     complete it replaces the target and is loaded; when the loader fails,
//     the old file is put back (and loaded again) and the loader's error is
//     queued. A cancelled or incomplete transfer leaves the old file untouched.
//   - A command that announces a binary-framed payload consumes it whatever
//     its outcome: on failure the payload is dropped, never run as commands.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/tqdebug.h"
#include "frame/tqmath.h"
#include "frame/tqstuff.h"
#include "hardware/tqspi.h"
#include "platform/tqpath.h"
#include "scpi/scpi_handler_params.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_fwupdate.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_panel.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_handlers.h"

namespace {

constexpr char kCalibrationFile[] = "/tolvane/dev/calibration.csv";
constexpr char kCalibrationCheckFile[] = "/tolvane/temp/calibration-check.csv";
constexpr char kIlsVorFile[] = "/tolvane/dev/ils_vor_calibration.csv";
constexpr char kHalvexFile[] = "/tolvane/dev/halvex_calibration.csv";

constexpr double kSleepMaxSeconds = 60.0;
constexpr uint32_t kFrequencyBands = 100;
constexpr size_t kTextRoom = 256;     // texts filled by device operations
constexpr size_t kPanelLineRoom = 128;  // lines for the front panel

// ---- parameters ------------------------------------------------------------

bool twoParameters(scpi_unit_state* u, char** first, char** second) {
  const int32_t e = _scpi_getParameters(u->cursor, 2, first, second);
  if (e != 0) u->error = e;
  return e == 0;
}

// A quoted string stands for its content; any other text for itself.
char* textParameter(char* parameter) {
  char* content = nullptr;
  if (parameter[0] == '"' && scpi_str2chararray(parameter, &content) == 0) return content;
  return parameter;
}

template <class T>
bool convertedParameter(scpi_unit_state* u, int (*convert)(const char*, T*), T* value) {
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return false;
  const int e = convert(parameter, value);
  if (e != 0) u->error = e;
  return e == 0;
}

bool intParameter(scpi_unit_state* u, int32_t* v) { return convertedParameter(u, scpi_str2int, v); }
// An integer that the bus settings take as an unsigned count: -222 below 0.
bool nonNegativeParameter(scpi_unit_state* u, int32_t* v) {
  if (!intParameter(u, v)) return false;
  if (*v < 0) u->error = SCPI_ERROR_DATA_OUT_OF_RANGE;
  return *v >= 0;
}
bool uintParameter(scpi_unit_state* u, uint32_t* v) { return convertedParameter(u, scpi_str2uint, v); }
bool floatParameter(scpi_unit_state* u, float* v) { return convertedParameter(u, scpi_str2float, v); }
bool doubleParameter(scpi_unit_state* u, double* v) { return convertedParameter(u, scpi_str2double, v); }

// A 64-bit decimal: optional sign (signed only), digits, nothing else.
// -224 for other text, -222 beyond the type's range.
int32_t parseDecimal64(const char* text, bool isSigned, uint64_t* magnitude, bool* negative) {
  *negative = false;
  const char* p = text;
  if (*p == '+' || (isSigned && *p == '-')) *negative = *p++ == '-';
  if (*p < '0' || *p > '9') return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10u) return SCPI_ERROR_DATA_OUT_OF_RANGE;
    v = v * 10u + digit;
  }
  if (*p != '\0') return SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
  *magnitude = v;
  return 0;
}

bool uint64Parameter(scpi_unit_state* u, uint64_t* value) {
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return false;
  bool negative = false;
  const int32_t e = parseDecimal64(parameter, false, value, &negative);
  if (e != 0) u->error = e;
  return e == 0;
}

bool int64Parameter(scpi_unit_state* u, int64_t* value) {
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return false;
  uint64_t magnitude = 0;
  bool negative = false;
  int32_t e = parseDecimal64(parameter, true, &magnitude, &negative);
  if (e == 0) {
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1u;
    if (magnitude > limit) {
      e = SCPI_ERROR_DATA_OUT_OF_RANGE;
    } else {
      *value = negative ? static_cast<int64_t>(0u - magnitude) : static_cast<int64_t>(magnitude);
    }
  }
  if (e != 0) u->error = e;
  return e == 0;
}

// A word of the table or an unsigned number, for IF:PATH and PN:MODE; another
// word gives -113 as in every enumeration, a malformed number its conversion
// error.
struct CodeWord {
  const char* word;
  uint32_t code;
};

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

template <size_t N>
bool codeParameter(scpi_unit_state* u, const CodeWord (&words)[N], uint32_t* code) {
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return false;
  for (const CodeWord& w : words) {
    if (scpi_isParam(w.word, parameter) != 0) {
      *code = w.code;
      return true;
    }
  }
  const int e = scpi_str2uint(parameter, code);
  // A word outside the list is an unknown enumeration word, not a bad number.
  if (e != 0) u->error = isLetter(parameter[0]) ? SCPI_ERROR_UNDEFINED_HEADER : e;
  return e == 0;
}

// ---- file transfers --------------------------------------------------------

scpi_parser_context* contextOf(void* context) {
  return context != nullptr ? static_cast<scpi_parser_context*>(context) : parser;
}

DeviceRecord* deviceOf(scpi_parser_context* c) { return c != nullptr ? c->device : nullptr; }

int32_t loadCalibration(scpi_parser_context* c) { return Device_loadCalibrationData(deviceOf(c)); }

int32_t loadIlsVor(scpi_parser_context* c) {
  const int32_t result = Device_loadIlsVorCalibrationData(deviceOf(c));
  printd("ILS/VOR calibration table upload completed\n");
  return result;
}

int32_t loadLut(scpi_parser_context* c) {
  if (!device_hookRegistered(Device_loadSynthesizerLut)) return 0;
  uint32_t count = 0;
  return Device_loadSynthesizerLut(deviceOf(c), &count);
}

int32_t storeHalvex(scpi_parser_context* c) {
  printd("DIAG:HAL:TCS callback\n");
  printd("Sending calibration data to Z8\n");
  const int32_t result = Device_storeCalibrationData(deviceOf(c));
  printd("Got error %d (sending calibration data to Z8 done)\n", static_cast<int>(result));
  return result;
}

int32_t calLoader(void* context) { return loadCalibration(contextOf(context)); }
int32_t ilsVorLoader(void* context) { return loadIlsVor(contextOf(context)); }
int32_t lutLoader(void* context) { return loadLut(contextOf(context)); }
int32_t halTcsLoader(void* context) { return storeHalvex(contextOf(context)); }

// Starts a loader's receive for `target` (a file of the data file system).
// headerText: the ASCII block header given as parameter, or null for the
// binary framing.
void receiveForLoader(scpi_unit_state* u, const char* target, staged_file_loader load, const char* headerText) {
  if (u->link == nullptr || tqstuffIsTqFile(target) == 0) {
    u->error = SCPI_ERROR_EXECUTION;
    return;
  }
  u->error = scpi_exec_startBdReceive_loaded(u->link, target, load, parser, headerText);
}

// The optional block-header parameter of FW:DATA and HAL:TCS: true with
// *header null (binary framing follows) or the header text; false (error
// set) for any other parameter.
bool blockHeaderParameter(scpi_unit_state* u, const char** header) {
  *header = nullptr;
  if (scpi_getParameters0(u->cursor) == 0) return true;
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return false;
  const int32_t n = static_cast<int32_t>(std::strlen(parameter));
  if (tqscpi_isArbitraryBlock(parameter, n) != 1 || n != parameter[1] - '0' + 2) {
    u->error = SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
    return false;
  }
  *header = parameter;
  return true;
}

void sendFile(scpi_unit_state* u, const char* path, scpi_bd_done_function done) {
  if (u->link == nullptr) {
    u->error = SCPI_ERROR_EXECUTION;
    return;
  }
  u->error = scpi_exec_startBdSend_file(u->link, path, done, parser);
}

// Block sends of the FVST captures: the slot produces the payload.
int32_t fvstAData(void* context, uint32_t count, uint32_t offset, uint8_t* buffer) {
  return Device_fvstAHandler(static_cast<DeviceRecord*>(context), count, offset, buffer);
}
int32_t fvstBData(void* context, uint32_t count, uint32_t offset, uint8_t* buffer) {
  return Device_fvstBHandler(static_cast<DeviceRecord*>(context), count, offset, buffer);
}

void fvstRead(scpi_unit_state* u, DeviceHook<uint32_t(DeviceRecord*)> bytes, scpi_bd_data_function data) {
  if (!scpi_unit_noParameters(u)) return;
  const uint32_t n = bytes(u->device);
  if (u->link == nullptr) {
    u->error = SCPI_ERROR_EXECUTION;
    return;
  }
  u->error = scpi_exec_startBdSend_handler(u->link, n, data, u->device, nullptr, nullptr);
}

void frequencyBands(scpi_unit_state* u, DeviceHook<int32_t(DeviceRecord*, tq_freq*, uint32_t)> slot) {
  if (!device_hookRegistered(slot)) return;
  tq_freq bands[kFrequencyBands] = {};
  const int32_t count = slot(u->device, bands, kFrequencyBands);
  if (count < 0) {
    u->error = count;
    return;
  }
  const uint32_t n = static_cast<uint32_t>(count) < kFrequencyBands ? static_cast<uint32_t>(count) : kFrequencyBands;
  u->length = 0;
  if (u->room > 0) u->answer[0] = '\0';
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t left = u->room - u->length;
    if (left <= 1) break;
    const int w = std::snprintf(u->answer + u->length, static_cast<size_t>(left), i == 0 ? "%lld" : ",%lld",
                                static_cast<long long>(bands[i].integer));
    if (w < 0 || w >= left) {
      u->answer[u->length] = '\0';
      break;
    }
    u->length += w;
  }
  u->error = 0;
}

// Text filled by a device operation into a zeroed buffer, answered as is.
void filledText(scpi_unit_state* u, DeviceHook<int32_t(DeviceRecord*, char*, uint32_t)> slot) {
  char text[kTextRoom] = {};
  u->error = slot(u->device, text, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  scpi_unit_reply(u, "%s", text);
}

// The front panel gets the text as a line of its own; the sink needs room
// for its line feed and terminator behind it.
int32_t panelLine(const char* text) {
  char line[kPanelLineRoom] = {};
  const size_t n = std::strlen(text);
  if (n + 2 > sizeof line) return SCPI_ERROR_TOO_MUCH_DATA;
  std::memcpy(line, text, n);
  scpi_panel_text(line);
  return 0;
}

// Rows that act and answer nothing take their set form only: a query would
// leave a client that reads its answer waiting for ever, so it stays
// undefined (-113).
bool setForm(const scpi_unit_state* u) { return u->kind != SCPI_KIND_QUERY; }

}  // namespace

// ---- ALC, ALG, AM, AMP, BAND, BATTery, BUILd ----------------------------------

void scpi_cmd_diagAlcCoupler(scpi_unit_state* u) {
  int32_t v = 0;
  if (intParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setDetectorCoupler(u->device, v));
}

void scpi_cmd_diagAlcSetpoint(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY) {
    scpi_unit_reply(u, "%d", static_cast<int>(Device_getAlcSetpoint(u->device)));
    u->error = 0;
    return;
  }
  int32_t v = 0;
  if (intParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setAlcSetpoint(u->device, v));
}

void scpi_cmd_diagAlcSoftware(scpi_unit_state* u) {
  if (setForm(u)) u->error = scpi_unit_failureOnly(Device_softAlc(u->device));
}

void scpi_cmd_diagAlgAdc1(scpi_unit_state* u) {
  if (setForm(u)) u->error = Device_diagAlgAdc1(u->device);
}

void scpi_cmd_diagAmDepth(scpi_unit_state* u) {
  double v = 0;
  if (doubleParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setAmDepthSlope(u->device, v));
}

void scpi_cmd_diagAmPrewarp(scpi_unit_state* u) {
  double v = 0;
  if (doubleParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setAmPrewarpSlope(u->device, v));
}

void scpi_cmd_diagAmpCoupling(scpi_unit_state* u) {
  uint32_t v = 0;
  if (uintParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_selectHP(u->device, v));
}

void scpi_cmd_diagBand(scpi_unit_state* u) {
  int32_t v = 0;
  if (intParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setFilterBand(u->device, v));
}

void scpi_cmd_diagBattery(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_getBatteryVoltage)) return;
  scpi_unit_reply(u, "%f", static_cast<double>(Device_getBatteryVoltage(u->device)));
  u->error = 0;
}

void scpi_cmd_diagBuild(scpi_unit_state* u) {
  scpi_unit_reply(u, "%s, %s", "Oct 23 2014", "15:23:02");
  u->error = 0;
}

// ---- CALibration -------------------------------------------------------------

// A unit that keeps no date lacks the row (-113): its default would answer
// an empty text, which no link sends, and take a date it never keeps.
void scpi_cmd_diagCalDate(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY) {
    if (device_hookRegistered(Device_getCalibrationDate)) filledText(u, Device_getCalibrationDate);
    return;
  }
  if (!device_hookRegistered(Device_setCalibrationDate)) return;
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return;
  const char* text = textParameter(parameter);
  printd("got '%s' as write date\n", text);
  u->error = Device_setCalibrationDate(u->device, text);
}

void scpi_cmd_diagCalIlsvRead(scpi_unit_state* u) {
  if (scpi_unit_noParameters(u)) sendFile(u, kIlsVorFile, DiagCalIlsvRead_Callback);
}

void scpi_cmd_diagCalIlsvWrite(scpi_unit_state* u) {
  printd("DIAG:CAL:ILSV:WRIT\n");
  if (!scpi_unit_noParameters(u)) return;
  receiveForLoader(u, kIlsVorFile, ilsVorLoader, nullptr);
  scpi_exec_consumeBinaryPayload(u->link);
}

void scpi_cmd_diagCalLoad(scpi_unit_state* u) {
  u->error = 0;
  if (device_hookRegistered(Device_loadCalibrationData)) u->error = Device_loadCalibrationData(u->device);
}

void scpi_cmd_diagCalRead(scpi_unit_state* u) {
  if (scpi_unit_noParameters(u)) sendFile(u, kCalibrationCheckFile, DiagCalRead_Callback);
}

void scpi_cmd_diagCalWrite(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  receiveForLoader(u, kCalibrationFile, calLoader, nullptr);
  scpi_exec_consumeBinaryPayload(u->link);
}

// ---- DDS ---------------------------------------------------------------------

void scpi_cmd_diagDdsFtw(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY) {
    if (!device_hookRegistered(Device_getFtw)) return;
    scpi_unit_reply(u, "%llu", static_cast<unsigned long long>(Device_getFtw(u->device)));
    u->error = 0;
    return;
  }
  if (!device_hookRegistered(Device_setFtw)) return;
  uint64_t v = 0;
  if (uint64Parameter(u, &v)) u->error = Device_setFtw(u->device, v);
}

void scpi_cmd_diagDdsFtwStep(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_setFtwStep)) return;
  int64_t v = 0;
  if (int64Parameter(u, &v)) u->error = Device_setFtwStep(u->device, v);
}

void scpi_cmd_diagDdsReferenceFtw(scpi_unit_state* u) {
  uint64_t v = 0;
  if (uint64Parameter(u, &v)) u->error = Device_setReferenceDdsFtw(u->device, v);
}

// ---- HALvex ------------------------------------------------------------------

void scpi_cmd_diagHalSn(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY) {
    if (!device_hookRegistered(Device_getHalvexIdentity)) return;
    char text[kTextRoom] = {};
    const char* identity = Device_getHalvexIdentity(u->device, text, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    scpi_unit_reply(u, "%.255s", identity != nullptr ? identity : "");
    u->error = 0;
    return;
  }
  char* first = nullptr;
  char* second = nullptr;
  if (twoParameters(u, &first, &second)) {
    u->error = Device_setHalvexIdentity(u->device, textParameter(first), textParameter(second));
  }
}

void scpi_cmd_diagHalTcs(scpi_unit_state* u) {
  printd("DIAG:HAL:TCS\n");
  const char* header = nullptr;
  if (!blockHeaderParameter(u, &header)) return;
  receiveForLoader(u, kHalvexFile, halTcsLoader, header);
  if (header == nullptr) scpi_exec_consumeBinaryPayload(u->link);
}

void scpi_cmd_diagHalTcg(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_readCalibrationData)) return;
  u->error = Device_readCalibrationData(u->device);
  if (u->error == 0) sendFile(u, kHalvexFile, nullptr);
}

void scpi_cmd_diagHalTest(scpi_unit_state* u) { u->error = Device_storeCalibrationData(u->device); }

// ---- FPGA, FREQuency ---------------------------------------------------------

void scpi_cmd_diagFpgaCommandsImmediate(scpi_unit_state* u) {
  if (setForm(u)) u->error = Device_fpgaCommandsImmediate(u->device);
}

void scpi_cmd_diagFpgaReset(scpi_unit_state* u) {
  if (scpi_unit_noParameters(u)) u->error = Device_resetFpga(u->device);
}

void scpi_cmd_diagFpgaResetCount(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_getResetCount) || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%u", static_cast<unsigned>(Device_getResetCount(u->device)));
  u->error = 0;
}

void scpi_cmd_diagFrequencyBands(scpi_unit_state* u) { frequencyBands(u, Device_getFrequencyBands); }

void scpi_cmd_diagFrequencyBandsAlc(scpi_unit_state* u) { frequencyBands(u, Device_getAlcFrequencyBands); }

// ---- FVST --------------------------------------------------------------------

void scpi_cmd_diagFvstCapture(scpi_unit_state* u) {
  if (scpi_unit_noParameters(u)) u->error = Device_captureFvstSamples(u->device);
}

void scpi_cmd_diagFvstReadA(scpi_unit_state* u) { fvstRead(u, Device_fvstAGetHBytes, fvstAData); }

void scpi_cmd_diagFvstReadB(scpi_unit_state* u) { fvstRead(u, Device_fvstBGetHBytes, fvstBData); }

// ---- FW ----------------------------------------------------------------------

// Both file systems stay writable for the update script that follows.
// The query form receives as the set form: its client sends the archive
// behind it, which must never run as commands.
void scpi_cmd_diagFwData(scpi_unit_state* u) {
  const char* header = nullptr;
  if (!blockHeaderParameter(u, &header)) return;
  if (u->link == nullptr) {
    u->error = SCPI_ERROR_EXECUTION;
    return;
  }
  tqstuffWriteRoot();
  tqstuffWriteTq();
  u->error = scpi_exec_startBdReceive_file(u->link, SCPI_FWUPDATE_ARCHIVE, nullptr, nullptr, header);
  if (u->error != 0) {
    tqstuffProtectTq();
    tqstuffProtectRoot();
    if (header == nullptr) scpi_exec_consumeBinaryPayload(u->link);
  }
}

void scpi_cmd_diagFwUpdate(scpi_unit_state* u) {
  if (setForm(u)) u->error = scpi_fwupdate_run(u->device);
}

// ---- HC, IF, IOUPdate --------------------------------------------------------

void scpi_cmd_diagHc(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY) {
    scpi_unit_reply(u, "HC comm test: command only!");
    u->error = 0;
    return;
  }
  char* parameter = nullptr;
  if (scpi_unit_oneParameter(u, &parameter)) u->error = panelLine(textParameter(parameter));
}

void scpi_cmd_diagIfPath(scpi_unit_state* u) {
  static constexpr CodeWord kWords[] = {{"DC", 1}, {"BP5M", 2}, {"BP20M", 3}, {"BP50M", 4}};
  uint32_t code = 0;
  if (codeParameter(u, kWords, &code)) u->error = scpi_unit_failureOnly(Device_setIFPath(u->device, code));
}

void scpi_cmd_diagIoUpdate(scpi_unit_state* u) {
  if (!setForm(u)) return;
  Device_ioupdate();
  u->error = 0;
}

// ---- LUT, MEMory, MOD, PLL ---------------------------------------------------

void scpi_cmd_diagLutRead(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_getSynthesizerLutFilename) || !scpi_unit_noParameters(u)) return;
  const char* path = Device_getSynthesizerLutFilename(u->device);
  if (path == nullptr) {
    u->error = SCPI_ERROR_EXECUTION;
    return;
  }
  sendFile(u, path, nullptr);
}

// Without a parameter the binary framing follows, and is consumed whatever
// the outcome.
void scpi_cmd_diagLutWrite(scpi_unit_state* u) {
  if (scpi_getParameters0(u->cursor) != 0) {
    if (device_hookRegistered(Device_getSynthesizerLutFilename)) scpi_unit_noParameters(u);
    return;
  }
  if (device_hookRegistered(Device_getSynthesizerLutFilename)) {
    const char* path = Device_getSynthesizerLutFilename(u->device);
    if (path != nullptr) {
      receiveForLoader(u, path, lutLoader, nullptr);
    } else {
      u->error = SCPI_ERROR_EXECUTION;
    }
  }
  scpi_exec_consumeBinaryPayload(u->link);
}

void scpi_cmd_diagMemory(scpi_unit_state* u) {
  if (!setForm(u)) return;
  tqstuff_printMemoryUsage();
  u->error = 0;
}

void scpi_cmd_diagModAcdc(scpi_unit_state* u) {
  int32_t v = 0;
  if (!intParameter(u, &v)) return;
  u->error = scpi_unit_failureOnly(v != 0 ? Device_setFmCouplingAc(u->device) : Device_setFmCouplingDc(u->device));
}

void scpi_cmd_diagModAdc(scpi_unit_state* u) {
  scpi_unit_reply(u, "%d", static_cast<int>(Device_getFmPmAdcValue(u->device)));
  u->error = 0;
}

void scpi_cmd_diagModOffset(scpi_unit_state* u) {
  uint32_t v = 0;
  if (uintParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setFtwOffset(u->device, v));
}

void scpi_cmd_diagPllLoopfilter(scpi_unit_state* u) {
  int32_t v = 0;
  if (intParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setLoopFilterValue(u->device, v));
}

// ---- PN ----------------------------------------------------------------------

// The value is the lock wait time of the PLL loop mode (mode 2).
void scpi_cmd_diagPnLockTime(scpi_unit_state* u) {
  uint32_t v = 0;
  if (!uintParameter(u, &v)) return;
  u->error = 0;
  if (device_hookRegistered(Device_setLockWaitTime)) Device_setLockWaitTime(u->device, 2, v);
}

namespace {
void fastLockFactor(scpi_unit_state* u, uint32_t which) {
  float v = 0;
  if (!floatParameter(u, &v)) return;
  u->error = 0;
  if (device_hookRegistered(Device_setFastLockFactor)) {
    u->error = scpi_unit_failureOnly(Device_setFastLockFactor(u->device, which, v));
  }
}

void resistance(scpi_unit_state* u, uint32_t which) {
  uint32_t v = 0;
  if (uintParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setResistance(u->device, which, v));
}
}  // namespace

void scpi_cmd_diagPnLoopK1(scpi_unit_state* u) { fastLockFactor(u, 1); }
void scpi_cmd_diagPnLoopK2(scpi_unit_state* u) { fastLockFactor(u, 2); }

void scpi_cmd_diagPnLoopC(scpi_unit_state* u) {
  uint32_t v = 0;
  if (uintParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_selectLoopC(u->device, v));
}

void scpi_cmd_diagPnLoopR1(scpi_unit_state* u) { resistance(u, 1); }
void scpi_cmd_diagPnLoopR2(scpi_unit_state* u) { resistance(u, 2); }
void scpi_cmd_diagPnLoopR3(scpi_unit_state* u) { resistance(u, 3); }

void scpi_cmd_diagPnMeasInfo(scpi_unit_state* u) {
  if (scpi_unit_noParameters(u)) filledText(u, Device_getPnMeasInfo);
}

void scpi_cmd_diagPnMode(scpi_unit_state* u) {
  static constexpr CodeWord kWords[] = {{"OPENloop", 1}, {"PLL", 2}, {"QUADrature", 3}, {"HELPer", 4}};
  uint32_t code = 0;
  if (codeParameter(u, kWords, &code)) u->error = scpi_unit_failureOnly(Device_selectPnLoopMode(u->device, code));
}

void scpi_cmd_diagPnPlot(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u) || !device_hookRegistered(Automeasure_plotTimeData)) return;
  u->error = Automeasure_plotTimeData(u->device);
}

void scpi_cmd_diagPnSensitivity(scpi_unit_state* u) {
  uint32_t v = 0;
  if (uintParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setRefSensitivity(u->device, static_cast<double>(v)));
}

// ---- RESet, SLEep, SN, SPI1, SUPPly ------------------------------------------

void scpi_cmd_diagReset(scpi_unit_state* u) {
  if (!setForm(u)) return;
  Device_reset(u->device);
  u->error = 0;
}

// Holds the executor (and every link) for 0 to 60 seconds.
void scpi_cmd_diagSleep(scpi_unit_state* u) {
  printd("got <DIAG:SLE>\n");
  double seconds = 0;
  if (!doubleParameter(u, &seconds)) return;
  if (!(seconds >= 0.0 && seconds <= kSleepMaxSeconds)) {
    u->error = SCPI_ERROR_DATA_OUT_OF_RANGE;
    return;
  }
  const uint32_t microseconds = static_cast<uint32_t>(seconds * 1000000.0);
  if (microseconds > 0) tqstuff_delay_us(microseconds);
  if (u->kind == SCPI_KIND_QUERY) scpi_unit_reply(u, "%f", seconds);
  u->error = 0;
}

void scpi_cmd_diagSn(scpi_unit_state* u) {
  char* current = nullptr;
  char* next = nullptr;
  if (!twoParameters(u, &current, &next)) return;
  const char* serial = textParameter(next);
  int changed = 0;
  u->error = device_config_setSN(textParameter(current), serial, &changed);
  if (changed == 0) return;
  const char* name = device_hookRegistered(Device_getName) ? Device_getName(u->device) : nullptr;
  char line[kPanelLineRoom] = {};
  std::snprintf(line, sizeof line - 2, "mserial-no=%s?%s", serial, name != nullptr ? name : "undefined");
  printd("Updating HC's SN: <%s>\n", line);
  panelLine(line);
}

void scpi_cmd_diagSpi1Capture(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%d", static_cast<int>(tqspi_getMaximumCaptureSize()));
  u->error = 0;
}

void scpi_cmd_diagSpi1CsDelay(scpi_unit_state* u) {
  int32_t v = 0;
  if (!nonNegativeParameter(u, &v)) return;
  tqspiSetChipSelectDelay(static_cast<uint32_t>(v));
  u->error = 0;
}

void scpi_cmd_diagSpi1Divider(scpi_unit_state* u) {
  int32_t v = 0;
  if (!nonNegativeParameter(u, &v)) return;
  tqspiSetBitrateDivider(static_cast<uint32_t>(v));
  u->error = 0;
}

void scpi_cmd_diagSupplyCurrentAdc(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_getSupplyOutputCurrentAdc)) return;
  scpi_unit_reply(u, "%f", static_cast<double>(Device_getSupplyOutputCurrentAdc(u->device)));
  u->error = 0;
}

void scpi_cmd_diagSupplyVoltageDac(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_setSupplyOutputVoltageDac)) return;
  uint32_t v = 0;
  if (uintParameter(u, &v)) u->error = Device_setSupplyOutputVoltageDac(u->device, v);
}

// ---- TEST, VCO, VOUT, MUX, LOCKhelper ------------------------------------------

void scpi_cmd_diagTest(scpi_unit_state* u) {
  if (setForm(u) && device_hookRegistered(Device_test)) u->error = Device_test(u->device);
}

void scpi_cmd_diagTestFir(scpi_unit_state* u) {
  if (setForm(u) && device_hookRegistered(Device_getFilteredSamples)) {
    u->error = Device_getFilteredSamples(u->device, 0);
  }
}

void scpi_cmd_diagTestFpga(scpi_unit_state* u) {
  if (setForm(u) && device_hookRegistered(Device_testTQPN_ADFPGA)) u->error = Device_testTQPN_ADFPGA(u->device);
}

void scpi_cmd_diagTestIs(scpi_unit_state* u) {
  if (setForm(u) && device_hookRegistered(Device_testIS)) u->error = Device_testIS(u->device);
}

void scpi_cmd_diagTestMath(scpi_unit_state* u) {
  uint32_t v = 0;
  if (!uintParameter(u, &v)) return;
  scpi_unit_reply(u, "value %d, result %d\n", static_cast<int>(v), static_cast<int>(tqmath_integerLog2(v)));
  u->error = 0;
}

void scpi_cmd_diagVcoTestHigh(scpi_unit_state* u) {
  if (setForm(u)) u->error = Device_testTuneHigh(u->device);
}

void scpi_cmd_diagVoutPositive(scpi_unit_state* u) {
  int32_t v = 0;
  if (intParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setVoutPos(u->device, v));
}

void scpi_cmd_diagVoutNegative(scpi_unit_state* u) {
  int32_t v = 0;
  if (intParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setVoutNeg(u->device, v));
}

void scpi_cmd_diagVoutVPositive(scpi_unit_state* u) {
  float v = 0;
  if (floatParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setVoutPosVoltage(u->device, v));
}

void scpi_cmd_diagVoutVNegative(scpi_unit_state* u) {
  float v = 0;
  if (floatParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setVoutNegVoltage(u->device, v));
}

void scpi_cmd_diagMuxDivider(scpi_unit_state* u) {
  int32_t v = 0;
  if (intParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setMuxDivider(u->device, v));
}

void scpi_cmd_diagLockhelperVoltage(scpi_unit_state* u) {
  float v = 0;
  if (floatParameter(u, &v)) u->error = scpi_unit_failureOnly(Device_setLockhelperVoltage(u->device, v));
}
