/*
 * Drives the HTTP client end to end against one scripted loopback server, with tables for the pure
 * helpers it is built from. A typical test queues replies with Script, makes a call with Do, then
 * compares the returned Meta, Payload or error with the requests the server recorded. Waits
 * between attempts land in a fake clock and retry diagnostics in a vector, so retry timing is
 * checked without sleeping. The server is shared by the whole process, so its script and its
 * record have to be reset between tests, and replies must be queued before the call that consumes
 * them.
 */
#include "client/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/curl_api.hpp"
#include "client/transport.hpp"
#include "client_test_server.hpp"
#include "fake_clock.hpp"
#include "json/value.hpp"
#include "test_support.hpp"

namespace quoll::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::Drop;
using testing::Hold;
using testing::RecordedRequest;
using testing::Respond;
using testing::TestServer;

// Besides being compared with the X-Api-Key header, this value is searched for in error texts,
// diagnostics and log lines, none of which may contain it.
constexpr const char* kKey = "sk-test-0123456789";

// Built on first use and never deleted, so no destructor runs for it during static destruction at
// exit. A request that finds no scripted reply left still gets an answer Do accepts, which many
// tests below rely on.
TestServer& Server() {
  static TestServer* s = new TestServer();  // shared by every test, lives until exit
  return *s;
}

using quoll::testing::ProxyEnv;

// Sleeps and retry diagnostics are captured instead of happening; the loopback
// server is reached directly whatever proxy the environment names.
class ClientTest : public ::testing::Test {
 protected:
  // Some tests also call this in mid-test to start a new phase. It resets the server and the proxy
  // environment but leaves clock, sleeps and diag as they are, so counts of waits and diagnostics
  // run on across phases.
  void SetUp() override {
    proxyEnv_ = std::make_unique<ProxyEnv>();
    Server().Reset();
  }
  void TearDown() override { proxyEnv_.reset(); }
  // The retry argument counts extra attempts: 3 allows four requests. The slash added to the URL
  // has to be stripped by Client::New, or the targets checked below would not match.
  std::unique_ptr<Client> NewClient(int64_t retry = 0, nanoseconds timeout = 5s,
                                    log::Logger* logger = nullptr) {
    return Capturing(
        Client::New(Server().URL() + "/", kKey, "velmora-cli/dev", timeout, retry, logger, &clock));
  }
  // The client's retry diagnostics go to diag.
  std::unique_ptr<Client> Capturing(std::unique_ptr<Client> c) {
    // The sink keeps a pointer to the fixture, so a client must not write diagnostics once the
    // fixture is gone. The clients here are locals of the test bodies, which end first.
    c->SetDiagnosticSink([this](std::string_view line) { diag.emplace_back(line); });
    return c;
  }
  // The waits between attempts pass on this clock, recorded instead of slept.
  util::FakeClock clock;
  // An alias of the clock's own record: clearing it in a test clears the clock's list too. It has
  // to be declared after clock, because members are initialised in declaration order.
  std::vector<nanoseconds>& sleeps = clock.sleeps;
  std::vector<std::string> diag;
  std::unique_ptr<ProxyEnv> proxyEnv_;
};

// ---- pure helpers ----------------------------------------------------------

TEST(EncodeQueryTest, Table) {
  // The expected strings pin three rules: a space becomes +, bytes outside letters, digits and
  // -_.~ become upper-case %XX one byte at a time, so the two bytes C3 A9 give %C3%A9, and pairs
  // come out sorted by key, keyword before page although page is listed first.
  struct Case {
    Query q;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"page", "1"}, {"keyword", "a b&c"}}, "keyword=a+b%26c&page=1"},
      {{{"k", "-_.~AZaz09"}}, "k=-_.~AZaz09"},
      {{{"k", "/?=+%#"}}, "k=%2F%3F%3D%2B%25%23"},
      {{{"k", "\xC3\xA9"}}, "k=%C3%A9"},
      {{{"a b", ""}}, "a+b="},
      {{{"B", "1"}, {"a", "2"}, {"_", "3"}}, "B=1&_=3&a=2"},  // byte order
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQuery(c.q), c.want);
}

// A path that already holds a query is extended with &, while one that ends in a bare ? (even with
// a blank after it) gets no stray & in front of the first pair. The absolute flag picks the base
// without /api, and a missing leading slash is supplied.
TEST(BuildURLTest, Table) {
  const Query page{{"page", "2"}, {"q", "x y"}};
  const Query empty;
  struct Case {
    std::string path;
    const Query* query;
    bool absolute;
    std::string want;
  } cases[] = {
      {"/task/list", nullptr, false, "https://h.test/api/task/list"},
      {"/task/list", &empty, false, "https://h.test/api/task/list"},
      {"/task/list", &page, false, "https://h.test/api/task/list?page=2&q=x+y"},
      {"/task/list?a=1", &page, false, "https://h.test/api/task/list?a=1&page=2&q=x+y"},
      {"/task/list?", &page, false, "https://h.test/api/task/list?page=2&q=x+y"},
      {"/task/list? ", &page, false, "https://h.test/api/task/list?page=2&q=x+y"},
      {"/qz/storage/list", nullptr, true, "https://h.test/qz/storage/list"},
      {"qz/storage/list", nullptr, true, "https://h.test/qz/storage/list"},
      {"qz/storage/list", &page, true, "https://h.test/qz/storage/list?page=2&q=x+y"},
  };
  // The three spellings must give the same base, so a row that passes for one and fails for
  // another points at the stripping of trailing slashes rather than at the joining.
  for (const char* base : {"https://h.test", "https://h.test/", "https://h.test//"}) {
    auto c0 = Client::New(base, kKey, "ua", 0s, 0, nullptr);
    EXPECT_EQ(c0->baseURL(), "https://h.test");
    EXPECT_EQ(c0->baseAPI(), "https://h.test/api");
    for (const auto& c : cases) {
      EXPECT_EQ(BuildURL(c0->baseURL(), c0->baseAPI(), c.path, c.query, c.absolute), c.want)
          << base << " " << c.path;
    }
  }
}

