#include "scpi/scpi_parser.h"

#include <cstdarg>
#include <cstdio>

#include "frame/tqdebug.h"
#include "frame/tqstop.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_exec_blockdata.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_node.h"
#include "scpi/scpi_panel.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_tree.h"

scpi_parser_context* parser = nullptr;

namespace {

// The slot a row names, read now (slots are filled by Device_init); no slot
// is passed as empty, which every typed node treats as unregistered.
template <class F>
DeviceHook<F> load(const DeviceHook<F>* slot) {
  return slot != nullptr ? *slot : nullptr;
}

DeviceRecord* currentDevice() { return parser != nullptr ? parser->device : nullptr; }

bool takesKind(const scpi_tree_node& node, int32_t kind) {
  if (node.pattern == SCPI_PATTERN_NONE) return false;
  switch (kind) {
    case SCPI_KIND_SET: return (node.forms & SCPI_TREE_FORM_SET) != 0;
    case SCPI_KIND_QUERY: return (node.forms & SCPI_TREE_FORM_QUERY) != 0;
    case SCPI_KIND_SUBNODE:
    case SCPI_KIND_OPTIONAL_SUBNODE: return (node.forms & SCPI_TREE_FORM_REST) != 0;
    default: return false;
  }
}

bool completeKind(int32_t kind) { return kind == SCPI_KIND_SET || kind == SCPI_KIND_QUERY; }

// One walk over the tree for one unit.
struct Walk {
  scpi_unit_state* unit;
  scpi_stored_path* path;
  int32_t found;  // node whose handler runs, or -1
  bool stopped;   // a device call ended the walk with its error
  bool linear;    // every child tested in turn, no keyword index (the reference)
};

void arrive(Walk& w, uint16_t index);
bool below(Walk& w, uint16_t index);

uint32_t* branchState(scpi_unit_state* unit, const scpi_tree_node& node) {
  return node.branch == SCPI_TREE_BRANCH_SOURCE ? &unit->sourceBranch : &unit->sequenceBranch;
}

// The keyword (or its alternative) of a plain, suffix or optional node at the
// stored path or the cursor; *kind gets the match's kind.
bool matchKeyword(Walk& w, const scpi_tree_node& node, int32_t* kind) {
  scpi_unit_state* u = w.unit;
  if (node.kind == SCPI_TREE_SUFFIX) {
    int32_t index = SCPI_INDEX_NONE;
    if (scpi_checkNodeWithIndex(node.keyword, &u->cursor, kind, &index, w.path) == 0) return false;
    u->index = index;
    return true;
  }
  if (scpi_checkNode(node.keyword, &u->cursor, kind, w.path) != 0) return true;
  return node.alternative != nullptr && scpi_checkNode(node.alternative, &u->cursor, kind, w.path) != 0;
}

// Whether `pattern` can match the word a keyword test reads next (the stored
// path's while it replays, the cursor's otherwise; common commands always
// read the cursor): its first byte must be the word's, ignoring case. Spares
// most siblings the full test.
bool firstByteFits(const Walk& w, const char* pattern) {
  if (pattern == nullptr) return false;
  const char* at = w.unit->cursor;
  const scpi_stored_path* p = w.path;
  if (p != nullptr && pattern[0] != '*' && p->position >= 0 && p->position < SCPI_STORED_PATH_SIZE &&
      p->text[p->position] != '\0')
    at = p->text + p->position;
  if (at == nullptr) return false;
  while (static_cast<unsigned char>(*at) >= 0x01 && static_cast<unsigned char>(*at) <= 0x20 && *at != '\n') ++at;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  return *at != '\0' && upper(*at) == upper(pattern[0]);
}

bool mayMatch(const Walk& w, const scpi_tree_node& node) {
  return firstByteFits(w, node.keyword) || firstByteFits(w, node.alternative);
}

// The SOURce suffix goes to the device once the branch is known to be used
// (the analyser registers nothing there). A nonzero answer ends the walk with
// it.
bool branchIndex(Walk& w, const scpi_tree_node& node, int32_t index) {
  scpi_unit_state* u = w.unit;
  if (node.branch != SCPI_TREE_BRANCH_SOURCE || !device_hookRegistered(Device_setSourceIndex)) return true;
  const int32_t result = Device_setSourceIndex(u->device, index);
  if (result == 0) return true;
  u->error = result;
  w.stopped = true;
  return false;
}

// Node `index` ends the header here (kind set or query) or the header goes on
// behind it (':' followed).
void arrive(Walk& w, uint16_t index) {
  const scpi_tree_node& node = scpi_tree_nodes[index];
  scpi_unit_state* u = w.unit;
  if (takesKind(node, u->kind)) {
    w.found = index;
    return;
  }
  if (!completeKind(u->kind)) {
    below(w, index);
    return;
  }
  // No handler for this form here: only implied optional children can take
  // it; a plain child is never matched against the parameters.
  for (uint16_t i = 0; i < node.childCount && w.found < 0 && !w.stopped; ++i) {
    const uint16_t c = static_cast<uint16_t>(node.firstChild + i);
    const scpi_tree_node& child = scpi_tree_nodes[c];
    if (child.kind == SCPI_TREE_OPTIONAL) {
      arrive(w, c);
    } else if (child.kind == SCPI_TREE_BRANCH) {
      uint32_t* state = branchState(u, child);
      if ((*state & SCPI_BRANCH_MANDATORY) != 0) continue;
      int32_t kind = u->kind;
      int32_t suffix = SCPI_INDEX_NONE;
      if (scpi_checkOptionalBranchNode(child.keyword, &u->cursor, &kind, w.path, state, &suffix) == 0) continue;
      u->index = suffix;
      if (!branchIndex(w, child, suffix)) return;
      arrive(w, c);
    }
  }
}

// What is known of a child's keyword before its test.
enum class Word {
  Unknown,   // tested in full (the linear walk)
  Named,     // the keyword index named it: only the full test remains
  NoMatch,   // the index rules it out: an optional node is only tried as implied
};

// Tests child `c` of the node the walk stands on. Answers whether the walk
// ends here: the child was taken, or a device call stopped the walk.
bool tryChild(Walk& w, uint16_t c, Word word) {
  const bool keyword = word != Word::NoMatch;
  const scpi_tree_node& child = scpi_tree_nodes[c];
  scpi_unit_state* u = w.unit;
  switch (child.kind) {
    case SCPI_TREE_PLAIN:
    case SCPI_TREE_SUFFIX: {
      int32_t kind = SCPI_KIND_NONE;
      if (!keyword || (word == Word::Unknown && !mayMatch(w, child)) || !matchKeyword(w, child, &kind)) break;
      u->kind = kind;
      arrive(w, c);
      return true;
    }
    case SCPI_TREE_OPTIONAL: {
      int32_t kind = SCPI_KIND_NONE;
      if (keyword && (word == Word::Named || mayMatch(w, child)) && matchKeyword(w, child, &kind)) {
        u->kind = kind == SCPI_KIND_SUBNODE ? SCPI_KIND_OPTIONAL_SUBNODE : kind;
        arrive(w, c);
        return true;
      }
      // Implied: its children are tried on the same word, then its siblings.
      if (below(w, c)) return true;
      break;
    }
    case SCPI_TREE_BRANCH: {
      uint32_t* state = branchState(u, child);
      int32_t kind = u->kind;
      int32_t suffix = SCPI_INDEX_NONE;
      if (scpi_checkOptionalBranchNode(child.keyword, &u->cursor, &kind, w.path, state, &suffix) == 0) break;
      const bool written = (*state & (SCPI_BRANCH_NAMED | SCPI_BRANCH_MANDATORY)) != 0;
      u->index = suffix;
      if (written) {
        if (!branchIndex(w, child, suffix)) return true;
        u->kind = kind;
        arrive(w, c);
        return true;
      }
      // Left out: its children on the same word; the roots behind it only
      // when none of them matches.
      if (below(w, c)) {
        if (!w.stopped && !branchIndex(w, child, suffix)) w.found = -1;
        return true;
      }
      scpi_setOptionalBranchNoSubUsed(state);
      break;
    }
    case SCPI_TREE_LEGACY: {
      char* rest = nullptr;
      if (scpi_isOldStyleCommand(child.keyword, u->text, &rest) == 0) break;
      u->cursor = rest;
      u->kind = SCPI_KIND_SET;
      w.found = c;
      return true;
    }
    default: break;
  }
  return w.stopped;
}

// The header goes on below node `index`: its children are tested in order
// and the first that matches is taken. Answers whether one was taken.
//
// The keyword index names the first child whose word matches; the children
// before it that are tested by position (optional, branch, legacy) still
// take their turn before it, in order. A child the index names that then
// fails its full test (a suffix out of range) hands on to the next one, so
// the outcome is the linear walk's.
bool below(Walk& w, uint16_t index) {
  const scpi_tree_node& node = scpi_tree_nodes[index];
  if (w.linear) {
    for (uint16_t i = 0; i < node.childCount; ++i) {
      if (tryChild(w, static_cast<uint16_t>(node.firstChild + i), Word::Unknown)) return true;
    }
    return false;
  }
  const scpi_keyword_key* keys = scpi_tree_keys + node.firstKey;
  const uint16_t* special = scpi_tree_specials + node.firstSpecial;
  const uint16_t* const specialEnd = special + node.specialCount;
  int32_t from = node.firstChild;
  for (;;) {
    const int32_t named = scpi_findKeyword(keys, node.keyCount, w.unit->cursor, w.path, from);
    const int32_t stop = named >= 0 ? named : node.firstChild + node.childCount;
    for (; special != specialEnd && *special < stop; ++special) {
      if (tryChild(w, *special, Word::NoMatch)) return true;
    }
    if (named < 0) return false;
    if (special != specialEnd && *special == named) ++special;
    if (tryChild(w, static_cast<uint16_t>(named), Word::Named)) return true;
    from = named + 1;
  }
}

// Start of a unit: the branch states and the power flags.
void beginUnit(scpi_unit_state* u) {
  u->sourceBranch = device_hookRegistered(Device_isAnalyzer)
                        ? SCPI_BRANCH_NAMED | SCPI_BRANCH_OPEN | SCPI_BRANCH_MANDATORY
                        : SCPI_BRANCH_NAMED | SCPI_BRANCH_OPEN;
  u->sequenceBranch = SCPI_BRANCH_NAMED | SCPI_BRANCH_OPEN;
  u->powFlags = scpi_unit_fromPanel(u) != 0 ? SCPI_POW_FLAG_DBM : 0;
  u->index = SCPI_INDEX_NONE;
}

// The stored header path: cleared by an absolute header or an empty unit,
// replayed from its start otherwise.
void preparePath(scpi_unit_state* u) {
  u->cursor = u->text;
  u->kind = SCPI_KIND_SUBNODE;
  if (u->link == nullptr) return;
  if (scpi_checkForAbsolutePath(&u->cursor) != 0 || scpi_isEmptyCommand(u->text) != 0) {
    scpi_clearStoredPath(&u->link->headerPath);
  }
  scpi_rewindStoredPath(&u->link->headerPath);
}

int32_t walk(scpi_unit_state* u, bool linear = false) {
  Walk w{u, u->link != nullptr ? &u->link->headerPath : nullptr, -1, false, linear};
  const bool taken = below(w, 0);
  if (!taken && scpi_isEmptyCommand(u->text) != 0) u->error = 0;
  return w.found;
}

void enumeration(scpi_unit_state* u, const scpi_tree_enumRow& row) {
  if (u->kind == SCPI_KIND_SET) {
    char* parameter = nullptr;
    if (_scpi_getParameters(u->cursor, 1, &parameter) != 0) return;
    for (uint16_t i = 0; i < row.count; ++i) {
      const scpi_tree_enumWord& word = scpi_tree_enumWords[row.first + i];
      if (scpi_isParam(word.word, parameter) != 0 ||
          (word.alternative != nullptr && scpi_isParam(word.alternative, parameter) != 0)) {
        u->error = scpi_setEnumElement(load(word.set));
        return;
      }
    }
    return;
  }
  if (u->kind != SCPI_KIND_QUERY) return;
  for (uint16_t i = 0; i < row.count; ++i) {
    const scpi_tree_enumWord& word = scpi_tree_enumWords[row.first + i];
    if (scpi_isEnumElement(load(word.is)) != 0) {
      scpi_unit_reply(u, "%s", word.reply);
      u->error = 0;
      return;
    }
  }
}

void dispatch(scpi_unit_state* u, const scpi_tree_node& node) {
  int32_t* e = &u->error;
  const int32_t k = u->kind;
  char* p = u->cursor;
  char* a = u->answer;
  const int32_t r = u->room;
  int32_t* n = &u->length;
  DeviceRecord* d = u->device;
  switch (node.pattern) {
    case SCPI_PATTERN_DIRECT: scpi_tree_direct[node.row](u); break;
    case SCPI_PATTERN_ENUM: enumeration(u, scpi_tree_enums[node.row]); break;
    case SCPI_PATTERN_BOOL: {
      const auto& row = scpi_tree_boolRows[node.row];
      scpi_node_bool(e, k, p, a, r, n, d, load(row.state), load(row.enable), load(row.disable));
      break;
    }
    case SCPI_PATTERN_INDEX_BOOL: {
      const auto& row = scpi_tree_indexBoolRows[node.row];
      scpi_node_index_bool(e, k, p, a, r, n, d, u->index, load(row.state), load(row.enable), load(row.disable));
      break;
    }
    case SCPI_PATTERN_UINT32: {
      const auto& row = scpi_tree_uint32Rows[node.row];
      scpi_node_uint32(e, k, p, a, r, n, d, load(row.get), load(row.min), load(row.max), load(row.set));
      break;
    }
    case SCPI_PATTERN_INDEX_UINT32: {
      const auto& row = scpi_tree_indexUint32Rows[node.row];
      scpi_node_index_uint32(e, k, p, a, r, n, d, u->index, load(row.get), load(row.min), load(row.max),
                             load(row.set));
      break;
    }
    case SCPI_PATTERN_INT32: {
      const auto& row = scpi_tree_int32Rows[node.row];
      scpi_node_int32(e, k, p, a, r, n, d, load(row.get), load(row.min), load(row.max), load(row.set));
      break;
    }
    case SCPI_PATTERN_INT: {
      const auto& row = scpi_tree_intRows[node.row];
      scpi_node_int(e, k, p, a, r, n, d, load(row.get), load(row.min), load(row.max), load(row.set));
      break;
    }
    case SCPI_PATTERN_DOUBLE: {
      const auto& row = scpi_tree_doubleRows[node.row];
      scpi_node_double(e, k, p, a, r, n, d, load(row.get), load(row.min), load(row.max), load(row.set));
      break;
    }
    case SCPI_PATTERN_INDEX_DOUBLE: {
      const auto& row = scpi_tree_indexDoubleRows[node.row];
      scpi_node_index_double(e, k, p, a, r, n, d, u->index, load(row.get), load(row.min), load(row.max),
                             load(row.set));
      break;
    }
    case SCPI_PATTERN_DBLUNIT: {
      const auto& row = scpi_tree_dblunitRows[node.row];
      scpi_node_dblunit(e, k, p, a, r, n, d, row.table, load(row.get), load(row.min), load(row.max),
                        load(row.set));
      break;
    }
    case SCPI_PATTERN_ANGLE: {
      const auto& row = scpi_tree_angleRows[node.row];
      scpi_node_angle(e, k, p, a, r, n, d, load(row.get), load(row.min), load(row.max), load(row.set));
      break;
    }
    case SCPI_PATTERN_TIME: {
      const auto& row = scpi_tree_timeRows[node.row];
      scpi_node_time(e, k, p, a, r, n, d, load(row.get), load(row.min), load(row.max), load(row.set));
      break;
    }
    case SCPI_PATTERN_POW: {
      const auto& row = scpi_tree_powRows[node.row];
      scpi_node_pow(e, k, p, a, r, n, d, u->powFlags, load(row.get), load(row.min), load(row.max), load(row.set));
      break;
    }
    case SCPI_PATTERN_FREQ: {
      const auto& row = scpi_tree_freqRows[node.row];
      scpi_node_freq(e, k, p, a, r, n, d, load(row.get), load(row.min), load(row.max), load(row.set));
      break;
    }
    default: break;
  }
  if (node.notice != 0 && u->kind == SCPI_KIND_SET && u->error == 0 && scpi_unit_fromPanel(u) == 0) {
    scpi_panel_send(node.notice, u->device);
  }
}

// A reply never claims more than its room less the terminator, so the
// executor's LF always has its byte.
void boundReply(scpi_unit_state* u) {
  if (u->room <= 0 && u->replySpare <= 0) {
    u->length = 0;
    return;
  }
  const int32_t limit = u->room - 1 + u->replySpare;
  if (u->length < 0) u->length = 0;
  if (u->length > limit) {
    u->length = limit > 0 ? limit : 0;
    u->answer[u->length] = '\0';
  }
}

}  // namespace

