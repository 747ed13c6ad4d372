// Text forms of flag values: integers, booleans, durations and CSV lists.
#include <array>
#include <cstdio>
#include <limits>

#include "cli/internal.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quoll::cli {
namespace {

// Turns flag text into integers, booleans and nanosecond counts, and writes durations and word
// lists back as text. Each parser returns either a value or an Error that quotes the whole input
// as it was given, sign and prefix included. Integers and durations are built as an unsigned
// 64-bit magnitude with the sign held apart, because the negative range reaches 2^63 while the
// positive one stops one short of it. The functions share no mutable state, so they can be called
// in any order.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  // A base prefix counts as a digit, so "0x_1" passes, while "_1", "1__2" and "1_" fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // Letters a to f count as digits only after 0x; elsewhere they become '!' and no underscore
    // may touch them.
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error NumError(std::string_view s, const char* what) {
  return Error("parsing " + util::Quote(s) + ": " + what);
}

// Quoting as the duration parser's messages do it: every byte outside printable
// ASCII is written as \xNN.
std::string DurationQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: with a signed char, a byte past 0x7F would give a negative index
  // into kHex.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + DurationQuote(orig));
}

// Zero means the unit is unknown, which the caller must test before dividing by the result.
// Microseconds have three spellings, since the micro sign (U+00B5) and the Greek mu (U+03BC) are
// different byte sequences.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000ULL * 1000;
  if (u == "s") return 1000ULL * 1000 * 1000;
  if (u == "m") return 60ULL * 1000 * 1000 * 1000;
  if (u == "h") return 3600ULL * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

namespace detail {

Result<int64_t> ParseInt(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return Fail(NumError(s0, "invalid syntax"));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(NumError(s0, "invalid syntax"));
  unsigned base = 10;
  // A leading zero alone selects octal, so "010" is 8 and "08" fails. A prefix needs at least one
  // character after it: "0x" falls through to octal and fails on the 'x', while "0" leaves no
  // digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      // Underscores are skipped here and their placement is judged after the loop, so an
      // out-of-range value is reported before a misplaced underscore.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(NumError(s0, "invalid syntax"));
    }
    if (d >= base) return Fail(NumError(s0, "invalid syntax"));
    // Too large: reported at once, whatever follows.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      return Fail(NumError(s0, "value out of range"));
    }
    n = n * base + d;
  }
  // Takes s0 rather than s, because the check has to see the prefix to allow an underscore right
  // after it.
  if (underscores && !UnderscoresOK(s0)) return Fail(NumError(s0, "invalid syntax"));
  constexpr uint64_t kCut = uint64_t{1} << 63;
  if ((!neg && n >= kCut) || (neg && n > kCut)) {
    return Fail(NumError(s0, "value out of range"));
  }
  // A magnitude of 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  if (neg) return n == kCut ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// Only these exact spellings match; mixed case such as "tRUE" is an error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(NumError(s, "invalid syntax"));
}

std::string QuoteChar(unsigned char c) {
  char buf[16];
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // A byte past ASCII is shown as the Latin-1 character of that value.
  if (c <= 0xA0 || c == 0xAD) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  std::string out = "'";
  util::AppendRune(out, c);
  return out + "'";
}

// Words are joined by single spaces inside brackets, and an empty list gives "[]". A word keeps
// its backquotes only if it can stand there unescaped; a backquote, a control character other than
// tab, or a negative rune sends the whole word to util::Quote.
std::string BackquoteList(const Args& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (i > 0) out += ' ';
    bool plain = true;
    for (size_t k = 0; k < w.size() && plain;) {
      size_t len;
      int32_t r = util::DecodeRune(w, k, len);
      if (r < 0 || r == 0xFEFF || r == '`' || r == 0x7F || (r < ' ' && r != '\t')) plain = false;
      k += len;
    }
    out += plain ? "`" + w + "`" : util::Quote(w);
  }
  return out + "]";
}

}  // namespace detail

// Adds up number and unit pairs after one optional sign. "1.5h" gives v = 1, f = 5 and scale = 10,
// so 3.6e12 + 5 * (3.6e12 / 10) = 5.4e12 ns, the same as "1h30m".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying: v * 10 + 9 then stays within 2^63 + 9, which still fits in 64
      // bits for the exact test below.
      if (v > kMax / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return Fail(InvalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 63 bits hold only lose precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // Surplus digits are still consumed, so that the unit is read from the right place.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Fail(Error("time: missing unit in duration " + DurationQuote(orig)));
    // The unit runs up to the next digit or point, so a space becomes part of it and "1h 30m"
    // fails on the unit "h ".
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + DurationQuote(unit_text) + " in duration " +
                        DurationQuote(orig)));
    }
    if (v > kMax / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kMax) return Fail(InvalidDuration(orig));
  }
  if (neg) {
    // -(2^63) is representable; anything else below is not reached.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  // A total of exactly 2^63 gets through the loop because it is valid with a minus sign; without
  // one it is too large.
  if (total > kMax - 1) return Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating after the cast to unsigned keeps the smallest int64_t well defined, giving 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Built right to left, as the largest value needs at most 32 bytes.
  std::array<char, 40> buf{};
  size_t w = buf.size();
  // w is the index of the first character written, so everything is put in reverse: unit before
  // number, sign last.
  auto put = [&](char c) { buf[--w] = c; };
  auto put_int = [&](uint64_t v) {
    if (v == 0) {
      put('0');
      return;
    }
    while (v > 0) {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  // Writes the fraction v / 10^prec without trailing zeros and returns the whole part.
  auto put_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  };
  constexpr uint64_t kSecond = 1000ULL * 1000 * 1000;
  put('s');
  // Below one second a single smaller unit is used, and its prefix goes in front of the 's'
  // already written. 1500000 ns has prec 6, giving "1.5ms".
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) {
      put('0');
      return std::string(buf.data() + w, buf.size() - w);
    } else if (u < 1000) {
      put('n');
    } else if (u < 1000ULL * 1000) {
      prec = 3;
      put('\xB5');  // micro sign, U+00B5
      put('\xC2');
    } else {
      prec = 6;
      put('m');
    }
    u = put_frac(u, prec);
    put_int(u);
  } else {
    // 90 s leaves 90 after the fraction, writes 30, then carries 1 into minutes: "1m30s". Once a
    // larger unit appears the smaller ones stay even at zero, so an hour is "1h0m0s".
    u = put_frac(u, 9);
    put_int(u % 60);
    u /= 60;
    if (u > 0) {
      put('m');
      put_int(u % 60);
      u /= 60;
      if (u > 0) {
        put('h');
        put_int(u);
      }
    }
  }
  if (neg) put('-');
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace quoll::cli
