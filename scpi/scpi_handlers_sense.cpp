// Direct handlers of the SENSe root (rows in scpi/scpi_tree_sense.def).
//
// The measurement settings exist twice, for the phase-noise and for the
// baseband measurement; Automeasure_config_selectConfiguration picks which
// one the following Automeasure_config_ calls act on. Handlers of
// phase-noise settings select it first (untested: unregistered, nothing is
// selected and the call only counts), so a SENS:BB:METH in between cannot
// redirect them.
//
// Device results: where the operation's answer is not the command's, only a
// failure (a negative number) is passed on.
#include <cmath>

#include "device/device_fptrs.h"
#include "device/spot_noise.h"
#include "frame/tqdebug.h"
#include "scpi/scpi_handler_params.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_node.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_handlers.h"

namespace {

constexpr int32_t kConfigPn = 0;
constexpr int32_t kConfigBb = 1;

void selectConfig(const scpi_unit_state* u, int32_t config) {
  Automeasure_config_selectConfiguration(u->device, config);
}

// One word of `words` (in test order): its code, or -1 for a missing or
// extra parameter or a word that is not in the list (the error stays).
struct Word {
  const char* word;
  uint32_t code;
};
template <size_t N>
int64_t wordParameter(scpi_unit_state* u, const Word (&words)[N]) {
  char* parameter = nullptr;
  if (_scpi_getParameters(u->cursor, 1, &parameter) != 0) return -1;
  for (const Word& w : words) {
    if (scpi_isParam(w.word, parameter) != 0) return w.code;
  }
  return -1;
}

// One parameter converted by `convert`; false with the error set otherwise.
template <class T>
bool oneValue(scpi_unit_state* u, int (*convert)(const char*, T*), T* value) {
  char* parameter = nullptr;
  int32_t e = _scpi_getParameters(u->cursor, 1, &parameter);
  if (e == 0) e = convert(parameter, value);
  u->error = e;
  return e == 0;
}

void pnDouble(scpi_unit_state* u, scpi_hook_get_double get, scpi_hook_get_double min, scpi_hook_get_double max,
              scpi_hook_set_double set) {
  selectConfig(u, kConfigPn);
  scpi_node_double(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device, get, min, max, set);
}

void pnInt32(scpi_unit_state* u, scpi_hook_int32 get, scpi_hook_int32 min, scpi_hook_int32 max,
             scpi_hook_set_int32 set) {
  selectConfig(u, kConfigPn);
  scpi_node_int32(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device, get, min, max, set);
}

void pnBool(scpi_unit_state* u, scpi_hook_int32 state, scpi_hook_int32 enable, scpi_hook_int32 disable) {
  selectConfig(u, kConfigPn);
  scpi_node_bool(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device, state, enable, disable);
}

// DETect: when a setting is determined again (ALWays, ONCe, NEVer).
constexpr Word kRedoWords[] = {{"ALWays", 0}, {"ONCe", 1}, {"NEVer", 2}};
constexpr const char* kRedoReplies[] = {"ALW", "ONCE", "NEV"};

void redo(scpi_unit_state* u, DeviceHook<int32_t(DeviceRecord*, uint32_t)> set,
          DeviceHook<uint32_t(DeviceRecord*)> get) {
  if (!device_hookRegistered(set)) return;
  selectConfig(u, kConfigPn);
  if (u->kind == SCPI_KIND_SET) {
    const int64_t code = wordParameter(u, kRedoWords);
    if (code < 0) return;
    u->error = scpi_unit_failureOnly(set(u->device, static_cast<uint32_t>(code)));
    return;
  }
  if (!scpi_unit_noParameters(u) || !device_hookRegistered(get)) return;
  u->error = 0;
  const uint32_t value = get(u->device);
  if (value < 3) scpi_unit_reply(u, "%s", kRedoReplies[value]);
}

constexpr Word kModeWords[] = {{"PN", 0}, {"BB", 1}, {"TRAN", 4}};
constexpr Word kPnMethodWords[] = {{"SINGle", 0}, {"DUT", 1}, {"CC", 2}};
constexpr Word kBbMethodWords[] = {{"SINGle", 0}, {"CC", 2}};
constexpr Word kReferenceWords[] = {{"INT", 0}, {"EXT", 1}};
constexpr Word kPathWords[] = {{"AM", 1}, {"BB", 2}, {"PN", 3}, {"MUX", 4}, {"TRAN", 5}};

template <size_t N>
void method(scpi_unit_state* u, int32_t config, const Word (&words)[N]) {
  if (!device_hookRegistered(Automeasure_config_setMeasurementMethod)) return;
  selectConfig(u, config);
  const int64_t code = wordParameter(u, words);
  if (code < 0) return;
  u->error = Automeasure_config_setMeasurementMethod(u->device, static_cast<uint32_t>(code));
}

void pathSwitch(scpi_unit_state* u, DeviceHook<int32_t(DeviceRecord*, int32_t)> set) {
  char* parameter = nullptr;
  int32_t e = _scpi_getParameters(u->cursor, 1, &parameter);
  int on = 0;
  if (e == 0) e = scpi_str2bool(parameter, &on);
  u->error = e;
  if (e == 0) u->error = scpi_unit_failureOnly(set(u->device, on != 0 ? 1 : 0));
}

}  // namespace