TEST(BackoffDelayTest, Bounds) {
  // Close enough to 1 that the widest window, 2s to 4s, ends 0.2 ns below its top. The strict
  // less-than check therefore holds only if the fraction is cut off when converting to whole
  // nanoseconds; rounding would give exactly 4s.
  const double almostOne = 0.9999999999;
  struct Case {
    // The number of the attempt that just failed, from 1. The upper bound doubles from 1s to 2s to
    // 4s and stays there, and the lower bound is half of it but at least 1s, so the first wait is
    // exactly 1s whatever r is.
    int k;
    nanoseconds low, high;  // r = 0 gives low; r -> 1 stays below high
  } cases[] = {{1, 1s, 1s}, {2, 1s, 2s}, {3, 2s, 4s}, {4, 2s, 4s}, {5, 2s, 4s}, {6, 2s, 4s}};
  for (const auto& c : cases) {
    EXPECT_EQ(BackoffDelay(c.k, 0.0), c.low) << c.k;
    nanoseconds top = BackoffDelay(c.k, almostOne);
    if (c.low == c.high) {
      EXPECT_EQ(top, c.high) << c.k;
    } else {
      EXPECT_LT(top, c.high) << c.k;
      EXPECT_GT(top, c.high - 10ms) << c.k;
    }
  }
  // At the cap the wait is 2s plus r times 2s, so r = 0.5 gives 3s. Doubling a thousand times
  // without a cap would overflow the duration.
  EXPECT_EQ(BackoffDelay(1000, 0.5), 3s);  // no overflow for a long run
}

TEST(TraceIDTest, FormatVersionVariantUniqueness) {
  // The fixed 4 opening the third group is the UUID version, and one of 8, 9, a or b opening the
  // fourth is the variant, whose top two bits are 10.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewTraceID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set folds duplicates together, so any repeated id would leave fewer than 2000 elements.
  EXPECT_EQ(seen.size(), 2000u);
}

// ---- gzip (stored deflate blocks, enough for the decoder) ----------------

