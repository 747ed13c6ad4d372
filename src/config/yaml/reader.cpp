// Decoding of config.yaml: libfyaml parses (and rejects every stream that is not
// valid YAML); a lenient walk over its document fills FileConfig.
#include <libfyaml.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/yaml/document.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quoll::config {
namespace {

// Merge keys may pull in mappings that merge further mappings; real files nest a
// level or two.
constexpr int kMaxMergeDepth = 32;

Error ParseError(std::string reason) {
  return Error::Wrap("parse config failed", Error(std::move(reason)));
}

[[nodiscard]] std::unexpected<Error> ReadFail(std::string reason) {
  return WrapFail("read config failed", Error("yaml: " + std::move(reason)));
}

std::optional<int64_t> ParseRadix(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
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
    if (base != 0) {
      auto v = ParseRadix(t.substr(2), base);
      if (!v) return std::nullopt;
      return neg ? -*v : *v;
    }
  }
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
  return static_cast<int64_t>(d);
}

// Node helpers over libfyaml's document. Aliases stay unexpanded in the document
// (one node, however often it is named), so a walk is bounded by the budget below
// rather than by what the aliases would expand to.
enum class Kind { Null, Scalar, Sequence, Map };

std::string_view TagOf(fy_node* n) {
  size_t len = 0;
  const char* t = fy_node_get_tag(n, &len);
  return t == nullptr ? std::string_view() : std::string_view(t, len);
}

std::string_view ScalarOf(fy_node* n) {
  size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return s == nullptr ? std::string_view() : std::string_view(s, len);
}

Kind KindOf(fy_node* n) {
  if (n == nullptr) return Kind::Null;
  switch (fy_node_get_type(n)) {
    case FYNT_SEQUENCE:
      return Kind::Sequence;
    case FYNT_MAPPING:
      return Kind::Map;
    case FYNT_SCALAR:
      break;
  }
  std::string_view tag = TagOf(n);
  if (tag == "tag:yaml.org,2002:null") return Kind::Null;
  if (!tag.empty() || fy_node_get_style(n) != FYNS_PLAIN) return Kind::Scalar;
  std::string_view s = ScalarOf(n);
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::Null;
  return Kind::Scalar;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Sequence:
      return "a sequence";
    case Kind::Map:
      return "a mapping";
    case Kind::Scalar:
      return "a scalar";
    case Kind::Null:
      break;
  }
  return "null";
}

// A plain "<<" key (or one tagged as a merge) merges mappings into its mapping.
bool IsMergeKey(fy_node* k) {
  if (k == nullptr || fy_node_get_type(k) != FYNT_SCALAR) return false;
  std::string_view tag = TagOf(k);
  if (tag == "tag:yaml.org,2002:merge") return true;
  return tag.empty() && fy_node_get_style(k) == FYNS_PLAIN && ScalarOf(k) == "<<";
}

using Entry = std::pair<fy_node*, fy_node*>;

class Decoder {
 public:
  explicit Decoder(size_t budget) : budget_(budget) {}

  Result<FileConfig> Decode(fy_node* root) {
    FileConfig cfg;
    root = QUOLL_TRY(Resolve(root));
    if (KindOf(root) == Kind::Null) return cfg;
    for (const auto& [kn, vn] : QUOLL_TRY(Entries(root))) {
      auto key = KeyText(kn);
      if (!key) continue;
      std::string k = util::ToLowerASCII(*key);
      if (k == "current") {
        cfg.Current = QUOLL_TRY(Text(vn, "current"));
      } else if (k == "profiles") {
        cfg.Profiles = QUOLL_TRY(Profiles(vn));
      }
    }
    return cfg;
  }

 private:
  // Aliases let a small file name the same large mapping many times over; the
  // budget bounds the walk by the size of the text.
  [[nodiscard]] Status Spend() {
    if (budget_ == 0) return Fail(ParseError("too many mapping entries (alias expansion?)"));
    --budget_;
    return {};
  }

  [[nodiscard]] static Result<fy_node*> Resolve(fy_node* n) {
    if (n == nullptr || !fy_node_is_alias(n)) return n;
    fy_node* target = fy_node_resolve_alias(n);
    if (target == nullptr) {
      return ReadFail("unknown anchor " + util::Quote(ScalarOf(n)));
    }
    return target;
  }

