// Regular expressions in RE2's syntax, matched in time linear in the text, so
// no pattern from a person or an agent can stall the program. RE2 lives in a
// small shared object of ours (libquoll-re2.so, beside the binary or in
// ../lib/quoll/) loaded on the first pattern: runs without one never load it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quoll::util {

class Pattern {
 public:
  // The compiled pattern; an error with RE2's reason for one it refuses, or
  // the reason the library could not be loaded.
  [[nodiscard]] static Result<Pattern> Compile(std::string_view pattern);

  // True when the pattern matches anywhere in text.
  bool Search(std::string_view text) const;

 private:
  struct Compiled;
  explicit Pattern(std::shared_ptr<Compiled> c) : compiled_(std::move(c)) {}
  std::shared_ptr<Compiled> compiled_;
};

// The error kind of a pattern the engine refuses (not of a library that is missing).
inline constexpr std::string_view kBadPattern = "bad_pattern";

}  // namespace quoll::util
