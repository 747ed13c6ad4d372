// Byte-run scanning shared by the decoder and the encoder: both spend most of their
// time skipping plain ASCII inside strings, so that skip is done 16 bytes at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "util/strings.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quoll::json::detail {

// Table of the bytes a scanner must stop at (true = stop).
struct StopTable {
  bool stop[256];
};

// Decoder stops: '"', '\\', control bytes and every byte >= 0x80.
constexpr StopTable kDecodeStops = [] {
  StopTable t{};
  for (int c = 0; c < 256; ++c) t.stop[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return t;
}();

// Encoder stops: the decoder's, plus the characters written as \u escapes.
constexpr StopTable kEncodeStops = [] {
  StopTable t = kDecodeStops;
  t.stop[static_cast<unsigned char>('<')] = true;
  t.stop[static_cast<unsigned char>('>')] = true;
  t.stop[static_cast<unsigned char>('&')] = true;
  return t;
}();

// Returns the first position in [p, end) holding a stop byte, or end.
template <bool kEncode>
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed compare: below 0x20 catches controls and (as negatives) bytes >= 0x80.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmplt_epi8(v, space));
    if constexpr (kEncode) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (bits != 0) return p + std::countr_zero(bits);
    p += 16;
  }
#endif
  const StopTable& t = kEncode ? kEncodeStops : kDecodeStops;
  while (p < end && !t.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Length of the valid UTF-8 sequence at p (2-4), or 0 when the byte there starts
// none (overlong forms, surrogates and values past U+10FFFF included). p < end.
inline size_t Utf8SequenceLength(const char* p, const char* end) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const unsigned char c = u[0];
  const size_t n = static_cast<size_t>(end - p);
  auto cont = [u](size_t k) { return (u[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && u[1] < 0xA0) || (c == 0xED && u[1] >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && u[1] < 0x90) || (c == 0xF4 && u[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// The code point of the valid UTF-8 sequence of `len` bytes at p.
inline uint32_t Utf8CodePoint(const char* p, size_t len) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (len == 1) return u[0];
  uint32_t cp = u[0] & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (u[i] & 0x3F);
  return cp;
}

// What a JSON text bound for a terminal writes as \uXXXX though JSON allows it
// raw: DEL and the terminal marks of util::IsTerminalMark. The same JSON value.
inline bool EscapedForTerminal(uint32_t cp) {
  return cp == 0x7F || util::IsTerminalMark(static_cast<int32_t>(cp));
}
inline char* PutEscapeU4(char* d, uint32_t cp) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  const char e[6] = {'\\',
                     'u',
                     kHexDigits[(cp >> 12) & 0xF],
                     kHexDigits[(cp >> 8) & 0xF],
                     kHexDigits[(cp >> 4) & 0xF],
                     kHexDigits[cp & 0xF]};
  std::memcpy(d, e, 6);
  return d + 6;
}
// A plain run [p, end) as SkipPlain<true> found it ends early at a DEL for a terminal.
inline const char* PlainEnd(const char* p, const char* end, bool terminal) {
  if (!terminal) return end;
  const void* del = std::memchr(p, 0x7F, static_cast<size_t>(end - p));
  return del != nullptr ? static_cast<const char*>(del) : end;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `cp` came from a \uXXXX escape and q points just past it. Only a high
// surrogate directly followed by an escaped low one makes a pair (q then moves
// past the second escape); any other surrogate is lone and reads as U+FFFD.
inline int32_t JoinSurrogates(int32_t cp, const char*& q, const char* end) {
  if (cp < 0xD800 || cp > 0xDFFF) return cp;
  int32_t low = -1;
  if (cp <= 0xDBFF && end - q >= 6 && q[0] == '\\' && q[1] == 'u') {
    low = 0;
    for (int i = 2; i < 6 && low >= 0; ++i) {
      const int h = HexValue(q[i]);
      low = h < 0 ? -1 : low * 16 + h;
    }
  }
  if (low < 0xDC00 || low > 0xDFFF) return 0xFFFD;
  q += 6;
  return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
}

// A well-formed number literal that from_chars refused: true when it overflows
// (an error), false when it underflows (read as a signed zero).
bool LiteralOverflows(const char* begin, const char* end);
// Whether a well-formed number literal has a magnitude of 2^53 or more.
bool LiteralAtLeast2To53(const char* begin, const char* end);
// Whether the shortest text of a well-formed literal's double has the literal's
// value (1.5e300 yes, 1790000000000000002.0 no).
bool LiteralKeptByDouble(const char* begin, const char* end);
// The same, `d` being the literal's double as from_chars reads it.
bool LiteralKeptByDouble(const char* begin, const char* end, double d);
// Whether a well-formed literal with a fraction or an exponent, of `digits`
// mantissa digits (a lone leading 0 aside) read as `d`, stands for another number
// than `d`'s shortest text: its text is then its own form. A double keeps every
// literal of 15 digits or fewer, so most literals are never judged.
inline bool FractionIsWide(const char* begin, const char* end, ptrdiff_t digits, double d) {
  return digits > 15 && !LiteralKeptByDouble(begin, end, d);
}
// A well-formed literal's value, sign aside, as its significant digits (no zero
// at either end; empty for zero) and the power of ten of the last.
std::pair<std::string, int64_t> Significant(std::string_view t);

}  // namespace quoll::json::detail
