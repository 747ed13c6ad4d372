// What a call printed, turned into a tool's result: the envelope as structured
// content and as one text block, isError, and the exit status in _meta.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/mcp/executor.hpp"
#include "json/value.hpp"

namespace quoll::commands::mcp {

// The JSON documents in text, each as written (objects only; other text skipped).
std::vector<std::string_view> Documents(std::string_view text);

// The envelope a call ended with: the last document it printed on the stream its
// outcome goes to. A call that printed none (the parser refused its words) gets
// an INVALID_ARGUMENT envelope holding the parser's message.
struct CallEnvelope {
  std::string text;  // as the command line prints it, without the final line feed
  json::Value value;
  int exit_status = 0;
};
CallEnvelope EnvelopeOf(const CallOutcome& outcome, std::string_view label);
// An INVALID_ARGUMENT envelope for an argument refused before the command ran.
CallEnvelope RefusalEnvelope(std::string_view label, std::string_view message,
                             std::string_view argument, const json::Value& given);

// A destructive call that was not run for want of consent (NON_INTERACTIVE).
CallEnvelope ConsentRefusedEnvelope(std::string_view label, std::string_view message);
// A destructive call the person declined: a success that did nothing, as the
// command line's "no" at its prompt ({"skipped": true}), with the reason.
CallEnvelope SkippedEnvelope(std::string_view label, std::string_view reason);

json::Value ToolResult(const CallEnvelope& env);

// A list's envelope cut to fit an agent's context: data.list's items from
// `from`, as many as keep the envelope's text within max bytes (one at least),
// and meta.window saying which ones (item_offset, items, total_items,
// next_item_offset, truncated). An envelope that fits, from its first item,
// or that holds no list, is left as it is.
void WindowList(CallEnvelope& env, uint64_t from, size_t max);

}  // namespace quoll::commands::mcp
