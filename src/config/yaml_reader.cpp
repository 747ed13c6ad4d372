// Decoding of config.yaml: yaml-cpp parses, a lenient walk fills FileConfig.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "util/strings.hpp"

namespace quoll::config {
namespace {

// A light document tree built from the parser's events. yaml-cpp's own node
// tree costs several times the parse itself; this one is a few vectors. Aliases
// point at the anchored node, so the tree is a graph of the document's size.
struct YNode {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  std::string text;
  std::vector<const YNode*> items;  // a sequence's items; a map's key, value, key, ...
};

// Rebuilds nesting from a flat run of events: a start event adds a node to the innermost open
// collection and then opens it, and the matching end event closes it. For `a: [1, 2]` the map ends
// up with two items, the scalar `a` and the sequence, and the sequence with its two scalars.
class TreeBuilder : public YAML::EventHandler {
 public:
  // Null when the stream held no node. The pointer leads into arena_, so it is good only while the
  // builder lives.
  const YNode* root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    Add(New(YNode::Kind::Null, anchor));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An empty slot is a gap left by the resize in New. The exception carries the alias's mark, so
    // ParseYAML can report its position.
    if (anchor >= anchors_.size() || anchors_[anchor] == nullptr) {
      throw YAML::ParserException(mark, "unknown anchor");
    }
    Add(anchors_[anchor]);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    YNode* n = New(YNode::Kind::Scalar, anchor);
    n->text = value;
    Add(n);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(New(YNode::Kind::Sequence, anchor));
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(New(YNode::Kind::Map, anchor));
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  YNode* New(YNode::Kind kind, YAML::anchor_t anchor) {
    // A deque keeps its elements in place as it grows at the end. items, stack_ and anchors_ all
    // hold raw pointers to nodes, which a growing vector would leave dangling.
    YNode* n = &arena_.emplace_back();
    n->kind = kind;
    if (anchor != YAML::NullAnchor) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1, nullptr);
      // Registered when a collection starts, not when it ends, so an alias inside its own anchored
      // collection resolves and makes a cycle in the graph.
      anchors_[anchor] = n;
    }
    return n;
  }
  void Add(const YNode* n) {
    // With no collection open the node is the top level, and the first such node stays the root.
    if (!stack_.empty()) {
      stack_.back()->items.push_back(n);
    } else if (root_ == nullptr) {
      root_ = n;
    }
  }
  void Open(YNode* n) {
    // Attach to the parent before pushing: the other way round the node would become its own
    // child, and a top-level collection would never become root_.
    Add(n);
    stack_.push_back(n);
  }

  std::deque<YNode> arena_;
  std::vector<YNode*> stack_;
  // Indexed by the parser's anchor number; null where no node has that number.
  std::vector<const YNode*> anchors_;
  const YNode* root_ = nullptr;
};

const char* KindName(const YNode& n) {
  switch (n.kind) {
    case YNode::Kind::Sequence:
      return "a sequence";
    case YNode::Kind::Map:
      return "a mapping";
    case YNode::Kind::Scalar:
      return "a scalar";
    case YNode::Kind::Null:
      break;
  }
  return "null";
}

// Errors in the content of the mappings get this prefix; syntax errors and a wrong top level are
// reported by ParseYAML as "read config failed".
Error ParseError(std::string reason) {
  return Error::Wrap("parse config failed", Error(std::move(reason)));
}

// "yaml: line L, column C: reason" from a yaml-cpp exception.
Error ReaderError(const YAML::Exception& e) {
  std::string reason = e.msg;
  if (dynamic_cast<const YAML::DeepRecursion*>(&e) != nullptr) {
    reason = "nesting too deep";
  }
  std::string text = "yaml: ";
  if (!e.mark.is_null()) {
    text += "line " + std::to_string(e.mark.line + 1) + ", column " +
            std::to_string(e.mark.column + 1) + ": ";
  }
  return Error(text + reason);
}

