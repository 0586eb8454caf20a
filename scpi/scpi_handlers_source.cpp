// Direct handlers of the [SOURce<n>] root (rows in scpi/scpi_tree_source.def).
//
// Each leaves unit->error at -113 when a slot it requires is not registered,
// and sets it to 0 or an error number otherwise. Calls marked "untested" in
// the command tables run the slot's default when nothing is registered (the
// command then succeeds without effect). Where an operation's answer is not
// the command's, its failure (a negative answer) still is: a setting that did
// not take must not report success.
#include <cctype>
#include <cstring>

#include "device/device_fptrs.h"
#include "scpi/scpi_handler_params.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_node.h"
#include "scpi/scpi_parameterListParser.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_handlers.h"

namespace {

// True when the parameter text is exactly one word (blanks around it, no
// comma, nothing else) that is `keyword`'s short or long form. Leaves the
// text as it is, so that another handler can still split it.
bool soleWord(const scpi_unit_state* u, const char* keyword) {
  if (u->cursor == nullptr || scpi_analyse_cbufFull != 0) return false;
  const char* p = u->cursor;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* end = p;
  while (*end != '\0' && *end != ',' && !std::isspace(static_cast<unsigned char>(*end))) ++end;
  const char* rest = end;
  while (*rest != '\0' && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
  if (*rest != '\0' || end == p) return false;
  char word[24] = {};
  const size_t n = static_cast<size_t>(end - p);
  if (n >= sizeof word) return false;
  std::memcpy(word, p, n);
  return scpi_isParam(keyword, word) != 0;
}

// A query with nothing but blanks behind the header (the text is left alone).
bool bareQuery(const scpi_unit_state* u) { return u->kind == SCPI_KIND_QUERY && scpi_isEmptyCommand(u->cursor) != 0; }

using CountGet = DeviceHook<uint32_t(DeviceRecord*)>;
using CountSet = DeviceHook<int32_t(DeviceRecord*, uint32_t)>;

// Counts with "infinite": a set of INFinite alone calls the setter with 0; a
// bare query whose getter answers 0 answers "INF". Everything else is the
// unsigned typed node. A query with a parameter (MIN, MAX) asks the limit, so
// it never takes the "INF" path.
void count(scpi_unit_state* u, CountGet get, CountGet min, CountGet max, CountSet set) {
  if (u->kind == SCPI_KIND_SET && device_hookRegistered(set) && soleWord(u, "INFinite")) {
    u->error = set(u->device, 0);
    return;
  }
  if (bareQuery(u) && device_hookRegistered(get) && get(u->device) == 0) {
    scpi_unit_reply(u, "INF");
    u->error = 0;
    return;
  }
  scpi_node_uint32(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device, get, min, max, set);
}

// LIST:DELay, DWELl, FREQuency and POWer stream their values (and their
// answer) through the link's list hook and report their own errors; the
// unit itself succeeds, and a chunk may use the answer area's spare.
void listStream(scpi_unit_state* u, scpi_parser_function command, scpi_parser_function query) {
  scpi_parser_function handler = u->kind == SCPI_KIND_SET ? command : query;
  u->length = handler(u->link, u->cursor, u->answer, u->room, u->partial, u->ignoreErrors);
  u->replySpare = SCPI_LINK_ANSWER_SPARE;
  u->error = 0;
}

// Empties the reply after a formatter ran out of room.
void queryError(scpi_unit_state* u) {
  u->length = 0;
  if (u->room > 0) u->answer[0] = '\0';
  u->error = SCPI_ERROR_QUERY;
}

}  // namespace

// ---- AM --------------------------------------------------------------------

void scpi_cmd_amDepth(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    double depth = 0.0;
    u->error = scpi_str2ratio(parameter, &depth);
    if (u->error == 0) u->error = Device_setAmDepth(u->device, depth);
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%f", Device_getAmDepth(u->device));
  u->error = 0;
}

// HIGH passes the high-pass (0), LOW the low frequencies too (1).
void scpi_cmd_amHighpass(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    int32_t value = -1;
    if (scpi_isParam("HIGH", parameter) != 0) value = 0;
    if (scpi_isParam("LOW", parameter) != 0) value = 1;
    u->error = value < 0 ? SCPI_ERROR_UNDEFINED_HEADER : Device_setAmHighpass(u->device, value);
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%s", Device_getAmHighpass(u->device) != 0 ? "LOW" : "HIGH");
  u->error = 0;
}

void scpi_cmd_amInternalFrequency(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    if (!device_hookRegistered(Device_setAmInternalFrequency)) return;
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    tq_freq frequency{};
    u->error = scpi_str2tq_freq(parameter, &frequency);
    if (u->error == 0) u->error = Device_setAmInternalFrequency(u->device, &frequency);
    return;
  }
  if (!device_hookRegistered(Device_getAmInternalFrequency) || !scpi_unit_noParameters(u)) return;
  // A null frequency is a query error, never read.
  u->error = scpi_tq_freq2str(Device_getAmInternalFrequency(u->device), u->answer, u->room, &u->length);
}

