// The result envelope, its three renderings and the exit-code rules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/raw.hpp"
#include "json/value.hpp"
#include "output/error_code.hpp"
#include "util/error.hpp"

namespace quoll::output {

struct Meta {
  std::string TraceID;
  std::string RequestID;
  int64_t DurationMS = 0;
  std::string Command;
  std::string Profile;
  std::string Endpoint;
  std::string Method;
  int64_t Status = 0;
  int64_t RetryCount = 0;
  int64_t RequestCount = 0;  // exchanges behind one result (--all); 0 = not shown
  // Which part of a longer text the data holds (task logs' windows); absent: not shown.
  std::optional<json::Value> Window;
};

struct ErrorInfo {
  std::string Code;
  std::string Message;
  std::string MessageEn;
  std::string Detail;
  std::string Hint;
  bool Retryable = false;
  std::optional<json::Value> Input;  // absent: no "input" member
};

struct Envelope {
  bool Success = false;
  std::optional<json::Value> Data;  // absent renders as null
  // Data still as text (json/raw.hpp), rendered as its decoded tree would be; used
  // instead of Data when set. The text must outlive Print.
  std::optional<json::RawValue> RawData;
  output::Meta Meta;
  std::optional<ErrorInfo> Error;
};

// Where Print writes; tests pass their own streams.
struct Streams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // A stream that is a terminal gets its JSON with json::Escaping::Terminal; a pipe
  // or a file gets every byte as it is.
  bool outTerminal = false;
  bool errTerminal = false;
};

// How an envelope is rendered.
enum class Rendering { JSON, Human, Quiet };
// The rendering the --human and --quiet switches ask for: human wins over quiet.
constexpr Rendering RenderingFor(bool human, bool quiet) {
  return human ? Rendering::Human : quiet ? Rendering::Quiet : Rendering::JSON;
}

// Renders and writes the envelope. Returns a write failure, nothing on success,
// or an exit error for a failed envelope (code from ExitCodeFromEnvelope, never 0).
[[nodiscard]] Status Print(Rendering how, const Envelope& env, Streams streams = {});
// Print for a failed envelope, whose outcome is always an error: the write
// failure, else the exit error.
[[nodiscard]] Error PrintFailure(Rendering how, const Envelope& env, Streams streams = {});

// Renders the envelope as the JSON mode writes it (with the final newline).
std::string RenderJSON(const Envelope& env);
// The envelope as a JSON value with the members RenderJSON writes, in its order.
json::Value EnvelopeValue(const Envelope& env);
// The same, moving the data out of env: a long log is not held twice.
json::Value EnvelopeValue(Envelope&& env);
// The exit status the envelope ends a command with: 0 for a success; a
// failure's from exitCodeFromEnvelope, and never 0.
int ExitStatusOf(const Envelope& env);

// An error that carries only an exit code: text "exit code N".
inline Error ExitError(int code) { return Error::Exit(code); }
// The exit code of an exit error anywhere in the chain.
inline std::optional<int> AsExitError(const Error& e) { return e.exit_code(); }

int exitCodeFromEnvelope(const Envelope& env);
int exitCodeFromBusinessCode(int64_t code, std::string_view message);
bool containsAny(std::string_view text, const std::vector<std::string_view>& needles);

}  // namespace quoll::output
