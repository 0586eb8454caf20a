/*
 * Forwards front-panel notices to the registered sink: table notices by index and family, lines,
 * texts and full-state requests directly. The senders share one atomic sink pointer.
 */
#include "scpi/scpi_panel.h"

#include <atomic>

namespace {
std::atomic<const scpi_panel_sink*> panelSink{nullptr};
}

void scpi_panel_setSink(const scpi_panel_sink* sink) { panelSink.store(sink); }

int32_t scpi_panel_send(uint16_t index, DeviceRecord* device) {
  // Comes before the sink test, so a row without a notice answers 0 even with no sink.
  if (index == 0) return 0;
  const scpi_panel_sink* s = panelSink.load();
  if (s == nullptr || index >= scpi_tree_panelNoticeCount) return -1;
  const scpi_panel_notice& n = scpi_tree_panelNotices[index];
  switch (n.family) {
    // The slot is read inside its own case because the other families' getters are unset.
    case SCPI_PANEL_FREQ: return s->freq(n.header, *n.freq, device);
    case SCPI_PANEL_POW: return s->pow(n.header, *n.pow, device);
    case SCPI_PANEL_TIME: return s->time(n.header, *n.time, device);
    case SCPI_PANEL_DOUBLE: return s->real(n.header, *n.real, device);
    case SCPI_PANEL_UINT32: return s->count(n.header, *n.count, device);
    case SCPI_PANEL_STATE: return s->state(n.header, *n.state, device);
    case SCPI_PANEL_ENUM:
      // The sink tests each is-slot; its answers are dropped, so the result is 0 regardless.
      for (uint16_t i = 0; i < n.memberCount; ++i) {
        const scpi_panel_member& m = scpi_tree_panelMembers[n.firstMember + i];
        s->member(m.line, *m.is, device);
      }
      return 0;
    case SCPI_PANEL_NAMED: return s->named(index, device);
  }
  return -1;
}

int32_t scpi_panel_line(const char* text) {
  // One load serves both test and call; a second could return null.
  const scpi_panel_sink* s = panelSink.load();
  return s ? s->line(text) : -1;
}

int32_t scpi_panel_text(char* text) {
  const scpi_panel_sink* s = panelSink.load();
  return s ? s->text(text) : -1;
}

int32_t scpi_panel_everything(DeviceRecord* device) {
  const scpi_panel_sink* s = panelSink.load();
  return s ? s->everything(device) : -1;
}
