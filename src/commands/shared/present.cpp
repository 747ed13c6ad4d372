// The output post-processing step: --jq and --table act on the envelope the
// pipeline built, after the exchange; without them the envelope renderings of
// output::Print apply unchanged.
#include <cstdio>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/terminal.hpp"
#include "output/jq.hpp"
#include "output/table.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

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
    return rt.Outcome().OnEnvelope(failed, output::RenderingFor(rt.Human, rt.Quiet));
  }
  // Strings come out raw for the pipe or file that reads them; a terminal gets
  // them under the terminal rule, since their text is the server's. The same
  // holds for what the filter writes to standard error.
  const auto shown = [&rt](std::FILE* f, const std::string& s) {
    return rt.io.isTerminal(::fileno(f)) ? util::EscapeForTerminal(s) : s;
  };
  if (!lines->debug.empty()) {
    const std::string debug = shown(rt.io.err, lines->debug);
    std::fwrite(debug.data(), 1, debug.size(), rt.io.err);
  }
  std::string text;
  for (const std::string& l : lines->lines) {
    text += l;
    text += '\n';
  }
  QUOLL_TRY(rt.Outcome().OnText(shown(rt.io.out, text), true));
  // halt_error: its text on standard error and its status, as scripts expect.
  if (const auto& halt = lines->halt) {
    const std::string message = shown(rt.io.err, halt->message);
    std::fwrite(message.data(), 1, message.size(), rt.io.err);
    std::fflush(rt.io.err);
    if (halt->status != 0) return std::unexpected(output::ExitError(halt->status));
  }
  return {};
}

// What printing a failed envelope came to: its exit error or the write failure;
// an outcome port that took it without either still ends the command.
[[nodiscard]] Error FailureOf(Status st) {
  if (!st) return std::move(st).error();
  return output::ExitError(1);
}

}  // namespace

namespace {

Status PresentWith(Runtime& rt, const output::Envelope& env, client::Result* answer) {
  ClearProgress(rt);
  if (!env.Success) return std::unexpected(PresentFailure(rt, env));
  if (rt.Jq) return PresentJq(rt, env);
  if (rt.Table) {
    // Width and colour are the run's: a call run in process is no terminal.
    const bool terminal = rt.io.OutIsTerminal();
    const output::TableStyle style{output::TerminalWidth(::fileno(rt.io.out), terminal),
                                   output::ColourWanted(terminal)};
    return rt.Outcome().OnText(
        output::RenderTable(env.Data ? &*env.Data : nullptr, rt.TableSpec, style), true);
  }
  const output::Rendering how = output::RenderingFor(rt.Human, rt.Quiet);
  if (answer != nullptr) return rt.Outcome().OnAnswer(env, how, *answer);
  return rt.Outcome().OnEnvelope(env, how);
}

}  // namespace

Status Present(Runtime& rt, const output::Envelope& env) { return PresentWith(rt, env, nullptr); }

Status Present(Runtime& rt, const output::Envelope& env, client::Result& answer) {
  return PresentWith(rt, env, &answer);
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
  ClearProgress(rt);
  // --jq filters successes only; --table shows a failure in the human form.
  const output::Rendering how =
      rt.Table ? output::Rendering::Human : output::RenderingFor(rt.Human, rt.Quiet);
  if (env.Error && env.Error->Hint.empty() && env.Meta.Status == 404) {
    output::Envelope hinted = env;
    AddBaseURLHint(rt, hinted);
    return FailureOf(rt.Outcome().OnEnvelope(hinted, how));
  }
  return FailureOf(rt.Outcome().OnEnvelope(env, how));
}

}  // namespace quoll::commands::shared
