// One HTTP exchange with the platform per call: URL under the base URL, the four
// headers, JSON body or query, retries with back-off, request metadata, log line.
// libcurl is loaded on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "client/sharing.hpp"
#include "json/raw.hpp"
#include "json/value.hpp"
#include "log/logger.hpp"
#include "util/buffer.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace quoll::client {

// The kind (Error::Is) of a call that ended at its RequestOptions::Deadline.
inline constexpr std::string_view kDeadlinePassed = "deadline_passed";

struct RequestOptions {
  bool Absolute = false;
  bool NoRequestLog = false;
  // Keep a JSON body as validated text (Result::Raw) instead of decoding it, for
  // callers that only pass its data through.
  bool RawPayload = false;
  // Once requested, the call ends within moments with an error of kind
  // util::kCancelled: the transfer is abandoned and no retry or back-off follows.
  // nullptr: util::ProcessStop(), the stop signals.
  const util::Cancel* Cancellation = nullptr;
  // The moment on the client's clock by which the call ends, whatever its own timeout
  // and retries allow: an attempt gets no more time than is left and no back-off
  // waits past it. Reached, the call ends with an error of kind kDeadlinePassed.
  std::optional<util::Clock::Steady> Deadline = std::nullopt;
  // Told, while an attempt's transfer runs (at least once a second), how long the
  // call has taken so far and which attempt is on; empty: nobody watches.
  std::function<void(std::chrono::nanoseconds elapsed, int64_t attempt)> Waiting = nullptr;
};

struct RequestMeta {
  std::string TraceID;
  std::string RequestID;
  int64_t DurationMS = 0;
  std::string Endpoint;
  std::string Method;
  int64_t Status = 0;
  int64_t RetryCount = 0;
};

struct Result {
  std::optional<json::Object> Payload;  // absent when the body was the literal null
  util::ByteBuffer RawBody;
  // Set instead of Payload when RawPayload was asked for and the body is a JSON
  // object or the literal null: where RawBody's containers end.
  std::optional<json::RawIndex> Raw;
  RequestMeta Meta;
};

using Query = std::map<std::string, std::string>;
// Where a client's retry diagnostics go: one complete line, newline included.
using DiagnosticSink = std::function<void(std::string_view line)>;

class Client {
 public:
  // The base URL as a client built with baseURL uses it.
  static std::string BaseOf(std::string_view baseURL);
  static std::unique_ptr<Client> New(std::string_view baseURL, std::string apiKey,
                                     std::string userAgent, std::chrono::nanoseconds timeout,
                                     int64_t retry, log::Logger* logger,
                                     util::Clock* clock = nullptr);  // nullptr: the real one
  ~Client();

  // Connections and cookies shared with other clients, from now on; an empty member
  // keeps the client's own. Call it before the client is used from other threads.
  void Share(Sharing sharing);

  // body: nullopt = no body; a Value (object or null) is sent as JSON. Safe to call
  // from several threads at once: each exchange borrows its own handle.
  [[nodiscard]] quoll::Result<client::Result> Do(std::string_view method, std::string_view path,
                                                 const std::optional<json::Value>& body,
                                                 const Query* query,
                                                 std::optional<RequestOptions> opts = std::nullopt);

  // A file behind a link: GET url (absolute) with its body handed to sink as it
  // arrives (with the answer's status: 200 for the whole file, 206 for the rest), from byte `from`
  // on (a Range request when from > 0). The key and the cookies go along only when url has the base
  // URL's origin (scheme, host, port). One attempt: the caller resumes a broken one from what it
  // has.
  struct Download {
    int64_t status = 0;
    int64_t contentLength = -1;  // of this answer's body; -1: not sent
    std::string contentRange;
    bool framed = false;  // the body's end was marked (chunked, HTTP/2+), not only a close
  };
  [[nodiscard]] quoll::Result<Download> Fetch(
      std::string_view url, int64_t from,
      const std::function<bool(int64_t status, std::string_view contentRange, std::string_view)>&
          sink,
      const RequestOptions& opts);

  // Retry diagnostics go to sink; an empty one (the default) is standard error.
  // The waits between attempts go through the client's Clock.
  void SetDiagnosticSink(DiagnosticSink sink);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& baseAPI() const { return baseAPI_; }

 private:
  Client() = default;
  Sharing sharing_;
  DiagnosticSink diagnostics_;
  // The back-off's randomness, the client's own: clients on several threads
  // share no generator.
  std::mutex backoffMu_;
  std::mt19937_64 backoff_;
  double RandomUnit();  // uniform in [0, 1)
  std::string baseURL_;
  std::string baseAPI_;
  std::string apiKey_;
  std::string userAgent_;
  std::chrono::nanoseconds timeout_{0};
  int64_t retry_ = 0;
  log::Logger* logger_ = nullptr;
  util::Clock* clock_ = nullptr;
};

// Pure helpers, exposed for tests.
std::string BuildURL(const std::string& baseURL, const std::string& baseAPI, std::string_view path,
                     const Query* query, bool absolute);
std::string EncodeQuery(const Query& q);  // sorted, '+' for space, %XX upper-case
std::string NewTraceID();                 // random v4 UUID, lower-case
// Wait before retry number k (1-based) given r uniform in [0,1).
std::chrono::nanoseconds BackoffDelay(int k, double r);

}  // namespace quoll::client
