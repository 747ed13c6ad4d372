// The decoder's readers of strings, numbers and literals.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "json/parser.hpp"
#include "json/scan.hpp"
#include "util/utf8.hpp"

namespace quoll::json::detail {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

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
      util::AppendRune(out, JoinSurrogates(cp, q, end_));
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
  // Mantissa digits, a lone leading 0 aside (FractionIsWide).
  ptrdiff_t digits = p_ - start - (negative ? 1 : 0) - (mag == 0 ? 1 : 0);
  bool integer = true;
  if (p_ < end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_) return Eof();
    if (!IsDigit(*p_)) return Invalid(*p_, "after decimal point in numeric literal");
    const char* const fraction = p_;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
    digits += p_ - fraction;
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
    // Underflow reads as a signed zero, which a literal of more digits than a
    // double keeps is not printed as; overflow fails the decode at the end.
    d = negative ? -0.0 : 0.0;
    if (digits > 15) {
      Place(out, Value::FromDigits(std::string(start, p_), d));
      return true;
    }
  } else if (integer || FractionIsWide(start, p_, digits, d)) {
    // Beyond 64 bits, or more digits than the double keeps: the literal is the
    // number's own text, which its double's short form (1e+30 for
    // 1000000000000000000000000000000, 1 for 1.00000000000000000001) is not.
    Place(out, Value::FromDigits(std::string(start, p_), d));
    return true;
  }
  Place(out, d);
  return true;
}

namespace {

// The power of ten of a well-formed literal's leading digit: 10^n <= |value| <
// 10^(n+1); very negative for zero.
int64_t LeadingPower(const char* begin, const char* end) {
  const char* q = begin;
  if (*q == '-') ++q;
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
  if (q == end || *q == 'e' || *q == 'E') {  // only zeros: 0, 0.000
    if (*begin == '0' || (*begin == '-' && begin[1] == '0')) return -1000000000;
  }
  return lead + exp;
}

}  // namespace

bool LiteralOverflows(const char* begin, const char* end) { return LeadingPower(begin, end) > 0; }

std::pair<std::string, int64_t> Significant(std::string_view t) {
  std::string digits;
  int64_t exp10 = 0;
  size_t p = t.empty() || t[0] != '-' ? 0 : 1;
  for (; p < t.size() && IsDigit(t[p]); ++p) digits += t[p];
  if (p < t.size() && t[p] == '.') {
    for (++p; p < t.size() && IsDigit(t[p]); ++p, --exp10) digits += t[p];
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    const bool negative = p < t.size() && t[p] == '-';
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    int64_t e = 0;
    for (; p < t.size() && IsDigit(t[p]); ++p) {
      e = std::min<int64_t>(e * 10 + (t[p] - '0'), 1000000000);
    }
    exp10 += negative ? -e : e;
  }
  const size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return {"", 0};
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  return {digits, exp10};
}

bool LiteralAtLeast2To53(const char* begin, const char* end) {
  const int64_t power = LeadingPower(begin, end);
  if (power != 15) return power > 15;  // 2^53 is 9.007...e15
  double d = 0;
  std::from_chars(begin, end, d);
  return std::fabs(d) >= 9007199254740992.0;
}

namespace {

// A literal's value, sign aside, as 0.D × 10^point: D its significant digits
// without zeros at either end (n of them; none for zero). False when D would
// be longer than kMax, more than any double's shortest text holds. Called for
// every long number a document holds, so it allocates nothing.
struct ShortDecimal {
  static constexpr int kMax = 40;
  char d[kMax];
  int n = 0;
  int64_t point = 0;
};

bool ShortDecimalOf(const char* p, const char* end, ShortDecimal& s) {
  if (p < end && *p == '-') ++p;
  int64_t at = 0;  // mantissa digits read
  int64_t first = -1;
  int64_t intLen = -1;
  int stored = 0;
  s.n = 0;
  for (; p < end && *p != 'e' && *p != 'E'; ++p) {
    const char c = *p;
    if (c == '.') {
      intLen = at;
      continue;
    }
    ++at;
    if (first < 0) {
      if (c == '0') continue;
      first = at - 1;
    }
    if (stored == ShortDecimal::kMax) {
      if (c != '0') return false;
      continue;
    }
    s.d[stored++] = c;
    if (c != '0') s.n = stored;
  }
  if (intLen < 0) intLen = at;
  int64_t exp = 0;
  if (p < end) {
    ++p;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    for (; p < end; ++p) exp = std::min<int64_t>(exp * 10 + (*p - '0'), 1000000000);
    if (negative) exp = -exp;
  }
  s.point = first < 0 ? 0 : intLen - first + exp;
  return true;
}

}  // namespace

bool LiteralKeptByDouble(const char* begin, const char* end, double d) {
  char buf[64];
  char* const stop = std::to_chars(buf, buf + sizeof buf, d).ptr;  // shortest digits
  // Most long literals are that very text.
  if (stop - buf == end - begin && std::memcmp(buf, begin, static_cast<size_t>(end - begin)) == 0) {
    return true;
  }
  ShortDecimal lit;
  ShortDecimal shortest;
  return ShortDecimalOf(begin, end, lit) && ShortDecimalOf(buf, stop, shortest) &&
         lit.n == shortest.n && lit.point == shortest.point &&
         std::memcmp(lit.d, shortest.d, static_cast<size_t>(lit.n)) == 0;
}

bool LiteralKeptByDouble(const char* begin, const char* end) {
  double d = 0;
  if (std::from_chars(begin, end, d).ec != std::errc()) return false;
  return LiteralKeptByDouble(begin, end, d);
}

// from_chars refused a well-formed literal: it either overflows (an error) or
// underflows (a signed zero, not an error).
void Parser::NoteRangeError(const char* begin, const char* end) {
  if (LiteralOverflows(begin, end) && range_error_.empty()) {
    range_error_ = "number " + std::string(begin, end) + " out of range";
  }
}

}  // namespace quoll::json::detail
