#include "client/transport.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "client/handles.hpp"
#include "client/noproxy.hpp"
#include "client/sinks.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"

namespace quoll::client {
namespace {

using Clock = std::chrono::steady_clock;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The proxy for a request, from the standard variables only: http_proxy or
// https_proxy by the URL's scheme, then the upper-case form. HTTP_PROXY is skipped
// under CGI, where a request header can set it. libcurl would also fall back to
// ALL_PROXY / all_proxy, so the choice is always made here: "" means direct.
// no_proxy / NO_PROXY are matched here too (libcurl's own reading is switched off
// in SetUpHandle): libcurl ignores IPv6 ranges there.
const char* ProxyFor(const URLParts& to) {
  const char* v = nullptr;
  if (to.scheme == "http") {
    v = Env("http_proxy");
    if (v == nullptr && Env("REQUEST_METHOD") == nullptr) v = Env("HTTP_PROXY");
  } else if (to.scheme == "https") {
    v = Env("https_proxy");
    if (v == nullptr) v = Env("HTTPS_PROXY");
  }
  if (v == nullptr) return "";
  const char* exempt = Env("no_proxy");
  if (exempt == nullptr) exempt = Env("NO_PROXY");
  if (exempt != nullptr && NoProxyMatches(exempt, to.host, to.port)) return "";
  return v;
}

constexpr const char* kSystemCADir = "/etc/ssl/certs";
constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

bool SameFile(const char* a, const char* b) {
  struct stat sa {
  }, sb{};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

struct TrustStore {
  const char* file;  // null: none
  const char* dir;
};

// The system authorities are read from the hashed directory, which loads only the
// certificates a handshake needs; OpenSSL parses the whole bundle file on every
// handshake, tens of milliseconds each. SSL_CERT_FILE / SSL_CERT_DIR choose another
// store; SSL_CERT_FILE naming the system bundle itself (as some environments set it)
// is the same store as the directory.
TrustStore ChooseTrustStore() {
  const char* file = Env("SSL_CERT_FILE");
  const char* dir = Env("SSL_CERT_DIR");
  if (dir == nullptr) dir = kSystemCADir;
  if (file != nullptr && SameFile(dir, kSystemCADir) && SameFile(file, kSystemCABundle)) {
    file = nullptr;
  }
  return {file, dir};
}

// A header line for CURLOPT_HTTPHEADER; "Name;" is libcurl's way to send an empty value.
std::string HeaderLine(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  return line;
}

bool IsRedirectStatus(int64_t s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// "256 MiB" for whole mebibytes, else the byte count.
std::string SizeText(size_t n) {
  if (n % (size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

// Failures that the same request would meet again.
bool IsPermanent(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

// CURLOPT_XFERINFOFUNCTION: a non-zero answer makes libcurl abandon the transfer.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* req = static_cast<const Outgoing*>(ud);
  if (req == nullptr) return 0;
  if (req->tick) req->tick();
  return req->cancel != nullptr && req->cancel->Reason() != 0 ? 1 : 0;
}

class SList {
 public:
  explicit SList(const CurlAPI* api) : api_(api) {}
  ~SList() {
    if (head_ != nullptr) api_->slist_free_all(head_);
  }
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  void Add(const std::string& s) {
    curl_slist* n = api_->slist_append(head_, s.c_str());
    if (n != nullptr) head_ = n;
  }
  curl_slist* get() const { return head_; }

 private:
  const CurlAPI* api_;
  curl_slist* head_ = nullptr;
};

// The headers every hop sends; the key only while the chain stays at its origin.
void AddHeaders(SList& headers, const Outgoing& req, bool trusted) {
  if (trusted) headers.Add(HeaderLine("X-Api-Key", req.apiKey));
  headers.Add(HeaderLine("X-Trace-Id", req.traceID));
  headers.Add(HeaderLine("User-Agent", req.userAgent));
  headers.Add(req.stream ? "Accept: */*" : "Accept: application/json");
  headers.Add("Expect:");
  if (!req.range.empty()) headers.Add("Range: " + req.range);
}

// The method and the body of one hop (body null: none). The method is sent exactly
// as given: libcurl's own request line where it matches, a custom one otherwise.
void SetMethod(const CurlAPI& c, CURL* h, const std::string& method, const std::string* body,
               bool jsonBody, SList& headers) {
  const bool head = util::ToLowerASCII(method) == "head";
  const bool withBody = !head && body != nullptr;
  // Setting POSTFIELDS switches libcurl to POST, so the method is chosen after it.
  c.easy_setopt(h, CURLOPT_NOBODY, head ? 1L : 0L);
  c.easy_setopt(h, CURLOPT_POSTFIELDS, withBody ? body->data() : nullptr);
  c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                withBody ? static_cast<curl_off_t>(body->size()) : curl_off_t{-1});
  if (withBody) {
    // Without a type of ours libcurl would label the bytes as a form.
    headers.Add(jsonBody ? "Content-Type: application/json" : "Content-Type:");
    c.easy_setopt(h, CURLOPT_POST, 1L);
  } else if (head) {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);  // back from the POST that POSTFIELDS selected
  } else {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const bool plain =
      (method == "GET" && !withBody) || (method == "POST" && withBody) || method == "HEAD";
  c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, plain ? nullptr : method.c_str());
}

}  // namespace

URLParts SplitURL(std::string_view url) {
  URLParts p;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return p;
  p.scheme = util::ToLowerASCII(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close != std::string_view::npos && rest.substr(close + 1).starts_with(':')) {
      port = rest.substr(close + 2);
    }
    rest = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  p.host = util::ToLowerASCII(rest);
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (!port.empty()) {
    p.port = std::string(port);
  } else if (p.scheme == "http") {
    p.port = "80";
  } else if (p.scheme == "https") {
    p.port = "443";
  }
  return p;
}

namespace {

// The origin libcurl contacts for `url`, read by libcurl's own URL parser, so that
// NO_PROXY and the same-origin rule judge the host that is connected to: 127.1,
// 0x7f.0.0.1, 0177.0.0.1 and 2130706433 are 127.0.0.1 there, and %-escapes in the
// host are decoded. In SplitURL's form: lower case, no brackets, an IPv6 zone after
// "%25". A URL libcurl refuses is read by SplitURL; libcurl then contacts nothing.
URLParts ContactedParts(const CurlAPI& c, const std::string& url) {
  CURLU* u = c.url();
  if (u == nullptr) return SplitURL(url);
  auto get = [&](CURLUPart part, unsigned int flags, std::string& out) {
    char* text = nullptr;
    if (c.url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return false;
    out = text;
    c.free(text);
    return true;
  };
  URLParts p;
  std::string zone;
  const bool ok = c.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  get(CURLUPART_SCHEME, 0, p.scheme) && get(CURLUPART_HOST, 0, p.host) &&
                  get(CURLUPART_PORT, CURLU_DEFAULT_PORT, p.port);
  if (ok) get(CURLUPART_ZONEID, 0, zone);
  c.url_cleanup(u);
  if (!ok) return SplitURL(url);
  p.scheme = util::ToLowerASCII(p.scheme);
  p.host = util::ToLowerASCII(p.host);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
    if (!zone.empty()) p.host += "%25" + zone;
  }
  return p;
}

}  // namespace

struct Transport::Hop {
  std::string url;
  std::string method;
  bool sendBody = false;
  // False once the chain left the first request's origin (scheme, host and port):
  // the key and the cookies then stay behind for the rest of the chain.
  bool trusted = true;
  std::optional<Clock::time_point> deadline;
  std::string location;  // filled by Perform for a redirect answer
};

namespace {

// What every handle keeps for its life; what differs between requests is set per hop.
void SetUpHandle(const CurlAPI& c, CURL* h) {
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by Exchange; a Location may only lead to http(s).
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The proxy is chosen per hop by ProxyFor, NO_PROXY included; "" keeps libcurl
  // from applying the variable again by its own rules.
  c.easy_setopt(h, CURLOPT_NOPROXY, "");
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  c.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  c.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  c.easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  c.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  TrustStore ts = ChooseTrustStore();
  c.easy_setopt(h, CURLOPT_CAINFO, ts.file);
  c.easy_setopt(h, CURLOPT_CAPATH, ts.dir);
  c.easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine, nothing on disk
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace

Transport::Transport(const CurlAPI* api, util::Clock* clock, Sharing sharing)
    : api_(api), clock_(clock), sharing_(std::move(sharing)) {
  if (!sharing_.connections) sharing_.connections = ConnectionCache::New(1);
  if (!sharing_.cookies) sharing_.cookies = CookieJar::New();
}

Transport::~Transport() = default;

CookieIsolation::CookieIsolation(const CurlAPI* api, CURL* easy, bool active)
    : api_(api), easy_(easy), active_(active) {
  if (!active_) return;
  api_->easy_getinfo(easy_, CURLINFO_COOKIELIST, &saved_);
  api_->easy_setopt(easy_, CURLOPT_COOKIELIST, "ALL");
}

CookieIsolation::~CookieIsolation() {
  if (!active_) return;
  curl_slist* fresh = nullptr;
  api_->easy_getinfo(easy_, CURLINFO_COOKIELIST, &fresh);
  api_->easy_setopt(easy_, CURLOPT_COOKIELIST, "ALL");
  for (curl_slist* list : {saved_, fresh}) {
    for (curl_slist* p = list; p != nullptr; p = p->next) {
      api_->easy_setopt(easy_, CURLOPT_COOKIELIST, p->data);
    }
    if (list != nullptr) api_->slist_free_all(list);
  }
}

std::string TransferCause(std::string_view detail, std::string_view codeText, int osErrno) {
  std::string cause(TrimOWS(detail));
  if (cause.empty()) cause = codeText;
  if (osErrno != 0) {  // refused, unreachable, ...: libcurl's text alone does not say
    std::string why = std::error_code(osErrno, std::generic_category()).message();
    if (cause.find(why) == std::string::npos) cause += " (" + why + ")";
  }
  return cause;
}

// Points the handle at the hop's URL, through its proxy, with the time left. The
// handle keeps its connections and cookie jar across hops and calls; every option
// that differs between requests is set for each hop.
quoll::Status Transport::Aim(const Hop& hop) {
  const CurlAPI& c = *api_;
  c.easy_setopt(easy_, CURLOPT_URL, hop.url.c_str());
  const URLParts to = ContactedParts(c, hop.url);
  c.easy_setopt(easy_, CURLOPT_PROXY, ProxyFor(to));
  // Over TLS, where HTTP/2 is offered, exchanges starting at once wait for the
  // first connection's handshake to say whether it multiplexes instead of each
  // opening its own. In clear text only HTTP/1.1 is spoken: a busy connection
  // (an answer held back) must not make the next exchange wait for it.
  c.easy_setopt(easy_, CURLOPT_PIPEWAIT, to.scheme == "https" ? 1L : 0L);
  long timeoutMS = 0;
  if (hop.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*hop.deadline - clock_->Now());
    if (left.count() <= 0) {
      Error e("timeout exceeded while following redirects");
      e.WithKind(std::string(kTimedOut));
      return std::unexpected(std::move(e));
    }
    timeoutMS = static_cast<long>(left.count());
  }
  c.easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeoutMS);
  return {};
}

std::unexpected<Error> Transport::TransferFailed(CURLcode rc) {
  long osErr = 0;
  if (rc == CURLE_COULDNT_CONNECT) api_->easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErr);
  std::string cause = TransferCause(errbuf_, api_->easy_strerror(rc), static_cast<int>(osErr));
  if (IsPermanent(rc)) return PermanentFail(std::move(cause));
  Error e(std::move(cause));
  if (rc == CURLE_OPERATION_TIMEDOUT) e.WithKind(std::string(kTimedOut));
  return std::unexpected(std::move(e));
}

// The status of the answer, and where a redirect answer points.
int64_t Transport::Landed(Hop& hop) {
  long status = 0;
  api_->easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  hop.location.clear();
  if (IsRedirectStatus(status)) {
    char* loc = nullptr;
    api_->easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &loc);
    if (loc != nullptr) hop.location = loc;
  }
  return static_cast<int64_t>(status);
}

quoll::Result<int64_t> Transport::Perform(const Outgoing& req, Hop& hop, Incoming& in) {
  errbuf_[0] = '\0';
  if (req.cancel != nullptr && req.cancel->Reason() != 0) {
    return std::unexpected(util::CancelError());
  }
  QUOLL_TRY(Aim(hop));
  SList headers(api_);
  AddHeaders(headers, req, hop.trusted);
  const std::string* body = hop.sendBody && req.body.has_value() ? &*req.body : nullptr;
  SetMethod(*api_, easy_, hop.method, body, req.jsonBody, headers);
  api_->easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());

