// The output post-processing step: --jq and --table act on the envelope the
// pipeline built, after the exchange; without them the envelope renderings of
// output::Print apply unchanged.
#include <cstdio>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "output/jq.hpp"
#include "output/table.hpp"
#include "util/strings.hpp"

namespace quoll::commands::shared {

Status PrepareJq(Runtime& rt, std::string_view label, std::string_view expr) {
  auto f = output::JqFilter::Compile(expr);
  if (!f) {
    return EmitLocalError(rt, {.label = label,
                               .code = output::ErrorCode::InvalidArgument,
                               .message = f.error().message,
                               .hint = f.error().hint,
                               .input = json::Value(json::Object{{"jq", std::string(expr)}})});
  }
  rt.Jq = std::move(*f);
  return {};
}

void UseTableColumns(Runtime& rt, output::TableSpec spec) { rt.TableSpec = std::move(spec); }

namespace {

[[nodiscard]] Status PresentJq(Runtime& rt, const output::Envelope& env) {
  static const json::Value kNull;
  auto lines = env.RawData && !env.Data ? rt.Jq->Run(*env.RawData)
                                        : rt.Jq->Run(env.Data ? *env.Data : kNull);
  if (!lines) {
    output::Envelope failed;
    failed.Success = false;
    failed.Meta = env.Meta;
    output::ErrorInfo info;
    info.Code = std::string(output::WireName(output::ErrorCode::InvalidArgument));
    info.Message = "--jq failed: " + lines.error().text();
    info.Hint = "the request was sent and succeeded; only the --jq filter failed on its result";
    failed.Error = std::move(info);
    return output::Print(output::RenderingFor(rt.Human, rt.Quiet), failed, rt.io.envelope());
  }
  if (!lines->debug.empty()) {
    std::fwrite(lines->debug.data(), 1, lines->debug.size(), rt.io.err);
  }
  std::string text;
  for (const std::string& l : lines->lines) {
    text += l;
    text += '\n';
  }
  std::FILE* out = rt.io.out;
  if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) ||
      std::fflush(out) != 0) {
    std::clearerr(out);
    return Fail("write output failed");
  }
  // halt_error: its text on standard error and its status, as scripts expect.
  if (const auto& halt = lines->halt) {
    std::fwrite(halt->message.data(), 1, halt->message.size(), rt.io.err);
    std::fflush(rt.io.err);
    if (halt->status != 0) return std::unexpected(output::ExitError(halt->status));
  }
  return {};
}

}  // namespace

Status Present(Runtime& rt, const output::Envelope& env) {
  if (!env.Success) return std::unexpected(PresentFailure(rt, env));
  if (rt.Jq) return PresentJq(rt, env);
  if (rt.Table) {
    output::TableStyle style{output::TerminalWidth(), output::ColourWanted()};
    return output::PrintTable(env, rt.TableSpec, style, rt.io.envelope());
  }
  return output::Print(output::RenderingFor(rt.Human, rt.Quiet), env, rt.io.envelope());
}

void AddBaseURLHint(const Runtime& rt, output::Envelope& env) {
  if (!env.Error || env.Meta.Status != 404 || !env.Error->Hint.empty()) return;
  std::string_view url = util::TrimSpace(rt.Profile.BaseURL);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (!url.ends_with("/api")) return;
  url.remove_suffix(4);
  env.Error->Hint =
      "base_url ends in /api, which quoll adds itself; try quoll config set base_url " +
      std::string(url);
}

Error PresentFailure(Runtime& rt, const output::Envelope& env) {
  // --jq filters successes only; --table shows a failure in the human form.
  const output::Rendering how =
      rt.Table ? output::Rendering::Human : output::RenderingFor(rt.Human, rt.Quiet);
  if (env.Error && env.Error->Hint.empty() && env.Meta.Status == 404) {
    output::Envelope hinted = env;
    AddBaseURLHint(rt, hinted);
    return output::PrintFailure(how, hinted, rt.io.envelope());
  }
  return output::PrintFailure(how, env, rt.io.envelope());
}

}  // namespace quoll::commands::shared
