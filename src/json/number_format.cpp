// Doubles in the output number form: the shortest digits that read back as the
// same value, plain for magnitudes in [1e-6, 1e21), exponent form otherwise.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/codec.hpp"

namespace quoll::json {

namespace {

// Values with few decimals (32.5, 0.0567, 403.021) skip the general shortest-digits
// search: the smallest k for which m = round(|d| * 10^k) reads back as |d| gives
// the shortest form. Keeping m below 2^49 makes the interval of decimals that read
// back as d narrower than 10^-k / 8, so m is the only candidate with k decimals and
// the text is exactly what the general search prints.
bool FormatFewDecimals(char*& o, double d) {
  static constexpr double kPow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                      1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  constexpr double kLimit = 562949953421312.0;  // 2^49
  const double a = std::fabs(d);
  if (!(a >= 1e-6) || a >= kLimit) return false;
  for (int k = 0; k < 18; ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= kLimit) return false;
    const double m = std::nearbyint(scaled);
    if (m / kPow10[k] != a) continue;
    char digits[24];
    const auto len = static_cast<int>(
        std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(m)).ptr - digits);
    if (std::signbit(d)) *o++ = '-';
    if (len > k) {
      o = std::copy(digits, digits + len - k, o);
      if (k > 0) {
        *o++ = '.';
        o = std::copy(digits + len - k, digits + len, o);
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      o = std::fill_n(o, k - len, '0');
      o = std::copy(digits, digits + len, o);
    }
    return true;
  }
  return false;
}

// Writes d in the output number form; at most 32 bytes.
size_t FormatDouble(char* out, double d) {
  char* o = out;
  if (!std::isfinite(d)) {
    std::memcpy(o, "null", 4);
    return 4;
  }
  if (FormatFewDecimals(o, d)) return static_cast<size_t>(o - out);
  // The shortest round-trip digits come from the scientific form; the fixed form
  // of to_chars would print every exact digit of large values (1e20 and up).
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') *o++ = *p++;
  const char* e = std::find(p, static_cast<const char*>(r.ptr), 'e');
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exp);

  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    o = std::copy(p, e, o);
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
    return static_cast<size_t>(o - out);
  }
  char digits[24];
  size_t n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  if (exp < 0) {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -exp - 1, '0');
    o = std::copy(digits, digits + n, o);
  } else if (n <= static_cast<size_t>(exp) + 1) {
    o = std::copy(digits, digits + n, o);
    o = std::fill_n(o, static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    o = std::copy(digits, digits + exp + 1, o);
    *o++ = '.';
    o = std::copy(digits + exp + 1, digits + n, o);
  }
  return static_cast<size_t>(o - out);
}

}  // namespace

void AppendDouble(std::string& out, double d) {
  char buf[32];
  out.append(buf, FormatDouble(buf, d));
}

}  // namespace quoll::json
