// Tree-free rendering (see raw.hpp). Both passes use explicit stacks: a document
// nested ten thousand levels deep must not exhaust the call stack.
#include "json/raw.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "json/codec.hpp"
#include "json/parser.hpp"
#include "json/scan.hpp"

namespace quoll::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr uint32_t kNoContainer = std::numeric_limits<uint32_t>::max();
// Plain runs of a long string are copied in windows of this size, so the output
// buffer is handed on before a huge string sits in it whole.
constexpr size_t kWindow = size_t{64} << 10;

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

using detail::HexValue;

inline int32_t Hex4(const char* q) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v * 16 + HexValue(q[i]);
  return v;
}

// Decodes the escape at q (a backslash, in validated text) into a code point and
// moves q past it, applying the decoder's surrogate rules; simple escapes give
// their character.
uint32_t DecodeEscape(const char*& q, const char* end) {
  const char e = q[1];
  switch (e) {
    case 'b':
      q += 2;
      return '\b';
    case 'f':
      q += 2;
      return '\f';
    case 'n':
      q += 2;
      return '\n';
    case 'r':
      q += 2;
      return '\r';
    case 't':
      q += 2;
      return '\t';
    case 'u':
      break;
    default:  // " \ /
      q += 2;
      return static_cast<unsigned char>(e);
  }
  const int32_t cp = Hex4(q + 2);
  q += 6;
  return static_cast<uint32_t>(detail::JoinSurrogates(cp, q, end));
}

size_t AppendUtf8(char* d, uint32_t cp) {
  if (cp < 0x80) {
    d[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    d[0] = static_cast<char>(0xC0 | (cp >> 6));
    d[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    d[0] = static_cast<char>(0xE0 | (cp >> 12));
    d[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  d[0] = static_cast<char>(0xF0 | (cp >> 18));
  d[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  d[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  d[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Position just past the closing quote of the string whose content starts at q.
inline const char* SkipString(const char* q, const char* end) {
  for (;;) {
    q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
    const char* b = q;
    while (b[-1] == '\\') --b;
    if ((q - b) % 2 == 0) return q + 1;
    ++q;
  }
}

// End of a number, true, false or null starting at q (validated text).
inline const char* SkipScalar(const char* q, const char* end) {
  if (*q == 't' || *q == 'n') return q + 4;
  if (*q == 'f') return q + 5;
  ++q;
  while (q < end &&
         (IsDigit(*q) || *q == '.' || *q == 'e' || *q == 'E' || *q == '+' || *q == '-')) {
    ++q;
  }
  return q;
}

// Reads a number literal at p; false when malformed or out of range. `exact` is set
// when the literal is an integer the decoder keeps as a 64-bit integer, whose
// digits are then its output form; `wide` (when given) when a double cannot be
// trusted with it (NumberLiteralIsWide).
// With `long_fraction` given, a literal that is no integer is not judged:
// long_fraction is set when it has more than 15 digits, which the caller may
// judge later (LiteralKeptByDouble), and `wide` is left false.
bool ScanNumber(const char*& p, const char* end, bool& exact, double* value, bool* wide = nullptr,
                bool* long_fraction = nullptr) {
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
    if (p == end || !IsDigit(*p)) return false;
  }
  uint64_t mag = 0;
  bool fits = true;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && IsDigit(*p)) {
      const uint64_t d = static_cast<uint64_t>(*p - '0');
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) fits = false;
      mag = mag * 10 + d;
      ++p;
    }
  }
  // Digits before the exponent, a lone leading 0 aside: a double keeps every
  // literal of 15 or fewer.
  ptrdiff_t digits = p - start - (negative ? 1 : 0) - (mag == 0 ? 1 : 0);
  bool integer = true;
  if (p < end && *p == '.') {
    integer = false;
    ++p;
    if (p == end || !IsDigit(*p)) return false;
    const char* const fraction = p;
    while (p < end && IsDigit(*p)) ++p;
    digits += p - fraction;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p < end && IsDigit(*p)) ++p;
  }
  constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (wide != nullptr && integer) *wide = !fits || mag >= (uint64_t{1} << 53);
  exact = integer && fits && (!negative || (mag != 0 && mag <= kInt64Max + 1));
  if (exact) return true;
  if (integer && fits && negative && mag == 0) {
    if (value != nullptr) *value = -0.0;
    return true;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p, d);
  if (!integer) {
    // A double keeps every literal of 15 digits or fewer.
    if (long_fraction != nullptr) {
      *long_fraction = digits > 15;
    } else if (wide != nullptr) {
      // One out of range (an underflow, as an overflow fails below) has
      // lost its digits whenever it has more than a double keeps.
      *wide = ec != std::errc() ? digits > 15 : detail::FractionIsWide(start, p, digits, d);
    }
  }
  if (ec == std::errc::result_out_of_range) {
    if (detail::LiteralOverflows(start, p)) return false;
    d = negative ? -0.0 : 0.0;
  }
  if (value != nullptr) *value = d;
  return true;
}

// First position in [p, end) holding '"', '\\' or a control byte. Unlike the
// decoder's scan it passes over non-ASCII bytes: validation needs no UTF-8 check,
// as invalid bytes are accepted.
inline const char* SkipToStringStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (bits != 0) return p + std::countr_zero(bits);
    p += 16;
  }
#endif
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return p;
}

// Validates a string whose content starts at p; p ends past the closing quote.
bool ScanString(const char*& p, const char* end) {
  const char* q = p;
  for (;;) {
    q = SkipToStringStop(q, end);
    if (q == end) return false;
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p = q + 1;
      return true;
    }
    if (c != '\\') return false;
    if (q + 1 >= end) return false;
    switch (q[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        q += 2;
        break;
      case 'u':
        if (end - q < 6) return false;
        for (int i = 2; i < 6; ++i) {
          if (HexValue(q[i]) < 0) return false;
        }
        q += 6;
        break;
      default:
        return false;
    }
  }
}

inline bool ScanLiteral(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return false;
  }
  p += word.size();
  return true;
}

