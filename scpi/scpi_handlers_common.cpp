// Direct handlers of the IEEE 488.2 common commands and of the roots OUTPut,
// STATus, SYSTem, UNIT, ABORt, INIT and TRIGger (the rows that name them are
// in scpi/scpi_tree.def; the walk only calls a handler for the forms its row
// lists). Each leaves unit->error at -113 when a slot it requires is not
// registered, and sets it to 0 or an error number otherwise.
#include "device/device_fptrs.h"
#include "frame/device_config.h"
#include "frame/device_config_options.h"
#include "frame/tqdebug.h"
#include "scpi/scpi_handler_params.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_node_status_registers.h"
#include "scpi/scpi_panel.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_store_recall.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_handlers.h"
#include "scpi/scpi_tree_notices.h"
#include "scpi/scpi_units.h"
#include "scpi/status_registers.h"

namespace {

// The limit is inclusive: suffix 999 passes settingsRegister, while 1000 is turned away before a
// settings function sees it.
constexpr int32_t kSettingsMax = 999;  // *RCL, *SAV, *SDS suffixes handed on

// Null means the unit has no status block to work on. Callers that need the block return without
// touching u->error, so the preset -113 stands; *CLS treats it as optional.
device_status_registers* statusBlock(const scpi_unit_state* u) {
  return device_hookRegistered(Device_getStatusRegisters) ? Device_getStatusRegisters(u->device) : nullptr;
}

// *ESE / *SRE.
void enableRegister(scpi_unit_state* u, void (*set)(device_status_registers*, uint32_t),
                    uint16_t (*get)(const device_status_registers*)) {
  // The block is looked up before the parameters, so a device without status registers answers
  // -113 even when the parameter is malformed too.
  device_status_registers* block = statusBlock(u);
  if (block == nullptr) return;
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    uint32_t value = 0;
    u->error = scpi_str2uint(parameter, &value);
    // The register is written only after a complete conversion; a malformed number leaves the old
    // mask in place and its conversion error in u->error.
    if (u->error == 0) set(block, value);
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%u", static_cast<unsigned>(get(block)));
  u->error = 0;
}

// *RCL / *SAV / *SDS: the register is the header's suffix, never a parameter.
bool settingsRegister(scpi_unit_state* u) {
  // Returning false here leaves u->error as it was, so a missing suffix or one such as 1000 reads
  // as an undefined header, not as a range error. Callers must return at once on false and may use
  // u->index as 0 to 999 after true.
  if (u->index == SCPI_INDEX_NONE || u->index < 0 || u->index > kSettingsMax) return false;
  return scpi_unit_noParameters(u);
}

// The front panel's view after a reset or recall.
void noticeSettings(DeviceRecord* device) {
  scpi_panel_send(SCPI_NOTICE_rfOutputState, device);
  scpi_panel_send(SCPI_NOTICE_frequencyFixed, device);
  scpi_panel_send(SCPI_NOTICE_powerFixed, device);
  scpi_panel_send(SCPI_NOTICE_roscExtFreq, device);
  scpi_panel_send(SCPI_NOTICE_roscSour, device);
}

// Hands the unit's own error, kind, cursor and answer fields by address to the shared
// register-node function, which works on them directly. Nothing is set after the call, so that
// function alone decides the outcome once a block exists.
void statusRegisterSet(scpi_unit_state* u, bool operation) {
  device_status_registers* block = statusBlock(u);
  if (block == nullptr) return;
  // The header path belongs to the link, so a unit that runs without a link passes null here.
  scpi_stored_path* path = u->link != nullptr ? &u->link->headerPath : nullptr;
  scpi_node_status_registers(&u->error, &u->kind, &u->cursor, u->answer, u->room, &u->length, path,
                             operation ? &block->operation : &block->questionable);
}

}  // namespace

// ---- Common commands ------------------------------------------------------

