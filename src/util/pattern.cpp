/*
 * Loads the regex engine from a shared object at the first compile and hands out compiled patterns
 * that callers search with. Load runs once per process and keeps either three entry points or an
 * error text, which each later Compile reads. A pattern carries a pointer to that table, so
 * searching and releasing go through the library that compiled it.
 */
#include "util/pattern.hpp"

#include <unistd.h>

#include <array>
#include <mutex>

#include "util/dynlib.hpp"

namespace quoll::util {
namespace {

struct Api {
  void* (*compile)(const char*, size_t, char*, size_t) = nullptr;
  int (*search)(const void*, const char*, size_t) = nullptr;
  void (*release)(void*) = nullptr;
  std::string error;
};

// The folder of the running binary, with its slash.
std::string ExecutableDir() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<size_t>(n));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the result is empty.
  return path.substr(0, path.rfind('/') + 1);
}

const Api& Load() {
  static Api api;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string dir = ExecutableDir();
    // Beside the binary in a build tree; in ../lib/quoll/ once installed.
    std::string why;
    for (const std::string& path :
         {dir + "libquoll-re2.so", dir + "../lib/quoll/libquoll-re2.so"}) {
      // A library loaded stays mapped for the life of the process.
      DynLib lib(path.c_str(), "the pattern engine (" + path + ")");
      if (lib.Resolve("quoll_re2_compile", api.compile) &&
          lib.Resolve("quoll_re2_search", api.search) &&
          lib.Resolve("quoll_re2_free", api.release)) {
        return;
      }
      // The first failure is the one reported, so the error names the path beside the binary.
      if (why.empty()) why = lib.error();
    }
    // A library lacking a later symbol has already set compile, and Compile takes non-null as
    // loaded.
    api.compile = nullptr;
    api.error = why;
  });
  return api;
}

}  // namespace

// Owns re: a copy would release it twice, so copies of a Pattern share one Compiled.
struct Pattern::Compiled {
  Compiled(const Api* a, void* r) : api(a), re(r) {}
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() { api->release(re); }
  const Api* api;
  void* re;
};

Result<Pattern> Pattern::Compile(std::string_view pattern) {
  const Api& api = Load();
  if (api.compile == nullptr) return std::unexpected(Error(api.error));
  std::array<char, 512> why{};
  void* re = api.compile(pattern.data(), pattern.size(), why.data(), why.size());
  if (re == nullptr) {
    Error e(why.data());
    // Only a refusal gets this kind; a load failure above returns without it.
    e.WithKind(std::string(kBadPattern));
    return std::unexpected(std::move(e));
  }
  return Pattern(std::make_shared<Compiled>(&api, re));
}

bool Pattern::Search(std::string_view text) const {
  return compiled_->api->search(compiled_->re, text.data(), text.size()) != 0;
}

}  // namespace quoll::util
