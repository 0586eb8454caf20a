// Error queue and error texts: order, overflow, reply formatting within the
// room, and reads that do not fit losing nothing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "scpi/scpi_errorqueue.h"

namespace {

// Fills an error queue, reads it back as reply text of the form code,"text" and compares both the
// order and what is left behind. Reading takes entries out, so next and drain empty the queue
// while they check it. A read answers 0, or -400 if the reply does not fit, and in that case the
// queue must be as before. The formatting below the queue is tested on its own, with fill
// characters around the room to show stray writes.
class ErrorQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled with a pattern so that the queue works only if scpi_initErrorQueue sets every field
    // it relies on.
    std::memset(&queue_, 0x5A, sizeof queue_);
    scpi_initErrorQueue(&queue_);
  }

  void push(std::initializer_list<int32_t> codes) {
    for (int32_t code : codes) scpi_pushErrorQueue(code, &queue_);
  }

  // SYSTem:ERRor? with plenty of room.
  std::string next(int32_t* code = nullptr) {
    char text[128];
    int32_t length = -1;
    // The code pointer may be null, as in most calls of next. The length leaves out the closing
    // NUL.
    EXPECT_EQ(0, scpi_popErrorQueue(&queue_, code, text, sizeof text, &length));
    EXPECT_EQ(static_cast<int32_t>(std::strlen(text)), length);
    return text;
  }

  std::vector<int32_t> drain() {
    std::vector<int32_t> codes;
    // The loop asks for emptiness instead of waiting for code 0, because reading an empty queue
    // also succeeds and would append a 0 to the list.
    while (!scpi_isErrorQueueEmpty(&queue_)) {
      int32_t code = 0;
      next(&code);
      codes.push_back(code);
    }
    return codes;
  }

  scpi_error_queue queue_;
};

TEST_F(ErrorQueue, OldestFirstAndEmptyReadsNoError) {
  EXPECT_EQ(1, scpi_isErrorQueueEmpty(&queue_));
  push({-113, 0, -108, -222});  // 0 is never queued
  EXPECT_EQ(0, scpi_isErrorQueueEmpty(&queue_));
  EXPECT_EQ("-113,\"Undefined header\"", next());
  EXPECT_EQ("-108,\"Parameter not allowed\"", next());
  int32_t code = 1;
  EXPECT_EQ("-222,\"Data out of range\"", next(&code));
  EXPECT_EQ(-222, code);
  EXPECT_EQ("0,\"No error\"", next(&code));
  EXPECT_EQ(0, code);
  EXPECT_EQ("0,\"No error\"", next());
  EXPECT_EQ(1, scpi_isErrorQueueEmpty(&queue_));
}

TEST_F(ErrorQueue, FiftyFirstReplacesTheFiftiethByOverflow) {
  std::vector<int32_t> expected;
  // Pushes -1001 to -1052. The first 49 stay, the 51st turns the place of -1050 into -350, and the
  // 52nd leaves no further trace, so 50 entries come out.
  for (int32_t i = 1; i <= 52; ++i) scpi_pushErrorQueue(-1000 - i, &queue_);
  for (int32_t i = 1; i <= 49; ++i) expected.push_back(-1000 - i);
  expected.push_back(-350);
  EXPECT_EQ(expected, drain());
  EXPECT_EQ("0,\"No error\"", next());
}

TEST_F(ErrorQueue, FiftyEntriesAllKept) {
  std::vector<int32_t> expected;
  // Exactly full is not yet an overflow: the 50th entry keeps its own code.
  for (int32_t i = 1; i <= 50; ++i) {
    scpi_pushErrorQueue(-i, &queue_);
    expected.push_back(-i);
  }
  EXPECT_EQ(expected, drain());
}

TEST_F(ErrorQueue, WrapsAroundTheRing) {
  std::vector<int32_t> expected;
  int32_t code = -1;
  // Several laps of pushing 7 and reading 5, then the rest.
  for (int lap = 0; lap < 20; ++lap) {
    // Each lap leaves two entries more, and the last one peaks at 38 + 7 = 45, below the limit of
    // 50, so no overflow mixes into the order. Afterwards 140 are pushed and 100 read, and code
    // stands at -141, the first number not used.
    for (int i = 0; i < 7; ++i) scpi_pushErrorQueue(code--, &queue_);
    for (int i = 0; i < 5; ++i) next();
  }
  // 40 entries left: the oldest is the 101st pushed.
  for (int32_t c = -101; c > code; --c) expected.push_back(c);
  EXPECT_EQ(expected, drain());
}

