// Reads a JSON document from a file (or standard input), decodes it and writes it
// back indented with sorted keys: the whole-process counterpart of `jq -S .` for
// bench/json.sh.
// Usage: json_render [--plain-heap] [FILE|-]
//   --plain-heap  skip PrepareHeapForDecode (to measure what it saves)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "util/heap.hpp"

namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

int Fail(const char* what) {
  std::fprintf(stderr, "json_render: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool prepare_heap = true;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--plain-heap") {
      prepare_heap = false;
    } else if (a != "-") {
      path = argv[i];
    }
  }
  int fd = 0;
  if (path != nullptr) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(path);
  }

  // A regular file is mapped and released behind the decoder as it goes, so the
  // text and the finished tree are never resident together.
  std::string copy;
  std::string_view text;
  char* map = nullptr;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) return Fail("mmap");
    map = static_cast<char*>(m);
    madvise(map, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
    text = std::string_view(map, static_cast<size_t>(st.st_size));
  } else {
    if (!ReadAll(fd, copy)) return Fail("read");
    text = copy;
  }

  if (prepare_heap) quoll::util::PrepareHeapForDecode(text.size());
  quoll::json::DecodeOptions options;
  if (map != nullptr) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    options.progress_every = size_t{1} << 20;
    options.on_progress = [map, page](size_t consumed) {
      madvise(map, consumed / page * page, MADV_DONTNEED);
    };
  }
  auto value = quoll::json::Decode(text, options);
  if (!value) {
    std::fprintf(stderr, "json_render: %s\n", value.error().text().c_str());
    return 1;
  }
  if (map != nullptr) munmap(map, text.size());
  std::string().swap(copy);

  quoll::json::Encoder enc(quoll::json::Layout::Indented,
                           [](std::string_view chunk) { return WriteAll(1, chunk); });
  enc.WriteValue(*value);
  if (!enc.Finish() || !WriteAll(1, "\n")) return Fail("write");
  // Leave the tree to process exit: the kernel reclaims it faster than a walk.
  _exit(0);
}