  in.body.clear();
  const size_t limit = req.maxBody != 0 ? req.maxBody : kMaxResponseBody;
  HeaderSink headerSink;
  headerSink.body = req.stream ? nullptr : &in.body;
  headerSink.reserveLimit = limit;
  api_->easy_setopt(easy_, CURLOPT_HEADERDATA, &headerSink);
  BodySink bodySink{&in.body, limit};
  if (req.stream) {
    bodySink.head = &headerSink;
    bodySink.stream = &req.stream;
  }
  api_->easy_setopt(easy_, CURLOPT_WRITEDATA, &bodySink);
  // A file is kept byte for byte, so a range of it counts in the bytes sent.
  api_->easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, req.stream ? nullptr : "gzip");
  api_->easy_setopt(easy_, CURLOPT_XFERINFODATA, &req);

  CURLcode rc = CURLE_OK;
  {
    // An untrusted hop runs with an empty jar and adds what its answer sets.
    CookieIsolation jar(api_, easy_, !hop.trusted);
    rc = PerformShared(*sharing_.connections, *api_, easy_);
    api_->easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);  // the list dies with this frame
  }
  cookiesSet_ = cookiesSet_ || headerSink.setCookie;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancel != nullptr && req.cancel->Reason() != 0) {
      in.body.clear();
      return std::unexpected(util::CancelError());
    }
    if (bodySink.streamRefused) return PermanentFail("the download could not be written");
    if (bodySink.overLimit) {
      in.body.clear();  // let the memory go now, not with the Incoming
      return PermanentFail("response body is larger than the limit of " + SizeText(bodySink.limit));
    }
    return TransferFailed(rc);
  }
  in.requestID = headerSink.RequestID();
  in.contentLength = headerSink.contentLength;
  in.contentRange = headerSink.contentRange;
  in.framed = headerSink.framed;
  return Landed(hop);
}