  // The mapping's entries with merge keys applied, in an order where a later
  // entry overrides an earlier one: merged mappings first (the last-listed
  // first), then the mapping's own entries.
  [[nodiscard]] Result<std::vector<Entry>> Entries(fy_node* map, int depth = 0) {
    if (depth > kMaxMergeDepth) return Fail(ParseError("merge keys nested too deeply"));
    std::vector<Entry> own;
    std::vector<std::vector<Entry>> merged;
    void* it = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(map, &it)) {
      QUOLL_TRY(Spend());
      fy_node* k = QUOLL_TRY(Resolve(fy_node_pair_key(pair)));
      fy_node* v = QUOLL_TRY(Resolve(fy_node_pair_value(pair)));
      if (!IsMergeKey(k)) {
        own.emplace_back(k, v);
        continue;
      }
      if (KindOf(v) == Kind::Map) {
        merged.push_back(QUOLL_TRY(Entries(v, depth + 1)));
      } else if (KindOf(v) == Kind::Sequence) {
        void* sit = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(v, &sit)) {
          QUOLL_TRY(Spend());
          item = QUOLL_TRY(Resolve(item));
          if (KindOf(item) != Kind::Map) {
            return Fail(ParseError("merge key: expected a mapping, got " +
                                   std::string(KindName(KindOf(item)))));
          }
          merged.push_back(QUOLL_TRY(Entries(item, depth + 1)));
        }
      } else if (KindOf(v) != Kind::Null) {
        return Fail(ParseError("merge key: expected a mapping or a sequence of mappings, got " +
                               std::string(KindName(KindOf(v)))));
      }
    }
    std::vector<Entry> out;
    for (auto m = merged.rbegin(); m != merged.rend(); ++m) {
      out.insert(out.end(), m->begin(), m->end());
    }
    out.insert(out.end(), own.begin(), own.end());
    return out;
  }

  static std::optional<std::string> KeyText(fy_node* k) {
    switch (KindOf(k)) {
      case Kind::Scalar:
        return std::string(ScalarOf(k));
      case Kind::Null:
        return std::string();
      default:
        return std::nullopt;
    }
  }

  [[nodiscard]] Result<std::map<std::string, Profile>> Profiles(fy_node* n) {
    std::map<std::string, Profile> out;
    if (KindOf(n) == Kind::Null) return out;
    if (KindOf(n) != Kind::Map) {
      return Fail(
          ParseError(std::string("profiles: expected a mapping, got ") + KindName(KindOf(n))));
    }
    for (const auto& [kn, vn] : QUOLL_TRY(Entries(n))) {
      auto name = KeyText(kn);
      if (!name) {
        return Fail(ParseError(std::string("profiles: a profile name must be text, got ") +
                               KindName(KindOf(kn))));
      }
      out[*name] = QUOLL_TRY(OneProfile(*name, vn));
    }
    return out;
  }

  [[nodiscard]] Result<Profile> OneProfile(const std::string& name, fy_node* n) {
    Profile p;
    if (KindOf(n) == Kind::Null) return p;
    const std::string where = "profile " + util::Quote(name);
    if (KindOf(n) != Kind::Map) {
      return Fail(ParseError(where + ": expected a mapping, got " + KindName(KindOf(n))));
    }
    for (const auto& [kn, v] : QUOLL_TRY(Entries(n))) {
      auto key = KeyText(kn);
      if (!key) continue;
      std::string k = util::ToLowerASCII(*key);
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
  [[nodiscard]] static Result<std::string> Text(fy_node* n, const std::string& where) {
    Kind k = KindOf(n);
    if (k == Kind::Null) return std::string();
    if (k == Kind::Scalar) return std::string(ScalarOf(n));
    return Fail(ParseError(where + ": expected text, got " + KindName(k)));
  }

  [[nodiscard]] static Result<int64_t> Int(fy_node* n, const std::string& where) {
    Kind k = KindOf(n);
    if (k == Kind::Null) return 0;
    if (k != Kind::Scalar) {
      return Fail(ParseError(where + ": expected an integer, got " + KindName(k)));
    }
    if (auto v = ParseLenientInt(ScalarOf(n))) return *v;
    return Fail(ParseError(where + ": cannot read " + util::Quote(ScalarOf(n)) + " as an integer"));
  }

  size_t budget_;
};

// The parser's first error as "line L, column C: message".
std::string FirstError(fy_diag* diag) {
  void* it = nullptr;
  if (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
    std::string msg = e->msg != nullptr ? e->msg : "invalid YAML";
    // The parser counts lines and columns from 1.
    if (e->line > 0 && e->column > 0) {
      return "line " + std::to_string(e->line) + ", column " + std::to_string(e->column) + ": " +
             msg;
    }
    return msg;
  }
  return "invalid YAML";
}

// YAML streams hold printable characters only. The parser takes a NUL or a
// malformed sequence in a plain scalar for the end of the stream and drops the
// rest of the file, so the text is checked before it gets there.
std::optional<std::string> UnprintableAt(std::string_view text) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    int32_t r = util::DecodeRune(text, i, len);
    auto where = [&] {
      return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
    };
    if (r < 0) return where() + "invalid UTF-8";
    const bool printable = r == 0x09 || r == 0x0a || r == 0x0d || (r >= 0x20 && r <= 0x7e) ||
                           r == 0x85 || (r >= 0xa0 && r <= 0xd7ff) ||
                           (r >= 0xe000 && r <= 0xfffd) || r >= 0x10000;
    if (!printable) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
      return where() + "character " + buf + " is not allowed";
    }
    if (r == 0x0a) {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += len;
  }
  return std::nullopt;
}

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// libfyaml 0.7.12 can crash while freeing a parser that stopped on some errors
// (its indent stack is left inconsistent, e.g. after a tab used as block
// indentation). A parser that failed is therefore never freed: it is kept
// reachable here and goes with the process, which ends soon after a read error.
void Abandon(std::unique_ptr<fy_parser, ParserDeleter>& parser) {
  // Never destroyed, so the parsers stay reachable until the process ends.
  static auto* abandoned = new std::vector<fy_parser*>;
  abandoned->push_back(parser.release());
}
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

