// Counts heap allocations, for the tests that show a path allocates nothing.
#pragma once

namespace dfwtest {

// Counting covers every thread and the usual ways to the heap: malloc,
// calloc, realloc (C code and the C library's own use, such as fopen) and
// operator new. Sanitizer builds count through the sanitizer allocator's hooks, the
// others through replaced malloc, calloc and realloc; operator new is
// replaced in both to go through malloc, so it is counted once. A program
// that calls these links the replacements (tests/support/alloc_count.cpp).
// One count at a time.
void startCountingAllocations();  // from 0
// The same for the calling thread only: for a path driven by the test itself
// while the device's own threads (sampler, measurement) start and end.
void startCountingAllocationsOnThisThread();
long stopCountingAllocations();   // answers the allocations since the start

}  // namespace dfwtest
