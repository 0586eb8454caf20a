// Direct handlers of the CONFigure root (rows in scpi/scpi_tree_configure.def):
// the sampler and phase-detector board settings and the measurement mode and
// method.
//
// Device results: where the operation's answer is not the command's, only a
// failure (a negative number) is passed on.
#include <cstring>

#include "device/device_fptrs.h"
#include "scpi/scpi_handler_params.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_handlers.h"

namespace {

using SetUint = DeviceHook<int32_t(DeviceRecord*, uint32_t)>;
using GetUint = DeviceHook<uint32_t(DeviceRecord*)>;

// Stores the first failure of fetching or converting in u->error and returns true only when *value
// was filled. Success sets the error to 0, which callers then overwrite with the device's result.
bool uintParameter(scpi_unit_state* u, uint32_t* value) {
  char* parameter = nullptr;
  int32_t e = _scpi_getParameters(u->cursor, 1, &parameter);
  if (e == 0) e = scpi_str2uint(parameter, value);
  u->error = e;
  return e == 0;
}

// One unsigned sampler setting. `tested`: an unregistered slot leaves -113;
// otherwise it is called anyway (and only counts).
void uintSetting(scpi_unit_state* u, SetUint set, GetUint get, bool tested) {
  if (u->kind == SCPI_KIND_SET) {
    // The slot is tested before the parameter, so a missing setting shows as -113 and not as a
    // parameter error. Each form tests only its own slot, so a device may offer the query without
    // the set form.
    if (tested && !device_hookRegistered(set)) return;
    uint32_t value = 0;
    if (uintParameter(u, &value)) u->error = set(u->device, value);
    return;
  }
  if (tested && !device_hookRegistered(get)) return;
  const int32_t e = scpi_getParameters0(u->cursor);
  if (e != 0) {
    u->error = e;
    return;
  }
  scpi_unit_reply(u, "%u", static_cast<unsigned>(get(u->device)));
  u->error = 0;
}

// Pairs a word in SCPI notation, where the capitals mark the short form, with the number the
// device expects for it.
struct Word {
  const char* word;
  uint32_t code;
};

// Searches the table in order and passes the code of the first match to the device: "BB" with
// kModeWords calls set with 1. The array size is deduced, so a new row needs no other change here.
template <size_t N>
void enumSet(scpi_unit_state* u, DeviceHook<int32_t(DeviceRecord*, uint32_t)> set, const Word (&words)[N]) {
  if (!device_hookRegistered(set)) return;
  char* parameter = nullptr;
  // The fetch error is not copied to the unit. A missing parameter therefore ends at -113, just
  // like a word that the loop does not find.
  if (_scpi_getParameters(u->cursor, 1, &parameter) != 0) return;
  for (const Word& w : words) {
    if (scpi_isParam(w.word, parameter) != 0) {
      u->error = set(u->device, w.code);
      return;
    }
  }
}

// The codes are not row positions: TRAN is the third row but stands for 4, so rows may be
// reordered but their numbers must stay.
constexpr Word kModeWords[] = {{"PN", 0}, {"BB", 1}, {"TRAN", 4}};
constexpr Word kMethodWords[] = {{"SINGle", 0}, {"DUT", 1}, {"CC", 2}};

}  // namespace

void scpi_cmd_confNoiseChannel(scpi_unit_state* u) {
  uintSetting(u, Device_setPhaseNoiseChannels, Device_getPhaseNoiseChannels, true);
}

void scpi_cmd_confNoiseDelay(scpi_unit_state* u) {
  uintSetting(u, Device_setPhaseNoiseDelay, Device_getPhaseNoiseDelay, true);
}

void scpi_cmd_confNoiseDivider(scpi_unit_state* u) {
  uintSetting(u, Device_setPhaseNoiseDivider, Device_getPhaseNoiseDivider, false);
}

void scpi_cmd_confNoiseFilter(scpi_unit_state* u) {
  uintSetting(u, Device_setPhaseNoiseFilter, Device_getPhaseNoiseFilter, false);
}

void scpi_cmd_confNoiseSamples(scpi_unit_state* u) {
  uintSetting(u, Device_setPhaseNoiseSamples, Device_getPhaseNoiseSamples, false);
}

void scpi_cmd_confNoiseGain(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    uint32_t value = 0;
    // Does not use uintSetting because only a negative device result may count as an error here;
    // that helper would report a positive one too. The query also differs, as it prints the gain
    // as a signed number.
    if (uintParameter(u, &value)) u->error = scpi_unit_failureOnly(Device_setLnaGain(u->device, value));
    return;
  }
  const int32_t e = scpi_getParameters0(u->cursor);
  if (e != 0) {
    u->error = e;
    return;
  }
  scpi_unit_reply(u, "%d", static_cast<int>(Device_getLnaGain(u->device)));
  u->error = 0;
}

// The gains the LNA offers, as the device words them.
void scpi_cmd_confNoiseGainList(scpi_unit_state* u) {
  const int32_t e = scpi_getParameters0(u->cursor);
  if (e != 0) {
    u->error = e;
    return;
  }
  char list[128];
  std::memset(list, 0, sizeof list);
  // The device is offered 127 of the 128 bytes and the last one is set to zero afterwards, so the
  // text is terminated even if the device fills all the room it was given.
  u->error = Device_getLnaGainList(u->device, list, sizeof list - 1);
  list[sizeof list - 1] = '\0';
  if (u->error == 0) scpi_unit_reply(u, "%s", list);
}

void scpi_cmd_confNoiseFsample(scpi_unit_state* u) {
  const int32_t e = scpi_getParameters0(u->cursor);
  if (e != 0) {
    u->error = e;
    return;
  }
  scpi_unit_reply(u, "%u", static_cast<unsigned>(Device_getBaseSampleFrequency(u->device)));
  u->error = 0;
}

void scpi_cmd_confNoiseClock(scpi_unit_state* u) {
  // Both directions must be registered before the parameter is read; with only one of them the
  // command stays undefined.
  if (!device_hookRegistered(Device_enableSscClock) || !device_hookRegistered(Device_disableSscClock)) return;
  char* parameter = nullptr;
  int32_t e = _scpi_getParameters(u->cursor, 1, &parameter);
  int on = 0;
  if (e == 0) e = scpi_str2bool(parameter, &on);
  u->error = e;
  // Runs only after a valid boolean and replaces the 0 just stored with the device's full result,
  // positive values included.
  if (e == 0) u->error = on != 0 ? Device_enableSscClock(u->device) : Device_disableSscClock(u->device);
}

void scpi_cmd_confPnMethod(scpi_unit_state* u) {
  enumSet(u, Automeasure_config_setMeasurementMethod, kMethodWords);
}

void scpi_cmd_confMode(scpi_unit_state* u) { enumSet(u, Automeasure_config_setMeasurementMode, kModeWords); }
