#include "frame/tqmem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Every test starts and ends with an empty pool, so that other tests of this
// program that allocate from it are not affected.
class TqMem : public ::testing::Test {
 protected:
  void SetUp() override { tqmem_resetForTest(); }
  void TearDown() override { tqmem_resetForTest(); }
};

TEST_F(TqMem, WholePoolFitsExactlyOnce) {
  void* all = tqmemAlloc(tqmemBufferSize);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(tqmemAllocated, tqmemBufferSize);
  std::memset(all, 0xA5, tqmemBufferSize);  // the whole piece is usable
  EXPECT_EQ(tqmemAlloc(1), nullptr);
  EXPECT_EQ(tqmemAllocated, tqmemBufferSize);
  EXPECT_EQ(tqmemFree(), 0);
}

TEST_F(TqMem, RefusalsChangeNothing) {
  constexpr size_t kAlign = alignof(std::max_align_t);
  constexpr size_t kAfter100 = (100 + kAlign - 1) / kAlign * kAlign;
  struct Row {
    size_t first, second;
    bool secondFits;
  } rows[] = {
      {100, tqmemBufferSize - kAfter100, true},      // exactly what is left after alignment
      {100, tqmemBufferSize - kAfter100 + 1, false},  // one byte more
      {0, tqmemBufferSize + 1, false},
      {8, UINT32_MAX, false},               // allocated + n would wrap in 32 bits
      {8, SIZE_MAX, false},
  };
  for (const Row& r : rows) {
    tqmem_resetForTest();
    ASSERT_NE(tqmemAlloc(r.first), nullptr);
    const uint32_t before = tqmemAllocated;
    void* p = tqmemAlloc(r.second);
    EXPECT_EQ(p != nullptr, r.secondFits) << r.first << " then " << r.second;
    if (!r.secondFits) {
      EXPECT_EQ(tqmemAllocated, before) << r.first << " then " << r.second;
    }
  }
}

TEST_F(TqMem, PiecesAreAlignedAndDisjoint) {
  const size_t sizes[] = {1, 3, 8, 13, 1, 0, 24};
  unsigned char* previousEnd = nullptr;
  for (size_t n : sizes) {
    auto* p = static_cast<unsigned char*>(tqmemAlloc(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
    if (previousEnd) {
      EXPECT_GE(p, previousEnd);
    }
    std::memset(p, 0x5A, n);
    previousEnd = p + n;
  }
  auto* d = static_cast<double*>(tqmemAlloc(sizeof(double)));
  ASSERT_NE(d, nullptr);
  *d = 1.5;  // UBSan checks the alignment of this store
  EXPECT_EQ(*d, 1.5);
}

}  // namespace
