// Status block accessors and the STATus:OPERation / STATus:QUEStionable node.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scpi/scpi_node_status_registers.h"
#include "scpi/status_registers.h"

namespace {

TEST(StatusRegisters, EseAndSreKeepTheLowEightBits) {
  device_status_registers block;
  // The block starts as non-zero garbage, so the all-zero comparison below can pass only if the
  // init call really writes every byte.
  std::memset(&block, 0xA5, sizeof block);
  deviceStatusRegistersInit(&block);
  const uint8_t zero[sizeof block] = {};
  EXPECT_EQ(0, std::memcmp(&block, zero, sizeof block));

  // Each row holds the value written and the value read back, which is the value modulo 256: 300
  // is 256 + 44, so 44 returns, and 256 itself leaves 0.
  const uint32_t rows[][2] = {{300, 44}, {256, 0}, {511, 255}, {0xFFFFFFFFu, 255}, {7, 7}};
  for (const auto& row : rows) {
    statusregister_setEse(&block, row[0]);
    statusregister_setSre(&block, row[0]);
    EXPECT_EQ(row[1], statusregister_getEse(&block)) << row[0];
    EXPECT_EQ(row[1], statusregister_getSre(&block)) << row[0];
    // Nothing raises an event, so the status byte stays 0 whatever is enabled.
    EXPECT_EQ(0, statusregister_getStb(&block));
    EXPECT_EQ(0, statusregister_getEsr(&block));
  }
}

TEST(StatusRegisters, StatusByteSummarisesEnabledEvents) {
  // The first seven fields are loaded into a block and stb is the byte expected from them. A
  // summary bit needs an event and its enable to share a bit, so event 4 with enable 8 gives 0.
  struct Row {
    uint16_t operEvent, operEnable, quesEvent, quesEnable, esr, ese, sre;
    uint16_t stb;
  };
  // OPERation sums up into 0x80, QUEStionable into 0x08 and ESR & ESE into 0x20. 0x40 is added
  // when one of these is also set in SRE: summary 0x08 with SRE 0x08 gives 0x48, but with SRE 0x80
  // stays 0x08.
  const Row rows[] = {
      {1, 0, 0, 0, 0, 0, 0, 0x00},      {1, 1, 0, 0, 0, 0, 0, 0x80},
      {0, 0, 4, 4, 0, 0, 0, 0x08},      {0, 0, 4, 8, 0, 0, 0, 0x00},
      {0, 0, 0, 0, 0x20, 0x21, 0, 0x20}, {0, 0, 4, 4, 0, 0, 0x08, 0x48},
      {0, 0, 4, 4, 0, 0, 0x80, 0x08},   {2, 2, 0, 0, 0, 0, 0x40, 0x80},  // MSS is no source
  };
  for (const Row& row : rows) {
    device_status_registers block{};
    block.operation.event = row.operEvent;
    block.operation.enable = row.operEnable;
    block.questionable.event = row.quesEvent;
    block.questionable.enable = row.quesEnable;
    block.esr = row.esr;
    block.ese = row.ese;
    block.sre = row.sre;
    EXPECT_EQ(row.stb, statusregister_getStb(&block));
  }
}

TEST(StatusRegisters, ClsClearsEventsOnly) {
  device_status_registers block{};
  // The values follow the field order enable, condition, negative transition, positive transition,
  // event, so the events are 5 and 10, and every field holds a different number to expose a
  // mix-up.
  block.operation = {1, 2, 3, 4, 5};
  block.questionable = {6, 7, 8, 9, 10};
  block.esr = 0x21;
  block.ese = 0x20;
  block.sre = 0x10;
  statusregister_clearEvents(&block);
  EXPECT_EQ(0, block.operation.event);
  EXPECT_EQ(0, block.questionable.event);
  EXPECT_EQ(0, block.esr);
  EXPECT_EQ(1, block.operation.enable);
  EXPECT_EQ(2, block.operation.condition);
  EXPECT_EQ(9, block.questionable.ptransition);
  EXPECT_EQ(0x20, block.ese);
  EXPECT_EQ(0x10, block.sre);
  // Clearing events left this enable at 6, so the 0 below comes from the init call, and the other
  // register's 1 shows that it resets only the register it is given.
  statusRegisterInit(&block.questionable);
  EXPECT_EQ(0, block.questionable.enable);
  EXPECT_EQ(1, block.operation.enable);
}

// One unit as the tree hands it over: STATus and the register keyword are
// matched first, then the node gets the rest.
struct NodeRow {
  const char* unit;
  status_register before;
  // What the node returns: 1 once a keyword matched, even if the unit then ends in an error, and 0
  // if none matched.
  int answer;
  // The error code left behind. runNode presets -113, so a row expecting -113 holds whether the
  // node writes that code or leaves it alone.
  int32_t result;
  const char* reply;
  status_register after;
};

const status_register kSome = {11, 12, 13, 14, 15};  // enable, condition, ntr, ptr, event

// Reading the event register empties it, so 15 is answered and 0 remains, while the other queries
// change nothing. Sets keep the low 16 bits: 65541 is 65536 + 5 and stores 5. A rejected set
// leaves the register as it was.
const NodeRow kNodeRows[] = {
    {"STAT:OPER?", kSome, 1, 0, "15", {11, 12, 13, 14, 0}},
    {"STAT:OPER:EVEN?", kSome, 1, 0, "15", {11, 12, 13, 14, 0}},
    {"stat:operation:event?", kSome, 1, 0, "15", {11, 12, 13, 14, 0}},
    {"STAT:OPER?", {}, 1, 0, "0", {}},
    {"STAT:OPER:COND?", kSome, 1, 0, "12", kSome},
    {"STAT:OPER:COND? 1", kSome, 1, -108, "12", kSome},  // answers and reports
    {"STAT:OPER:ENAB?", kSome, 1, 0, "11", kSome},
    {"STAT:OPER:NTR?", kSome, 1, 0, "13", kSome},
    {"STAT:OPER:PTRansition?", kSome, 1, 0, "14", kSome},
    {"STAT:QUES:ENAB 5", {}, 1, 0, "", {5, 0, 0, 0, 0}},
    {"STAT:QUES:ENAB 65541", {}, 1, 0, "", {5, 0, 0, 0, 0}},
    {"STAT:QUES:ENABLE 65535", {}, 1, 0, "", {65535, 0, 0, 0, 0}},
    {"STAT:QUES:NTR 7", {}, 1, 0, "", {0, 0, 7, 0, 0}},
    {"STAT:QUES:PTR 9", {}, 1, 0, "", {0, 0, 0, 9, 0}},
    {"STAT:QUES:ENAB", kSome, 1, -109, "", kSome},
    {"STAT:QUES:ENAB 1,2", kSome, 1, -108, "", kSome},
    {"STAT:QUES:ENAB abc", kSome, 1, -224, "", kSome},
    {"STAT:OPER:COND 1", kSome, 1, -113, "", kSome},
    {"STAT:OPER:EVEN 1", kSome, 1, -113, "", kSome},
    {"STAT:OPER 1", kSome, 1, -113, "", kSome},
    {"STAT:OPER:EVEN:X", kSome, 1, -113, "", kSome},
    {"STAT:OPER:ENAB:X 1", kSome, 1, -113, "", kSome},
    {"STAT:OPER:FOO?", kSome, 0, -113, "", kSome},
    {"STAT:OPER:CONDX?", kSome, 0, -113, "", kSome},
};

int32_t runNode(const char* unit, status_register* reg, char* reply, int32_t room,
                int32_t* result, int32_t* length, scpi_stored_path* path) {
  // The cursor walks through a writable copy, so a unit in the table must stay below 64 characters
  // with its terminator.
  static char text[64];
  std::strcpy(text, unit);
  char* cursor = text;
  int32_t kind = SCPI_KIND_SUBNODE;
  EXPECT_EQ(1, scpi_checkNode("STATus", &cursor, &kind, path));
  // Trying the second keyword relies on a failed match leaving the cursor where it was.
  if (scpi_checkNode("OPERation", &cursor, &kind, path) == 0) {
    EXPECT_EQ(1, scpi_checkNode("QUEStionable", &cursor, &kind, path));
  }
  *result = -113;
  *length = 0;
  // Rows without an answer compare against an empty string, so the reply must be terminated before
  // the node runs.
  reply[0] = '\0';
  return scpi_node_status_registers(result, &kind, &cursor, reply, room, length, path, reg);
}

// This compares raw bytes, so padding added to the struct would count too and could make equal
// registers differ.
bool same(const status_register& a, const status_register& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(StatusRegisterNode, QueriesAndSets) {
  for (const NodeRow& row : kNodeRows) {
    SCOPED_TRACE(row.unit);
    status_register reg = row.before;
    // A fresh path for each row keeps the header of one unit from being replayed into the next.
    scpi_stored_path path{};
    char reply[32];
    int32_t result = 0;
    int32_t length = -1;
    EXPECT_EQ(row.answer, runNode(row.unit, &reg, reply, sizeof reply, &result, &length, &path));
    EXPECT_EQ(row.result, result);
    EXPECT_STREQ(row.reply, reply);
    // The length leaves out the terminator: "15" counts as 2.
    EXPECT_EQ(static_cast<int32_t>(std::strlen(row.reply)), length);
    EXPECT_TRUE(same(row.after, reg));
  }
}

TEST(StatusRegisterNode, ReplyThatDoesNotFit) {
  status_register reg = kSome;
  scpi_stored_path path{};
  char reply[4] = {'#', '#', '#', '#'};
  int32_t result = 0;
  int32_t length = -1;
  // The answer "12" needs three bytes with its terminator but the room is 2. The node still
  // returns 1, reports -400 with length 0, and the '#' just past the room shows it did not write
  // beyond it.
  EXPECT_EQ(1, runNode("STAT:OPER:COND?", &reg, reply, 2, &result, &length, &path));
  EXPECT_EQ(-400, result);
  EXPECT_EQ(0, length);
  EXPECT_EQ('#', reply[2]);
}

TEST(StatusRegisterNode, NullRegisterMatchesNothing) {
  // ENAB 5 would be a valid set on a real register, so the 0 and the untouched -113 are due to the
  // null register alone.
  char text[] = "ENAB 5";
  char* cursor = text;
  int32_t kind = SCPI_KIND_SUBNODE;
  int32_t result = -113;
  int32_t length = 0;
  char reply[8] = "";
  EXPECT_EQ(0, scpi_node_status_registers(&result, &kind, &cursor, reply, sizeof reply, &length,
                                          nullptr, nullptr));
  EXPECT_EQ(-113, result);
}

TEST(StatusRegisterNode, CompoundHeaderReachesTheSameRegister) {
  // STAT:QUES:ENAB 5;ENAB? in one program message.
  status_register reg{};
  scpi_stored_path path{};
  char first[] = "STAT:QUES:ENAB 5";
  char* cursor = first;
  int32_t kind = SCPI_KIND_SUBNODE;
  ASSERT_EQ(1, scpi_checkNode("STATus", &cursor, &kind, &path));
  ASSERT_EQ(1, scpi_checkNode("QUEStionable", &cursor, &kind, &path));
  int32_t result = -113;
  int32_t length = 0;
  char reply[16] = "";
  ASSERT_EQ(1, scpi_node_status_registers(&result, &kind, &cursor, reply, sizeof reply, &length,
                                          &path, &reg));
  EXPECT_EQ(0, result);
  // Only the nodes above the last keyword are stored; ENAB is not, which lets the next unit put
  // its own keyword there.
  EXPECT_STREQ("STAT:QUES:", path.text);

  // Matching starts again from the beginning of the stored path, so the two checks below succeed
  // on STAT and QUES although the new text begins with ENAB.
  scpi_rewindStoredPath(&path);
  char second[] = "ENAB?";
  cursor = second;
  kind = SCPI_KIND_SUBNODE;
  ASSERT_EQ(1, scpi_checkNode("STATus", &cursor, &kind, &path));
  ASSERT_EQ(1, scpi_checkNode("QUEStionable", &cursor, &kind, &path));
  result = -113;
  ASSERT_EQ(1, scpi_node_status_registers(&result, &kind, &cursor, reply, sizeof reply, &length,
                                          &path, &reg));
  EXPECT_EQ(0, result);
  // The 5 written by the first unit comes back, so both units addressed the same register.
  EXPECT_STREQ("5", reply);
}

}  // namespace