int32_t scpi_tree_find(scpi_unit_state* unit) {
  beginUnit(unit);
  preparePath(unit);
  return walk(unit);
}

int32_t scpi_tree_findLinear(scpi_unit_state* unit) {
  beginUnit(unit);
  preparePath(unit);
  return walk(unit, true);
}

int32_t scpi_parser(scpi_link_record* link, char* unit, char* answer, int32_t room, int32_t partial,
                    int32_t ignoreErrors) {
  scpi_unit_state u{};
  u.link = link;
  u.device = currentDevice();
  u.text = unit;
  u.answer = answer;
  u.room = room;
  u.partial = partial;
  u.ignoreErrors = ignoreErrors;
  beginUnit(&u);

  if (link != nullptr && link->listHook != nullptr) {
    return link->listHook(link, unit, answer, room, partial, ignoreErrors);
  }

  scpi_analyse_setCbufFull(partial);
  if (room > 0) answer[0] = '\0';
  u.length = 0;
  u.error = SCPI_ERROR_UNDEFINED_HEADER;
  // Taken now: the walk and the parameter splits cut the text.
  const bool query = scpi_isQuery(unit) != 0;
  preparePath(&u);
  Device_unregisteredFunctionCalls.store(0, std::memory_order_relaxed);

  tqstop_takeStopped();
  const int32_t found = walk(&u);
  if (found >= 0) dispatch(&u, scpi_tree_nodes[found]);
  // A run of this unit was stopped (ABORt, *RST or a device clear that came
  // meanwhile): whatever it answered is no result.
  if (tqstop_takeStopped() != 0) {
    u.error = SCPI_ERROR_DATA_STALE;
    u.length = 0;
  }
  boundReply(&u);

  if (query && u.length == 0 && link != nullptr && scpi_link_isQueryEchoEnabled(link) != 0 &&
      scpi_exec_sendingBlockData(link) == 0 && room > 0) {
    answer[0] = '\0';
    u.length = 1;
  }
  if (u.error == 0 && device_hookRegistered(Device_lastDeviceError)) u.error = Device_lastDeviceError(u.device);
  if (u.error != 0) printd("scpi_parser(): err=%d, <%s>\n", u.error, unit);
  // The errors of a message being cleared are dropped with its answers.
  if (ignoreErrors == 0 && scpi_link_clearPending(link) == 0) {
    scpi_parser_error(u.error);
  } else if (u.error != 0) {
    printd("scpi_parser(): ignoring errors\n");
  }
  const uint32_t calls = Device_unregisteredFunctionCalls.load(std::memory_order_relaxed);
  if (calls > 0) {
    printd("scpi_parser(): %d unregistered device function calls on command <%s>\n", static_cast<int>(calls), unit);
    Device_unregisteredFunctionCalls.store(0, std::memory_order_relaxed);
  }
  return u.length;
}

