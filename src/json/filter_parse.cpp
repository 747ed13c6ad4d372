// The path filter's parser (filter.hpp): it takes only what the evaluator runs
// exactly as the jq language would, and leaves everything else alone.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/filter_node.hpp"
#include "json/scan.hpp"

namespace quoll::json {
namespace {

using namespace filter_detail;  // the pieces the parser and evaluator share

constexpr int kMaxDepth = 64;
constexpr int kMaxNodes = 256;

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
  // The library's blanks: a carriage return (or any other control) is a syntax
  // error there, so an expression holding one is left to it.
  void Skip() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n')) ++p_;
  }
  bool Eat(char c) {
    Skip();
    if (Peek() != c) return false;
    ++p_;
    return true;
  }

  // Any token that none of these functions takes (an operator, a keyword, `$`,
  // `@`) is left unread, which makes the whole expression not ours.
  std::unique_ptr<Node> Pipe() { return Piped(&Parser::Comma); }

  // Items joined by `|` (`|=` is not ours), each read by `item`; a lone item
  // stands for itself.
  std::unique_ptr<Node> Piped(std::unique_ptr<Node> (Parser::*item)()) {
    if (++depth_ > kMaxDepth) return nullptr;
    std::vector<std::unique_ptr<Node>> parts;
    for (;;) {
      auto next = (this->*item)();
      if (!next) return nullptr;
      parts.push_back(std::move(next));
      Skip();
      if (Peek() != '|' || Peek(1) == '=') break;
      ++p_;
    }
    --depth_;
    return Join(std::move(parts));
  }

  std::unique_ptr<Node> Comma() {
    auto first = Or();
    if (!first) return nullptr;
    std::vector<std::unique_ptr<Node>> parts;
    parts.push_back(std::move(first));
    while (Eat(',')) {
      auto next = Or();
      if (!next) return nullptr;
      parts.push_back(std::move(next));
    }
    if (parts.size() == 1) return std::move(parts[0]);
    auto n = MakeNode(Op::Comma);
    n->kids = std::move(parts);
    return n;
  }

  // The name at the cursor, past blanks, without taking it.
  std::string_view PeekWord() {
    Skip();
    size_t e = p_;
    if (e < s_.size() && IsIdentStart(s_[e])) {
      while (e < s_.size() && IsIdentChar(s_[e])) ++e;
    }
    return s_.substr(p_, e - p_);
  }
  bool EatWord(std::string_view w) {
    if (PeekWord() != w) return false;
    p_ += w.size();
    return true;
  }

  std::unique_ptr<Node> Binary(Op op, std::unique_ptr<Node> l, std::unique_ptr<Node> r) {
    auto n = MakeNode(op);
    n->kids.push_back(std::move(l));
    n->kids.push_back(std::move(r));
    return n;
  }

