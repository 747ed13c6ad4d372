// The path filter's evaluator (filter.hpp), over raw text.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include "json/codec.hpp"
#include "json/filter_node.hpp"

namespace quoll::json {
namespace {

using namespace filter_detail;  // the pieces the parser and evaluator share

// ---- evaluation ----------------------------------------------------------------

// Ok, or Err: an error was raised (by a step, or further down the pipeline).
enum class Flow : uint8_t { Ok, Err };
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

Value NumberValue(const FVal& v) { return v.k == K::Num ? v.built->num : RawDecode(v.raw); }

// Exact comparison of two numbers: integers by value, a double with an integer
// only when the double is that integer.
bool NumbersEqual(const Value& a, const Value& b) {
  // 128 bits hold both the signed and unsigned 64-bit ranges, so -1 and 18446744073709551615 stay
  // distinct. Going through double instead would make 9007199254740993 equal to
  // 9007199254740992.0.
  auto integral = [](const Value& v, __int128& out) {
    switch (v.kind()) {
      case Kind::Int:
        out = v.as_int();
        return true;
      case Kind::Uint:
        out = static_cast<__int128>(v.as_uint());
        return true;
      default: {
        const double d = v.as_double();
        // Rejects fractions, NaN and infinities. The bound is 2^64: no 64-bit integer reaches it,
        // and below it the cast cannot overflow.
        if (d != std::trunc(d) || std::fabs(d) >= 1.8446744073709552e19) return false;
        out = static_cast<__int128>(d);
        return true;
      }
    }
  };
  // Two doubles are compared directly, since `integral` would refuse 1.5 == 1.5.
  if (a.kind() == Kind::Double && b.kind() == Kind::Double) return a.as_double() == b.as_double();
  __int128 x = 0;
  __int128 y = 0;
  return integral(a, x) && integral(b, y) && x == y;
}

bool Equal(const FVal& v, const FVal& lit) {
  const Type t = TypeOf(v);
  // Different types are unequal, not an error: the number 1 against "1" gives false, and true for
  // `!=`.
  if (t != TypeOf(lit)) return false;
  switch (t) {
    case Type::Null:
      return true;
    case Type::Bool:
      return v.k == lit.k;
    case Type::Number:
      return NumbersEqual(NumberValue(v), NumberValue(lit));
    case Type::String:
      return StringOf(v) == StringOf(lit);
    default:
      return false;  // literals are scalars
  }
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

class Evaluator {
 public:
  // Results are pushed, not returned: `emit` may run zero, one or many times, and always before
  // Eval returns, so the callbacks can capture locals by reference. An Err from `emit` must be
  // passed back at once, as it stops the whole run.
  Flow Eval(const Node& n, const FVal& in, const Emit& emit) {
    switch (n.op) {
      case Op::Identity:
        return Out(emit, in);
      case Op::Field: {
        FVal v;
        // `optional` silences only this step's own failure; an Err coming back from `emit` below
        // is still returned.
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
          // Every kid gets the same input, and all outputs of one come before the first output of
          // the next.
          if (Flow f = Eval(*k, in, emit); f != Flow::Ok) return f;
        }
        return Flow::Ok;
      case Op::Try: {
        // An error inside the body ends it quietly; one raised further down the
        // pipeline is not the body's and goes on.
        bool downstream = false;
        const Flow f = Eval(*n.kids[0], in, [&](const FVal& v) {
          const Flow g = emit(v);
          downstream = downstream || g != Flow::Ok;
          return g;
        });
        // With `(.a)? | .b`, a failure in `.b` comes back through `emit`, sets `downstream` and is
        // returned; a failure in `.a` becomes Ok. Outputs sent before the body failed are not
        // taken back.
        return f == Flow::Ok || downstream ? f : Flow::Ok;
      }
      case Op::Array: {
        FBuilt b;
        if (!n.kids.empty()) {
          // The collector always answers Ok, so an Err here is the body's own and no partial array
          // is emitted. A body without outputs gives [].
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
        // The input is emitted once for each true output of the condition, so `select(true, true)`
        // yields it twice.
        return Eval(*n.kids[0], in,
                    [&](const FVal& c) { return Truthy(c) ? Out(emit, in) : Flow::Ok; });
      case Op::Literal:
        return Out(emit, n.literal);
      case Op::Equal:
        // One boolean for each output of the left side, so a left side without outputs gives none.
        return Eval(*n.kids[0], in, [&](const FVal& v) {
          return Out(emit, Scalar(Equal(v, n.literal) != n.negate ? K::True : K::False));
        });
    }
    return Flow::Err;
  }

 private:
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

  // Null is an error here, unlike in FieldOf and IndexOf, unless the step is optional.
  static Flow Iterate(const Node& n, const FVal& in, const Emit& emit) {
    Flow f = Flow::Ok;
    switch (in.k) {
      case K::Arr:
        for (const FVal& v : in.built->arr) {
          if (emit(v) != Flow::Ok) return Flow::Err;
        }
        return f;
      case K::Obj:
        for (const auto& m : in.built->obj) {
          if (emit(m.second) != Flow::Ok) return Flow::Err;
        }
        return f;
      case K::Raw:
        if (in.raw.is_array()) {
          RawForEachElement(in.raw, [&](const RawValue& e) {
            // The walk's callback can only say go on or stop, so the outcome is carried out in
            // `f`.
            f = Out(emit, FromRaw(e));
            return f == Flow::Ok;
          });
          return f;
        }
        if (in.raw.is_object()) {
          for (const RawMember& m : RawMembers(in.raw)) {
            if (emit(FromRaw(m.value)) != Flow::Ok) return Flow::Err;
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
        Value v = NumberValue(in);
        if (v.kind() == Kind::Int) {
          const int64_t i = v.as_int();
          // Negating as unsigned avoids overflow at the lowest int64: -9223372036854775808 gives
          // 9223372036854775808, and -5 gives 5.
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
          // Continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 counts and A9 does not,
          // giving 1. Testing single bytes makes it irrelevant where the pieces are split.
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

// Recurses through built containers; a raw value inside one is still written from its text.
void Write(Encoder& enc, const FVal& v) {
  switch (v.k) {
    case K::Null:
      enc.WriteNull();
      return;
    case K::False:
    case K::True:
      enc.WriteBool(v.k == K::True);
      return;
    case K::Raw:
      enc.WriteRaw(v.raw);
      return;
    case K::Num:
      enc.WriteValue(v.built->num);
      return;
    case K::Str:
      enc.WriteString(v.built->str);
      return;
    case K::Arr:
      enc.BeginArray();
      for (const FVal& e : v.built->arr) Write(enc, e);
      enc.EndArray();
      return;
    case K::Obj:
      enc.BeginObject();
      for (const auto& [k, e] : v.built->obj) {
        enc.Key(k);
        Write(enc, e);
      }
      enc.EndObject();
      return;
  }
}

}  // namespace

bool PathFilter::Run(const RawValue& input, std::vector<std::string>& lines) const {
  // Each result is rendered as it comes; on an error the caller drops the lines,
  // so nothing is printed from a run whose outcome the full implementation decides.
  Evaluator ev;
  const Flow f = ev.Eval(*root_, FromRaw(input), [&](const FVal& v) {
    // Only a string that is itself a result is appended undecorated; one inside an array or object
    // goes through Write and is encoded as JSON.
    if (TypeOf(v) == Type::String) {
      lines.push_back(StringOf(v));
      return Flow::Ok;
    }
    Encoder enc(Layout::Compact);
    Write(enc, v);
    lines.push_back(enc.Take());
    return Flow::Ok;
  });
  // The callback always answers Ok, so Err means a step failed. `.[] | .a` over [{"a":1},2]
  // appends "1" and then returns false.
  return f == Flow::Ok;
}

}  // namespace quoll::json
