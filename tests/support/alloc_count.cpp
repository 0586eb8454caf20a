#include "tests/support/alloc_count.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <pthread.h>

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// 0: every thread; otherwise the one thread counted.
std::atomic<unsigned long> onlyThread{0};

void counted() {
  if (!counting.load(std::memory_order_relaxed)) return;
  const unsigned long only = onlyThread.load(std::memory_order_relaxed);
  if (only != 0 && only != static_cast<unsigned long>(pthread_self())) return;
  allocations.fetch_add(1, std::memory_order_relaxed);
}

void* newAlloc(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

#ifdef DEVICEFW_SANITIZED
// The sanitizers own malloc; their allocator calls these hooks on every
// allocation. Hooks cannot be removed: installed once, counting only while
// the flag is set.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
void onMalloc(const volatile void*, size_t) { counted(); }
void onFree(const volatile void*) {}
bool installHooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  return installed;
}
}  // namespace
#else
// glibc lets a program replace malloc; the replacements hand on to its own
// allocator, so memory from either side may be freed by the other.
extern "C" {
void* __libc_malloc(size_t) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
void* malloc(size_t size) noexcept {
  counted();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  counted();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
  counted();
  return __libc_realloc(p, size);
}
}
namespace {
bool installHooks() { return true; }
}  // namespace
#endif

void* operator new(std::size_t size) { return newAlloc(size); }
void* operator new[](std::size_t size) { return newAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace dfwtest {

void startCountingAllocations() {
  if (!installHooks()) std::abort();
  allocations = 0;
  onlyThread = 0;
  counting = true;
}

void startCountingAllocationsOnThisThread() {
  if (!installHooks()) std::abort();
  allocations = 0;
  onlyThread = static_cast<unsigned long>(pthread_self());
  counting = true;
}

long stopCountingAllocations() {
  counting = false;
  return allocations.load();
}

}  // namespace dfwtest