// Whether a key's raw bytes differ from its decoded bytes (escapes, invalid UTF-8).
inline bool NeedsDecoding(std::string_view raw) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  for (;;) {
    p = detail::SkipPlain<false>(p, end);
    if (p == end) return false;
    if (*p == '\\') return true;
    const size_t len = detail::Utf8SequenceLength(p, end);
    if (len == 0) return true;
    p += len;
  }
}

// Decoded bytes of the string content starting at q; plain runs are handed over
// as views of the text. A sink that also takes a const char* is told where in the
// text the bytes of each piece end.
template <class Sink>
const char* DecodeString(const char* q, const char* end, Sink&& sink) {
  const char* run = q;  // bytes from run to q pass through unchanged
  auto emit = [&](std::string_view piece) {
    if constexpr (std::is_invocable_v<Sink&, std::string_view, const char*>) {
      sink(piece, q);
    } else {
      sink(piece);
    }
  };
  auto flush = [&] {
    if (q > run) emit(std::string_view(run, static_cast<size_t>(q - run)));
  };
  for (;;) {
    q = detail::SkipPlain<false>(q, std::min(end, q + kWindow));
    if (q == end) {
      flush();
      return q;
    }
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      flush();
      return q + 1;
    }
    if (c < 0x80 && c != '\\') {  // a window boundary
      flush();
      run = q;
      continue;
    }
    if (c >= 0x80) {
      if (const size_t len = detail::Utf8SequenceLength(q, end); len != 0) {
        q += len;
        continue;
      }
      flush();
      run = ++q;
      emit(std::string_view(kReplacement, 3));
      continue;
    }
    flush();
    char b[4];
    const uint32_t cp = DecodeEscape(q, end);
    emit(std::string_view(b, AppendUtf8(b, cp)));
    run = q;
  }
}

// Room for the next container. Past the first 64 KiB the list grows to the count
// the density so far predicts for the whole text, not by doubling: a large body is
// indexed on the large-body heap, which keeps every buffer a doubling leaves
// behind resident, so doubling would cost about as much again as the list itself.
void GrowContainers(std::vector<RawIndex::Container>& c, size_t done, size_t total) {
  if (c.size() < c.capacity()) return;
  size_t want = std::max<size_t>(c.size() * 2, 64);
  if (done >= (size_t{64} << 10)) {
    const double predicted = static_cast<double>(c.size()) * static_cast<double>(total) /
                             static_cast<double>(done) * 1.125;
    want = std::max(c.size() + c.size() / 4 + 64, static_cast<size_t>(predicted));
  }
  c.reserve(want);
}