void scpi_cmd_senseMode(scpi_unit_state* u) {
  if (!device_hookRegistered(Automeasure_config_setMeasurementMode)) return;
  const int64_t code = wordParameter(u, kModeWords);
  if (code < 0) return;
  u->error = scpi_unit_failureOnly(Automeasure_config_setMeasurementMode(u->device, static_cast<uint32_t>(code)));
}

// The nominal DUT frequency; only its limits can be read back here.
void scpi_cmd_senseFrequency(scpi_unit_state* u) {
  pnDouble(u, nullptr, Automeasure_config_getMinFrequency, Automeasure_config_getMaxFrequency,
           Automeasure_config_setFrequency);
}

// FREQ:EXEC and POW:EXEC: the DUT frequency search. It answers nothing, so
// its query form stays undefined (a client reading an answer would hang).
void scpi_cmd_senseExecute(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY || !device_hookRegistered(Automeasure_config_searchForDUT)) return;
  selectConfig(u, kConfigPn);
  u->error = Automeasure_config_searchForDUT(u->device);
}

void scpi_cmd_senseFrequencyDetect(scpi_unit_state* u) {
  redo(u, Automeasure_config_setRedoFrequency, Automeasure_config_getRedoFrequency);
}

// A set is accepted without effect; a query, which would answer nothing,
// stays undefined.
void scpi_cmd_senseNotYetDone(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY) return;
  printd("not yet done!\n");
  u->error = 0;
}

void scpi_cmd_senseReset(scpi_unit_state* u) {
  if (!device_hookRegistered(Automeasure_config_resetDetectFlags) || !scpi_unit_noParameters(u)) return;
  u->error = Automeasure_config_resetDetectFlags(u->device);
}

void scpi_cmd_sensePnKphi(scpi_unit_state* u) {
  pnDouble(u, Automeasure_config_getKphi, Automeasure_config_getMinKphi, Automeasure_config_getMaxKphi,
           Automeasure_config_setKphi);
}

void scpi_cmd_sensePnKphiAuto(scpi_unit_state* u) {
  pnBool(u, Automeasure_config_isAutoKphi, Automeasure_config_enableAutoKphi, Automeasure_config_disableAutoKphi);
}

void scpi_cmd_sensePnKphiDetect(scpi_unit_state* u) {
  redo(u, Automeasure_config_setRedoKphi, Automeasure_config_getRedoKphi);
}

void scpi_cmd_sensePnLoopBandwidth(scpi_unit_state* u) {
  pnDouble(u, Automeasure_config_getLoopBandwidth, Automeasure_config_getMinLoopBandwidth,
           Automeasure_config_getMaxLoopBandwidth, Automeasure_config_setLoopBandwidth);
}

void scpi_cmd_sensePnLoopBandwidthAuto(scpi_unit_state* u) {
  pnBool(u, Automeasure_config_isAutoLoopBW, Automeasure_config_enableAutoLoopBW,
         Automeasure_config_disableAutoLoopBW);
}