TEST_F(ErrorQueue, ClearEmptiesForCls) {
  push({-113, -222});
  scpi_clearErrorQueue(&queue_);
  EXPECT_EQ(1, scpi_isErrorQueueEmpty(&queue_));
  push({-100});
  EXPECT_EQ(std::vector<int32_t>{-100}, drain());
}

struct FormatRow {
  int32_t code;
  const char* text;
};

// Extended codes are -(reason * 65536 + 200): reason 1 gives -65736, reason 7 gives -458952. Their
// text joins the general and the detail part by ';'. A code without a text is no failure but gives
// empty quotes. INT32_MIN is included because its positive value does not fit 32 bits.
const FormatRow kFormatRows[] = {
    {0, "0,\"No error\""},
    {-100, "-100,\"Command error\""},
    {-109, "-109,\"Missing parameter\""},
    {-131, "-131,\"Invalid suffix\""},
    {-200, "-200,\"Execution error\""},
    {-224, "-224,\"Illegal parameter value\""},
    {-226, "-226,\"Lists not same length\""},
    {-240, "-240,\"Hardware error\""},
    {-321, "-321,\"Out of memory\""},
    {-350, "-350,\"Queue overflow\""},
    {-365, "-365,\"Time out error\""},
    {-400, "-400,\"Query error\""},
    {-1, "-1,\"\""},
    {-2, "-2,\"\""},
    {-65736, "-65736,\"Execution error;No measurement running\""},
    {-131272, "-131272,\"Execution error;No signal detected\""},
    {-196808, "-196808,\"Execution error;No valid beat detected\""},
    {-262344, "-262344,\"Execution error;Lock failed\""},
    {-327880, "-327880,\"Execution error;Measurement failed\""},
    {-393416, "-393416,\"Execution error;Timeout\""},
    {ATE_ERROR_TIMEOUT, "-393416,\"Execution error;Timeout\""},
    {scpi_extendedErrorCode(7), "-458952,\"\""},  // reason without detail text
    {-(65536 + 113), "-65649,\"\""},                // detail looked up by the full code
    {INT32_MIN, "-2147483648,\"\""},
};

TEST(ErrorText, EveryFormat) {
  for (const FormatRow& row : kFormatRows) {
    char text[80];
    int32_t length = -1;
    ASSERT_EQ(0, scpi_errorCode2Str(text, row.code, sizeof text, &length)) << row.code;
    EXPECT_STREQ(row.text, text);
    EXPECT_EQ(static_cast<int32_t>(std::strlen(row.text)), length);
  }
}

TEST(ErrorText, TablesEndAndLookUp) {
  EXPECT_STREQ("Undefined header", scpi_errorText(-113));
  EXPECT_EQ(nullptr, scpi_errorText(-1));
  EXPECT_STREQ("Lock failed", scpi_ateErrorText(-262344));
  EXPECT_EQ(nullptr, scpi_ateErrorText(-200));
  size_t rows = 0;
  while (scpierr_strings[rows].text != nullptr) ++rows;
  // The tables end at a row with null text. The counts are exact, so adding a text means changing
  // them here too.
  EXPECT_EQ(20u, rows);
  EXPECT_EQ(0, scpierr_strings[rows].code);
  rows = 0;
  while (ateerr_strings[rows].text != nullptr) ++rows;
  EXPECT_EQ(6u, rows);
}

TEST(ErrorText, NeverWritesBeyondTheRoom) {
  const std::string full = "-65736,\"Execution error;No measurement running\"";
  // The full reply has 47 characters and needs 48 bytes with the NUL, so only the last round
  // succeeds.
  for (int32_t room = 0; room <= static_cast<int32_t>(full.size()) + 1; ++room) {
    SCOPED_TRACE(room);
    char text[64];
    std::memset(text, '#', sizeof text);
    int32_t length = -1;
    const int result = scpi_errorCode2Str(text, -65736, room, &length);
    for (size_t i = static_cast<size_t>(room); i < sizeof text; ++i) ASSERT_EQ('#', text[i]);
    if (room > static_cast<int32_t>(full.size())) {
      EXPECT_EQ(0, result);
      EXPECT_EQ(full, text);
      EXPECT_EQ(static_cast<int32_t>(full.size()), length);
    } else {
      EXPECT_EQ(-400, result);
      EXPECT_EQ(0, length);
      // With some room a failed call leaves an empty string; with room 0 not even the NUL may be
      // written, so there is no string to compare.
      if (room > 0) {
        EXPECT_STREQ("", text);
      }
    }
  }
  // Without a buffer the call answers 0, although the text would not fit the stated 10 bytes. The
  // length pointer may be null as well.
  EXPECT_EQ(0, scpi_errorCode2Str(nullptr, -113, 10, nullptr));
  char guard = '#';
  EXPECT_EQ(-400, scpi_errorCode2Str(&guard, -113, -5, nullptr));
  EXPECT_EQ('#', guard);
}

