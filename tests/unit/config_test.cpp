/*
 * Drives the configuration code from path lookup through loading, resolving, rendering and saving,
 * and checks exact bytes, file modes and error texts. Tests that touch the disk run in TempDir,
 * which supplies a fresh folder and a fixed umask; they open a Manager on a path there, Load it,
 * change it in memory, then Save, or use Update to do all of that in one step. ScopedEnv holds
 * environment variables for one scope, so precedence checks do not depend on the runner's shell.
 * The rendering tests need no disk: they compare RenderYAML output with literal text or feed it
 * back to ParseYAML.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/yaml_writer.hpp"

namespace quoll::config {
namespace {

namespace stdfs = std::filesystem;

// Sets (or, with nullopt, unsets) environment variables for one test and puts
// the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      // The returned pointer may go stale once the variable is changed, so the old value is copied
      // into saved_ before setenv or unsetenv runs.
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    // Undone last to first, so a name listed twice ends on its original value: with A=1 set to 2
    // and then 3, saved_ holds 1, 2 and the loop restores 2, then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Clears the variables that override a stored profile, so settings in the runner's shell cannot
// change an expected result. The array behind a namespace-scope initializer_list lives as long as
// the list itself, so it can be handed to a guard in any test.
const std::initializer_list<std::pair<const char*, std::optional<std::string>>> kNoQuollEnv = {
    {"QUOLL_BASE_URL", std::nullopt},
    {"QUOLL_API_KEY", std::nullopt},
    {"QUOLL_TIMEOUT", std::nullopt},
    {"QUOLL_RETRY", std::nullopt},
    {"QUOLL_CONCURRENCY", std::nullopt}};

// Gives each test an empty folder of its own and removes it afterwards, with helpers to write,
// read and inspect the files in it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask is process-wide state. Fixing it at 022 makes 0777 come out as 0755 and 0666 as
    // 0644, so expected modes hold whatever umask the runner was started with.
    old_umask_ = umask(022);
    // mkdtemp replaces the six X characters in place, so the template is a std::string with a
    // writable buffer, and tmpl holds the real name afterwards.
    std::string tmpl = (stdfs::temp_directory_path() / "quoll-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Removing entries needs write and search permission on the folder, so the owner's are added
    // back first. The error_code overloads keep a cleanup failure from throwing.
    stdfs::permissions(dir_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(dir_, ec);
    umask(old_umask_);
  }

  std::string Path(const std::string& rel) const { return (stdfs::path(dir_) / rel).string(); }

  // The temporary stream is flushed and closed at the end of the statement, so a Manager opened on
  // the next line sees the full text. Existing content is truncated.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // stat follows symlinks, so for a link this is the target's mode. The mask drops the file-type
  // bits and keeps the permission, set-id and sticky bits.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names in the folder, to catch leftover temporary files.
  std::vector<std::string> Entries(const std::string& rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(Path(rel))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Manager MustManager(const std::string& path) {
    auto m = Manager::NewManager(path);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

// What a first run must leave on disk, byte for byte; the render and load tests both compare
// against it.
constexpr std::string_view kFirstRun =
    "current: prod\n"
    "profiles:\n"
    "    prod:\n"
    "        base_url: \"\"\n"
    "        api_key: \"\"\n"
    "        timeout: 30s\n"
    "        retry: 3\n"
    "        concurrency: 4\n";

TEST(NormalForm, FillsOnlyBlankOrNonPositive) {
  struct Case {
    Profile in, want;
  };
  // Blank means only whitespace: a timeout of three spaces becomes 30s, while " 10s " keeps its
  // spaces. Retry and concurrency are judged one by one, so 9 and -9 give 9 and 4. A blank base
  // URL or key stays as it is here; the default URL comes in with EffectiveProfile.
  const Case cases[] = {
      {{"", "", "", 0, 0}, {"", "", "30s", 3, 4}},
      {{" u ", " k ", "   ", -1, -2}, {" u ", " k ", "30s", 3, 4}},
      {{"u", "k", " 10s ", 1, 1}, {"u", "k", " 10s ", 1, 1}},
      {{"", "", "\t\n", 9, -9}, {"", "", "30s", 9, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeProfile(c.in), c.want) << c.in.Timeout << "/" << c.in.Retry;
  }
  EXPECT_EQ(defaultProfile(), (Profile{"", "", "30s", 3, 4}));
}

TEST(NaturalLess, DigitRunsCompareAsNumbers) {
  // The order p1, p01, p2, p002, p10 shows the number deciding first and, for equal numbers, fewer
  // leading zeros coming first. The long digit run does not fit a signed 64-bit integer, so
  // converting runs to such numbers would not order it. Outside digits the bytes decide: P
  // precedes a, and é, whose bytes are above 0x7f, comes after z.
  std::vector<std::string> names = {
      "p10", "p2", "b", "a10b", "a2b", "p1",  "p01", "x",   "",    "10",
      "9",   "p",  "P", "p002", "a2",  "a2a", "é",   "z9z", "z10", "a100000000000000000000"};
  std::sort(names.begin(), names.end(), NaturalLess);
  const std::vector<std::string> want = {
      "",    "9", "10", "P",   "a2", "a2a",  "a2b", "a10b", "a100000000000000000000",
      "b",   "p", "p1", "p01", "p2", "p002", "p10", "x",    "z9z",
      "z10", "é"};
  EXPECT_EQ(names, want);
  // Strict ordering: never both ways, and irreflexive.
  for (const auto& a : want) {
    EXPECT_FALSE(NaturalLess(a, a)) << a;
    for (const auto& b : want) {
      if (a != b) {
        // The two answers must differ, so a tie fails as well: p1 and p01 have equal numbers but
        // are distinct names and need one fixed order.
        EXPECT_NE(NaturalLess(a, b), NaturalLess(b, a)) << a << " vs " << b;
      }
    }
  }
}

TEST(DefaultPath, FromEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // empty: error expected
  };
  // XDG_CONFIG_HOME wins when it is set and not empty, otherwise .config under HOME is used. The
  // result is cleaned: rel/./dir/../c becomes rel/c, a leading .. with nothing to cancel stays,
  // and /a/../../b/ becomes /b because .. cannot climb above the root.
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/velmora/config.yaml"},
      {"", "/home/u", "/home/u/.config/velmora/config.yaml"},
      {std::nullopt, "/home/u//", "/home/u/.config/velmora/config.yaml"},
      {"rel/./dir/../c", "/home/u", "rel/c/velmora/config.yaml"},
      {"../up", std::nullopt, "../up/velmora/config.yaml"},
      {"/a/../../b/", std::nullopt, "/b/velmora/config.yaml"},
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    auto got = DefaultPath();
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(),
                "resolve user config dir failed: neither $XDG_CONFIG_HOME nor $HOME are defined");
      // A blank path means the default one, so the Manager fails with the very error DefaultPath
      // gave.
      auto m = Manager::NewManager("  ");
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().text(), got.error().text());
    } else {
      ASSERT_TRUE(got.has_value()) << c.want;
      EXPECT_EQ(*got, c.want);
      auto m = Manager::NewManager("");
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->Path(), c.want);
    }
  }
  // With neither variable defined, a lookup of the default path would fail, so success shows that
  // a given path does not need one.
  ScopedEnv env({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  auto m = Manager::NewManager(" given/./path.yaml ");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Path(), " given/./path.yaml ");  // a given path is kept exactly
}

// ---- effective profile --------------------------------------------------------

struct PrecedenceCase {
  const char* name;
  std::map<std::string, std::string> env;
  Overrides flags;
  std::string want_name;
  Profile want;
};

TEST_F(TempDir, EffectiveProfilePrecedence) {
  // Three stored shapes: complete, blank or non-positive, and padded with spaces. The quotes in
  // zero and spaced matter, since an unquoted YAML scalar loses its surrounding blanks.
  Write(Path("config.yaml"),
        "current: prod\n"
        "profiles:\n"
        "    prod: {base_url: https://file.example, api_key: filekey, timeout: 45s, retry: 5, "
        "concurrency: 6}\n"
        "    zero: {base_url: '   ', timeout: '  ', retry: 0, concurrency: -2}\n"
        "    spaced: {base_url: ' https://s.example ', timeout: ' 10s '}\n");
  Manager m = MustManager(Path("config.yaml"));
  ASSERT_TRUE(m.Load().has_value());

  const std::string dflt(kDefaultBaseURL);
  auto flags = [](auto f) {
    Overrides o;
    f(o);
    return o;
  };
  // Sources are consulted as flag, environment, file, default, one field at a time. Environment
  // and flag texts are trimmed, and " 7 " and "+8" count as numbers. The result is normalised
  // last, which separates two similar rows: QUOLL_RETRY=0 is a valid number that displaces the
  // file's 5 and then becomes 3, while "five" or 2^63 is not usable and leaves 5.
  const PrecedenceCase cases[] = {
      {"file only", {}, {}, "prod", {"https://file.example", "filekey", "45s", 5, 6}},
      {"env beats file",
       {{"QUOLL_BASE_URL", " https://env.example "},
        {"QUOLL_API_KEY", " envkey "},
        {"QUOLL_TIMEOUT", " 10s "},
        {"QUOLL_RETRY", " 7 "},
        {"QUOLL_CONCURRENCY", "+8"}},
       {},
       "prod",
       {"https://env.example", "envkey", "10s", 7, 8}},
      {"flags beat env",
       {{"QUOLL_BASE_URL", "https://env.example"}, {"QUOLL_RETRY", "7"}, {"QUOLL_TIMEOUT", "10s"}},
       flags([](Overrides& o) {
         o.BaseURL = " https://flag.example ";
         o.APIKey = " flagkey ";
         o.Timeout = " 1m ";
         o.Retry = 3;
         // The mark is what makes the number count. An integer alone cannot say that the flag was
         // absent.
         o.RetrySet = true;
         o.Concurrency = 9;
         o.ConcurrencySet = true;
       }),
       "prod",
       {"https://flag.example", "flagkey", "1m", 3, 9}},
      {"unset flag values are not used",
       {{"QUOLL_RETRY", "7"}},
       flags([](Overrides& o) {
         o.Retry = 1;
         o.Concurrency = 1;
       }),
       "prod",
       {"https://file.example", "filekey", "45s", 7, 6}},
      {"blank flags keep env",
       {{"QUOLL_BASE_URL", "https://env.example"}},
       flags([](Overrides& o) {
         o.BaseURL = "   ";
         o.APIKey = "";
         o.Timeout = " ";
       }),
       "prod",
       {"https://env.example", "filekey", "45s", 5, 6}},
      {"zero env numbers normalise",
       {{"QUOLL_RETRY", "0"}, {"QUOLL_CONCURRENCY", "-1"}},
       {},
       "prod",
       {"https://file.example", "filekey", "45s", 3, 4}},
      {"zero flags normalise",
       {},
       flags([](Overrides& o) {
         // A marked zero does override the file's 5 and 6, and only then turns into the defaults 3
         // and 4 instead of falling back to the file.
         o.Retry = 0;
         o.RetrySet = true;
         o.Concurrency = 0;
         o.ConcurrencySet = true;
       }),
       "prod",
       {"https://file.example", "filekey", "45s", 3, 4}},
      {"malformed env numbers ignored",
       {{"QUOLL_RETRY", "five"},
        {"QUOLL_CONCURRENCY", "2.5"},
        {"QUOLL_BASE_URL", "  "},
        {"QUOLL_API_KEY", ""}},
       {},
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6}},
      {"env number out of range ignored",
       {{"QUOLL_RETRY", "9223372036854775808"}},
       {},
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6}},
      {"unknown profile uses defaults",
       {},
       flags([](Overrides& o) {
         // The name is trimmed, then looked up. A missing profile is not an error: it resolves to
         // the defaults under the requested name.
         o.ProfileName = "  missing ";
         o.ProfileSet = true;
       }),
       "missing",
       {dflt, "", "30s", 3, 4}},
      {"blank requested profile keeps current",
       {},
       flags([](Overrides& o) {
         o.ProfileName = "  ";
         o.ProfileSet = true;
       }),
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6}},
      {"profile name without the mark is not used",
       {},
       flags([](Overrides& o) { o.ProfileName = "zero"; }),
       "prod",
       {"https://file.example", "filekey", "45s", 5, 6}},
      {"stored blanks and non-positive values fall back",
       {},
       flags([](Overrides& o) {
         o.ProfileName = "zero";
         o.ProfileSet = true;
       }),
       "zero",
       {dflt, "", "30s", 3, 4}},
      {"stored values are not trimmed",
       {},
       flags([](Overrides& o) {
         // Trimming belongs to flags and environment; a stored value with text in it goes through
         // with its spaces.
         o.ProfileName = "spaced";
         o.ProfileSet = true;
       }),
       "spaced",
       {" https://s.example ", "", " 10s ", 3, 4}},
  };
  for (const auto& c : cases) {
    // Destroyed after env, as locals go in reverse order: the case's variables are undone first,
    // then the runner's own values return.
    ScopedEnv clean(kNoQuollEnv);
    // Held by pointer because a growing vector of guards would copy them and destroy the old ones,
    // whose destructors reset the environment in mid-case.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(
          std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
              {k.c_str(), v}}));
    }
    auto [name, p] = m.EffectiveProfile(c.flags);
    EXPECT_EQ(name, c.want_name) << c.name;
    EXPECT_EQ(p, c.want) << c.name << ": got " << p.BaseURL << "|" << p.APIKey << "|" << p.Timeout
                         << "|" << p.Retry << "|" << p.Concurrency;
  }
  // Resolution reads only: the stored profile keeps its raw values.
  EXPECT_EQ(m.cfg().Profiles.at("zero").Retry, 0);
}

TEST_F(TempDir, EffectiveProfileUsesStoredCurrentUntrimmed) {
  // Quotes keep the spaces in both the name and the key. If current were trimmed like a flag, the
  // lookup for dev would miss and retry would be 3, not 2.
  Write(Path("c.yaml"), "current: ' dev '\nprofiles:\n  ' dev ': {retry: 2}\n");
  Manager m = MustManager(Path("c.yaml"));
  ASSERT_TRUE(m.Load().has_value());
  ScopedEnv clean(kNoQuollEnv);
  auto [name, p] = m.EffectiveProfile({});
  EXPECT_EQ(name, " dev ");
  EXPECT_EQ(p.Retry, 2);
  EXPECT_EQ(p.BaseURL, kDefaultBaseURL);
}

// ---- the written layout and quoting --------------------------------------------

TEST(RenderYAML, QuotingDecisions) {
  struct Case {
    std::string text;
    std::string want;  // what follows "current:"
  };
  // Quotes and a backslash inside a scalar are ordinary characters, but a leading quote would
  // start a quoted scalar, so that row is quoted and its backslash doubled. Written bare, "- x",
  // "a: b" and "a #b" would read as a list item, a mapping and a trailing comment.
  const Case cases[] = {
      {"prod", " prod\n"},
      {"30s", " 30s\n"},
      {"https://dev.example/api?x=1&y=2", " https://dev.example/api?x=1&y=2\n"},
      {"", " \"\"\n"},
      {"yes", " \"yes\"\n"},
      {"Off", " \"Off\"\n"},
      {"~", " \"~\"\n"},
      {"NULL", " \"NULL\"\n"},
      {"0x1F", " \"0x1F\"\n"},
      {"1e3", " \"1e3\"\n"},
      {"2026-01-02", " \"2026-01-02\"\n"},
      {"1:20", " \"1:20\"\n"},
      {" lead", " \" lead\"\n"},
      {"- x", " \"- x\"\n"},
      {"a: b", " \"a: b\"\n"},
      {"a #b", " \"a #b\"\n"},
      {"tab\there", " \"tab\\there\"\n"},
      {"say \"hi\" \\o/", " say \"hi\" \\o/\n"},
      {"\"q\" \\", " \"\\\"q\\\" \\\\\"\n"},
      {std::string("nul\0bell\a", 9), " \"nul\\0bell\\a\"\n"},
      {"nel\xc2\x85"
       "end",
       " \"nel\\x85end\"\n"},
      {"line1\nline2", " |-\n    line1\n    line2\n"},
      {"line1\n", " |\n    line1\n"},
      {"line1\n\n", " |+\n    line1\n\n"},
      {"  indented\nnext", " |4-\n      indented\n    next\n"},
      {"cr\r\nlf", " \"cr\\r\\nlf\"\n"},
      {"\n\n", " \"\\n\\n\"\n"},
      {"中文 ok", " 中文 ok\n"},
  };
  for (const auto& c : cases) {
    FileConfig cfg;
    cfg.Current = c.text;
    std::string got = RenderYAML(cfg);
    EXPECT_EQ(got, "current:" + c.want + "profiles: {}\n") << "text: " << c.text;
  }
}

// Our reader takes every scalar as text, so a round trip through it cannot show a
// word that another YAML reader would take for a boolean, null, number or date.
TEST(RenderYAML, QuotesWhatOtherReadersResolve) {
  // The numbers cover sign, radix prefix, underscore, bare dot, exponent and base-sixty forms; the
  // dates cover both the t and the space separator, and a short zone offset.
  const char* quoted[] = {"y",
                          "Y",
                          "yes",
                          "Yes",
                          "YES",
                          "n",
                          "N",
                          "no",
                          "No",
                          "NO",
                          "on",
                          "On",
                          "ON",
                          "off",
                          "Off",
                          "OFF",
                          "true",
                          "True",
                          "TRUE",
                          "false",
                          "False",
                          "FALSE",
                          "~",
                          "null",
                          "Null",
                          "NULL",
                          "0",
                          "12",
                          "-3",
                          "+4",
                          "0x1A",
                          "0o17",
                          "0b11",
                          "017",
                          "1_000",
                          "1.5",
                          ".5",
                          "-.5",
                          "5.",
                          "1e3",
                          "1E-3",
                          "+1.5e+3",
                          ".inf",
                          "-.Inf",
                          "+.INF",
                          ".nan",
                          ".NaN",
                          ".NAN",
                          "1:20",
                          "-1:20:30",
                          "20:30.15",
                          "2026-01-02",
                          "2001-12-14t21:59:43.10-05:00",
                          "2001-12-14 21:59:43.10 -5",
                          "<<",
                          "="};
  for (const char* q : quoted) {
    EXPECT_EQ(yaml::ValueStyle(q), yaml::Style::DoubleQuoted) << q;
    EXPECT_EQ(yaml::KeyStyle(q), yaml::Style::DoubleQuoted) << q;
  }
  // Texts one step away from the list above: 30s has a unit and 1.2.3a a stray letter. They catch
  // a matcher that accepts a prefix instead of the whole text.
  const char* plain[] = {"30s", "1m30s",  "p10", "v1.2", "yes please",    "Yess", "nope", "nulls",
                         "0x",  "0xg",    "1e",  "e3",   "1.2.3a",        ".",    "..",   "inf",
                         "nan", "2026-x", "a:b", "a#b",  "http://h:80/p", "a,b",  "中文", "O"};
  for (const char* p : plain) {
    EXPECT_EQ(yaml::ValueStyle(p), yaml::Style::Plain) << p;
    EXPECT_EQ(yaml::KeyStyle(p), yaml::Style::Plain) << p;
  }
}

// Texts chosen to trip a writer: every decision must read back unchanged, as
// value, as profile name and as current name.
std::vector<std::string> TrickyTexts() {
  // The newline rows vary where breaks and blanks fall, since block style has to preserve the
  // indent of the first line, the count of trailing breaks and the blanks at line ends. The
  // byte-order mark is split from bom because b would be read as a hex digit. The last text is
  // 70001 bytes, more than 64 KiB.
  std::vector<std::string> t = {
      "",
      " ",
      "  ",
      "a",
      "prod",
      "30s",
      "1m30s",
      "p10",
      "Prod.EU",
      "a.b.c",
      "~",
      "null",
      "Null",
      "NULL",
      "nULL",
      "y",
      "Y",
      "yes",
      "Yes",
      "YES",
      "n",
      "N",
      "no",
      "No",
      "NO",
      "on",
      "On",
      "ON",
      "off",
      "Off",
      "OFF",
      "true",
      "True",
      "TRUE",
      "false",
      "False",
      "FALSE",
      "tRUE",
      "0",
      "-1",
      "+1",
      "007",
      "1_000",
      "0x1F",
      "0X1f",
      "0o17",
      "0b101",
      "1e3",
      "1E+3",
      "-1.5e-3",
      ".5",
      "+.5",
      "5.",
      "1.2.3",
      ".inf",
      "-.Inf",
      "+.INF",
      ".nan",
      ".NaN",
      "inf",
      "nan",
      "NaN",
      "1:20",
      "190:20:30.15",
      "12:30",
      "2026-01-02",
      "2001-12-14t21:59:43.10-05:00",
      "2001-12-14 21:59:43.10 -5",
      "<<",
      "=",
      "<",
      "..",
      ".",
      "...",
      "---",
      "--- x",
      "-",
      "--",
      "-a",
      "?",
      "?a",
      ":",
      ":a",
      "a:",
      "a::b",
      "a:b",
      "http://h:80/p",
      ",",
      "a,b",
      "[a]",
      "]",
      "{a}",
      "}",
      "#",
      "a#b",
      "a #b",
      "a# b",
      "&a",
      "*a",
      "!a",
      "!!str",
      "|",
      ">",
      "'",
      "'a'",
      "\"",
      "\"a\"",
      "%",
      "%YAML",
      "@",
      "`",
      "a: b",
      "a:\tb",
      " a",
      "a ",
      "\ta",
      "a\t",
      "a\tb",
      "a\\b",
      "C:\\path",
      "\\",
      "\\n",
      "it's",
      "say \"hi\"",
      "a\"b'c",
      "line1\nline2",
      "line\n",
      "\n",
      "\n\n",
      "\nlead",
      "\n  lead",
      "\n\n lead\n",
      "trail\n\n\n",
      " indented\nx",
      "  \nx",
      "x\n  \ny",
      "a\n\tb",
      "a\t\nb",
      "\t\n",
      "a \nb ",
      "# not a comment\n- not a list",
      "key: value\nother: 1",
      "a\r\nb",
      "a\rb",
      "\r",
      std::string("\0", 1),
      std::string("a\0b", 3),
      "\x01\x1b\x7f",
      "\x0b\x0c",
      "\xc2\x80",
      "\xc2\x85",
      "\xc2\xa0",
      "\xc2\xa0lead",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xef\xbb\xbf"
      "bom",
      "a\xef\xbb\xbf",
      "\xef\xbf\xbe",
      "\xee\x80\x80",
      "中文",
      "日本語 テキスト",
      "emoji 😀",
      std::string(1500, 'k'),
      std::string(1500, 'k') + " x",
      "x" + std::string(70000, 'y'),
  };
  return t;
}

TEST(RenderYAML, EveryTextReadsBackUnchanged) {
  for (const std::string& s : TrickyTexts()) {
    FileConfig cfg;
    cfg.Current = s;
    cfg.Profiles[s] = Profile{s, s, s, -7, 9223372036854775807};
    cfg.Profiles["other"] = Profile{"", s, "", 0, 0};
    std::string doc = RenderYAML(cfg);
    auto back = ParseYAML(doc);
    ASSERT_TRUE(back.has_value()) << "text: " << s << "\n" << doc << "\n" << back.error().text();
    EXPECT_EQ(back->Current, s) << doc;
    ASSERT_EQ(back->Profiles.size(), cfg.Profiles.size()) << doc;
    for (const auto& [name, p] : cfg.Profiles) {
      ASSERT_TRUE(back->Profiles.contains(name)) << doc;
      EXPECT_EQ(back->Profiles.at(name), p) << doc;
    }
    // Writing what was read gives the same bytes.
    EXPECT_EQ(RenderYAML(*back), doc);
  }
}

TEST(RenderYAML, LayoutAndNaturalOrder) {
  FileConfig cfg;
  cfg.Current = "p2";
  cfg.Profiles["p10"] = Profile{"u10", "", "1m", 0, -2};
  cfg.Profiles["p2"] = Profile{"u2", "k", "30s", 3, 4};
  cfg.Profiles["P1"] = Profile{};
  // Profiles are added as p10, p2, P1 and must come out as P1, p2, p10. Fields keep one fixed
  // order, and an empty Profile{} is written out in full rather than as {}.
  EXPECT_EQ(RenderYAML(cfg),
            "current: p2\n"
            "profiles:\n"
            "    P1:\n"
            "        base_url: \"\"\n"
            "        api_key: \"\"\n"
            "        timeout: \"\"\n"
            "        retry: 0\n"
            "        concurrency: 0\n"
            "    p2:\n"
            "        base_url: u2\n"
            "        api_key: k\n"
            "        timeout: 30s\n"
            "        retry: 3\n"
            "        concurrency: 4\n"
            "    p10:\n"
            "        base_url: u10\n"
            "        api_key: \"\"\n"
            "        timeout: 1m\n"
            "        retry: 0\n"
            "        concurrency: -2\n");
  EXPECT_EQ(RenderYAML(defaultConfig()), kFirstRun);
}

// ---- loading and saving ----------------------------------------------------------

TEST_F(TempDir, FirstRunCreatesFolderAndFile) {
  // None of these folders exist yet, so Load has to find the file missing, make the folders and
  // save the defaults.
  const std::string path = Path("home/.config/velmora/config.yaml");
  Manager m = MustManager(path);
  ASSERT_TRUE(m.Load().has_value());
  EXPECT_EQ(Read(path), kFirstRun);
  // The file can carry API keys, so a new one is open to its owner only, while the folders get
  // ordinary modes.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(Path("home")), 0755u);
  EXPECT_EQ(Mode(Path("home/.config/velmora")), 0755u);
  EXPECT_EQ(m.CurrentProfileName(), "prod");
  EXPECT_EQ(m.cfg().Profiles.at("prod"), defaultProfile());
  // The lock file stays in place after a save; any other name here would be a leftover temporary.
  EXPECT_EQ(Entries("home/.config/velmora"),
            std::vector<std::string>({"config.yaml", "config.yaml.lock"}));

  // Loading again reads what was written; saving unchanged content is byte-stable.
  Manager again = MustManager(path);
  ASSERT_TRUE(again.Load().has_value());
  ASSERT_TRUE(again.Save().has_value());
  ASSERT_TRUE(again.Save().has_value());
  EXPECT_EQ(Read(path), kFirstRun);
}

TEST_F(TempDir, LoadFillsDefaultsInMemoryOnly) {
  struct Case {
    std::string text;
    std::string want_current;
  };
  // An existing file without usable content is not a first run. Missing, blank and null values for
  // current all select prod, and a current that names no profile, such as staging, gets a default
  // entry in memory.
  const Case cases[] = {
      {"", "prod"},
      {"# only a comment\n", "prod"},
      {"---\n", "prod"},
      {"current: '  '\n", "prod"},
      {"current: ~\nprofiles: ~\n", "prod"},
      {"current: staging\nprofiles:\n  prod: {}\n", "staging"},
  };
  for (const auto& c : cases) {
    Write(Path("c.yaml"), c.text);
    Manager m = MustManager(Path("c.yaml"));
    ASSERT_TRUE(m.Load().has_value()) << c.text;
    EXPECT_EQ(m.cfg().Current, c.want_current);
    EXPECT_EQ(m.cfg().Profiles.at(c.want_current), defaultProfile()) << c.text;
    EXPECT_EQ(Read(Path("c.yaml")), c.text);  // nothing saved by Load
  }
}

TEST_F(TempDir, LenientDecoding) {
  // Keys match without regard to letter case, and unknown ones are skipped with all they contain.
  // Text fields take whatever a scalar spells, so 8080 and true are kept as written. Integers may
  // be quoted, hexadecimal, underscored or a whole float: 0x10 is 16, 1_0 is 10, 2.0 is 2. An
  // unquoted null leaves a field empty, while 'null' in quotes is four letters of text.
  Write(Path("c.yaml"),
        "CURRENT: dev\n"
        "extra: [1, 2]\n"
        "Profiles:\n"
        "  dev:\n"
        "    Base_URL: 8080\n"
        "    API_KEY: true\n"
        "    TimeOut: 30\n"
        "    RETRY: '7'\n"
        "    concurrency: 0x10\n"
        "    unknown: {deep: [x]}\n"
        "  empty:\n"
        "  nulls: {base_url: ~, api_key: null, timeout: , retry: ~, concurrency: }\n"
        "  quoted: {base_url: 'null', api_key: \"yes\", timeout: !!str 1m, retry: 2.0, "
        "concurrency: 1_0}\n");
  Manager m = MustManager(Path("c.yaml"));
  ASSERT_TRUE(m.Load().has_value());
  const auto& p = m.cfg().Profiles;
  EXPECT_EQ(m.cfg().Current, "dev");
  EXPECT_EQ(p.at("dev"), (Profile{"8080", "true", "30", 7, 16}));
  EXPECT_EQ(p.at("empty"), Profile{});
  EXPECT_EQ(p.at("nulls"), Profile{});
  EXPECT_EQ(p.at("quoted"), (Profile{"null", "yes", "1m", 2, 10}));
  // Views are normalised, storage is not.
  EXPECT_EQ(m.GetProfile("empty").first, defaultProfile());
  EXPECT_EQ(m.ListProfiles().at("nulls"), defaultProfile());
  ASSERT_TRUE(m.Save().has_value());
  std::string saved = Read(Path("c.yaml"));
  // Save writes the stored blanks and zeros, so a later change of the defaults still reaches
  // profiles that never set a value.
  EXPECT_NE(saved.find("    empty:\n        base_url: \"\"\n        api_key: \"\"\n"
                       "        timeout: \"\"\n        retry: 0\n        concurrency: 0\n"),
            std::string::npos)
      << saved;
  // Keys the reader does not know are lost on the first save.
  EXPECT_EQ(saved.find("unknown"), std::string::npos);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
}

TEST_F(TempDir, LoadErrorsLeaveTheFileAlone) {
  struct Case {
    std::string text;
    std::string want_prefix;
    std::string want_part;  // a piece of the reason
  };
  // The prefix tells the stage. Malformed YAML, or a document whose top level is not a mapping,
  // fails as read; a well-formed document with a value of the wrong type fails as parse, with the
  // field named in the reason. The long row of nines is beyond 64 bits, and 1.5 is refused because
  // dropping the fraction would change it, unlike 2.0.
  const Case cases[] = {
      {"current: [unclosed\n", "read config failed: yaml: ", "line"},
      {"a: b: c\n", "read config failed: yaml: ", "line 1"},
      {"- just\n- a list\n", "read config failed: ", "sequence"},
      {"plain text\n", "read config failed: ", "scalar"},
      {"profiles:\n  prod:\n    retry: many\n",
       "parse config failed: ", "profile \"prod\": retry: cannot read \"many\" as an integer"},
      {"profiles:\n  prod:\n    retry: 99999999999999999999\n", "parse config failed: ", "retry"},
      {"profiles:\n  prod:\n    concurrency: 1.5\n", "parse config failed: ", "concurrency"},
      {"profiles:\n  prod: just text\n",
       "parse config failed: ", "profile \"prod\": expected a mapping, got a scalar"},
      {"profiles:\n  prod: [a, b]\n",
       "parse config failed: ", "expected a mapping, got a sequence"},
      {"profiles: [prod]\n", "parse config failed: ", "profiles: expected a mapping"},
      {"profiles: 5\n", "parse config failed: ", "profiles: expected a mapping"},
      {"current: {a: b}\n", "parse config failed: ", "current: expected text, got a mapping"},
      {"profiles:\n  prod:\n    base_url: [x]\n", "parse config failed: ", "base_url"},
      {"profiles:\n  [x]: {}\n", "parse config failed: ", "profile name"},
      {"current: *nowhere\n", "read config failed: yaml: ", ""},
  };
  for (const auto& c : cases) {
    Write(Path("c.yaml"), c.text);
    Manager m = MustManager(Path("c.yaml"));
    auto st = m.Load();
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
    EXPECT_NE(st.error().text().find(c.want_part), std::string::npos) << st.error().text();
    ASSERT_NE(st.error().cause(), nullptr);  // the reason stays reachable
    EXPECT_EQ(Read(Path("c.yaml")), c.text);
  }
}

TEST_F(TempDir, DirectoryInPlaceOfFile) {
  const std::string path = Path("config.yaml");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  Manager m = MustManager(path);
  auto st = m.Load();
  ASSERT_FALSE(st.has_value());
  // Opening a directory for reading succeeds on Linux and the read is what fails, which fits the
  // word read here; opening it for writing is refused at once, hence open in the save error below.
  EXPECT_EQ(st.error().text(), "read config failed: read " + path + ": Is a directory");

  m.UpsertProfile("prod", {});
  auto saved = m.Save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "write config failed: open " + path + ": Is a directory");
  EXPECT_TRUE(stdfs::is_directory(path));
  EXPECT_EQ(Entries(),
            std::vector<std::string>({"config.yaml", "config.yaml.lock"}));  // no temporary left
}

// A FIFO in the file's place (or at the end of its symlink) is neither read
// (without blocking) nor replaced.
TEST_F(TempDir, FifoInPlaceOfFile) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(symlink(fifo.c_str(), Path("config.yaml").c_str()), 0);
  Manager m = MustManager(Path("config.yaml"));
  // A blocking open of a FIFO for reading waits for a writer. None exists here, so such an open
  // would hang the test.
  auto st = m.Load();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "read config failed: read " + Path("config.yaml") + ": not a regular file");
  auto saved = m.Save();
  ASSERT_FALSE(saved.has_value());
  // Load names the path it was given, whereas Save names the link's target, the file it would
  // really write.
  EXPECT_EQ(saved.error().text(), "write config failed: write " + fifo + ": not a regular file");
  auto updated = m.Update([](Manager&) -> Status { return {}; });
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().text().starts_with("read config failed: ")) << updated.error().text();
  struct stat sb;
  ASSERT_EQ(stat(fifo.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISFIFO(sb.st_mode));
}

// Update applies its change to the file as it is now, not to what was loaded.
TEST_F(TempDir, UpdateKeepsOtherWritersChanges) {
  const std::string path = Path("config.yaml");
  Manager a = MustManager(path), b = MustManager(path);
  ASSERT_TRUE(a.Load().has_value());
  ASSERT_TRUE(b.Load().has_value());
  ASSERT_TRUE(a.Update([](Manager& m) -> Status {
                 m.UpsertProfile("from-a", {});
                 return {};
               }).has_value());
  // b's memory still lacks from-a at this point. Saving that copy would erase it; Update reads the
  // file again before it runs the change.
  ASSERT_TRUE(b.Update([](Manager& m) -> Status {
                 m.UpsertProfile("from-b", {});
                 return {};
               }).has_value());
  EXPECT_TRUE(b.GetProfile("from-a").second);  // memory follows the file
  Manager c = MustManager(path);
  ASSERT_TRUE(c.Load().has_value());
  EXPECT_TRUE(c.GetProfile("from-a").second);
  EXPECT_TRUE(c.GetProfile("from-b").second);
  // A change that fails writes nothing.
  const std::string before = Read(path);
  auto st = c.Update([](Manager& m) -> Status {
    // The edit happens before the failure, so Update must undo it in memory as well as skip the
    // write.
    m.UpsertProfile("never", {});
    return Fail("no");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "no");
  EXPECT_EQ(Read(path), before);
  EXPECT_FALSE(c.GetProfile("never").second);
}

TEST_F(TempDir, SaveErrors) {
  // A plain file stands where a folder is needed. The error names that component, not the full
  // path, because that is where making folders stops.
  Write(Path("file"), "x");
  Manager m = MustManager(Path("file/sub/config.yaml"));
  auto st = m.Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "create config dir failed: mkdir " + Path("file") + ": Not a directory");
  // A file under a plain file is not "missing": reading it reports the failure.
  auto loaded = m.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "read config failed: open " + Path("file/sub/config.yaml") + ": Not a directory");

  // A missing file makes Load save, and Save's error comes back as it is.
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  Manager d = MustManager(Path("dangling/config.yaml"));
  auto first = d.Load();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(),
            "create config dir failed: mkdir " + Path("dangling") + ": File exists");

  if (geteuid() != 0) {  // root writes anywhere
    ASSERT_EQ(mkdir(Path("ro").c_str(), 0555), 0);
    Manager ro = MustManager(Path("ro/config.yaml"));
    auto w = ro.Save();
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().text().starts_with("write config failed: ")) << w.error().text();
    EXPECT_NE(w.error().text().find("Permission denied"), std::string::npos);
  }
}

TEST_F(TempDir, ProfileNamesSurviveSaveAndReload) {
  const std::string path = Path("c.yaml");
  Manager m = MustManager(path);
  ASSERT_TRUE(m.Load().has_value());
  const std::vector<std::string> names = {"Prod.EU", "a.b",   "UPPER", "with space", "yes", "123",
                                          "1.5",     "-dash", "x: y",  "p10",        "p2",  "名前"};
  for (const auto& n : names) m.UpsertProfile(n, Profile{"https://" + n, "", "", 0, 0});
  // Must follow the upserts, since only an existing name can be made current.
  ASSERT_TRUE(m.SetCurrentProfileName("Prod.EU").has_value());
  ASSERT_TRUE(m.Save().has_value());
  const std::string first = Read(path);

  Manager back = MustManager(path);
  ASSERT_TRUE(back.Load().has_value());
  EXPECT_EQ(back.cfg().Current, "Prod.EU");
  for (const auto& n : names) {
    auto [p, found] = back.GetProfile(n);
    ASSERT_TRUE(found) << n << "\n" << first;
    EXPECT_EQ(p, (Profile{"https://" + n, "", "30s", 3, 4})) << n;
  }
  EXPECT_LT(first.find("    p2:\n"), first.find("    p10:\n"));
  ASSERT_TRUE(back.Save().has_value());
  EXPECT_EQ(Read(path), first);
}

TEST_F(TempDir, ExistingFileKeepsItsMode) {
  const std::string path = Path("c.yaml");
  Write(path, "current: prod\n");
  // 0640 differs from both the 0644 this umask gives and the 0600 of a new file, so it can only
  // survive by being carried over.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Only root can hand a file to another owner; then the owner must survive too.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  }
  Manager m = MustManager(path);
  ASSERT_TRUE(m.Load().has_value());
  ASSERT_TRUE(m.Save().has_value());
  EXPECT_EQ(Mode(path), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // The file had only current; Load supplied prod with its defaults, so saving gives the same text
  // as a first run.
  EXPECT_EQ(Read(path), kFirstRun);
  EXPECT_EQ(Entries(), std::vector<std::string>({"c.yaml", "c.yaml.lock"}));
}

TEST_F(TempDir, SymlinkedConfigIsWrittenThrough) {
  ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
  Write(Path("real/target.yaml"), "current: prod\n");
  ASSERT_EQ(chmod(Path("real/target.yaml").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(Path("cfg").c_str(), 0755), 0);
  // A relative target is resolved from the link's own folder, cfg, not from the working directory.
  ASSERT_EQ(symlink("../real/target.yaml", Path("cfg/config.yaml").c_str()), 0);

  Manager m = MustManager(Path("cfg/config.yaml"));
  ASSERT_TRUE(m.Load().has_value());
  m.UpsertProfile("dev", {});
  ASSERT_TRUE(m.Save().has_value());
  // Renaming a new file onto the link's path would replace the link with a plain file and leave
  // the target stale.
  EXPECT_TRUE(stdfs::is_symlink(Path("cfg/config.yaml")));
  EXPECT_EQ(Read(Path("real/target.yaml")), Read(Path("cfg/config.yaml")));
  EXPECT_NE(Read(Path("real/target.yaml")).find("    dev:\n"), std::string::npos);
  EXPECT_EQ(Mode(Path("real/target.yaml")), 0644u);

  // A dangling link: the first run creates the file at the link's target.
  ASSERT_EQ(symlink("../real/new.yaml", Path("cfg/dangling.yaml").c_str()), 0);
  Manager d = MustManager(Path("cfg/dangling.yaml"));
  // The file is missing only behind the link, so creation follows the link and the new file takes
  // 0600, not 0644.
  ASSERT_TRUE(d.Load().has_value());
  EXPECT_TRUE(stdfs::is_symlink(Path("cfg/dangling.yaml")));
  EXPECT_EQ(Read(Path("real/new.yaml")), kFirstRun);
  EXPECT_EQ(Mode(Path("real/new.yaml")), 0600u);
}

TEST_F(TempDir, HostileInputsFailCleanly) {
  std::vector<std::pair<std::string, std::string>> inputs;
  // The seed is fixed and the engine's output is set by the C++ standard, so a failing input comes
  // back on the next run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 40; ++i) {
    std::string g(static_cast<size_t>(rng() % 4096), '\0');
    for (char& c : g) c = static_cast<char>(rng());
    inputs.emplace_back("garbage " + std::to_string(i), g);
  }
  // Garbage made of YAML's own punctuation reaches deeper into the parser.
  const std::string punct = "-?:,[]{}#&*!|>'\"%@` \n\t\\abc01.~";
  for (int i = 0; i < 200; ++i) {
    std::string g(static_cast<size_t>(rng() % 200), ' ');
    for (char& c : g) c = punct[rng() % punct.size()];
    inputs.emplace_back("punctuation " + std::to_string(i), g);
  }
  // A parser that recurses per bracket without a depth limit would exhaust the stack here.
  inputs.emplace_back("deep flow", std::string(100000, '[') + std::string(100000, ']'));
  inputs.emplace_back("deep flow maps", std::string(50000, '{') + "a" + std::string(50000, '}'));
  std::string block;
  for (int i = 0; i < 3000; ++i) block += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  inputs.emplace_back("deep block", block);
  std::string dashes = "k:";
  for (int i = 0; i < 20000; ++i) dashes += " -";
  inputs.emplace_back("deep compact sequences", dashes + " x\n");

  // Ten levels, each naming the previous one ten times: 10^10 leaves if expanded.
  std::string bomb = "a0: &a0 {x: 1}\n";
  // For i = 1 this writes a1: &a1 {k0: *a0, ... k9: *a0}, so the text grows by one short line a
  // level while the expanded size grows tenfold.
  for (int i = 1; i <= 10; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {";
    for (int k = 0; k < 10; ++k) {
      bomb +=
          (k ? ", " : "") + std::string("k") + std::to_string(k) + ": *a" + std::to_string(i - 1);
    }
    bomb += "}\n";
  }
  inputs.emplace_back("alias bomb ignored", bomb);
  inputs.emplace_back("alias bomb as profiles", bomb + "profiles: *a10\n");
  // Many profiles sharing one large mapping: quadratic if walked naively.
  std::string wide = "big: &big {";
  // 5000 keys shared by 5000 profiles make 25,000,000 visits if each alias is walked anew, from a
  // file of well under a megabyte.
  for (int i = 0; i < 5000; ++i)
    wide += (i ? ", " : "") + std::string("u") + std::to_string(i) + ": 1";
  wide += "}\nprofiles: {";
  for (int i = 0; i < 5000; ++i)
    wide += (i ? ", " : "") + std::string("p") + std::to_string(i) + ": *big";
  wide += "}\n";
  inputs.emplace_back("shared wide mapping", wide);

  std::string big = "current: prod\nprofiles:\n  prod:\n    base_url: '";
  big += std::string(10 << 20, 'x');
  big += "'\n";
  inputs.emplace_back("10 MB value", big);
  // This text is 10 characters long and names are built from the current length, so the first
  // profile is p10 and no name can repeat.
  std::string many = "profiles:\n";
  while (many.size() < (256u << 10)) many += "  p" + std::to_string(many.size()) + ": {retry: 1}\n";
  inputs.emplace_back("256 KB of profiles", many);

  // Either outcome is allowed in general: a failure must carry one of the two known prefixes, and
  // a success must leave a current name that has a profile. Some names below add a stricter
  // expectation.
  for (const auto& [name, text] : inputs) {
    Write(Path("c.yaml"), text);
    Manager m = MustManager(Path("c.yaml"));
    auto st = m.Load();
    if (!st.has_value()) {
      const std::string& e = st.error().text();
      EXPECT_TRUE(e.starts_with("read config failed: ") || e.starts_with("parse config failed: "))
          << name << ": " << e;
    } else {
      EXPECT_FALSE(m.cfg().Current.empty()) << name;
      EXPECT_TRUE(m.cfg().Profiles.contains(m.cfg().Current)) << name;
    }
    if (name == "10 MB value") {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), "read config failed: read " + Path("c.yaml") +
                                       ": file is larger than 2097152 bytes");
    }
    if (name == "256 KB of profiles") {
      ASSERT_TRUE(st.has_value());
      // A line is at most 22 bytes, and 262,144 / 22 is over 11,900, so more than 10,000 profiles
      // must be there.
      EXPECT_GT(m.cfg().Profiles.size(), 10000u);
      EXPECT_EQ(m.cfg().Profiles.at("p10").Retry, 1);
    }
    if (name == "shared wide mapping" || name == "deep flow" || name == "deep block") {
      EXPECT_FALSE(st.has_value()) << name;
    }
  }
}

TEST_F(TempDir, ProfileOperations) {
  Write(Path("c.yaml"), "current: prod\nprofiles:\n  prod: {retry: 0, concurrency: -2}\n");
  Manager m = MustManager(Path("c.yaml"));
  ASSERT_TRUE(m.Load().has_value());

  EXPECT_EQ(m.GetProfile("prod"), std::make_pair(Profile{"", "", "30s", 3, 4}, true));
  // A missing name yields a blank Profile and false, not the defaults, so callers have to look at
  // the flag.
  EXPECT_EQ(m.GetProfile("nope"), std::make_pair(Profile{}, false));
  EXPECT_EQ(m.cfg().Profiles.at("prod").Retry, 0);

  // Names are compared exactly, without trimming or case folding, unlike the requested name in
  // Overrides, which is trimmed.
  for (const char* bad : {"Prod", " prod", "prod ", "nope"}) {
    auto st = m.SetCurrentProfileName(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), std::string("profile \"") + bad + "\" not found");
    EXPECT_EQ(m.cfg().Current, "prod");
  }

  // A failing change stores nothing; a change to a missing current profile
  // creates it in normal form.
  auto failed = m.UpdateCurrentProfile([](Profile& p) -> Status {
    // The callback edits p before failing, and the unchanged stored URL below shows that p is a
    // working copy.
    p.BaseURL = "changed";
    return Fail("nope");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "nope");
  EXPECT_EQ(m.cfg().Profiles.at("prod").BaseURL, "");

  // Unlike loading, an upsert stores the normal form, so the blanks are already filled in storage.
  m.UpsertProfile("dev", Profile{"u", "", "", 0, 0});
  EXPECT_EQ(m.cfg().Profiles.at("dev"), (Profile{"u", "", "30s", 3, 4}));
  ASSERT_TRUE(m.SetCurrentProfileName("dev").has_value());
  ASSERT_TRUE(m.UpdateCurrentProfile([](Profile& p) -> Status {
                 p.Timeout = "1m";
                 // Applied to dev, the current profile by now; the zero is normalised to 3 after
                 // the callback has run.
                 p.Retry = 0;
                 return {};
               }).has_value());
  EXPECT_EQ(m.cfg().Profiles.at("dev"), (Profile{"u", "", "1m", 3, 4}));

  auto list = m.ListProfiles();
  // The map is a copy, so edits to it do not reach the Manager.
  list["dev"].BaseURL = "not stored";
  EXPECT_EQ(m.cfg().Profiles.at("dev").BaseURL, "u");
  EXPECT_EQ(list.at("prod"), defaultProfile());
}

}  // namespace
}  // namespace quoll::config