uint32_t Crc32(std::string_view s) {
  // The register starts as all ones and is inverted at the end, as the gzip trailer's checksum
  // requires. Empty input skips the loop and gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // Subtracting the low bit from zero gives a mask of all ones when the bit is set and 0 when it
    // is not, so the polynomial is applied only to bits that fall out as 1, without a branch.
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Wraps the data unchanged in a single stored block, so no compressor is needed. The block's
// length field has 16 bits, which limits the input to 65535 bytes; the largest used here is 3002.
std::string Gzip(std::string_view data) {
  auto le32 = [](std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The explicit length is needed because the header contains zero bytes: built from the literal
  // alone, the string would end after three bytes.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += '\x01';  // final block, stored
  // A stored block carries its length low byte first and then the complement of it, which a
  // decoder checks. For 3002, which is 0x0BBA, the four bytes are BA 0B 45 F4.
  uint16_t len = static_cast<uint16_t>(data.size());
  out += static_cast<char>(len & 0xFF);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(~len & 0xFF);
  out += static_cast<char>((~len >> 8) & 0xFF);
  out += data;
  // The trailer is the checksum and then the size, both of the uncompressed data and both low byte
  // first. A decoder that verifies them rejects the body if they are swapped.
  le32(out, Crc32(data));
  le32(out, static_cast<uint32_t>(data.size()));
  return out;
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname reads
  // it back. The socket is closed without ever listening, so a connection to that port is refused
  // at once instead of hanging.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- retries ---------------------------------------------------------------

TEST_F(ClientTest, RetriesServerErrorsThenSucceeds) {
  Server().Script({Respond(503), Respond(503), Respond(503), Respond(200, R"({"ok":true})")});
  auto c = NewClient(3);
  json::Object body;
  body.set("name", "x");
  auto r = c->Do("POST", "/task/list", json::Value(body), nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Meta.Status, 200);
  // RetryCount counts attempts, not repeats: one request plus three retries gives 4, and a call
  // that succeeds at once reports 1.
  EXPECT_EQ(r->Meta.RetryCount, 4);
  ASSERT_TRUE(r->Payload);
  EXPECT_EQ(*r->Payload->find("ok"), json::Value(true));

  // These are the windows of BackoffDelay for k = 1, 2 and 3: exactly 1s, then 1s up to 2s, then
  // 2s up to 4s. The upper ends are exclusive.
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 1s);
  EXPECT_GE(sleeps[1], 1s);
  EXPECT_LT(sleeps[1], 2s);
  EXPECT_GE(sleeps[2], 2s);
  EXPECT_LT(sleeps[2], 4s);
  EXPECT_TRUE(diag.empty()) << "a 5xx answer writes no diagnostic";

  auto reqs = Server().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The repeats must be identical to the first request, trace id included, so that the attempts of
  // one call can be tied together.
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/api/task/list");
    EXPECT_EQ(q.Header("X-Trace-Id"), r->Meta.TraceID);
    EXPECT_EQ(q.body, R"({"name":"x"})");
  }
}

// When the attempts run out on a 5xx answer, Do still succeeds and hands that answer back. Callers
// therefore have to look at Meta.Status; a true result only means that the server answered.
TEST_F(ClientTest, LastServerErrorIsAResult) {
  Server().Script({Respond(502), Respond(502), Respond(502), Respond(502)});
  auto r = NewClient(3)->Do("GET", "/x", std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Meta.Status, 502);
  EXPECT_EQ(r->Meta.RetryCount, 4);
  EXPECT_EQ(sleeps.size(), 3u) << "no wait after the last attempt";
  EXPECT_EQ(Server().Requests().size(), 4u);
}

TEST_F(ClientTest, ClientErrorsAreNotRetried) {
  for (int status : {404, 429, 400}) {
    Server().Reset();
    Server().Script({Respond(status, R"({"code":1})")});
    // Three retries are left unused here, so the single recorded request shows that the status
    // ended the call and not an exhausted budget.
    auto r = NewClient(3)->Do("DELETE", "/x", std::nullopt, nullptr);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Meta.Status, status);
    EXPECT_EQ(r->Meta.RetryCount, 1);
    EXPECT_EQ(Server().Requests().size(), 1u);
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ClientTest, DroppedConnectionIsRetried) {
  Server().Script({Drop(), Respond(200, "{}")});
  auto r = NewClient(1)->Do("POST", "/x", std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Meta.RetryCount, 2);
  // Just the warning for the first attempt: the [ERROR] line is written only when the call as a
  // whole fails, and the second attempt succeeded.
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_NE(diag[0].find("[WARN] http: POST \"" + Server().URL() + "/api/x\": "), std::string::npos)
      << diag[0];
  EXPECT_NE(diag[0].find(", Attempt 1\n"), std::string::npos) << diag[0];
}

TEST_F(ClientTest, ConnectionRefusedIsAnErrorWithDiagnostics) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto c = Capturing(Client::New(url, kKey, "ua", 5s, 1, nullptr, &clock));
  auto r = c->Do("POST", "/task/list", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  // The same transport text appears twice: the returned error puts "request failed: " in front of
  // it, while the diagnostics use it bare, as taken from cause() below.
  const std::string prefix = "POST \"" + url + "/api/task/list\": ";
  const std::string& text = r.error().text();
  EXPECT_TRUE(text.starts_with("request failed: " + prefix)) << text;
  EXPECT_GT(text.size(), ("request failed: " + prefix).size()) << "names a cause";
  EXPECT_EQ(text.find(kKey), std::string::npos);
  ASSERT_NE(r.error().cause(), nullptr);
  const std::string transport = r.error().cause()->text();

  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 1s);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  // Two attempts give two warnings, and the failed call adds one final error line. There is one
  // wait only, since nothing follows the last attempt.
  ASSERT_EQ(diag.size(), 3u);
  for (const auto& line : diag) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_EQ(line.find(kKey), std::string::npos);
  }
  EXPECT_TRUE(diag[0].ends_with("[WARN] http: " + transport + ", Attempt 1\n")) << diag[0];
  EXPECT_TRUE(diag[1].ends_with("[WARN] http: " + transport + ", Attempt 2\n")) << diag[1];
  EXPECT_TRUE(diag[2].ends_with("[ERROR] http: " + transport + "\n")) << diag[2];
}

TEST_F(ClientTest, NoDiagnosticsWithoutRetries) {
  // With no retries allowed the failure is reported through the returned error alone; both the
  // warning and the final error line are left out.
  auto c = Capturing(Client::New("http://127.0.0.1:" + std::to_string(ClosedPort()), kKey, "ua", 5s,
                                 0, nullptr, &clock));
  auto r = c->Do("GET", "/x", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(diag.empty());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ClientTest, TimedOutPostIsRetried) {
  // One held reply for each attempt. The 200 ms limit applies to each attempt separately, so the
  // second one runs as well and the count of three below is two warnings and the final error.
  Server().Script({Hold(), Hold()});
  auto r = NewClient(1, 200ms)->Do("POST", "/slow", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  EXPECT_EQ(diag.size(), 3u);
  Server().Reset();  // let the server see the second connection through
}

// A call's deadline bounds its attempts and its back-off alike, and ends it as no
// failure of the server would: not retried, no diagnostic.
TEST_F(ClientTest, TheDeadlineEndsTheCallWhereverItIs) {
  Server().Script({Respond(503), Respond(503), Respond(503)});
  RequestOptions opts;
  // The deadline is a point in time, not a duration, so it has to be computed from the same clock
  // the client was given.
  opts.Deadline = clock.Now() + 1500ms;
  auto r = NewClient(3)->Do("GET", "/x", std::nullopt, nullptr, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlinePassed)) << r.error().text();
  // The first 503 is followed by the fixed 1s wait. The second wait would be at least 1s, but only
  // 500 ms of the 1500 ms remain, so it is cut there and the call ends with the third reply
  // unused.
  EXPECT_EQ(sleeps, (std::vector<nanoseconds>{1s, 500ms})) << "the back-off stops at the deadline";
  EXPECT_EQ(Server().Requests().size(), 2u);
  EXPECT_TRUE(diag.empty());

  // A held request gets what is left, not the client's 5 s.
  SetUp();
  Server().Script({Hold(), Hold()});
  opts.Deadline = clock.Now() + 300ms;
  r = NewClient(1)->Do("GET", "/slow", std::nullopt, nullptr, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlinePassed)) << r.error().text();
  // One retry was allowed and a second held reply was queued, so the single request shows that
  // running into the deadline is not treated as a retryable timeout.
  EXPECT_EQ(Server().Requests().size(), 1u);
  EXPECT_TRUE(diag.empty());
  Server().Reset();

  // Where the client's own timeout is the shorter, running out of it is a timeout.
  SetUp();
  Server().Script({Hold()});
  opts.Deadline = clock.Now() + 1h;
  r = NewClient(0, 200ms)->Do("GET", "/slow", std::nullopt, nullptr, opts);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kDeadlinePassed)) << r.error().text();
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  Server().Reset();
}

