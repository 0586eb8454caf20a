// Link records and the transport side of the tqcomm operations.
#include "scpi/scpi_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "scpi/scpi_execute.h"
#include "tests/scpi/exec_test_support.h"

using namespace exectest;

namespace {

// The name field keeps 32 characters: the second name comes back cut after "ch", its 32nd
// character, and init still answers 0. The marks start at -1, not 0, because 0 is a valid position
// in the command buffer.
TEST(ScpiLink, InitSetsUpTheRecordAndAppendsInOrder) {
  scpi_link_record* list = nullptr;
  scpi_link_initAll(&list);
  scpi_link_record a{}, b{}, c{};
  ASSERT_EQ(scpi_link_init(&list, &a, 16, 32, "first"), 0);
  ASSERT_EQ(scpi_link_init(&list, &b, 16, 32, "a name longer than thirty-two characters"), 0);
  ASSERT_EQ(scpi_link_init(&list, &c, 16, 32, "third"), 0);
  EXPECT_EQ(list, &a);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(b.next, &c);
  EXPECT_EQ(c.next, nullptr);
  EXPECT_STREQ(b.name, "a name longer than thirty-two ch");
  EXPECT_EQ(a.cmdCapacity, 16);
  EXPECT_EQ(a.ansCapacity, 32);
  EXPECT_EQ(a.lastComma, -1);
  EXPECT_EQ(a.blockHeaderMark, -1);
  EXPECT_EQ(a.endMark, -1);
  EXPECT_EQ(a.keepAnswers, 1);
  EXPECT_EQ(a.flags, 0u);
  EXPECT_STREQ(a.headerPath.text, "");
  EXPECT_EQ(scpi_exec_receivingBlockData(&a), 0);
  EXPECT_EQ(scpi_exec_sendingBlockData(&a), 0);
  // A command capacity of 0 is refused with -321, and the refused record must not reach the list,
  // so the last good record still ends it.
  scpi_link_record bad{};
  EXPECT_EQ(scpi_link_init(&list, &bad, 0, 32, "bad"), -321);
  EXPECT_EQ(c.next, nullptr);
  for (scpi_link_record* l : {&a, &b, &c}) scpi_link_destroy(l);
}

TEST(ScpiLink, QueryEchoFlag) {
  Link link(16, 16);
  EXPECT_EQ(scpi_link_isQueryEchoEnabled(&link.rec), 0);
  // A second, unrelated flag is set first, so that switching the echo on and off is seen to change
  // its own bit and leave the rest of the word alone.
  link->flags = SCPI_LINK_FLAG_STOP_WAIT;
  scpi_link_enableQueryEcho(&link.rec);
  EXPECT_EQ(scpi_link_isQueryEchoEnabled(&link.rec), 1);
  scpi_link_disableQueryEcho(&link.rec);
  EXPECT_EQ(scpi_link_isQueryEchoEnabled(&link.rec), 0);
  EXPECT_EQ(link->flags, SCPI_LINK_FLAG_STOP_WAIT);
}

// Follows the command buffer from empty to full. Each tqcommOpenCmd is paired with a
// tqcommCloseCmd, even where no room was given out. The END mark holds the index of the last byte,
// so three bytes from position 0 give a mark of 2.
TEST(ScpiLink, CommandSideRoomAndEnd) {
  Link link(8, 16);
  char* at = nullptr;
  EXPECT_EQ(tqcommOpenCmd(&link.rec, &at), 8);
  EXPECT_EQ(at, link->cmd);
  std::memcpy(at, "abc", 3);
  tqcommEndCmd(&link.rec, 3);
  tqcommCloseCmd(&link.rec, 3);
  EXPECT_EQ(link->cmdFill, 3);
  EXPECT_EQ(link->endMark, 2);
  // While the END mark is pending the transport may read nothing.
  EXPECT_EQ(tqcommOpenCmd(&link.rec, &at), 0);
  tqcommCloseCmd(&link.rec, 0);
  // Clearing the mark by hand takes the place of a pass over the message. The three bytes stay in
  // the buffer, so only 8 - 3 = 5 of the next 8 are accepted.
  link->endMark = -1;
  EXPECT_EQ(tqcommWriteCmd(&link.rec, "defghijk", 8), 5);
  EXPECT_EQ(std::string(link->cmd, 8), "abcdefgh");
  EXPECT_EQ(tqcommOpenCmd(&link.rec, &at), 0);
  // A count beyond the room handed out is not committed.
  tqcommCloseCmd(&link.rec, 1);
  EXPECT_EQ(link->cmdFill, 8);
}

// Peeking consumes nothing; only tqcommClearAns moves ansRead. Clearing 2 of 5 bytes leaves "llo",
// and asking for 10 more clears just the 3 that remain. Both calls accept a null pointer for the
// more flag.
TEST(ScpiLink, AnswerSidePeekAndClear) {
  Link link(8, 16);
  std::memcpy(link->ans, "hello", 5);
  link->ansFill = 5;
  link->more = 1;
  char* at = nullptr;
  int32_t more = 0;
  EXPECT_EQ(tqcommPeekAns(&link.rec, &at, &more), 5);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(tqcommClearAns(&link.rec, 2, nullptr), 2);
  EXPECT_EQ(tqcommPeekAns(&link.rec, &at, nullptr), 3);
  EXPECT_EQ(std::string(at, 3), "llo");
  EXPECT_EQ(tqcommClearAns(&link.rec, 10, &more), 3);
  EXPECT_EQ(link->ansRead, 5);
}

TEST(ScpiLink, FlushForgetsEverything) {
  Fakes fakes;
  Link link(32, 16);
  // Leave a cut reply, a waiting message and marks behind.
  tqcommWriteCmd(&link.rec, "LONG?14;LONG?14;B?\nC,#1", 23);
  scpi_link_doHandle(&link.rec);
  scpi_execute_link(&link.rec);
  // These two checks prove that the link really is dirty; without them the zeros and -1 values
  // expected after the flush could pass on a link that never held anything.
  ASSERT_GT(link->ansOverflow, 0);
  ASSERT_GE(link->msgEnd, 0);
  EXPECT_EQ(scpi_link_flush(&link.rec), 1);
  EXPECT_EQ(link->cmdFill, 0);
  EXPECT_EQ(link->cmdScan, 0);
  EXPECT_EQ(link->ansFill, 0);
  EXPECT_EQ(link->ansRead, 0);
  EXPECT_EQ(link->ansOverflow, 0);
  EXPECT_EQ(link->msgEnd, -1);
  EXPECT_EQ(link->more, 0);
  EXPECT_EQ(link->lastComma, -1);
  EXPECT_EQ(link->blockHeaderMark, -1);
  EXPECT_EQ(link->endMark, -1);
  EXPECT_EQ(exchange(&link.rec, "A?\n"), "<A?>\n");
}

// The socket transport flushes a link whose client is gone: a list stream
// left open by the old client must not swallow the new client's commands.
TEST(ScpiLink, FlushEndsAListStream) {
  Fakes fakes;
  Link link(32, 16);
  tqcommWriteCmd(&link.rec, "LIST?40\n", 8);
  scpi_link_doHandle(&link.rec);
  scpi_execute_link(&link.rec);
  ASSERT_NE(link->listHook, nullptr);
  ASSERT_EQ(link->more, 1);
  // An error is planted as well, so the flush must reset the list's error and index along with its
  // hook.
  link->listError = -200;
  scpi_link_flush(&link.rec);
  EXPECT_EQ(link->listHook, nullptr);
  EXPECT_EQ(link->listError, 0);
  EXPECT_EQ(link->listIndex, 0);
  EXPECT_EQ(exchange(&link.rec, "A?\n"), "<A?>\n");
}

// A query counts as interrupted when answers are unread (ansRead below ansFill) and keepAnswers is
// 0. With 3 bytes filled, moving ansRead to 3 ends the condition.
TEST(ScpiLink, QueryInterruptedOnlyWithoutKeepAnswers) {
  Link link(8, 16);
  link->ansFill = 3;
  EXPECT_EQ(tqexecCheckQueryInterrupted(&link.rec), 0);
  link->keepAnswers = 0;
  EXPECT_EQ(tqexecCheckQueryInterrupted(&link.rec), 1);
  link->ansRead = 3;
  EXPECT_EQ(tqexecCheckQueryInterrupted(&link.rec), 0);
  EXPECT_EQ(tqexecTQKOSignals(), 1);
}

}  // namespace

