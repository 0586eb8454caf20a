// Direct handlers of the [SOURce<n>] root (rows in scpi/scpi_tree.def).
#include "device/device_fptrs.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_parameterListParser.h"
#include "scpi/scpi_parser.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree_handlers.h"

namespace {

// LIST:DELay, DWELl, FREQuency and POWer stream their values (and their
// answer) through the link's list hook and report their own errors; the
// unit itself succeeds, and a chunk may use the answer area's spare.
void listStream(scpi_unit_state* u, scpi_parser_function command, scpi_parser_function query) {
  scpi_parser_function handler = u->kind == SCPI_KIND_SET ? command : query;
  u->length = handler(u->link, u->cursor, u->answer, u->room, u->partial, u->ignoreErrors);
  u->replySpare = SCPI_LINK_ANSWER_SPARE;
  u->error = 0;
}

}  // namespace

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

void scpi_cmd_powerAlcState(scpi_unit_state* u) {
  if (u->kind == SCPI_KIND_SET) {
    if (!device_hookRegistered(Device_enableAlc) || !device_hookRegistered(Device_disableAlc)) return;
    char* parameter = nullptr;
    u->error = _scpi_getParameters(u->cursor, 1, &parameter);
    if (u->error != 0) return;
    int on = 0;
    u->error = scpi_str2bool(parameter, &on);
    if (u->error != 0) return;
    u->error = on != 0 ? Device_enableAlc(u->device) : Device_disableAlc(u->device);
    return;
  }
  if (!device_hookRegistered(Device_isAlcEnabled)) return;
  u->error = scpi_getParameters0(u->cursor);
  if (u->error != 0) return;
  scpi_unit_reply(u, "%d", static_cast<int>(Device_isAlcEnabled(u->device)));
}