// REF<n> INT|EXT: the suffix selects nothing; one reference setting serves
// both loops.
void scpi_cmd_sensePnReference(scpi_unit_state* u) {
  selectConfig(u, kConfigPn);
  const int64_t code = wordParameter(u, kReferenceWords);
  if (code < 0 || !device_hookRegistered(Automeasure_config_setReference)) return;
  u->error = scpi_unit_failureOnly(Automeasure_config_setReference(u->device, static_cast<uint32_t>(code)));
}

void scpi_cmd_sensePnReferenceSensExecute(scpi_unit_state* u) {
  if (!device_hookRegistered(Automeasure_execSensitivity) || !scpi_unit_noParameters(u)) return;
  u->error = Automeasure_execSensitivity(u->device);
}

void scpi_cmd_sensePnMethod(scpi_unit_state* u) { method(u, kConfigPn, kPnMethodWords); }

void scpi_cmd_senseBbMethod(scpi_unit_state* u) { method(u, kConfigBb, kBbMethodWords); }

void scpi_cmd_sensePnAverage(scpi_unit_state* u) {
  pnInt32(u, Automeasure_config_getIterations, Automeasure_config_getMinIterations,
          Automeasure_config_getMaxIterations, Automeasure_config_setIterations);
}

// The spot's averages, 1 to 5,957 (set: an integer; query: the count). A
// count the measurement cannot carry out (below 1, or more than its frames
// hold) is refused with -222 and the setting kept, never clamped.
void scpi_cmd_sensePnAverageCount(scpi_unit_state* u) {
  if (u->kind != SCPI_KIND_SET) {
    if (!device_hookRegistered(Device_setAverageCount) || !scpi_unit_noParameters(u)) return;
    scpi_unit_reply(u, "%u", static_cast<unsigned>(Spot_getAverageCount(u->device)));
    u->error = 0;
    return;
  }
  double value = 0.0;
  if (!oneValue(u, scpi_str2double, &value)) return;
  const double count = std::round(value);
  if (!(count >= 1.0 && count <= SPOT_MAX_AVERAGES)) {
    u->error = SCPI_ERROR_DATA_OUT_OF_RANGE;
    return;
  }
  if (device_hookRegistered(Device_setAverageCount)) {
    u->error = scpi_unit_failureOnly(Device_setAverageCount(u->device, static_cast<uint32_t>(count)));
  }
}

void scpi_cmd_sensePnCorrelationCount(scpi_unit_state* u) {
  uint32_t count = 0;
  if (!oneValue(u, scpi_str2uint, &count)) return;
  if (device_hookRegistered(Device_setCorrelationCount)) {
    u->error = scpi_unit_failureOnly(Device_setCorrelationCount(u->device, count));
  }
}

void scpi_cmd_sensePnAttenuation(scpi_unit_state* u) {
  pnDouble(u, Automeasure_config_getAttenuation, Automeasure_config_getMinAttenuation,
           Automeasure_config_getMaxAttenuation, Automeasure_config_setAttenuation);
}

void scpi_cmd_sensePnAuto(scpi_unit_state* u) {
  pnBool(u, Automeasure_config_isAutoAttenuation, Automeasure_config_enableAutoAttenuation,
         Automeasure_config_disableAutoAttenuation);
}

void scpi_cmd_sensePnIfGain(scpi_unit_state* u) {
  pnDouble(u, Automeasure_config_getIFgain, Automeasure_config_getMinIFgain, Automeasure_config_getMaxIFgain,
           Automeasure_config_setIFgain);
}

void scpi_cmd_sensePnIfGainAuto(scpi_unit_state* u) {
  pnBool(u, Automeasure_config_isAutoIFgain, Automeasure_config_enableAutoIFgain,
         Automeasure_config_disableAutoIFgain);
}

void scpi_cmd_sensePnIfGainDetect(scpi_unit_state* u) {
  redo(u, Automeasure_config_setRedoIFgain, Automeasure_config_getRedoIFgain);
}

void scpi_cmd_sensePnFrequencyStart(scpi_unit_state* u) {
  pnDouble(u, Automeasure_config_getOffsetMin, Automeasure_config_getMinOffsetMin,
           Automeasure_config_getMaxOffsetMin, Automeasure_config_setOffsetMin);
}

