// Lexer: keyword matching, header kinds, numeric suffixes, the stored header
// path of compound commands and parameter splitting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scpi/scpi_analyse.h"

namespace {

// Checks a lexer that walks a command header one node at a time through three shared values: a
// text cursor, a kind that tells what the last node was followed by, and a stored path that
// carries the header over to the next unit. Tables feed single calls first, each row copied into a
// writable buffer because the functions take plain char pointers. MiniTree then chains the same
// calls over whole messages, where the order of clearing, rewinding and matching counts. str turns
// a null pointer into "<null>", so that null results can be compared and printed like text.
std::string str(const char* p) { return p == nullptr ? std::string("<null>") : std::string(p); }

// The 0x55 fill makes sure that the path is empty because scpi_clearStoredPath set it up, not
// because the memory happened to be zero.
scpi_stored_path emptyPath() {
  scpi_stored_path path;
  std::memset(&path, 0x55, sizeof path);
  scpi_clearStoredPath(&path);
  return path;
}

// ---- keyword match ----

struct NodeRow {
  const char* pattern;
  const char* input;
  int matched;
  // Compared after a match only, so the 0 in rows without a match stands for nothing.
  int32_t kind;
  const char* rest;  // cursor after a match
};

// A keyword matches in its short form (the capitals of the pattern) or its full long form, in
// either case of letters; "FREQU" lies between the two and fails. The character behind it selects
// the kind: '?' query, ':' subnode, blank or end of text set. Blanks are skipped for a set ("FREQ
// 5" leaves "5") but stay after a query ("FREQ? 1" leaves " 1").
const NodeRow kNodeRows[] = {
    {"FREQuency", "freq", 1, SCPI_KIND_SET, ""},
    {"FREQuency", "FREQ", 1, SCPI_KIND_SET, ""},
    {"FREQuency", "Frequency", 1, SCPI_KIND_SET, ""},
    {"FREQuency", "FREQUENCY", 1, SCPI_KIND_SET, ""},
    {"FREQuency", "FREQU", 0, 0, nullptr},
    {"FREQuency", "FRE", 0, 0, nullptr},
    {"FREQuency", "FREQUENCYS", 0, 0, nullptr},
    {"FREQuency", "FREQ?", 1, SCPI_KIND_QUERY, ""},
    {"FREQuency", "FREQ? 1", 1, SCPI_KIND_QUERY, " 1"},
    {"FREQuency", "FREQ:CW 1", 1, SCPI_KIND_SUBNODE, "CW 1"},
    {"FREQuency", "frequency:cw", 1, SCPI_KIND_SUBNODE, "cw"},
    {"FREQuency", "FREQ   5", 1, SCPI_KIND_SET, "5"},
    {"FREQuency", "FREQ\t5", 1, SCPI_KIND_SET, "5"},
    {"FREQuency", "  FREQ 5", 1, SCPI_KIND_SET, "5"},  // blanks after ';'
    {"FREQuency", "FREQ,5", 0, 0, nullptr},
    {"FREQuency", "FREQ\n", 0, 0, nullptr},  // LF is no blank
    {"FREQuency", "", 0, 0, nullptr},
    {"DHCP", "dhcp", 1, SCPI_KIND_SET, ""},
    {"DHCP", "DHCPX", 0, 0, nullptr},
    {"*IDN", "*idn?", 1, SCPI_KIND_QUERY, ""},
    {"*IDN", "IDN?", 0, 0, nullptr},
    {"SOURce", "SOUR2:FREQ", 0, 0, nullptr},  // suffixes need scpi_checkNodeWithIndex
};

TEST(ScpiAnalyse, CheckNodeMatchesShortAndLongForms) {
  for (const NodeRow& row : kNodeRows) {
    SCOPED_TRACE(std::string(row.pattern) + " <- \"" + row.input + "\"");
    char text[64];
    std::strcpy(text, row.input);
    char* cursor = text;
    int32_t kind = SCPI_KIND_SUBNODE;
    scpi_stored_path path = emptyPath();
    // ASSERT ends the whole test at the first wrong row, so rows behind it are not run.
    ASSERT_EQ(row.matched, scpi_checkNode(row.pattern, &cursor, &kind, &path));
    if (row.matched) {
      EXPECT_EQ(row.kind, kind);
      EXPECT_EQ(str(row.rest), str(cursor));
    } else {
      // A failed match must change nothing, because the caller tries the next sibling with the
      // same cursor, kind and path. The cursor check below compares addresses, not contents.
      EXPECT_EQ(SCPI_KIND_SUBNODE, kind);
      EXPECT_EQ(text, cursor);
      EXPECT_STREQ("", path.text);
    }
  }
}

// The answer is 4, the length of "FREQ", although the text holds the nine letters of the long
// form. It is the kind of length that scpi_expandStoredPath takes, which is how a path gets short
// forms whatever was typed.
TEST(ScpiAnalyse, CompareNodesAnswersShortFormLength) {
  char text[] = "FREQUENCY:CW";
  char* position = text;
  int32_t kind = 0;
  EXPECT_EQ(4, scpi_compareNodes("FREQuency", &position, &kind));
  EXPECT_EQ(SCPI_KIND_SUBNODE, kind);
  EXPECT_STREQ("CW", position);
}

// Both a cursor that holds null and a null pointer to the cursor count as no match. The index
// keeps its 5, as after any other failed match of this function.
TEST(ScpiAnalyse, NullCursorNeverMatches) {
  int32_t kind = SCPI_KIND_SUBNODE;
  char* cursor = nullptr;
  scpi_stored_path path = emptyPath();
  EXPECT_EQ(0, scpi_checkNode("FREQuency", &cursor, &kind, &path));
  EXPECT_EQ(0, scpi_checkNode("FREQuency", nullptr, &kind, &path));
  int32_t index = 5;
  EXPECT_EQ(0, scpi_checkNodeWithIndex("SOURce", &cursor, &kind, &index, &path));
  EXPECT_EQ(5, index);
}

// ---- numeric suffixes ----

struct IndexRow {
  const char* pattern;
  const char* input;
  int matched;
  int32_t kind;
  int32_t index;
  const char* rest;
  // The path expected afterwards, compared for failed rows too. It grows only when a ':' follows
  // the node, and it leaves the number out: "SOUR2:FREQ?" stores "SOUR:", "SOUR2?" stores nothing.
  const char* storedPath;
};

// A suffix is decimal and may have leading zeros, so "SOUR02" gives 2. A number too large for the
// index fails the match instead of wrapping or being cut. Digits count as a suffix only directly
// behind the keyword: "*RCL3" has index 3, while "*rcl 3" has no index and leaves "3" as its
// parameter.
const IndexRow kIndexRows[] = {
    {"SOURce", "SOUR2:FREQ?", 1, SCPI_KIND_SUBNODE, 2, "FREQ?", "SOUR:"},
    {"SOURce", "SOUR:FREQ?", 1, SCPI_KIND_SUBNODE, SCPI_INDEX_NONE, "FREQ?", "SOUR:"},
    {"SOURce", "SOUR02:POW", 1, SCPI_KIND_SUBNODE, 2, "POW", "SOUR:"},
    {"SOURce", "source12:x", 1, SCPI_KIND_SUBNODE, 12, "x", "SOUR:"},
    {"SOURce", "SOUR2?", 1, SCPI_KIND_QUERY, 2, "", ""},
    {"SOURce", "SOUR2  5", 1, SCPI_KIND_SET, 2, "5", ""},
    {"SOURce", "SOUR2", 1, SCPI_KIND_SET, 2, "", ""},
    {"SOURce", " SOUR3:X", 1, SCPI_KIND_SUBNODE, 3, "X", "SOUR:"},
    {"SOURce", "SOUR2147483646:X", 1, SCPI_KIND_SUBNODE, 2147483646, "X", "SOUR:"},
    {"SOURce", "SOUR2147483647:X", 0, 0, 0, nullptr, ""},  // would read as "no suffix"
    {"SOURce", "SOUR99999999999999:X", 0, 0, 0, nullptr, ""},
    {"SOURce", "SOURX2:X", 0, 0, 0, nullptr, ""},
    {"SOURce", "SOURC2:X", 0, 0, 0, nullptr, ""},
    {"SOURce", "2:X", 0, 0, 0, nullptr, ""},
    {"SOURce", "", 0, 0, 0, nullptr, ""},
    {"*RCL", "*RCL3", 1, SCPI_KIND_SET, 3, "", ""},
    {"*RCL", "*rcl 3", 1, SCPI_KIND_SET, SCPI_INDEX_NONE, "3", ""},
};

TEST(ScpiAnalyse, CheckNodeWithIndexReadsTheSuffix) {
  for (const IndexRow& row : kIndexRows) {
    SCOPED_TRACE(std::string(row.pattern) + " <- \"" + row.input + "\"");
    char text[64];
    std::strcpy(text, row.input);
    char* cursor = text;
    int32_t kind = SCPI_KIND_SUBNODE;
    // No row expects -7, so it shows whether the index was written: a match must replace it, with
    // SCPI_INDEX_NONE if there was no suffix, and a failed match must leave it.
    int32_t index = -7;
    scpi_stored_path path = emptyPath();
    ASSERT_EQ(row.matched, scpi_checkNodeWithIndex(row.pattern, &cursor, &kind, &index, &path));
    EXPECT_STREQ(row.input, text);  // the unit text is left as it was
    EXPECT_STREQ(row.storedPath, path.text);
    if (row.matched) {
      EXPECT_EQ(row.kind, kind);
      EXPECT_EQ(row.index, index);
      EXPECT_EQ(str(row.rest), str(cursor));
    } else {
      EXPECT_EQ(SCPI_KIND_SUBNODE, kind);
      EXPECT_EQ(-7, index);
      EXPECT_EQ(text, cursor);
    }
  }
}

// A caller with no use for a suffix may pass null for the index; a header without a number then
// matches as with scpi_checkNode.
TEST(ScpiAnalyse, CheckNodeWithIndexWithoutIndexIsCheckNode) {
  char text[] = "SOUR:FREQ";
  char* cursor = text;
  int32_t kind = SCPI_KIND_SUBNODE;
  scpi_stored_path path = emptyPath();
  EXPECT_EQ(1, scpi_checkNodeWithIndex("SOURce", &cursor, &kind, nullptr, &path));
  EXPECT_STREQ("FREQ", cursor);
}

// ---- optional nodes and branches ----

struct OptionalRow {
  // The kind on entry decides whether the text is read at all. After a query or set the header is
  // already complete, so the optional node counts as present and "IMM" stays unread; with
  // SCPI_KIND_NONE the answer is 0.
  int32_t kindIn;
  const char* input;
  int answer;
  int32_t kindOut;
  const char* rest;
};

// Answer 1 does not mean that the node was written. For "CONT 1" it is implied: cursor and kind
// stay as they were, and the caller goes on to look for CONT at the same place. A written node
// followed by ':' gives SCPI_KIND_OPTIONAL_SUBNODE, where scpi_checkNode would give
// SCPI_KIND_SUBNODE.
const OptionalRow kOptionalRows[] = {
    {SCPI_KIND_QUERY, "IMM", 1, SCPI_KIND_QUERY, "IMM"},
    {SCPI_KIND_SET, "IMM", 1, SCPI_KIND_SET, "IMM"},
    {SCPI_KIND_NONE, "IMM", 0, SCPI_KIND_NONE, "IMM"},
    {SCPI_KIND_SUBNODE, "IMM", 1, SCPI_KIND_SET, ""},
    {SCPI_KIND_SUBNODE, "imm?", 1, SCPI_KIND_QUERY, ""},
    {SCPI_KIND_SUBNODE, "IMMediate:X", 1, SCPI_KIND_OPTIONAL_SUBNODE, "X"},
    {SCPI_KIND_OPTIONAL_SUBNODE, "IMM:X", 1, SCPI_KIND_OPTIONAL_SUBNODE, "X"},
    {SCPI_KIND_SUBNODE, "CONT 1", 1, SCPI_KIND_SUBNODE, "CONT 1"},  // implied
};

TEST(ScpiAnalyse, CheckOptionalNode) {
  for (const OptionalRow& row : kOptionalRows) {
    SCOPED_TRACE(std::string(row.input) + " kind " + std::to_string(row.kindIn));
    char text[32];
    std::strcpy(text, row.input);
    char* cursor = text;
    int32_t kind = row.kindIn;
    scpi_stored_path path = emptyPath();
    EXPECT_EQ(row.answer, scpi_checkOptionalNode("IMMediate", &cursor, &kind, &path));
    EXPECT_EQ(row.kindOut, kind);
    EXPECT_STREQ(row.rest, cursor);
  }
}

struct BranchRow {
  // A set of bits. As the rows show, value 1 remains when the branch name was written and is
  // dropped when it was only implied, value 2 allows the name to be left out, and value 4 on top
  // makes the name compulsory.
  uint32_t stateIn;
  int32_t kindIn;
  const char* input;
  int answer;
  uint32_t stateOut;
  int32_t kindOut;
  int32_t index;
  const char* rest;
};

// "FREQ 1" shows the states: from 3 the branch is implied and the state falls to 2, from 7 the
// same text fails. State 0 refuses even a written "SOUR:X", while state 1 accepts it and goes back
// to 3. A kind that is already a query takes the branch as implied and leaves "SOUR?" unread.
const BranchRow kBranchRows[] = {
    {3, SCPI_KIND_SUBNODE, "SOUR2:FREQ 1", 1, 3, SCPI_KIND_SUBNODE, 2, "FREQ 1"},
    {3, SCPI_KIND_SUBNODE, "FREQ 1", 1, 2, SCPI_KIND_SUBNODE, SCPI_INDEX_NONE, "FREQ 1"},
    {3, SCPI_KIND_QUERY, "SOUR?", 1, 2, SCPI_KIND_QUERY, SCPI_INDEX_NONE, "SOUR?"},
    {1, SCPI_KIND_SUBNODE, "SOUR:X", 1, 3, SCPI_KIND_SUBNODE, SCPI_INDEX_NONE, "X"},
    {0, SCPI_KIND_SUBNODE, "SOUR:X", 0, 0, SCPI_KIND_SUBNODE, SCPI_INDEX_NONE, "SOUR:X"},
    {7, SCPI_KIND_SUBNODE, "SOUR4:X", 1, 7, SCPI_KIND_SUBNODE, 4, "X"},
    {7, SCPI_KIND_SUBNODE, "FREQ 1", 0, 7, SCPI_KIND_SUBNODE, SCPI_INDEX_NONE, "FREQ 1"},
};

TEST(ScpiAnalyse, CheckOptionalBranchNode) {
  for (const BranchRow& row : kBranchRows) {
    SCOPED_TRACE(std::string(row.input) + " state " + std::to_string(row.stateIn));
    char text[32];
    std::strcpy(text, row.input);
    char* cursor = text;
    int32_t kind = row.kindIn;
    uint32_t state = row.stateIn;
    int32_t index = -7;
    scpi_stored_path path = emptyPath();
    EXPECT_EQ(row.answer,
              scpi_checkOptionalBranchNode("SOURce", &cursor, &kind, &path, &state, &index));
    EXPECT_EQ(row.stateOut, state);
    EXPECT_EQ(row.kindOut, kind);
    // Unlike scpi_checkNodeWithIndex, this function sets the index even when it answers 0: the
    // failing rows expect SCPI_INDEX_NONE, not the -7 from above.
    EXPECT_EQ(row.index, index);
    EXPECT_STREQ(row.rest, cursor);
  }
}

TEST(ScpiAnalyse, BranchStatesAfterNoChildMatched) {
  // Columns are the state before, the state after, and the answer to whether the branch was used.
  // The call takes away value 2 and keeps the rest, so 7 becomes 5; the answer then follows value
  // 1, giving 1 for 5 and 0 for the 2 that became 0.
  const uint32_t rows[][3] = {{3, 1, 1}, {2, 0, 0}, {7, 5, 1}, {0, 0, 0}};
  for (const auto& row : rows) {
    uint32_t state = row[0];
    scpi_setOptionalBranchNoSubUsed(&state);
    EXPECT_EQ(row[1], state);
    EXPECT_EQ(static_cast<int>(row[2]), scpi_checkIfOptionalBranchWasUsed(&state));
  }
}

TEST(ScpiAnalyse, SmallPredicates) {
  // Indexed by the numeric kind, so this row also depends on the numbering of the SCPI_KIND
  // constants.
  const int complete[] = {0, 1, 1, 0, 1};
  for (int32_t kind = 0; kind <= 4; ++kind) {
    EXPECT_EQ(complete[kind], scpi_checkMessageUnitComplete(kind)) << kind;
  }
  EXPECT_EQ(1, scpi_isEmptyCommand(""));
  EXPECT_EQ(1, scpi_isEmptyCommand(" \t"));
  EXPECT_EQ(1, scpi_isEmptyCommand(nullptr));
  // A line feed is not a blank here, just as in the keyword match, so a unit holding one is not
  // empty.
  EXPECT_EQ(0, scpi_isEmptyCommand("\n"));
  EXPECT_EQ(0, scpi_isEmptyCommand("x"));
  EXPECT_EQ(1, scpi_isQuery("FREQ?"));
  // The '?' is found anywhere in the unit, even inside string data, so the answer alone does not
  // prove that the header is a query.
  EXPECT_EQ(1, scpi_isQuery("MEM:FILE \"a?b\""));
  EXPECT_EQ(0, scpi_isQuery("FREQ 1"));
  EXPECT_EQ(0, scpi_isQuery(nullptr));
}

TEST(ScpiAnalyse, CheckForAbsolutePath) {
  struct Row {
    const char* input;
    int answer;
    const char* rest;
  };
  // Blanks are consumed only together with a ':' behind them. Without one the cursor stays in
  // front of the blanks, and the node match skips them later.
  const Row rows[] = {{":SOUR", 1, "SOUR"}, {"SOUR", 0, "SOUR"}, {"  :SOUR", 1, "SOUR"},
                      {"  SOUR", 0, "  SOUR"}, {"", 0, ""}};
  for (const Row& row : rows) {
    char text[16];
    std::strcpy(text, row.input);
    char* cursor = text;
    EXPECT_EQ(row.answer, scpi_checkForAbsolutePath(&cursor)) << row.input;
    EXPECT_STREQ(row.rest, cursor) << row.input;
  }
}

TEST(ScpiAnalyse, IsOldStyleCommand) {
  struct Row {
    const char* prefix;
    const char* unit;
    int answer;
    const char* rest;  // null: rest untouched
  };
  // The answer is the length of the prefix, 7 for "alcdac=", and does not count a leading blank. A
  // ':' behind the prefix gives 0, yet rest has already moved to ":1", so a caller has to go by
  // the answer and not by rest.
  const Row rows[] = {
      {"alcdac=", "ALCDAC=12", 7, "12"},
      {"alcdac=", "alcdac=:1", 0, ":1"},
      {"alcdac=", "alcdac", 0, nullptr},
      {"alcdac=", "alcdac16=3", 0, nullptr},
      {"EXIT", "exit", 4, ""},
      {"EXIT", " EXIT", 4, ""},
      {"", "EXIT", 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.prefix) + " / " + row.unit);
    char text[32];
    std::strcpy(text, row.unit);
    char* rest = nullptr;
    EXPECT_EQ(row.answer, scpi_isOldStyleCommand(row.prefix, text, &rest));
    EXPECT_EQ(str(row.rest), str(rest));
  }
}

