// A growable byte buffer for bodies of any size. Small contents live on the heap;
// from a megabyte on they live in a mapping of their own that grows by remapping
// its pages, so what was received is never copied and memory stays about the size
// of the contents however the final size was (or was not) announced. The last
// large mapping let go is kept for the next large buffer.
#pragma once

#include <cstddef>
#include <string_view>

namespace quoll::util {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  ~ByteBuffer() { Release(); }
  // Move-only: a copy of a body of hundreds of megabytes is never what is meant.
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(std::string_view bytes);

  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  char operator[](size_t i) const { return data_[i]; }
  std::string_view view() const { return std::string_view(data_ == nullptr ? "" : data_, size_); }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

  // Room for n bytes in all without moving the contents again. A mapping costs
  // only the pages written, so reserving for an announced length that never
  // comes takes address space, not memory. Throws std::bad_alloc on failure.
  void reserve(size_t n);
  // Appends n bytes, growing as needed. Throws std::bad_alloc on failure.
  void append(const char* bytes, size_t n);
  // Empties the buffer and gives its memory back.
  void clear() { Release(); }
  // Empties the buffer and gives its memory back to the system at once, not
  // kept for the next large buffer: for a body whose pages must not stay
  // resident beside what was read from it.
  void Drop() noexcept;

 private:
  void Grow(size_t n);
  void Release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool mapped_ = false;  // data_ is a mapping of its own, else a heap block
};

}  // namespace quoll::util