quoll::Result<Incoming> Transport::Exchange(const Outgoing& req) {
  HandleLease lease(*sharing_.connections, api_, &SetUpHandle);
  if (lease.get() == nullptr) {
    return Fail(req.method + " " + util::Quote(req.url) + ": create HTTP handle failed");
  }
  easy_ = lease.get();
  api_->easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  LoadCookies(*api_, *sharing_.cookies, lease.handle());
  cookiesSet_ = false;
  auto in = Chain(req);
  if (cookiesSet_) StoreCookies(*api_, *sharing_.cookies, lease.handle());
  easy_ = nullptr;
  return in;
}

quoll::Result<Incoming> Transport::Chain(const Outgoing& req) {
  auto fail = [&req](std::string_view url, const std::string& cause, bool permanent) {
    std::string text = req.method + " " + util::Quote(url) + ": " + cause;
    return permanent ? PermanentFail(std::move(text)) : Fail(std::move(text));
  };
  Hop hop;
  hop.url = req.url;
  hop.method = req.method;
  hop.trusted = !req.untrusted;
  hop.sendBody = req.body.has_value();
  if (req.timeout.count() > 0) {
    hop.deadline = clock_->Now() + std::chrono::duration_cast<Clock::duration>(req.timeout);
  }
  const URLParts first = ContactedParts(*api_, req.url);
  Incoming in;
  for (int n = 1;; ++n) {
    auto status = Perform(req, hop, in);
    if (!status) {
      if (status.error().Is(util::kCancelled)) return std::unexpected(std::move(status).error());
      auto failed = fail(hop.url, status.error().text(), status.error().Is(kPermanentFailure));
      if (status.error().Is(kTimedOut)) failed.error().WithKind(std::string(kTimedOut));
      return failed;
    }
    in.status = *status;
    if (!IsRedirectStatus(in.status) || hop.location.empty()) return in;
    if (n >= kMaxChainRequests) {
      return fail(hop.location, "stopped after " + std::to_string(kMaxChainRequests) + " redirects",
                  true);
    }
    hop.trusted = hop.trusted && ContactedParts(*api_, hop.location) == first;
    if (in.status == 301 || in.status == 302 || in.status == 303) {
      std::string lower = util::ToLowerASCII(hop.method);
      if (lower != "get" && lower != "head") hop.method = "GET";
      hop.sendBody = false;
    }
    hop.url = std::move(hop.location);
    hop.location.clear();
  }
}

}  // namespace quoll::client
