// SCPI lexer under the command tree.
//
// The tree asks, node by node, whether the next header word of a message unit
// matches a keyword, how the header goes on (the header kind), which numeric
// suffix a node carries and how the parameters split. The lexer works in place
// on the unit text (NUL-terminated, no ';' and no LF inside) through a cursor
// that the tree keeps and passes by reference, and it keeps the stored header
// path of compound commands, so that POW 2 after SOUR:FREQ 1; in the same
// program message is matched below SOURce.
//
// Blank: any byte 0x01 to 0x20 except LF. LF is an ordinary character here.
//
// Keyword pattern: a keyword as the tree writes it, mixed case ("FREQuency",
// "*IDN", "DHCP"). Its short form is its leading run of characters that are
// not lower-case ASCII letters (FREQ); its long form the whole keyword. Input
// matches either form without regard to ASCII case; nothing else matches
// (FREQU and FREQUENCYX do not).
//
// IEEE 488.2 behaviour beyond the plain keyword match:
//   - blanks in front of a header (a unit after "; ") are skipped by every
//     test that looks at the header's start;
//   - common commands (patterns beginning with '*') are always matched against
//     the input and never touch the stored header path, so SOUR:FREQ 1;*CLS
//     runs *CLS and a later POW 2 of the same message still lands below SOUR.
#pragma once

#include <cstdint>

// Header kinds: every node test reads and writes one through a pointer; the
// tree starts each unit at SCPI_KIND_SUBNODE.
constexpr int32_t SCPI_KIND_NONE = 0;      // no match
constexpr int32_t SCPI_KIND_QUERY = 1;     // word followed by '?'; cursor behind it
constexpr int32_t SCPI_KIND_SET = 2;       // word followed by blanks or the end; cursor
                                           // behind the blanks (first parameter byte)
constexpr int32_t SCPI_KIND_SUBNODE = 3;   // word followed by ':'; cursor behind it
constexpr int32_t SCPI_KIND_OPTIONAL_SUBNODE = 4;  // an optional node written
                                                   // explicitly, followed by ':'

// Numeric suffix of a keyword written without one.
constexpr int32_t SCPI_INDEX_NONE = 0x7FFFFFFF;

// Optional-branch state bits ([SOURce<n>], TRIGger:[SEQuence<n>]).
// Start values: 3 (the node may be omitted) or 7 (it must be written). After
// the branch test: 3 written, 2 omitted. After scpi_setOptionalBranchNoSubUsed:
// 1 written, 0 omitted, 5 mandatory, each with no child matched. State 0
// closes the branch for the rest of the unit.
constexpr uint32_t SCPI_BRANCH_NAMED = 1;
constexpr uint32_t SCPI_BRANCH_OPEN = 2;
constexpr uint32_t SCPI_BRANCH_MANDATORY = 4;

// Stored header path of one link: the short forms of the nodes of the current
// program message that were followed by ':', each with its ':' ("SOUR:FREQ:"),
// NUL-terminated, at most 31 characters, no numeric suffixes. `position` is
// the replay position (an offset into `text`, so the record may be copied and
// restored). The tree rewinds it at every unit and clears it for a unit that
// begins with ':' or is empty; the executor clears it at the end of every
// program message; settings recall saves and restores it.
constexpr int32_t SCPI_STORED_PATH_SIZE = 32;
struct scpi_stored_path {
  char text[SCPI_STORED_PATH_SIZE];
  int32_t position;
};

// Empties the path and rewinds it.
void scpi_clearStoredPath(scpi_stored_path* path);
// Puts the replay position back to the path's start.
void scpi_rewindStoredPath(scpi_stored_path* path);

// Command-buffer-full state of the unit being parsed; while set,
// _scpi_getParameters answers -350.
extern int32_t scpi_analyse_cbufFull;
void scpi_analyse_setCbufFull(int32_t flag);

// Keyword match at *position: skips blanks, matches the short or long form and
// judges the byte behind it (':' subnode, '?' query, blank or end set). On a
// match sets *kind, moves *position (behind ':' or '?', or over the blanks of
// a set) and answers the length of the short form; else 0, nothing changed.
int scpi_compareNodes(const char* pattern, char** position, int32_t* kind);

// Matches `pattern` at the replay position while the stored path is not used
// up (cursor untouched, kind always SCPI_KIND_SUBNODE), else at the cursor.
// An input match of kind SCPI_KIND_SUBNODE appends the short form and ':' to
// the stored path. Answers 1 on a match (kind set, position or cursor moved),
// else 0 with nothing changed; 0 also for a null cursor.
int scpi_checkNode(const char* pattern, char** cursor, int32_t* kind, scpi_stored_path* path);

// Appends `length` characters of `pattern`, ':' and NUL at the replay position
// and moves it behind the ':'. A path that would exceed 31 characters is left
// alone (debug line "scpi_expandStoredPath(): Path too long!").
void scpi_expandStoredPath(const char* pattern, int32_t length, scpi_stored_path* path);

