// Front-panel notices from the command side. After a set that succeeded
// (not from the panel's own link) the tree sends the row's notice; *RST,
// *RCL, SYSTem:LOCK and the diagnostic lines send theirs through here too.
//
// What a notice says lives in the command tree's description
// (scpi/scpi_tree_panel.def, "notice" lines): a value notice is
// "<header> <value of its getter>", an enumeration notice is the line of
// every member whose is-slot answers non-zero, a named notice is composed by
// the panel itself. The generated table (scpi_tree_panelNotices) holds them;
// the panel link registers the sink that composes and sends the lines
// (links/tqhcupdate.h, Tqhcupdate_init). Without a sink nothing is sent and
// every call answers -1.
#pragma once

#include <cstdint>

#include "scpi/scpi_node.h"

struct DeviceRecord;

enum scpi_panel_family : uint8_t {
  SCPI_PANEL_FREQ,
  SCPI_PANEL_POW,
  SCPI_PANEL_TIME,
  SCPI_PANEL_DOUBLE,
  SCPI_PANEL_UINT32,
  SCPI_PANEL_STATE,
  SCPI_PANEL_ENUM,
  SCPI_PANEL_NAMED,
};

// One notice of the description. Exactly the getter of its family is set
// (none for enumeration and named notices).
struct scpi_panel_notice {
  const char* name;
  scpi_panel_family family;
  const char* header;
  const scpi_hook_get_freq* freq;
  const scpi_hook_get_pow* pow;
  const scpi_hook_get_time* time;
  const scpi_hook_get_double* real;
  const scpi_hook_get_uint32* count;
  const scpi_hook_int32* state;
  uint16_t firstMember;  // enumeration: in scpi_tree_panelMembers
  uint16_t memberCount;
};
// One member of an enumeration notice: its whole line and its is-slot.
struct scpi_panel_member {
  const char* line;
  const scpi_hook_int32* is;
};

// Generated; index 0 is "no notice" (a row without panel=). SCPI_NOTICE_<name>
// (scpi/scpi_tree_notices.h) names the indices.
extern const scpi_panel_notice scpi_tree_panelNotices[];
extern const uint16_t scpi_tree_panelNoticeCount;
extern const scpi_panel_member scpi_tree_panelMembers[];

// The panel's side. Each answers 0 when sent (or nothing needed sending) and
// -1 when it could not; the family senders get the header and the slot.
struct scpi_panel_sink {
  int32_t (*freq)(const char* header, scpi_hook_get_freq slot, DeviceRecord* device);
  int32_t (*pow)(const char* header, scpi_hook_get_pow slot, DeviceRecord* device);
  int32_t (*time)(const char* header, scpi_hook_get_time slot, DeviceRecord* device);
  int32_t (*real)(const char* header, scpi_hook_get_double slot, DeviceRecord* device);
  int32_t (*count)(const char* header, scpi_hook_get_uint32 slot, DeviceRecord* device);
  int32_t (*state)(const char* header, scpi_hook_int32 slot, DeviceRecord* device);
  // The line when the is-slot answers non-zero.
  int32_t (*member)(const char* line, scpi_hook_int32 slot, DeviceRecord* device);
  // A named notice (index into scpi_tree_panelNotices).
  int32_t (*named)(uint16_t notice, DeviceRecord* device);
  // A fixed line ("*OPC", "SYST:LOCK"), with a line feed added.
  int32_t (*line)(const char* text);
  // A caller's text as a line of its own; the caller leaves room for a line
  // feed and a terminator behind it.
  int32_t (*text)(char* text);
  // The whole state at once.
  int32_t (*everything)(DeviceRecord* device);
};

// The sink (the record must outlive its use); null removes it.
void scpi_panel_setSink(const scpi_panel_sink* sink);

// Sends notice `index` of the table; 0 sends nothing and answers 0.
int32_t scpi_panel_send(uint16_t index, DeviceRecord* device);
int32_t scpi_panel_line(const char* text);
int32_t scpi_panel_text(char* text);
int32_t scpi_panel_everything(DeviceRecord* device);
