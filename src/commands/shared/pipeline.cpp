#include "commands/shared/pipeline.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "commands/shared/input.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/settings.hpp"
#include "commands/shared/terminal.hpp"
#include "json/codec.hpp"
#include "json/raw.hpp"
#include "output/output.hpp"
#include "util/cancel.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"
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
      if (v.integer_digits() != nullptr) return std::nullopt;  // beyond 64 bits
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
  if (const std::string* digits = v.integer_digits()) return *digits;
  // A double beyond 64 bits: the integer digits of its value.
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

output::Meta ResultMeta(const Runtime& rt, const Call& call, const client::RequestMeta& rm) {
  output::Meta m;
  m.TraceID = rm.TraceID;
  m.RequestID = rm.RequestID;
  m.DurationMS = rm.DurationMS;
  m.Command = call.label;
  m.Profile = rt.ProfileName;
  m.Endpoint = call.path;
  m.Method = Upper(call.method);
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
// that works on the tree itself must return false here. --jq reads the text,
// which alone tells how each number was written.
bool PassThroughData(const Runtime& rt) { return !rt.Table; }

// The members a failure's error block reads.
constexpr std::string_view kErrorMembers[] = {"code", "msg", "msgEn", "detail"};
// Where raw output looks for the log text in an object, in this order.
constexpr std::string_view kLogMembers[] = {"content", "log", "text", "logs"};

// The success member, when it is a boolean; from the text or the tree.
std::optional<bool> SuccessMember(const client::Result& res) {
  if (res.Raw) {
    const json::RawValue root = json::RawRoot(res.RawBody, *res.Raw);
    if (!root.is_object()) return std::nullopt;
    auto s = json::RawFind(root, "success");
    if (s && (s->lead() == 't' || s->lead() == 'f')) return s->lead() == 't';
    return std::nullopt;
  }
  if (!res.Payload) return std::nullopt;
  const json::Value* s = res.Payload->find("success");
  if (s == nullptr || !s->is_bool()) return std::nullopt;
  return s->as_bool();
}

// Decide for a body kept as text: only the small members an error block reads
// are decoded.
void DecideText(const client::Result& res, Decision& d) {
  const json::RawValue root = json::RawRoot(res.RawBody, *res.Raw);
  if (!root.is_object()) {  // the literal null: no payload
    d.data = json::Value();
    if (!d.success) d.error = ErrorFromAPI(extractAPIError(nullptr, res.Meta.Status));
    return;
  }
  auto data = json::RawFind(root, "data");
  d.hadData = data.has_value();
  d.rawData = data ? *data : root;
  if (d.success) return;
  json::Object fields;
  for (std::string_view key : kErrorMembers) {
    if (auto v = json::RawFind(root, key)) fields.set(std::string(key), json::RawDecode(*v));
  }
  d.error = ErrorFromAPI(extractAPIError(&fields, res.Meta.Status));
}

// Decide for a decoded body; the payload is moved out of res.
void DecideTree(client::Result& res, Decision& d) {
  res.RawBody.clear();  // the decoded payload is all that is needed from here on
  if (!d.success) {
    d.error = ErrorFromAPI(extractAPIError(res.Payload ? &*res.Payload : nullptr, res.Meta.Status));
  }
  json::Value* data = res.Payload ? res.Payload->find("data") : nullptr;
  d.hadData = data != nullptr;
  if (data != nullptr) {
    d.data = std::move(*data);
  } else {
    // A body that was the literal null has no payload at all.
    d.data = res.Payload ? json::Value(std::move(*res.Payload)) : json::Value();
  }
}

using Sink = std::function<void(std::string_view)>;

// The log text of data in the tree, by the rule LogText states.
void TreeLogPieces(const json::Value& data, const Sink& put) {
  if (data.is_null()) return;
  if (const json::Value* member = LogMember(data)) {
    put(member->as_string());
    return;
  }
  put(json::Encode(data));
  put("\n");
}

// The same rule on data kept as text: the log is never held decoded in memory.
void RawLogPieces(const json::RawValue& data, const Sink& put) {
  if (data.is_null()) return;
  if (auto text = RawLogMember(data)) {
    json::RawStringBytes(*text, put);
    return;
  }
  json::Encoder enc(json::Layout::Compact, [&](std::string_view piece) {
    put(piece);
    return true;
  });
  enc.WriteRaw(data);
  enc.Finish();
  put("\n");
}

// Raw output reads the payload's data member only.
void LogTextPieces(const Decision& d, const Sink& put) {
  if (!d.hadData) return;
  if (d.rawData) {
    RawLogPieces(*d.rawData, put);
  } else if (d.data) {
    TreeLogPieces(*d.data, put);
  }
}

// Raw output of a success: the log text, ending with a line feed, through the
// outcome port. A failed write is returned for RawLogStrict and ignored
// otherwise (best effort on a closed pipe).
[[nodiscard]] Status WriteLogText(const Decision& d, Output how, Outcomes& out) {
  char last = 0;
  bool any = false;
  Status st;
  LogTextPieces(d, [&](std::string_view piece) {
    if (piece.empty()) return;
    if (Status w = out.OnText(piece, false); !w && st) st = std::move(w);
    last = piece.back();
    any = true;
  });
  if (!any) return {};
  Status end = out.OnText(last != '\n' ? "\n" : "", true);
  if (!end && st) st = std::move(end);
  if (how == Output::RawLogStrict) return st;
  return {};
}

// The answer with the runtime's keys masked in every string, decoded: a key the
// platform spelled with escapes is found too. A body kept as text is written
// again from the masked tree.
// False only when masking would change no string of the text: no key is in
// it as it stands (a short key, which is masked only as a whole string, in its
// quotes), and no escape in it spells a character of a key. A long answer
// without a key is then neither decoded nor written again.
bool MayHoldKey(std::string_view text, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const bool whole = key.size() < kRealKeyLength;
    if (whole ? text.find('"' + key + '"') != std::string_view::npos
              : text.find(key) != std::string_view::npos) {
      return true;
    }
    for (char c : key) {
      if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20 ||
          c == '\\' || c == '"' || c == '/') {
        return true;
      }
    }
  }
  const auto inKey = [&](unsigned code) {
    for (const std::string& key : keys) {
      for (char c : key) {
        if (static_cast<unsigned char>(c) == code) return true;
      }
    }
    return false;
  };
  for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 2)) {
    if (at + 1 >= text.size()) return true;
    const char e = text[at + 1];
    if (e != 'u') {
      // \b \f \n \r \t: a control no key holds; \" \\ \/: refused above.
      continue;
    }
    const int32_t unit = json::EscapedUnitAt(text, at);
    if (unit < 0) return true;  // cut short or not hex: not ruled out
    const auto code = static_cast<unsigned>(unit);
    if (code < 0x80 && inKey(code)) return true;
    // A character nobody sees, which text given to a model loses (one past the
    // first plane by a first surrogate of its thousand): it may split a key.
    if (code >= 0xD800 && code <= 0xDBFF) {
      const int32_t first = 0x10000 + static_cast<int32_t>((code - 0xD800) << 10);
      for (const util::UnseenRange& u : util::kUnseen) {
        if (u.range.first <= first + 0x3FF && u.range.last >= first) return true;
      }
    } else if (code >= 0xAD && util::UnseenKind(static_cast<int32_t>(code))) {
      return true;
    }
  }
  return util::HasUnseen(text);
}

