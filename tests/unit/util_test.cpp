#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/strings.hpp"
#include "util/width.hpp"

namespace {

using quoll::util::ParseStrictInt64;
using quoll::util::Quote;
using quoll::util::TrimSpace;

TEST(UtilQuote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable text past ASCII stays as it is, U+FFFD included.
      {"é中😀\xef\xbf\xbd", "\"é中😀\xef\xbf\xbd\""},
      // Invalid UTF-8: stray, truncated, overlong and surrogate encodings, byte by byte.
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Controls, separators and format characters.
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"\u200b\u2028\u3000\ufeff", R"("\u200b\u2028\u3000\ufeff")"},
      {"\u061c\u180e", R"("\u061c\u180e")"},
      {"\U000e0001", R"("\U000e0001")"},
      // Private use and unassigned code points.
      {"\ue000\U000f0000", R"("\ue000\U000f0000")"},
      {"\u0378", R"("\u0378")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(UtilEscapeForTerminal, DisarmsControlsAndBidiKeepsText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, \\ and \"quotes\"\n\tindented", "plain text, \\ and \"quotes\"\n\tindented"},
      {"caf\xC3\xA9 \xE4\xBB\xBB\xE5\x8A\xA1 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE4\xBB\xBB\xE5\x8A\xA1 \xF0\x9F\x98\x80"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},                  // window title
      {"\x1b]52;c;cHduZWQ=\x1b\\", "\\x1b]52;c;cHduZWQ=\\x1b\\"},  // clipboard
      {"ok\rEVIL", "ok\\x0dEVIL"},                                 // overwrite
      {std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"\xC2\x9B"
       "2J",
       "\\u009b2J"},  // C1 CSI
      {"\xE2\x80\xAE"
       "gnp.exe",
       "\\u202egnp.exe"},  // RLO
      {"\xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\x8F", "\\u2066x\\u2069 \\u200f"},
      {"\x9B"
       "2J \xFF",
       "\\x9b2J \\xff"},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quoll::util::EscapeForTerminal(c.in), c.want) << c.in;
}

TEST(UtilEscapeForTerminal, ACellKeepsToOneLineUnderTheSameRule) {
  using quoll::util::TerminalLayout;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"two\nlines\tand tab", "two lines and tab"},
      {"ok\rEVIL\x08\x1b[2J", "ok\\x0dEVIL\\x08\\x1b[2J"},
      {"\xE2\x80\xAE\xD8\x9C\xE2\x80\x8E", "\\u202e\\u061c\\u200e"},
      {"\xE2\x80\x8B zero-width space and e\xCC\x81 stay",
       "\xE2\x80\x8B zero-width space and e\xCC\x81 stay"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoll::util::EscapeForTerminal(c.in, TerminalLayout::Cell), c.want) << c.in;
  }
}

TEST(UtilDisplayWidth, CountsTerminalColumns) {
  struct Case {
    std::string in;
    size_t width;
  } cases[] = {
      {"plain", 5},
      {"e\xCC\x81t\xC3\xA9", 3},  // combining acute: 0
      {"a\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBF"
       "b",
       2},                              // ZWSP, word joiner, BOM: 0
      {"\xE4\xBB\xBB\xE5\x8A\xA1", 4},  // CJK: 2 each
      {"\xEF\xBC\xA1\xE3\x80\x80", 4},  // fullwidth A, ideographic space
      {"\xF0\x9F\x98\x80", 2},          // emoji
      {"\xE1\x84\x80\xE1\x85\xA1", 2},  // Hangul L + medial vowel: one syllable
      {"\xD9\x85\xD9\x8E", 1},          // Arabic letter + fatha
      {"\xFF", 1},                      // an invalid byte counts one
  };
  for (const auto& c : cases) EXPECT_EQ(quoll::util::DisplayWidth(c.in), c.width) << c.in;
}

