// Bump allocator over one static pool for buffers that live as long as the
// process (filter buffers, the measurement configuration). Used during
// start-up from the main thread only: no lock. Nothing is ever given back.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t tqmemBufferSize = 15000000;
// Bytes handed out so far, alignment padding included.
extern uint32_t tqmemAllocated;

// n bytes from the pool, aligned for any object type, or nullptr when they do
// not fit (then nothing changes).
void* tqmemAlloc(size_t n);
// Does nothing: the pool never takes memory back. 0.
int tqmemFree();

// Tests only: empties the pool so that each test starts from a fresh one.
// Everything handed out before is invalid afterwards.
void tqmem_resetForTest();
