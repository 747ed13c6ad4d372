#include "client/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "client/curl_api.hpp"
#include "client/transport.hpp"
#include "json/codec.hpp"
#include "util/expected.hpp"
#include "util/heap.hpp"
#include "util/random.hpp"
#include "util/strings.hpp"

namespace quoll::client {
namespace {

using std::chrono::nanoseconds;

// "2026/06/16 17:42:25.123456 [WARN] http: <text>" in local time, to sink
// (standard error when empty).
void Diagnose(util::Clock& clock, const DiagnosticSink& sink, std::string_view severity,
              std::string_view text) {
  const auto since = clock.WallNow().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%06ld", micros);
  std::string line;
  line.reserve(text.size() + 64);
  line += stamp;
  line += " [";
  line += severity;
  line += "] http: ";
  line += util::EscapeForTerminal(text);  // a cause can quote what a server sent
  line += '\n';
  if (sink) {
    sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void FillRandom(unsigned char* buf, size_t len) {
  if (util::SystemRandom(buf, len)) return;
  size_t got = 0;
  // Neither source answered: the clock and an address, mixed.
  std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      reinterpret_cast<uintptr_t>(buf));
  for (; got < len; ++got) buf[got] = static_cast<unsigned char>(gen());
}

// A back-off generator of the client's own, so clients on several threads
// share no state.
std::mt19937_64 SeededGenerator() {
  uint64_t seed = 0;
  FillRandom(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
  return std::mt19937_64(seed);
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {  // std::map: already sorted byte-wise by key
    if (!out.empty()) out += '&';
    AppendQueryEscaped(out, k);
    out += '=';
    AppendQueryEscaped(out, v);
  }
  return out;
}

std::string BuildURL(const std::string& baseURL, const std::string& baseAPI, std::string_view path,
                     const Query* query, bool absolute) {
  std::string url;
  if (absolute) {
    url = baseURL;
    if (!path.starts_with('/')) url += '/';
  } else {
    url = baseAPI;
  }
  url += path;
  if (query == nullptr || query->empty()) return url;

  std::string fragment;
  if (size_t hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  std::string encoded = EncodeQuery(*query);
  size_t qmark = url.find('?');
  if (qmark == std::string::npos) {
    url += '?';
  } else if (!util::IsBlank(std::string_view(url).substr(qmark + 1))) {
    url += '&';
  } else {
    url.resize(qmark + 1);  // a blank query part gives way to the parameters
  }
  url += encoded;
  url += fragment;
  return url;
}

std::string NewTraceID() {
  unsigned char b[16];
  FillRandom(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

nanoseconds BackoffDelay(int k, double r) {
  constexpr nanoseconds kMin = std::chrono::seconds(1);
  constexpr nanoseconds kMax = std::chrono::seconds(4);
  int shift = std::clamp(k - 1, 0, 3);  // 2^3 s already exceeds the cap
  nanoseconds ceiling = std::min(kMax, kMin * (int64_t{1} << shift));
  nanoseconds half = std::max(ceiling / 2, nanoseconds(1));
  r = std::clamp(r, 0.0, std::nextafter(1.0, 0.0));
  nanoseconds wait =
      half + nanoseconds(static_cast<int64_t>(r * static_cast<double>(half.count())));
  return std::max(wait, kMin);
}

void Client::SetDiagnosticSink(DiagnosticSink sink) { diagnostics_ = std::move(sink); }

double Client::RandomUnit() {
  std::lock_guard lock(backoffMu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(backoff_);
}

Client::~Client() = default;

void Client::Share(Sharing sharing) {
  if (sharing.connections) sharing_.connections = std::move(sharing.connections);
  if (sharing.cookies) sharing_.cookies = std::move(sharing.cookies);
}

std::string Client::BaseOf(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL);
}

std::unique_ptr<Client> Client::New(std::string_view baseURL, std::string apiKey,
                                    std::string userAgent, std::chrono::nanoseconds timeout,
                                    int64_t retry, log::Logger* logger, util::Clock* clock) {
  std::unique_ptr<Client> c(new Client());
  // Its own cookies live as long as the client, and so does its connection.
  c->sharing_ = {ConnectionCache::New(1), CookieJar::New()};
  c->backoff_ = SeededGenerator();
  c->baseURL_ = BaseOf(baseURL);
  c->baseAPI_ = c->baseURL_ + "/api";
  c->apiKey_ = std::move(apiKey);
  c->userAgent_ = std::move(userAgent);
  c->timeout_ = timeout;
  c->retry_ = std::max<int64_t>(retry, 0);
  c->logger_ = logger;
  c->clock_ = clock != nullptr ? clock : &util::RealClock();
  return c;
}

namespace {

// What one attempt sends. A body given to GET, HEAD or OPTIONS is dropped; POST,
// PUT and PATCH without one send an empty body. JSON is encoded afresh for every
// attempt, the same bytes every time.
void AttachBody(Outgoing& out, std::string_view upperMethod,
                const std::optional<json::Value>& body) {
  const std::string_view m = upperMethod;
  const bool bodyless = m == "GET" || m == "HEAD" || m == "OPTIONS";
  if (body.has_value() && !bodyless) {
    out.body = json::Encode(*body);
    out.jsonBody = true;
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    out.body = std::string();
  }
}

// The call's end at its deadline: no answer came in time.
[[nodiscard]] std::unexpected<Error> DeadlineFail(const Outgoing& out) {
  Error e(out.method + " " + util::Quote(out.url) + ": no answer before the deadline");
  e.WithKind(std::string(kDeadlinePassed));
  return std::unexpected(std::move(e));
}

// Runs attempt() until an answer below 500, a failure that another try would only
// repeat, or `retry` retries; waits the back-off between attempts. While retries
// are on, each attempt that got no answer is reported on the diagnostics sink.
// A cancelled call, or one past its deadline, ends at once: no diagnostic (the
// caller asked for it), no wait; no back-off waits past the deadline.
template <class Attempt, class Random>
[[nodiscard]] quoll::Result<Incoming> WithRetries(int64_t retry, util::Clock& clock,
                                                  const DiagnosticSink& diag, Random random,
                                                  const util::Cancel& cancel,
                                                  std::optional<util::Clock::Steady> deadline,
                                                  int64_t& attempts, Attempt attempt) {
  for (attempts = 1;; ++attempts) {
    quoll::Result<Incoming> last = attempt();
    if (!last && (last.error().Is(util::kCancelled) || last.error().Is(kDeadlinePassed))) {
      return last;
    }
    if (!last && retry >= 1) {
      Diagnose(clock, diag, "WARN", last.error().text() + ", Attempt " + std::to_string(attempts));
    }
    // A failure the same request would meet again is not worth a wait.
    const bool again = last ? last->status >= 500 : !last.error().Is(kPermanentFailure);
    if (!again || attempts > retry) return last;
    auto wait = BackoffDelay(static_cast<int>(std::min<int64_t>(attempts, 64)), random());
    // The next attempt, finding no time left, ends the call at the deadline.
    if (deadline) wait = std::min<std::chrono::nanoseconds>(wait, *deadline - clock.Now());
    if (cancel.SleepFor(clock, wait) != 0) return std::unexpected(util::CancelError());
  }
}

// The body as a JSON object (Payload) or, when raw is asked for, as validated text
// (Raw); an empty body is an empty object.
[[nodiscard]] quoll::Status DecodeBody(client::Result& res, bool raw) {
  json::RawIndex index;
  if (res.RawBody.empty()) {
    res.Payload.emplace();
  } else if (raw && json::IndexRaw(res.RawBody, index)) {
    const char lead = res.RawBody[index.root];
    if (lead != '{' && lead != 'n') return Fail("response is not valid JSON");
    res.Raw = std::move(index);
  } else {
    // Tens of megabytes decode far faster on a heap backed by huge pages; small
    // bodies are left alone by this call.
    util::PrepareHeapForDecode(res.RawBody.size());
    auto v = json::Decode(res.RawBody);
    if (!v || !(v->is_object() || v->is_null())) return Fail("response is not valid JSON");
    if (v->is_object()) res.Payload = std::move(v->as_object());
  }
  return {};
}

// The log line of one exchange: "info" with the attempt count, or "error" with the
// transport's text when no answer came.
void LogExchange(log::Logger* logger, const RequestMeta& meta, std::string_view method,
                 const Error* failure) {
  if (logger == nullptr) return;
  json::Object f;
  f.set("trace_id", meta.TraceID);
  f.set("request_id", meta.RequestID);
  f.set("endpoint", meta.Endpoint);
  f.set("method", std::string(method));
  f.set("status", meta.Status);  // 0 when no answer came
  f.set("duration_ms", meta.DurationMS);
  if (failure != nullptr) {
    f.set("error", failure->text());
    logger->Error(f);
  } else {
    f.set("retry_count", meta.RetryCount);
    logger->Info(f);
  }
}

}  // namespace

quoll::Result<client::Result> Client::Do(std::string_view method, std::string_view path,
                                         const std::optional<json::Value>& body, const Query* query,
                                         std::optional<RequestOptions> opts) {
  util::Clock& clock = *clock_;
  const auto start = clock.Now();
  RequestMeta meta;
  meta.TraceID = NewTraceID();
  meta.Endpoint = std::string(path);
  meta.Method = UpperASCII(method);

  Outgoing out;
  out.method = std::string(method);
  out.url = BuildURL(baseURL_, baseAPI_, path, query, opts && opts->Absolute);
  out.apiKey = apiKey_;
  out.traceID = meta.TraceID;
  out.userAgent = userAgent_;
  out.timeout = timeout_;

  std::string loadErr;
  const CurlAPI* api = LoadCurl(&loadErr);
  std::optional<Transport> transport;
  if (api != nullptr) transport.emplace(api, clock_, sharing_);
  out.cancel = opts && opts->Cancellation != nullptr ? opts->Cancellation : &util::ProcessStop();
  if (opts && opts->Waiting) {
    out.tick = [&clock, start, &meta, waiting = &opts->Waiting] {
      (*waiting)(clock.Now() - start, meta.RetryCount);
    };
  }
  auto random = [this] { return RandomUnit(); };
  const std::optional<util::Clock::Steady> deadline = opts ? opts->Deadline : std::nullopt;
  auto last = WithRetries(
      retry_, clock, diagnostics_, random, *out.cancel, deadline, meta.RetryCount,
      [&]() -> quoll::Result<Incoming> {
        if (api == nullptr) {  // a missing library will not appear on a second try
          return PermanentFail(out.method + " " + util::Quote(out.url) + ": " + loadErr);
        }
        // Where less time is left than the client's timeout, the attempt gets what is
        // left, and running out of it is the deadline's doing.
        bool bounded = false;
        if (deadline) {
          const std::chrono::nanoseconds left = *deadline - clock.Now();
          if (left <= std::chrono::nanoseconds::zero()) return DeadlineFail(out);
          bounded = timeout_ <= std::chrono::nanoseconds::zero() || left < timeout_;
          out.timeout = bounded ? left : timeout_;
        }
        AttachBody(out, meta.Method, body);
        auto in = transport->Exchange(out);
        if (!in && bounded && in.error().Is(kTimedOut)) return DeadlineFail(out);
        return in;
      });
  meta.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();

  if (!last) {
    if (retry_ >= 1 && !last.error().Is(util::kCancelled) && !last.error().Is(kDeadlinePassed)) {
      Diagnose(clock, diagnostics_, "ERROR", last.error().text());
    }
    LogExchange(logger_, meta, method, &last.error());
    return WrapFail("request failed", std::move(last).error());
  }
  meta.Status = last->status;
  meta.RequestID = std::move(last->requestID);
  client::Result res;
  res.RawBody = std::move(last->body);
  QUOLL_TRY(DecodeBody(res, opts && opts->RawPayload));
  LogExchange(logger_, meta, method, nullptr);
  res.Meta = std::move(meta);
  return res;
}

}  // namespace quoll::client

namespace quoll::client {

quoll::Result<Client::Download> Client::Fetch(
    std::string_view url, int64_t from,
    const std::function<bool(int64_t status, std::string_view contentRange, std::string_view)>&
        sink,
    const RequestOptions& opts) {
  util::Clock& clock = *clock_;
  const auto start = clock.Now();
  Outgoing out;
  out.method = "GET";
  out.url = std::string(url);
  out.traceID = NewTraceID();
  out.userAgent = userAgent_;
  out.timeout = std::chrono::nanoseconds::zero();  // a large file takes what it takes
  // Another origin never sees the key: the link is the platform's word, not its host.
  const URLParts to = SplitURL(url);
  out.untrusted = to.host.empty() || !(to == SplitURL(baseURL_));
  out.apiKey = out.untrusted ? std::string() : apiKey_;
  out.stream = sink;
  if (from > 0) out.range = "bytes=" + std::to_string(from) + "-";
  out.cancel = opts.Cancellation != nullptr ? opts.Cancellation : &util::ProcessStop();
  if (opts.Waiting) {
    out.tick = [&clock, start, waiting = &opts.Waiting] { (*waiting)(clock.Now() - start, 1); };
  }
  std::string loadErr;
  const CurlAPI* api = LoadCurl(&loadErr);
  if (api == nullptr) return Fail("GET " + util::Quote(out.url) + ": " + loadErr);
  Transport transport(api, clock_, sharing_);
  auto in = transport.Exchange(out);
  if (!in) return std::unexpected(std::move(in).error());
  return Download{in->status, in->contentLength, in->contentRange, in->framed};
}

}  // namespace quoll::client