void scpi_parser_init(scpi_parser_context* context) {
  parser = context;
  if (context != nullptr) scpi_initErrorQueue(&context->errorQueue);
}

void scpi_parser_error(int32_t code) {
  if (parser != nullptr) scpi_pushErrorQueue(code, &parser->errorQueue);
}

void scpi_parser_installIntoExecutor() {
  scpi_execute_hooks.parser = scpi_parser;
  scpi_execute_hooks.parserError = scpi_parser_error;
}

int32_t scpi_getParameters0(char* text) { return _scpi_getParameters(text, 0); }

int32_t scpi_isEnumElement(DeviceHook<int32_t(DeviceRecord*)> slot) {
  return device_hookRegistered(slot) ? slot(currentDevice()) : 0;
}

int32_t scpi_isEnumElement(DeviceHook<int32_t(DeviceRecord*, int32_t)> slot, int32_t value) {
  return device_hookRegistered(slot) ? slot(currentDevice(), value) : 0;
}

int32_t scpi_setEnumElement(DeviceHook<int32_t(DeviceRecord*)> slot) {
  return device_hookRegistered(slot) ? slot(currentDevice()) : SCPI_ERROR_UNDEFINED_HEADER;
}

int32_t scpi_setEnumElement(DeviceHook<int32_t(DeviceRecord*, int32_t)> slot, int32_t value) {
  return device_hookRegistered(slot) ? slot(currentDevice(), value) : SCPI_ERROR_UNDEFINED_HEADER;
}

