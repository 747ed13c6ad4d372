#include "util/heap.hpp"

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#endif

namespace quoll::util {

#if defined(__SANITIZE_ADDRESS__)
#define QUOLL_HEAP_HINTS 0  // the sanitizer's allocator is not glibc's
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOLL_HEAP_HINTS 0
#endif
#endif
#ifndef QUOLL_HEAP_HINTS
#define QUOLL_HEAP_HINTS 1
#endif

void PrepareHeapForDecode(size_t text_size) {
#if QUOLL_HEAP_HINTS && defined(__linux__) && defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  constexpr size_t kHuge = size_t{2} << 20;
  if (text_size < (size_t{4} << 20)) return;
  // A dense records document takes about six times its text as a tree; the
  // encoder adds a few MiB. The heap must stay below the trim threshold or the
  // reservation is handed back at once.
  const size_t reserve = std::min(text_size * 8 + (size_t{64} << 20), size_t{1536} << 20);
  // Keep every allocation, large strings included, inside the heap, and never
  // shrink it: the advice below applies to that address range only.
  if (mallopt(M_MMAP_MAX, 0) == 0 || mallopt(M_TRIM_THRESHOLD, INT_MAX) == 0) return;
  void* p = malloc(reserve);
  if (p == nullptr) return;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t b = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t e = (start + reserve) & ~(kHuge - 1);
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
  // Back to the top of the heap; later allocations are carved from it.
  free(p);
#else
  (void)text_size;
#endif
}

}  // namespace quoll::util
