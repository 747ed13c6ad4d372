// One HTTP request on a reused libcurl easy handle, redirects followed by hand so
// that the method/body rules and the credential stripping are ours to decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/curl_api.hpp"
#include "client/sharing.hpp"
#include "util/buffer.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"

namespace quoll::client {

struct Outgoing {
  std::string method;  // sent exactly as given
  std::string url;
  std::string apiKey;
  std::string traceID;
  std::string userAgent;
  // Bytes to send; nullopt sends no body at all. An empty string with jsonBody
  // false sends "Content-Length: 0" and no Content-Type.
  std::optional<std::string> body;
  bool jsonBody = false;
  std::chrono::nanoseconds timeout{0};  // whole exchange incl. redirects; <= 0: none
  size_t maxBody = 0;                   // largest response body accepted; 0: kMaxResponseBody
  // Abandons the transfer once requested (libcurl asks at least once a second, and at
  // once when a signal interrupts its wait); nullptr: never.
  const util::Cancel* cancel = nullptr;
  // Called while the transfer runs (libcurl asks at least once a second); empty: never.
  std::function<void()> tick = nullptr;
  // A download: the body of a 200 or 206 answer goes to stream as it arrives (false
  // ends the transfer), not into memory, unencoded; range asks for part of it
  // ("bytes=N-"), and stream sees the answer's Content-Range with every piece. untrusted: the
  // first hop already carries neither key nor cookies.
  std::function<bool(int64_t status, std::string_view contentRange, std::string_view)> stream =
      nullptr;
  std::string range = {};
  bool untrusted = false;
};

struct Incoming {
  int64_t status = 0;
  util::ByteBuffer body;
  std::string requestID;  // X-Request-Id when not blank, else Request-Id
  // Of the final answer: Content-Length (-1: none) and Content-Range as sent.
  int64_t contentLength = -1;
  std::string contentRange;
  bool framed = false;  // the body's end was marked (chunked, HTTP/2 or later), not just a close
};

// The most requests one redirect chain may hold (the first plus 9 redirects).
inline constexpr int kMaxChainRequests = 10;

// The largest response body, counted after decompression, that an exchange takes in.
// Real answers stay far below it (a few hundred MB of JSON already takes seconds
// and gigabytes to decode and render), while a hostile or broken server can no
// longer make the client hold a gigabyte.
inline constexpr size_t kMaxResponseBody = size_t{256} << 20;

// The kind (Error::Is) of a transport failure that another attempt would only
// repeat: a redirect loop, a URL or protocol that cannot be used, a refused server
// certificate, a body past the limit.
inline constexpr std::string_view kPermanentFailure = "permanent_transport_failure";

// The kind of a transport failure that came of the exchange's own time running out.
inline constexpr std::string_view kTimedOut = "timed_out";

[[nodiscard]] inline std::unexpected<Error> PermanentFail(std::string text) {
  Error e(std::move(text));
  e.WithKind(std::string(kPermanentFailure));
  return std::unexpected(std::move(e));
}

class Transport {
 public:
  // The clock reads the exchange's deadline across a redirect chain. Each exchange
  // borrows a handle from the connection cache and runs with the jar's cookies; an
  // empty member of sharing is one of the transport's own.
  Transport(const CurlAPI* api, util::Clock* clock, Sharing sharing = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Performs the request and its redirect chain. A failure to get a final
  // response is an error whose text names the method, the URL and the cause:
  //   POST "http://host/api/x": <cause>
  // A cancelled transfer is the error "cancelled" of kind util::kCancelled.
  [[nodiscard]] quoll::Result<Incoming> Exchange(const Outgoing& req);

 private:
  struct Hop;
  [[nodiscard]] quoll::Result<Incoming> Chain(const Outgoing& req);
  [[nodiscard]] quoll::Result<int64_t> Perform(const Outgoing& req, Hop& hop, Incoming& in);
  // Steps of Perform: point the handle at the hop (URL, proxy, time left); the error
  // of a failed transfer; the status of an answer and where a redirect points.
  [[nodiscard]] quoll::Status Aim(const Hop& hop);
  [[nodiscard]] std::unexpected<Error> TransferFailed(CURLcode rc);
  int64_t Landed(Hop& hop);

  const CurlAPI* api_;
  util::Clock* clock_;
  Sharing sharing_;
  CURL* easy_ = nullptr;     // the borrowed handle, during an exchange
  bool cookiesSet_ = false;  // an answer of this exchange set a cookie
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// Sets a handle's cookie jar aside for as long as it lives: the handle runs with an
// empty jar, and on destruction the set-aside cookies come back together with those
// that arrived meanwhile. Inactive, it leaves the jar alone.
class CookieIsolation {
 public:
  CookieIsolation(const CurlAPI* api, CURL* easy, bool active);
  ~CookieIsolation();
  CookieIsolation(const CookieIsolation&) = delete;
  CookieIsolation& operator=(const CookieIsolation&) = delete;

 private:
  const CurlAPI* api_;
  CURL* easy_;
  bool active_;
  curl_slist* saved_ = nullptr;
};

// The cause of a failed transfer as the user reads it: libcurl's detail trimmed,
// else the text of its code; then the system's reason for a failed connect
// (osErrno, 0 for none) in parentheses unless the text already says it.
std::string TransferCause(std::string_view detail, std::string_view codeText, int osErrno);

// Scheme, host and port of an absolute URL: scheme and host lower-cased, the host
// without brackets, the port in decimal without leading zeros, the scheme's default
// (80, 443) when the URL names none.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const URLParts&) const = default;  // same origin
};
URLParts SplitURL(std::string_view url);

}  // namespace quoll::client
