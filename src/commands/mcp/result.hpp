// A call's outcome turned into a tool's result: the envelope as structured
// content and as one text block, isError, and the exit status in _meta.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/runner/runner.hpp"
#include "json/value.hpp"
#include "output/error_code.hpp"

namespace quoll::commands::mcp {

struct CallEnvelope {
  std::optional<json::Value> value;  // none: the call wrote text and no envelope
  std::string text;                  // without a value: the text block
  int exit_status = 0;
  // The call's notices: in the envelope's meta.notices, or without one a text
  // block of their own ("notice: ..." lines).
  std::vector<std::string> notices;
};

// The envelope a call ended with, as it reported it. A plain failure becomes a
// failed envelope with its code and the exit status the command line gives it;
// a call that wrote only text (a raw log) answers with that text.
CallEnvelope EnvelopeOf(runner::CallResult result, std::string_view label);
// A failed envelope the server makes itself, for a call refused before it ran.
// argument: the argument to show under error.input with its value (none: "").
struct Refusal {
  std::string_view label;
  std::string_view profile;
  output::ErrorCode code;
  std::string_view message;
  std::string_view hint = {};
  std::string_view argument = {};
  const json::Value* given = nullptr;
};
CallEnvelope RefusalEnvelope(const Refusal& r);

// A destructive call that was not run for want of consent (NON_INTERACTIVE).
CallEnvelope ConsentRefusedEnvelope(std::string_view label, std::string_view profile,
                                    std::string_view message);
// A destructive call the person declined: a success that did nothing, as the
// command line's "no" at its prompt ({"skipped": true}), with the reason.
CallEnvelope SkippedEnvelope(std::string_view label, std::string_view profile,
                             std::string_view reason);

json::Value ToolResult(CallEnvelope env);

// A list's envelope cut to fit an agent's context: data.list's items from
// `from`, as many as keep the envelope's text within max bytes (one at least),
// and meta.window saying which ones (item_offset, items, total_items,
// next_item_offset, truncated). An envelope that fits, from its first item,
// or that holds no list, is left as it is.
void WindowList(CallEnvelope& env, uint64_t from, size_t max);

}  // namespace quoll::commands::mcp
