#include "commands/shared/pipeline.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commands/shared/input.hpp"
#include "commands/shared/runtime.hpp"
#include "json/codec.hpp"
#include "json/raw.hpp"
#include "output/output.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

namespace quoll::commands::shared {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

output::Meta LocalMeta(std::string_view label, const Runtime& rt) {
  output::Meta m;
  m.Command = std::string(label);
  m.Profile = rt.ProfileName;
  return m;
}

// A member that is a non-blank string, used untrimmed.
std::string NonBlankString(const json::Object* payload, std::string_view key) {
  if (payload == nullptr) return {};
  const json::Value* v = payload->find(key);
  if (v == nullptr || !v->is_string() || util::IsBlank(v->as_string())) return {};
  return v->as_string();
}

// Integer part of a JSON number, toward zero; nullopt when it does not fit.
std::optional<int64_t> IntegerPart(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Int:
      return v.as_int();
    case json::Kind::Uint:
      return std::nullopt;
    case json::Kind::Double: {
      double t = std::trunc(v.as_double());
      if (!(t >= -9.2233720368547758e18 && t < 9.2233720368547758e18)) return std::nullopt;
      return static_cast<int64_t>(t);
    }
    default:
      return std::nullopt;
  }
}

std::string NumberCodeText(const json::Value& v) {
  if (v.kind() == json::Kind::Uint) return std::to_string(v.as_uint());
  if (auto i = IntegerPart(v)) return std::to_string(*i);
  // Beyond 64 bits: the integer digits of the value.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v.as_double()));
  return buf;
}

// The plain text form of a JSON value, as a code that is not a number.
std::string PlainText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "<nil>";
    case json::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Kind::String:
      return v.as_string();
    default:
      return json::Encode(v);
  }
}

struct Decided {
  bool success;
  std::optional<json::Value> data;
};

Decided Decide(client::Result& res) {
  Decided d{res.Meta.Status < 400, std::nullopt};
  json::Object* payload = res.Payload ? &*res.Payload : nullptr;
  if (payload != nullptr) {
    if (const json::Value* s = payload->find("success"); s != nullptr && s->is_bool()) {
      d.success = s->as_bool();
    }
    if (json::Value* data = payload->find("data")) {
      // Moved out: only code/msg members are read from the payload afterwards.
      d.data = std::move(*data);
    }
  }
  return d;
}

output::Meta ResultMeta(std::string_view label, const Runtime& rt, std::string_view path,
                        std::string_view method, const client::RequestMeta& rm) {
  output::Meta m;
  m.TraceID = rm.TraceID;
  m.RequestID = rm.RequestID;
  m.DurationMS = rm.DurationMS;
  m.Command = std::string(label);
  m.Profile = rt.ProfileName;
  m.Endpoint = std::string(path);
  m.Method = Upper(method);
  m.Status = rm.Status;
  m.RetryCount = rm.RetryCount;
  return m;
}

output::ErrorInfo ErrorFromAPI(const APIError& e) {
  output::ErrorInfo info;
  info.Code = e.Code;
  info.Message = e.Message;
  info.MessageEn = e.MessageEn;
  info.Detail = e.Detail;
  info.Retryable = e.Retryable;
  return info;
}

// The one switch between the two ways of printing a response: straight from the
// body text (memory about the body's size) or through the decoded tree. Output
// that works on the tree itself must return false here.
bool PassThroughData(const Runtime& rt) { return !((rt.Jq && !rt.Jq->ReadsRaw()) || rt.Table); }

// Success and, for a failure, the members an error block reads, from a body kept
// as text. Only these small members are decoded.
struct RawDecided {
  bool success;
  std::optional<json::RawValue> root;  // the body, when it is an object
  std::optional<json::Object> errorFields;
};

RawDecided DecideRaw(const client::Result& res) {
  RawDecided d{res.Meta.Status < 400, std::nullopt, std::nullopt};
  const json::RawValue root = json::RawRoot(res.RawBody, *res.Raw);
  if (!root.is_object()) return d;  // the literal null: no payload
  d.root = root;
  if (auto s = json::RawFind(root, "success"); s && (s->lead() == 't' || s->lead() == 'f')) {
    d.success = s->lead() == 't';
  }
  if (!d.success) {
    d.errorFields.emplace();
    for (std::string_view key : {"code", "msg", "msgEn", "detail"}) {
      if (auto v = json::RawFind(root, key)) {
        d.errorFields->set(std::string(key), json::RawDecode(*v));
      }
    }
  }
  return d;
}

