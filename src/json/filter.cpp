// The path filter's evaluator (filter.hpp), over raw text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "json/filter_node.hpp"
#include "json/scan.hpp"

namespace quoll::json {
namespace {

using namespace filter_detail;  // the pieces the parser and evaluator share

// ---- evaluation ----------------------------------------------------------------

// Ok; Err: an error was raised (by a step, or further down the pipeline); Stop:
// a `first` or `limit` has all it wants and ends the generators feeding it.
enum class Flow : uint8_t { Ok, Err, Stop };
using Emit = std::function<Flow(const FVal&)>;

Flow Out(const Emit& emit, const FVal& v) { return emit(v); }

// Null and the booleans become kinds of their own here and never stay Raw. Truthy and Equal depend
// on this: they read only `k` for these types and do not look at the text.
FVal FromRaw(const RawValue& r) {
  FVal v;
  switch (r.lead()) {
    case 'n':
      v.k = K::Null;
      break;
    case 't':
      v.k = K::True;
      break;
    case 'f':
      v.k = K::False;
      break;
    default:
      v.k = K::Raw;
      v.raw = r;
  }
  return v;
}

// The JSON type, whichever way a value is held: raw and built strings are both String, and the two
// boolean kinds are one Bool.
enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

Type TypeOf(const FVal& v) {
  switch (v.k) {
    case K::Null:
      return Type::Null;
    case K::False:
    case K::True:
      return Type::Bool;
    case K::Num:
      return Type::Number;
    case K::Str:
      return Type::String;
    case K::Arr:
      return Type::Array;
    case K::Obj:
      return Type::Object;
    case K::Raw:
      break;
  }
  // Only Raw gets this far. FromRaw has already taken null, true and false, so in validated text
  // any other lead is a digit or a minus sign.
  switch (v.raw.lead()) {
    case '"':
      return Type::String;
    case '[':
      return Type::Array;
    case '{':
      return Type::Object;
    default:
      return Type::Number;
  }
}

// The value must be a string. A raw one has its decoded pieces joined, so escaped and plain
// spellings of the same text compare equal.
std::string StringOf(const FVal& v) {
  if (v.k == K::Str) return v.built->str;
  std::string s;
  RawStringBytes(v.raw, [&](std::string_view piece) { s.append(piece); });
  return s;
}

// Integers of magnitude 2^53 and more: where doubles stop telling integers apart.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53

// The decimal digits of an integer-valued literal ("-" first when negative, "0"
// for zero of either sign); nullopt for a fraction and for integers too long
// for any double's range.
std::optional<std::string> IntegerDigits(std::string_view lit) {
  size_t p = 0;
  const bool negative = p < lit.size() && lit[p] == '-';
  if (negative) ++p;
  std::string digits;
  int64_t exp10 = 0;
  while (p < lit.size() && lit[p] >= '0' && lit[p] <= '9') digits += lit[p++];
  if (p < lit.size() && lit[p] == '.') {
    ++p;
    while (p < lit.size() && lit[p] >= '0' && lit[p] <= '9') {
      digits += lit[p++];
      --exp10;
    }
  }
  if (p < lit.size() && (lit[p] == 'e' || lit[p] == 'E')) {
    ++p;
    const bool negExp = p < lit.size() && lit[p] == '-';
    if (p < lit.size() && (lit[p] == '-' || lit[p] == '+')) ++p;
    int64_t e = 0;
    while (p < lit.size() && lit[p] >= '0' && lit[p] <= '9') {
      e = std::min<int64_t>(e * 10 + (lit[p++] - '0'), 1000000000);
    }
    exp10 += negExp ? -e : e;
  }
  const size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return std::string("0");
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  if (exp10 < 0 || static_cast<int64_t>(digits.size()) + exp10 > 400) return std::nullopt;
  digits.append(static_cast<size_t>(exp10), '0');
  return negative ? "-" + digits : digits;
}

// Whether the text is one JSON number literal, within a double's range.
bool IsNumberLiteral(std::string_view t) {
  size_t p = 0;
  auto digit = [&] { return p < t.size() && t[p] >= '0' && t[p] <= '9'; };
  if (p < t.size() && t[p] == '-') ++p;
  if (!digit()) return false;
  if (t[p] == '0') {
    ++p;
  } else {
    while (digit()) ++p;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    if (!digit()) return false;
    while (digit()) ++p;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (!digit()) return false;
    while (digit()) ++p;
  }
  if (p != t.size()) return false;
  return !detail::LiteralOverflows(t.data(), t.data() + t.size()) ||
         std::isfinite(std::strtod(std::string(t).c_str(), nullptr));
}

FVal BigOf(std::string digits, bool spelled = false) {
  FBuilt b;
  b.spelled = spelled;
  b.num = Value(std::strtod(digits.c_str(), nullptr));
  b.big = std::move(digits);
  return Built(K::Num, std::move(b));
}

// A number with more digits than its double keeps, sign aside: its significant
// digits (none for zero, no zero at either end) and the power of ten of the last.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exp10 = 0;
};

Decimal DecimalOf(std::string_view literal) {
  auto [digits, exp10] = detail::Significant(literal);
  return {!literal.empty() && literal.front() == '-', std::move(digits), exp10};
}

// Digits in the language's layout: in exponent form below 1e-4 and past 15 places
// beyond the digits, else positional.
std::string DecimalText(const Decimal& d) {
  if (d.digits.empty()) return d.negative ? "-0" : "0";
  const auto n = static_cast<int64_t>(d.digits.size());
  const int64_t decpt = n + d.exp10;
  std::string out = d.negative ? "-" : "";
  if (decpt <= -4 || decpt > n + 15) {
    out += d.digits.front();
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    const int64_t e = decpt - 1;
    out += e < 0 ? "e-" : "e+";
    const std::string mag = std::to_string(e < 0 ? -e : e);
    if (mag.size() < 2) out += '0';
    out += mag;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += d.digits;
  } else if (decpt >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(decpt - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(decpt));
    out += '.';
    out.append(d.digits, static_cast<size_t>(decpt));
  }
  return out;
}

// Such a number, `nearest` its double.
FVal DecimalNumber(const Decimal& d, double nearest) {
  FBuilt b;
  b.num = Value(nearest);
  b.dec = DecimalText(d);
  return Built(K::Num, std::move(b));
}

}  // namespace

FVal filter_detail::NumberFromText(std::string_view literal, bool& inexact) {
  inexact = false;
  const bool integerSpelled = literal.find_first_of(".eE") == std::string_view::npos;
  if (integerSpelled) {
    auto digits = IntegerDigits(literal);
    if (*digits == "0") return NumberOf(literal.front() == '-' ? Value(-0.0) : Value(0));
    const char* const b = digits->data();
    const char* const e = b + digits->size();
    if (int64_t i = 0; std::from_chars(b, e, i).ec == std::errc()) return NumberOf(Value(i));
    if (uint64_t u = 0; std::from_chars(b, e, u).ec == std::errc()) {
      return NumberOf(Value(static_cast<unsigned long long>(u)));
    }
    return BigOf(std::move(*digits), true);
  }
  double d = 0;
  const char* const b = literal.data();
  const char* const e = b + literal.size();
  const auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) d = literal.front() == '-' ? -0.0 : 0.0;
  // 1790000000000000002.0 and 1.79e18 are integers a double may not keep.
  if (std::fabs(d) >= kExactLimit) {
    if (auto digits = IntegerDigits(literal)) return BigOf(std::move(*digits));
  }
  // Sixteen characters hold at most 15 digits of a fraction, which a double keeps.
  if (literal.size() <= 16 || (r.ec == std::errc() && detail::LiteralKeptByDouble(b, e, d))) {
    return NumberOf(Value(d));  // the language's double
  }
  inexact = true;  // 1790000000000000001.5, 0.1000000000000000055511151231257827
  return DecimalNumber(DecimalOf(literal), d);
}