// *CLS clears the event registers and the error queue; enables stay.
void scpi_cmd_cls(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  // A missing status block or parser is skipped rather than reported: *CLS clears what exists and
  // still succeeds.
  if (device_status_registers* block = statusBlock(u)) statusregister_clearEvents(block);
  if (parser != nullptr) scpi_clearErrorQueue(&parser->errorQueue);
  u->error = 0;
}

void scpi_cmd_ese(scpi_unit_state* u) { enableRegister(u, statusregister_setEse, statusregister_getEse); }

void scpi_cmd_sre(scpi_unit_state* u) { enableRegister(u, statusregister_setSre, statusregister_getSre); }

void scpi_cmd_esr(scpi_unit_state* u) {
  // Without a block the || below stops before the parameter check, so the error stays -113
  // whatever text follows the header.
  device_status_registers* block = statusBlock(u);
  if (block == nullptr || !scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%u", static_cast<unsigned>(statusregister_getEsr(block)));
  u->error = 0;
}

void scpi_cmd_stb(scpi_unit_state* u) {
  device_status_registers* block = statusBlock(u);
  if (block == nullptr || !scpi_unit_noParameters(u)) return;
  // The mask keeps the answer within the eight bits of a status byte, 0 to 255: a register value
  // of 0x144 would be answered as 68.
  scpi_unit_reply(u, "%d", static_cast<int>(statusregister_getStb(block) & 0xFF));
  u->error = 0;
}

void scpi_cmd_idn(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  const char* name = device_hookRegistered(Device_getName) ? Device_getName(u->device) : nullptr;
  // Five strings fill four comma-separated fields: the device name and the bracketed extension
  // share the second, with no comma between them. A missing or null name becomes "undefined", so
  // the query still answers with all its fields.
  scpi_unit_reply(u, "%s,%s%s,%s,%s", "Tolvane AG", name != nullptr ? name : "undefined",
                  device_config_getModelNameExt_bracketed(), device_config_getSN(), device_config_getFWVersion());
  u->error = 0;
}

void scpi_cmd_opc(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  // Neither form waits in this handler. The query form puts its 1 into the answer at once, and the
  // set form only reports success.
  if (u->kind == SCPI_KIND_QUERY) scpi_unit_reply(u, "1");
  u->error = 0;
}

void scpi_cmd_opt(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  // The buffer starts as an empty string because the result of the fill call is not tested: if
  // nothing is written, the converter still gets terminated text.
  char options[64] = "";
  device_config_getOptionsString(options, sizeof options);
  // The converter writes the answer and its length itself, so its result is the command's error
  // and no separate reply follows.
  u->error = scpi_chararray2str(options, u->answer, u->room, &u->length);
}

// Works as a chain of check, reset, recall and panel notices, in which the first non-zero result
// skips the remaining steps and becomes the error. The check must stay ahead of the reset, since
// the current settings are gone once the reset has run.
void scpi_cmd_rcl(scpi_unit_state* u) {
  if (!settingsRegister(u)) return;
  // A file that would be refused leaves the device as it was: no reset.
  int32_t result = scpi_checkDeviceSettings(u->index);
  if (result == 0) result = Device_reset(u->device);
  if (result == 0) result = scpi_recallDeviceSettings(u->link, u->index);
  if (result == 0) noticeSettings(u->device);
  // The panel gets this line whether or not the recall worked; only the notices above depend on
  // success.
  scpi_panel_line("*OPC");
  u->error = result;
}

void scpi_cmd_rst(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  // A running measurement stops before its settings go back to their
  // defaults.
  if (device_hookRegistered(Device_abort)) Device_abort(u->device);
  if (device_hookRegistered(Automeasure_config_reset)) u->error = Automeasure_config_reset(u->device);
  // A failed reset of the automatic measurement ends the command here with its error kept: the
  // device is not reset, and the panel gets neither a refresh nor the *OPC line.
  if (!device_hookRegistered(Device_reset) || u->error != 0) return;
  u->error = Device_reset(u->device);
  // Only a successful reset refreshes the whole panel, but the *OPC line below follows every reset
  // that was tried.
  if (u->error == 0) scpi_panel_everything(u->device);
  scpi_panel_line("*OPC");
}

void scpi_cmd_sav(scpi_unit_state* u) {
  if (!settingsRegister(u)) return;
  // The result of the store is the command's error as it stands. Unlike *RCL, saving sends the
  // panel nothing, and the same holds for *SDS.
  u->error = scpi_storeDeviceSettings(u->link, u->index);
}

void scpi_cmd_sds(scpi_unit_state* u) {
  if (!settingsRegister(u)) return;
  u->error = scpi_deleteDeviceSettings(u->link, u->index);
}

void scpi_cmd_tst(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  // The self-test result is the answer and not the error: a test that returns 5 answers "5" and
  // the command itself succeeds. A device without the slot answers 0.
  const int32_t result = device_hookRegistered(Device_selftest) ? Device_selftest(u->device) : 0;
  scpi_unit_reply(u, "%d", static_cast<int>(result));
  u->error = 0;
}

// Has nothing to wait for here; it only rejects parameters and reports success.
void scpi_cmd_wai(scpi_unit_state* u) {
  if (scpi_unit_noParameters(u)) u->error = 0;
}

// ---- OUTPut ----------------------------------------------------------------------

void scpi_cmd_outputState(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    int on = 0;
    if (!scpi_unit_boolParameter(u, &on)) return;
    // Only a negative device result counts as an error, so a positive return from either call
    // still ends the command with 0.
    u->error = scpi_unit_failureOnly(on != 0 ? Device_enableRf(u->device) : Device_disableRf(u->device));
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%d", static_cast<int>(Device_isRfEnabled(u->device)));
  u->error = 0;
}

// ---- STATus ---------------------------------------------------------------------

void scpi_cmd_statusNoise(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    // Both slots are required before the parameter is read, so a device that can switch in one
    // direction only rejects the set form as a whole with -113.
    if (!device_hookRegistered(Device_enableStatus) || !device_hookRegistered(Device_disableStatus)) return;
    int on = 0;
    if (!scpi_unit_boolParameter(u, &on)) return;
    u->error = scpi_unit_failureOnly(on != 0 ? Device_enableStatus(u->device) : Device_disableStatus(u->device));
    return;
  }
  if (!device_hookRegistered(Device_getStatus) || !scpi_unit_noParameters(u)) return;
  // The status is reduced to a flag: any non-zero value, 4 for example, is answered as "1".
  scpi_unit_reply(u, "%s", Device_getStatus(u->device) != 0 ? "1" : "0");
  u->error = 0;
}

