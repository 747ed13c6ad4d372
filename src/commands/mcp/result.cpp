#include "commands/mcp/result.hpp"

#include "commands/mcp/wire.hpp"
#include "json/codec.hpp"
#include "output/output.hpp"

namespace quoll::commands::mcp {

namespace {

// The envelope as a value; ToolResult writes its text block.
CallEnvelope Of(output::Envelope&& env) {
  const int status = output::ExitStatusOf(env);
  return {output::EnvelopeValue(std::move(env)), {}, status, {}};
}

}  // namespace

CallEnvelope RefusalEnvelope(const Refusal& r) {
  output::Envelope env;
  env.Success = false;
  env.Meta.Command = std::string(r.label);
  env.Meta.Profile = std::string(r.profile);
  output::ErrorInfo e;
  e.Code = std::string(output::WireName(r.code));
  e.Message = std::string(r.message);
  e.Hint = std::string(r.hint);
  if (!r.argument.empty()) {
    e.Input = json::Value(
        json::Object{{std::string(r.argument), r.given != nullptr ? *r.given : json::Value()}});
  }
  env.Error = std::move(e);
  return Of(std::move(env));
}

namespace {

CallEnvelope Outcome(runner::CallResult& result, std::string_view label) {
  if (result.envelope) {
    CallEnvelope env = Of(std::move(*result.envelope));
    env.exit_status = result.exit_status;
    return env;
  }
  // A command that ends well with nothing printed is a success with no text,
  // as the command line and batch report it.
  if (result.plain || (result.text.empty() && result.exit_status != 0)) {
    const std::string message =
        result.plain ? result.plain->message : std::string("the command reported no result");
    CallEnvelope env = RefusalEnvelope(
        {.label = label,
         .profile = {},
         .code = result.plain ? result.plain->code : output::ErrorCode::InvalidArgument,
         .message = message});
    // The status the command line gives the same failure.
    if (result.exit_status != 0) env.exit_status = result.exit_status;
    return env;
  }
  return {std::nullopt, std::move(result.text), result.exit_status, {}};
}

}  // namespace

CallEnvelope EnvelopeOf(runner::CallResult result, std::string_view label) {
  CallEnvelope env = Outcome(result, label);
  env.notices = std::move(result.notices);
  json::Value* meta = env.value ? env.value->as_object().find("meta") : nullptr;
  if (env.notices.empty() || meta == nullptr || !meta->is_object()) return env;
  // Where an agent reads the envelope: a cut or repeated list must not look whole.
  json::Array notices;
  for (const std::string& n : env.notices) notices.emplace_back(n);
  meta->as_object().set("notices", std::move(notices));
  return env;
}

CallEnvelope ConsentRefusedEnvelope(std::string_view label, std::string_view profile,
                                    std::string_view message) {
  output::Envelope env;
  env.Meta.Command = std::string(label);
  env.Meta.Profile = std::string(profile);
  output::ErrorInfo e;
  e.Code = std::string(output::WireName(output::ErrorCode::NonInteractive));
  e.Message = std::string(message);
  env.Error = std::move(e);
  return Of(std::move(env));
}

CallEnvelope SkippedEnvelope(std::string_view label, std::string_view profile,
                             std::string_view reason) {
  output::Envelope env;
  env.Success = true;
  env.Meta.Command = std::string(label);
  env.Meta.Profile = std::string(profile);
  env.Data = json::Value(json::Object{{"skipped", true}, {"reason", std::string(reason)}});
  return Of(std::move(env));
}

void WindowList(CallEnvelope& env, uint64_t from, size_t max) {
  if (!env.value || (from == 0 && json::Encode(*env.value).size() <= max)) return;
  json::Value* data =
      env.value && env.value->is_object() ? env.value->as_object().find("data") : nullptr;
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
  json::Value* meta = env.value->as_object().find("meta");
  auto render = [&](size_t shown) {
    list->as_array() = json::Array(items.begin() + static_cast<std::ptrdiff_t>(start),
                                   items.begin() + static_cast<std::ptrdiff_t>(start + shown));
    if (meta != nullptr && meta->is_object()) meta->as_object().set("window", window(shown));
    return json::Encode(*env.value);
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

json::Value ToolResult(CallEnvelope env) {
  bool ok = env.exit_status == 0;
  if (env.value) {
    const json::Value* success = env.value->find("success");
    ok = success != nullptr && success->is_bool() && success->as_bool();
  }
  json::Object result;
  // The same envelope as text, on one line: a model reads no indentation.
  // Written from structuredContent by the writer, as the line goes out.
  std::string text = env.value && env.value->is_object() ? EnvelopeTextMarker() : env.text;
  // Built member by member: a braced list would copy a text of many megabytes.
  json::Object block{{"type", "text"}};
  block.set("text", std::move(text));
  json::Array content;
  content.emplace_back(std::move(block));
  // Beside a text that is no envelope (a raw log), the notices come as a block of their own.
  if (!env.value && !env.notices.empty()) {
    std::string lines;
    for (const std::string& n : env.notices) lines += "notice: " + n + "\n";
    content.emplace_back(json::Object{{"type", "text"}, {"text", std::move(lines)}});
  }
  result.set("content", std::move(content));
  if (env.value) result.set("structuredContent", std::move(*env.value));
  result.set("isError", !ok);
  result.set("_meta", json::Object{{"exitStatus", env.exit_status}});
  return result;
}

}  // namespace quoll::commands::mcp