namespace {

// A number read once: literals from the text, settled values as they are. A
// number with more digits than its double keeps gets `inexact`.
FVal AsNumber(const FVal& v, bool* inexact = nullptr) {
  if (v.k == K::Num) {
    if (inexact != nullptr) *inexact = *inexact || !v.built->dec.empty();
    return v;
  }
  bool lost = false;
  FVal n = NumberFromText(RawLiteral(v.raw), lost);
  if (inexact != nullptr) *inexact = *inexact || lost;
  return n;
}

Value NumberValue(const FVal& v) { return AsNumber(v).built->num; }

// The digits of an integer the number holds exactly, beyond 64 bits or not.
std::optional<std::string> ExactDigits(const FBuilt& n) {
  if (!n.big.empty()) return n.big;
  switch (n.num.kind()) {
    case Kind::Int:
      return std::to_string(n.num.as_int());
    case Kind::Uint:
      return std::to_string(n.num.as_uint());
    default:
      break;
  }
  return std::nullopt;
}

// Two integers' digits by value.
int CompareDigits(const std::string& a, const std::string& b) {
  const bool na = a.front() == '-';
  const bool nb = b.front() == '-';
  if (na != nb) return na ? -1 : 1;
  int c = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
  c = c < 0 ? -1 : c > 0 ? 1 : 0;
  return na ? -c : c;
}

// Comparison, equality, containment and rendering walk values recursively; a
// document nested deeper than this is left to the full implementation.
constexpr int kMaxWalk = 512;

static_assert(std::numeric_limits<long double>::digits >= 64,
              "every 64-bit integer and every double must be exact as a long double");

// A number as a long double: exact for every integer the decoder keeps and for
// every double, so comparisons between them are exact.
long double Wide(const Value& v) {
  switch (v.kind()) {
    case Kind::Int:
      return static_cast<long double>(v.as_int());
    case Kind::Uint:
      return static_cast<long double>(v.as_uint());
    default:
      return static_cast<long double>(v.as_double());
  }
}

int CompareNumbers(const Value& a, const Value& b) {
  const long double x = Wide(a);
  const long double y = Wide(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// The exact value of a number no infinity.
Decimal ExactValue(const FBuilt& n) {
  if (!n.dec.empty()) return DecimalOf(n.dec);
  if (auto digits = ExactDigits(n)) return DecimalOf(*digits);
  // Every double's exact decimal text has at most 767 significant digits.
  const double d = n.num.as_double();
  char buf[800];
  char* const end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 770).ptr;
  return DecimalOf(std::string_view(buf, static_cast<size_t>(end - buf)));
}

int CompareDecimals(const Decimal& a, const Decimal& b) {
  auto sign = [](const Decimal& d) { return d.digits.empty() ? 0 : d.negative ? -1 : 1; };
  const int sa = sign(a);
  const int sb = sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const auto pa = static_cast<int64_t>(a.digits.size()) + a.exp10;
  const auto pb = static_cast<int64_t>(b.digits.size()) + b.exp10;
  int c = pa != pb ? (pa < pb ? -1 : 1) : a.digits.compare(b.digits);
  c = c < 0 ? -1 : c > 0 ? 1 : 0;
  return sa * c;
}

// Numbers by their exact values, an integer beyond 64 bits among them.
int CompareNumbers(const FBuilt& a, const FBuilt& b) {
  if (!a.dec.empty() || !b.dec.empty()) {
    // Rounding to the nearest double keeps order, so different doubles order
    // the numbers (an infinity and NaN too); only a tie needs every digit.
    if (a.num.as_double() != b.num.as_double()) return CompareNumbers(a.num, b.num);
    return CompareDecimals(ExactValue(a), ExactValue(b));
  }
  if (a.big.empty() && b.big.empty()) return CompareNumbers(a.num, b.num);
  // One side at least is an integer of magnitude 2^53 or more, beyond every
  // double below 2^53, so doubles order those; a double of 2^53 or more is an
  // integer, which glibc prints exactly.
  auto digits = [](const FBuilt& n) -> std::optional<std::string> {
    if (auto d = ExactDigits(n)) return d;
    const double x = n.num.as_double();
    if (!std::isfinite(x) || std::fabs(x) < kExactLimit) return std::nullopt;
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return std::string(buf);
  };
  const auto x = digits(a);
  const auto y = digits(b);
  if (x && y) return CompareDigits(*x, *y);
  return CompareNumbers(a.num, b.num);  // the double is far from the integer
}

// The values of an array, or of an object in key order; false for anything else.
bool Elements(const FVal& v, std::vector<FVal>& out) {
  switch (v.k) {
    case K::Arr:
      out = v.built->arr;
      return true;
    case K::Obj:
      out.clear();
      for (const auto& m : v.built->obj) out.push_back(m.second);
      return true;
    case K::Raw:
      out.clear();
      if (v.raw.is_array()) {
        RawForEachElement(v.raw, [&](const RawValue& e) {
          out.push_back(FromRaw(e));
          return true;
        });
        return true;
      }
      if (v.raw.is_object()) {
        for (const RawMember& m : RawMembers(v.raw)) out.push_back(FromRaw(m.value));
        return true;
      }
      return false;
    default:
      return false;
  }
}

// The members of an object, sorted by key.
FMembers MembersOf(const FVal& v) {
  if (v.k == K::Obj) return v.built->obj;
  FMembers out;
  for (RawMember& m : RawMembers(v.raw)) out.emplace_back(std::move(m.key), FromRaw(m.value));
  return out;
}

FVal StringVal(std::string s) {
  FBuilt b;
  b.str = std::move(s);
  return Built(K::Str, std::move(b));
}

FVal ArrayVal(std::vector<FVal> items) {
  FBuilt b;
  b.arr = std::move(items);
  return Built(K::Arr, std::move(b));
}

FVal BoolVal(bool b) { return Scalar(b ? K::True : K::False); }

// The order of kinds: null, false, true, numbers, strings, arrays, objects.
int Rank(const FVal& v) {
  switch (TypeOf(v)) {
    case Type::Null:
      return 0;
    case Type::Bool:
      return v.k == K::False ? 1 : 2;
    case Type::Number:
      return 3;
    case Type::String:
      return 4;
    case Type::Array:
      return 5;
    case Type::Object:
      return 6;
  }
  return 0;
}

std::optional<int> Compare(const FVal& a, const FVal& b, int depth = 0);

// Arrays in order: element by element, then the shorter first.
std::optional<int> CompareItems(const std::vector<FVal>& x, const std::vector<FVal>& y, int depth) {
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const auto c = Compare(x[i], y[i], depth + 1);
    if (!c || *c != 0) return c;
  }
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

// The language's order of values, exact on numbers: <0, 0 or >0; nullopt when
// the values nest too deep to walk.
std::optional<int> Compare(const FVal& a, const FVal& b, int depth) {
  if (depth > kMaxWalk) return std::nullopt;
  const int ra = Rank(a);
  const int rb = Rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (TypeOf(a)) {
    case Type::Null:
    case Type::Bool:
      return 0;
    case Type::Number:
      // Settled numbers (sort keys) compare without a copy.
      if (a.k == K::Num && b.k == K::Num) return CompareNumbers(*a.built, *b.built);
      return CompareNumbers(*AsNumber(a).built, *AsNumber(b).built);
    case Type::String: {
      const int c = a.k == K::Str && b.k == K::Str ? a.built->str.compare(b.built->str)
                                                   : StringOf(a).compare(StringOf(b));
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case Type::Array: {
      if (a.k == K::Arr && b.k == K::Arr) return CompareItems(a.built->arr, b.built->arr, depth);
      std::vector<FVal> x;
      std::vector<FVal> y;
      Elements(a, x);
      Elements(b, y);
      return CompareItems(x, y, depth);
    }
    case Type::Object: {
      // Keys first, as sorted arrays of strings, then the values in key order.
      const FMembers x = MembersOf(a);
      const FMembers y = MembersOf(b);
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        const int c = x[i].first.compare(y[i].first);
        if (c != 0) return c < 0 ? -1 : 1;
      }
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      for (size_t i = 0; i < x.size(); ++i) {
        const auto c = Compare(x[i].second, y[i].second, depth + 1);
        if (!c || *c != 0) return c;
      }
      return 0;
    }
  }
  return 0;
}

// A scalar read from the text once, so that sorting compares it without reading
// it again.
FVal Settle(const FVal& v) {
  if (v.k != K::Raw) return v;
  switch (TypeOf(v)) {
    case Type::Number:
      return AsNumber(v);
    case Type::String:
      return StringVal(StringOf(v));
    default:
      return v;
  }
}

// The value of an exact integer that 128 bits hold.
std::optional<__int128> IntegerOf(const FBuilt& n) {
  if (n.num.kind() == Kind::Int) return n.num.as_int();
  if (n.num.kind() == Kind::Uint) return static_cast<__int128>(n.num.as_uint());
  if (n.big.empty() || n.big.size() > 38) return std::nullopt;  // 10^38 < 2^127
  const bool negative = n.big.front() == '-';
  __int128 r = 0;
  for (char c : std::string_view(n.big).substr(negative ? 1 : 0)) r = r * 10 + (c - '0');
  return negative ? -r : r;
}

// An exact integer result.
FVal FromInteger(__int128 r) {
  if (r >= std::numeric_limits<int64_t>::min() && r <= std::numeric_limits<int64_t>::max()) {
    return NumberOf(Value(static_cast<int64_t>(r)));
  }
  if (r > 0 && r <= static_cast<__int128>(std::numeric_limits<uint64_t>::max())) {
    return NumberOf(Value(static_cast<unsigned long long>(r)));
  }
  const bool negative = r < 0;
  auto mag = static_cast<unsigned __int128>(negative ? -r : r);
  std::string digits;
  for (; mag != 0; mag /= 10) digits.insert(digits.begin(), static_cast<char>('0' + mag % 10));
  return BigOf(negative ? "-" + digits : digits);
}

// The text of an integer held as digits (FBuilt::big): its digits when it was
// spelled so; else `form`'s text of its double when that text stands for exactly
// this integer (1e+300, 1.79e+18, 100000000000000000000), else its digits, which
// the double would lose.
template <class Form>
std::string BigText(const FBuilt& n, Form form) {
  const std::string& big = n.big;
  if (n.spelled) return big;
  double d = std::strtod(big.c_str(), nullptr);
  d = std::clamp(d, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
  std::string t = form(d);
  const auto same = IntegerDigits(t);
  return same && *same == big ? t : big;
}

// Everything but null and false counts as true, including 0, "" and [].
bool Truthy(const FVal& v) { return v.k != K::Null && v.k != K::False; }

// .[key] of v; false for a value that cannot be indexed by a name.
bool FieldOf(const FVal& v, const std::string& key, FVal& out) {
  switch (TypeOf(v)) {
    case Type::Null:
      // A field of null is null, so `.a.b` on {} gives null: `.a` is missing and yields null, then
      // `.b` is taken from that.
      out = Scalar(K::Null);
      return true;
    case Type::Object:
      if (v.k == K::Obj) {
        const FMembers& m = v.built->obj;
        // The binary search needs the members sorted by key and unique, which is how ObjectFrom
        // leaves them.
        auto it = std::lower_bound(m.begin(), m.end(), key,
                                   [](const auto& e, const std::string& k) { return e.first < k; });
        out = it != m.end() && it->first == key ? it->second : Scalar(K::Null);
        return true;
      }
      if (auto f = RawFind(v.raw, key)) {
        out = FromRaw(*f);
      } else {
        out = Scalar(K::Null);
      }
      return true;
    default:
      return false;
  }
}

size_t RawLength(const RawValue& arr) {
  size_t n = 0;
  RawForEachElement(arr, [&](const RawValue&) {
    ++n;
    return true;
  });
  return n;
}

// .[i] of v; false for a value that cannot be indexed by a number.
bool IndexOf(const FVal& v, int64_t i, FVal& out) {
  const Type t = TypeOf(v);
  // Set first so that an index outside the array, at either end, yields null and still counts as
  // success.
  out = Scalar(K::Null);
  if (t == Type::Null) return true;
  if (t != Type::Array) return false;
  if (v.k == K::Arr) {
    const auto n = static_cast<int64_t>(v.built->arr.size());
    // Negative indices count from the end: with 3 elements, -1 becomes 2, while -4 becomes -1 and
    // leaves null.
    if (i < 0) i += n;
    if (i >= 0 && i < n) out = v.built->arr[static_cast<size_t>(i)];
    return true;
  }
  // Only a negative index pays for a full walk to count the elements; any other goes straight to
  // the walk below, which stops at its element.
  if (i < 0) i += static_cast<int64_t>(RawLength(v.raw));
  if (i < 0) return true;
  int64_t at = 0;
  RawForEachElement(v.raw, [&](const RawValue& e) {
    if (at++ != i) return true;
    out = FromRaw(e);
    return false;
  });
  return true;
}

// index(x): the first place x stands in the input, or null. An array is searched
// for x's elements in a row when x is an array, else for x; a string for the
// string x, by byte offset, which counts characters only while the text before
// the match is ASCII (false past that, and for the cases the language rejects).
bool Position(const FVal& in, const FVal& x, FVal& out, bool& departs) {
  out = Scalar(K::Null);
  const Type t = TypeOf(in);
  if (t == Type::Null) return TypeOf(x) != Type::String;
  if (t == Type::String) {
    if (TypeOf(x) != Type::String) return false;
    const std::string hay = StringOf(in);
    const std::string needle = StringOf(x);
    if (needle.empty()) {
      departs = true;
      return true;
    }
    const size_t at = hay.find(needle);
    if (at == std::string::npos) return true;
    for (size_t i = 0; i < at; ++i) {
      if (static_cast<unsigned char>(hay[i]) >= 0x80) return false;
    }
    out = NumberOf(Value(static_cast<int64_t>(at)));
    return true;
  }
  if (t != Type::Array) return false;
  std::vector<FVal> items;
  Elements(in, items);
  std::vector<FVal> needle;
  if (TypeOf(x) == Type::Array) {
    Elements(x, needle);
  } else {
    needle.push_back(x);
  }
  if (needle.empty()) return true;
  for (size_t i = 0; i + needle.size() <= items.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < needle.size() && match; ++j) {
      const auto c = Compare(items[i + j], needle[j]);
      if (!c) return false;
      match = *c == 0;
    }
    if (match) {
      out = NumberOf(Value(static_cast<int64_t>(i)));
      return true;
    }
  }
  return true;
}

// Whether b is contained in a, as the language defines it: every member or
// element of b in a, substrings, equal scalars; values of other kinds are not.
std::optional<bool> Contains(const FVal& a, const FVal& b, int depth, bool& departs) {
  if (depth > kMaxWalk) return std::nullopt;
  if (Rank(a) != Rank(b)) return false;
  switch (TypeOf(a)) {
    case Type::Object: {
      const FMembers x = MembersOf(a);
      for (const auto& [key, value] : MembersOf(b)) {
        auto it = std::lower_bound(x.begin(), x.end(), key,
                                   [](const auto& e, const std::string& k) { return e.first < k; });
        if (it == x.end() || it->first != key) return false;
        const auto r = Contains(it->second, value, depth + 1, departs);
        if (!r || !*r) return r;
      }
      return true;
    }
    case Type::Array: {
      std::vector<FVal> x;
      std::vector<FVal> y;
      Elements(a, x);
      Elements(b, y);
      for (const FVal& want : y) {
        bool found = false;
        for (const FVal& have : x) {
          const auto r = Contains(have, want, depth + 1, departs);
          if (!r) return r;
          if (*r) {
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    case Type::String: {
      const std::string x = StringOf(a);
      const std::string y = StringOf(b);
      if (x.find('\0') != std::string::npos || y.find('\0') != std::string::npos) departs = true;
      return x.find(y) != std::string::npos;
    }
    default: {
      const auto c = Compare(a, b, depth);
      if (!c) return std::nullopt;
      return *c == 0;
    }
  }
}

// has(k): a key of an object, or an index of an array (its fraction dropped);
// null has nothing;
// nullopt for other pairs, which the language rejects.
std::optional<bool> Has(const FVal& in, const FVal& k) {
  const Type t = TypeOf(in);
  if (t == Type::Null) return false;
  if (t == Type::Object && TypeOf(k) == Type::String) {
    const std::string key = StringOf(k);
    if (in.k == K::Obj) {
      const FMembers& m = in.built->obj;
      auto it = std::lower_bound(m.begin(), m.end(), key,
                                 [](const auto& e, const std::string& s) { return e.first < s; });
      return it != m.end() && it->first == key;
    }
    return RawFind(in.raw, key).has_value();
  }
  if (t == Type::Array && TypeOf(k) == Type::Number) {
    if (!AsNumber(k).built->big.empty()) return false;  // past every index
    const long double i = std::trunc(Wide(NumberValue(k)));
    const size_t n = in.k == K::Arr ? in.built->arr.size() : RawLength(in.raw);
    return i >= 0 && i < static_cast<long double>(n);
  }
  return std::nullopt;
}

// A double in the language's text: the shortest digits that read back as it.
std::string DoubleText(double d) {
  if (std::isnan(d)) return "null";
  d = std::clamp(d, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  char* const end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  return DecimalText(DecimalOf(std::string_view(buf, static_cast<size_t>(end - buf))));
}

// A number in the language's text; an integer the decoder keeps has its digits.
std::string NumberText(const FVal& v) {
  const FVal settled = AsNumber(v);
  if (!settled.built->big.empty()) return BigText(*settled.built, DoubleText);
  if (!settled.built->dec.empty()) return settled.built->dec;
  const Value& n = settled.built->num;
  if (n.kind() == Kind::Int) return std::to_string(n.as_int());
  if (n.kind() == Kind::Uint) return std::to_string(n.as_uint());
  return DoubleText(n.as_double());
}

// A string as the language writes it in JSON text: quote, backslash and controls
// escaped (DEL too), everything else as it is.
void QuoteString(const std::string& s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// tostring's text of a value that is not a string: compact JSON, members in key
// order. False when it nests too deep.
bool Dump(const FVal& v, std::string& out, int depth) {
  if (depth > kMaxWalk) return false;
  switch (TypeOf(v)) {
    case Type::Null:
      out += "null";
      return true;
    case Type::Bool:
      out += v.k == K::True ? "true" : "false";
      return true;
    case Type::Number:
      out += NumberText(v);
      return true;
    case Type::String:
      QuoteString(StringOf(v), out);
      return true;
    case Type::Array: {
      std::vector<FVal> items;
      Elements(v, items);
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        if (!Dump(items[i], out, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : MembersOf(v)) {
        if (!first) out += ',';
        first = false;
        QuoteString(key, out);
        out += ':';
        if (!Dump(value, out, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// @csv and @tsv of an array of scalars; false for anything else.
bool Row(const FVal& in, bool csv, std::string& out) {
  if (TypeOf(in) != Type::Array) return false;
  std::vector<FVal> items;
  Elements(in, items);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += csv ? ',' : '\t';
    const FVal& x = items[i];
    switch (TypeOf(x)) {
      case Type::Null:
        break;
      case Type::Bool:
        out += x.k == K::True ? "true" : "false";
        break;
      case Type::Number:
        out += NumberText(x);
        break;
      case Type::String: {
        const std::string s = StringOf(x);
        if (csv) {
          out += '"';
          for (char c : s) {
            if (c == '"') out += '"';
            out += c;
          }
          out += '"';
          break;
        }
        for (char c : s) {
          switch (c) {
            case '\t':
              out += "\\t";
              break;
            case '\r':
              out += "\\r";
              break;
            case '\n':
              out += "\\n";
              break;
            case '\\':
              out += "\\\\";
              break;
            default:
              out += c;
          }
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

class Evaluator {
 public:
  Flow Eval(const Node& n, const FVal& in, const Emit& emit) {
    switch (n.op) {
      case Op::Identity:
        return Out(emit, in);
      case Op::Field: {
        FVal v;
        if (!FieldOf(in, n.key, v)) return n.optional ? Flow::Ok : Flow::Err;
        return Out(emit, v);
      }
      case Op::Index: {
        FVal v;
        if (!IndexOf(in, n.index, v)) return n.optional ? Flow::Ok : Flow::Err;
        return Out(emit, v);
      }
      case Op::Iterate:
        return Iterate(n, in, emit);
      case Op::Pipe:
        return PipeFrom(n, 0, in, emit);
      case Op::Comma:
        for (const auto& k : n.kids) {
          if (Flow f = Eval(*k, in, emit); f != Flow::Ok) return f;
        }
        return Flow::Ok;
      case Op::Try: {
        // An error inside the body ends it quietly. One raised further down the
        // pipeline is not the body's and goes on, but the library 1.6 catches
        // it there too and ends the body: such a run is left to the library.
        bool downstream = false;
        const Flow f = Eval(*n.kids[0], in, [&](const FVal& v) {
          const Flow g = emit(v);
          downstream = downstream || g != Flow::Ok;
          handOff = handOff || g == Flow::Err;
          return g;
        });
        return f == Flow::Ok || downstream ? f : Flow::Ok;
      }
      case Op::Array: {
        FBuilt b;
        if (!n.kids.empty()) {
          const Flow f = Eval(*n.kids[0], in, [&](const FVal& v) {
            b.arr.push_back(v);
            return Flow::Ok;
          });
          if (f != Flow::Ok) return f;
        }
        return Out(emit, Built(K::Arr, std::move(b)));
      }
      case Op::Object: {
        FMembers members(n.keys.size());
        return ObjectFrom(n, 0, in, members, emit);
      }
      case Op::Keys:
        return Keys(in, emit);
      case Op::Length:
        return Length(in, emit);
      case Op::Empty:
        return Flow::Ok;
      case Op::Select:
        return Eval(*n.kids[0], in,
                    [&](const FVal& c) { return Truthy(c) ? Out(emit, in) : Flow::Ok; });
      case Op::Literal:
        return Out(emit, n.literal);
      case Op::Compare:
        return Cross(n, in, emit, [&](const FVal& a, const FVal& b, FVal& out) {
          const auto c = Compare(a, b);
          if (!c) return false;
          bool r = false;
          switch (n.cmp) {
            case Node::Cmp::Eq:
              r = *c == 0;
              break;
            case Node::Cmp::Ne:
              r = *c != 0;
              break;
            case Node::Cmp::Lt:
              r = *c < 0;
              break;
            case Node::Cmp::Le:
              r = *c <= 0;
              break;
            case Node::Cmp::Gt:
              r = *c > 0;
              break;
            case Node::Cmp::Ge:
              r = *c >= 0;
              break;
          }
          out = BoolVal(r);
          return true;
        });
      case Op::Arith:
        return Cross(n, in, emit, [&](const FVal& a, const FVal& b, FVal& out) {
          return Arithmetic(n.arith, a, b, out);
        });
      case Op::And:
      case Op::Or: {
        // The left side decides alone when it can; else each value of the right.
        const bool isOr = n.op == Op::Or;
        return Eval(*n.kids[0], in, [&](const FVal& a) {
          if (Truthy(a) == isOr) return Out(emit, BoolVal(isOr));
          return Eval(*n.kids[1], in, [&](const FVal& b) { return Out(emit, BoolVal(Truthy(b))); });
        });
      }
      case Op::If:
        return Eval(*n.kids[0], in,
                    [&](const FVal& c) { return Eval(*n.kids[Truthy(c) ? 1 : 2], in, emit); });
      case Op::Negate:
        return Eval(*n.kids[0], in, [&](const FVal& v) {
          FVal out;
          if (!Negated(v, out)) return Flow::Err;
          return Out(emit, out);
        });
      case Op::Call:
        return Call(n, in, emit);
    }
    return Flow::Err;
  }

  // Set where the answer knowingly differs from the jq library's (PathFilter::Run).
  bool departs = false;
  // Set where this evaluation cannot give the library's answer, which decides.
  bool handOff = false;

 private:
  // The invocation of `first` or `limit` that asked to stop, and a counter that
  // tells invocations apart.
  uint64_t stopper_ = 0;
  uint64_t invocations_ = 0;

  // A binary operator: each value of the left side for each value of the right,
  // as the language orders them.
  template <class F>
  Flow Cross(const Node& n, const FVal& in, const Emit& emit, const F& op) {
    return Eval(*n.kids[1], in, [&](const FVal& b) {
      return Eval(*n.kids[0], in, [&](const FVal& a) {
        FVal out;
        if (!op(a, b, out)) return Flow::Err;
        return Out(emit, out);
      });
    });
  }

  // The first `limit` values of f, then f is stopped.
  Flow Limited(const Node& f, const FVal& in, long double limit, const Emit& emit) {
    const uint64_t me = ++invocations_;
    long double count = 0;
    const Flow r = Eval(f, in, [&](const FVal& v) {
      const Flow g = emit(v);
      if (g != Flow::Ok) return g;
      count += 1;
      if (count < limit) return Flow::Ok;
      stopper_ = me;
      return Flow::Stop;
    });
    return r == Flow::Stop && stopper_ == me ? Flow::Ok : r;
  }

  // Each value of f, collected; f's own flow when it did not end normally.
  Flow Collect(const Node& f, const FVal& in, std::vector<FVal>& out) {
    return Eval(f, in, [&](const FVal& v) {
      out.push_back(Settle(v));
      return Flow::Ok;
    });
  }

  // Exact on integers; a double with a number computes as doubles, as the
  // language does, when the other is exact as a double. Nullopt where that
  // cannot be had: the library decides, which refuses such numbers.
  std::optional<FVal> NumberArith(Node::Arith op, const FBuilt& x, const FBuilt& y) {
    const auto ix = IntegerOf(x);
    const auto iy = IntegerOf(y);
    if (ix && iy) {
      __int128 r = 0;
      switch (op) {
        case Node::Arith::Add:
          r = *ix + *iy;
          break;
        case Node::Arith::Sub:
          r = *ix - *iy;
          break;
        case Node::Arith::Mul:
          if (__builtin_mul_overflow(*ix, *iy, &r)) return std::nullopt;
          // A zero product of numbers of opposite signs is -0 in doubles.
          if (r == 0 && (*ix < 0) != (*iy < 0)) return NumberOf(Value(-0.0));
          break;
      }
      if (r >= static_cast<__int128>(kExactLimit) || -r >= static_cast<__int128>(kExactLimit)) {
        departs = true;
      }
      return FromInteger(r);
    }
    for (const FBuilt* n : {&x, &y}) {
      if (!n->big.empty()) return std::nullopt;
      const auto i = IntegerOf(*n);
      if (i &&
          (*i >= static_cast<__int128>(kExactLimit) || -*i >= static_cast<__int128>(kExactLimit))) {
        return std::nullopt;
      }
    }
    const double a = x.num.as_double();
    const double b = y.num.as_double();
    switch (op) {
      case Node::Arith::Add:
        return NumberOf(Value(a + b));
      case Node::Arith::Sub:
        return NumberOf(Value(a - b));
      case Node::Arith::Mul:
        return NumberOf(Value(a * b));
    }
    return std::nullopt;
  }

  // a op b; false where the language raises an error or this evaluator leaves
  // the case to the full implementation.
  bool Arithmetic(Node::Arith op, const FVal& a, const FVal& b, FVal& out) {
    const Type ta = TypeOf(a);
    const Type tb = TypeOf(b);
    if (ta == Type::Number && tb == Type::Number) {
      bool inexact = false;
      const FVal x = AsNumber(a, &inexact);
      const FVal y = AsNumber(b, &inexact);
      auto r = inexact ? std::nullopt : NumberArith(op, *x.built, *y.built);
      if (!r) {
        handOff = true;
        return false;
      }
      out = std::move(*r);
      return true;
    }
    if (op == Node::Arith::Add) {
      if (ta == Type::Null) {
        out = b;
        return true;
      }
      if (tb == Type::Null) {
        out = a;
        return true;
      }
      if (ta != tb) return false;
      if (ta == Type::String) {
        out = StringVal(StringOf(a) + StringOf(b));
        return true;
      }
      if (ta == Type::Array) {
        std::vector<FVal> x;
        std::vector<FVal> y;
        Elements(a, x);
        Elements(b, y);
        x.insert(x.end(), y.begin(), y.end());
        out = ArrayVal(std::move(x));
        return true;
      }
      if (ta == Type::Object) {
        // The right side's members win.
        FMembers merged = MembersOf(b);
        for (auto& m : MembersOf(a)) {
          auto it =
              std::lower_bound(merged.begin(), merged.end(), m.first,
                               [](const auto& e, const std::string& k) { return e.first < k; });
          if (it == merged.end() || it->first != m.first) merged.insert(it, std::move(m));
        }
        FBuilt built;
        built.obj = std::move(merged);
        out = Built(K::Obj, std::move(built));
        return true;
      }
      return false;
    }
    if (op == Node::Arith::Sub && ta == Type::Array && tb == Type::Array) {
      std::vector<FVal> x;
      std::vector<FVal> y;
      Elements(a, x);
      Elements(b, y);
      std::vector<FVal> kept;
      for (const FVal& e : x) {
        bool drop = false;
        for (const FVal& r : y) {
          const auto c = Compare(e, r);
          if (!c) return false;
          if (*c == 0) {
            drop = true;
            break;
          }
        }
        if (!drop) kept.push_back(e);
      }
      out = ArrayVal(std::move(kept));
      return true;
    }
    return false;
  }

  static bool Negated(const FVal& v, FVal& out) {
    if (TypeOf(v) != Type::Number) return false;
    const FVal settled = AsNumber(v);
    const FBuilt& n = *settled.built;
    if (!n.big.empty()) {
      out = BigOf(n.big.front() == '-' ? n.big.substr(1) : "-" + n.big, n.spelled);
      return true;
    }
    if (!n.dec.empty()) {
      Decimal d = DecimalOf(n.dec);
      d.negative = !d.negative;
      out = DecimalNumber(d, -n.num.as_double());
      return true;
    }
    if (const auto i = IntegerOf(n)) {
      out = *i == 0 ? NumberOf(Value(-0.0)) : FromInteger(-*i);
      return true;
    }
    out = NumberOf(Value(-n.num.as_double()));
    return true;
  }

  Flow Call(const Node& n, const FVal& in, const Emit& emit) {
    using F = Node::Fn;
    switch (n.fn) {
      case F::First:
      case F::Last: {
        FVal v;
        if (!IndexOf(in, n.fn == F::First ? 0 : -1, v)) return Flow::Err;
        return Out(emit, v);
      }
      case F::FirstOf:
        return Limited(*n.kids[0], in, 1, emit);
      case F::LastOf: {
        // All of f, then its last value; null when it has none.
        FVal last = Scalar(K::Null);
        const Flow f = Eval(*n.kids[0], in, [&](const FVal& v) {
          last = v;
          return Flow::Ok;
        });
        if (f != Flow::Ok) return f;
        return Out(emit, last);
      }
      case F::Limit:
        return Eval(*n.kids[0], in, [&](const FVal& count) {
          if (TypeOf(count) != Type::Number) return Flow::Err;
          bool inexact = false;
          const FVal settled = AsNumber(count, &inexact);
          if (inexact) {  // its double would count otherwise: left to be refused
            handOff = true;
            return Flow::Err;
          }
          const long double limit = Wide(settled.built->num);
          if (limit == 0) {
            departs = true;
            return Flow::Ok;
          }
          if (limit < 0) return Eval(*n.kids[1], in, emit);
          return Limited(*n.kids[1], in, limit, emit);
        });
      case F::Sort:
      case F::SortBy:
      case F::GroupBy:
      case F::Unique:
      case F::UniqueBy:
        return Sorted(n, in, emit);
      case F::Min:
      case F::Max:
      case F::MinBy:
      case F::MaxBy:
        return Extreme(n, in, emit);
      case F::Index:
        return Eval(*n.kids[0], in, [&](const FVal& x) {
          FVal out;
          if (!Position(in, x, out, departs)) return Flow::Err;
          return Out(emit, out);
        });
      case F::Contains:
        return Eval(*n.kids[0], in, [&](const FVal& x) {
          if (Rank(in) != Rank(x)) return Flow::Err;
          const auto r = Contains(in, x, 0, departs);
          if (!r) return Flow::Err;
          return Out(emit, BoolVal(*r));
        });
      case F::Has:
        return Eval(*n.kids[0], in, [&](const FVal& k) {
          bool inexact = false;
          if (TypeOf(k) == Type::Number && (AsNumber(k, &inexact), inexact)) {
            // 2.99999999999999999999 is below 3, its double is not.
            handOff = true;
            return Flow::Err;
          }
          const auto r = Has(in, k);
          if (!r) return Flow::Err;
          return Out(emit, BoolVal(*r));
        });
      case F::ToEntries:
        return ToEntries(in, emit);
      case F::Add: {
        std::vector<FVal> items;
        if (!Elements(in, items)) return Flow::Err;
        FVal sum = Scalar(K::Null);
        for (const FVal& x : items) {
          FVal next;
          if (!Arithmetic(Node::Arith::Add, sum, x, next)) return Flow::Err;
          sum = std::move(next);
        }
        return Out(emit, sum);
      }
      case F::Not:
        return Out(emit, BoolVal(!Truthy(in)));
      case F::All:
      case F::Any:
      case F::AllOf:
      case F::AnyOf:
        return Quantified(n, in, emit);
      case F::Type: {
        static constexpr const char* kNames[] = {"null",   "boolean", "number",
                                                 "string", "array",   "object"};
        return Out(emit, StringVal(kNames[static_cast<int>(TypeOf(in))]));
      }
      case F::ToString: {
        if (TypeOf(in) == Type::String) return Out(emit, in);
        std::string s;
        if (!Dump(in, s, 0)) return Flow::Err;
        return Out(emit, StringVal(std::move(s)));
      }
      case F::ToNumber: {
        // A number is itself; a string holding exactly a JSON number (spaces
        // around it aside) is that number, its digits kept. Anything else is
        // the library's to reject with its message.
        if (TypeOf(in) == Type::Number) return Out(emit, in);
        if (TypeOf(in) != Type::String) return Flow::Err;
        const std::string text = StringOf(in);
        const size_t b = text.find_first_not_of(" \t\n\r");
        const std::string_view lit =
            b == std::string::npos
                ? std::string_view()
                : std::string_view(text).substr(b, text.find_last_not_of(" \t\n\r") + 1 - b);
        if (!IsNumberLiteral(lit)) {
          handOff = true;
          return Flow::Err;
        }
        bool inexact = false;
        return Out(emit, NumberFromText(lit, inexact));
      }
      case F::Csv:
      case F::Tsv: {
        std::string s;
        if (!Row(in, n.fn == F::Csv, s)) return Flow::Err;
        return Out(emit, StringVal(std::move(s)));
      }
    }
    return Flow::Err;
  }

  // The keys each item sorts by: the item, or all the values of f for it.
  Flow SortKeys(const Node& n, const std::vector<FVal>& items, std::vector<FVal>& keys) {
    keys.clear();
    keys.reserve(items.size());
    for (const FVal& item : items) {
      if (n.kids.empty()) {
        keys.push_back(Settle(item));
        continue;
      }
      std::vector<FVal> values;
      if (Flow f = Collect(*n.kids[0], item, values); f != Flow::Ok) return f;
      keys.push_back(ArrayVal(std::move(values)));
    }
    return Flow::Ok;
  }

  // The items of an array with the keys they sort by.
  Flow Keyed(const Node& n, const FVal& in, std::vector<FVal>& items, std::vector<FVal>& keys) {
    if (TypeOf(in) != Type::Array) return Flow::Err;
    Elements(in, items);
    return SortKeys(n, items, keys);
  }

  // sort, sort_by, group_by, unique, unique_by: a stable sort by key, then the
  // runs of equal keys.
  Flow Sorted(const Node& n, const FVal& in, const Emit& emit) {
    using F = Node::Fn;
    std::vector<FVal> items;
    std::vector<FVal> keys;
    if (Flow f = Keyed(n, in, items, keys); f != Flow::Ok) return f;
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    bool tooDeep = false;
    auto cmp = [&](size_t a, size_t b) {
      const auto c = Compare(keys[a], keys[b]);
      tooDeep = tooDeep || !c;
      return c && *c < 0;
    };
    std::stable_sort(order.begin(), order.end(), cmp);
    if (tooDeep) return Flow::Err;
    std::vector<FVal> out;
    out.reserve(items.size());
    if (n.fn == F::Sort || n.fn == F::SortBy) {
      for (size_t i : order) out.push_back(items[i]);
      return Out(emit, ArrayVal(std::move(out)));
    }
    std::vector<FVal> group;
    for (size_t j = 0; j < order.size(); ++j) {
      group.push_back(items[order[j]]);
      if (j + 1 < order.size() && !cmp(order[j], order[j + 1])) continue;
      if (n.fn == F::GroupBy) {
        out.push_back(ArrayVal(std::move(group)));
      } else {
        out.push_back(group.front());
      }
      group.clear();
    }
    if (tooDeep) return Flow::Err;
    return Out(emit, ArrayVal(std::move(out)));
  }

  // min, max, min_by, max_by: the first of the smallest keys, the last of the
  // largest; null for an empty array.
  Flow Extreme(const Node& n, const FVal& in, const Emit& emit) {
    using F = Node::Fn;
    std::vector<FVal> items;
    std::vector<FVal> keys;
    if (Flow f = Keyed(n, in, items, keys); f != Flow::Ok) return f;
    if (items.empty()) return Out(emit, Scalar(K::Null));
    const bool isMin = n.fn == F::Min || n.fn == F::MinBy;
    size_t best = 0;
    for (size_t i = 1; i < items.size(); ++i) {
      const auto c = Compare(keys[i], keys[best]);
      if (!c) return Flow::Err;
      if ((*c < 0) == isMin) best = i;
    }
    return Out(emit, items[best]);
  }

  // all, any, all(f), any(f): stop at the first value that decides.
  Flow Quantified(const Node& n, const FVal& in, const Emit& emit) {
    using F = Node::Fn;
    const bool isAll = n.fn == F::All || n.fn == F::AllOf;
    std::vector<FVal> items;
    if (!Elements(in, items)) return Flow::Err;
    const uint64_t me = ++invocations_;
    bool decided = false;
    for (const FVal& item : items) {
      auto decide = [&](const FVal& c) {
        if (Truthy(c) == isAll) return Flow::Ok;
        decided = true;
        stopper_ = me;
        return Flow::Stop;
      };
      const Flow f = n.kids.empty() ? decide(item) : Eval(*n.kids[0], item, decide);
      if (decided) break;
      if (f != Flow::Ok) return f;
    }
    return Out(emit, BoolVal(decided != isAll));
  }

  static Flow ToEntries(const FVal& in, const Emit& emit) {
    std::vector<FVal> entries;
    auto entry = [&](FVal key, FVal value) {
      FBuilt b;
      b.obj.emplace_back("key", std::move(key));
      b.obj.emplace_back("value", std::move(value));
      entries.push_back(Built(K::Obj, std::move(b)));
    };
    const Type t = TypeOf(in);
    if (t == Type::Object) {
      for (auto& m : MembersOf(in)) entry(StringVal(m.first), std::move(m.second));
    } else if (t == Type::Array) {
      std::vector<FVal> items;
      Elements(in, items);
      for (size_t i = 0; i < items.size(); ++i) {
        entry(NumberOf(Value(static_cast<int64_t>(i))), std::move(items[i]));
      }
    } else {
      return Flow::Err;
    }
    return Out(emit, ArrayVal(std::move(entries)));
  }

  // Each output of kid i runs through all later kids before kid i produces its next one. There
  // must be at least one kid; the last sends its results straight to `emit`.
  Flow PipeFrom(const Node& n, size_t i, const FVal& in, const Emit& emit) {
    if (i + 1 == n.kids.size()) return Eval(*n.kids[i], in, emit);
    return Eval(*n.kids[i], in, [&](const FVal& v) { return PipeFrom(n, i + 1, v, emit); });
  }

  // The first member varies slowest, as the language does it.
  Flow ObjectFrom(const Node& n, size_t i, const FVal& in, FMembers& members, const Emit& emit) {
    // All slots are filled: build one object. `{a: (1,2), b: (3,4)}` comes here with 1,3 then 1,4
    // then 2,3 then 2,4. A value without outputs means no object at all.
    if (i == n.kids.size()) {
      FBuilt b;
      for (size_t j = 0; j < members.size(); ++j) {
        members[j].first = n.keys[j];
      }
      // Copied, not moved: the callers up the recursion reuse the slots for the next combination.
      b.obj = members;
      // Stability keeps equal keys in written order, which the next loop needs to find the last
      // one. `{a:1, b:2, a:3}` sorts to a:1, a:3, b:2 and ends as a:3, b:2.
      std::stable_sort(b.obj.begin(), b.obj.end(),
                       [](const auto& a, const auto& c) { return a.first < c.first; });
      // The last of equal keys wins.
      FMembers unique;
      for (size_t j = 0; j < b.obj.size(); ++j) {
        if (j + 1 < b.obj.size() && b.obj[j].first == b.obj[j + 1].first) continue;
        unique.push_back(std::move(b.obj[j]));
      }
      b.obj = std::move(unique);
      return Out(emit, Built(K::Obj, std::move(b)));
    }
    return Eval(*n.kids[i], in, [&](const FVal& v) {
      // Overwrites the previous output's value; later slots are refilled before the object is
      // built. `in` is passed on unchanged, as every member reads the same input.
      members[i].second = v;
      return ObjectFrom(n, i + 1, in, members, emit);
    });
  }

  static Flow Iterate(const Node& n, const FVal& in, const Emit& emit) {
    Flow f = Flow::Ok;
    switch (in.k) {
      case K::Arr:
        for (const FVal& v : in.built->arr) {
          if (Flow g = emit(v); g != Flow::Ok) return g;
        }
        return f;
      case K::Obj:
        for (const auto& m : in.built->obj) {
          if (Flow g = emit(m.second); g != Flow::Ok) return g;
        }
        return f;
      case K::Raw:
        if (in.raw.is_array()) {
          RawForEachElement(in.raw, [&](const RawValue& e) {
            f = Out(emit, FromRaw(e));
            return f == Flow::Ok;
          });
          return f;
        }
        if (in.raw.is_object()) {
          for (const RawMember& m : RawMembers(in.raw)) {
            if (Flow g = emit(FromRaw(m.value)); g != Flow::Ok) return g;
          }
          return f;
        }
        break;
      default:
        break;
    }
    return n.optional ? Flow::Ok : Flow::Err;
  }

  // An object gives its keys as strings, an array its indices from 0, and any other value an
  // error.
  static Flow Keys(const FVal& in, const Emit& emit) {
    FBuilt b;
    const Type t = TypeOf(in);
    if (t == Type::Object) {
      if (in.k == K::Obj) {
        for (const auto& m : in.built->obj) {
          FBuilt s;
          s.str = m.first;
          b.arr.push_back(Built(K::Str, std::move(s)));
        }
      } else {
        for (RawMember& m : RawMembers(in.raw)) {
          FBuilt s;
          s.str = std::move(m.key);
          b.arr.push_back(Built(K::Str, std::move(s)));
        }
      }
    } else if (t == Type::Array) {
      const size_t n = in.k == K::Arr ? in.built->arr.size() : RawLength(in.raw);
      b.arr.reserve(n);
      for (size_t i = 0; i < n; ++i) b.arr.push_back(NumberOf(Value(static_cast<int64_t>(i))));
    } else {
      return Flow::Err;
    }
    return Out(emit, Built(K::Arr, std::move(b)));
  }

  static Flow Length(const FVal& in, const Emit& emit) {
    switch (TypeOf(in)) {
      case Type::Null:
        return Out(emit, NumberOf(Value(0)));
      case Type::Bool:
        return Flow::Err;
      case Type::Number: {
        const FVal settled = AsNumber(in);
        if (const std::string& big = settled.built->big; !big.empty()) {
          return Out(emit, BigOf(big.front() == '-' ? big.substr(1) : big, settled.built->spelled));
        }
        if (!settled.built->dec.empty()) {
          Decimal d = DecimalOf(settled.built->dec);
          d.negative = false;
          return Out(emit, DecimalNumber(d, std::fabs(settled.built->num.as_double())));
        }
        Value v = settled.built->num;
        if (v.kind() == Kind::Int) {
          const int64_t i = v.as_int();
          const uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
          return Out(emit, NumberOf(Value(static_cast<unsigned long long>(mag))));
        }
        if (v.kind() == Kind::Uint) return Out(emit, NumberOf(std::move(v)));
        return Out(emit, NumberOf(Value(std::fabs(v.as_double()))));
      }
      case Type::String: {
        // Characters, not bytes: every byte that does not continue a character.
        int64_t n = 0;
        auto count = [&](std::string_view piece) {
          for (char c : piece) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        };
        if (in.k == K::Str) {
          count(in.built->str);
        } else {
          RawStringBytes(in.raw, count);
        }
        return Out(emit, NumberOf(Value(n)));
      }
      case Type::Array: {
        const size_t n = in.k == K::Arr ? in.built->arr.size() : RawLength(in.raw);
        return Out(emit, NumberOf(Value(static_cast<int64_t>(n))));
      }
      case Type::Object: {
        const size_t n = in.k == K::Obj ? in.built->obj.size() : RawMembers(in.raw).size();
        return Out(emit, NumberOf(Value(static_cast<int64_t>(n))));
      }
    }
    return Flow::Err;
  }
};

// Writes a result; false where it nests too deep to walk for the numbers in it.
bool Write(Encoder& enc, const FVal& v, int depth = 0) {
  if (depth > kMaxWalk) return false;
  switch (v.k) {
    case K::Null:
      enc.WriteNull();
      return true;
    case K::False:
    case K::True:
      enc.WriteBool(v.k == K::True);
      return true;
    case K::Raw:
      // The text as it stands, unless it holds a number whose double would not
      // keep its value: then item by item, each number exactly.
      if (!RawHoldsWideInteger(v.raw)) {
        enc.WriteRaw(v.raw);
        return true;
      }
      if (v.raw.is_number()) return Write(enc, AsNumber(v), depth);
      if (v.raw.is_array()) {
        std::vector<FVal> items;
        Elements(v, items);
        return Write(enc, ArrayVal(std::move(items)), depth);
      }
      {
        FBuilt b;
        b.obj = MembersOf(v);
        return Write(enc, Built(K::Obj, std::move(b)), depth);
      }
    case K::Num: {
      const FBuilt& n = *v.built;
      if (!n.dec.empty()) {
        enc.WriteNumberText(n.dec);
      } else if (!n.big.empty()) {
        enc.WriteNumberText(BigText(n, [](double d) {
          std::string t;
          AppendDouble(t, d);
          return t;
        }));
      } else if (n.num.kind() == Kind::Double && std::isinf(n.num.as_double())) {
        // Past the largest double, as the language prints it.
        enc.WriteValue(Value(std::copysign(std::numeric_limits<double>::max(), n.num.as_double())));
      } else {
        enc.WriteValue(n.num);
      }
      return true;
    }
    case K::Str:
      enc.WriteString(v.built->str);
      return true;
    case K::Arr:
      enc.BeginArray();
      for (const FVal& e : v.built->arr) {
        if (!Write(enc, e, depth + 1)) return false;
      }
      enc.EndArray();
      return true;
    case K::Obj:
      enc.BeginObject();
      for (const auto& [k, e] : v.built->obj) {
        enc.Key(k);
        if (!Write(enc, e, depth + 1)) return false;
      }
      enc.EndObject();
      return true;
  }
  return false;
}

}  // namespace

bool PathFilter::Run(const RawValue& input, std::vector<std::string>& lines, bool* departs) const {
  // Each result is rendered as it comes; on an error the caller drops the lines,
  // so nothing is printed from a run whose outcome the full implementation decides.
  Evaluator ev;
  const Flow f = ev.Eval(*root_, FromRaw(input), [&](const FVal& v) {
    if (TypeOf(v) == Type::String) {
      lines.push_back(StringOf(v));
      return Flow::Ok;
    }
    Encoder enc(Layout::Compact);
    if (!Write(enc, v)) {
      ev.handOff = true;
      return Flow::Stop;
    }
    lines.push_back(enc.Take());
    return Flow::Ok;
  });
  if (departs != nullptr) *departs = ev.departs;
  return f == Flow::Ok && !ev.handOff;
}

}  // namespace quoll::json
