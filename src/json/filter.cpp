// The path filter (see filter.hpp): a parser that accepts only what it can run
// exactly as the jq language would, and an evaluator over raw text.
#include "json/filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "json/codec.hpp"
#include "json/scan.hpp"
#include "json/value.hpp"

namespace quoll::json {

// One value while the filter runs: a place in the raw text, or a value the
// filter built (keys, lengths, literals, constructed arrays and objects).
struct FVal;
using FMembers = std::vector<std::pair<std::string, FVal>>;

struct FBuilt {
  std::string str;        // Str
  Value num;              // Num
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
    Equal,    // kids[0] compared with literal; `negate` for !=
  };
  Op op = Op::Identity;
  bool optional = false;
  bool negate = false;
  std::string key;
  int64_t index = 0;
  std::vector<std::unique_ptr<Node>> kids;
  std::vector<std::string> keys;
  FVal literal;
};

namespace {

using Node = PathFilter::Node;
using Op = Node::Op;
using K = FVal::K;

// ---- parsing -------------------------------------------------------------------

constexpr int kMaxDepth = 64;
constexpr int kMaxNodes = 256;

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

FVal Built(K k, FBuilt b) {
  FVal v;
  v.k = k;
  v.built = std::make_shared<const FBuilt>(std::move(b));
  return v;
}

FVal Scalar(K k) {
  FVal v;
  v.k = k;
  return v;
}

FVal NumberOf(Value n) {
  FBuilt b;
  b.num = std::move(n);
  return Built(K::Num, std::move(b));
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::unique_ptr<Node> Whole() {
    auto n = Pipe();
    Skip();
    if (!n || p_ != s_.size() || overBudget_) return nullptr;
    return n;
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
  int depth_ = 0;
  int nodes_ = 0;
  bool overBudget_ = false;

  // Nodes beyond the budget make the expression not ours, which also bounds how
  // deep evaluation recurses.
  std::unique_ptr<Node> MakeNode(Op op) {
    if (++nodes_ > kMaxNodes) overBudget_ = true;
    auto n = std::make_unique<Node>();
    n->op = op;
    return n;
  }

  char Peek(size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
  void Skip() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) {
      ++p_;
    }
  }
  bool Eat(char c) {
    Skip();
    if (Peek() != c) return false;
    ++p_;
    return true;
  }

  // Any token that none of these functions takes (an operator, a keyword, `$`,
  // `@`) is left unread, which makes the whole expression not ours.
  std::unique_ptr<Node> Pipe() {
    if (++depth_ > kMaxDepth) return nullptr;
    auto first = Comma();
    if (!first) return nullptr;
    std::vector<std::unique_ptr<Node>> parts;
    parts.push_back(std::move(first));
    for (;;) {
      Skip();
      if (Peek() != '|' || Peek(1) == '=') break;
      ++p_;
      auto next = Comma();
      if (!next) return nullptr;
      parts.push_back(std::move(next));
    }
    --depth_;
    if (parts.size() == 1) return std::move(parts[0]);
    auto n = MakeNode(Op::Pipe);
    n->kids = std::move(parts);
    return n;
  }

  std::unique_ptr<Node> Comma() {
    auto first = Compare();
    if (!first) return nullptr;
    std::vector<std::unique_ptr<Node>> parts;
    parts.push_back(std::move(first));
    while (Eat(',')) {
      auto next = Compare();
      if (!next) return nullptr;
      parts.push_back(std::move(next));
    }
    if (parts.size() == 1) return std::move(parts[0]);
    auto n = MakeNode(Op::Comma);
    n->kids = std::move(parts);
    return n;
  }

  // A term, or a term compared with a literal (either side).
  std::unique_ptr<Node> Compare() {
    auto left = Postfix();
    if (!left) return nullptr;
    Skip();
    const bool eq = Peek() == '=' && Peek(1) == '=';
    const bool ne = Peek() == '!' && Peek(1) == '=';
    if (!eq && !ne) return left;
    p_ += 2;
    Skip();
    std::unique_ptr<Node> right;
    if (Peek() == '-' && IsDigit(Peek(1))) {
      right = NumberLiteral(true);
    } else {
      right = Postfix();
    }
    if (!right) return nullptr;
    Skip();
    // Comparisons do not chain.
    if ((Peek() == '=' || Peek() == '!' || Peek() == '<' || Peek() == '>')) return nullptr;
    if (right->op != Op::Literal) std::swap(left, right);
    if (right->op != Op::Literal) return nullptr;
    auto n = MakeNode(Op::Equal);
    n->negate = ne;
    n->literal = right->literal;
    n->kids.push_back(std::move(left));
    return n;
  }

  // A primary term and its suffixes: .k ."k" [n] ["k"] [] and `?`.
  std::unique_ptr<Node> Postfix() {
    auto term = Primary();
    if (!term) return nullptr;
    std::vector<std::unique_ptr<Node>> chain;
    chain.push_back(std::move(term));
    bool stepLast = chain.back()->op == Op::Field;
    for (;;) {
      Skip();
      const char c = Peek();
      std::unique_ptr<Node> step;
      if (c == '.' && IsIdentStart(Peek(1))) {
        ++p_;
        step = MakeNode(Op::Field);
        step->key = Ident();
      } else if (c == '.' && Peek(1) == '"') {
        ++p_;
        auto k = StringText();
        if (!k) return nullptr;
        step = MakeNode(Op::Field);
        step->key = std::move(*k);
      } else if (c == '[') {
        ++p_;
        step = Bracket();
        if (!step) return nullptr;
      } else if (c == '?') {
        ++p_;
        if (stepLast && !chain.back()->optional) {
          chain.back()->optional = true;
        } else {
          auto t = MakeNode(Op::Try);
          t->kids.push_back(Join(std::move(chain)));
          chain.clear();
          chain.push_back(std::move(t));
          stepLast = false;
        }
        continue;
      } else {
        break;
      }
      chain.push_back(std::move(step));
      stepLast = true;
    }
    return Join(std::move(chain));
  }

  std::unique_ptr<Node> Join(std::vector<std::unique_ptr<Node>> chain) {
    if (chain.size() == 1) return std::move(chain[0]);
    auto n = MakeNode(Op::Pipe);
    n->kids = std::move(chain);
    return n;
  }

  // After '[': ']' | '"k"' ']' | -?digits ']'.
  std::unique_ptr<Node> Bracket() {
    Skip();
    if (Peek() == ']') {
      ++p_;
      return MakeNode(Op::Iterate);
    }
    if (Peek() == '"') {
      auto k = StringText();
      if (!k || !Eat(']')) return nullptr;
      auto n = MakeNode(Op::Field);
      n->key = std::move(*k);
      return n;
    }
    const bool negative = Peek() == '-';
    if (negative) {
      ++p_;
      Skip();
    }
    const size_t start = p_;
    while (IsDigit(Peek())) ++p_;
    const size_t len = p_ - start;
    // Plain small integers only: leading zeros, fractions and huge indices are
    // left to the full implementation.
    if (len == 0 || len > 9 || (len > 1 && s_[start] == '0')) return nullptr;
    if (!Eat(']')) return nullptr;
    auto n = MakeNode(Op::Index);
    int64_t v = 0;
    for (size_t i = start; i < start + len; ++i) v = v * 10 + (s_[i] - '0');
    n->index = negative ? -v : v;
    return n;
  }

  std::string Ident() {
    const size_t start = p_;
    while (IsIdentChar(Peek())) ++p_;
    return std::string(s_.substr(start, p_ - start));
  }

  static bool IsKeyword(std::string_view w) {
    static constexpr std::string_view kWords[] = {
        "if",    "then",  "elif",   "else",    "end",    "as",  "def", "reduce", "foreach", "try",
        "catch", "label", "import", "include", "module", "and", "or",  "not",    "__loc__"};
    return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
  }

  std::unique_ptr<Node> Primary() {
    Skip();
    const char c = Peek();
    if (c == '.') {
      ++p_;
      if (IsIdentStart(Peek())) {
        auto n = MakeNode(Op::Field);
        n->key = Ident();
        return n;
      }
      if (Peek() == '"') {
        auto k = StringText();
        if (!k) return nullptr;
        auto n = MakeNode(Op::Field);
        n->key = std::move(*k);
        return n;
      }
      // `..`, `.5` and the like are not ours.
      if (Peek() == '.' || IsDigit(Peek())) return nullptr;
      return MakeNode(Op::Identity);
    }
    if (c == '(') {
      ++p_;
      auto n = Pipe();
      if (!n || !Eat(')')) return nullptr;
      // A parenthesised term is not a step: a `?` after it is a try.
      if (n->op == Op::Field) {
        auto wrap = MakeNode(Op::Pipe);
        wrap->kids.push_back(std::move(n));
        return wrap;
      }
      return n;
    }
    if (c == '[') {
      ++p_;
      auto n = MakeNode(Op::Array);
      if (Eat(']')) return n;
      auto inner = Pipe();
      if (!inner || !Eat(']')) return nullptr;
      n->kids.push_back(std::move(inner));
      return n;
    }
    if (c == '{') {
      ++p_;
      return ObjectBody();
    }
    if (c == '"') {
      auto k = StringText();
      if (!k) return nullptr;
      auto n = MakeNode(Op::Literal);
      FBuilt b;
      b.str = std::move(*k);
      n->literal = Built(K::Str, std::move(b));
      return n;
    }
    if (IsDigit(c)) return NumberLiteral(false);
    if (!IsIdentStart(c)) return nullptr;
    const std::string w = Ident();
    if (Peek() == ':') return nullptr;  // a module-qualified name
    Skip();
    const bool call = Peek() == '(';
    if (!call) {
      if (w == "keys" || w == "keys_unsorted") return MakeNode(Op::Keys);
      if (w == "length") return MakeNode(Op::Length);
      if (w == "empty") return MakeNode(Op::Empty);
      if (w == "null" || w == "true" || w == "false") {
        auto n = MakeNode(Op::Literal);
        n->literal = Scalar(w == "null" ? K::Null : w == "true" ? K::True : K::False);
        return n;
      }
      return nullptr;
    }
    if (w != "select" && w != "map") return nullptr;
    ++p_;
    auto arg = Pipe();
    if (!arg || !Eat(')')) return nullptr;
    if (w == "select") {
      auto n = MakeNode(Op::Select);
      n->kids.push_back(std::move(arg));
      return n;
    }
    // map(f) is [.[] | f].
    auto body = MakeNode(Op::Pipe);
    body->kids.push_back(MakeNode(Op::Iterate));
    body->kids.push_back(std::move(arg));
    auto n = MakeNode(Op::Array);
    n->kids.push_back(std::move(body));
    return n;
  }

  // After '{': members `key: value` or `key`, where key is a name or a plain
  // string and value a term or a pipe of terms.
  std::unique_ptr<Node> ObjectBody() {
    auto n = MakeNode(Op::Object);
    if (Eat('}')) return n;
    for (;;) {
      Skip();
      std::string key;
      bool named = false;
      if (Peek() == '"') {
        auto k = StringText();
        if (!k) return nullptr;
        key = std::move(*k);
      } else if (IsIdentStart(Peek())) {
        key = Ident();
        if (IsKeyword(key) || (Peek() == ':' && Peek(1) == ':')) return nullptr;
        named = true;
      } else {
        return nullptr;
      }
      std::unique_ptr<Node> value;
      if (Eat(':')) {
        value = ObjectValue();
        if (!value) return nullptr;
      } else if (named) {
        value = MakeNode(Op::Field);
        value->key = key;
      } else {
        return nullptr;
      }
      n->keys.push_back(std::move(key));
      n->kids.push_back(std::move(value));
      if (Eat('}')) return n;
      if (!Eat(',')) return nullptr;
    }
  }

  std::unique_ptr<Node> ObjectValue() {
    if (++depth_ > kMaxDepth) return nullptr;
    auto first = Postfix();
    if (!first) return nullptr;
    std::vector<std::unique_ptr<Node>> parts;
    parts.push_back(std::move(first));
    for (;;) {
      Skip();
      if (Peek() != '|' || Peek(1) == '=') break;
      ++p_;
      auto next = Postfix();
      if (!next) return nullptr;
      parts.push_back(std::move(next));
    }
    --depth_;
    return Join(std::move(parts));
  }

  // A number: digits with an optional fraction and exponent, in JSON's form.
  // Its value is the one the text has; where the full implementation would
  // print it (as a term), it prints as a double, as there.
  std::unique_ptr<Node> NumberLiteral(bool negative) {
    const size_t start = p_;
    if (negative) ++p_;
    while (IsDigit(Peek())) ++p_;
    if (Peek() == '.') {
      ++p_;
      if (!IsDigit(Peek())) return nullptr;
      while (IsDigit(Peek())) ++p_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++p_;
      if (Peek() == '+' || Peek() == '-') ++p_;
      if (!IsDigit(Peek())) return nullptr;
      while (IsDigit(Peek())) ++p_;
    }
    if (IsIdentChar(Peek()) || Peek() == '.') return nullptr;
    auto v = Decode(s_.substr(start, p_ - start));
    if (!v || !v->is_number()) return nullptr;
    auto n = MakeNode(Op::Literal);
    n->literal = NumberOf(std::move(*v));
    return n;
  }

  // A string literal without interpolation; the escapes of JSON but surrogates.
  std::optional<std::string> StringText() {
    if (Peek() != '"') return std::nullopt;
    ++p_;
    std::string out;
    for (;;) {
      if (p_ >= s_.size()) return std::nullopt;
      const char c = s_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (static_cast<unsigned char>(c) >= 0x80) {
        const size_t len = detail::Utf8SequenceLength(s_.data() + p_, s_.data() + s_.size());
        if (len == 0) return std::nullopt;
        out.append(s_.substr(p_, len));
        p_ += len;
        continue;
      }
      if (c != '\\') {
        out.push_back(c);
        ++p_;
        continue;
      }
      const char e = Peek(1);
      p_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          if (p_ + 4 > s_.size()) return std::nullopt;
          int32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = detail::HexValue(s_[p_ + static_cast<size_t>(i)]);
            if (h < 0) return std::nullopt;
            cp = cp * 16 + h;
          }
          p_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default:  // interpolation and unknown escapes
          return std::nullopt;
      }
    }
  }
};

