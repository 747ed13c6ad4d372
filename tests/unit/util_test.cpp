#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/strings.hpp"
#include "util/utf8.hpp"
#include "util/width.hpp"

namespace {

using quoll::util::ParseStrictInt64;
using quoll::util::Quote;
using quoll::util::TrimSpace;

TEST(UtilQuote, EscapesWhatIsNotPrintable) {
  struct Case {
    // Views carry a length, which the row with a zero byte needs: its 3 is given by hand, because
    // a view built from the bare literal would end at the first NUL and be empty.
    std::string_view in, want;
  };
  // In a raw literal a backslash stands for itself, so the three bytes 00 1f 7f must come out as
  // twelve visible characters between the quotes.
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
    // Some literals are split after a hex escape because the escape takes in every hex digit that
    // follows: unsplit, the 2 of "2J" would become part of \x9B.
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

// In a cell, a newline or tab becomes one space, since either would break a table row; other
// controls and direction marks are escaped as in the default layout.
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

// Width is neither bytes nor code points: the accented row has six bytes and four code points but
// takes three columns, 1 + 0 + 1 + 1.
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
  // The limit is reached at the second letter, yet its zero-width accent still belongs to the
  // prefix.
  EXPECT_EQ(PrefixOfWidth(accents, 2), "e\u0301e\u0301");
  EXPECT_EQ(PrefixOfWidth(accents, 3), accents);
  // The result may be narrower than asked: a second wide character would need column 4, so the
  // prefix stops at 2.
  EXPECT_EQ(PrefixOfWidth("\xE4\xBB\xBB\xE5\x8A\xA1", 3), "\xE4\xBB\xBB");  // not half of one
  EXPECT_EQ(PrefixOfWidth("\xE4\xBB\xBB", 1), "");
  EXPECT_EQ(PrefixOfWidth("ab", 0), "");
}

// Matching goes by whole code points, not bytes: A0 ends the encoding of U+00A0 but stays when
// alone, and so does E3 80, the cut-off start of U+3000.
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
  // The input is quoted in the message because bare spaces and broken bytes could not be told
  // apart there.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(UtilParseStrictInt64, DecimalOnlyWithinRange) {
  struct Case {
    std::string_view in;
    // An optional keeps a parsed 0 distinct from refused input.
    std::optional<int64_t> want;
  };
  // The limits are tested on both sides: INT64_MAX parses and one more is refused, not clamped.
  // INT64_MIN needs its own row, as its magnitude does not fit a positive int64_t.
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

namespace {
std::string Utf8(uint32_t r) {
  std::string out;
  quoll::util::AppendRune(out, static_cast<int32_t>(r));
  return out;
}
}  // namespace

// Every default-ignorable code point, and the format controls that show nothing in
// plain text, is dropped between two letters, and seen there: each end of each range.
TEST(UtilMakeInert, DropsEveryIgnorableCharacterBetweenLetters) {
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},
      {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& [first, last] : ranges) {
    for (uint32_t r : {first, last, first + (last - first) / 2u}) {
      // After an ASCII letter no selector of any kind is kept.
      const std::string in = "KEYS" + Utf8(r) + "ECRET";
      EXPECT_EQ(quoll::util::MakeInert(in), "KEYSECRET") << std::hex << r;
      EXPECT_TRUE(quoll::util::HasUnseen(in)) << std::hex << r;
      std::string inPlace = in;
      quoll::util::MakeInertInPlace(inPlace);
      EXPECT_EQ(inPlace, "KEYSECRET") << std::hex << r;
    }
  }
}

// Visible separators, and the characters just outside each range, stay; so do
// text in other scripts and a Mongolian free variation selector after the letter it varies.
TEST(UtilMakeInert, KeepsWhatShowsAndTheSelectorsOfMongolian) {
  const uint32_t kept[] = {
      '\t',   '\r',    0x0085,  0x00A0,  0x00AC,  0x00AE,  0x034E,  0x0350,  0x115E,
      0x1161, 0x17B3,  0x17B6,  0x180A,  0x1810,  0x2000,  0x200A,  0x2028,  0x2029,
      0x202F, 0x205F,  0x3000,  0x3163,  0x3165,  0xFF9F,  0xFFA1,  0xFFEF,  0xFFFC,
      0xFFFD, 0x1342F, 0x13440, 0x1BC9F, 0x1BCA4, 0x1D172, 0x1D17B, 0xDFFFF, 0xE1000,
      0x4E00, 0x3042,  0xAC00,  0x1F600, 0x1EA0,
  };
  for (uint32_t r : kept) {
    const std::string in = "a" + Utf8(r) + "b";
    EXPECT_EQ(quoll::util::MakeInert(in), in) << std::hex << r;
    EXPECT_FALSE(quoll::util::HasUnseen(in)) << std::hex << r;
  }
  // MONGOLIAN LETTER A with the first and fourth free variation selectors stays;
  // a free selector after a letter of another script, or after nothing, goes.
  const std::string mongolian = Utf8(0x1820) + Utf8(0x180B) + Utf8(0x1828) + Utf8(0x180F);
  EXPECT_EQ(quoll::util::MakeInert(mongolian), mongolian);
  EXPECT_EQ(quoll::util::MakeInert(Utf8(0x00E9) + Utf8(0x180B) + Utf8(0x180C)), Utf8(0x00E9));
  EXPECT_EQ(quoll::util::MakeInert(Utf8(0x180D) + "x"), "x");
}

// Of the characters nobody sees only the bidirectional marks can reorder text on a
// terminal: the others reach it as they came.
TEST(UtilEscapeForTerminal, EscapesTheBidiMarksAndNoOtherIgnorable) {
  for (const auto& u : quoll::util::kUnseen) {
    for (int32_t r : {u.range.first, u.range.last}) {
      const std::string in = "a" + Utf8(static_cast<uint32_t>(r)) + "b";
      if (u.kind == quoll::util::Unseen::Bidi) {
        EXPECT_NE(quoll::util::EscapeForTerminal(in), in) << std::hex << r;
      } else {
        EXPECT_EQ(quoll::util::EscapeForTerminal(in), in) << std::hex << r;
      }
    }
  }
  EXPECT_EQ(quoll::util::EscapeForTerminal("KEYS" + Utf8(0x2062) + Utf8(0x3164) + Utf8(0x1D173)),
            "KEYS" + Utf8(0x2062) + Utf8(0x3164) + Utf8(0x1D173));
}