// Streams what extractRawLogContent gives for the data member to w, with the line
// feed it adds; the content is never held decoded in memory.
// False when a write failed.
bool WriteRawLogContent(const std::optional<json::RawValue>& data, std::FILE* w) {
  if (!data || data->is_null()) return true;
  char last = 0;
  bool any = false;
  bool ok = true;
  auto put = [&](std::string_view piece) {
    if (piece.empty()) return true;
    ok = std::fwrite(piece.data(), 1, piece.size(), w) == piece.size() && ok;
    last = piece.back();
    any = true;
    return true;
  };
  if (auto text = RawLogMember(*data)) {
    json::RawStringBytes(*text, put);
  } else {
    json::Encoder enc(json::Layout::Compact, put);
    enc.WriteRaw(*data);
    enc.Finish();
    put("\n");
  }
  if (any && last != '\n') ok = std::fputc('\n', w) != EOF && ok;
  return std::fflush(w) == 0 && ok;
}

// Steps shared by the envelope and raw variants: runtime, dry run, client,
// exchange. The error is the printed outcome when the call ended before a
// response (dry-run preview, CLIENT_CONFIG_ERROR, NETWORK_ERROR).
struct Exchange {
  Runtime* rt = nullptr;
  client::Result result;
};

Result<Exchange> Perform(std::string_view label, std::string_view method, std::string_view path,
                         const Body& body, const Query* query, client::RequestOptions doOpts,
                         bool noRequestLog) {
  Runtime* rt = QUOLL_TRY(GetRuntime());
  if (rt->DryRun) return emitDryRun(label, method, path, body, query, *rt);
  doOpts.RawPayload = doOpts.RawPayload && PassThroughData(*rt);
  auto c = noRequestLog ? rt->ensureAPIClientWithLogger(nullptr) : rt->EnsureAPIClient();
  if (!c) {
    return EmitLocalError({.label = label,
                           .code = output::ErrorCode::ClientConfigError,
                           .message = c.error().text(),
                           .hint = "请先配置 base_url 和 api key"});
  }
  doOpts.Cancellation = &rt->Cancellation();
  auto res = (*c)->Do(method, path, body, query, doOpts);
  // A cancelled call prints nothing: it ends as the stop signal would have.
  if (!res && res.error().Is(util::kCancelled)) {
    return std::unexpected(util::CancelExit(doOpts.Cancellation->Reason()));
  }
  if (!res) {
    return EmitLocalError({.label = label,
                           .code = output::ErrorCode::NetworkError,
                           .message = res.error().text(),
                           .hint = "请检查网络连通性与重试配置",
                           .retryable = true});
  }
  return Exchange{rt, std::move(*res)};
}

}  // namespace

APIError extractAPIError(const json::Object* payload, int64_t status) {
  APIError e;
  const json::Value* code = payload ? payload->find("code") : nullptr;
  if (code == nullptr) {
    e.Code = std::to_string(status);
  } else if (code->is_number()) {
    e.Code = NumberCodeText(*code);
  } else {
    e.Code = PlainText(*code);
  }
  e.Message = NonBlankString(payload, "msg");
  if (e.Message.empty()) e.Message = "request failed";
  e.MessageEn = NonBlankString(payload, "msgEn");
  e.Detail = NonBlankString(payload, "detail");
  e.Retryable = status >= 500;
  if (code != nullptr && code->is_number()) {
    auto i = IntegerPart(*code);
    if (i && *i == 500) e.Retryable = true;
  }
  return e;
}

std::optional<json::RawValue> RawLogMember(const json::RawValue& data) {
  if (data.is_string()) return data;
  if (data.is_object()) {
    for (std::string_view key : {"content", "log", "text", "logs"}) {
      auto v = json::RawFind(data, key);
      if (v && v->is_string()) return v;
    }
  }
  return std::nullopt;
}

std::string extractRawLogContent(const json::Value* data) {
  if (data == nullptr || data->is_null()) return {};
  if (data->is_string()) return data->as_string();
  if (data->is_object()) {
    for (std::string_view key : {"content", "log", "text", "logs"}) {
      const json::Value* v = data->find(key);
      if (v != nullptr && v->is_string()) return v->as_string();
    }
  }
  std::string out = json::Encode(*data);
  out.push_back('\n');
  return out;
}

std::unexpected<Error> emitDryRun(std::string_view label, std::string_view method,
                                  std::string_view path, const Body& body, const Query* query,
                                  const Runtime& rt) {
  json::Object preview;
  preview.set("dry_run", true);
  preview.set("action", std::string(label));
  preview.set("method", Upper(method));
  preview.set("endpoint", std::string(path));
  preview.set("body", body ? *body : json::Value());
  if (query != nullptr) {
    json::Object q;
    for (const auto& [k, v] : *query) q.set(k, v);
    preview.set("query", std::move(q));
  } else {
    preview.set("query", json::Value());
  }
  output::Envelope env;
  env.Success = true;
  env.Data = json::Value(std::move(preview));
  env.Meta = LocalMeta(label, rt);
  if (auto st = output::Print(output::RenderingFor(rt.Human, rt.Quiet), env, rt.io.envelope());
      !st) {
    return std::unexpected(std::move(st).error());
  }
  return std::unexpected(output::ExitError(10));
}