// ---- evaluation ----------------------------------------------------------------

// Ok, or Err: an error was raised (by a step, or further down the pipeline).
enum class Flow : uint8_t { Ok, Err };
using Emit = std::function<Flow(const FVal&)>;

Flow Out(const Emit& emit, const FVal& v) { return emit(v); }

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
        if (d != std::trunc(d) || std::fabs(d) >= 1.8446744073709552e19) return false;
        out = static_cast<__int128>(d);
        return true;
      }
    }
  };
  if (a.kind() == Kind::Double && b.kind() == Kind::Double) return a.as_double() == b.as_double();
  __int128 x = 0;
  __int128 y = 0;
  return integral(a, x) && integral(b, y) && x == y;
}

bool Equal(const FVal& v, const FVal& lit) {
  const Type t = TypeOf(v);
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

bool Truthy(const FVal& v) { return v.k != K::Null && v.k != K::False; }

// .[key] of v; false for a value that cannot be indexed by a name.
bool FieldOf(const FVal& v, const std::string& key, FVal& out) {
  switch (TypeOf(v)) {
    case Type::Null:
      out = Scalar(K::Null);
      return true;
    case Type::Object:
      if (v.k == K::Obj) {
        const FMembers& m = v.built->obj;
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
  out = Scalar(K::Null);
  if (t == Type::Null) return true;
  if (t != Type::Array) return false;
  if (v.k == K::Arr) {
    const auto n = static_cast<int64_t>(v.built->arr.size());
    if (i < 0) i += n;
    if (i >= 0 && i < n) out = v.built->arr[static_cast<size_t>(i)];
    return true;
  }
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
        // An error inside the body ends it quietly; one raised further down the
        // pipeline is not the body's and goes on.
        bool downstream = false;
        const Flow f = Eval(*n.kids[0], in, [&](const FVal& v) {
          const Flow g = emit(v);
          downstream = downstream || g != Flow::Ok;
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
      case Op::Equal:
        return Eval(*n.kids[0], in, [&](const FVal& v) {
          return Out(emit, Scalar(Equal(v, n.literal) != n.negate ? K::True : K::False));
        });
    }
    return Flow::Err;
  }

 private:
  Flow PipeFrom(const Node& n, size_t i, const FVal& in, const Emit& emit) {
    if (i + 1 == n.kids.size()) return Eval(*n.kids[i], in, emit);
    return Eval(*n.kids[i], in, [&](const FVal& v) { return PipeFrom(n, i + 1, v, emit); });
  }

  // The first member varies slowest, as the language does it.
  Flow ObjectFrom(const Node& n, size_t i, const FVal& in, FMembers& members, const Emit& emit) {
    if (i == n.kids.size()) {
      FBuilt b;
      for (size_t j = 0; j < members.size(); ++j) {
        members[j].first = n.keys[j];
      }
      b.obj = members;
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
      members[i].second = v;
      return ObjectFrom(n, i + 1, in, members, emit);
    });
  }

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

std::optional<PathFilter> PathFilter::Parse(std::string_view expr) {
  Parser p(expr);
  auto root = p.Whole();
  if (!root) return std::nullopt;
  PathFilter f;
  f.root_ = std::move(root);
  return f;
}

bool PathFilter::Run(const RawValue& input, std::vector<std::string>& lines) const {
  // Every result is kept until the run has ended without an error: nothing is
  // printed from a run whose outcome the full implementation will decide.
  std::vector<FVal> results;
  Evaluator ev;
  const Flow f = ev.Eval(*root_, FromRaw(input), [&](const FVal& v) {
    results.push_back(v);
    return Flow::Ok;
  });
  if (f != Flow::Ok) return false;
  lines.reserve(lines.size() + results.size());
  for (const FVal& v : results) {
    if (TypeOf(v) == Type::String) {
      lines.push_back(StringOf(v));
      continue;
    }
    Encoder enc(Layout::Compact);
    Write(enc, v);
    lines.push_back(enc.Take());
  }
  return true;
}

}  // namespace quoll::json