void scpi_cmd_statusOperation(scpi_unit_state* u) { statusRegisterSet(u, true); }

void scpi_cmd_statusQuestionable(scpi_unit_state* u) { statusRegisterSet(u, false); }

// ---- SYSTem ---------------------------------------------------------------------

// Only an address 0 to 30 is stored; device_config_setGPIBaddr checks it.
void scpi_cmd_systGpibAddress(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    char* text = nullptr;
    u->error = scpi_str2chararray(parameter, &text);
    // The setter sees the text only after the conversion has succeeded, so a parameter that is not
    // a proper string leaves the stored address alone.
    if (u->error == 0) u->error = device_config_setGPIBaddr(text);
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  char address[32] = "";
  u->error = device_config_getGPIBaddr(address, sizeof address);
  // A failed read gives no answer text, only its error; the quotes are added here and are not part
  // of the stored address.
  if (u->error == 0) scpi_unit_reply(u, "\"%s\"", address);
}

// The LAN record changes in memory only; RESTart and DEFault apply it.
void scpi_cmd_systLanConfig(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    // AUTO is a second spelling of DHCP and reads back as "DHCP". Any other word, not just STAT,
    // selects the static configuration and is accepted without an error.
    if (scpi_isParam("DHCP", parameter) || scpi_isParam("AUTO", parameter)) {
      device_config_enableDHCP();
    } else {
      device_config_disableDHCP();
    }
    u->error = 0;
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "%s", device_config_isDHCPenabled() ? "DHCP" : "STAT");
  u->error = 0;
}

