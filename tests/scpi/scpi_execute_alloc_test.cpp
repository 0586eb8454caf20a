// The command path allocates nothing per request: 10,000 requests through the
// transport hand-off, the executor thread and back, counted by a replaced
// global operator new. (This program's only replacement of operator new.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "scpi/scpi_execute.h"
#include "scpi/scpi_link.h"
#include "tests/scpi/exec_test_support.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* countedAlloc(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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
  counting = true;
  int* volatile probe = new int(1);
  delete probe;
  counting = false;
  ASSERT_EQ(allocations.load(), 1);
  Fakes fakes;
  scpi_execute_hooks.parser = idnParser;
  Link link(64, 8);
  int wrong = 0;
  long counted = 0;
  {
    ExecutorThread executor(link.list, 3600 * 1000);
    for (int i = 0; i < 10; ++i) wrong += request(&link.rec) ? 0 : 1;  // warm up
    allocations = 0;
    counting = true;
    for (int i = 0; i < 10000; ++i) wrong += request(&link.rec) ? 0 : 1;
    counting = false;
    counted = allocations.load();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(counted, 0);
}

}  // namespace
