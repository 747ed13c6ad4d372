#include "util/window.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

namespace quoll::util {
namespace {

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool Lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0xC0; }

// `at` moved back to the first byte of the UTF-8 sequence it falls inside;
// bytes that form no sequence are characters of their own.
size_t SequenceStart(std::string_view s, size_t at) {
  size_t k = at;
  for (int steps = 0; k > 0 && k < s.size() && steps < 3 && Continuation(s[k]); ++steps) --k;
  return k < at && Lead(s[k]) ? k : at;
}

// The longest start of s of at most max bytes that does not end inside a
// character; never empty when s is not, so that a window always moves on.
size_t CharacterCut(std::string_view s, size_t max) {
  if (max >= s.size()) return s.size();
  size_t cut = SequenceStart(s, max);
  if (cut > 0) return cut;
  cut = 1;
  while (cut < s.size() && cut < 4 && Continuation(s[cut])) ++cut;
  return cut;
}

// The start of the last n lines of s (a last line without a line feed counts).
size_t TailStart(std::string_view s, uint64_t n) {
  if (n == 0) return s.size();
  size_t pos = s.size();
  if (pos > 0 && s[pos - 1] == '\n') --pos;  // the last line's own line feed
  for (uint64_t i = 0; i < n; ++i) {
    const void* nl = pos == 0 ? nullptr : ::memrchr(s.data(), '\n', pos);
    if (nl == nullptr) return 0;
    pos = static_cast<size_t>(static_cast<const char*>(nl) - s.data());
  }
  return pos + 1;
}

// The start of line `line` (1 the first) counted from `from`.
size_t LineStart(std::string_view s, size_t from, uint64_t line) {
  for (uint64_t i = 1; i < line; ++i) {
    const void* nl = std::memchr(s.data() + from, '\n', s.size() - from);
    if (nl == nullptr) return s.size();
    from = static_cast<size_t>(static_cast<const char*>(nl) - s.data()) + 1;
  }
  return from;
}

// The lines of text[start, end) that pass, as grep prints them.
class Grep {
 public:
  Grep(std::string_view text, const WindowSpec& spec, Window& w)
      : text_(text), spec_(spec), w_(w) {}

  void Run(size_t start) {
    uint64_t index = 0;
    for (size_t b = start; b < text_.size(); ++index) {
      const void* nl = std::memchr(text_.data() + b, '\n', text_.size() - b);
      const size_t e = nl == nullptr ? text_.size() : static_cast<const char*>(nl) - text_.data();
      const Line line{b, e, index};
      if (spec_.grep(text_.substr(b, e - b))) {
        const uint64_t first =
            std::max(shown_ + 1, index - std::min<uint64_t>(index, before_.size()));
        for (const Line& l : before_) {
          if (l.index >= first && !Show(l)) return;
        }
        if (!Show(line)) return;
        afterLeft_ = spec_.after;
      } else if (afterLeft_ > 0) {
        --afterLeft_;
        if (!Show(line)) return;
      }
      if (spec_.before > 0) {
        before_.push_back(line);
        if (before_.size() > spec_.before) before_.pop_front();
      }
      b = e + 1;
    }
    w_.next_offset = text_.size();
  }

 private:
  struct Line {
    size_t b, e;  // its bytes, the line feed left out
    uint64_t index;
  };

  // False once max_bytes stops the window at this line.
  bool Show(const Line& l) {
    const bool separate = spec_.context && shown_ != kNone && l.index > shown_ + 1;
    const size_t need = (separate ? 3 : 0) + (l.e - l.b) + 1;
    if (spec_.max_bytes && w_.text.size() + need > *spec_.max_bytes) {
      w_.truncated = true;
      w_.next_offset = l.b;
      if (w_.text.empty() && !separate) {
        // One line longer than the window: its first characters.
        const size_t cut = CharacterCut(text_.substr(l.b, l.e - l.b), *spec_.max_bytes);
        w_.text.assign(text_.substr(l.b, cut));
        w_.next_offset = l.b + cut;
      }
      return false;
    }
    if (separate) w_.text += "--\n";
    w_.text.append(text_.substr(l.b, l.e - l.b));
    w_.text += '\n';
    shown_ = l.index;
    return true;
  }

  static constexpr uint64_t kNone = UINT64_MAX;
  std::string_view text_;
  const WindowSpec& spec_;
  Window& w_;
  std::deque<Line> before_;
  uint64_t shown_ = kNone;
  uint64_t afterLeft_ = 0;
};

}  // namespace

Window CutWindow(std::string_view text, const WindowSpec& spec) {
  Window w;
  w.size = text.size();
  w.past_end = spec.offset > text.size();
  size_t start = SequenceStart(text, std::min<uint64_t>(spec.offset, text.size()));
  if (spec.since_line > 1) start = LineStart(text, start, spec.since_line);
  if (spec.tail) start += TailStart(text.substr(start), *spec.tail);
  w.offset = start;
  if (spec.grep) {
    Grep(text, spec, w).Run(start);
    return w;
  }
  std::string_view rest = text.substr(start);
  size_t take = rest.size();
  if (spec.max_bytes && take > *spec.max_bytes) {
    const void* nl = ::memrchr(rest.data(), '\n', *spec.max_bytes);
    take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - rest.data()) + 1
                         : CharacterCut(rest, *spec.max_bytes);
    w.truncated = true;
  }
  w.text.assign(rest.substr(0, take));
  w.next_offset = start + take;
  return w;
}

size_t CompleteLines(std::string_view text) {
  const void* nl = text.empty() ? nullptr : ::memrchr(text.data(), '\n', text.size());
  return nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

}  // namespace quoll::util
