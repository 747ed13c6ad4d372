// A jq filter applied to a JSON value in-process, through the system's libjq,
// which is loaded on first use so that commands without --jq never map it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/error.hpp"

namespace quoll::output {

class JqFilter {
 public:
  // Loads libjq and compiles the expression. Errors: the library cannot be
  // loaded, or the expression does not compile (jq's own messages, joined).
  [[nodiscard]] static Result<std::unique_ptr<JqFilter>> Compile(std::string_view expr);
  ~JqFilter();
  JqFilter(const JqFilter&) = delete;
  JqFilter& operator=(const JqFilter&) = delete;

  // Runs the filter over the input. Each result is one output line: a string
  // as its raw text, anything else as compact JSON. Integers that a double
  // cannot hold come back with the digits they had in the input. Error: jq's
  // run-time message.
  [[nodiscard]] Result<std::vector<std::string>> Run(const json::Value& input);

 private:
  JqFilter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quoll::output