void scpi_cmd_amSensitivity(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    float sensitivity = 0.0f;
    u->error = scpi_str2float(parameter, &sensitivity);
    if (u->error == 0) u->error = Device_setAmSensitivity(u->device, static_cast<double>(sensitivity));
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%f", Device_getAmSensitivity(u->device));
  u->error = 0;
}

// ---- Counts ----------------------------------------------------------------

void scpi_cmd_chirpCount(scpi_unit_state* u) {
  count(u, Device_getChirpCount, Device_getChirpCountMin, Device_getChirpCountMax, Device_setChirpCount);
}

void scpi_cmd_listCount(scpi_unit_state* u) {
  count(u, Device_getListCount, Device_getListSweepCountMin, Device_getListSweepCountMax, Device_setListCount);
}

void scpi_cmd_sweepCount(scpi_unit_state* u) {
  count(u, Device_getSweepCount, Device_getListSweepCountMin, Device_getListSweepCountMax, Device_setSweepCount);
}

// ---- CORRection:FLATness -----------------------------------------------------

// Set: a frequency and a power (the link's power flags). Query: the point of
// one index as "<frequency>,<power>".
void scpi_cmd_flatnessPair(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    if (!device_hookRegistered(Device_addFlatnessPoint)) return;
    char* frequencyText = nullptr;
    char* powerText = nullptr;
    u->error = _scpi_getParameters(u->cursor, 2, &frequencyText, &powerText);
    if (u->error != 0) return;
    tq_freq frequency{};
    tq_pow power = 0.0f;
    u->error = scpi_str2tq_freq(frequencyText, &frequency);
    if (u->error == 0) u->error = scpi_str2tq_pow(powerText, &power, u->powFlags);
    if (u->error == 0) u->error = Device_addFlatnessPoint(u->device, &frequency, &power);
    return;
  }
  if (!device_hookRegistered(Device_getFlatnessPoint)) return;
  char* indexText = nullptr;
  if (!scpi_unit_oneParameter(u, &indexText)) return;
  uint32_t index = 0;
  u->error = scpi_str2uint(indexText, &index);
  if (u->error != 0) return;
  tq_freq frequency{};
  tq_pow power = 0.0f;
  u->error = Device_getFlatnessPoint(u->device, index, &frequency, &power);
  if (u->error < 0) return;
  u->error = 0;
  int32_t length = 0;
  if (scpi_tq_freq2str(&frequency, u->answer, u->room, &length) != 0 || length + 2 > u->room) {
    queryError(u);
    return;
  }
  u->answer[length++] = ',';
  u->answer[length] = '\0';
  int32_t powerLength = 0;
  if (scpi_tq_pow2str(&power, u->answer + length, u->room - length, &powerLength) != 0) {
    queryError(u);
    return;
  }
  u->length = length + powerLength;
}

void scpi_cmd_flatnessPreset(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_flatnessPreset) || !scpi_unit_noParameters(u)) return;
  u->error = Device_flatnessPreset(u->device);
}

// ---- FREQuency ---------------------------------------------------------------

void scpi_cmd_frequencyMeasure(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  u->error = Device_measureFrequency(u->device);
}

// ---- LFOutput ----------------------------------------------------------------

