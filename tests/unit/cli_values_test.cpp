// Flag value syntaxes of the command-line engine: durations and CSV lists.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

using namespace std::chrono_literals;

namespace {

TEST(CliDuration, ParsesTheDurationSyntax) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds want;
  };
  // Only zero may go without a unit. The limits are exact: 2562047h47m16s is 9223372036s, which
  // with .854775807s gives INT64_MAX nanoseconds, a value a double cannot hold. INT64_MIN has no
  // positive counterpart, so a parser that builds the magnitude in int64_t and then negates it
  // would fail here. Both Unicode spellings of the micro sign are accepted.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+5s", 5s},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-5s", -5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"250ms", 250ms},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"7ns", 7ns},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = quoll::cli::ParseDuration(c.text);
    // The assertion has to stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(CliDuration, RejectsBadText) {
  struct Case {
    std::string_view text, error;
  };
  // The message quotes the whole input even when only its tail is bad, and non-ASCII bytes appear
  // as literal \x escapes. The two overflow cases lie just outside the range: INT64_MAX + 1
  // nanoseconds, and 2562048h, which is 9223372800s against a limit of about 9223372036.85s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"5\xe7\xa7\x92", R"(time: unknown unit "\xe7\xa7\x92" in duration "5\xe7\xa7\x92")"},
  };
  for (const auto& c : cases) {
    auto d = quoll::cli::ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().text(), c.error) << c.text;
  }
}

TEST(CliDuration, FormatsCanonically) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // From a minute upwards the smaller units are written even when zero, so 1h gives 1h0m0s. Below
  // a second the unit itself shrinks, so 300ms is not 0.3s.
  const Case cases[] = {
      {0ns, "0s"},
      {2s, "2s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {-5s, "-5s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {61min + 1ms, "1h1m0.001s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoll::cli::FormatDuration(c.d), c.want);
}

TEST(CliCSV, ReadsOneRecord) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view text;
    V want;
  };
  // Empty text has no fields, while a quoted empty string is one empty field and a trailing comma
  // adds one. Blanks around a field are kept.
  const Case cases[] = {
      {"", V{}},
      {"a", V{"a"}},
      {" t1 ,,t2", V{" t1 ", "", "t2"}},
      {R"(a,"b,c")", V{"a", "b,c"}},
      {R"("say ""hi""",x)", V{"say \"hi\"", "x"}},
      {R"("")", V{""}},
      {"a,", V{"a", ""}},
      {"a,b\nc,d", V{"a", "b"}},       // only the first record counts
      {"\n\na", V{"a"}},               // empty lines before it are skipped
      {"\"x\ny\",z", V{"x\ny", "z"}},  // a quoted field may span lines
      {"a\r\n", V{"a"}},
  };
  for (const auto& c : cases) {
    auto r = quoll::cli::ParseCSVRecord(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(CliCSV, RejectsStrayQuotes) {
  struct Case {
    std::string_view text, error;
  };
  // Columns count from 1. An unclosed quote is reported one past the end, so four characters give
  // column 5. When a record spans lines, its first line is named as well as the line of the error.
  const Case cases[] = {
      {R"(t1")", R"(parse error on line 1, column 3: bare " in non-quoted field)"},
      {R"(a,b"c)", R"(parse error on line 1, column 4: bare " in non-quoted field)"},
      {R"("abc)", R"(parse error on line 1, column 5: extraneous or missing " in quoted-field)"},
      {R"("a"b)", R"(parse error on line 1, column 3: extraneous or missing " in quoted-field)"},
      {"\"a\nb\"c",
       R"(record on line 1; parse error on line 2, column 2: extraneous or missing " in quoted-field)"},
      {"\n", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = quoll::cli::ParseCSVRecord(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