TEST(UtilDisplayWidth, APrefixNeverSplitsACharacterOrItsMarks) {
  using quoll::util::PrefixOfWidth;
  const std::string accents = "e\u0301e\u0301e\u0301";  // three columns
  EXPECT_EQ(PrefixOfWidth(accents, 2), "e\u0301e\u0301");
  EXPECT_EQ(PrefixOfWidth(accents, 3), accents);
  EXPECT_EQ(PrefixOfWidth("\xE4\xBB\xBB\xE5\x8A\xA1", 3), "\xE4\xBB\xBB");  // not half of one
  EXPECT_EQ(PrefixOfWidth("\xE4\xBB\xBB", 1), "");
  EXPECT_EQ(PrefixOfWidth("ab", 0), "");
}

TEST(UtilTrimSpace, TrimsAsciiAndUnicodeSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\u00a0a\u3000", "a"},
      {"\u0085x\u2029", "x"},
      {"\u1680\u2000\u200a\u202f\u205fy\u2028", "y"},
      {"\u200bz\u200b", "\u200bz\u200b"},  // zero width space is no white space
      {"\xe3\x80\x80", ""},
      {"a\xa0", "a\xa0"},  // a lone continuation byte is not a space
      {"\xc2", "\xc2"},
      {"x\xe3\x80", "x\xe3\x80"},
      {"\xa0 x", "\xa0 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(UtilParseStrictInt64, DecimalOnlyWithinRange) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"\u0661", std::nullopt},  // a digit of another script
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStrictInt64(c.in), c.want) << c.in;
}

}  // namespace

TEST(UtilMakeInert, DropsWhatChangesTextUnseenAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, \\ \"quotes\"\n\tcaf\xC3\xA9 \xE4\xBB\xBB",
       "plain text, \\ \"quotes\"\n\tcaf\xC3\xA9 \xE4\xBB\xBB"},
      // Tag characters spelling an instruction, around visible text.
      {"ok\xF3\xA0\x80\x81\xF3\xA0\x81\xA3\xF3\xA0\x81\xBF!", "ok!"},
      // Bidi controls, as the terminal rule escapes them.
      {"\xE2\x80\xAEgnp.exe \xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x81\xA6x\xE2\x81\xA9",
       "gnp.exe x"},
      // Zero-width space, joiners, word joiner, byte order mark, soft hyphen.
      {"a\xE2\x80\x8B"
       "b\xE2\x80\x8C"
       "c\xE2\x80\x8D"
       "d\xE2\x81\xA0"
       "e\xEF\xBB\xBF"
       "f\xC2\xAD"
       "g",
       "abcdefg"},
      // A variation selector after what it varies stays; one after nothing, a
      // space, a dropped character or another selector goes.
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4\xEF\xB8\x8F"},
      {"\xEF\xB8\x8F"
       "a \xEF\xB8\x8F",
       "a "},
      {"\xE2\x9D\xA4\xEF\xB8\x8F\xEF\xB8\x8E", "\xE2\x9D\xA4\xEF\xB8\x8F"},
      {"\xE2\x80\x8B\xEF\xB8\x8F", ""},
      {"\xE8\xBE\xBB\xF3\xA0\x84\x80", "\xE8\xBE\xBB\xF3\xA0\x84\x80"},  // ideographic selector
      // A selector after a base that takes none of its kind is a hidden byte: an
      // ideographic one after a letter or an emoji, a presentation one after a
      // letter or '|'; the keycap bases take the emoji one.
      {"X\xF3\xA0\x85\xB2Y\xF3\xA0\x84\x80", "XY"},
      {"\xE2\x9D\xA4\xF3\xA0\x84\x80", "\xE2\x9D\xA4"},
      {"a\xEF\xB8\x8F|\xEF\xB8\x8E b\xEF\xB8\x80", "a| b"},
      {"1\xEF\xB8\x8F\xE2\x83\xA3#\xEF\xB8\x8F", "1\xEF\xB8\x8F\xE2\x83\xA3#\xEF\xB8\x8F"},
      {"\xE2\x88\xA9\xEF\xB8\x80", "\xE2\x88\xA9\xEF\xB8\x80"},  // a math symbol's variant
      // Not UTF-8 and controls: left to the encoder that writes the text.
      {"\xFF\x1b[31m", "\xFF\x1b[31m"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoll::util::MakeInert(c.in), c.want) << c.in;
}