int32_t scpi_unit_fromPanel(const scpi_unit_state* unit) {
  return unit->link != nullptr && (unit->link->flags & SCPI_LINK_FLAG_PANEL) != 0 ? 1 : 0;
}

int32_t scpi_unit_reply(scpi_unit_state* unit, const char* format, ...) {
  unit->length = 0;
  if (unit->room <= 0) return 0;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(unit->answer, static_cast<size_t>(unit->room), format, args);
  va_end(args);
  if (n < 0) {
    unit->answer[0] = '\0';
    return 0;
  }
  unit->length = n < unit->room ? n : unit->room - 1;
  return unit->length;
}

int32_t scpi_unit_sendBlockMemory(scpi_unit_state* unit, uint32_t length, const void* data, int32_t header) {
  if (unit->link == nullptr || scpi_exec_sendingBlockData(unit->link) != 0) return SCPI_ERROR_EXECUTION;
  int32_t result = scpi_exec_startBdSend_memory(unit->link, length, data, nullptr, nullptr);
  if (result == 0 && header != 0) result = scpi_exec_bdSend_asciiHeader(unit->link);
  return result;
}

// ---- Completion callbacks of the block transfers -------------------------

namespace {

scpi_parser_context* contextOf(void* context) {
  return context != nullptr ? static_cast<scpi_parser_context*>(context) : parser;
}

void push(scpi_parser_context* context, int32_t code) {
  if (context != nullptr) scpi_pushErrorQueue(code, &context->errorQueue);
}

DeviceRecord* deviceOf(scpi_parser_context* context) { return context != nullptr ? context->device : nullptr; }

}  // namespace