void scpi_cmd_systLanDefault(scpi_unit_state* u) {
  if (scpi_unit_noParameters(u)) u->error = device_config_setDefaultLanConfig();
}

void scpi_cmd_systLanRestart(scpi_unit_state* u) {
  if (scpi_unit_noParameters(u)) u->error = device_config_setLanConfig();
}

namespace {

// GATEway, IP, SUBNet: a quoted address in, the stored text out in quotes.
void lanAddress(scpi_unit_state* u, int (*set)(const char*), const char* (*get)()) {
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    char* text = nullptr;
    u->error = scpi_str2chararray(parameter, &text);
    if (u->error == 0) u->error = set(text);
    // The setter's result becomes the error unchanged, positive values included, unlike the device
    // calls that go through scpi_unit_failureOnly.
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "\"%s\"", get());
  u->error = 0;
}

}  // namespace

// The three address commands differ only in the setter and getter they pass, so a change to
// parsing or quoting in lanAddress reaches all of them.
void scpi_cmd_systLanGateway(scpi_unit_state* u) { lanAddress(u, device_config_setGW, device_config_getGW); }
void scpi_cmd_systLanIp(scpi_unit_state* u) { lanAddress(u, device_config_setIP, device_config_getIP); }
void scpi_cmd_systLanSubnet(scpi_unit_state* u) { lanAddress(u, device_config_setSubn, device_config_getSubn); }

void scpi_cmd_systLanMac(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  // Starts empty for the same reason as the option text: the fill call's outcome is not looked at
  // before the conversion.
  char mac[32] = "";
  device_config_getMacAddr(mac, sizeof mac);
  u->error = scpi_chararray2str(mac, u->answer, u->room, &u->length);
}

void scpi_cmd_systQueryEcho(scpi_unit_state* u) {
  // Query echo is a property of the link, so a unit without one leaves the header undefined in
  // both forms.
  if (u->link == nullptr) return;
  if (u->kind == SCPI_KIND_SET) {
    int on = 0;
    if (!scpi_unit_boolParameter(u, &on)) return;
    if (on != 0) {
      scpi_link_enableQueryEcho(u->link);
    } else {
      scpi_link_disableQueryEcho(u->link);
    }
    u->error = 0;
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  u->error = scpi_bool2str(scpi_link_isQueryEchoEnabled(u->link), u->answer, u->room, &u->length);
}

// Accepted for compatibility; the socket never echoes.
void scpi_cmd_systSocketEcho(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    int on = 0;
    // The parameter is still parsed, so a malformed boolean is reported, but a valid value is
    // dropped and the query keeps answering 0.
    if (scpi_unit_boolParameter(u, &on)) u->error = 0;
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  scpi_unit_reply(u, "0");
  u->error = 0;
}

void scpi_cmd_systErrorAll(scpi_unit_state* u) {
  // The queue belongs to the parser and is the same one that *CLS clears, so errors are not kept
  // separately for each link. Without a parser the command stays at -113.
  if (parser == nullptr || !scpi_unit_noParameters(u)) return;
  u->error = scpi_getAndClearWholeErrorQueue(&parser->errorQueue, u->answer, u->room, &u->length);
}

void scpi_cmd_systErrorNext(scpi_unit_state* u) {
  if (parser == nullptr || !scpi_unit_noParameters(u)) return;
  // Takes entries off the queue that SYST:ERR:ALL reads and clears as a whole, so the two queries
  // compete for the same errors.
  u->error = scpi_popErrorQueue(&parser->errorQueue, nullptr, u->answer, u->room, &u->length);
}

void scpi_cmd_systLock(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  // The lock is only passed on to the panel. No lock state is kept here, and the command succeeds
  // whatever the panel makes of the line; the release below works the same way.
  scpi_panel_line("SYST:LOCK");
  u->error = 0;
}

void scpi_cmd_systLockRelease(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  scpi_panel_line("SYST:LOCK:REL");
  u->error = 0;
}

// "" clears the model-name extension; a failed write of it is reported.
void scpi_cmd_systName(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (!scpi_unit_oneParameter(u, &parameter)) return;
    // An exact match on two quotes and the terminator, tested before the string conversion. The &&
    // order matters: each character is read only when the one before it was a quote, so a shorter
    // parameter is not read past its end.
    if (parameter[0] == '"' && parameter[1] == '"' && parameter[2] == '\0') {
      u->error = scpi_unit_failureOnly(device_config_setModelNameExt(""));
      return;
    }
    char* text = nullptr;
    u->error = scpi_str2chararray(parameter, &text);
    if (u->error == 0) u->error = scpi_unit_failureOnly(device_config_setModelNameExt(text));
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  // Answers the plain extension in quotes, whereas *IDN? uses the bracketed form of it.
  scpi_unit_reply(u, "\"%s\"", device_config_getModelNameExt());
  u->error = 0;
}

void scpi_cmd_systPreset(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_reset) || !scpi_unit_noParameters(u)) return;
  u->error = Device_reset(u->device);
  // A preset that came from the panel gets no notices in return; one from elsewhere does, provided
  // the reset worked. Unlike *RST, this command neither aborts a measurement nor resets the
  // automatic measurement.
  if (u->error == 0 && scpi_unit_fromPanel(u) == 0) noticeSettings(u->device);
  scpi_panel_line("*OPC");
}

