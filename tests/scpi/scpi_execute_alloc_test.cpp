// The command path allocates nothing per request: 10,000 requests through the
// transport hand-off, the executor thread and back, counted by
// tests/support/alloc_count.h.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/alloc_count.h"

namespace {

using namespace exectest;

int32_t idnParser(scpi_link_record* /*link*/, char* unit, char* answer, int32_t room, int32_t /*partial*/,
                  int32_t /*ignoreErrors*/) {
  if (std::strcmp(unit, "*IDN?") != 0) return 0;
  static const char kIdn[] = "ACME,1";
  int32_t n = static_cast<int32_t>(sizeof kIdn - 1);
  if (n > room) n = room;
  std::memcpy(answer, kIdn, static_cast<size_t>(n));
  return n;
}

// One request: two queries whose joined answer (14 bytes) exceeds the 8-byte
// answer buffer, so every request also goes through the carry.
bool request(scpi_link_record* link) {
  static const char kQuery[] = "*IDN?;*IDN?\n";
  static const char kAnswer[] = "ACME,1;ACME,1\n";
  char got[32];
  int32_t length = 0;
  int32_t more = 0;
  tqcommWriteCmd(link, kQuery, static_cast<int32_t>(sizeof kQuery - 1));
  do {
    scpi_link_doHandle(link);
    scpi_link_waitHandled(link);
    char* answer = nullptr;
    int32_t n = tqcommPeekAns(link, &answer, &more);
    if (length + n <= static_cast<int32_t>(sizeof got)) std::memcpy(got + length, answer, static_cast<size_t>(n));
    length += n;
    tqcommClearAns(link, n, &more);
  } while (more);
  return length == static_cast<int32_t>(sizeof kAnswer - 1) && std::memcmp(got, kAnswer, sizeof kAnswer - 1) == 0;
}

TEST(ScpiExecuteAllocation, TenThousandRequestsAllocateNothing) {
  // The counter sees allocations at all.
  dfwtest::startCountingAllocations();
  int* volatile probe = new int(1);
  delete probe;
  ASSERT_EQ(dfwtest::stopCountingAllocations(), 1);
  dfwtest::startCountingAllocations();
  void* volatile block = std::malloc(16);
  std::free(block);
  ASSERT_EQ(dfwtest::stopCountingAllocations(), 1);
  Fakes fakes;
  scpi_execute_hooks.parser = idnParser;
  Link link(64, 8);
  int wrong = 0;
  long counted = 0;
  {
    ExecutorThread executor(link.list, 3600 * 1000);
    for (int i = 0; i < 10; ++i) wrong += request(&link.rec) ? 0 : 1;  // warm up
    dfwtest::startCountingAllocations();
    for (int i = 0; i < 10000; ++i) wrong += request(&link.rec) ? 0 : 1;
    counted = dfwtest::stopCountingAllocations();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(counted, 0);
}

}  // namespace