// A parsed stream: its documents, or the reason it is no YAML stream.
class Stream {
 public:
  // Empty when the stream parsed; else the first error.
  std::string Load(std::string_view text) {
    if (auto bad = UnprintableAt(text)) return *bad;
    // The parser reports through this object only; nothing is printed.
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    dcfg.level = FYET_ERROR;
    diag_.reset(fy_diag_create(&dcfg));
    if (!diag_) return "cannot create YAML parser";
    fy_diag_set_collect_errors(diag_.get(), true);

    fy_parse_cfg pcfg{};
    pcfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_JSON_NONE);
    pcfg.diag = diag_.get();
    parser_.reset(fy_parser_create(&pcfg));
    if (!parser_) return "cannot create YAML parser";
    static const char kNothing[] = "";
    if (fy_parser_set_string(parser_.get(), text.empty() ? kNothing : text.data(), text.size()) !=
        0) {
      Abandon(parser_);
      return FirstError(diag_.get());
    }
    // The whole stream is checked.
    while (fy_document* d = fy_parse_load_document(parser_.get())) docs_.push_back(d);
    if (fy_parser_get_stream_error(parser_.get()) || fy_diag_got_error(diag_.get())) {
      Release();
      Abandon(parser_);
      return FirstError(diag_.get());
    }
    return {};
  }
  // The first document's root; null for an empty stream.
  fy_node* Root() const { return docs_.empty() ? nullptr : fy_document_root(docs_.front()); }
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { Release(); }

 private:
  void Release() {
    for (fy_document* d : docs_) fy_parse_document_destroy(parser_.get(), d);
    docs_.clear();
  }
  std::unique_ptr<fy_diag, DiagDeleter> diag_;  // outlives the parser, which reports to it
  std::unique_ptr<fy_parser, ParserDeleter> parser_;
  std::vector<fy_document*> docs_;
};

// A plain scalar's type under YAML 1.2's core schema.
yaml::Node::Kind PlainKind(std::string_view s) {
  using K = yaml::Node::Kind;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return K::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return K::Bool;
  }
  std::string_view t = s;
  if (t.front() == '-' || t.front() == '+') t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return K::Number;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return K::Number;
  auto digits = [](std::string_view d, std::string_view set) {
    return !d.empty() && d.find_first_not_of(set) == std::string_view::npos;
  };
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    return digits(s.substr(2), s[1] == 'o' ? "01234567" : "0123456789abcdefABCDEF") ? K::Number
                                                                                    : K::String;
  }
  // [0-9]+ ( . [0-9]* )? or . [0-9]+, then an optional exponent.
  size_t i = 0, whole = 0, frac = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++whole;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac;
  }
  if (whole == 0 && frac == 0) return K::String;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (!digits(t.substr(i), "0123456789")) return K::String;
    i = t.size();
  }
  return i == t.size() ? K::Number : K::String;
}

class TreeReader {
 public:
  explicit TreeReader(const yaml::Limits& limits) : limits_(limits), left_(limits.maxNodes) {}

