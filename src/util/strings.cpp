/*
 * Text helpers for trimming, lower-casing, quoting, strict number parsing, prefix tests and
 * splitting. Those that work by character walk the bytes with DecodeRune and take a negative
 * result as bytes that are not valid UTF-8. Such bytes are not lost: TrimSpace stops at them,
 * ToLowerUnicode copies them and Quote writes them in hex. The functions share no state.
 */
#include "util/strings.hpp"

#include <cstdio>
#include <limits>

#include "util/utf8.hpp"

namespace quoll::util {
namespace {

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Characters that a quoted text shows escaped although they are valid UTF-8:
// controls, separators other than the ASCII space, format characters and
// non-characters.
bool IsNonPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return true;
  if (r == 0xAD) return true;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as for
  // 0xFFFF.
  if ((r & 0xFFFE) == 0xFFFE) return true;
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;  // private use
  return false;
}

}  // namespace

// The result is a view into s, valid no longer than the bytes behind it.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    int32_t r = DecodeRune(s, start, len);
    if (r < 0 || !IsUnicodeSpace(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    size_t len;
    int32_t r = DecodeRune(s, k, len);
    // The decoded character must finish exactly at end, or stray continuation bytes would be
    // trimmed along with it. U+3000 (E3 80 80) steps back to its first byte, decodes with len 3
    // and is removed.
    if (r < 0 || k + len != end || !IsUnicodeSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
int32_t LowerRune(int32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    // This case and the next must come before the parity rule, which would turn 0x130 into 0x131
    // and 0x178 into 0x179.
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    // Capitals are odd in these two runs and even in the rest of the block: 0x141 becomes 0x142,
    // 0x100 becomes 0x101.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
    if (r == 0x138 || r == 0x149 || r == 0x17F) return r;
    return (r & 1) ? r : r + 1;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;  // Greek
  if (r >= 0x410 && r <= 0x42F) return r + 32;                 // Cyrillic
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;  // full-width Latin
  return r;
}
}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, LowerRune(r));
    }
    i += len;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (!IsNonPrintable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::optional<int64_t> ParseStrictInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d > limit without overflowing. For a positive number with v =
    // 922337203685477580, the digit 7 passes and 8 is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 2^63 does not fit int64_t, so the minimum is returned directly rather than by negation.
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a text shorter than prefix compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// Empty pieces are kept: "a,,b" split at the comma gives three, and an empty s gives one empty
// string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace quoll::util
