/*
 * Hands out memory by advancing one offset through a static, aligned array, rounding the offset up
 * before each block.
 */
#include "frame/tqmem.h"

#include "frame/tqdebug.h"

namespace {
constexpr uint32_t kAlign = alignof(std::max_align_t);
static_assert(tqmemBufferSize % kAlign == 0, "an exact fit of the whole pool must stay possible");
alignas(kAlign) unsigned char tqmemBuffer[tqmemBufferSize];
}  // namespace

uint32_t tqmemAllocated = 0;

void* tqmemAlloc(size_t n) {
  // Adding the alignment less one and clearing the low bits rounds up: with an alignment of 16, 20
  // becomes 32 and 32 stays.
  const uint32_t start = (tqmemAllocated + (kAlign - 1)) & ~(kAlign - 1);
  // Compared with what is left, so that a huge n cannot wrap the sum.
  if (start > tqmemBufferSize || n > tqmemBufferSize - start) return nullptr;
  tqmemAllocated = start + static_cast<uint32_t>(n);
  printd("tqmemAlloc(): allocated %d, free %d\n", static_cast<int>(tqmemAllocated),
         static_cast<int>(tqmemBufferSize - tqmemAllocated));
  return tqmemBuffer + start;
}

int tqmemFree() { return 0; }

void tqmem_resetForTest() { tqmemAllocated = 0; }