Status CallAPI(std::string_view label, std::string_view method, std::string_view path,
               const Body& body, const Query* query) {
  return CallAPIWithOptions(label, method, path, body, query, {});
}

Status CallAPIAbsolute(std::string_view label, std::string_view method, std::string_view path,
                       const Body& body, const Query* query) {
  return CallAPIWithOptions(label, method, path, body, query, {.Absolute = true});
}

Status CallAPIWithNoRequestLog(std::string_view label, std::string_view method,
                               std::string_view path, const Body& body, const Query* query,
                               bool noRequestLog) {
  return CallAPIWithOptions(label, method, path, body, query, {.NoRequestLog = noRequestLog});
}

namespace {

// The envelope of a decoded response (the tree path).
Fetched TreeEnvelope(std::string_view label, std::string_view method, std::string_view path,
                     const Runtime& rt, client::Result& res) {
  res.RawBody = std::string();  // the decoded payload is all that is needed from here on
  Decided d = Decide(res);
  output::Envelope env;
  env.Success = d.success;
  // Without a "data" member the whole payload is the data.
  const bool hadData = d.data.has_value();
  if (hadData) {
    env.Data = std::move(d.data);
  } else {
    // A body that was the literal null has no payload at all.
    env.Data = res.Payload ? json::Value(std::move(*res.Payload)) : json::Value();
  }
  env.Meta = ResultMeta(label, rt, path, method, res.Meta);
  if (!d.success) {
    const json::Object* payload = nullptr;
    if (!hadData && env.Data && env.Data->is_object()) {
      payload = &env.Data->as_object();
    } else if (res.Payload) {
      payload = &*res.Payload;
    }
    env.Error = ErrorFromAPI(extractAPIError(payload, res.Meta.Status));
  }
  return Fetched{std::move(env), hadData};
}

// The envelope of a response kept as text; valid while res is.
output::Envelope RawEnvelope(std::string_view label, std::string_view method, std::string_view path,
                             const Runtime& rt, const client::Result& res) {
  RawDecided d = DecideRaw(res);
  output::Envelope env;
  env.Success = d.success;
  // Without a "data" member the whole payload is the data.
  if (d.root) {
    auto data = json::RawFind(*d.root, "data");
    env.RawData = data ? *data : *d.root;
  } else {
    env.Data = json::Value();
  }
  env.Meta = ResultMeta(label, rt, path, method, res.Meta);
  if (!d.success) {
    env.Error =
        ErrorFromAPI(extractAPIError(d.errorFields ? &*d.errorFields : nullptr, res.Meta.Status));
  }
  return env;
}

}  // namespace

Result<Fetched> FetchAPIEnvelope(std::string_view label, std::string_view method,
                                 std::string_view path, const Body& body, const Query* query,
                                 client::RequestOptions opts) {
  // Callers read the envelope's data as a tree.
  opts.RawPayload = false;
  Exchange ex = QUOLL_TRY(Perform(label, method, path, body, query, opts, opts.NoRequestLog));
  return TreeEnvelope(label, method, path, *ex.rt, ex.result);
}

Result<client::Result> FetchAPIResult(std::string_view label, std::string_view method,
                                      std::string_view path, const Body& body, const Query* query,
                                      client::RequestOptions opts) {
  opts.RawPayload = true;
  Exchange ex = QUOLL_TRY(Perform(label, method, path, body, query, opts, opts.NoRequestLog));
  return std::move(ex.result);
}

Fetched EnvelopeOf(const Runtime& rt, std::string_view label, std::string_view method,
                   std::string_view path, client::Result& res) {
  if (!res.Raw) return TreeEnvelope(label, method, path, rt, res);
  Fetched f{RawEnvelope(label, method, path, rt, res), false};
  if (auto root = json::RawRoot(res.RawBody, *res.Raw); root.is_object()) {
    f.hadData = json::RawFind(root, "data").has_value();
  }
  return f;
}

output::Envelope EnvelopeFromResult(std::string_view label, const Runtime& rt,
                                    std::string_view path, std::string_view method,
                                    client::Result& res) {
  return TreeEnvelope(label, method, path, rt, res).env;
}

Status PrintEnvelope(const output::Envelope& env) {
  Runtime* rt = QUOLL_TRY(GetRuntime());
  return Present(*rt, env);
}

