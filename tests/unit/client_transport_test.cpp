// The transport's pieces that stand on their own: the request id among the
// headers, the cause text of a failed transfer and the cookie jar set aside for a
// hop that left the origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "client/curl_api.hpp"
#include "client/sinks.hpp"
#include "client/transport.hpp"

namespace quoll::client {
namespace {

TEST(HeaderSinkTest, RequestIDComesFromTheLastResponse) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      // An interim answer or a proxy's CONNECT reply says nothing of the final one.
      {{"HTTP/1.1 100 Continue\r\n", "X-Request-Id: early\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "Request-Id: final\r\n", "\r\n"},
       "final"},
      {{"HTTP/1.1 200 Connection established\r\n", "Request-Id: proxy\r\n", "\r\n",
        "HTTP/2 200\r\n", "\r\n"},
       ""},
  };
  for (const auto& tc : cases) {
    util::ByteBuffer body;
    HeaderSink sink;
    sink.body = &body;
    for (const auto& line : tc.lines) sink.Line(line);
    EXPECT_EQ(sink.RequestID(), tc.want) << tc.lines[1];
  }
}

// An announced length makes the whole room at once, so the body never moves while
// it arrives; a length past the limit (or past any number) reserves the limit only.
TEST(HeaderSinkTest, ContentLengthReservesTheBodyUpToTheLimit) {
  constexpr size_t kLimit = size_t{8} << 20;
  struct Case {
    std::string line;
    size_t atLeast, atMost;
  } cases[] = {
      {"Content-Length: 5000000\r\n", 5000000, 5000000 + (size_t{2} << 20)},
      {"content-length:300\r\n", 300, 300 * 2},
      {"Content-Length: 9000000\r\n", kLimit, kLimit},
      {"Content-Length: 99999999999999999999999999\r\n", kLimit, kLimit},
      {"Content-Length: 12x\r\n", 12, 12 * 2},
      {"Content-Length: -5\r\n", 0, 0},
  };
  for (const auto& tc : cases) {
    util::ByteBuffer body;
    HeaderSink sink;
    sink.body = &body;
    sink.reserveLimit = kLimit;
    sink.Line(tc.line);
    EXPECT_GE(body.capacity(), tc.atLeast) << tc.line;
    EXPECT_LE(body.capacity(), tc.atMost) << tc.line;
    EXPECT_TRUE(body.empty()) << tc.line;
  }
}

TEST(TransferCauseTest, Table) {
  struct Case {
    std::string detail;
    std::string codeText;
    // Zero means there is no system error to add. Otherwise its text is appended in parentheses,
    // unless the message already contains it, as the two ECONNREFUSED rows show. The last row
    // combines both rules: an empty detail falls back to the code's text, and the system's reason
    // follows.
    int osErrno;
    std::string want;
  } cases[] = {
      // libcurl's detail, trimmed, is preferred over the code's generic text.
      {"  Operation timed out after 200 milliseconds with 0 bytes received\r\n",
       "Timeout was reached", 0,
       "Operation timed out after 200 milliseconds with 0 bytes received"},
      {"", "Couldn't resolve host name", 0, "Couldn't resolve host name"},
      {" \t\n", "Failure when receiving data from the peer", 0,
       "Failure when receiving data from the peer"},
      // A failed connect names the system's reason once.
      {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "Couldn't connect to server", ECONNREFUSED,
       "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server "
       "(Connection refused)"},
      {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused",
       "Couldn't connect to server", ECONNREFUSED,
       "Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused"},
      {"", "Couldn't connect to server", EHOSTUNREACH,
       "Couldn't connect to server (No route to host)"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(TransferCause(tc.detail, tc.codeText, tc.osErrno), tc.want) << tc.detail;
  }
}

// Each test gets a fresh handle, so cookies from one can't reach the next.
class CookieIsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    api = LoadCurl(&err);
    // A failed assertion here skips the test body but TearDown still runs, which is why it checks
    // the handle for null.
    ASSERT_NE(api, nullptr) << err;
    easy = api->easy_init();
    ASSERT_NE(easy, nullptr);
    // Turns on the handle's cookie engine, which no transfer here would do.
    api->easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }
  void TearDown() override {
    if (easy != nullptr) api->easy_cleanup(easy);
  }

  void Add(const std::string& domain, const std::string& name, const std::string& value) {
    // Netscape cookie format, seven tab-separated fields: domain, subdomain flag, path, secure
    // flag, expiry, name and value. An expiry of 0 makes a session cookie.
    const std::string line = domain + "\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value;
    api->easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
  }

  // The jar as "domain name=value", sorted.
  std::vector<std::string> Jar() {
    curl_slist* list = nullptr;
    api->easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
    std::vector<std::string> out;
    for (curl_slist* p = list; p != nullptr; p = p->next) {
      std::vector<std::string> f;
      std::string line = p->data;
      for (size_t at = 0;;) {
        // With no tab left, tab is npos and the oversized count makes substr take the rest of the
        // line, so the last field is kept before the loop ends.
        size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      // Fields 0, 5 and 6 are the domain, name and value that Add wrote, so "sid" set to "1" reads
      // back as "origin.test sid=1".
      if (f.size() == 7) out.push_back(f[0] + " " + f[5] + "=" + f[6]);
    }
    // The caller owns the list from CURLINFO_COOKIELIST; its text has been copied into out by now.
    if (list != nullptr) api->slist_free_all(list);
    // Sorting keeps the comparisons independent of the order in which libcurl lists cookies.
    std::sort(out.begin(), out.end());
    return out;
  }

  const CurlAPI* api = nullptr;
  CURL* easy = nullptr;
};

// With the flag false, cookies present before stay visible inside the block, and one added there
// remains afterwards.
TEST_F(CookieIsolationTest, InactiveLeavesTheJarAlone) {
  Add("origin.test", "sid", "1");
  {
    CookieIsolation jar(api, easy, false);
    EXPECT_EQ(Jar(), std::vector<std::string>{"origin.test sid=1"});
    Add("other.test", "seen", "x");
  }
  EXPECT_EQ(Jar(), (std::vector<std::string>{"origin.test sid=1", "other.test seen=x"}));
}

// Covers the three merge outcomes: sid was only set aside and comes back, visit was only added
// meanwhile and stays, and theme exists on both sides, where "light" must win over the older
// "dark".
TEST_F(CookieIsolationTest, ActiveRunsEmptyAndMergesOnRestore) {
  Add("origin.test", "sid", "1");
  Add("origin.test", "theme", "dark");
  {
    CookieIsolation jar(api, easy, true);
    EXPECT_TRUE(Jar().empty()) << "nothing of the origin's goes out";
    Add("other.test", "visit", "2");
    Add("origin.test", "theme", "light");  // the newer value of a set-aside cookie
  }
  EXPECT_EQ(Jar(), (std::vector<std::string>{"origin.test sid=1", "origin.test theme=light",
                                             "other.test visit=2"}));
}

// With nothing set aside, the restore must neither invent cookies nor drop the one gained inside
// the second block.
TEST_F(CookieIsolationTest, EmptyJarStaysConsistent) {
  {
    CookieIsolation jar(api, easy, true);
    EXPECT_TRUE(Jar().empty());
  }
  EXPECT_TRUE(Jar().empty());
  {
    CookieIsolation jar(api, easy, true);
    Add("other.test", "visit", "2");
  }
  EXPECT_EQ(Jar(), std::vector<std::string>{"other.test visit=2"});
}

}  // namespace
}  // namespace quoll::client
