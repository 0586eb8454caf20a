// The command tree's table: the record types that tools/gen_scpi_tree.py
// fills from scpi/scpi_tree.def, and the walk on its own (for the tree's
// tests). Private to the command tree (scpi/scpi_parser.cpp, the generated
// table and its tests).
//
// Layout: node 0 is the root; the children of a node are consecutive
// (firstChild, childCount) and stand in matching order. A node with a handler
// names its pattern and a row in that pattern's table; direct handlers are
// functions, typed handlers rows of slot addresses (the slots are read when
// the handler runs, after Device_init filled them), enumerations a run of
// words. Everything is const and lives in read-only memory.
#pragma once

#include <cstdint>

#include "scpi/scpi_analyse.h"
#include "scpi/scpi_node.h"
#include "scpi/scpi_parser.h"

// Node kinds.
enum : uint8_t {
  SCPI_TREE_PLAIN = 0,     // KEYword
  SCPI_TREE_SUFFIX = 1,    // KEYword<n>
  SCPI_TREE_OPTIONAL = 2,  // [KEYword]
  SCPI_TREE_BRANCH = 3,    // [KEYword<n>]: [SOURce<n>], TRIGger:[SEQuence<n>]
  SCPI_TREE_LEGACY = 4,    // a legacy prefix matched against the whole unit
};

// Forms a handler takes (bit set).
enum : uint8_t {
  SCPI_TREE_FORM_SET = 1,
  SCPI_TREE_FORM_QUERY = 2,
  SCPI_TREE_FORM_REST = 4,  // also runs when ':' follows: reads its own sub-nodes
};

// Handler patterns.
enum : uint8_t {
  SCPI_PATTERN_NONE = 0,
  SCPI_PATTERN_DIRECT,
  SCPI_PATTERN_ENUM,
  SCPI_PATTERN_BOOL,
  SCPI_PATTERN_INDEX_BOOL,
  SCPI_PATTERN_UINT32,
  SCPI_PATTERN_INDEX_UINT32,
  SCPI_PATTERN_INT32,
  SCPI_PATTERN_INT,
  SCPI_PATTERN_DOUBLE,
  SCPI_PATTERN_INDEX_DOUBLE,
  SCPI_PATTERN_DBLUNIT,
  SCPI_PATTERN_ANGLE,
  SCPI_PATTERN_TIME,
  SCPI_PATTERN_POW,
  SCPI_PATTERN_FREQ,
};

// Branch states of the walk (scpi_unit_state).
enum : uint8_t { SCPI_TREE_BRANCH_SOURCE = 0, SCPI_TREE_BRANCH_SEQUENCE = 1 };

struct scpi_tree_node {
  const char* keyword;      // pattern ("FREQuency"); a legacy node's prefix
  const char* alternative;  // second keyword of the same node, or null
  uint16_t firstChild;
  uint16_t childCount;
  uint16_t row;             // row in the pattern's table
  uint8_t kind;             // SCPI_TREE_PLAIN ...
  uint8_t pattern;          // SCPI_PATTERN_*; NONE: no handler
  uint8_t forms;            // SCPI_TREE_FORM_* of the handler
  uint8_t notice;           // front-panel notice after a successful set (scpi/scpi_panel.h); 0 none
  uint8_t branch;           // SCPI_TREE_BRANCH_* of a branch node
  // Where the walk looks among the children: their keyword forms
  // (scpi_tree_keys, sorted, for scpi_findKeyword) and, in order, those it
  // tests by position rather than by word: optional nodes (which may be
  // implied), branch nodes and legacy prefixes (scpi_tree_specials).
  uint16_t firstKey;
  uint16_t keyCount;
  uint16_t firstSpecial;
  uint16_t specialCount;
};