namespace {
namespace serve {

int32_t passesInside = 0;  // plain on purpose: overlapping passes race on it
int32_t overlaps = 0;
int32_t unlocked = 0;

// Echoes the unit, cut to the room, so a reply shows which link it belongs to. It asserts nothing
// itself and only counts, because it runs in the client threads.
int32_t countingParser(scpi_link_record* /*link*/, char* unit, char* answer, int32_t room, int32_t /*partial*/,
                       int32_t /*ignoreErrors*/) {
  // A trylock that succeeds means nobody held the lock around this unit. The check needs a mutex
  // that is not recursive, since a recursive one would let the holding thread in again.
  if (pthread_mutex_trylock(&deviceAccessMutex) == 0) {
    ++unlocked;
    pthread_mutex_unlock(&deviceAccessMutex);
  }
  if (++passesInside != 1) ++overlaps;
  const int32_t n = static_cast<int32_t>(std::strlen(unit));
  const int32_t k = n < room ? n : room;
  std::memcpy(answer, unit, static_cast<size_t>(k));
  --passesInside;
  return k;
}

}  // namespace serve

// Transports run their own passes: with no executor thread at all, two links
// served from two threads get their own answers, every unit runs under the
// device access lock and no two units overlap.
TEST(ScpiLink, ServeRunsPassesInTheCallingThreadOneAtATime) {
  scpi_execute_hooks_record saved = scpi_execute_hooks;
  scpi_execute_hooks.parser = serve::countingParser;
  Link a(64, 64), b(64, 64);
  std::string got[2];
  // Runs 200 rounds per link and drains the reply until more is 0, so no round starts with
  // leftovers. Only the last round is kept for comparison; the bytes are copied before
  // tqcommClearAns releases them.
  auto client = [](scpi_link_record* link, const char* text, std::string* out) {
    for (int i = 0; i < 200; ++i) {
      tqcommWriteCmd(link, text, static_cast<int32_t>(std::strlen(text)));
      int32_t more = 0;
      do {
        scpi_execute_serve(link);
        char* at = nullptr;
        const int32_t n = tqcommPeekAns(link, &at, &more);
        if (i == 199) out->append(at, static_cast<size_t>(n));
        tqcommClearAns(link, n, &more);
      } while (more);
    }
  };
  std::thread ta(client, &a.rec, "AAA;AA\n", &got[0]);
  std::thread tb(client, &b.rec, "BBBB\n", &got[1]);
  ta.join();
  tb.join();
  // The hook table is shared by the whole process, so it is restored only after both threads have
  // ended.
  scpi_execute_hooks = saved;
  EXPECT_EQ(got[0], "AAA;AA\n");
  EXPECT_EQ(got[1], "BBBB\n");
  EXPECT_EQ(serve::overlaps, 0);
  EXPECT_EQ(serve::unlocked, 0);
}

}  // namespace
