#include "util/buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#define QUOLL_REMAP 1
#else
#define QUOLL_REMAP 0
#endif

namespace quoll::util {
namespace {

// Below this the heap is cheaper than a mapping, and a copy when growing is small.
constexpr size_t kMapFrom = size_t{1} << 20;

#if QUOLL_REMAP
// The size of a huge page on x86-64 and arm64 (4 KiB base pages).
constexpr size_t kHuge = size_t{2} << 20;

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// A fresh mapping of n bytes (a multiple of kHuge) that starts on a kHuge
// boundary: only whole aligned huge pages can back it, so an unaligned start
// would leave up to a huge page at each end to 4 KiB faults.
void* MapAligned(size_t n) {
  void* p = mmap(nullptr, n + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return p;
  char* base = static_cast<char*>(p);
  const auto start = reinterpret_cast<uintptr_t>(p);
  const size_t lead = RoundUp(start, kHuge) - start;
  if (lead > 0) munmap(base, lead);
  if (kHuge > lead) munmap(base + lead + n, kHuge - lead);
  return base + lead;
}

// The mapping of the last large buffer let go, kept for the next: a follower
// fetching the same large log round after round, or a server answering call after
// call, then writes into pages already backed instead of having the kernel find
// and clear fresh ones each time. One is kept, the largest; at most what the
// largest body held stays resident, as a heap that never shrinks would keep it.
struct Spare {
  std::mutex mu;
  char* data = nullptr;
  size_t cap = 0;
};

Spare& TheSpare() {
  static auto* spare = new Spare;  // never destroyed: buffers may outlive exit handlers
  return *spare;
}

struct Mapping {
  char* data = nullptr;
  size_t cap = 0;
};

// The spare mapping grown to at least n bytes; no data when there is none, or
// when it is more than twice n (left for a buffer of its size).
Mapping TakeSpare(size_t n) {
  Spare& s = TheSpare();
  std::unique_lock lock(s.mu);
  if (s.cap / 2 > n) return {};
  Mapping m{std::exchange(s.data, nullptr), std::exchange(s.cap, 0)};
  lock.unlock();
  if (m.data == nullptr || m.cap >= n) return m;
  void* p = mremap(m.data, m.cap, n, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    munmap(m.data, m.cap);
    return {};
  }
  return {static_cast<char*>(p), n};
}

void Park(char* data, size_t cap) noexcept {
  Spare& s = TheSpare();
  std::lock_guard lock(s.mu);
  if (s.data != nullptr && s.cap >= cap) {
    munmap(data, cap);
    return;
  }
  if (s.data != nullptr) munmap(s.data, s.cap);
  s.data = data;
  s.cap = cap;
}

#endif

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

ByteBuffer& ByteBuffer::operator=(std::string_view bytes) {
  ByteBuffer fresh(bytes);
  return *this = std::move(fresh);
}

void ByteBuffer::reserve(size_t n) {
  if (n > cap_) Grow(n);
}

void ByteBuffer::append(const char* bytes, size_t n) {
  if (n == 0) return;
  if (n > cap_ - size_) {
    if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    // Doubling costs nothing for a mapping (untouched pages take no memory) and
    // keeps the number of heap copies small below it.
    Grow(std::max(size_ + n, cap_ * 2));
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
}

void ByteBuffer::Grow(size_t n) {
#if QUOLL_REMAP
  if (n >= kMapFrom) {
    Mapping m{nullptr, RoundUp(n, kHuge)};
    if (mapped_) {
      void* p = mremap(data_, cap_, m.cap, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      m.data = static_cast<char*>(p);
    } else {
      Mapping spare = TakeSpare(m.cap);
      if (spare.data != nullptr) {
        m = spare;
      } else {
        void* p = MapAligned(m.cap);
        if (p == MAP_FAILED) throw std::bad_alloc();
        m.data = static_cast<char*>(p);
      }
      if (size_ != 0) std::memcpy(m.data, data_, size_);
      std::free(data_);
    }
#if defined(MADV_HUGEPAGE)
    // Each first touch of a 4 KiB page traps (dearly on virtual machines); huge
    // pages take one trap per 2 MiB. Advice only: refused, it changes nothing.
    madvise(m.data, m.cap, MADV_HUGEPAGE);
#endif
    data_ = m.data;
    cap_ = m.cap;
    mapped_ = true;
    return;
  }
#endif
  void* p = std::realloc(data_, n);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  cap_ = n;
}

void ByteBuffer::Drop() noexcept {
#if QUOLL_REMAP
  if (mapped_) {
    munmap(data_, cap_);
    data_ = nullptr;
    size_ = cap_ = 0;
    mapped_ = false;
    return;
  }
#endif
  Release();
}

void ByteBuffer::Release() noexcept {
#if QUOLL_REMAP
  if (mapped_) {
    Park(data_, cap_);
  } else {
    std::free(data_);
  }
#else
  std::free(data_);
#endif
  data_ = nullptr;
  size_ = cap_ = 0;
  mapped_ = false;
}

}  // namespace quoll::util
