#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/codec.hpp"
#include "json/scan.hpp"

namespace quoll::json {

namespace {

// The encoder hands its buffer to the sink once it holds this much.
constexpr char kHex[] = "0123456789abcdef";

// Escapes s from offset `from`, consuming about max_in input bytes at most (a
// multi-byte character is never split), and returns the offset reached.
// terminal: DEL and the marks a terminal must not get raw are escaped too.
size_t EscapeSome(std::string& out, std::string_view s, size_t from, size_t max_in, bool terminal) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* const wend = s.size() - from > max_in ? begin + from + max_in : end;
  const char* run = begin + from;  // pending bytes that need no escaping
  const char* q = run;
  char esc[6];
  while (q < wend) {
    const char* plain = q;
    q = detail::SkipPlain<true>(q, wend);
    q = detail::PlainEnd(plain, q, terminal);
    if (q == wend) break;
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == 0x7F) {  // only a terminal's plain run stops here
      out.append(run, q);
      out.append(esc, detail::PutEscapeU4(esc, c) - esc);
      run = ++q;
      continue;
    }
    if (c >= 0x80) {
      const auto* u = reinterpret_cast<const unsigned char*>(q);
      const size_t len = detail::Utf8SequenceLength(q, end);
      if (len == 3 && c == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
        // U+2028 and U+2029 end lines in some script parsers.
        out.append(run, q);
        out.append(u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        q += 3;
        run = q;
      } else if (len != 0 && terminal &&
                 detail::EscapedForTerminal(detail::Utf8CodePoint(q, len))) {
        out.append(run, q);
        out.append(esc, detail::PutEscapeU4(esc, detail::Utf8CodePoint(q, len)) - esc);
        q += len;
        run = q;
      } else if (len != 0) {
        q += len;
      } else {
        out.append(run, q);
        out.append("\\ufffd", 6);
        ++q;
        run = q;
      }
      continue;
    }
    out.append(run, q);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {
        // Other controls, and < > & so the text is safe inside HTML.
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++q;
    run = q;
  }
  out.append(run, q);
  return static_cast<size_t>(q - begin);
}

// Appends at most `max` bytes produced by write(char* dst) -> bytes written,
// without zero-filling first.
template <class F>
inline void AppendRaw(std::string& out, size_t max, F&& write) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + max,
                           [old, &write](char* p, size_t) { return old + write(p + old); });
}

// A line break and the indentation of `depth` levels. Copies go in whole 16-byte
// blocks (callers leave that much slack): short variable-length copies are
// slow on some compilers' inline expansions.
constexpr size_t kIndentSpaces = 256;
constexpr auto kNewlineSpaces = [] {
  std::array<char, kIndentSpaces + 1 + 16> a{};
  a[0] = '\n';
  for (size_t i = 1; i < a.size(); ++i) a[i] = ' ';
  return a;
}();

// Bytes WriteNewline may touch: the text plus copy slack.
inline size_t NewlineRoom(size_t depth) { return 2 * depth + 1 + 16; }

inline char* WriteNewline(char* d, size_t depth) {
  const size_t n = 2 * depth + 1;
  if (n <= kIndentSpaces + 1) {
    for (size_t i = 0; i < n; i += 16) std::memcpy(d + i, kNewlineSpaces.data() + i, 16);
  } else {
    d[0] = '\n';
    std::memset(d + 1, ' ', n - 1);
  }
  return d + n;
}

inline void AppendNewline(std::string& out, size_t depth) {
  AppendRaw(out, NewlineRoom(depth), [depth](char* d) { return WriteNewline(d, depth) - d; });
}

template <class T>
void AppendInteger(std::string& out, T v) {
  AppendRaw(out, 24, [v](char* d) { return std::to_chars(d, d + 24, v).ptr - d; });
}

// True when s needs no escaping: ASCII without controls, quotes, backslashes or < > &.
inline bool IsPlain(std::string_view s) {
  return detail::SkipPlain<true>(s.data(), s.data() + s.size()) == s.data() + s.size();
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Escaping escaping) {
  out.push_back('"');
  EscapeSome(out, s, 0, std::numeric_limits<size_t>::max(), escaping == Escaping::Terminal);
  out.push_back('"');
}

std::string Encode(const Value& v, Layout layout) {
  Encoder e(layout);
  e.WriteValue(v);
  return e.Take();
}

Encoder::Encoder(Layout layout, Sink sink, Escaping escaping, size_t flush_at)
    : indent_(layout == Layout::Indented),
      terminal_(escaping == Escaping::Terminal),
      flush_at_(flush_at),
      sink_(std::move(sink)) {}

void Encoder::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.empty) buf_.push_back(',');
  f.empty = false;
  if (indent_) Newline();
}

void Encoder::Newline() { AppendNewline(buf_, stack_.size()); }

void Encoder::MaybeFlush() {
  if (!sink_ || buf_.size() < flush_at_) return;
  if (!sink_failed_ && !sink_(buf_)) sink_failed_ = true;
  buf_.clear();
}

