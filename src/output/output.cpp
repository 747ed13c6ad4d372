/*
 * Turns an Envelope into output text, a JSON value or a process exit status. Print picks a form
 * through Render: the whole envelope, only its data or error block, or short plain text.
 * Successful envelopes go to the out stream and failed ones to err. The streamed and in-memory
 * JSON forms share the member lists in MetaMembers and ErrorMembers, so a member added there
 * appears in both. For a failure, the exit status comes first from the HTTP status, then from the
 * error code, then from words in the English message.
 */
#include "output/output.hpp"

#include <cstring>

#include "json/codec.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

namespace quoll::output {
namespace {

// True means the stream accepted every byte, not that the bytes reached their target: buffered
// text can still fail at fflush, which is why WriteDocument flushes before it reports success.
bool WriteAll(std::FILE* f, std::string_view s) {
  if (s.empty()) return true;
  return std::fwrite(s.data(), 1, s.size(), f) == s.size();
}

// Call this straight after the failed operation, since errno is read here and a later library call
// may change it. EIO stands in when the stream's error flag is not set. The flag is cleared only
// after it has been consulted, so a later write to f starts afresh.
Error WriteError(std::FILE* f) {
  int e = std::ferror(f) ? errno : EIO;
  std::clearerr(f);
  return util::WriteFailure(e);
}

// The members of meta, in order, as the envelope shows them: a text only when
// not empty, a number only when not zero. Both forms of the envelope (the
// encoded text and the value) take them from here.
// `put` gets the members that are values, when present.
template <class Text, class Num, class Put>
void MetaMembers(const Meta& m, Text&& text, Num&& num, Put&& put) {
  text("trace_id", m.TraceID);
  text("request_id", m.RequestID);
  num("duration_ms", m.DurationMS);
  text("command", m.Command);
  text("profile", m.Profile);
  text("endpoint", m.Endpoint);
  text("method", m.Method);
  num("status", m.Status);
  num("retry_count", m.RetryCount);
  num("request_count", m.RequestCount);
  if (m.Window) put("window", *m.Window);
}

// The members of an error block, in order: `text` gets the optional texts
// (shown when not empty) and `put` the members always shown.
template <class Text, class Put>
void ErrorMembers(const ErrorInfo& e, Text&& text, Put&& put) {
  put("code", json::Value(e.Code));
  put("message", json::Value(e.Message));
  text("message_en", e.MessageEn);
  text("detail", e.Detail);
  text("hint", e.Hint);
  put("retryable", json::Value(e.Retryable));
  if (e.Input) put("input", *e.Input);
}

// Zero numbers and empty texts are skipped before their key is written, since a key already sent
// to the encoder would need a value.
void EncodeMeta(json::Encoder& enc, const Meta& m) {
  enc.BeginObject();
  MetaMembers(
      m,
      [&](std::string_view key, const std::string& v) {
        if (v.empty()) return;
        enc.Key(key);
        enc.WriteString(v);
      },
      [&](std::string_view key, int64_t v) {
        if (v == 0) return;
        enc.Key(key);
        enc.WriteInt(v);
      },
      [&](std::string_view key, const json::Value& v) {
        enc.Key(key);
        enc.WriteValue(v);
      });
  enc.EndObject();
}

void EncodeErrorInfo(json::Encoder& enc, const ErrorInfo& e) {
  enc.BeginObject();
  ErrorMembers(
      e,
      [&](std::string_view key, const std::string& v) {
        if (v.empty()) return;
        enc.Key(key);
        enc.WriteString(v);
      },
      [&](std::string_view key, const json::Value& v) {
        enc.Key(key);
        enc.WriteValue(v);
      });
  enc.EndObject();
}

json::Value MetaValue(const Meta& m) {
  json::Object o;
  MetaMembers(
      m,
      [&](std::string_view key, const std::string& v) {
        if (!v.empty()) o.set(std::string(key), v);
      },
      [&](std::string_view key, int64_t v) {
        if (v != 0) o.set(std::string(key), json::Value(v));
      },
      [&](std::string_view key, const json::Value& v) { o.set(std::string(key), v); });
  return o;
}

json::Value ErrorValue(const ErrorInfo& e) {
  json::Object o;
  ErrorMembers(
      e,
      [&](std::string_view key, const std::string& v) {
        if (!v.empty()) o.set(std::string(key), v);
      },
      [&](std::string_view key, const json::Value& v) { o.set(std::string(key), v); });
  return o;
}

// RawData wins when both forms are present. EnvelopeValue follows the same precedence, so the two
// must change together.
void EncodeData(json::Encoder& enc, const Envelope& env) {
  if (env.RawData) {
    enc.WriteRaw(*env.RawData);
  } else if (env.Data) {
    enc.WriteValue(*env.Data);
  } else {
    enc.WriteNull();
  }
}

void EncodeEnvelope(json::Encoder& enc, const Envelope& env) {
  enc.BeginObject();
  enc.Key("success");
  enc.WriteBool(env.Success);
  enc.Key("data");
  EncodeData(enc, env);
  enc.Key("meta");
  EncodeMeta(enc, env.Meta);
  enc.Key("error");
  if (env.Error) {
    EncodeErrorInfo(enc, *env.Error);
  } else {
    enc.WriteNull();
  }
  enc.EndObject();
}

// Streams an indented document plus its final newline to f, one of s's.
template <class Fn>
[[nodiscard]] Status WriteDocument(std::FILE* f, const Streams& s, Fn&& body) {
  // Escaping follows the stream actually written to. With out redirected to a file and err on a
  // terminal, a successful envelope is escaped as Plain and a failed one as Terminal.
  const bool terminal = f == s.out ? s.outTerminal : f == s.err && s.errTerminal;
  json::Encoder enc(
      json::Layout::Indented, [f](std::string_view chunk) { return WriteAll(f, chunk); },
      terminal ? json::Escaping::Terminal : json::Escaping::Plain);
  body(enc);
  // Each step runs only if the one before succeeded, so errno still belongs to the first failure
  // when WriteError reads it.
  bool ok = enc.Finish();
  ok = ok && WriteAll(f, "\n");
  ok = ok && std::fflush(f) == 0;
  if (!ok) return std::unexpected(WriteError(f));
  return {};
}

[[nodiscard]] Status printJSON(const Envelope& env, Streams s) {
  std::FILE* f = env.Success ? s.out : s.err;
  return WriteDocument(f, s, [&](json::Encoder& enc) { EncodeEnvelope(enc, env); });
}

// A JSON null in data counts as no data, as an absent value does.
bool HasData(const Envelope& env) {
  if (env.RawData) return !env.RawData->is_null();
  return env.Data && !env.Data->is_null();
}

// Prints the bare data or error block without the envelope around it. Absent or null data prints
// as {} rather than null, and a failure with no error block prints null on err.
[[nodiscard]] Status printQuiet(const Envelope& env, Streams s) {
  if (env.Success) {
    if (!HasData(env)) {
      if (!WriteAll(s.out, "{}\n") || std::fflush(s.out) != 0) {
        return std::unexpected(WriteError(s.out));
      }
      return {};
    }
    return WriteDocument(s.out, s, [&](json::Encoder& enc) { EncodeData(enc, env); });
  }
  if (!env.Error) {
    if (!WriteAll(s.err, "null\n") || std::fflush(s.err) != 0) {
      return std::unexpected(WriteError(s.err));
    }
    return {};
  }
  return WriteDocument(s.err, s, [&](json::Encoder& enc) { EncodeErrorInfo(enc, *env.Error); });
}

[[nodiscard]] Status printHuman(const Envelope& env, Streams s) {
  if (env.Success) {
    WriteAll(s.out, "OK\n");
    if (HasData(env)) {
      return WriteDocument(s.out, s, [&](json::Encoder& enc) { EncodeData(enc, env); });
    }
    std::fflush(s.out);
    return {};
  }
  // The text is gathered first and written in one call. Names are literals added as they are,
  // while each value passes through EscapeForTerminal whether or not err is a terminal.
  std::string text = "FAILED\n";
  if (env.Error) {
    const ErrorInfo& e = *env.Error;
    // These lines are plain text and most of it comes from the server: nothing in
    // it may move the cursor, retitle the window or reorder what is shown.
    auto line = [&text](std::string_view name, const std::string& v) {
      text += name;
      text += util::EscapeForTerminal(v);
      text += '\n';
    };
    line("code: ", e.Code);
    line("message: ", e.Message);
    // Skipped when it equals the message, so the same sentence is not shown twice.
    if (!e.MessageEn.empty() && e.MessageEn != e.Message) line("message_en: ", e.MessageEn);
    if (!e.Detail.empty()) line("detail: ", e.Detail);
    if (!e.Hint.empty()) line("hint: ", e.Hint);
  }
  WriteAll(s.err, text);
  std::fflush(s.err);
  return {};
}

}  // namespace

std::string RenderJSON(const Envelope& env) {
  json::Encoder enc(json::Layout::Indented);
  EncodeEnvelope(enc, env);
  enc.Finish();
  std::string out = enc.Take();
  out.push_back('\n');
  return out;
}

namespace {

// JSON leaves the switch instead of returning, so the last line also serves any value outside the
// listed ones.
[[nodiscard]] Status Render(Rendering how, const Envelope& env, Streams streams) {
  switch (how) {
    case Rendering::Human:
      return printHuman(env, streams);
    case Rendering::Quiet:
      return printQuiet(env, streams);
    case Rendering::JSON:
      break;
  }
  return printJSON(env, streams);
}

}  // namespace

int ExitStatusOf(const Envelope& env) {
  if (env.Success) return 0;
  const int code = exitCodeFromEnvelope(env);
  // A failed envelope never ends with status 0, even for business code 200.
  return code == 0 ? 1 : code;
}

json::Value EnvelopeValue(const Envelope& env) {
  Envelope copy;
  copy.Success = env.Success;
  // Data is left out when RawData is set, because the other overload would ignore it and copying a
  // tree can be costly.
  if (!env.RawData) copy.Data = env.Data;
  copy.RawData = env.RawData;
  copy.Meta = env.Meta;
  copy.Error = env.Error;
  // std::move selects the Envelope&& overload; passing copy as an lvalue would call this function
  // again without end.
  return EnvelopeValue(std::move(copy));
}

json::Value EnvelopeValue(Envelope&& env) {
  json::Object o;
  o.set("success", env.Success);
  if (env.RawData) {
    o.set("data", json::RawDecode(*env.RawData));
  } else {
    o.set("data", env.Data ? std::move(*env.Data) : json::Value());
  }
  o.set("meta", MetaValue(env.Meta));
  o.set("error", env.Error ? ErrorValue(*env.Error) : json::Value());
  return o;
}

// A failed write takes precedence: its error is returned in place of the envelope's own exit
// status.
Error PrintFailure(Rendering how, const Envelope& env, Streams streams) {
  if (auto st = Render(how, env, streams); !st) return std::move(st).error();
  return ExitError(ExitStatusOf(env));
}

// For a failed envelope the result is an error even when printing went well, as that error carries
// the exit status to the caller.
Status Print(Rendering how, const Envelope& env, Streams streams) {
  if (!env.Success) return std::unexpected(PrintFailure(how, env, streams));
  return Render(how, env, streams);
}

// Matching is case-sensitive, so the needles are lower case and the caller lowers the text first.
bool containsAny(std::string_view text, const std::vector<std::string_view>& needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Returns -1 when neither code nor message decides. Below 1000000 only 200 and 401 are recognised
// and the message is not consulted, so 500 with "not found" gives -1.
int exitCodeFromBusinessCode(int64_t code, std::string_view message) {
  if (code == 200) return 0;
  if (code == 401) return 4;
  if (code < 1000000) return -1;
  std::string m = util::ToLowerUnicode(message);
  // The first matching group wins, so the order matters: "permission not found" gives 3, not 4.
  if (containsAny(m, {"not found", "not exist", "does not exist"})) return 3;
  if (containsAny(m, {"forbidden", "permission", "not allowed", "unauthorized"})) return 4;
  // Cut-off stems cover several endings: "already delet" matches both "already deleted" and
  // "already deleting".
  if (containsAny(m, {"already exist", "already running", "already start", "already stop",
                      "already delet"})) {
    return 5;
  }
  if (containsAny(m, {"invalid", "must be", "is empty", "is required", "must provide"})) return 2;
  return -1;
}

int exitCodeFromEnvelope(const Envelope& env) {
  if (env.Success) return 0;
  int64_t st = env.Meta.Status;
  // The specific statuses must precede the 4xx range, which would otherwise turn them all into 2.
  // A status outside 400 to 499, such as 0 or 503, leaves the decision to the error block.
  if (st == 401 || st == 403) return 4;
  if (st == 404) return 3;
  if (st == 409) return 5;
  if (st >= 400 && st <= 499) return 2;
  if (!env.Error) return 1;
  if (const ErrorCodeRow* row = FindErrorCode(env.Error->Code)) return row->exit;
  auto n = util::ParseStrictInt64(env.Error->Code);
  if (!n) return 1;
  // The English message is passed because the phrases searched for are English. With status 503,
  // code "1000007" absent from the table and "Job already started", the result is 5.
  int r = exitCodeFromBusinessCode(*n, env.Error->MessageEn);
  return r < 0 ? 1 : r;
}

}  // namespace quoll::output