void scpi_cmd_systVersion(scpi_unit_state* u) {
  if (!scpi_unit_noParameters(u)) return;
  // This is the SCPI version in the standard's year.revision form, not the firmware version, which
  // *IDN? reports.
  scpi_unit_reply(u, "1999.0");
  u->error = 0;
}

// ---- UNIT, ABORt, INIT ----------------------------------------------------------

void scpi_cmd_unitPower(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (scpi_unit_oneParameter(u, &parameter)) u->error = scpi_unit_setPowerUnit(parameter);
    return;
  }
  if (!scpi_unit_noParameters(u)) return;
  char name[8] = "";
  // The call is not told the buffer's size, so a unit name may have at most seven characters plus
  // its terminator; enlarge the buffer before adding a longer one.
  scpi_unit_getPowerUnit(name, nullptr);
  scpi_unit_reply(u, "%s", name);
  u->error = 0;
}

void scpi_cmd_abort(scpi_unit_state* u) {
  // The check's own result becomes the error, so a device with neither abort slot still reports
  // success. When both slots exist, a non-zero result from the first keeps the local abort from
  // running.
  u->error = scpi_getParameters0(u->cursor);
  if (u->error == 0 && device_hookRegistered(Device_abort)) u->error = Device_abort(u->device);
  if (u->error == 0 && device_hookRegistered(Device_abort_local)) u->error = Device_abort_local(u->device);
}

void scpi_cmd_initImmediate(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_initImmediate) || !scpi_unit_noParameters(u)) return;
  u->error = Device_initImmediate(u->device);
}

// ---- TRIGger --------------------------------------------------------------------

// The panel's trigger key only.
void scpi_cmd_triggerKey(scpi_unit_state* u) {
  // A trigger key from any other source leaves at -113, so to a remote client the header looks
  // undefined.
  if (scpi_unit_fromPanel(u) == 0 || !scpi_unit_noParameters(u)) return;
  u->error = Device_triggerKey(u->device);
}

void scpi_cmd_triggerImmediate(scpi_unit_state* u) {
  if (!device_hookRegistered(Device_triggerImmediate) || !scpi_unit_noParameters(u)) return;
  u->error = Device_triggerImmediate(u->device);
}

// Not implemented in any instrument of the line: stays undefined.
void scpi_cmd_triggerMode(scpi_unit_state* /*u*/) { printd("got <TRIG[:SEQ]:MODE>\n"); }
