// The bytes Save writes: layout, order and quoting, and that every text reads back unchanged.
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

#include "config/config.hpp"
#include "config/yaml/writer.hpp"
#include "config_test_support.hpp"

namespace quoll::config {
namespace {

namespace stdfs = std::filesystem;

// ---- the written layout and quoting --------------------------------------------

TEST(RenderYAML, QuotingDecisions) {
  struct Case {
    std::string text;
    std::string want;  // what follows "current:"
  };
  // Rows cover the three styles: plain, double-quoted and block. A block gets |- when the text has
  // no final newline, | for one and |+ for more, and |4- states the indent of 4 outright because
  // the text itself opens with spaces. Text holding only newlines, or a carriage return, goes to
  // double quotes. The length 9 keeps the NUL inside the string, and the literal with \xc2\x85 is
  // split because the e of end would otherwise be read as another hex digit. Those two bytes are
  // one code point, hence the single escape \x85.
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
      {"bs\bvt\vff\fcr\resc\x1b", " \"bs\\bvt\\vff\\fcr\\resc\\e\"\n"},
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
    // Comparing the whole document also shows that the value ends where it should: after |+ the
    // blank line belongs to the value, and profiles must still start in column one.
    EXPECT_EQ(got, "current:" + c.want + "profiles: {}\n") << "text: " << c.text;
  }
}

// Our reader takes every scalar as text, so a round trip through it cannot show a
// word that another YAML reader would take for a boolean, null, number or date.
TEST(RenderYAML, QuotesWhatOtherReadersResolve) {
  // YAML 1.1 readers resolve more than 1.2 ones: yes, no, on, off and y as booleans, 017 as octal,
  // and 1:20 as base sixty, 1*60+20 = 80. The << and = entries are that version's merge and
  // default-value keys. Quoting keeps the text a string for either kind of reader.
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
    // A profile name is a mapping key, and a key such as no is resolved by the same rules as a
    // value, so both positions are asked.
    EXPECT_EQ(yaml::KeyStyle(q), yaml::Style::DoubleQuoted) << q;
  }
  // Near misses that resolve to nothing and so need no quotes: 0x and 1e lack digits after the
  // prefix or exponent, inf and nan lack the dot, and O is a letter. A colon separates only before
  // a blank and # opens a comment only after one, which leaves a:b and a#b plain.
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
  // The list mixes words that other readers resolve, characters that open YAML syntax, blank and
  // newline edges, control characters, and line separators outside ASCII. The 1500-character texts
  // pass YAML's limit of 1024 characters for a key written without the ? marker, which matters
  // because each text also serves as a profile name. Texts with a NUL take an explicit length,
  // since a plain literal would end at it.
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
    // The text fills the key and three fields at once, so key and value styles are both exercised
    // on it. -7 and the largest signed 64-bit number must come back as given: neither rendering
    // nor parsing puts a profile in normal form.
    cfg.Profiles[s] = Profile{s, s, s, -7, 9223372036854775807};
    // A second entry gives the tricky one a neighbour, which a value running on past its end would
    // damage.
    cfg.Profiles["other"] = Profile{"", s, "", 0, 0};
    std::string doc = RenderYAML(cfg);
    auto back = ParseYAML(doc);
    ASSERT_TRUE(back.has_value()) << "text: " << s << "\n" << doc << "\n" << back.error().text();
    EXPECT_EQ(back->Current, s) << doc;
    ASSERT_EQ(back->Profiles.size(), cfg.Profiles.size()) << doc;
    for (const auto& [name, p] : cfg.Profiles) {
      // Checked before at(), which would throw on a missing name and hide the document text.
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
  // P sorts before p by byte value, and p2 before p10 because 2 < 10, where a byte comparison
  // would put p10 first. Rendering writes what is stored: the blank timeout, the zeros and -2
  // stay, with no defaults put in.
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
  // Ties the built-in defaults to the literal first-run text, so a changed default has to be
  // changed there as well.
  EXPECT_EQ(RenderYAML(defaultConfig()), kFirstRun);
}

}  // namespace
}  // namespace quoll::config
