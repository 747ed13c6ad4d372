// Single-pass, non-recursive JSON decoder. Values are collected on two scratch
// stacks (array elements, object members) and moved into exactly-sized containers
// when their closing bracket arrives, so a decoded tree carries no spare capacity.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "json/codec.hpp"
#include "json/scan.hpp"
#include "util/utf8.hpp"

namespace quoll::json {

namespace {

constexpr size_t kMaxDepth = 10000;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The offending byte as it appears in error texts: 'x', '\n', '\x01', '\u0080', 'é'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '"':
      return "'\"'";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
    // The byte read as a Latin-1 code point; these ones are not printable.
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    util::AppendRune(out, c);
  }
  out += '\'';
  return out;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Slots are fresh nulls: building the value in place skips the temporary and the
// variant assignment of `slot = Value(...)`.
template <class T>
inline void Place(Value& slot, T&& x) {
  std::destroy_at(&slot);
  std::construct_at(&slot, std::forward<T>(x));
}

class Parser {
 public:
  Parser(std::string_view text, const DecodeOptions* options)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {
    if (options_ != nullptr && options_->on_progress) {
      next_progress_ =
          begin_ + std::min(text.size(), std::max<size_t>(options_->progress_every, 1));
    }
  }

  Result<Value> Run();

 private:
  struct Frame {
    bool object;
    size_t start;  // first slot of this container on its scratch stack
  };
  struct SortKey {
    uint64_t prefix;
    uint32_t index;
  };

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Eof() {
    error_ = "unexpected end of JSON input";
    return false;
  }
  std::unexpected<Error> FailEof() {
    Eof();
    return Fail(std::move(error_));
  }
  bool Invalid(char c, std::string_view context) {
    error_ = "invalid character ";
    error_ += QuoteChar(static_cast<unsigned char>(c));
    error_ += ' ';
    error_ += context;
    return false;
  }

  bool ParseScalar(Value& out);
  bool ParseString(std::string& out);
  bool ParseEscape(const char*& q, std::string& out);
  bool ParseHex4(const char* q, int32_t& cp);
  bool ParseNumber(Value& out);
  bool ParseLiteral(std::string_view word);
  bool ParseKey();
  Value CloseArray(size_t start);
  Value CloseObject(size_t start);
  void NoteRangeError(const char* begin, const char* end);

