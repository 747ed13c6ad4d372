// A C interface to RE2, built as its own shared object: the binary loads it
// with dlopen when a pattern is first used, so start-up never maps RE2 or the
// C++ runtime it is built against, and only plain C types cross the boundary.
#include <re2/re2.h>

#include <cstddef>
#include <cstring>
#include <new>

extern "C" {

// The compiled pattern, or nullptr with the reason in error (NUL-terminated,
// cut to error_size).
__attribute__((visibility("default"))) void* quoll_re2_compile(const char* pattern, size_t length,
                                                               char* error, size_t error_size) {
  RE2::Options options;
  options.set_log_errors(false);
  auto* re = new (std::nothrow) RE2(re2::StringPiece(pattern, length), options);
  if (re == nullptr) {
    std::strncpy(error, "out of memory", error_size);
    if (error_size > 0) error[error_size - 1] = '\0';
    return nullptr;
  }
  if (!re->ok()) {
    std::strncpy(error, re->error().c_str(), error_size);
    if (error_size > 0) error[error_size - 1] = '\0';
    delete re;
    return nullptr;
  }
  return re;
}

// 1 when the pattern matches somewhere in the text, else 0.
__attribute__((visibility("default"))) int quoll_re2_search(const void* re, const char* text,
                                                            size_t length) {
  return RE2::PartialMatch(re2::StringPiece(text, length), *static_cast<const RE2*>(re)) ? 1 : 0;
}

__attribute__((visibility("default"))) void quoll_re2_free(void* re) {
  delete static_cast<RE2*>(re);
}
}