// A cancelled call ends without an answer and is not retried: neither a request
// the server holds nor a back-off wait outlasts the cancellation, and the default is
// the process's stop signals.
TEST_F(ClientTest, CancellationEndsTheCallWithoutRetries) {
  for (bool ownCancel : {true, false}) {
    SCOPED_TRACE(ownCancel ? "own Cancel" : "stop signals");
    SetUp();
    Server().Script({Hold()});
    util::Cancel own;
    std::optional<util::StopSignals> signals;
    // The guard has to be in place before the canceller thread starts, because the default action
    // of SIGINT would end the whole test process.
    if (!ownCancel) signals.emplace();
    // A second thread is needed because Do blocks this one until the cancellation arrives.
    std::thread canceller([&] {
      // Once the server holds the request, not on a guess.
      while (Server().Requests().empty()) std::this_thread::sleep_for(5ms);
      if (ownCancel) {
        own.Request(SIGINT);
      } else {
        ::kill(::getpid(), SIGINT);
      }
    });
    // In the stop-signals pass Cancellation stays unset, which is what makes the call fall back to
    // the process-wide stop request.
    RequestOptions opts;
    if (ownCancel) opts.Cancellation = &own;
    // Retries and a long timeout: only the cancellation can end this call early.
    auto r = NewClient(3, 120s)->Do("POST", "/held", std::nullopt, nullptr, opts);
    // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(util::kCancelled)) << r.error().text();
    EXPECT_EQ(Server().Requests().size(), 1u);
    EXPECT_TRUE(diag.empty());
    EXPECT_TRUE(sleeps.empty());
    Server().Reset();
    signals.reset();
    // The process's request outlives its guard; the tests after this one run anew.
    util::ProcessStop().Reset();
  }

  // Requested during the back-off wait: no further attempt.
  Server().Script({Respond(503, "{}")});
  util::Cancel own;
  // Requesting the stop from inside the wait places it exactly between two attempts, with no
  // thread or timing involved. The wait is recorded even though it is cut short, hence one entry
  // in sleeps and one request.
  clock.onSleep = [&](nanoseconds) {
    own.Request(SIGTERM);
    return false;
  };
  auto r =
      NewClient(3)->Do("GET", "/busy", std::nullopt, nullptr, RequestOptions{.Cancellation = &own});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(util::kCancelled));
  EXPECT_EQ(Server().Requests().size(), 1u);
  EXPECT_EQ(sleeps.size(), 1u);
}

// ---- what is sent -----------------------------------------------------------

