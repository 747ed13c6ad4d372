/*
 * Checks how a text is cut into a window by bytes, by lines or by a line filter, and how regular
 * expressions compile and search. The window tests run tables of cases through CutWindow and
 * compare the text shown with the offset to resume from and the truncated flag. The pattern test
 * needs no window: it covers a costly expression, a refused one and input that is not UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/pattern.hpp"
#include "util/window.hpp"

namespace quoll::util {
namespace {

TEST(Window, ByteWindowsEndOnLinesAndCharacters) {
  struct Case {
    const char* name;
    std::string text;
    WindowSpec spec;
    std::string shown;
    // Both are byte positions in the full text. A request for offset 4 in the two-character string
    // expects 3, the start of the character holding byte 4.
    uint64_t offset, next;
    // Set only when text remains after the window; a tail or since_line that skips the beginning
    // leaves it false.
    bool truncated;
  };
  const std::string cjk = "\xe4\xb8\xad\xe6\x96\x87";  // two 3-byte characters
  const Case cases[] = {
      {"whole", "a\nb\n", {}, "a\nb\n", 0, 4, false},
      {"ends at a line", "aa\nbb\ncc\n", {.max_bytes = 7}, "aa\nbb\n", 0, 6, true},
      {"one long line", "abcdef", {.max_bytes = 4}, "abcd", 0, 4, true},
      {"not inside a character", cjk, {.max_bytes = 4}, "\xe4\xb8\xad", 0, 3, true},
      {"one character at least", cjk, {.max_bytes = 1}, "\xe4\xb8\xad", 0, 3, true},
      {"offset inside a character", cjk, {.offset = 4}, "\xe6\x96\x87", 3, 6, false},
      {"offset past the end", "ab\n", {.offset = 99}, "", 3, 3, false},
      {"a stray continuation byte",
       "a\x80"
       "b",
       {.offset = 1},
       "\x80"
       "b",
       1,
       3,
       false},
      {"since line", "1\n2\n3", {.since_line = 2}, "2\n3", 2, 5, false},
      {"since line past the end", "1\n2\n", {.since_line = 9}, "", 4, 4, false},
      {"tail", "1\n2\n3\n", {.tail = 2}, "2\n3\n", 2, 6, false},
      {"tail without a last line feed", "1\n2\n3", {.tail = 1}, "3", 4, 5, false},
      {"tail 0", "1\n2\n", {.tail = 0}, "", 4, 4, false},
      {"tail more than there are", "1\n2\n", {.tail = UINT64_MAX}, "1\n2\n", 0, 4, false},
      {"tail of blank lines", "\n\n\n", {.tail = 2}, "\n\n", 1, 3, false},
  };
  // With max_bytes 7, "aa\nbb\ncc\n" is cut back to 6, the last line end that fits. With max_bytes
  // 1 a 3-byte character is still shown whole, so a caller resuming at next_offset always
  // advances.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window w = CutWindow(c.text, c.spec);
    EXPECT_EQ(w.text, c.shown);
    EXPECT_EQ(w.offset, c.offset);
    EXPECT_EQ(w.next_offset, c.next);
    EXPECT_EQ(w.truncated, c.truncated);
    EXPECT_EQ(w.size, c.text.size());
  }
}

TEST(Window, LinesThatPassWithContextAsGrepPrintsThem) {
  const std::string text = "m1\nx\nx\nx\nm2\nx\nm3";
  auto starts_m = [](std::string_view l) { return l.starts_with("m"); };
  struct Case {
    uint64_t before, after;
    bool context;
    std::optional<uint64_t> max;
    std::string shown;
    uint64_t next;
    bool truncated;
  };
  // Separators count against the limit: "m1\n--\nm2\n" needs 9 bytes, so a limit of 8 stops after
  // "m1\n", drops the separator too, and resumes at 9, where m2 starts.
  const Case cases[] = {
      {0, 0, false, {}, "m1\nm2\nm3\n", 16, false},
      {0, 0, true, {}, "m1\n--\nm2\n--\nm3\n", 16, false},
      {1, 1, true, {}, "m1\nx\n--\nx\nm2\nx\nm3\n", 16, false},
      {3, 0, true, {}, "m1\nx\nx\nx\nm2\nx\nm3\n", 16, false},
      // A window full before a line: the rest starts at that line.
      {0, 0, false, 6, "m1\nm2\n", 14, true},
      {0, 0, true, 8, "m1\n", 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const Window w = CutWindow(text, {.grep = starts_m,
                                      .before = c.before,
                                      .after = c.after,
                                      .context = c.context,
                                      .max_bytes = c.max});
    EXPECT_EQ(w.text, c.shown);
    EXPECT_EQ(w.next_offset, c.next);
    EXPECT_EQ(w.truncated, c.truncated);
  }
  // One line longer than the window: its first characters, and the rest after them.
  const Window w = CutWindow("mmmmmm\n", {.grep = starts_m, .max_bytes = 4});
  EXPECT_EQ(w.text, "mmmm");
  EXPECT_EQ(w.next_offset, 4u);
}

TEST(Pattern, LinearTimeAndRefusals) {
  auto p = Pattern::Compile("(a+)+$");
  ASSERT_TRUE(p) << p.error().text();
  // The final "!" defeats the match after a million letters, where a backtracking engine would
  // take exponential time.
  EXPECT_FALSE(p->Search(std::string(1 << 20, 'a') + "!"));
  EXPECT_TRUE(p->Search("aaa"));
  auto bad = Pattern::Compile("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kBadPattern));
  EXPECT_NE(bad.error().text().find("missing )"), std::string::npos) << bad.error().text();
  // Bytes that are no UTF-8 are searched, not refused.
  auto lit = Pattern::Compile("b");
  ASSERT_TRUE(lit);
  // The literal is split because b is a hex digit and would otherwise extend the \xfe escape.
  EXPECT_TRUE(
      lit->Search("\xff\xfe"
                  "b"));
}

}  // namespace
}  // namespace quoll::util