TEST(ScpiAnalyse, IsParam) {
  struct Row {
    const char* keyword;
    const char* parameter;
    int answer;
  };
  // Blanks behind the parameter are ignored but a blank in front prevents the match. Parameters
  // from _scpi_getParameters come with both ends trimmed, so they fit this.
  const Row rows[] = {
      {"MAXimum", "max ", 1},    {"MAXimum", "MAXIMUM", 1}, {"MAXimum", "Maximum  ", 1},
      {"ON", "on", 1},           {"MAXimum", "maxi", 0},    {"MAXimum", "MAXIMUMS", 0},
      {"MAXimum", " max", 0},    {"OFF", "of", 0},          {"MAXimum", nullptr, 0},
      {"DHCP", "dhcp\t", 1},     {"DHCP", "", 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.answer, scpi_isParam(row.keyword, row.parameter))
        << row.keyword << " / " << str(row.parameter);
  }
}

// ---- parameters ----

struct ParamRow {
  int count;
  const char* text;  // null: no parameter text at all
  // 0 for success, -109 for a missing parameter, -108 for one too many.
  int result;
  std::vector<std::string> parameters;  // checked on success
};

// A single comma at the end adds no parameter: "5," is complete for one, but for two it answers
// -109, and "5,," is one too many for one. Empty places in front or in the middle are kept as
// empty strings, so "1,,2" fills three. Quotes of either sort protect commas, a doubled quote
// stays inside the string, and the quotes remain part of the parameter.
const ParamRow kParamRows[] = {
    {1, " 5 ", 0, {"5"}},
    {1, "", -109, {}},
    {1, "   ", -109, {}},
    {1, "5,6", -108, {}},
    {1, "5,", 0, {"5"}},
    {1, "5,,", -108, {}},
    {1, "5 , ", 0, {"5"}},
    {1, "\"a b\" ", 0, {"\"a b\""}},
    {1, "\"a,b\"", 0, {"\"a,b\""}},  // a comma in string data is text
    {2, "'a,b' , \"c\"\"d,e\"", 0, {"'a,b'", "\"c\"\"d,e\""}},
    {2, "'it''s,x',\"y'z\"", 0, {"'it''s,x'", "\"y'z\""}},
    {1, "\"a\",b", -108, {}},
    {0, "", 0, {}},
    {0, "  ", 0, {}},
    {0, "x", -108, {}},
    {0, ",", -108, {}},
    {2, "1 , 2", 0, {"1", "2"}},
    {2, ",2", 0, {"", "2"}},
    {2, "5,", -109, {}},
    {3, "1,,2", 0, {"1", "", "2"}},
    {3, "a\t,\tb , c\t", 0, {"a", "b", "c"}},
    {1, nullptr, -109, {}},
    {0, nullptr, 0, {}},
};

