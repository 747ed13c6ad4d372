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

}  // namespace

Result<FileConfig> ParseYAML(std::string_view text) {
  if (auto bad = UnprintableAt(text)) return ReadFail(*bad);
  // The parser reports through this object only; nothing is printed.
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  dcfg.level = FYET_ERROR;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return ReadFail("cannot create YAML parser");
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg pcfg{};
  pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_JSON_NONE);
  pcfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&pcfg));
  if (!parser) return ReadFail("cannot create YAML parser");
  // An empty stream is an empty configuration.
  static const char kNothing[] = "";
  if (fy_parser_set_string(parser.get(), text.empty() ? kNothing : text.data(), text.size()) != 0) {
    Abandon(parser);
    return ReadFail(FirstError(diag.get()));
  }

  // The whole stream is checked; the first document is the configuration.
  auto destroy = [&](fy_document* d) { fy_parse_document_destroy(parser.get(), d); };
  std::vector<std::unique_ptr<fy_document, decltype(destroy)>> docs;
  while (fy_document* d = fy_parse_load_document(parser.get())) docs.emplace_back(d, destroy);
  if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get())) {
    docs.clear();
    Abandon(parser);
    return ReadFail(FirstError(diag.get()));
  }
  fy_node* root = docs.empty() ? nullptr : fy_document_root(docs.front().get());
  Kind k = KindOf(root);
  if (k != Kind::Null && k != Kind::Map) {
    return ReadFail(std::string("the top level is ") + KindName(k) + ", not a mapping");
  }
  return Decoder(text.size() + 1024).Decode(root);
}

}  // namespace quoll::config