// Validates the string, literal or number at p (not at end); p ends past it.
// `wide` is set for an integer a double cannot be trusted with, `long_fraction`
// for another number of more than 15 digits (ScanNumber).
inline bool ScanScalar(const char*& p, const char* end, bool& wide, bool& long_fraction) {
  switch (*p) {
    case '"':
      ++p;
      return ScanString(p, end);
    case 't':
      return ScanLiteral(p, end, "true");
    case 'f':
      return ScanLiteral(p, end, "false");
    case 'n':
      return ScanLiteral(p, end, "null");
    default: {
      if (*p != '-' && !IsDigit(*p)) return false;
      bool exact = false;
      return ScanNumber(p, end, exact, nullptr, &wide, &long_fraction);
    }
  }
}

}  // namespace

bool IndexRaw(std::string_view text, RawIndex& index) {
  index.containers.clear();
  index.wide_integers.clear();
  index.long_fractions.clear();
  if (text.size() > std::numeric_limits<uint32_t>::max()) return false;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  struct Open {
    uint32_t id;
    bool object;
  };
  std::vector<Open> open;
  auto skip = [&] {
    while (p < end && IsSpace(*p)) ++p;
  };
  auto key = [&] {  // a member's key and colon
    skip();
    if (p == end || *p != '"') return false;
    ++p;
    if (!ScanString(p, end)) return false;
    skip();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  skip();
  index.root = static_cast<size_t>(p - begin);
  for (;;) {
    // A value starts here.
    skip();
    if (p == end) return false;
    const char c = *p;
    if (c == '{' || c == '[') {
      if (open.size() >= detail::kMaxDepth) return false;
      const auto id = static_cast<uint32_t>(index.containers.size());
      GrowContainers(index.containers, static_cast<size_t>(p - begin), text.size());
      index.containers.push_back({0, 0});
      ++p;
      skip();
      if (p == end) return false;
      if (*p == (c == '{' ? '}' : ']')) {
        ++p;
        index.containers[id].end = static_cast<uint32_t>(p - begin);
      } else {
        open.push_back({id, c == '{'});
        if (c == '{' && !key()) return false;
        continue;
      }
    } else {
      const char* const at = p;
      bool wide = false;
      bool long_fraction = false;
      if (!ScanScalar(p, end, wide, long_fraction)) return false;
      if (wide) index.wide_integers.push_back(static_cast<uint32_t>(at - begin));
      if (long_fraction) index.long_fractions.push_back(static_cast<uint32_t>(at - begin));
    }

    // The value is complete: what follows it, closing containers as they end.
    for (;;) {
      skip();
      if (open.empty()) return p == end;
      if (p == end) return false;
      const Open o = open.back();
      const char sep = *p++;
      if (sep == ',') {
        if (o.object && !key()) return false;
        break;
      }
      if (sep != (o.object ? '}' : ']')) return false;
      auto& entry = index.containers[o.id];
      entry.end = static_cast<uint32_t>(p - begin);
      entry.inner = static_cast<uint32_t>(index.containers.size() - o.id - 1);
      open.pop_back();
    }
  }
}

RawValue RawRoot(std::string_view text, const RawIndex& index) {
  return RawValue{text, &index, index.root, 0};
}

namespace {

// Past the blanks and the comma before a container's next item: at the item, or
// at the closing bracket (indexed text has no comma before one).
inline const char* NextItem(const char* p) {
  while (IsSpace(*p)) ++p;
  if (*p == ',') {
    ++p;
    while (IsSpace(*p)) ++p;
  }
  return p;
}

// The value starting at p inside `parent`, with its index entry when it is a
// container: `next`, the entry of the next container in the parent. Moves p
// past the value and `next` past every container within it.
inline RawValue ValueAt(const RawValue& parent, const char*& p, uint32_t& next) {
  const char* const begin = parent.text.data();
  const char* const end = begin + parent.text.size();
  RawValue v{parent.text, parent.index, static_cast<size_t>(p - begin), kNoContainer};
  if (*p == '{' || *p == '[') {
    v.container = next;
    const auto& c = parent.index->containers[next];
    next += 1 + c.inner;
    p = begin + c.end;
  } else if (*p == '"') {
    p = SkipString(p + 1, end);
  } else {
    p = SkipScalar(p, end);
  }
  return v;
}

// Calls fn(raw key, value) for each member of an object, in text order.
template <class Fn>
void ForEachMember(const RawValue& obj, Fn&& fn) {
  const char* const begin = obj.text.data();
  const char* const end = begin + obj.text.size();
  const char* p = begin + obj.pos + 1;
  uint32_t next = obj.container + 1;
  for (;;) {
    p = NextItem(p);
    if (*p == '}') return;
    const char* k = p + 1;
    const char* ke = SkipString(k, end);
    p = ke;
    while (IsSpace(*p)) ++p;
    ++p;  // ':'
    while (IsSpace(*p)) ++p;
    const RawValue v = ValueAt(obj, p, next);
    fn(std::string_view(k, static_cast<size_t>(ke - 1 - k)), v);
  }
}

// A key's decoded bytes, from its raw bytes between the quotes.
std::string DecodeKey(std::string_view raw) {
  std::string key;
  DecodeString(raw.data(), raw.data() + raw.size(),
               [&](std::string_view piece) { key.append(piece); });
  return key;
}

bool KeyEquals(std::string_view raw, std::string_view key) {
  if (!NeedsDecoding(raw)) return raw == key;
  return DecodeKey(raw) == key;
}

size_t ValueEnd(const RawValue& v) {
  const char* const begin = v.text.data();
  const char* const end = begin + v.text.size();
  const char c = v.lead();
  if (c == '{' || c == '[') return v.index->containers[v.container].end;
  if (c == '"') return static_cast<size_t>(SkipString(begin + v.pos + 1, end) - begin);
  return static_cast<size_t>(SkipScalar(begin + v.pos, end) - begin);
}

}  // namespace

std::string_view RawLiteral(const RawValue& v) {
  if (v.is_string() || v.is_object() || v.is_array()) return {};
  const char* begin = v.text.data() + v.pos;
  return {begin, static_cast<size_t>(SkipScalar(begin, v.text.data() + v.text.size()) - begin)};
}

std::optional<RawValue> RawFind(const RawValue& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  std::optional<RawValue> found;
  ForEachMember(obj, [&](std::string_view k, const RawValue& v) {
    if (KeyEquals(k, key)) found = v;
  });
  return found;
}

void RawForEachElement(const RawValue& arr, const std::function<bool(const RawValue&)>& fn) {
  const char* p = arr.text.data() + arr.pos + 1;
  uint32_t next = arr.container + 1;
  for (;;) {
    p = NextItem(p);
    if (*p == ']') return;
    if (!fn(ValueAt(arr, p, next))) return;
  }
}

std::vector<RawMember> RawMembers(const RawValue& obj) {
  std::vector<RawMember> members;
  ForEachMember(obj, [&](std::string_view k, const RawValue& v) {
    members.push_back({NeedsDecoding(k) ? DecodeKey(k) : std::string(k), v});
  });
  std::stable_sort(members.begin(), members.end(),
                   [](const RawMember& a, const RawMember& b) { return a.key < b.key; });
  // The last of equal keys wins: keep it in the place of the first.
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].key == members[i + 1].key) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
  return members;
}

