/*
 * Checks what the logger writes: one compact JSON object per line, keys sorted, with level and
 * time set by the logger itself. The file tests get a logger and a closer from New, log some
 * fields, call the closer and then read the file back. Times depend on the process-wide TZ
 * variable, so tests that pin exact times set it for their own scope, while others check only the
 * form and blank the time out. Further tests cover the error stream, open failures and concurrent
 * writers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.hpp"
#include "log/logger.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"

namespace quoll::log {
namespace {

namespace stdfs = std::filesystem;

// TZ for one test; the C library rereads it on both ends.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    env_.emplace().Set("TZ", tz);
    tzset();
  }
  ~ScopedTZ() {
    // Ends the override before tzset runs. A plain member would be destroyed only after this body,
    // and the C library would stay on the test's zone.
    env_.reset();
    tzset();
  }

 private:
  std::optional<quoll::testing::ScopedEnv> env_;
};

class LogTest : public quoll::testing::TempDirTest {
 protected:
  // getline drops the newline and also returns an unterminated last line, so a missing final
  // newline cannot be seen here and has to be checked on the raw text.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// The line with its time member blanked out, after checking the time's form.
std::string WithoutTime(const std::string& line) {
  // The raw string needs its own delimiter because the pattern itself contains )".
  static const std::regex time_re(
      R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, time_re)) << line;
  return std::regex_replace(line, time_re, "\"time\":\"T\"");
}

TEST(FormatTime, ZoneOffsets) {
  struct Case {
    const char* tz;
    std::time_t t;
    const char* want;
  };
  // POSIX TZ offsets count west of Greenwich as positive, so XST-8 is printed as +08:00 and
  // YST+3:30 as -03:30. 86399 is 23:59:59 on the first day; adding 5:45 gives 05:44:59 on the
  // second.
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
      {"XST-8", 1781602945, "2026-06-16T17:42:25+08:00"},
      {"YST+3:30", 1781602945, "2026-06-16T06:12:25-03:30"},
      {"ZST-5:45", 86399, "1970-01-02T05:44:59+05:45"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatTimeRFC3339(c.t), c.want) << c.tz;
  }
}

TEST_F(LogTest, NeitherDebugNorPathMeansNoLogger) {
  // Having nothing to log to is a success with a null logger, not an error, so callers must test
  // the pointer before use.
  auto r = New("", false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->logger, nullptr);
  EXPECT_FALSE(static_cast<bool>(r->closer));
}

TEST_F(LogTest, LineIsCompactSortedAndOverridesLevelAndTime) {
  ScopedTZ tz("UTC0");
  const std::string path = Path("app.log");
  auto r = New(path, false);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_NE(r->logger, nullptr);
  ASSERT_TRUE(static_cast<bool>(r->closer));

  // Unsorted on purpose, with "level" and "time" values that the logger must overwrite. The zero
  // retry_count and empty request_id must still be written, not dropped as unset.
  json::Object fields{{"trace_id", "t-1"}, {"status", 200},       {"method", "GET"},
                      {"level", "bogus"},  {"time", "yesterday"}, {"endpoint", "/a?b=<c>&d"},
                      {"duration_ms", 12}, {"retry_count", 0},    {"request_id", ""}};
  r->logger->Info(fields);
  json::Object err_fields{{"error", "boom \"x\"\n"}, {"status", 0}};
  r->logger->Error(err_fields);
  r->closer();

  auto lines = Lines(Read(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(WithoutTime(lines[0]),
            R"({"duration_ms":12,"endpoint":"/a?b=\u003cc\u003e\u0026d","level":"info",)"
            R"("method":"GET","request_id":"","retry_count":0,"status":200,"time":"T",)"
            R"("trace_id":"t-1"})");
  EXPECT_EQ(WithoutTime(lines[1]),
            R"({"error":"boom \"x\"\n","level":"error","status":0,"time":"T"})");
  // The caller's map now carries the logger's values.
  ASSERT_NE(fields.find("level"), nullptr);
  EXPECT_EQ(fields.find("level")->as_string(), "info");
  EXPECT_NE(fields.find("time")->as_string(), "yesterday");
  EXPECT_EQ(Read(path).back(), '\n');
}

TEST_F(LogTest, TimeComesFromTheGivenClock) {
  ScopedTZ tz("XST-8");
  util::FakeClock clock;  // starts at 2026-06-16T09:42:25Z
  const std::string path = Path("clock.log");
  auto r = New(path, false, stderr, &clock);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  json::Object a;
  r->logger->Info(a);
  // 09:42:25Z is 17:42:25 at +08:00, and 90 minutes later it is 19:12:25.
  clock.Advance(std::chrono::minutes(90));
  json::Object b;
  r->logger->Info(b);
  r->closer();
  EXPECT_EQ(Read(path),
            "{\"level\":\"info\",\"time\":\"2026-06-16T17:42:25+08:00\"}\n"
            "{\"level\":\"info\",\"time\":\"2026-06-16T19:12:25+08:00\"}\n");
}

TEST_F(LogTest, AppendsAndNeverTruncates) {
  const std::string path = Path("app.log");
  std::ofstream(path) << "earlier line\n";
  // Opens the same path anew in each pass, so the file must end up with the earlier line plus two,
  // three in all.
  for (int run = 0; run < 2; ++run) {
    auto r = New(path, false);
    ASSERT_TRUE(r.has_value());
    json::Object f{{"run", run}};
    r->logger->Info(f);
    r->closer();
  }
  auto lines = Lines(Read(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines[1].find("\"run\":0"), std::string::npos);
  EXPECT_NE(lines[2].find("\"run\":1"), std::string::npos);
}

TEST_F(LogTest, NewFileModeAndOpenFailure) {
  const std::string path = Path("new.log");
  auto r = New(path, false);
  ASSERT_TRUE(r.has_value());
  r->closer();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string bad = Path("missing/dir/x.log");
  // Debug is on here, yet New still fails: it does not fall back to the error stream alone when
  // the file cannot be opened.
  auto f = New(bad, true);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "open " + bad + ": No such file or directory");
  EXPECT_FALSE(stdfs::exists(Path("missing")));  // no directories created

  auto d = New(dir_, false);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "open " + dir_ + ": Is a directory");
}

TEST_F(LogTest, DebugAndFileGetIdenticalLines) {
  const std::string path = Path("both.log");
  // One sink with a descriptor, one purely in memory: both write paths.
  std::FILE* err_file = std::tmpfile();
  char* mem = nullptr;
  size_t mem_len = 0;
  std::FILE* err_mem = open_memstream(&mem, &mem_len);
  ASSERT_NE(err_file, nullptr);
  ASSERT_NE(err_mem, nullptr);

  // Both passes append to the same file, so its first line pairs with err_file and its second with
  // err_mem. The streams are read after the closer has run, so it must leave them open.
  for (std::FILE* err : {err_file, err_mem}) {
    auto r = New(path, true, err);
    ASSERT_TRUE(r.has_value());
    json::Object f{{"n", 1}, {"text", "héllo"}};
    r->logger->Info(f);
    r->closer();
  }
  // open_memstream updates the pointer and length only on fflush or fclose, so the flush must
  // precede the copy. The buffer belongs to the caller and is freed after fclose.
  std::fflush(err_mem);
  std::string from_mem(mem, mem_len);
  std::rewind(err_file);
  std::string from_file;
  for (int c; (c = std::fgetc(err_file)) != EOF;) from_file.push_back(static_cast<char>(c));
  std::fclose(err_file);
  std::fclose(err_mem);
  std::free(mem);

  auto lines = Lines(Read(path));
  ASSERT_EQ(lines.size(), 2u);
  // The times are not blanked here: both destinations must get the same bytes, so a line has to be
  // rendered once and not separately for each.
  EXPECT_EQ(from_file, lines[0] + "\n");
  EXPECT_EQ(from_mem, lines[1] + "\n");
  EXPECT_EQ(WithoutTime(lines[0]), R"({"level":"info","n":1,"text":"héllo","time":"T"})");

  // Debug alone: only the error stream.
  std::FILE* only = std::tmpfile();
  auto r = New("", true, only);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(static_cast<bool>(r->closer));
  json::Object f;
  r->logger->Error(f);
  EXPECT_GT(std::ftell(only), 0);
  std::fclose(only);
}

TEST_F(LogTest, FailingErrorStreamKeepsLineOutOfFile) {
  const std::string path = Path("after.log");
  std::ofstream(Path("ro")) << "";
  // A stream opened for reading refuses writes. The file staying empty shows that the error stream
  // is written first and that its failure stops the line there.
  std::FILE* read_only = std::fopen(Path("ro").c_str(), "r");
  ASSERT_NE(read_only, nullptr);
  auto r = New(path, true, read_only);
  ASSERT_TRUE(r.has_value());
  json::Object f{{"k", "v"}};
  r->logger->Info(f);  // must not crash or throw
  r->closer();
  std::fclose(read_only);
  EXPECT_EQ(Read(path), "");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  const std::string path = Path("many.log");
  auto r = New(path, false);
  ASSERT_TRUE(r.has_value());
  Logger* logger = r->logger.get();
  const std::string payload(3000, 'x');  // lines larger than a stdio buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Each call gets its own object because Info writes level and time into it; sharing one
        // between threads would be a data race.
        json::Object f{{"thread", t}, {"i", i}, {"payload", payload}};
        logger->Info(f);
      }
    });
  }
  // All writers must be done before the closer runs. 4 threads with 100 lines each give the 400
  // expected below.
  for (auto& th : threads) th.join();
  r->closer();
  auto lines = Lines(Read(path));
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) {
    // One whole object per line: one opening brace, the full payload, the
    // closing time member.
    ASSERT_TRUE(l.starts_with("{\"i\":")) << l.substr(0, 40);
    ASSERT_EQ(std::count(l.begin(), l.end(), '{'), 1) << l.substr(0, 40);
    ASSERT_NE(l.find("\"payload\":\"" + payload + "\""), std::string::npos);
    ASSERT_NE(l.find("\"time\":\""), std::string::npos);
    ASSERT_TRUE(l.ends_with("\"}")) << l.substr(l.size() - 40);
  }
}

}  // namespace
}  // namespace quoll::log