Status CallAPIWithOptions(std::string_view label, std::string_view method, std::string_view path,
                          const Body& body, const Query* query, client::RequestOptions opts) {
  // Text until printed, unless PassThroughData says the output needs the tree.
  opts.RawPayload = true;
  Exchange ex = QUOLL_TRY(Perform(label, method, path, body, query, opts, opts.NoRequestLog));
  client::Result& res = ex.result;
  if (res.Raw) return Present(*ex.rt, RawEnvelope(label, method, path, *ex.rt, res));
  return Present(*ex.rt, TreeEnvelope(label, method, path, *ex.rt, res).env);
}

namespace {

[[nodiscard]] Status WriteFailed(std::FILE* w) {
  const int e = errno;
  std::clearerr(w);
  return std::unexpected(util::WriteFailure(e));
}

// Raw log output; `strict` returns a failed write of the log text instead of
// ignoring it.
[[nodiscard]] Status RawOutput(std::string_view label, std::string_view method,
                               std::string_view path, const Body& body, const Query* query,
                               client::RequestOptions opts, std::FILE* w, bool noRequestLog,
                               bool strict) {
  opts.RawPayload = true;
  Exchange ex = QUOLL_TRY(Perform(label, method, path, body, query, opts, noRequestLog));
  client::Result& res = ex.result;
  if (res.Raw) {
    RawDecided d = DecideRaw(res);
    if (d.success) {
      const bool ok = WriteRawLogContent(d.root ? json::RawFind(*d.root, "data") : std::nullopt, w);
      if (strict && !ok) return WriteFailed(w);
      return {};
    }
    output::Envelope env;
    env.Success = false;
    env.Meta = ResultMeta(label, *ex.rt, path, method, res.Meta);
    env.Error =
        ErrorFromAPI(extractAPIError(d.errorFields ? &*d.errorFields : nullptr, res.Meta.Status));
    AddBaseURLHint(*ex.rt, env);
    return std::unexpected(output::PrintFailure(output::RenderingFor(ex.rt->Human, ex.rt->Quiet),
                                                env, ex.rt->io.envelope()));
  }
  res.RawBody = std::string();
  const json::Object* payload = res.Payload ? &*res.Payload : nullptr;
  bool success = res.Meta.Status < 400;
  if (payload != nullptr) {
    if (const json::Value* s = payload->find("success"); s != nullptr && s->is_bool()) {
      success = s->as_bool();
    }
  }
  if (success) {
    std::string text = extractRawLogContent(payload ? payload->find("data") : nullptr);
    if (!text.empty()) {
      // Without `strict`, write failures are ignored: the log text is best effort
      // on a closed pipe.
      bool ok = std::fwrite(text.data(), 1, text.size(), w) == text.size();
      if (text.back() != '\n') ok = std::fputc('\n', w) != EOF && ok;
      ok = std::fflush(w) == 0 && ok;
      if (strict && !ok) return WriteFailed(w);
    }
    return {};
  }
  output::Envelope env;
  env.Success = false;
  env.Meta = ResultMeta(label, *ex.rt, path, method, res.Meta);
  env.Error = ErrorFromAPI(extractAPIError(payload, res.Meta.Status));
  return std::unexpected(PresentFailure(*ex.rt, env));
}

}  // namespace

Status CallAPIRawOutput(std::string_view label, std::string_view method, std::string_view path,
                        const Body& body, const Query* query, client::RequestOptions opts,
                        std::FILE* w, bool noRequestLog) {
  return RawOutput(label, method, path, body, query, opts, w, noRequestLog, false);
}

Status CallAPIRawOutputStrict(std::string_view label, std::string_view method,
                              std::string_view path, const Body& body, const Query* query,
                              client::RequestOptions opts, std::FILE* w, bool noRequestLog) {
  return RawOutput(label, method, path, body, query, opts, w, noRequestLog, true);
}

Status EmitLocalSuccess(std::string_view label, json::Value data) {
  Runtime* rt = QUOLL_TRY(GetRuntime());
  output::Envelope env;
  env.Success = true;
  env.Data = std::move(data);
  env.Meta = LocalMeta(label, *rt);
  return Present(*rt, env);
}

std::unexpected<Error> EmitLocalError(LocalError e) {
  auto rt = GetRuntime();
  if (!rt) return std::unexpected(std::move(rt).error());
  output::Envelope env;
  env.Success = false;
  env.Meta = LocalMeta(e.label, **rt);
  output::ErrorInfo info;
  info.Code = std::string(output::WireName(e.code));
  info.Message = std::string(e.message);
  info.Hint = std::string(e.hint);
  info.Retryable = e.retryable;
  info.Input = std::move(e.input);
  env.Error = std::move(info);
  return std::unexpected(PresentFailure(**rt, env));
}

}  // namespace quoll::commands::shared