  [[nodiscard]] Result<yaml::Node> Read(fy_node* n, int depth) {
    if (depth > limits_.maxDepth) {
      return Fail("nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
    }
    if (left_ == 0) {
      return Fail("more than " + std::to_string(limits_.maxNodes) + " nodes (alias expansion?)");
    }
    --left_;
    n = QUOLL_TRY(Resolve(n));
    yaml::Node out;
    if (n == nullptr) return out;
    switch (fy_node_get_type(n)) {
      case FYNT_SEQUENCE: {
        out.kind = yaml::Node::Kind::Sequence;
        void* it = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(n, &it)) {
          out.items.push_back(QUOLL_TRY(Read(item, depth + 1)));
        }
        return out;
      }
      case FYNT_MAPPING:
        return Map(n, depth);
      case FYNT_SCALAR:
        break;
    }
    out.text = std::string(ScalarOf(n));
    const std::string_view tag = TagOf(n);
    using K = yaml::Node::Kind;
    if (tag.empty() && fy_node_get_style(n) == FYNS_PLAIN) {
      out.kind = PlainKind(out.text);
    } else if (tag == "tag:yaml.org,2002:null") {
      out.kind = K::Null;
    } else if (tag == "tag:yaml.org,2002:bool") {
      out.kind = K::Bool;
    } else if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
      out.kind = PlainKind(out.text) == K::Number ? K::Number : K::String;
    } else {
      out.kind = K::String;
    }
    return out;
  }

 private:
  [[nodiscard]] static Result<fy_node*> Resolve(fy_node* n) {
    if (n == nullptr || !fy_node_is_alias(n)) return n;
    fy_node* target = fy_node_resolve_alias(n);
    if (target == nullptr) return Fail("unknown anchor " + util::Quote(ScalarOf(n)));
    return target;
  }

  // Members in file order; "<<" merges mappings whose keys the mapping's own override.
  [[nodiscard]] Result<yaml::Node> Map(fy_node* n, int depth) {
    yaml::Node out;
    out.kind = yaml::Node::Kind::Map;
    std::vector<yaml::Member> merged;
    auto put = [](std::vector<yaml::Member>& to, std::string key, yaml::Node v) {
      for (auto& m : to) {
        if (m.key == key) {
          m.value = std::move(v);
          return;
        }
      }
      to.push_back({std::move(key), std::move(v)});
    };
    void* it = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(n, &it)) {
      fy_node* k = QUOLL_TRY(Resolve(fy_node_pair_key(pair)));
      yaml::Node v = QUOLL_TRY(Read(fy_node_pair_value(pair), depth + 1));
      if (IsMergeKey(k)) {
        std::vector<yaml::Node> sources;
        if (v.kind == yaml::Node::Kind::Map) {
          sources.push_back(std::move(v));
        } else if (v.kind == yaml::Node::Kind::Sequence) {
          sources = std::move(v.items);
        }
        // Of several merged mappings the first listed wins.
        for (auto s = sources.rbegin(); s != sources.rend(); ++s) {
          if (s->kind != yaml::Node::Kind::Map) return Fail("a merge key takes mappings only");
          for (auto& m : s->members) put(merged, m.key, std::move(m.value));
        }
        continue;
      }
      if (k != nullptr && fy_node_get_type(k) != FYNT_SCALAR) {
        return Fail("a mapping key is not a scalar");
      }
      put(out.members, std::string(k == nullptr ? std::string_view() : ScalarOf(k)), std::move(v));
    }
    for (auto& m : merged) {
      bool own = false;
      for (const auto& o : out.members) own = own || o.key == m.key;
      if (!own) out.members.push_back(std::move(m));
    }
    return out;
  }

  const yaml::Limits& limits_;
  size_t left_;
};

}  // namespace

Result<FileConfig> ParseYAML(std::string_view text) {
  Stream stream;
  if (std::string bad = stream.Load(text); !bad.empty()) return ReadFail(bad);
  // The first document is the configuration.
  fy_node* root = stream.Root();
  Kind k = KindOf(root);
  if (k != Kind::Null && k != Kind::Map) {
    return ReadFail(std::string("the top level is ") + KindName(k) + ", not a mapping");
  }
  return Decoder(text.size() + 1024).Decode(root);
}

Result<yaml::Node> yaml::ReadDocument(std::string_view text, const Limits& limits) {
  if (text.size() > limits.maxBytes) {
    return Fail("larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  Stream stream;
  if (std::string bad = stream.Load(text); !bad.empty()) return Fail(bad);
  return TreeReader(limits).Read(stream.Root(), 0);
}

}  // namespace quoll::config