TEST_F(ErrorQueue, NextThatDoesNotFitLosesNothing) {
  push({-113, -108});
  char text[8];
  int32_t length = -1;
  int32_t code = 0;
  // The first reply needs 24 bytes and gets 8. The entry may leave the queue only once its text is
  // complete, or the error would be lost unread.
  EXPECT_EQ(-400, scpi_popErrorQueue(&queue_, &code, text, sizeof text, &length));
  EXPECT_EQ(0, length);
  EXPECT_EQ(std::vector<int32_t>({-113, -108}), drain());
}

TEST_F(ErrorQueue, AllJoinsEntriesByComma) {
  push({-113, -108, -65736});
  char text[200];
  int32_t length = -1;
  ASSERT_EQ(0, scpi_getAndClearWholeErrorQueue(&queue_, text, sizeof text, &length));
  const std::string expected =
      "-113,\"Undefined header\",-108,\"Parameter not allowed\","
      "-65736,\"Execution error;No measurement running\"";
  EXPECT_EQ(expected, text);
  EXPECT_EQ(static_cast<int32_t>(expected.size()), length);
  EXPECT_EQ(1, scpi_isErrorQueueEmpty(&queue_));
  // The first read emptied the queue, so the second answers the same text as a single read of an
  // empty queue.
  ASSERT_EQ(0, scpi_getAndClearWholeErrorQueue(&queue_, text, sizeof text, &length));
  EXPECT_STREQ("0,\"No error\"", text);
}

TEST_F(ErrorQueue, AllThatDoesNotFitLosesNothing) {
  const std::string expected = "-113,\"Undefined header\",-222,\"Data out of range\",-1,\"\"";
  for (int32_t room = 0; room <= static_cast<int32_t>(expected.size()) + 1; ++room) {
    SCOPED_TRACE(room);
    // Both outcomes end with an empty queue, since drain empties it after a failure, so each room
    // starts from a fresh one.
    scpi_initErrorQueue(&queue_);
    push({-113, -222, -1});
    char text[96];
    std::memset(text, '#', sizeof text);
    int32_t length = -1;
    const int result = scpi_getAndClearWholeErrorQueue(&queue_, text, room, &length);
    for (size_t i = static_cast<size_t>(room); i < sizeof text; ++i) ASSERT_EQ('#', text[i]);
    if (room > static_cast<int32_t>(expected.size())) {
      ASSERT_EQ(0, result);
      EXPECT_EQ(expected, text);
      EXPECT_EQ(1, scpi_isErrorQueueEmpty(&queue_));
    } else {
      // It is all or nothing: with room 30 the first entry's 23 characters would fit, but all
      // three entries must still be there.
      ASSERT_EQ(-400, result);
      EXPECT_EQ(0, length);
      EXPECT_EQ(std::vector<int32_t>({-113, -222, -1}), drain());
    }
  }
}

TEST(ErrorQueueHelpers, Itoa) {
  struct Row {
    int value;
    int base;
    const char* text;
  };
  // Bases 2 to 35 work, with letters from 10 on, so 34 in base 35 is "y"; bases 1 and 36 give an
  // empty string. INT_MIN is the value whose sign cannot simply be turned in an int.
  const Row rows[] = {
      {255, 16, "ff"},   {-10, 10, "-10"},          {0, 2, "0"},
      {5, 2, "101"},     {34, 35, "y"},              {35, 36, ""},
      {7, 1, ""},        {INT_MIN, 10, "-2147483648"}, {INT_MAX, 16, "7fffffff"},
  };
  for (const Row& row : rows) {
    char buffer[40];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(buffer, itoa(row.value, buffer, row.base));
    EXPECT_STREQ(row.text, buffer) << row.value << " base " << row.base;
  }
  char text[] = "abcde";
  // Both pointers are inclusive: "bcd" is turned round and the outer letters stay.
  strreverse(text + 1, text + 3);
  EXPECT_STREQ("adcbe", text);
}

}  // namespace