TEST(ScpiAnalyse, GetParametersSplitsExactly) {
  for (const ParamRow& row : kParamRows) {
    SCOPED_TRACE(std::to_string(row.count) + " <- \"" + str(row.text) + "\"");
    char text[64];
    char* input = nullptr;
    // strcpy answers its destination, so input stays null only for rows without any text.
    if (row.text != nullptr) input = std::strcpy(text, row.text);
    char* p[3] = {nullptr, nullptr, nullptr};
    // All three addresses are passed whatever the count is; the count tells how many are to be
    // filled.
    ASSERT_EQ(row.result, _scpi_getParameters(input, row.count, &p[0], &p[1], &p[2]));
    if (row.result != 0) continue;
    for (size_t i = 0; i < row.parameters.size(); ++i) {
      EXPECT_EQ(row.parameters[i], str(p[i])) << "parameter " << i;
    }
  }
}

TEST(ScpiAnalyse, GetParametersRefusesWhileCommandBufferFull) {
  char text[] = "5";
  char* p = nullptr;
  // The flag is global to the lexer and must be reset before the test ends, or parameter splitting
  // in later tests would answer -350. The checks up to the reset are EXPECT, not ASSERT, so a
  // failure among them cannot skip it.
  scpi_analyse_setCbufFull(1);
  EXPECT_EQ(-350, _scpi_getParameters(text, 1, &p));
  // The flag is looked at before the parameters, so even a command that takes none is refused.
  EXPECT_EQ(-350, _scpi_getParameters(nullptr, 0));
  // List taking ignores the flag.
  char* next = nullptr;
  EXPECT_EQ(1, scpi_getNextParameter(text, &p, &next));
  scpi_analyse_setCbufFull(0);
  EXPECT_EQ(0, _scpi_getParameters(text, 1, &p));
}