  // `or` binds looser than `and`, both left to right.
  std::unique_ptr<Node> Or() {
    auto left = And();
    while (left && EatWord("or")) {
      auto right = And();
      if (!right) return nullptr;
      left = Binary(Op::Or, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Node> And() {
    auto left = Compare();
    while (left && EatWord("and")) {
      auto right = Compare();
      if (!right) return nullptr;
      left = Binary(Op::And, std::move(left), std::move(right));
    }
    return left;
  }

  // The comparison at the cursor, taken; nullopt when there is none. `=` alone is
  // an assignment, not ours.
  std::optional<Node::Cmp> CompareOp() {
    Skip();
    const char c = Peek();
    const bool eq = Peek(1) == '=';
    std::optional<Node::Cmp> op;
    if (c == '=' && eq) op = Node::Cmp::Eq;
    if (c == '!' && eq) op = Node::Cmp::Ne;
    if (c == '<') op = eq ? Node::Cmp::Le : Node::Cmp::Lt;
    if (c == '>') op = eq ? Node::Cmp::Ge : Node::Cmp::Gt;
    if (op) p_ += eq ? 2 : 1;
    return op;
  }

  // Comparisons do not chain.
  std::unique_ptr<Node> Compare() {
    auto left = Sum();
    if (!left) return nullptr;
    const auto op = CompareOp();
    if (!op) return left;
    auto right = Sum();
    if (!right) return nullptr;
    Skip();
    if (Peek() == '=' || Peek() == '!' || Peek() == '<' || Peek() == '>') return nullptr;
    auto n = Binary(Op::Compare, std::move(left), std::move(right));
    n->cmp = *op;
    return n;
  }

  // `+` and `-` (not `+=`, `-=`), left to right.
  std::unique_ptr<Node> Sum() {
    auto left = Unary();
    for (;;) {
      if (!left) return nullptr;
      Skip();
      const char c = Peek();
      if ((c != '+' && c != '-') || Peek(1) == '=') return left;
      ++p_;
      auto right = Unary();
      if (!right) return nullptr;
      left = Binary(Op::Arith, std::move(left), std::move(right));
      left->arith = c == '+' ? Node::Arith::Add : Node::Arith::Sub;
    }
  }

  // A leading `-` negates the product after it, as the language groups it.
  std::unique_ptr<Node> Unary() {
    Skip();
    if (Peek() != '-') return Product();
    ++p_;
    if (++depth_ > kMaxDepth) return nullptr;
    auto operand = Product();
    --depth_;
    if (!operand) return nullptr;
    auto n = MakeNode(Op::Negate);
    n->kids.push_back(std::move(operand));
    return n;
  }

  // `*` (not `*=`); `/` and `%` are not ours.
  std::unique_ptr<Node> Product() {
    auto left = Postfix();
    for (;;) {
      if (!left) return nullptr;
      Skip();
      const char c = Peek();
      if (c == '/' || c == '%') return nullptr;
      if (c != '*' || Peek(1) == '=') return left;
      ++p_;
      auto right = Unary();
      if (!right) return nullptr;
      left = Binary(Op::Arith, std::move(left), std::move(right));
      left->arith = Node::Arith::Mul;
    }
  }

  // A primary term and its suffixes: .k ."k" [n] ["k"] [] and `?`. In an object's
  // value the library takes `?` only right after such a suffix (`.a?`, `.[0]?`),
  // not after any other term (`length?`, `(.a)?`, `..?` are syntax errors there).
  std::unique_ptr<Node> Postfix(bool objectValue = false) {
    auto term = Primary();
    if (!term) return nullptr;
    std::vector<std::unique_ptr<Node>> chain;
    chain.push_back(std::move(term));
    bool stepLast = chain.back()->op == Op::Field;
    // A `?` that is not a suffix's own applies to the whole expression before it,
    // and the library takes no suffix after that (`.a??.b`, `length?[0]`).
    bool wrapped = false;
    // `if ... end` is an expression, not a term: no suffix but `?`, and no value of
    // an object.
    if (chain.back()->op == Op::If) {
      if (objectValue) return nullptr;
      wrapped = true;
      stepLast = false;
    }
    for (;;) {
      // Each `?` wraps all before it: stop at the budget, before the tree is too
      // deep to take apart without exhausting the stack.
      if (overBudget_) return nullptr;
      Skip();
      const char c = Peek();
      std::unique_ptr<Node> step;
      if (wrapped && (c == '.' || c == '[')) return nullptr;
      if (c == '.' && IsIdentStart(Peek(1))) {
        if (ExponentShadowsName(p_ + 1)) return nullptr;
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
        } else if (objectValue) {
          return nullptr;
        } else {
          auto t = MakeNode(Op::Try);
          t->kids.push_back(Join(std::move(chain)));
          chain.clear();
          chain.push_back(std::move(t));
          stepLast = false;
          wrapped = true;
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

  // Whether the library's lexer reads the text from `at` (just past a '.') as a
  // number's exponent rather than a name: `.e5` and `.E+1` are (malformed)
  // numbers there, as the longer or first-listed token, while `.e5x` is a name.
  bool ExponentShadowsName(size_t at) const {
    size_t j = at;
    if (j >= s_.size() || (s_[j] != 'e' && s_[j] != 'E')) return false;
    ++j;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
    if (j >= s_.size() || !IsDigit(s_[j])) return false;
    while (j < s_.size() && IsDigit(s_[j])) ++j;
    size_t name = at;
    while (name < s_.size() && IsIdentChar(s_[name])) ++name;
    return j >= name;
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
      return DotTerm();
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
    if (IsDigit(c)) return NumberLiteral();
    if (c == '@') {
      ++p_;
      const std::string w = Ident();
      Skip();
      // A format followed by a string formats its interpolations: not ours.
      if (Peek() == '"' || (w != "csv" && w != "tsv")) return nullptr;
      auto n = MakeNode(Op::Call);
      n->fn = w == "csv" ? Node::Fn::Csv : Node::Fn::Tsv;
      return n;
    }
    if (!IsIdentStart(c)) return nullptr;
    return NamedTerm();
  }

  // After a leading '.': `.k`, `."k"` or `.` alone.
  std::unique_ptr<Node> DotTerm() {
    if (IsIdentStart(Peek())) {
      if (ExponentShadowsName(p_)) return nullptr;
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

  // if c then a (elif c then a)* else b end; the language has no `if` without
  // `else` here.
  std::unique_ptr<Node> IfBody() {
    if (++depth_ > kMaxDepth) return nullptr;
    auto n = MakeNode(Op::If);
    auto cond = Pipe();
    if (!cond || !EatWord("then")) return nullptr;
    auto then = Pipe();
    if (!then) return nullptr;
    std::unique_ptr<Node> otherwise;
    if (EatWord("elif")) {
      otherwise = IfBody();
      if (!otherwise) return nullptr;
    } else {
      if (!EatWord("else")) return nullptr;
      otherwise = Pipe();
      if (!otherwise || !EatWord("end")) return nullptr;
    }
    --depth_;
    n->kids.push_back(std::move(cond));
    n->kids.push_back(std::move(then));
    n->kids.push_back(std::move(otherwise));
    return n;
  }

  // A term that starts with a name: `if`, a literal or a builtin with its
  // arguments, by name and count.
  std::unique_ptr<Node> NamedTerm() {
    const std::string w = Ident();
    if (Peek() == ':') return nullptr;  // a module-qualified name
    if (w == "if") return IfBody();
    Skip();
    std::vector<std::unique_ptr<Node>> args;
    if (Peek() == '(') {
      ++p_;
      for (;;) {
        auto arg = Pipe();
        if (!arg) return nullptr;
        args.push_back(std::move(arg));
        if (Eat(')')) break;
        if (!Eat(';')) return nullptr;
      }
    }
    if (args.empty()) {
      if (w == "null" || w == "true" || w == "false") {
        auto n = MakeNode(Op::Literal);
        n->literal = Scalar(w == "null" ? K::Null : w == "true" ? K::True : K::False);
        return n;
      }
      if (w == "keys" || w == "keys_unsorted") return MakeNode(Op::Keys);
      if (w == "length") return MakeNode(Op::Length);
      if (w == "empty") return MakeNode(Op::Empty);
    }
    if (w == "select" && args.size() == 1) {
      auto n = MakeNode(Op::Select);
      n->kids = std::move(args);
      return n;
    }
    if (w == "map" && args.size() == 1) {
      // map(f) is [.[] | f].
      auto body = MakeNode(Op::Pipe);
      body->kids.push_back(MakeNode(Op::Iterate));
      body->kids.push_back(std::move(args[0]));
      auto n = MakeNode(Op::Array);
      n->kids.push_back(std::move(body));
      return n;
    }
    using F = Node::Fn;
    struct Builtin {
      std::string_view name;
      size_t arity;
      F fn;
    };
    static constexpr Builtin kBuiltins[] = {
        {"first", 0, F::First},       {"last", 0, F::Last},
        {"first", 1, F::FirstOf},     {"last", 1, F::LastOf},
        {"limit", 2, F::Limit},       {"sort", 0, F::Sort},
        {"sort_by", 1, F::SortBy},    {"group_by", 1, F::GroupBy},
        {"unique", 0, F::Unique},     {"unique_by", 1, F::UniqueBy},
        {"min", 0, F::Min},           {"max", 0, F::Max},
        {"min_by", 1, F::MinBy},      {"max_by", 1, F::MaxBy},
        {"index", 1, F::Index},       {"contains", 1, F::Contains},
        {"has", 1, F::Has},           {"to_entries", 0, F::ToEntries},
        {"add", 0, F::Add},           {"not", 0, F::Not},
        {"all", 0, F::All},           {"any", 0, F::Any},
        {"all", 1, F::AllOf},         {"any", 1, F::AnyOf},
        {"type", 0, F::Type},         {"tostring", 0, F::ToString},
        {"tonumber", 0, F::ToNumber},
    };
    for (const Builtin& b : kBuiltins) {
      if (b.name != w || b.arity != args.size()) continue;
      auto n = MakeNode(Op::Call);
      n->fn = b.fn;
      n->kids = std::move(args);
      return n;
    }
    return nullptr;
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

  // An object's value: postfix terms joined by `|`, as the full language reads it.
  std::unique_ptr<Node> ObjectValue() { return Piped(&Parser::ObjectTerm); }
  std::unique_ptr<Node> ObjectTerm() { return Postfix(true); }

  // A number: digits with an optional fraction and exponent, in JSON's form.
  // Its value is the one the text has; where the full implementation would
  // print it (as a term), it prints as a double, as there.
  std::unique_ptr<Node> NumberLiteral() {
    const size_t start = p_;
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
    const std::string_view text = std::string_view(s_).substr(start, p_ - start);
    auto v = Decode(text);
    if (!v || !v->is_number()) return nullptr;
    bool inexact = false;  // compared exactly, as an input number is
    FVal literal = NumberFromText(text, inexact);
    auto n = MakeNode(Op::Literal);
    n->literal = std::move(literal);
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

}  // namespace

std::optional<PathFilter> PathFilter::Parse(std::string_view expr) {
  Parser p(expr);
  auto root = p.Whole();
  if (!root) return std::nullopt;
  PathFilter f;
  f.root_ = std::move(root);
  return f;
}

}  // namespace quoll::json