void scpi_cmd_lfoState(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    if (!device_hookRegistered(Device_enableFuncout) || !device_hookRegistered(Device_disableFuncout)) return;
    int on = 0;
    if (!scpi_unit_boolParameter(u, &on)) return;
    u->error = scpi_unit_failureOnly(on != 0 ? Device_enableFuncout(u->device) : Device_disableFuncout(u->device));
    return;
  }
  if (!device_hookRegistered(Device_isFuncoutEnabled) || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%d", static_cast<int>(Device_isFuncoutEnabled(u->device)));
  u->error = 0;
}

// ---- LIST ----------------------------------------------------------------------

void scpi_cmd_listDelay(scpi_unit_state* u) {
  listStream(u, paramListParser_ListDelCmd, paramListParser_ListDelQuery);
}

void scpi_cmd_listDwell(scpi_unit_state* u) {
  listStream(u, paramListParser_ListDwelCmd, paramListParser_ListDwelQuery);
}

void scpi_cmd_listFrequency(scpi_unit_state* u) {
  listStream(u, paramListParser_ListFreqCmd, paramListParser_ListFreqQuery);
}

void scpi_cmd_listPower(scpi_unit_state* u) {
  listStream(u, paramListParser_ListPowCmd, paramListParser_ListPowQuery);
}

// A point number, or UP / DOWN to step through the list.
void scpi_cmd_listManual(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    if (soleWord(u, "UP")) {
      u->error = scpi_setEnumElement(Device_setListManualUp);
      return;
    }
    if (soleWord(u, "DOWN")) {
      u->error = scpi_setEnumElement(Device_setListManualDown);
      return;
    }
  }
  scpi_node_uint32(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device,
                   Device_getListManualPoint, Device_getListManualPointMin, Device_getListManualPointMax,
                   Device_setListManualPoint);
}

// LIST:PROGress? and SWEep:PROGress?
void scpi_cmd_sweepListProgress(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_getSweepListProgress) || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%lf", Device_getSweepListProgress(u->device));
  u->error = 0;
}

// ---- POWer ---------------------------------------------------------------------

void scpi_cmd_powerAlcState(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    if (!device_hookRegistered(Device_enableAlc) || !device_hookRegistered(Device_disableAlc)) return;
    int on = 0;
    if (!scpi_unit_boolParameter(u, &on)) return;
    u->error = on != 0 ? Device_enableAlc(u->device) : Device_disableAlc(u->device);
    return;
  }
  if (!device_hookRegistered(Device_isAlcEnabled) || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%d", static_cast<int>(Device_isAlcEnabled(u->device)));
  u->error = 0;
}

// Unlike the enumerations, an unknown word, a missing parameter or an
// unregistered slot is an illegal value here (-224).
void scpi_cmd_powerAlcBandwidth(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    u->error = SCPI_ERROR_ILLEGAL_PARAMETER_VALUE;
    char* parameter = nullptr;
    const int32_t split = _scpi_getParameters(u->cursor, 1, &parameter);
    if (split != 0 && split != SCPI_ERROR_MISSING_PARAMETER) {
      u->error = split;
      return;
    }
    if (split != 0) return;
    if (scpi_isParam("HIGH", parameter) != 0 && device_hookRegistered(Device_setAlcBandwidthHigh)) {
      u->error = Device_setAlcBandwidthHigh(u->device);
    } else if (scpi_isParam("LOW", parameter) != 0 && device_hookRegistered(Device_setAlcBandwidthLow)) {
      u->error = Device_setAlcBandwidthLow(u->device);
    }
    return;
  }
  if (!device_hookRegistered(Device_isAlcBandwidthLow) || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%s", Device_isAlcBandwidthLow(u->device) != 0 ? "LOW" : "HIGH");
  u->error = 0;
}