std::optional<int64_t> ParseRadix(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars stops at the first character that is no digit of the base, so "1g" in base 16
  // parses as 1 with text left over and is refused here.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  // Keeping the magnitude within int64 also lets the caller negate the result without overflow.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Integers as YAML writes them: decimal with sign, 0x/0o/0b, underscores as
// digit separators, and floats holding a whole number (3.0, 1e3).
std::optional<int64_t> ParseLenientInt(std::string_view raw) {
  std::string s;
  for (char c : util::TrimSpace(raw)) {
    if (c != '_') s.push_back(c);
  }
  // Tried before the floating-point route, since a double cannot represent every integer beyond
  // 2^53.
  if (auto v = util::ParseStrictInt64(s)) return v;
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.size() > 2 && t[0] == '0') {
    int base = 0;
    switch (t[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
    }
    // A radix prefix settles the matter: "-0x10" gives -16, while "0x1g" fails without being tried
    // as a float.
    if (base != 0) {
      auto v = ParseRadix(t.substr(2), base);
      if (!v) return std::nullopt;
      return neg ? -*v : *v;
    }
  }
  // from_chars would also accept "inf", "nan" and a minus sign of its own, so the text must start
  // with a digit or a dot; this refuses "+-5".
  if (t.empty() || !((t[0] >= '0' && t[0] <= '9') || t[0] == '.')) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  if (neg) d = -d;
  // 2^63 is the first double past the int64 range.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
      d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  // "1e3" arrives here as 1000, while "2.5" was refused above. The range test must come first,
  // because converting an out-of-range double is undefined.
  return static_cast<int64_t>(d);
}

using Kind = YNode::Kind;

// Walks at most three levels of mappings (top level, profiles, one profile) and never recurses, so
// even a cycle made by aliases ends. Unknown keys are ignored but still use up budget.
class Decoder {
 public:
  explicit Decoder(size_t budget) : budget_(budget) {}

  // The root must be null or a mapping, which ParseYAML checks; a sequence's items would be
  // misread here as keys and values.
  Result<FileConfig> Decode(const YNode& root) {
    FileConfig cfg;
    if (root.kind == Kind::Null) return cfg;
    for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
      QUOLL_TRY(Spend());
      auto key = KeyText(*root.items[i]);
      if (!key) continue;
      // Field names ignore ASCII case, so "Current" and "current" set the same field and the later
      // one wins.
      std::string k = util::ToLowerASCII(*key);
      if (k == "current") {
        cfg.Current = QUOLL_TRY(Text(*root.items[i + 1], "current"));
      } else if (k == "profiles") {
        // A repeated "profiles" key replaces the earlier map as a whole; the two are not merged.
        cfg.Profiles = QUOLL_TRY(Profiles(*root.items[i + 1]));
      }
    }
    return cfg;
  }

 private:
  // Aliases let a small file name the same large mapping many times over; the
  // budget bounds the walk by the size of the text.
  Status Spend() {
    if (budget_ == 0) return Fail(ParseError("too many mapping entries (alias expansion?)"));
    --budget_;
    return {};
  }

  static std::optional<std::string> KeyText(const YNode& k) {
    if (k.kind == Kind::Scalar) return k.text;
    // A null key counts as the empty name, whereas a sequence or mapping as key has no text:
    // Profiles rejects it, the other walks skip it.
    if (k.kind == Kind::Null) return std::string();
    return std::nullopt;
  }

  Result<std::map<std::string, Profile>> Profiles(const YNode& n) {
    std::map<std::string, Profile> out;
    if (n.kind == Kind::Null) return out;
    if (n.kind != Kind::Map) {
      return Fail(ParseError(std::string("profiles: expected a mapping, got ") + KindName(n)));
    }
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      QUOLL_TRY(Spend());
      auto name = KeyText(*n.items[i]);
      if (!name) {
        return Fail(ParseError(std::string("profiles: a profile name must be text, got ") +
                               KindName(*n.items[i])));
      }
      // Profile names keep their case, unlike field names. A duplicate name replaces the whole
      // earlier profile, not just the fields it repeats.
      out[*name] = QUOLL_TRY(OneProfile(*name, *n.items[i + 1]));
    }
    return out;
  }

  Result<Profile> OneProfile(const std::string& name, const YNode& n) {
    Profile p;
    // A name with nothing after it, as in `dev:`, is a valid profile with default fields.
    if (n.kind == Kind::Null) return p;
    const std::string where = "profile " + util::Quote(name);
    if (n.kind != Kind::Map) {
      return Fail(ParseError(where + ": expected a mapping, got " + KindName(n)));
    }
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      QUOLL_TRY(Spend());
      auto key = KeyText(*n.items[i]);
      if (!key) continue;
      std::string k = util::ToLowerASCII(*key);
      const YNode& v = *n.items[i + 1];
      if (k == "base_url") {
        p.BaseURL = QUOLL_TRY(Text(v, where + ": base_url"));
      } else if (k == "api_key") {
        p.APIKey = QUOLL_TRY(Text(v, where + ": api_key"));
      } else if (k == "timeout") {
        p.Timeout = QUOLL_TRY(Text(v, where + ": timeout"));
      } else if (k == "retry") {
        p.Retry = QUOLL_TRY(Int(v, where + ": retry"));
      } else if (k == "concurrency") {
        p.Concurrency = QUOLL_TRY(Int(v, where + ": concurrency"));
      }
    }
    return p;
  }

  // A scalar of any kind (number, boolean, text) gives its text as written.
  static Result<std::string> Text(const YNode& n, const std::string& where) {
    if (n.kind == Kind::Null) return std::string();
    if (n.kind == Kind::Scalar) return n.text;
    return Fail(ParseError(where + ": expected text, got " + KindName(n)));
  }

  static Result<int64_t> Int(const YNode& n, const std::string& where) {
    // A key with no value reads as 0, not as an error.
    if (n.kind == Kind::Null) return 0;
    if (n.kind != Kind::Scalar) {
      return Fail(ParseError(where + ": expected an integer, got " + KindName(n)));
    }
    if (auto v = ParseLenientInt(n.text)) return *v;
    return Fail(ParseError(where + ": cannot read " + util::Quote(n.text) + " as an integer"));
  }

  size_t budget_;
};

}  // namespace

Result<FileConfig> ParseYAML(std::string_view text) {
  // Declared outside the try block because the decoder still reads nodes from its arena after
  // parsing.
  TreeBuilder tree;
  try {
    // The braces matter: with parentheses this line would declare a function instead of a stream.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    parser.HandleNextDocument(tree);  // only the first document counts
  } catch (const YAML::Exception& e) {
    // This handler must precede the general one, since YAML::Exception derives from std::exception
    // and would lose its position there.
    return WrapFail("read config failed", ReaderError(e));
  } catch (const std::exception& e) {
    return WrapFail("read config failed", Error(std::string("yaml: ") + e.what()));
  }
  static const YNode kEmpty;
  // A stream without any node decodes like a null document, to a default configuration.
  const YNode& root = tree.root() != nullptr ? *tree.root() : kEmpty;
  if (root.kind != Kind::Null && root.kind != Kind::Map) {
    return WrapFail("read config failed", Error(std::string("yaml: the top level is ") +
                                                KindName(root) + ", not a mapping"));
  }
  // A written entry takes at least one byte, so a file without aliases cannot run out. A 200-byte
  // text may visit 1224 entries, counted across all levels together; the next one fails.
  return Decoder(text.size() + 1024).Decode(root);
}

}  // namespace quoll::config