void Encoder::WriteQuoted(std::string_view s) {
  if (s.size() <= 256 && IsPlain(s) &&
      detail::PlainEnd(s.data(), s.data() + s.size(), terminal_) == s.data() + s.size()) {
    AppendRaw(buf_, s.size() + 2, [s](char* d) {
      d[0] = '"';
      std::memcpy(d + 1, s.data(), s.size());
      d[s.size() + 1] = '"';
      return s.size() + 2;
    });
    return;
  }
  const Escaping escaping = terminal_ ? Escaping::Terminal : Escaping::Plain;
  if (!sink_) {
    AppendQuoted(buf_, s, escaping);
    return;
  }
  // A long string goes out in slices so it never sits in the buffer whole. An
  // input byte becomes at most 6 output bytes, so sizing each slice by the room
  // left keeps every chunk within a few KiB of the flush size.
  buf_.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const size_t room = buf_.size() < flush_at_ ? flush_at_ - buf_.size() : 0;
    i = EscapeSome(buf_, s, i, std::max<size_t>(room / 6, 1024), terminal_);
    MaybeFlush();
  }
  buf_.push_back('"');
}

void Encoder::WriteValue(const Value& v) {
  BeforeValue();
  WriteNested(v, stack_.size());
  MaybeFlush();
}

// One function, one stack frame per level of nesting: documents may nest 10,000
// deep (the decoder's limit), and pieces for arrays and objects would double the
// stack that takes.
void Encoder::WriteNested(const Value& v, size_t depth) {
  switch (v.kind()) {
    case Kind::Null:
      buf_.append("null", 4);
      return;
    case Kind::Bool:
      if (v.as_bool()) {
        buf_.append("true", 4);
      } else {
        buf_.append("false", 5);
      }
      return;
    case Kind::Int:
      AppendInteger(buf_, v.as_int());
      return;
    case Kind::Uint:
      AppendInteger(buf_, v.as_uint());
      return;
    case Kind::Double:
      if (const std::string* digits = v.literal_text()) {
        buf_.append(*digits);
      } else {
        AppendDouble(buf_, v.as_double());
      }
      return;
    case Kind::String:
      WriteQuoted(v.as_string());
      return;
    case Kind::Array: {
      const Array& a = v.as_array();
      if (a.empty()) {
        buf_.append("[]", 2);
        return;
      }
      buf_.push_back('[');
      bool first = true;
      for (const Value& e : a) {
        // Separator and indentation in one write.
        AppendRaw(buf_, 1 + NewlineRoom(depth + 1), [&](char* d) {
          char* o = d;
          if (!first) *o++ = ',';
          if (indent_) o = WriteNewline(o, depth + 1);
          return o - d;
        });
        first = false;
        WriteNested(e, depth + 1);
        MaybeFlush();
      }
      if (indent_) AppendNewline(buf_, depth);
      buf_.push_back(']');
      return;
    }
    case Kind::Object: {
      const Object& o = v.as_object();
      if (o.empty()) {
        buf_.append("{}", 2);
        return;
      }
      buf_.push_back('{');
      bool first = true;
      for (const auto& [key, value] : o) {
        if (key.size() <= 256 && IsPlain(key)) {
          // Separator, indentation and the key with its colon in one write.
          AppendRaw(buf_, key.size() + 5 + NewlineRoom(depth + 1), [&](char* d) {
            char* p = d;
            if (!first) *p++ = ',';
            if (indent_) p = WriteNewline(p, depth + 1);
            *p++ = '"';
            // Bytes of a JSON document, not a C string.
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
            std::memcpy(p, key.data(), key.size());
            p += key.size();
            *p++ = '"';
            *p++ = ':';
            if (indent_) *p++ = ' ';
            return p - d;
          });
        } else {
          if (!first) buf_.push_back(',');
          if (indent_) AppendNewline(buf_, depth + 1);
          AppendQuoted(buf_, key, terminal_ ? Escaping::Terminal : Escaping::Plain);
          buf_.append(indent_ ? ": " : ":");
        }
        first = false;
        WriteNested(value, depth + 1);
        MaybeFlush();
      }
      if (indent_) AppendNewline(buf_, depth);
      buf_.push_back('}');
      return;
    }
  }
}

void Encoder::WriteString(std::string_view s) {
  BeforeValue();
  WriteQuoted(s);
  MaybeFlush();
}

void Encoder::WriteInt(int64_t v) {
  BeforeValue();
  AppendInteger(buf_, v);
}

void Encoder::WriteNumberText(std::string_view text) {
  BeforeValue();
  buf_.append(text);
}

void Encoder::WriteBool(bool b) {
  BeforeValue();
  if (b) {
    buf_.append("true", 4);
  } else {
    buf_.append("false", 5);
  }
}

void Encoder::WriteNull() {
  BeforeValue();
  buf_.append("null", 4);
}

void Encoder::BeginObject() {
  BeforeValue();
  buf_.push_back('{');
  stack_.push_back({true, true});
}

void Encoder::Key(std::string_view key) {
  Frame& f = stack_.back();
  if (!f.empty) buf_.push_back(',');
  f.empty = false;
  if (indent_) Newline();
  AppendQuoted(buf_, key, terminal_ ? Escaping::Terminal : Escaping::Plain);
  if (indent_) {
    buf_.append(": ", 2);
  } else {
    buf_.push_back(':');
  }
  after_key_ = true;
}

void Encoder::EndObject() {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (!f.empty && indent_) Newline();
  buf_.push_back('}');
  MaybeFlush();
}

void Encoder::BeginArray() {
  BeforeValue();
  buf_.push_back('[');
  stack_.push_back({false, true});
}

void Encoder::EndArray() {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (!f.empty && indent_) Newline();
  buf_.push_back(']');
  MaybeFlush();
}

bool Encoder::Finish() {
  if (sink_ && !buf_.empty()) {
    if (!sink_failed_ && !sink_(buf_)) sink_failed_ = true;
    buf_.clear();
  }
  return !sink_failed_;
}

std::string Encoder::Take() {
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

}  // namespace quoll::json