bool NumberLiteralIsWide(std::string_view literal) {
  const char* p = literal.data();
  const char* const end = p + literal.size();
  if (p < end && *p == '-') ++p;
  while (p + 1 < end && *p == '0' && IsDigit(p[1])) ++p;  // leading zeros, as text may hold
  std::string lit = literal.front() == '-' ? "-" : "";
  lit.append(p, end);
  const char* q = lit.data();
  bool exact = false;
  bool wide = false;
  return ScanNumber(q, lit.data() + lit.size(), exact, nullptr, &wide) &&
                 q == lit.data() + lit.size()
             ? wide
             : std::isinf(std::strtod(lit.c_str(), nullptr));
}

bool RawHoldsWideInteger(const RawValue& v) {
  const size_t end =
      v.is_object() || v.is_array() ? v.index->containers[v.container].end : v.pos + 1;
  const std::vector<uint32_t>& wide = v.index->wide_integers;
  if (auto it = std::lower_bound(wide.begin(), wide.end(), v.pos); it != wide.end() && *it < end) {
    return true;
  }
  // Judged only here, as most documents never ask.
  const std::vector<uint32_t>& fractions = v.index->long_fractions;
  for (auto it = std::lower_bound(fractions.begin(), fractions.end(), v.pos);
       it != fractions.end() && *it < end; ++it) {
    const char* const b = v.text.data() + *it;
    if (!detail::LiteralKeptByDouble(b, SkipScalar(b, v.text.data() + v.text.size()))) return true;
  }
  return false;
}

