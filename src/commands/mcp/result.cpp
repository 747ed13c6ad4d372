#include "commands/mcp/result.hpp"

#include "json/codec.hpp"
#include "output/output.hpp"
#include "util/strings.hpp"

namespace quoll::commands::mcp {
namespace {

// Where the object starting at text[i] ends (one past its closing brace), or npos.
size_t ObjectEnd(std::string_view text, size_t i) {
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string_view TrimNewline(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> Documents(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      size_t nl = text.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl + 1;
      continue;
    }
    size_t end = ObjectEnd(text, i);
    if (end == std::string_view::npos) break;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

CallEnvelope EnvelopeOf(const CallOutcome& outcome, std::string_view label) {
  // A success prints its envelope on standard output, a failure on standard error;
  // a command that polls prints one per round, and the last one is its outcome.
  const std::string* streams[2] = {&outcome.err, &outcome.out};
  if (outcome.exit_status == 0 || outcome.exit_status == 10) std::swap(streams[0], streams[1]);
  for (const std::string* s : streams) {
    std::vector<std::string_view> docs = Documents(*s);
    for (auto it = docs.rbegin(); it != docs.rend(); ++it) {
      auto v = json::Decode(*it);
      if (!v || !v->is_object() || v->find("success") == nullptr) continue;
      return {std::string(*it), std::move(*v), outcome.exit_status};
    }
  }
  std::string message(util::TrimSpace(outcome.err.empty() ? outcome.out : outcome.err));
  if (message.empty()) message = "the command printed no result";
  return RefusalEnvelope(label, message, "", json::Value());
}

namespace {
CallEnvelope Rendered(const output::Envelope& env) {
  std::string text(TrimNewline(output::RenderJSON(env)));
  auto v = json::Decode(text);
  return {text, v ? std::move(*v) : json::Value(), output::exitCodeFromEnvelope(env)};
}
}  // namespace

CallEnvelope RefusalEnvelope(std::string_view label, std::string_view message,
                             std::string_view argument, const json::Value& given) {
  output::Envelope env;
  env.Success = false;
  env.Meta.Command = std::string(label);
  output::ErrorInfo e;
  e.Code = std::string(output::WireName(output::ErrorCode::InvalidArgument));
  e.Message = std::string(message);
  e.Hint = "see the tool's inputSchema";
  if (!argument.empty()) e.Input = json::Value(json::Object{{std::string(argument), given}});
  env.Error = std::move(e);
  return Rendered(env);
}

CallEnvelope ConsentRefusedEnvelope(std::string_view label, std::string_view message) {
  output::Envelope env;
  env.Meta.Command = std::string(label);
  output::ErrorInfo e;
  e.Code = std::string(output::WireName(output::ErrorCode::NonInteractive));
  e.Message = std::string(message);
  env.Error = std::move(e);
  return Rendered(env);
}

CallEnvelope SkippedEnvelope(std::string_view label, std::string_view reason) {
  output::Envelope env;
  env.Success = true;
  env.Meta.Command = std::string(label);
  env.Data = json::Value(json::Object{{"skipped", true}, {"reason", std::string(reason)}});
  return Rendered(env);
}

void WindowList(CallEnvelope& env, uint64_t from, size_t max) {
  if (from == 0 && env.text.size() <= max) return;
  json::Value* data = env.value.is_object() ? env.value.as_object().find("data") : nullptr;
  json::Value* list =
      data != nullptr && data->is_object() ? data->as_object().find("list") : nullptr;
  if (list == nullptr || !list->is_array()) return;
  json::Array items = std::move(list->as_array());
  const uint64_t total = items.size();
  const size_t start = static_cast<size_t>(std::min<uint64_t>(from, total));
  auto window = [&](uint64_t shown) {
    return json::Value(
        json::Object{{"item_offset", json::Value(static_cast<int64_t>(start))},
                     {"items", json::Value(static_cast<int64_t>(shown))},
                     {"total_items", json::Value(static_cast<int64_t>(total))},
                     {"next_item_offset", json::Value(static_cast<int64_t>(start + shown))},
                     {"truncated", start + shown < total}});
  };
  json::Value* meta = env.value.as_object().find("meta");
  auto render = [&](size_t shown) {
    list->as_array() = json::Array(items.begin() + static_cast<std::ptrdiff_t>(start),
                                   items.begin() + static_cast<std::ptrdiff_t>(start + shown));
    if (meta != nullptr && meta->is_object()) meta->as_object().set("window", window(shown));
    return json::Encode(env.value);
  };
  // The most items that fit, found by halving: the text grows with each item.
  size_t lo = std::min<size_t>(1, total - start), hi = total - start;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (render(mid).size() <= max) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  env.text = render(lo);
}

json::Value ToolResult(const CallEnvelope& env) {
  const json::Value* success = env.value.find("success");
  const bool ok = success != nullptr && success->is_bool() && success->as_bool();
  json::Object result;
  // The same envelope as text, on one line: a model reads no indentation.
  std::string text = env.value.is_object() ? json::Encode(env.value) : env.text;
  result.set("content", json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}});
  if (env.value.is_object()) result.set("structuredContent", env.value);
  result.set("isError", !ok);
  result.set("_meta", json::Object{{"exitStatus", env.exit_status}});
  return result;
}

}  // namespace quoll::commands::mcp