// The attenuations the device offers, joined by ','.
void scpi_cmd_powerAttenuationList(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_getAvailableAttenuations) || !scpi_unit_noParameters(u)) return;
  uint32_t count = 0;
  const tq_pow* values = Device_getAvailableAttenuations(u->device, &count);
  u->error = 0;
  u->length = 0;
  if (u->room > 0) u->answer[0] = '\0';
  if (values == nullptr && count != 0) {
    queryError(u);  // values claimed but none to read
    return;
  }
  if (count == 0) {
    // An empty list still answers (an empty line), so a client is not left waiting.
    if (u->room > 0) u->length = 1;
    return;
  }
  int32_t length = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (length + 2 > u->room) {
        queryError(u);
        return;
      }
      u->answer[length++] = ',';
      u->answer[length] = '\0';
    }
    int32_t written = 0;
    if (scpi_tq_pow2str(&values[i], u->answer + length, u->room - length, &written) != 0) {
      queryError(u);
      return;
    }
    length += written;
  }
  u->length = length;
}

// ---- PULM ----------------------------------------------------------------------

// The bit pattern goes to the device as the parameter's text.
void scpi_cmd_pulmBitstream(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_setPulmBitstream)) return;
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return;
  u->error = Device_setPulmBitstream(u->device, parameter);
}

void scpi_cmd_pulmIntline(scpi_unit_state* u) {
  int on = 0;
  if (!scpi_unit_boolParameter(u, &on)) return;
  u->error = Device_setPulmIntline(u->device, on != 0 ? 1 : 0);
}

// ---- ROSCillator -----------------------------------------------------------------

// The query forms LOWer and HIGHer answer the neighbouring reference
// frequencies; everything else is the typed frequency node.
void scpi_cmd_roscExternalFrequency(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_QUERY) {
    DeviceHook<const tq_freq*(DeviceRecord*)> neighbour = nullptr;
    if (soleWord(u, "LOWer")) neighbour = Device_getReferenceFrequencyLower;
    if (soleWord(u, "HIGHer")) neighbour = Device_getReferenceFrequencyHigher;
    if (device_hookRegistered(neighbour)) {
      // A null frequency is a query error, never read.
      u->error = scpi_tq_freq2str(neighbour(u->device), u->answer, u->room, &u->length);
      return;
    }
  }
  scpi_node_freq(&u->error, u->kind, u->cursor, u->answer, u->room, &u->length, u->device,
                 Device_getReferenceFrequency, Device_getReferenceFrequencyMin, Device_getReferenceFrequencyMax,
                 Device_setReferenceFrequency);
}

void scpi_cmd_roscInternalState(scpi_unit_state* u) {
  int on = 0;
  if (!scpi_unit_boolParameter(u, &on)) return;
  u->error = scpi_unit_failureOnly(on != 0 ? Device_enableOCXO(u->device) : Device_disableOCXO(u->device));
}

void scpi_cmd_roscLocked(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_isReferencePhaselocked) || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%d", static_cast<int>(Device_isReferencePhaselocked(u->device)));
  u->error = 0;
}

// ---- SWEep -----------------------------------------------------------------------

void scpi_cmd_sweepPoints(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    if (!device_hookRegistered(Device_setSweepPoints)) return;
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    uint32_t points = 0;
    u->error = scpi_str2uint(parameter, &points);
    if (u->error == 0) u->error = Device_setSweepPoints(u->device, points);
    return;
  }
  if (!device_hookRegistered(Device_getSweepPoints) || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%u", static_cast<unsigned>(Device_getSweepPoints(u->device)));
  u->error = 0;
}

// ---- TUNE --------------------------------------------------------------------------

// The DUT's tune voltage in volts.
void scpi_cmd_tuneVoltage(scpi_unit_state* u) {
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return;
  float volts = 0.0f;
  u->error = scpi_str2float(parameter, &volts);
  if (u->error == 0) u->error = scpi_unit_failureOnly(Device_setTuneOutputVoltage(u->device, volts));
}

// Charge-pump polarity: NORMal 0, INVerted 1.
void scpi_cmd_tunePolarity(scpi_unit_state* u) {
  char* parameter = nullptr;
  if (!scpi_unit_oneParameter(u, &parameter)) return;
  uint32_t inverted = 0;
  if (scpi_isParam("INVerted", parameter) != 0) {
    inverted = 1;
  } else if (scpi_isParam("NORMal", parameter) == 0) {
    u->error = SCPI_ERROR_UNDEFINED_HEADER;
    return;
  }
  u->error = scpi_unit_failureOnly(Device_setCPPolarity(u->device, inverted));
}