Value RawDecode(const RawValue& v) {
  auto decoded = Decode(v.text.substr(v.pos, ValueEnd(v) - v.pos));
  return decoded ? std::move(*decoded) : Value();
}

void RawStringBytes(const RawValue& s, const std::function<void(std::string_view)>& sink) {
  const char* const end = s.text.data() + s.text.size();
  // Small pieces (escapes, single characters) are gathered before the sink sees them.
  std::string pending;
  DecodeString(s.text.data() + s.pos + 1, end, [&](std::string_view piece) {
    if (piece.size() >= 256) {
      if (!pending.empty()) {
        sink(pending);
        pending.clear();
      }
      sink(piece);
      return;
    }
    pending.append(piece);
    if (pending.size() >= kWindow) {
      sink(pending);
      pending.clear();
    }
  });
  if (!pending.empty()) sink(pending);
}

void RawStringPieces(const RawValue& s, const std::function<void(std::string_view, size_t)>& sink) {
  const char* const begin = s.text.data();
  DecodeString(begin + s.pos + 1, begin + s.text.size(),
               [&](std::string_view piece, const char* after) {
                 sink(piece, static_cast<size_t>(after - begin));
               });
}

size_t RawCutString(std::span<char> text, size_t pos, size_t from) {
  if (from <= pos + 1) return pos;
  std::memset(text.data() + pos, ' ', from - 1 - pos);
  text[from - 1] = '"';
  return from - 1;
}

RawCutTail RawIncompleteTail(const RawValue& s) {
  const char* const begin = s.text.data();
  const char* const content = begin + s.pos + 1;
  const char* const quote = SkipString(content, begin + s.text.size()) - 1;
  RawCutTail tail{static_cast<size_t>(quote - begin), 0};
  // The lead byte of a sequence the quote came too early for, with the bytes
  // after it, each a continuation the lead allows.
  const auto* u = reinterpret_cast<const unsigned char*>(quote);
  for (size_t back = 1; back <= 3 && u - back >= reinterpret_cast<const unsigned char*>(content);
       ++back) {
    const unsigned char c = u[-static_cast<ptrdiff_t>(back)];
    if ((c & 0xC0) == 0x80) continue;
    const size_t need = c >= 0xC2 && c <= 0xDF   ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
    if (back >= need) break;
    if (back >= 2) {
      const unsigned char second = u[1 - static_cast<ptrdiff_t>(back)];
      if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) ||
          (c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90)) {
        break;
      }
    }
    tail = {tail.end - back, back * 3};
    return tail;
  }
  // \uD800-\uDBFF last: a backslash that an odd run of them ends is an escape.
  if (quote - content >= 6 && quote[-6] == '\\' && quote[-5] == 'u') {
    const char* b = quote - 6;
    while (b > content && b[-1] == '\\') --b;
    const int32_t cp = (quote - 6 - b) % 2 == 0 ? Hex4(quote - 4) : -1;
    if (cp >= 0xD800 && cp <= 0xDBFF) tail = {tail.end - 6, 3};
  }
  return tail;
}

void RawEndString(std::span<char> text, size_t pos, size_t end) {
  const size_t quote = static_cast<size_t>(
      SkipString(text.data() + pos + 1, text.data() + text.size()) - 1 - text.data());
  if (end >= quote) return;
  text[end] = '"';
  std::memset(text.data() + end + 1, ' ', quote - end);
}

// Rendering ---------------------------------------------------------------------

