#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "json/codec.hpp"
#include "json/scan.hpp"

namespace quoll::json {

namespace {

// The encoder hands its buffer to the sink once it holds this much.
constexpr size_t kFlushAt = size_t{1} << 20;
constexpr char kHex[] = "0123456789abcdef";

// Escapes s from offset `from`, consuming about max_in input bytes at most (a
// multi-byte character is never split), and returns the offset reached.
size_t EscapeSome(std::string& out, std::string_view s, size_t from, size_t max_in) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* const wend = s.size() - from > max_in ? begin + from + max_in : end;
  const char* run = begin + from;  // pending bytes that need no escaping
  const char* q = run;
  while (q < wend) {
    q = detail::SkipPlain<true>(q, wend);
    if (q == wend) break;
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x80) {
      const auto* u = reinterpret_cast<const unsigned char*>(q);
      const size_t len = detail::Utf8SequenceLength(q, end);
      if (len == 3 && c == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
        // U+2028 and U+2029 end lines in some script parsers.
        out.append(run, q);
        out.append(u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        q += 3;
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

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  EscapeSome(out, s, 0, std::numeric_limits<size_t>::max());
  out.push_back('"');
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits come from the scientific form; the fixed form
  // of to_chars would print every exact digit of large values (1e20 and up).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  const char* e = std::find(p, static_cast<const char*>(r.ptr), 'e');
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exp);

  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(p, e);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    AppendInteger(out, exp < 0 ? -exp : exp);
    return;
  }
  char digits[24];
  size_t n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  if (exp < 0) {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (n <= static_cast<size_t>(exp) + 1) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
}

std::string Encode(const Value& v, bool indent) {
  Encoder e(indent);
  e.WriteValue(v);
  return e.Take();
}

Encoder::Encoder(bool indent, Sink sink) : indent_(indent), sink_(std::move(sink)) {}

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

void Encoder::Newline() {
  buf_.push_back('\n');
  buf_.append(2 * stack_.size(), ' ');
}

void Encoder::MaybeFlush() {
  if (!sink_ || buf_.size() < kFlushAt) return;
  if (!sink_failed_ && !sink_(buf_)) sink_failed_ = true;
  buf_.clear();
}

void Encoder::WriteQuoted(std::string_view s) {
  if (!sink_) {
    AppendQuoted(buf_, s);
    return;
  }
  // A long string goes out in slices so it never sits in the buffer whole.
  // An input byte becomes at most 6 output bytes, so sizing each slice by the
  // room left keeps every chunk within a few KiB of the flush size.
  buf_.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const size_t room = buf_.size() < kFlushAt ? kFlushAt - buf_.size() : 0;
    i = EscapeSome(buf_, s, i, std::max<size_t>(room / 6, 1024));
    MaybeFlush();
  }
  buf_.push_back('"');
}

void Encoder::WriteValue(const Value& v) {
  BeforeValue();
  WriteNested(v, stack_.size());
  MaybeFlush();
}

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
      AppendDouble(buf_, v.as_double());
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
        if (!first) buf_.push_back(',');
        first = false;
        if (indent_) {
          buf_.push_back('\n');
          buf_.append(2 * (depth + 1), ' ');
        }
        WriteNested(e, depth + 1);
        MaybeFlush();
      }
      if (indent_) {
        buf_.push_back('\n');
        buf_.append(2 * depth, ' ');
      }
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
        if (!first) buf_.push_back(',');
        first = false;
        if (indent_) {
          buf_.push_back('\n');
          buf_.append(2 * (depth + 1), ' ');
        }
        AppendQuoted(buf_, key);
        if (indent_) {
          buf_.append(": ", 2);
        } else {
          buf_.push_back(':');
        }
        WriteNested(value, depth + 1);
        MaybeFlush();
      }
      if (indent_) {
        buf_.push_back('\n');
        buf_.append(2 * depth, ' ');
      }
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
  AppendQuoted(buf_, key);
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
