// Windows on a text of lines: a byte range that ends on a line, the last lines,
// the lines that pass a test with their context. The bytes are the text's own:
// the last lines are what `tail -n` prints, the lines that pass what `grep`
// prints (a line feed after a last line without one, "--" between groups when
// context is asked for), whatever the lines hold (CR, invalid UTF-8, no line
// end at all).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quoll::util {

// A line without its line feed: true when it is one to show.
using LineTest = std::function<bool(std::string_view line)>;

struct WindowSpec {
  // Where the window may start, in bytes; a start inside a UTF-8 sequence
  // moves back to the sequence's first byte, one past the end is the end.
  uint64_t offset = 0;
  // The first line of the window, 1 the first line from offset; 0 is 1.
  uint64_t since_line = 0;
  // Only the last lines of what remains; unset: all of them.
  std::optional<uint64_t> tail = std::nullopt;
  // Only the lines that pass, with `before` and `after` lines around each;
  // groups that do not touch are parted by "--" when context was asked for.
  LineTest grep = {};
  uint64_t before = 0;
  uint64_t after = 0;
  bool context = false;
  // At most this many bytes of text; unset: no limit. The text ends at the end
  // of a line unless one line alone is longer: then at a character's end (the
  // first character is shown whole, so each window moves on).
  std::optional<uint64_t> max_bytes = std::nullopt;
};

struct Window {
  std::string text;
  uint64_t offset = 0;       // where the window's first line starts
  uint64_t next_offset = 0;  // where what was not shown starts (the size when nothing was left out)
  bool truncated = false;    // max_bytes left out what starts at next_offset
  uint64_t size = 0;         // the whole text's length
  bool past_end = false;     // the offset asked for lies past the end (the text shrank, say)
};

Window CutWindow(std::string_view text, const WindowSpec& spec);

// The length of the longest start of `text` that ends after a line feed; what
// follows it is a line still being written.
size_t CompleteLines(std::string_view text);

}  // namespace quoll::util