void scpi_cmd_sensePnFrequencyStop(scpi_unit_state* u) {
  pnDouble(u, Automeasure_config_getOffsetMax, Automeasure_config_getMinOffsetMax,
           Automeasure_config_getMaxOffsetMax, Automeasure_config_setOffsetMax);
}

void scpi_cmd_sensePnFrequencySpot(scpi_unit_state* u) {
  pnDouble(u, Automeasure_config_getSpotFrequency, Automeasure_config_getMinSpotFrequency,
           Automeasure_config_getMaxSpotFrequency, Automeasure_config_setSpotFrequency);
}

// PN:DET: when the input attenuation is determined again.
void scpi_cmd_sensePnDetect(scpi_unit_state* u) {
  redo(u, Automeasure_config_setRedoAttenuation, Automeasure_config_getRedoAttenuation);
}

// Out-of-range densities clamp to 2..500 like every typed row; the trace's
// arrays hold the largest.
void scpi_cmd_sensePnPpd(scpi_unit_state* u) {
  pnInt32(u, Automeasure_config_getPointsPerDecade, Automeasure_config_getMinPointsPerDecade,
          Automeasure_config_getMaxPointsPerDecade, Automeasure_config_setPointsPerDecade);
}

// Offset range of the integral and jitter functions, two numbers (Hz). Set
// only: there is nothing to answer a query with.
void scpi_cmd_sensePnFunctionRange(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY || !device_hookRegistered(Automeasure_setFunctionRange)) return;
  char* first = nullptr;
  char* second = nullptr;
  float low = 0.0f;
  float high = 0.0f;
  int32_t e = _scpi_getParameters(u->cursor, 2, &first, &second);
  if (e == 0) e = scpi_str2float(first, &low);
  if (e == 0) e = scpi_str2float(second, &high);
  u->error = e;
  if (e == 0) u->error = Automeasure_setFunctionRange(u->device, low, high);
}

void scpi_cmd_sensePnSpurOmission(scpi_unit_state* u) {
  if (!device_hookRegistered(Automeasure_enableSpurOmission)) return;
  scpi_node_bool(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device,
                 Automeasure_isSpurOmissionEnabled, Automeasure_enableSpurOmission, Automeasure_disableSpurOmission);
}

void scpi_cmd_sensePnSpurThreshold(scpi_unit_state* u) {
  if (!device_hookRegistered(Automeasure_setSpurThreshold)) return;
  scpi_node_double(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device,
                   Automeasure_getSpurThreshold, Automeasure_getMinSpurThreshold, Automeasure_getMaxSpurThreshold,
                   Automeasure_setSpurThreshold);
}

// Runs the spot-noise measurement; its value in dBc/Hz, or its status value
// with the reason queued.
void scpi_cmd_sensePnMeasureSpot(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_measSpotNoise) || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%.1f", Device_measSpotNoise(u->device));
  u->error = Spot_lastMeasureError(u->device);
}

// Set: prepares the spot measurement. Query: the preparation's status, 0
// prepared, -1 no beat or no preparation (none yet, or stopped, refused or
// reset), -2 no lock.
void scpi_cmd_sensePnInit(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    if (!scpi_unit_noParameters(u)) return;
    u->error = 0;
    if (device_hookRegistered(Device_preparePnMeas)) u->error = scpi_unit_failureOnly(Device_preparePnMeas(u->device));
    return;
  }
  if (!device_hookRegistered(Device_getPreparePnMeasStatus) || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%i", static_cast<int>(Device_getPreparePnMeasStatus(u->device)));
  u->error = 0;
}

void scpi_cmd_sensePath(scpi_unit_state* u) {
  const int64_t code = wordParameter(u, kPathWords);
  if (code < 0) return;
  u->error = scpi_unit_failureOnly(Device_setPath(u->device, static_cast<uint32_t>(code)));
}

void scpi_cmd_sensePathAm(scpi_unit_state* u) { pathSwitch(u, Device_setAm); }

void scpi_cmd_sensePathBb(scpi_unit_state* u) { pathSwitch(u, Device_setBb); }

void scpi_cmd_sensePathPn(scpi_unit_state* u) { pathSwitch(u, Device_setPn); }

void scpi_cmd_sensePathMux(scpi_unit_state* u) { pathSwitch(u, Device_setMuxPath); }