void ConcealAnswer(const Runtime& rt, client::Result& res) {
  const std::vector<std::string> keys = rt.KeysToConceal();
  if (keys.empty()) return;
  size_t whole = 0;
  if (res.Payload) {
    json::Value tree(std::move(*res.Payload));
    ConcealKeys(tree, keys, &whole);
    res.Payload = std::move(tree.as_object());
    rt.ShortKeyMasks += whole;
    return;
  }
  if (!res.Raw || !MayHoldKey(res.RawBody, keys)) return;
  const json::RawValue root = json::RawRoot(res.RawBody, *res.Raw);
  if (!root.is_object()) return;
  json::Value tree = json::RawDecode(root);
  ConcealKeys(tree, keys, &whole);
  rt.ShortKeyMasks += whole;
  res.RawBody = json::Encode(tree);
  json::RawIndex index;
  if (json::IndexRaw(res.RawBody, index)) res.Raw = std::move(index);
}

// What a single call that was cancelled says.
const Exchange::Interruption kSingleInterruption{
    .what = "before the answer came; the request may have reached the server",
    .hint = "check what the request changed before sending it again"};

// The exchange of one request: the answer, or the call's end without one.
[[nodiscard]] Result<client::Result> ExchangeOnce(Runtime& rt, const Call& call,
                                                  client::RequestOptions opts) {
  std::unique_ptr<Exchange> ex = QUOLL_TRY(Exchange::Open(rt, call, std::move(opts)));
  Exchange::Answer answer = ex->SendWatched(call.body, call.query ? &*call.query : nullptr);
  if (!answer) return ex->End(answer.error(), kSingleInterruption);
  return std::move(*answer);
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

const json::Value* LogMember(const json::Value& data) {
  if (data.is_string()) return &data;
  if (data.is_object()) {
    for (std::string_view key : kLogMembers) {
      const json::Value* v = data.as_object().find(key);
      if (v != nullptr && v->is_string()) return v;
    }
  }
  return nullptr;
}

json::Value* LogMember(json::Value& data) {
  return const_cast<json::Value*>(LogMember(std::as_const(data)));
}

std::optional<json::RawValue> RawLogMember(const json::RawValue& data) {
  if (data.is_string()) return data;
  if (data.is_object()) {
    for (std::string_view key : kLogMembers) {
      auto v = json::RawFind(data, key);
      if (v && v->is_string()) return v;
    }
  }
  return std::nullopt;
}

std::string LogText(const json::Value* data) {
  std::string out;
  if (data != nullptr) TreeLogPieces(*data, [&](std::string_view piece) { out += piece; });
  return out;
}

std::unexpected<Error> emitDryRun(Runtime& rt, const Call& call) {
  json::Object preview;
  preview.set("dry_run", true);
  preview.set("action", call.label);
  preview.set("method", Upper(call.method));
  preview.set("endpoint", call.path);
  preview.set("body", call.body ? *call.body : json::Value());
  if (call.query) {
    json::Object q;
    for (const auto& [k, v] : *call.query) q.set(k, v);
    preview.set("query", std::move(q));
  } else {
    preview.set("query", json::Value());
  }
  output::Envelope env;
  env.Success = true;
  env.Data = json::Value(std::move(preview));
  env.Meta = LocalMeta(call.label, rt);
  if (auto st = rt.Outcome().OnEnvelope(env, output::RenderingFor(rt.Human, rt.Quiet)); !st) {
    return std::unexpected(std::move(st).error());
  }
  return std::unexpected(output::ExitError(10));
}

std::unexpected<Error> ClientConfigFailure(Runtime& rt, std::string_view label,
                                           const Error& cause) {
  return EmitLocalError(rt, {.label = label,
                             .code = output::ErrorCode::ClientConfigError,
                             .message = cause.text(),
                             .hint = "请先配置 base_url 和 api key"});
}

std::unexpected<Error> NetworkFailure(Runtime& rt, std::string_view label, std::string_view cause) {
  // The transport's text names the URL it failed on, which a redirect may have
  // filled with the key.
  std::string message(cause);
  ConcealKeys(message, rt.KeysToConceal());
  return EmitLocalError(rt, {.label = label,
                             .code = output::ErrorCode::NetworkError,
                             .message = message,
                             .hint = "请检查网络连通性与重试配置",
                             .retryable = true});
}

Exchange::Exchange(Runtime& rt, const Call& call, std::shared_ptr<client::Client> client,
                   client::RequestOptions opts)
    : rt_(rt),
      label_(call.label),
      method_(call.method),
      path_(call.path),
      client_(std::move(client)),
      opts_(std::move(opts)),
      conceal_(rt.ConcealKey && !call.MaskedOnLeaving) {
  opts_.Cancellation = &rt.Cancellation();
  // A stop signal ends the request in flight. Where no loop of the command and no
  // front door guards the signals, the exchange owns them and says what became of
  // the call; one that guards them ends its own way.
  if (rt.cancel == nullptr && !util::StopSignals::Active()) {
    signals_ = std::make_unique<util::StopSignals>();
  }
}

Exchange::~Exchange() = default;

Result<std::unique_ptr<Exchange>> Exchange::Open(Runtime& rt, const Call& call,
                                                 client::RequestOptions opts) {
  if (rt.DryRun) return emitDryRun(rt, call);
  auto c = opts.NoRequestLog ? rt.ensureAPIClientWithLogger(nullptr) : rt.EnsureAPIClient();
  if (!c) return ClientConfigFailure(rt, call.label, c.error());
  return std::unique_ptr<Exchange>(new Exchange(rt, call, std::move(*c), std::move(opts)));
}

Exchange::Answer Exchange::Send(
    const Body& body, const Query* query,
    const std::function<void(std::chrono::nanoseconds, int64_t)>& waiting) const {
  client::RequestOptions opts = opts_;
  if (waiting) opts.Waiting = waiting;
  auto res = client_->Do(method_, path_, body, query, opts);
  if (!res) {
    const Missed::Why why = res.error().Is(util::kCancelled)          ? Missed::Why::Cancelled
                            : res.error().Is(client::kDeadlinePassed) ? Missed::Why::PastDeadline
                                                                      : Missed::Why::NoAnswer;
    return std::unexpected(Missed{why, std::move(res).error()});
  }
  if (conceal_) ConcealAnswer(rt_, *res);
  return std::move(*res);
}

Exchange::Answer Exchange::SendWatched(const Body& body, const Query* query) const {
  client::RequestOptions watched = opts_;
  WatchSlowRequest(rt_, method_, path_, watched);
  Answer answer = Send(body, query, watched.Waiting);
  ClearProgress(rt_);
  return answer;
}

std::unexpected<Error> Exchange::End(const Missed& missed, const Interruption& words,
                                     std::optional<output::Envelope> known) const {
  switch (missed.why) {
    case Missed::Why::Cancelled: {
      const int why = opts_.Cancellation->Reason();
      if (signals_ == nullptr) return std::unexpected(util::CancelExit(why));
      return EndInterrupted(rt_, std::move(known), label_, why,
                            "interrupted by " + util::SignalName(why) + " " + words.what,
                            words.hint);
    }
    case Missed::Why::PastDeadline:
      return std::unexpected(missed.cause);
    case Missed::Why::NoAnswer:
      break;
  }
  return NetworkFailure(rt_, label_, missed.cause.text());
}

bool Succeeded(const client::Result& res) {
  return SuccessMember(res).value_or(res.Meta.Status < 400);
}

Decision Decide(client::Result& res) {
  Decision d;
  d.success = Succeeded(res);
  if (res.Raw) {
    DecideText(res, d);
  } else {
    DecideTree(res, d);
  }
  return d;
}

output::Envelope EnvelopeOf(const Runtime& rt, const Call& call, const client::Result& res,
                            Decision&& d) {
  output::Envelope env;
  env.Success = d.success;
  if (d.rawData) {
    env.RawData = *d.rawData;
  } else {
    env.Data = std::move(d.data);
  }
  env.Meta = ResultMeta(rt, call, res.Meta);
  env.Error = std::move(d.error);
  return env;
}

output::Envelope EnvelopeOf(const Runtime& rt, const Call& call, client::Result& res) {
  return EnvelopeOf(rt, call, res, Decide(res));
}

Result<Fetched> Fetch(Runtime& rt, const Call& call) {
  client::RequestOptions opts = call.options;
  opts.RawPayload = false;  // callers read the envelope's data as a tree
  client::Result res = QUOLL_TRY(ExchangeOnce(rt, call, opts));
  Decision d = Decide(res);
  const bool hadData = d.hadData;
  return Fetched{EnvelopeOf(rt, call, res, std::move(d)), hadData};
}

Result<client::Result> FetchResult(Runtime& rt, const Call& call) {
  client::RequestOptions opts = call.options;
  // Text until printed, unless the envelope goes through an output that reads
  // the tree; log text never does.
  opts.RawPayload = opts.RawPayload || call.output != Output::Envelope || PassThroughData(rt);
  return ExchangeOnce(rt, call, opts);
}

Status Send(Runtime& rt, const Call& call) {
  client::Result res = QUOLL_TRY(FetchResult(rt, call));
  return PresentResult(rt, call, res);
}

Status PresentResult(Runtime& rt, const Call& call, client::Result& res) {
  ClearProgress(rt);
  const bool log = call.output != Output::Envelope;
  Decision d = Decide(res);
  if (log && d.success) return WriteLogText(d, call.output, rt.Outcome());
  output::Envelope env = EnvelopeOf(rt, call, res, std::move(d));
  if (log) {
    // A failed log read prints its error block alone.
    env.Data.reset();
    env.RawData.reset();
  }
  return Present(rt, env, res);
}

Status EmitLocalSuccess(Runtime& rt, std::string_view label, json::Value data) {
  output::Envelope env;
  env.Success = true;
  env.Data = std::move(data);
  env.Meta = LocalMeta(label, rt);
  return Present(rt, env);
}

std::unexpected<Error> EndInterrupted(Runtime& rt, std::optional<output::Envelope> known,
                                      std::string_view label, int why, std::string message,
                                      std::string hint) {
  output::Envelope env = known ? std::move(*known) : output::Envelope{};
  if (!known) env.Meta = LocalMeta(label, rt);
  env.Success = false;
  output::ErrorInfo info;
  info.Code = std::string(output::WireName(output::ErrorCode::Interrupted));
  info.Message = std::move(message);
  info.Hint = std::move(hint);
  env.Error = std::move(info);
  Error printed = PresentFailure(rt, env);
  if (!printed.exit_code()) return std::unexpected(std::move(printed));  // a write failed
  return std::unexpected(util::CancelExit(why));
}

std::unexpected<Error> EmitLocalError(Runtime& rt, LocalError e) {
  output::Envelope env;
  env.Success = false;
  env.Meta = LocalMeta(e.label, rt);
  output::ErrorInfo info;
  info.Code = std::string(output::WireName(e.code));
  info.Message = std::string(e.message);
  info.Hint = std::string(e.hint);
  info.Retryable = e.retryable;
  info.Input = std::move(e.input);
  env.Error = std::move(info);
  return std::unexpected(PresentFailure(rt, env));
}

}  // namespace quoll::commands::shared