  void ReportProgress() {
    options_->on_progress(static_cast<size_t>(p_ - begin_));
    const size_t step = std::max<size_t>(options_->progress_every, 1);
    next_progress_ = static_cast<size_t>(end_ - p_) > step ? p_ + step : end_;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const DecodeOptions* options_;
  const char* next_progress_ = nullptr;  // null: nobody listens
  std::string error_;
  std::string range_error_;  // reported only when the text is otherwise valid
  std::vector<Frame> stack_;
  std::vector<Value> elements_;
  std::vector<Object::Member> members_;
  std::vector<SortKey> keys_;  // reused by CloseObject
};

Result<Value> Parser::Run() {
  // Each value is parsed straight into its slot: the root, the newest member of
  // the innermost object, or a new element of the innermost array.
  Value root;
  Value* slot = &root;
  for (;;) {
    // A value starts here: a scalar completes at once, a container opens a frame.
    SkipSpace();
    if (p_ == end_) return FailEof();
    if (next_progress_ != nullptr && p_ >= next_progress_) ReportProgress();
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (stack_.size() >= kMaxDepth) return Fail("exceeded max depth");
      ++p_;
      SkipSpace();
      if (p_ == end_) return FailEof();
      if (c == '{') {
        if (*p_ == '}') {
          ++p_;
          Place(*slot, Object());
        } else {
          stack_.push_back({true, members_.size()});
          if (!ParseKey()) return Fail(std::move(error_));
          slot = &members_.back().second;
          continue;
        }
      } else if (*p_ == ']') {
        ++p_;
        Place(*slot, Array());
      } else {
        stack_.push_back({false, elements_.size()});
        slot = &elements_.emplace_back();
        continue;
      }
    } else if (!ParseScalar(*slot)) {
      return Fail(std::move(error_));
    }

    // The value is complete: read what follows it, closing containers as they end.
    for (;;) {
      if (stack_.empty()) {
        SkipSpace();
        if (p_ != end_) {
          Invalid(*p_, "after top-level value");
          return Fail(std::move(error_));
        }
        if (!range_error_.empty()) return Fail(std::move(range_error_));
        return root;
      }
      const Frame f = stack_.back();
      SkipSpace();
      if (p_ == end_) return FailEof();
      const char sep = *p_++;
      if (sep == ',') {
        if (f.object) {
          if (!ParseKey()) return Fail(std::move(error_));
          slot = &members_.back().second;
        } else {
          slot = &elements_.emplace_back();
        }
        break;
      }
      Value done;
      if (f.object && sep == '}') {
        done = CloseObject(f.start);
      } else if (!f.object && sep == ']') {
        done = CloseArray(f.start);
      } else {
        Invalid(sep, f.object ? "after object key:value pair" : "after array element");
        return Fail(std::move(error_));
      }
      stack_.pop_back();
      // The container's own slot is again the newest entry of its parent.
      Value& dst = stack_.empty()         ? root
                   : stack_.back().object ? members_.back().second
                                          : elements_.back();
      Place(dst, std::move(done));
    }
  }
}

Value Parser::CloseArray(size_t start) {
  Array a;
  if (start == 0) {
    // The outermost open array owns the whole scratch stack: take its buffer.
    a = std::move(elements_);
    elements_ = {};
    return Value(std::move(a));
  }
  a.reserve(elements_.size() - start);
  for (size_t i = start; i < elements_.size(); ++i) a.push_back(std::move(elements_[i]));
  elements_.resize(start);
  return Value(std::move(a));
}

namespace {

// The first 8 key bytes as a big-endian number: most keys differ there, so
// comparing these orders them without touching the strings.
inline uint64_t KeyPrefix(const std::string& k) {
  uint64_t v = 0;
  std::memcpy(&v, k.data(), std::min<size_t>(k.size(), 8));
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace

// Members are ordered through an index array (moving a 72-byte member per step
// of a sort costs more than the comparisons), then moved once into the object,
// keeping the last of duplicate keys.
Value Parser::CloseObject(size_t start) {
  const size_t n = members_.size() - start;
  Object::Member* m = members_.data() + start;
  keys_.resize(n);
  for (size_t i = 0; i < n; ++i) keys_[i] = {KeyPrefix(m[i].first), static_cast<uint32_t>(i)};
  auto less = [m](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return std::string_view(m[a.index].first) < std::string_view(m[b.index].first);
  };
  if (n <= 32) {
    for (size_t i = 1; i < n; ++i) {
      const SortKey k = keys_[i];
      size_t j = i;
      while (j > 0 && less(k, keys_[j - 1])) {
        keys_[j] = keys_[j - 1];
        --j;
      }
      keys_[j] = k;
    }
  } else {
    std::stable_sort(keys_.begin(), keys_.end(), less);
  }
  auto same_as_next = [&](size_t i) {
    return i + 1 < n && keys_[i].prefix == keys_[i + 1].prefix &&
           m[keys_[i].index].first == m[keys_[i + 1].index].first;
  };
  size_t unique = 0;
  for (size_t i = 0; i < n; ++i) unique += same_as_next(i) ? 0 : 1;
  std::vector<Object::Member> sorted;
  sorted.reserve(unique);
  for (size_t i = 0; i < n; ++i) {
    if (!same_as_next(i)) sorted.push_back(std::move(m[keys_[i].index]));
  }
  members_.resize(start);
  Object o;
  o.AdoptSorted(std::move(sorted));
  return Value(std::move(o));
}

bool Parser::ParseKey() {
  SkipSpace();
  if (p_ == end_) return Eof();
  if (*p_ != '"') return Invalid(*p_, "looking for beginning of object key string");
  ++p_;
  members_.emplace_back();
  if (!ParseString(members_.back().first)) return false;
  SkipSpace();
  if (p_ == end_) return Eof();
  if (*p_ != ':') return Invalid(*p_, "after object key");
  ++p_;
  return true;
}

bool Parser::ParseScalar(Value& out) {
  switch (*p_) {
    case '"': {
      ++p_;
      std::string s;
      if (!ParseString(s)) return false;
      Place(out, std::move(s));
      return true;
    }
    case 't':
      if (!ParseLiteral("true")) return false;
      Place(out, true);
      return true;
    case 'f':
      if (!ParseLiteral("false")) return false;
      Place(out, false);
      return true;
    case 'n':
      return ParseLiteral("null");  // the slot already holds null
    default:
      if (*p_ == '-' || IsDigit(*p_)) return ParseNumber(out);
      return Invalid(*p_, "looking for beginning of value");
  }
}

bool Parser::ParseLiteral(std::string_view word) {
  ++p_;
  for (size_t i = 1; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return Eof();
    if (*p_ != word[i]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting ";
      context += QuoteChar(static_cast<unsigned char>(word[i]));
      context += ')';
      return Invalid(*p_, context);
    }
  }
  return true;
}

// p_ is just past the opening quote. Strings without escapes or invalid bytes are
// copied in one piece; otherwise the result is reserved once from a scan for the
// closing quote.
bool Parser::ParseString(std::string& out) {
  const char* const start = p_;
  const char* run = p_;  // bytes from run to q are copied verbatim
  const char* q = p_;
  bool building = false;
  for (;;) {
    q = detail::SkipPlain<false>(q, end_);
    if (q == end_) return Eof();
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      // The caller passes an empty string.
      const char* from = building ? run : start;
      out.append(from, static_cast<size_t>(q - from));
      p_ = q + 1;
      return true;
    }
    if (c >= 0x80) {
      size_t len = detail::Utf8SequenceLength(q, end_);
      if (len != 0) {
        q += len;
        continue;
      }
    } else if (c != '\\') {
      p_ = q;
      return Invalid(static_cast<char>(c), "in string literal");
    }
    if (!building) {
      building = true;
      // The raw length up to the closing quote bounds the decoded length (bar
      // replacement characters, which are rare).
      const char* close = q;
      for (;;) {
        close =
            static_cast<const char*>(std::memchr(close, '"', static_cast<size_t>(end_ - close)));
        if (close == nullptr) {
          close = end_;
          break;
        }
        const char* b = close;
        while (b > q && b[-1] == '\\') --b;
        if ((close - b) % 2 == 0) break;
        ++close;
      }
      out.clear();
      out.reserve(static_cast<size_t>(close - start));
    }
    out.append(run, q);
    if (c == '\\') {
      if (!ParseEscape(q, out)) return false;
    } else {
      out.append(kReplacement, 3);
      ++q;
    }
    run = q;
  }
}

bool Parser::ParseHex4(const char* q, int32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (q + i >= end_) return Eof();
    int h = HexValue(q[i]);
    if (h < 0) {
      p_ = q + i;
      return Invalid(q[i], "in \\u hexadecimal character escape");
    }
    cp = cp * 16 + h;
  }
  return true;
}

// q points at a backslash; on success it is moved past the escape.
bool Parser::ParseEscape(const char*& q, std::string& out) {
  if (q + 1 >= end_) return Eof();
  const char e = q[1];
  char plain;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      int32_t cp;
      if (!ParseHex4(q + 2, cp)) return false;
      q += 6;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        // Only a high surrogate directly followed by an escaped low one makes a
        // pair; anything else is a lone surrogate.
        int32_t low = -1;
        if (cp <= 0xDBFF && end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') {
          low = 0;
          for (int i = 2; i < 6 && low >= 0; ++i) {
            const int h = HexValue(q[i]);
            low = h < 0 ? -1 : low * 16 + h;
          }
        }
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          q += 6;
        } else {
          cp = 0xFFFD;
        }
      }
      util::AppendRune(out, cp);
      return true;
    }
    default:
      p_ = q + 1;
      return Invalid(e, "in string escape code");
  }
  out.push_back(plain);
  q += 2;
  return true;
}

