// Decoding of config.yaml: yaml-cpp parses, a lenient walk fills FileConfig.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "config/config.hpp"
#include "util/strings.hpp"

namespace quoll::config {
namespace {

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "null";
  }
}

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

class Decoder {
 public:
  explicit Decoder(size_t budget) : budget_(budget) {}

  Result<FileConfig> Decode(const YAML::Node& root) {
    FileConfig cfg;
    if (root.IsNull()) return cfg;
    for (auto it = root.begin(); it != root.end(); ++it) {
      QUOLL_TRY(Spend());
      auto key = KeyText(it->first);
      if (!key) continue;
      std::string k = util::ToLowerASCII(*key);
      if (k == "current") {
        cfg.Current = QUOLL_TRY(Text(it->second, "current"));
      } else if (k == "profiles") {
        cfg.Profiles = QUOLL_TRY(Profiles(it->second));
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

  static std::optional<std::string> KeyText(const YAML::Node& k) {
    if (k.IsScalar()) return k.Scalar();
    if (k.IsNull()) return std::string();
    return std::nullopt;
  }

  Result<std::map<std::string, Profile>> Profiles(const YAML::Node& n) {
    std::map<std::string, Profile> out;
    if (n.IsNull()) return out;
    if (!n.IsMap())
      return Fail(ParseError(std::string("profiles: expected a mapping, got ") + KindName(n)));
    for (auto it = n.begin(); it != n.end(); ++it) {
      QUOLL_TRY(Spend());
      auto name = KeyText(it->first);
      if (!name) {
        return Fail(ParseError(std::string("profiles: a profile name must be text, got ") +
                               KindName(it->first)));
      }
      out[*name] = QUOLL_TRY(OneProfile(*name, it->second));
    }
    return out;
  }

  Result<Profile> OneProfile(const std::string& name, const YAML::Node& n) {
    Profile p;
    const std::string where = "profile " + util::Quote(name);
    if (n.IsNull()) return p;
    if (!n.IsMap()) {
      return Fail(ParseError(where + ": expected a mapping, got " + KindName(n)));
    }
    for (auto it = n.begin(); it != n.end(); ++it) {
      QUOLL_TRY(Spend());
      auto key = KeyText(it->first);
      if (!key) continue;
      std::string k = util::ToLowerASCII(*key);
      const YAML::Node& v = it->second;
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
  static Result<std::string> Text(const YAML::Node& n, const std::string& where) {
    if (n.IsNull()) return std::string();
    if (n.IsScalar()) return n.Scalar();
    return Fail(ParseError(where + ": expected text, got " + KindName(n)));
  }

  static Result<int64_t> Int(const YAML::Node& n, const std::string& where) {
    if (n.IsNull()) return 0;
    if (!n.IsScalar()) return Fail(ParseError(where + ": expected an integer, got " + KindName(n)));
    if (auto v = ParseLenientInt(n.Scalar())) return *v;
    return Fail(ParseError(where + ": cannot read " + util::Quote(n.Scalar()) + " as an integer"));
  }

  size_t budget_;
};

}  // namespace

Result<FileConfig> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return WrapFail("read config failed", ReaderError(e));
  } catch (const std::exception& e) {
    return WrapFail("read config failed", Error(std::string("yaml: ") + e.what()));
  }
  try {
    if (!root.IsNull() && !root.IsMap()) {
      return WrapFail("read config failed", Error(std::string("yaml: the top level is ") +
                                                  KindName(root) + ", not a mapping"));
    }
    return Decoder(text.size() + 1024).Decode(root);
  } catch (const std::exception& e) {
    return Fail(ParseError(e.what()));
  }
}

}  // namespace quoll::config
