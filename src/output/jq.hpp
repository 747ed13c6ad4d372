// A jq filter applied to a JSON value in-process. Path expressions and the few
// forms scripts use most run in quoll itself over the raw text (json/filter.hpp),
// exact for every integer and without the library's start-up cost; everything
// else goes to the system's libjq, which is loaded on first use so that commands
// that do not need it never map it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/raw.hpp"
#include "json/value.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace quoll::output {

// Why an expression cannot be used, with what the user can do about it.
struct JqProblem {
  std::string message;
  std::string hint;
};

// What one run of a filter gave.
struct JqOutput {
  // One line per result: a string as its raw text, anything else as compact JSON.
  std::vector<std::string> lines;
  // What `debug` wrote, one line per call, for standard error.
  std::string debug;
  // Set when the filter ran `halt` or `halt_error`: the exit status and the text
  // for standard error (a string as it is, anything else as JSON and a line feed).
  struct Halt {
    int status = 0;
    std::string message;
  };
  std::optional<Halt> halt;
};

// Which evaluator runs a filter: quoll's own where it can, else the library; or
// the library always (to hold the two to the same results).
enum class JqEngine { Auto, Library };

class JqFilter {
 public:
  // Compiles the expression. Problems: the library cannot be loaded (and is
  // needed), the expression does not compile (jq's own messages, joined), or it
  // asks for jq modules, which --jq does not load.
  [[nodiscard]] static std::expected<std::unique_ptr<JqFilter>, JqProblem> Compile(
      std::string_view expr, JqEngine engine = JqEngine::Auto);
  ~JqFilter();
  JqFilter(const JqFilter&) = delete;
  JqFilter& operator=(const JqFilter&) = delete;

  // True when quoll evaluates the filter itself, over raw text, without the
  // library. Either way the raw overload is the one to call when the response
  // is text: a tree holds a number of magnitude 2^53 or more as a double that
  // may have lost the server's digits, and a filter is refused on such a tree.
  bool ReadsRaw() const;

  // Runs the filter over the input. Integers keep the digits they had in the
  // input wherever quoll evaluates the filter itself. Error: jq's run-time
  // message, or a refusal to hand the library, which computes with doubles, an
  // input or an expression holding an integer of magnitude 2^53 or more.
  [[nodiscard]] Result<JqOutput> Run(const json::Value& input);
  [[nodiscard]] Result<JqOutput> Run(const json::RawValue& input);

 private:
  JqFilter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quoll::output