namespace {

void AppendNewlineIndent(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

// How each ASCII character is written inside a string: itself, a short escape, or
// \u00XX (controls without a short form, and < > &).
struct AsciiOut {
  uint8_t len;
  char bytes[6];
};
constexpr std::array<AsciiOut, 128> kAsciiOut = [] {
  std::array<AsciiOut, 128> t{};
  for (int c = 0; c < 128; ++c) {
    AsciiOut& o = t[static_cast<size_t>(c)];
    const auto sc = [&o](char e) {
      o.len = 2;
      o.bytes[0] = '\\';
      o.bytes[1] = e;
    };
    if (c == '"' || c == '\\') {
      sc(static_cast<char>(c));
    } else if (c == '\b') {
      sc('b');
    } else if (c == '\f') {
      sc('f');
    } else if (c == '\n') {
      sc('n');
    } else if (c == '\r') {
      sc('r');
    } else if (c == '\t') {
      sc('t');
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      o = {6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}};
    } else {
      o = {1, {static_cast<char>(c)}};
    }
  }
  return t;
}();

// The character a one-letter escape stands for (0: not one, i.e. \u).
constexpr std::array<char, 128> kShortEscape = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// \u2028 and \u2029, as written for the raw characters.
constexpr std::array<std::array<char, 6>, 2> kLineSeparators = {{
    {'\\', 'u', '2', '0', '2', '8'},
    {'\\', 'u', '2', '0', '2', '9'},
}};

inline char* PutAscii(char* d, unsigned char c) {
  const AsciiOut& o = kAsciiOut[c];
  std::memcpy(d, o.bytes, 6);  // whole entries copy faster than variable lengths
  return d + o.len;
}

// One decoded character in the output escaping.
inline char* PutCodePoint(char* d, uint32_t cp) {
  if (cp < 0x80) return PutAscii(d, static_cast<unsigned char>(cp));
  if (cp == 0x2028 || cp == 0x2029) {
    std::memcpy(d, kLineSeparators[cp - 0x2028].data(), 6);
    return d + 6;
  }
  return d + AppendUtf8(d, cp);
}

// The string loop takes its input a window at a time and writes straight into the
// buffer, with room for the worst case: one input byte becomes at most six output
// bytes, and the last character or escape of a window may reach past its end (a
// surrogate pair is 12 input bytes).
constexpr size_t kStringWindow = size_t{8} << 10;
constexpr size_t kWindowRoom = 6 * (kStringWindow + 12);

}  // namespace

// WriteRaw's state: the text, the encoder's buffer it writes to, the members of the
// open objects (each run sorted by key) and a frame per open container, kept on
// explicit stacks so that depth costs no call stack. flush() hands a full buffer on.
template <class Flush>
class RawWriter {
 public:
  RawWriter(std::string& out, bool indent, bool terminal, size_t depth, Flush flush,
            const RawValue& root)
      : out_(out),
        indent_(indent),
        terminal_(terminal),
        base_(depth),
        flush_(flush),
        text_(root.text),
        begin_(text_.data()),
        end_(begin_ + text_.size()),
        index_(*root.index) {}

  void Run(const RawValue& root) {
    if (root.lead() == '{' || root.lead() == '[') {
      Open(root.pos, root.container);
    } else {
      Scalar(begin_ + root.pos);
    }
    while (!frames_.empty()) {
      if (frames_.back().object) {
        StepObject();
      } else {
        StepArray();
      }
      flush_();
    }
    flush_();
  }

 private:
  struct Member {
    uint64_t prefix;       // first 8 bytes of the decoded key, big-endian: most keys differ there
    std::string_view key;  // raw, between the quotes
    uint32_t decoded;      // entry in keys_ when the raw form differs, else kNoContainer
    uint32_t order;
    size_t value;
    uint32_t container;
  };
  struct Frame {
    bool object;
    size_t next;        // object: next entry in members_; array: next byte to read
    size_t stop;        // object: end of its run in members_
    uint32_t inner;     // array: entry of the next container inside it
    size_t keys_begin;  // entries of keys_ owned by this object
    size_t run;         // object: start of its run in members_
    bool first;
  };

  // Writes the string whose opening quote is at q; returns the position past it.
  // Runs that need no escaping are copied in one block each; everything else is
  // written from the tables above.
  const char* String(const char* q) {
    // Most strings (keys, names, ids) need no escaping: quotes and all in one block.
    const char* r = detail::SkipPlain<true>(q + 1, std::min(end_, q + 1 + kStringWindow));
    r = detail::PlainEnd(q + 1, r, terminal_);
    if (r < end_ && *r == '"') {
      out_.append(q, r + 1);
      return r + 1;
    }
    out_.append(q, r);
    q = r;
    bool closed = false;
    for (;;) {
      if (out_.size() >= kWindow * 16) flush_();
      const size_t old = out_.size();
      out_.resize_and_overwrite(old + kWindowRoom, [&](char* buf, size_t) {
        char* d = buf + old;
        q = StringWindow(q, std::min(end_, q + kStringWindow), d, closed);
        return static_cast<size_t>(d - buf);
      });
      if (closed) return q;
    }
  }