TEST_F(ClientTest, HeadersAreSentOnceEach) {
  auto r = NewClient()->Do("GET", "/h", std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  auto reqs = Server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& q = reqs[0];
  // Exactly one of each matters because an HTTP library may add its own User-Agent or Accept
  // beside the one the client sets.
  for (const char* h : {"X-Api-Key", "X-Trace-Id", "User-Agent", "Accept", "Accept-Encoding"}) {
    EXPECT_EQ(q.Count(h), 1) << h;
  }
  EXPECT_EQ(q.Header("X-Api-Key"), kKey);
  EXPECT_EQ(q.Header("X-Trace-Id"), r->Meta.TraceID);
  EXPECT_EQ(q.Header("User-Agent"), "velmora-cli/dev");
  EXPECT_EQ(q.Header("Accept"), "application/json");
  EXPECT_EQ(q.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(q.Count("Expect"), 0);
  EXPECT_EQ(q.Count("Cookie"), 0);
  // The endpoint is the path as the caller passed it, without the /api prefix that goes on the
  // wire.
  EXPECT_EQ(r->Meta.Endpoint, "/h");
  EXPECT_EQ(r->Meta.Method, "GET");
}

TEST_F(ClientTest, BodyAndLengthRules) {
  json::Object obj;
  obj.set("b", 1);
  obj.set("a", "<&>");
  // An empty wantLength or wantType means the header must be absent, which differs from a length
  // of "0": POST and PUT without a body announce zero, DELETE without one sends no length. GET and
  // OPTIONS drop a body that was passed. A JSON null is a real body of 4 bytes, unlike
  // std::nullopt.
  struct Case {
    std::string method;
    std::optional<json::Value> body;
    std::string wantBody;
    std::optional<std::string> wantLength, wantType;
  } cases[] = {
      {"POST", json::Value(obj), R"({"a":"\u003c\u0026\u003e","b":1})", "32", "application/json"},
      {"POST", json::Value(nullptr), "null", "4", "application/json"},
      {"POST", std::nullopt, "", "0", std::nullopt},
      {"PUT", std::nullopt, "", "0", std::nullopt},
      {"patch", json::Value(obj), R"({"a":"\u003c\u0026\u003e","b":1})", "32", "application/json"},
      {"GET", json::Value(obj), "", std::nullopt, std::nullopt},
      {"OPTIONS", json::Value(obj), "", std::nullopt, std::nullopt},
      {"DELETE", std::nullopt, "", std::nullopt, std::nullopt},
      {"DELETE", json::Value(obj), R"({"a":"\u003c\u0026\u003e","b":1})", "32", "application/json"},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    Server().Reset();
    auto r = c->Do(tc.method, "/b", tc.body, nullptr);
    ASSERT_TRUE(r) << tc.method << ": " << r.error().text();
    auto reqs = Server().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, tc.method) << "sent exactly as passed";
    EXPECT_EQ(reqs[0].body, tc.wantBody) << tc.method;
    EXPECT_EQ(reqs[0].Header("Content-Length"), tc.wantLength) << tc.method;
    EXPECT_EQ(reqs[0].Header("Content-Type"), tc.wantType) << tc.method;
    EXPECT_EQ(reqs[0].Count("Transfer-Encoding"), 0);
    // Meta reports the method in upper case although the request line keeps the caller's spelling,
    // as the "patch" row shows.
    std::string upper = tc.method;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(r->Meta.Method, upper);
  }
}

TEST_F(ClientTest, QueryIsSentSortedAndEscaped) {
  Query q{{"page", "1"}, {"keyword", "a b&c"}};
  ASSERT_TRUE(NewClient()->Do("GET", "/image/list", std::nullopt, &q));
  // The first member of RequestOptions is the absolute-path flag, so this target comes out without
  // /api.
  ASSERT_TRUE(NewClient()->Do("GET", "/qz/storage/list", std::nullopt, &q, RequestOptions{true}));
  auto reqs = Server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/image/list?keyword=a+b%26c&page=1");
  EXPECT_EQ(reqs[1].target, "/qz/storage/list?keyword=a+b%26c&page=1");
}

// ---- what is received -------------------------------------------------------

TEST_F(ClientTest, ResponseBodies) {
  // Only an object or null is accepted at the top level: arrays, strings and numbers are valid
  // JSON yet give the same error as broken text. Null succeeds without a Payload, whereas an empty
  // body succeeds with an empty object.
  struct Case {
    int status;
    std::string body;
    bool ok;
    bool payload;  // present
    size_t members;
  } cases[] = {
      {200, R"({"a":1,"b":{"c":[1,2]}})", true, true, 2},
      {204, "", true, true, 0},
      {404, R"({"code":404})", true, true, 1},
      {200, "null", true, false, 0},
      {200, " {} \n", true, true, 0},
      {200, "[1,2]", false, false, 0},
      {200, R"("text")", false, false, 0},
      {200, "42", false, false, 0},
      {200, "{} x", false, false, 0},
      {200, "{\"a\":", false, false, 0},
      {200, "<html>", false, false, 0},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    Server().Script({Respond(tc.status, tc.body)});
    auto r = c->Do("GET", "/r", std::nullopt, nullptr);
    if (!tc.ok) {
      ASSERT_FALSE(r) << tc.body;
      EXPECT_EQ(r.error().text(), "response is not valid JSON");
      continue;
    }
    ASSERT_TRUE(r) << tc.body << ": " << r.error().text();
    EXPECT_EQ(r->Meta.Status, tc.status);
    // RawBody keeps the bytes as received, surrounding blanks included, even where the parser
    // skips them.
    EXPECT_EQ(r->RawBody.view(), tc.body);
    ASSERT_EQ(r->Payload.has_value(), tc.payload) << tc.body;
    if (tc.payload) {
      EXPECT_EQ(r->Payload->size(), tc.members) << tc.body;
    }
  }
}

TEST_F(ClientTest, GzipBodyIsDecoded) {
  const std::string json = R"({"data":{"content":"line one\nline two"},"success":true})";
  Server().Script({Respond(200, Gzip(json), "Content-Encoding: gzip\r\n")});
  auto r = NewClient()->Do("GET", "/g", std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  // RawBody holds the decoded text, so callers never see the compressed bytes.
  EXPECT_EQ(r->RawBody.view(), json);
  ASSERT_TRUE(r->Payload);
  EXPECT_EQ(*r->Payload->find("success"), json::Value(true));
}

TEST_F(ClientTest, RequestIDSelection) {
  // X-Request-Id wins over Request-Id, names match in any letter case, and a value of blanks only
  // counts as missing, so the third row falls through to rid-2. With neither usable the id is
  // empty, not an error.
  struct Case {
    std::string headers;
    std::string want;
  } cases[] = {
      {"X-Request-Id: rid-1\r\nRequest-Id: other\r\n", "rid-1"},
      {"x-request-id: low\r\n", "low"},
      {"X-Request-Id:   \r\nRequest-Id: rid-2\r\n", "rid-2"},
      {"REQUEST-ID: rid-3\r\n", "rid-3"},
      {"Request-Id:  \r\n", ""},
      {"", ""},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    Server().Script({Respond(200, "{}", tc.headers)});
    auto r = c->Do("GET", "/id", std::nullopt, nullptr);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Meta.RequestID, tc.want) << tc.headers;
  }
}

TEST_F(ClientTest, CookiesLiveAsLongAsTheClient) {
  Server().Script({Respond(200, "{}", "Set-Cookie: sid=abc123; Path=/\r\n")});
  auto c = NewClient();
  ASSERT_TRUE(c->Do("GET", "/login", std::nullopt, nullptr));
  ASSERT_TRUE(c->Do("GET", "/next", std::nullopt, nullptr));
  // A client built afterwards starts with an empty jar, although it talks to the same server.
  ASSERT_TRUE(NewClient()->Do("GET", "/other-client", std::nullopt, nullptr));
  auto reqs = Server().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Count("Cookie"), 0);
  EXPECT_EQ(reqs[1].Header("Cookie"), "sid=abc123");
  EXPECT_EQ(reqs[2].Count("Cookie"), 0);
}