bool Parser::ParseNumber(Value& out) {
  const char* const start = p_;
  const bool negative = *p_ == '-';
  if (negative) {
    ++p_;
    if (p_ == end_) return Eof();
    if (!IsDigit(*p_)) return Invalid(*p_, "in numeric literal");
  }
  uint64_t mag = 0;
  bool fits = true;  // the integer part fits in uint64
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && IsDigit(*p_)) {
      const uint64_t d = static_cast<uint64_t>(*p_ - '0');
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) fits = false;
      mag = mag * 10 + d;
      ++p_;
    }
  }
  bool integer = true;
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_) return Eof();
    if (!IsDigit(*p_)) return Invalid(*p_, "after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return Eof();
    if (!IsDigit(*p_)) return Invalid(*p_, "in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }

  if (integer && fits) {
    constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative) {
      Place(out, static_cast<unsigned long long>(mag));
      return true;
    }
    if (mag == 0) {
      Place(out, -0.0);  // "-0" keeps its sign, as a double does
      return true;
    }
    if (mag <= kInt64Max + 1) {
      Place(out, static_cast<long long>(0 - mag));
      return true;
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    NoteRangeError(start, p_);
    // Underflow reads as a signed zero; overflow fails the decode at the end.
    d = negative ? -0.0 : 0.0;
  }
  Place(out, d);
  return true;
}

// from_chars refused a well-formed literal: it either overflows (an error) or
// underflows (a signed zero, not an error).
void Parser::NoteRangeError(const char* begin, const char* end) {
  const char* q = begin;
  if (*q == '-') ++q;
  // Decimal exponent of the first significant digit.
  int64_t lead = 0;
  if (*q != '0') {
    const char* digits = q;
    while (q < end && IsDigit(*q)) ++q;
    lead = (q - digits) - 1;
  } else {
    ++q;
    if (q < end && *q == '.') ++q;
    int64_t zeros = 0;
    while (q < end && *q == '0') ++q, ++zeros;
    lead = -(zeros + 1);
  }
  const char* e = begin;
  while (e < end && *e != 'e' && *e != 'E') ++e;
  int64_t exp = 0;
  if (e < end) {
    ++e;
    const bool neg = *e == '-';
    if (*e == '+' || *e == '-') ++e;
    for (; e < end; ++e) exp = std::min<int64_t>(exp * 10 + (*e - '0'), 1000000000);
    if (neg) exp = -exp;
  }
  if (lead + exp > 0 && range_error_.empty()) {
    range_error_ = "number " + std::string(begin, end) + " out of range";
  }
}

}  // namespace

Result<Value> Decode(std::string_view text) { return Parser(text, nullptr).Run(); }

Result<Value> Decode(std::string_view text, const DecodeOptions& options) {
  return Parser(text, &options).Run();
}

}  // namespace quoll::json