  // One window [q, wend) of a string's content into d; closed once the closing
  // quote is written. Returns where the input stops.
  const char* StringWindow(const char* q, const char* wend, char*& d, bool& closed) const {
    while (q < wend) {
      const char* r = detail::PlainEnd(q, detail::SkipPlain<true>(q, wend), terminal_);
      std::memcpy(d, q, static_cast<size_t>(r - q));
      d += r - q;
      q = r;
      if (q == wend) break;
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        *d++ = '"';
        closed = true;
        return q + 1;
      }
      if (c == '\\') {
        const auto e = static_cast<unsigned char>(q[1]);
        if (const char ch = e < 0x80 ? kShortEscape[e] : '\0'; ch != '\0') {
          d = PutAscii(d, static_cast<unsigned char>(ch));
          q += 2;
        } else {
          const uint32_t cp = DecodeEscape(q, end_);
          d = terminal_ && detail::EscapedForTerminal(cp) ? detail::PutEscapeU4(d, cp)
                                                          : PutCodePoint(d, cp);
        }
        continue;
      }
      if (c == 0x7F) {  // only a terminal's plain run stops here
        d = detail::PutEscapeU4(d, c);
        ++q;
        continue;
      }
      if (c < 0x80) {  // < > &
        d = PutAscii(d, c);
        ++q;
        continue;
      }
      // Characters of two to four bytes, one after another.
      while (q < wend && static_cast<unsigned char>(*q) >= 0x80) {
        const size_t len = detail::Utf8SequenceLength(q, end_);
        if (len == 0) {
          std::memcpy(d, kReplacement, 3);
          d += 3;
          ++q;
        } else if (len == 3 && static_cast<unsigned char>(q[0]) == 0xE2 &&
                   static_cast<unsigned char>(q[1]) == 0x80 &&
                   (static_cast<unsigned char>(q[2]) & 0xFE) == 0xA8) {  // U+2028, U+2029
          std::memcpy(d, kLineSeparators[q[2] == '\xA8' ? 0 : 1].data(), 6);
          d += 6;
          q += 3;
        } else if (terminal_ && detail::EscapedForTerminal(detail::Utf8CodePoint(q, len))) {
          d = detail::PutEscapeU4(d, detail::Utf8CodePoint(q, len));
          q += len;
        } else {
          std::memcpy(d, q, len);
          d += len;
          q += len;
        }
      }
    }
    return q;
  }

  const char* Scalar(const char* q) {
    switch (*q) {
      case '"':
        return String(q);
      case 't':
        out_.append("true", 4);
        return q + 4;
      case 'f':
        out_.append("false", 5);
        return q + 5;
      case 'n':
        out_.append("null", 4);
        return q + 4;
      default: {
        const char* start = q;
        bool exact = false;
        double d = 0;
        ScanNumber(q, end_, exact, &d);
        // An integer beyond 64 bits is written as its digits too, as decoding
        // keeps it; "-0" is its own text as well.
        if (exact ||
            std::find_if(start, q, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == q) {
          out_.append(start, q);
          return q;
        }
        const size_t at = out_.size();
        AppendDouble(out_, d);
        // Sixteen characters hold at most 15 digits, which a double keeps. A
        // longer literal other than its double's text may stand for another
        // number, and is then written as it stands, as decoding keeps it.
        if (q - start > 16 && std::string_view(out_).substr(at) !=
                                  std::string_view(start, static_cast<size_t>(q - start))) {
          const char* again = start;
          bool wide = false;
          ScanNumber(again, end_, exact, nullptr, &wide);
          if (wide) {
            out_.resize(at);
            out_.append(start, q);
          }
        }
        return q;
      }
    }
  }

  std::string_view KeyOf(const Member& m) const {
    return m.decoded == kNoContainer ? m.key : std::string_view(keys_[m.decoded]);
  }

  // Starts the container at pos: writes it whole when empty, else opens a frame.
  void Open(size_t pos, uint32_t id) {
    if (text_[pos] == '{') {
      OpenObject(pos, id);
      return;
    }
    const char* p = begin_ + pos + 1;
    while (IsSpace(*p)) ++p;
    if (*p == ']') {
      out_.append("[]", 2);
      return;
    }
    out_.push_back('[');
    frames_.push_back({false, static_cast<size_t>(p - begin_), 0, id + 1, keys_.size(), 0, true});
  }

  // Gathers the object's members, sorts them by key and drops all but the last of
  // equal keys (as decoding keeps it).
  void OpenObject(size_t pos, uint32_t id) {
    const size_t first = members_.size();
    const size_t keys_begin = keys_.size();
    uint32_t order = 0;
    ForEachMember(RawValue{text_, &index_, pos, id}, [&](std::string_view k, const RawValue& v) {
      uint32_t decoded = kNoContainer;
      if (NeedsDecoding(k)) {
        decoded = static_cast<uint32_t>(keys_.size());
        keys_.push_back(DecodeKey(k));
      }
      const std::string_view d = decoded == kNoContainer ? k : std::string_view(keys_[decoded]);
      uint64_t prefix = 0;
      std::memcpy(&prefix, d.data(), std::min<size_t>(d.size(), 8));
      if constexpr (std::endian::native == std::endian::little) prefix = std::byteswap(prefix);
      members_.push_back({prefix, k, decoded, order++, v.pos, v.container});
    });
    if (members_.size() == first) {
      out_.append("{}", 2);
      return;
    }
    auto run = members_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(run, members_.end(), [&](const Member& a, const Member& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const std::string_view ka = KeyOf(a), kb = KeyOf(b);
      if (ka != kb) return ka < kb;
      return a.order < b.order;
    });
    size_t kept = first;
    for (size_t i = first; i < members_.size(); ++i) {
      if (i + 1 < members_.size() && members_[i].prefix == members_[i + 1].prefix &&
          KeyOf(members_[i]) == KeyOf(members_[i + 1])) {
        continue;
      }
      members_[kept++] = members_[i];
    }
    members_.resize(kept);
    out_.push_back('{');
    frames_.push_back({true, first, kept, 0, keys_begin, first, true});
  }

  void Separator(Frame& f) {
    if (!f.first) out_.push_back(',');
    f.first = false;
    if (indent_) AppendNewlineIndent(out_, base_ + frames_.size());
  }

  // Closes the innermost container with its bracket.
  void Close(char bracket) {
    frames_.pop_back();
    if (indent_) AppendNewlineIndent(out_, base_ + frames_.size());
    out_.push_back(bracket);
    flush_();
  }

  // The next member of the innermost object, or its end.
  void StepObject() {
    Frame& f = frames_.back();
    if (f.next == f.stop) {
      members_.resize(f.run);  // nested objects have already dropped theirs
      keys_.resize(f.keys_begin);
      Close('}');
      return;
    }
    const Member m = members_[f.next++];
    Separator(f);
    String(m.key.data() - 1);
    if (indent_) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
    if (m.container != kNoContainer) {
      Open(m.value, m.container);
    } else {
      Scalar(begin_ + m.value);
    }
  }

  // The next element of the innermost array, or its end.
  void StepArray() {
    Frame& f = frames_.back();
    const char* p = NextItem(begin_ + f.next);
    if (*p == ']') {
      Close(']');
      return;
    }
    Separator(f);
    if (*p == '{' || *p == '[') {
      const uint32_t id = f.inner;
      const auto& c = index_.containers[id];
      f.inner = id + 1 + c.inner;
      f.next = c.end;
      Open(static_cast<size_t>(p - begin_), id);  // may grow frames_: f is not used after
    } else {
      f.next = static_cast<size_t>(Scalar(p) - begin_);
    }
  }

  std::string& out_;
  const bool indent_;
  const bool terminal_;
  const size_t base_;  // the encoder's depth where the value starts
  Flush flush_;
  const std::string_view text_;
  const char* const begin_;
  const char* const end_;
  const RawIndex& index_;
  std::vector<Member> members_;
  std::vector<std::string> keys_;
  std::vector<Frame> frames_;
};

void Encoder::WriteRaw(const RawValue& root) {
  BeforeValue();
  auto flush = [this] { MaybeFlush(); };
  RawWriter<decltype(flush)>(buf_, indent_, terminal_, stack_.size(), flush, root).Run(root);
}

int32_t EscapedUnitAt(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int h = detail::HexValue(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace quoll::json