TEST_F(ClientTest, CookiesGoBackOnEveryClientOfTheJar) {
  auto jar = CookieJar::New();
  auto a = NewClient();
  auto b = NewClient();
  // The first member is the connection cache, left null here so that the cookie jar is the only
  // thing the two clients have in common.
  a->Share({nullptr, jar});
  b->Share({nullptr, jar});
  Server().Script({Respond(200, "{}", "Set-Cookie: sid=abc123; Path=/\r\n"),
                   Respond(200, "{}", "Set-Cookie: theme=dark; Path=/\r\n"), Respond(200, "{}"),
                   Respond(200, "{}", "Set-Cookie: sid=; Max-Age=0; Path=/\r\n")});
  ASSERT_TRUE(a->Do("GET", "/login", std::nullopt, nullptr));
  ASSERT_TRUE(b->Do("GET", "/b", std::nullopt, nullptr));       // gets sid, sets theme
  ASSERT_TRUE(a->Do("GET", "/a", std::nullopt, nullptr));       // sees theme from b
  ASSERT_TRUE(b->Do("GET", "/logout", std::nullopt, nullptr));  // removes sid
  ASSERT_TRUE(a->Do("GET", "/a2", std::nullopt, nullptr));
  ASSERT_TRUE(NewClient()->Do("GET", "/own-jar", std::nullopt, nullptr));
  auto reqs = Server().Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].Count("Cookie"), 0);
  EXPECT_EQ(reqs[1].Header("Cookie"), "sid=abc123");
  // The cookie set later comes first, so the order is not that of arrival; the comparison of the
  // whole string pins it.
  EXPECT_EQ(reqs[2].Header("Cookie"), "theme=dark; sid=abc123");
  EXPECT_EQ(reqs[3].Header("Cookie"), "theme=dark; sid=abc123");
  EXPECT_EQ(reqs[4].Header("Cookie"), "theme=dark");
  EXPECT_EQ(reqs[5].Count("Cookie"), 0);
  // Max-Age=0 deletes sid from the shared jar, so a stops sending what b removed and only the line
  // for theme is left.
  EXPECT_EQ(jar->Lines().size(), 1u);
}

// Many threads, each with clients of its own, on one connection cache and one jar:
// every request after the first answer carries its cookie (the sanitizers watch the
// sharing itself).
TEST_F(ClientTest, ThreadsShareOneCacheAndOneJar) {
  auto cache = ConnectionCache::New(4);
  auto jar = CookieJar::New();
  Server().Script({Respond(200, "{}", "Set-Cookie: sid=s1; Path=/\r\n")});
  auto first = NewClient();
  first->Share({cache, jar});
  // This call has to finish before the threads start, otherwise some of their requests could leave
  // before the jar holds the cookie.
  ASSERT_TRUE(first->Do("GET", "/login", std::nullopt, nullptr));
  constexpr int kThreads = 6, kCalls = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto c = Client::New(Server().URL(), kKey, "velmora-cli/dev", 5s, 0, nullptr);
      c->Share({cache, jar});
      for (int i = 0; i < kCalls; ++i) {
        if (!c->Do("GET", "/work", std::nullopt, nullptr)) failures++;
        if (!first->Do("GET", "/work", std::nullopt, nullptr))
          failures++;  // one client, many threads
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto reqs = Server().Requests();
  // The login plus two calls per round from each thread: 1 + 2 * 6 * 5 = 61. The loop below starts
  // at 1 because the login itself went out without a cookie.
  ASSERT_EQ(reqs.size(), size_t{1 + 2 * kThreads * kCalls});
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].Header("Cookie"), "sid=s1") << i;
}

// ---- redirects --------------------------------------------------------------

std::string Location(std::string_view host, std::string_view path) {
  // The same server is reachable under more than one host name, so a redirect to another host
  // needs no second server.
  return "Location: " + Server().URL(host) + std::string(path) + "\r\n";
}

TEST_F(ClientTest, RedirectToAnotherHostDropsKeyAndCookies) {
  auto c = NewClient();
  Server().Script({Respond(200, "{}", "Set-Cookie: sid=s1; Path=/\r\n"),
                   Respond(302, "", Location("127.0.0.1", "/same")),
                   Respond(302, "", Location("localhost", "/elsewhere")),
                   Respond(200, R"({"at":"end"})")});
  ASSERT_TRUE(c->Do("GET", "/login", std::nullopt, nullptr));
  auto r = c->Do("GET", "/start", std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Meta.Status, 200);
  // Following redirects does not count as attempts: three requests were sent for this call and it
  // still reports 1.
  EXPECT_EQ(r->Meta.RetryCount, 1);
  auto reqs = Server().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].target, "/api/start");
  EXPECT_EQ(reqs[2].target, "/same");
  EXPECT_EQ(reqs[3].target, "/elsewhere");
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i].Header("X-Api-Key"), kKey) << i;
    EXPECT_EQ(reqs[i].Header("Cookie"), "sid=s1") << i;
  }
  EXPECT_EQ(reqs[3].Count("X-Api-Key"), 0);
  EXPECT_EQ(reqs[3].Count("Cookie"), 0);
  EXPECT_EQ(reqs[3].Header("X-Trace-Id"), r->Meta.TraceID);
  EXPECT_EQ(reqs[3].Header("Accept"), "application/json");

  // The jar survives the detour.
  ASSERT_TRUE(c->Do("GET", "/after", std::nullopt, nullptr));
  EXPECT_EQ(Server().Requests().back().Header("Cookie"), "sid=s1");
}

