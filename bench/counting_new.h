// Replaces the global operator new/delete with malloc/free and counts every operator new call, so a
// benchmark can report the heap allocations of the code it measures. Include it in exactly one .cpp
// of a benchmark program (the replacements are ordinary definitions).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replaced operators pair malloc and free; GCC cannot see that they belong together once
// inlined. (Left ignored for the rest of the including file, where the inlining happens.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zarn::bench {
// operator new calls since the program started, in all threads and in this thread.
inline std::atomic<std::uint64_t> allocationCount{0};
inline thread_local std::uint64_t threadAllocationCount = 0;
}  // namespace zarn::bench

void* operator new(std::size_t n) {
  zarn::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
  ++zarn::bench::threadAllocationCount;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