void DiagCalWrit_Callback(void* context, const char* /*name*/) {
  scpi_parser_context* c = contextOf(context);
  push(c, Device_loadCalibrationData(deviceOf(c)));
}

void DiagCalIlsvWrit_Callback(void* context, const char* /*name*/) {
  scpi_parser_context* c = contextOf(context);
  push(c, Device_loadIlsVorCalibrationData(deviceOf(c)));
  printd("ILS/VOR calibration table upload completed\n");
}

void DiagLutWrit_Callback(void* context, const char* /*name*/) {
  scpi_parser_context* c = contextOf(context);
  if (!device_hookRegistered(Device_loadSynthesizerLut)) return;
  uint32_t count = 0;
  push(c, Device_loadSynthesizerLut(deviceOf(c), &count));
}

void DiagHalTcs_Callback(void* context, const char* /*name*/) {
  scpi_parser_context* c = contextOf(context);
  printd("DIAG:HAL:TCS callback\n");
  printd("Sending calibration data to Z8\n");
  const int32_t result = Device_storeCalibrationData(deviceOf(c));
  printd("Got error %d (sending calibration data to Z8 done)\n", result);
  push(c, result);
}

void MemFileListRead_Callback(void* context, const char* /*name*/) {
  scpi_parser_context* c = contextOf(context);
  printd("MemFileListRead_Callback()!\n");
  if (device_hookRegistered(Device_deleteList)) Device_deleteList(deviceOf(c), nullptr);
}

void MemFileListWrite_Callback(void* context, const char* name) {
  scpi_parser_context* c = contextOf(context);
  DeviceRecord* device = deviceOf(c);
  printd("MemFileListWrite_Callback()!\n");
  int32_t result = SCPI_ERROR_UNDEFINED_HEADER;
  if (device_hookRegistered(Device_isRamList) && Device_isRamList(device, name) != 0) {
    if (device_hookRegistered(Device_loadList)) result = Device_loadList(device, name);
  } else if (device_hookRegistered(Device_verifyList)) {
    result = Device_verifyList(device, name);
  }
  if (result != 0) printd("MemFileListWrite_Callback(): err=%d\n", result);
  push(c, result);
  if (device_hookRegistered(Device_deleteList)) Device_deleteList(device, nullptr);
}

void DiagCalRead_Callback(void* /*context*/, const char* /*name*/) {}

void DiagCalIlsvRead_Callback(void* /*context*/, const char* /*name*/) {}