// A node that may carry a numeric suffix (SOURce<n>, *RCL<n>). The suffix is
// the header word's trailing run of decimal digits (SOUR02 gives 2); without
// one, or while replaying the stored path, *index is SCPI_INDEX_NONE. A suffix
// of 2147483647 or more is no match. The byte that ended the word decides the
// kind (SOUR2: subnode, SOUR2? query, SOUR2 blank set). With a null index
// this is scpi_checkNode. *index is written only on a match.
int scpi_checkNodeWithIndex(const char* pattern, char** cursor, int32_t* kind, int32_t* index,
                            scpi_stored_path* path);

// Keyword index of one tree node's children: every keyword form the node
// tests above can match, upper case, sorted by length, then bytes (unsigned),
// then node. Generated with the tree (tools/gen_scpi_tree.py); saves testing
// every sibling in turn.
constexpr uint8_t SCPI_KEY_SUFFIX = 1;  // the node takes a numeric suffix (KEYword<n>)
constexpr uint8_t SCPI_KEY_COMMON = 2;  // a common command: read at the cursor, never the path
struct scpi_keyword_key {
  const char* text;  // a short form, or a long form longer than it
  uint32_t head;     // its first 4 bytes big-endian, zero-padded: the search
                     // compares (length, head) and only then the rest
  uint16_t node;
  uint8_t length;
  uint8_t flags;     // SCPI_KEY_*
};

// The lowest node at or above `from` among `keys` whose form equals, without
// regard to ASCII case, the header word that scpi_checkNode (plain node) or
// scpi_checkNodeWithIndex (SCPI_KEY_SUFFIX) would read for it: the stored
// path's next word while it replays (common commands: the cursor's), the
// cursor's otherwise, and for a suffixed node the cursor's word without its
// trailing digits when it has some. -1 when none, or for a null cursor. Every
// node those tests would match is found; one found may still fail them (a
// suffix of 2147483647 or more), so the caller runs the test on it.
int32_t scpi_findKeyword(const scpi_keyword_key* keys, int32_t count, const char* cursor,
                         const scpi_stored_path* path, int32_t from);

// An optional node [X]. Kind query or set: implied, answers 1, nothing
// changes. Kind none (or unknown): 0. Kind subnode or optional subnode: on a
// match the kind becomes the match's kind, with subnode turned into optional
// subnode; without a match the node is implied and the kind stays; answers 1.
int scpi_checkOptionalNode(const char* pattern, char** cursor, int32_t* kind,
                           scpi_stored_path* path);

// An optional node heading a branch ([SOURce<n>]), with the branch `state`
// (SCPI_BRANCH_*). Sets *index to SCPI_INDEX_NONE when given. State 0: 0.
// Mandatory: the result of scpi_checkNodeWithIndex, kind unchanged. Otherwise
// the state becomes 3; with kind subnode and a match the kind becomes the
// match's kind; else the state becomes 2 (omitted); answers 1.
int scpi_checkOptionalBranchNode(const char* pattern, char** cursor, int32_t* kind,
                                 scpi_stored_path* path, uint32_t* state, int32_t* index);
// Clears SCPI_BRANCH_OPEN.
void scpi_setOptionalBranchNoSubUsed(uint32_t* state);
// 1 when the state is not 0.
int scpi_checkIfOptionalBranchWasUsed(const uint32_t* state);

// 1 when the header ends at this node (kind neither none nor subnode).
int scpi_checkMessageUnitComplete(int32_t kind);

// Skips blanks; when ':' follows, moves the cursor behind it and answers 1;
// else answers 0 and leaves the cursor alone.
int scpi_checkForAbsolutePath(char** cursor);

// 1 for a null or empty text or one of blanks only, else 0.
int scpi_isEmptyCommand(const char* text);
// 1 when the text contains '?' anywhere, else 0.
int scpi_isQuery(const char* text);

// Legacy command prefix ("alcdac=", "flutrd/", "EXIT") against the start of
// the unit (after leading blanks), without regard to case. Whenever the prefix
// matched, the position behind it goes to `rest` (when given). Answers the
// prefix length when the byte behind the prefix is not ':', else 0. An empty
// prefix never matches.
int scpi_isOldStyleCommand(const char* prefix, char* unit, char** rest);

// 1 when `parameter` is the keyword's short or long form without regard to
// case, optionally followed by blanks; else 0 (also for a null parameter).
int scpi_isParam(const char* keyword, const char* parameter);

// Splits `text` into exactly `count` parameters, one `char**` out pointer per
// parameter: each is cut (NUL) behind its last non-blank byte and points at
// its first non-blank byte; an empty parameter is an empty text. Commas
// separate except inside string data ('"' or '\'' quoted, a doubled quote
// being one quote); one ',' at the very end is accepted. Answers 0, -109 too few,
// -108 too many, -350 while scpi_analyse_cbufFull is set. A null text holds
// no parameters.
int _scpi_getParameters(char* text, int count, ...);

// Takes one parameter off the front of a list text: clears both outputs; 0
// when only blanks are left; otherwise the parameter (cut as above) goes to
// `parameter`, the position behind a ',' that ended it to `next` (when
// given), and the answer is 2 when a ',' ended it, else 1. Ignores
// scpi_analyse_cbufFull.
int scpi_getNextParameter(char* text, char** parameter, char** next);