TEST(ScpiAnalyse, GetNextParameterWalksAList) {
  struct Row {
    const char* text;
    std::vector<std::pair<int, std::string>> steps;  // answer, parameter
  };
  // Answer 2 means a parameter with a comma behind it, 1 the last parameter, 0 none. "a,"
  // therefore gives 2 for "a" and then 0, where an empty place in the middle still answers 2 with
  // an empty string.
  const Row rows[] = {
      {"1, 2 ,3", {{2, "1"}, {2, "2"}, {1, "3"}}},
      {"  ", {{0, "<null>"}}},
      {"a,,b", {{2, "a"}, {2, ""}, {1, "b"}}},
      {"a,", {{2, "a"}, {0, "<null>"}}},
      {" x ", {{1, "x"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    char text[32];
    std::strcpy(text, row.text);
    char* at = text;
    for (const auto& step : row.steps) {
      // Both outputs start out non-null, so a null found afterwards was written by the call.
      char* parameter = text;
      char* next = text;
      ASSERT_EQ(step.first, scpi_getNextParameter(at, &parameter, &next));
      EXPECT_EQ(step.second, str(parameter));
      if (step.first == 2) {
        ASSERT_NE(nullptr, next);
        at = next;
      } else {
        EXPECT_EQ(nullptr, next);
      }
    }
  }
}

// ---- stored header path ----

TEST(ScpiAnalyse, ExpandStoredPathKeepsWithin31Characters) {
  scpi_stored_path path = emptyPath();
  // The length says how many characters of the pattern are stored, and a ':' is added: 4 + 1 gives
  // position 5. A node that does not fit is left out whole, so the path never ends in half a
  // keyword.
  scpi_expandStoredPath("DIAGnostic", 4, &path);
  scpi_expandStoredPath("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26, &path);  // 5 + 26 + 1 = 32: too long
  EXPECT_STREQ("DIAG:", path.text);
  EXPECT_EQ(5, path.position);
  scpi_expandStoredPath("ABCDEFGHIJKLMNOPQRSTUVWXY", 25, &path);  // exactly 31 characters
  EXPECT_STREQ("DIAG:ABCDEFGHIJKLMNOPQRSTUVWXY:", path.text);
  EXPECT_EQ(31, path.position);
  scpi_expandStoredPath("X", 0, &path);  // would need a 33rd byte
  EXPECT_EQ(31, static_cast<int>(std::strlen(path.text)));
}

// A small command tree in the shape of the instrument's: common commands, the
// optional branch [SOURce<n>] with FREQuency (child CW) and POWer, then
// STATus:OPERation. It walks one unit as the tree does and answers the
// matched keywords ("SOUR<2> FREQ set"), "" for an empty unit or "-113".
class MiniTree {
 public:
  // Runs a message unit by unit and returns one result per unit, empty ones included. The path
  // survives a ';' but not a line feed. It is also cleared at the end, so one tree can run many
  // messages independently.
  std::vector<std::string> run(const char* message) {
    std::vector<std::string> results;
    std::string copy(message);
    size_t start = 0;
    for (;;) {
      const size_t end = copy.find_first_of(";\n", start);
      // In "SOUR:FREQ 1;;POW 2" the separators are at 11 and 12, so the second round starts at 12,
      // takes length 0 and yields an empty unit. For the last unit npos as the length takes all
      // that is left.
      const std::string unit = copy.substr(start, end == std::string::npos ? end : end - start);
      results.push_back(unitResult(unit));
      if (end == std::string::npos) break;
      if (copy[end] == '\n') scpi_clearStoredPath(&path_);  // end of a program message
      start = end + 1;
    }
    scpi_clearStoredPath(&path_);
    return results;
  }

 private:
  std::string unitResult(const std::string& unit) {
    char text[128];
    std::strcpy(text, unit.c_str());
    char* cursor = text;
    // Both a leading ':' and an empty unit send the next header back to the root. The first call
    // also moves the cursor past the ':', so it has to run before any node is matched.
    if (scpi_checkForAbsolutePath(&cursor) || scpi_isEmptyCommand(text)) {
      scpi_clearStoredPath(&path_);
    }
    // The match functions replay the stored path from its position before they read the text. The
    // last unit left that position at the end, so without the rewind "POW 2" after "SOUR:FREQ 1"
    // would be looked up at the root.
    scpi_rewindStoredPath(&path_);
    int32_t kind = SCPI_KIND_SUBNODE;
    std::string walked;
    for (const char* common : {"*CLS", "*RST"}) {
      // Common commands match although a stored path is waiting and use up none of it, which is
      // why "*CLS" between two units does not disturb the second.
      if (scpi_checkNode(common, &cursor, &kind, &path_)) return leaf(common, kind);
    }
    uint32_t state = SCPI_BRANCH_NAMED | SCPI_BRANCH_OPEN;
    int32_t index = 0;
    if (scpi_checkOptionalBranchNode("SOURce", &cursor, &kind, &path_, &state, &index)) {
      // State 3 means that SOURce was written or replayed from the stored path. A replayed one has
      // no suffix, so after "SOUR2:FREQ 1" the unit "POW 2" reports plain "SOUR".
      if (state == 3) {
        walked = index == SCPI_INDEX_NONE ? "SOUR " : "SOUR<" + std::to_string(index) + "> ";
      }
      if (kind == SCPI_KIND_SUBNODE) {
        if (scpi_checkNode("FREQuency", &cursor, &kind, &path_)) {
          if (kind != SCPI_KIND_SUBNODE) return leaf(walked + "FREQ", kind);
          if (scpi_checkNode("CW", &cursor, &kind, &path_) && kind != SCPI_KIND_SUBNODE) {
            return leaf(walked + "FREQ CW", kind);
          }
          // Once FREQuency has matched with a ':' the walk cannot go back to a sibling, because
          // cursor or path position has moved on.
          return "-113";
        }
        if (scpi_checkNode("POWer", &cursor, &kind, &path_)) {
          return kind != SCPI_KIND_SUBNODE ? leaf(walked + "POW", kind) : "-113";
        }
      }
      if (state == 3) return "-113";  // SOURce written, no child matched
      // The branch was only implied and nothing in it matched, so the header may still belong to a
      // sibling at the root, such as STATus.
      scpi_setOptionalBranchNoSubUsed(&state);
    }
    if (scpi_checkNode("STATus", &cursor, &kind, &path_) && kind == SCPI_KIND_SUBNODE) {
      if (scpi_checkNode("OPERation", &cursor, &kind, &path_) && kind != SCPI_KIND_SUBNODE) {
        return leaf("STAT OPER", kind);
      }
      return "-113";
    }
    // Reached by empty units and by headers that no node took; only the unit's text tells them
    // apart.
    return scpi_isEmptyCommand(text) ? "" : "-113";
  }

  static std::string leaf(const std::string& name, int32_t kind) {
    return name + (kind == SCPI_KIND_QUERY ? " query" : kind == SCPI_KIND_SET ? " set" : " ?");
  }

  // All that one unit hands on to the next.
  scpi_stored_path path_ = emptyPath();
};

struct MessageRow {
  const char* message;
  std::vector<std::string> results;
};

// A unit is looked up below the last node that was followed by ':'. "SOUR:FREQ 1" stores "SOUR:",
// so "POW 2" is found there; "SOUR:FREQ:CW 1" stores "SOUR:FREQ:", and since POWer is no child of
// FREQuency the same "POW 2" gives -113.
const MessageRow kMessageRows[] = {
    {"SOUR:FREQ 1;POW 2", {"SOUR FREQ set", "SOUR POW set"}},
    {"SOUR:FREQ 1;:POW 2", {"SOUR FREQ set", "POW set"}},
    {"SOUR:FREQ:CW 1;POW 2", {"SOUR FREQ CW set", "-113"}},
    {"SOUR:FREQ 1\nPOW 2", {"SOUR FREQ set", "POW set"}},
    {"SOUR2:FREQ 1;POW 2", {"SOUR<2> FREQ set", "SOUR POW set"}},
    {"FREQ 1;POW?", {"FREQ set", "POW query"}},
    {"FREQ:CW 1;CW?", {"FREQ CW set", "FREQ CW query"}},
    // Common commands after a compound header run and leave the path alone.
    {"SOUR:FREQ 1;*CLS", {"SOUR FREQ set", "*CLS set"}},
    {"SOUR:FREQ 1;*CLS;POW 2", {"SOUR FREQ set", "*CLS set", "SOUR POW set"}},
    {"SOUR:FREQ 1;:*CLS", {"SOUR FREQ set", "*CLS set"}},
    // Blanks after ';' are skipped, a ':' behind them still starts at the root.
    {"SOUR:FREQ 1; POW 2", {"SOUR FREQ set", "SOUR POW set"}},
    {"SOUR:FREQ 1;  :POW 2", {"SOUR FREQ set", "POW set"}},
    {"SOUR:FREQ 1; SOUR3:FREQ?", {"SOUR FREQ set", "-113"}},  // SOUR:SOUR3 does not exist
    {"SOUR:FREQ 1; :SOUR3:FREQ?", {"SOUR FREQ set", "SOUR<3> FREQ query"}},
    // An empty unit clears the path.
    {"SOUR:FREQ 1;;POW 2", {"SOUR FREQ set", "", "POW set"}},
    {"STAT:OPER?;OPER?", {"STAT OPER query", "STAT OPER query"}},
    {"STAT:OPER?;SOUR:FREQ?", {"STAT OPER query", "-113"}},
    // Malformed headers.
    {"SOUR:", {"-113"}},
    {"SOUR::FREQ 1", {"-113"}},
    {"SOUR:FREQUEN 1", {"-113"}},
    {"FREQ,1", {"-113"}},
    {"SOUR : FREQ 1", {"-113"}},
};

TEST(ScpiAnalyse, StoredHeaderPathOfCompoundCommands) {
  MiniTree tree;
  for (const MessageRow& row : kMessageRows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.results, tree.run(row.message));
  }
}

TEST(ScpiAnalyse, StoredPathHoldsShortFormsWithoutSuffix) {
  scpi_stored_path path = emptyPath();
  char text[] = "source2:frequency:cw 5";
  char* cursor = text;
  int32_t kind = SCPI_KIND_SUBNODE;
  int32_t index = 0;
  // The three calls consume one header: the first two nodes end in ':' and are stored as "SOUR:"
  // and "FREQ:", while CW ends the header and is not.
  ASSERT_EQ(1, scpi_checkNodeWithIndex("SOURce", &cursor, &kind, &index, &path));
  ASSERT_EQ(1, scpi_checkNode("FREQuency", &cursor, &kind, &path));
  ASSERT_EQ(1, scpi_checkNode("CW", &cursor, &kind, &path));
  EXPECT_EQ(SCPI_KIND_SET, kind);
  EXPECT_STREQ("SOUR:FREQ:", path.text);
  EXPECT_STREQ("5", cursor);

  // Replay moves the path position, never the cursor.
  scpi_rewindStoredPath(&path);
  char next[] = "POW 2";
  cursor = next;
  kind = SCPI_KIND_SUBNODE;
  // Matched from the stored "SOUR:" although the text says "POW 2". The stored form has no number,
  // so the index changes from the earlier 2 to SCPI_INDEX_NONE.
  ASSERT_EQ(1, scpi_checkNodeWithIndex("SOURce", &cursor, &kind, &index, &path));
  EXPECT_EQ(SCPI_INDEX_NONE, index);
  EXPECT_EQ(SCPI_KIND_SUBNODE, kind);
  EXPECT_EQ(next, cursor);
  EXPECT_EQ(0, scpi_checkNode("POWer", &cursor, &kind, &path));  // FREQ: comes first
  ASSERT_EQ(1, scpi_checkNode("FREQuency", &cursor, &kind, &path));
  EXPECT_EQ(next, cursor);
  // The path is used up after "FREQ:", so this call is the first to read the new text.
  ASSERT_EQ(1, scpi_checkNode("POWer", &cursor, &kind, &path));
  EXPECT_STREQ("2", cursor);
}

}  // namespace