TEST_F(ClientTest, RedirectMethodAndBodyRules) {
  json::Object obj;
  obj.set("k", "v");
  // 301, 302 and 303 turn the request into a GET without body or content type, while 307 and 308
  // repeat the method and the body. The relative Location resolves against the server's root, so
  // /moved carries no /api.
  struct Case {
    std::string method;
    int status;
    std::string wantMethod;
    std::string wantBody;
    std::optional<std::string> wantType;
  } cases[] = {
      {"POST", 303, "GET", "", std::nullopt},
      {"POST", 302, "GET", "", std::nullopt},
      {"PUT", 301, "GET", "", std::nullopt},
      {"POST", 307, "POST", R"({"k":"v"})", "application/json"},
      {"PATCH", 308, "PATCH", R"({"k":"v"})", "application/json"},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    Server().Reset();
    Server().Script({Respond(tc.status, "", "Location: /moved\r\n")});
    auto r = c->Do(tc.method, "/orig", json::Value(obj), nullptr);
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = Server().Requests();
    ASSERT_EQ(reqs.size(), 2u) << tc.status;
    EXPECT_EQ(reqs[1].target, "/moved");
    EXPECT_EQ(reqs[1].method, tc.wantMethod) << tc.status;
    EXPECT_EQ(reqs[1].body, tc.wantBody) << tc.status;
    EXPECT_EQ(reqs[1].Header("Content-Type"), tc.wantType) << tc.status;
    if (tc.wantBody.empty()) {
      EXPECT_EQ(reqs[1].Count("Content-Length"), 0) << tc.status;
    }
  }
}

TEST_F(ClientTest, RedirectLoopIsATransportErrorAndNotRetried) {
  // More redirects than the client will follow, so its own limit ends the chain and not the end of
  // the script. The ten requests below are the original and nine followed redirects; the tenth
  // redirect is refused.
  std::vector<testing::Reply> loop(30, Respond(302, "", "Location: /loop\r\n"));
  Server().Script(loop);
  auto r = NewClient(2)->Do("GET", "/loop", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("request failed: GET \"")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(": stopped after 10 redirects")) << r.error().text();
  EXPECT_EQ(Server().Requests().size(), 10u);
  EXPECT_TRUE(sleeps.empty());
  ASSERT_EQ(diag.size(), 2u);  // the attempt's warning and the final error, as for any failure
  EXPECT_TRUE(diag[0].ends_with(", Attempt 1\n")) << diag[0];
}

TEST_F(ClientTest, PermanentFailuresAreNotRetriedTransientOnesAre) {
  // Two retries are allowed in each row. A redirect target the client cannot use would fail the
  // same way again, so it costs one request and no wait, while a dropped connection uses all three
  // attempts with two waits.
  struct Case {
    std::string name;
    std::vector<testing::Reply> replies;
    size_t wantRequests;
    int64_t wantAttempts;
  } cases[] = {
      {"redirect to another protocol", {Respond(302, "", "Location: ftp://127.0.0.1/x\r\n")}, 1, 1},
      {"malformed redirect", {Respond(302, "", "Location: http://[::1\r\n")}, 1, 1},
      {"dropped connection", {Drop(), Drop(), Drop()}, 3, 3},
  };
  for (auto& tc : cases) {
    Server().Reset();
    Server().Script(tc.replies);
    // SetUp does not run between rows, so the waits of the previous row have to be removed by
    // hand.
    sleeps.clear();
    auto r = NewClient(2)->Do("GET", "/p", std::nullopt, nullptr);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(Server().Requests().size(), tc.wantRequests) << tc.name << ": " << r.error().text();
    EXPECT_EQ(sleeps.size(), static_cast<size_t>(tc.wantAttempts - 1)) << tc.name;
  }
}

TEST_F(ClientTest, OversizedBodyStopsTheTransfer) {
  const std::string big = "[" + std::string(3000, ' ') + "]";
  struct Case {
    std::string name;
    testing::Reply reply;
  } cases[] = {
      {"plain", Respond(200, big)},
      {"gzip, counted after decompression", Respond(200, Gzip(big), "Content-Encoding: gzip\r\n")},
  };
  std::string err;
  const CurlAPI* api = LoadCurl(&err);
  ASSERT_NE(api, nullptr) << err;
  for (auto& tc : cases) {
    Server().Reset();
    // One reply for the exchange that is cut off and one for the exchange at the limit. Both use
    // the same Transport, so an aborted transfer must leave it usable.
    Server().Script({tc.reply, tc.reply});
    Transport t(api, &util::RealClock());
    Outgoing out;
    out.method = "GET";
    out.url = Server().URL() + "/big";
    out.maxBody = 2000;
    auto r = t.Exchange(out);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().text(),
              "GET \"" + out.url + "\": response body is larger than the limit of 2000 bytes")
        << tc.name;
    EXPECT_TRUE(r.error().Is(kPermanentFailure)) << tc.name;
    // The gzip reply is 3025 bytes on the wire: 3002 of data, 10 of header, 5 for the block and 8
    // of trailer. Passing with a limit of 3002 shows that the decoded size is what counts.
    out.maxBody = big.size();  // exactly at the limit is fine
    auto ok = t.Exchange(out);
    ASSERT_TRUE(ok) << tc.name << ": " << ok.error().text();
    EXPECT_EQ(ok->body.view(), big) << tc.name;
  }
}

