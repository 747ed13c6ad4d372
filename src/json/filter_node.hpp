// The pieces the path filter's parser and evaluator share (filter.hpp): values
// while a filter runs and the nodes of a parsed filter. Internal to json/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/filter.hpp"
#include "json/raw.hpp"
#include "json/value.hpp"

namespace quoll::json {
// One value while the filter runs: a place in the raw text, or a value the
// filter built (keys, lengths, literals, constructed arrays and objects).
struct FVal;
using FMembers = std::vector<std::pair<std::string, FVal>>;

struct FBuilt {
  std::string str;  // Str
  Value num;        // Num
  // Num: an integer no 64-bit integer holds, or one of magnitude 2^53 or more
  // written with a fraction or an exponent, as its decimal digits ("-" first
  // when negative); `num` then holds the nearest double.
  std::string big;
  // Num with `big`: read from an integer literal, whose digits it prints as they
  // stand (a computed one prints as a double when that stands for it exactly).
  bool spelled = false;
  // Num: a number with more digits than its double keeps (1790000000000000001.5,
  // 0.1000000000000000055511151231257827), as its text in the language's layout
  // with every digit; `num` then holds the nearest double.
  std::string dec;
  std::vector<FVal> arr;  // Arr
  FMembers obj;           // Obj: sorted by key, unique
};

struct FVal {
  enum class K : uint8_t { Raw, Null, False, True, Num, Str, Arr, Obj };
  K k = K::Null;
  RawValue raw{};
  std::shared_ptr<const FBuilt> built;
};

struct PathFilter::Node {
  enum class Op : uint8_t {
    Identity,
    Field,    // key; `optional`: errors give no output
    Index,    // index
    Iterate,  // .[]
    Pipe,     // kids in order
    Comma,    // kids in order
    Try,      // kids[0]; its own errors end it quietly
    Array,    // [kids[0]] or [] without kids
    Object,   // keys[i]: kids[i]
    Keys,
    Length,
    Empty,
    Select,   // kids[0]
    Literal,  // literal
    Compare,  // kids[0] `cmp` kids[1]
    And,      // kids[0] and kids[1]
    Or,       // kids[0] or kids[1]
    If,       // if kids[0] then kids[1] else kids[2] end
    Arith,    // kids[0] `arith` kids[1]
    Negate,   // -kids[0]
    Call,     // the builtin `fn` with its arguments kids
  };
  enum class Cmp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
  enum class Arith : uint8_t { Add, Sub, Mul };
  enum class Fn : uint8_t {
    First,    // first: .[0]
    Last,     // last: .[-1]
    FirstOf,  // first(f)
    LastOf,   // last(f)
    Limit,    // limit(n; f)
    Sort,
    SortBy,   // sort_by(f)
    GroupBy,  // group_by(f)
    Unique,
    UniqueBy,  // unique_by(f)
    Min,
    Max,
    MinBy,     // min_by(f)
    MaxBy,     // max_by(f)
    Index,     // index(x)
    Contains,  // contains(x)
    Has,       // has(k)
    ToEntries,
    Add,
    Not,
    All,
    Any,
    AllOf,  // all(f)
    AnyOf,  // any(f)
    Type,
    ToString,
    ToNumber,
    Csv,  // @csv
    Tsv,  // @tsv
  };
  Op op = Op::Identity;
  bool optional = false;
  Cmp cmp = Cmp::Eq;
  Arith arith = Arith::Add;
  Fn fn = Fn::First;
  std::string key;
  int64_t index = 0;
  std::vector<std::unique_ptr<Node>> kids;
  std::vector<std::string> keys;
  FVal literal;
};

namespace filter_detail {

inline FVal Built(FVal::K k, FBuilt b) {
  FVal v;
  v.k = k;
  v.built = std::make_shared<const FBuilt>(std::move(b));
  return v;
}

inline FVal Scalar(FVal::K k) {
  FVal v;
  v.k = k;
  return v;
}

inline FVal NumberOf(Value n) {
  FBuilt b;
  b.num = std::move(n);
  return Built(FVal::K::Num, std::move(b));
}

// The number a literal stands for: an integer exactly, however written
// (1790000000000000002, 1.790000000000000002e18); a literal with a fraction or
// an exponent is its double, as in the language, when that double's shortest
// text has the literal's value. Otherwise it keeps its digits (FBuilt::dec) and
// `inexact` is set: such a number compares and prints exactly, but no
// arithmetic is done with it.
FVal NumberFromText(std::string_view literal, bool& inexact);

// The short names the parser and the evaluator both write.
using Node = PathFilter::Node;
using Op = Node::Op;
using K = FVal::K;

}  // namespace filter_detail
}  // namespace quoll::json