// Rows of the typed patterns: addresses of hook slots, null for "no slot".
struct scpi_tree_boolRow {
  const scpi_hook_int32* state;
  const scpi_hook_int32* enable;
  const scpi_hook_int32* disable;
};
struct scpi_tree_indexBoolRow {
  const scpi_hook_index_int32* state;
  const scpi_hook_index_int32* enable;
  const scpi_hook_index_int32* disable;
};
struct scpi_tree_uint32Row {
  const scpi_hook_get_uint32* get;
  const scpi_hook_get_uint32* min;
  const scpi_hook_get_uint32* max;
  const scpi_hook_set_uint32* set;
};
struct scpi_tree_indexUint32Row {
  const scpi_hook_index_get_uint32* get;
  const scpi_hook_index_get_uint32* min;
  const scpi_hook_index_get_uint32* max;
  const scpi_hook_index_set_uint32* set;
};
struct scpi_tree_int32Row {  // also the int pattern
  const scpi_hook_int32* get;
  const scpi_hook_int32* min;
  const scpi_hook_int32* max;
  const scpi_hook_set_int32* set;
};
struct scpi_tree_doubleRow {
  const scpi_hook_get_double* get;
  const scpi_hook_get_double* min;
  const scpi_hook_get_double* max;
  const scpi_hook_set_double* set;
};
struct scpi_tree_indexDoubleRow {
  const scpi_hook_index_get_double* get;
  const scpi_hook_index_get_double* min;
  const scpi_hook_index_get_double* max;
  const scpi_hook_index_set_double* set;
};
struct scpi_tree_dblunitRow {
  const scpi_unit_table* table;
  const scpi_hook_get_double* get;
  const scpi_hook_get_double* min;
  const scpi_hook_get_double* max;
  const scpi_hook_set_double* set;
};
struct scpi_tree_angleRow {
  const scpi_hook_get_angle* get;
  const scpi_hook_get_angle* min;
  const scpi_hook_get_angle* max;
  const scpi_hook_set_angle* set;
};
struct scpi_tree_timeRow {
  const scpi_hook_get_time* get;
  const scpi_hook_get_time* min;
  const scpi_hook_get_time* max;
  const scpi_hook_set_time* set;
};
struct scpi_tree_powRow {
  const scpi_hook_get_pow* get;
  const scpi_hook_get_pow* min;
  const scpi_hook_get_pow* max;
  const scpi_hook_set_pow* set;
};
struct scpi_tree_freqRow {
  const scpi_hook_get_freq* get;
  const scpi_hook_get_freq* min;
  const scpi_hook_get_freq* max;
  const scpi_hook_set_freq* set;
};

// One word of an enumeration: the set form selects `set`, the query answers
// `reply` for the first word whose `is` answers non-zero.
struct scpi_tree_enumWord {
  const char* word;
  const char* alternative;  // a synonym (CW for FIXed), or null
  const scpi_hook_int32* set;
  const scpi_hook_int32* is;
  const char* reply;
};
struct scpi_tree_enumRow {
  uint16_t first;  // in scpi_tree_enumWords
  uint16_t count;
};

extern const scpi_tree_node scpi_tree_nodes[];
extern const uint16_t scpi_tree_nodeCount;
extern const scpi_keyword_key scpi_tree_keys[];
extern const uint16_t scpi_tree_specials[];
extern const scpi_direct_handler scpi_tree_direct[];
extern const scpi_tree_enumRow scpi_tree_enums[];
extern const scpi_tree_enumWord scpi_tree_enumWords[];
extern const scpi_tree_boolRow scpi_tree_boolRows[];
extern const scpi_tree_indexBoolRow scpi_tree_indexBoolRows[];
extern const scpi_tree_uint32Row scpi_tree_uint32Rows[];
extern const scpi_tree_indexUint32Row scpi_tree_indexUint32Rows[];
extern const scpi_tree_int32Row scpi_tree_int32Rows[];
extern const scpi_tree_int32Row scpi_tree_intRows[];
extern const scpi_tree_doubleRow scpi_tree_doubleRows[];
extern const scpi_tree_indexDoubleRow scpi_tree_indexDoubleRows[];
extern const scpi_tree_dblunitRow scpi_tree_dblunitRows[];
extern const scpi_tree_angleRow scpi_tree_angleRows[];
extern const scpi_tree_timeRow scpi_tree_timeRows[];
extern const scpi_tree_powRow scpi_tree_powRows[];
extern const scpi_tree_freqRow scpi_tree_freqRows[];

// The start of a unit and the walk, without running the handler: answers the
// index of the node whose handler the unit reaches (unit->kind then holds
// the header's kind and unit->cursor its parameters), or -1. `unit` must hold
// link, device, text, answer and room.
int32_t scpi_tree_find(scpi_unit_state* unit);
// The same walk testing every child in turn, without the keyword index: the
// reference scpi_tree_find must agree with (tests, benchmarks).
int32_t scpi_tree_findLinear(scpi_unit_state* unit);