// The parts are normalised so that equal origins compare equal: host in lower case without
// brackets or user info, port without leading zeros, and a missing or empty port replaced by the
// scheme's default.
TEST(SplitURLTest, OriginParts) {
  struct Case {
    std::string url;
    URLParts want;
  } cases[] = {
      {"http://Host.Test/api", {"http", "host.test", "80"}},
      {"HTTPS://host.test?q", {"https", "host.test", "443"}},
      {"http://host.test:8080/x", {"http", "host.test", "8080"}},
      {"http://host.test:080", {"http", "host.test", "80"}},
      {"http://host.test:/x", {"http", "host.test", "80"}},
      {"https://user:pw@host.test:8443#f", {"https", "host.test", "8443"}},
      {"http://[::1]:9000/", {"http", "::1", "9000"}},
      {"https://[::1]/", {"https", "::1", "443"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitURL(c.url), c.want) << c.url;
  EXPECT_EQ(SplitURL("http://h:80/a"), SplitURL("http://h/b"));
  EXPECT_FALSE(SplitURL("http://h:80/") == SplitURL("http://h:81/"));
  // The port is 80 on both sides here, so only the scheme tells the two apart.
  EXPECT_FALSE(SplitURL("http://h/") == SplitURL("https://h:80/"));
}

// ---- proxies --------------------------------------------------------------

TEST_F(ClientTest, ProxyFromEnvironment) {
  // Stands in the rows for a proxy that must not be used: a request sent through it would be
  // refused and fail the test.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // Names under .test are reserved and do not resolve in public DNS, so a request for this host
  // reaches the server only by way of the proxy.
  const std::string origin = "http://quoll-origin.test";
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string base;
    std::string wantTarget;  // absolute form when the request went through the proxy
  } cases[] = {
      {{{"HTTP_PROXY", Server().URL()}}, origin, origin + "/api/p"},
      {{{"http_proxy", Server().URL()}}, origin, origin + "/api/p"},
      {{{"http_proxy", Server().URL()}, {"HTTP_PROXY", closed}}, origin, origin + "/api/p"},
      {{{"HTTP_PROXY", closed}, {"NO_PROXY", "127.0.0.1"}}, Server().URL(), "/api/p"},
      {{{"http_proxy", closed}, {"no_proxy", "127.0.0.1"}}, Server().URL(), "/api/p"},
      // Only the standard variables: a stale ALL_PROXY is not used, and an https
      // proxy is not used for http.
      {{{"all_proxy", closed}, {"ALL_PROXY", closed}}, Server().URL(), "/api/p"},
      {{{"https_proxy", closed}, {"HTTPS_PROXY", closed}}, Server().URL(), "/api/p"},
  };
  for (const auto& tc : cases) {
    // A new environment for each row, filled before the client is built, so the row holds whether
    // the variables are read at construction or at the call.
    ProxyEnv clean;
    for (const auto& [name, value] : tc.env) clean.Set(name, value);
    Server().Reset();
    auto r =
        Client::New(tc.base, kKey, "ua", 5s, 0, nullptr)->Do("GET", "/p", std::nullopt, nullptr);
    ASSERT_TRUE(r) << tc.wantTarget << ": " << r.error().text();
    auto reqs = Server().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // A proxied request carries the whole URL in its request line and a direct one only the path,
    // which is how the two are told apart. The row with both spellings shows that the lower-case
    // variable wins.
    EXPECT_EQ(reqs[0].target, tc.wantTarget);
  }
}

// ---- log lines --------------------------------------------------------------

std::vector<std::string> ReadLines(std::FILE* f) {
  // C requires a flush or a reposition between writing a stream and reading it. Each returned line
  // keeps its newline, which the patterns below expect, and one longer than 4095 characters would
  // come back in pieces.
  std::fflush(f);
  std::rewind(f);
  std::vector<std::string> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f) != nullptr) lines.emplace_back(buf);
  return lines;
}

TEST_F(ClientTest, LogLines) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  log::Logger logger(nullptr, f);
  Server().Script({Respond(201, "{}", "X-Request-Id: rq-9\r\n")});
  auto ok = NewClient(0, 5s, &logger)->Do("post", "/task/create", std::nullopt, nullptr);
  ASSERT_TRUE(ok) << ok.error().text();
  auto c =
      Client::New("http://127.0.0.1:" + std::to_string(ClosedPort()), kKey, "ua", 5s, 0, &logger);
  auto bad = c->Do("GET", "/task/list", std::nullopt, nullptr);
  ASSERT_FALSE(bad);

  auto lines = ReadLines(f);
  std::fclose(f);
  ASSERT_EQ(lines.size(), 2u);
  // The keys come in alphabetical order and the pattern covers the whole line, so an added field
  // fails the test. The method is logged as passed, "post", unlike the upper-case Meta.Method.
  const std::regex info(R"(^\{"duration_ms":\d+,"endpoint":"/task/create","level":"info",)"
                        R"("method":"post","request_id":"rq-9","retry_count":1,"status":201,)"
                        R"("time":"[^"]+","trace_id":")" +
                        ok->Meta.TraceID + "\"\\}\n$");
  EXPECT_TRUE(std::regex_match(lines[0], info)) << lines[0];
  // A failed call has status 0, an empty request id and no retry_count. Its trace id can only be
  // checked by shape, since an error result offers no Meta to compare with.
  const std::regex error(
      R"(^\{"duration_ms":\d+,"endpoint":"/task/list","error":"GET \\"http://127.0.0.1:\d+/api/task/list\\": [^"]+",)"
      R"("level":"error","method":"GET","request_id":"","status":0,"time":"[^"]+","trace_id":"[0-9a-f-]{36}"\}\n$)");
  EXPECT_TRUE(std::regex_match(lines[1], error)) << lines[1];
  for (const auto& l : lines) EXPECT_EQ(l.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace quoll::client
