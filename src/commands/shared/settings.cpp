#include "commands/shared/settings.hpp"

#include <chrono>

#include "cli/command.hpp"
#include "commands/shared/runtime.hpp"
#include "json/codec.hpp"
#include "util/strings.hpp"

namespace quoll::commands::shared {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The scheme, compared without regard to case as URLs do.
bool HasHTTPScheme(std::string_view url) {
  std::string head = util::ToLowerASCII(url.substr(0, 8));
  return util::StartsWith(head, "https://") || util::StartsWith(head, "http://");
}

std::optional<std::string> RefuseURL(const config::Setting& s, std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (!HasHTTPScheme(v)) return std::string(s.key) + " must start with https:// or http://";
  for (char c : v) {
    // Plain char may be signed, and then the bytes of UTF-8 text would be negative and fall under
    // the 0x20 limit; the cast keeps them allowed.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return std::string(s.key) + " must not contain spaces or control characters";
    }
  }
  if (v.substr(v.find("://") + 3).empty()) return std::string(s.key) + " must name a host";
  return std::nullopt;
}

// A request timeout below a millisecond cannot complete, and one above a day
// is a typo for a smaller one; 0 keeps its meaning of no limit.
std::optional<std::string> RefuseDuration(const config::Setting& s, std::string_view v) {
  if (v.empty()) return std::nullopt;
  auto d = cli::ParseDuration(v);
  if (!d) {
    return "invalid " + std::string(s.key) + " " + util::Quote(v) +
           ": a duration needs its unit (ms, s, m, h)";
  }
  if (d->count() < 0) return std::string(s.key) + " must not be negative";
  // Zero passes this test and the sign test before it, so "no limit" can be stored. The bounds are
  // inclusive: exactly 1ms and exactly 24h are accepted.
  if (d->count() > 0 && *d < milliseconds(1)) {
    return std::string(s.key) + " must be at least 1ms (0 means no limit)";
  }
  if (*d > hours(24)) return std::string(s.key) + " must be at most 24h (0 means no limit)";
  return std::nullopt;
}

// Unlike the two text checks above, this one has no exemption for empty text. The upper bound
// comes from the setting itself and is inclusive.
std::optional<std::string> RefuseCount(const config::Setting& s, std::string_view v) {
  auto n = util::ParseStrictInt64(v);
  if (!n || *n <= 0) return std::string(s.key) + " must be positive integer";
  if (*n > s.max) return std::string(s.key) + " must be at most " + std::to_string(s.max);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RefuseSetting(const config::Setting& s, std::string_view value) {
  // The module's own refusal wins, so the checks by kind see only values it has let through.
  if (auto why = config::RefuseValue(s.key, value)) return why;
  switch (s.kind) {
    case config::SettingKind::URL:
      return RefuseURL(s, value);
    case config::SettingKind::Duration:
      return RefuseDuration(s, value);
    case config::SettingKind::Count:
      return RefuseCount(s, value);
    case config::SettingKind::Secret:
      break;  // RefuseValue has said all there is
  }
  return std::nullopt;
}

// The value is read through the member pointer s.text, which is followed only for the URL and
// Duration kinds.
std::optional<std::string> UnusableSetting(const config::Setting& s, const config::Profile& p) {
  switch (s.kind) {
    case config::SettingKind::URL: {
      const std::string& url = p.*s.text;
      // Blanks around the URL are ignored for the test, but the message quotes the text as stored.
      if (HasHTTPScheme(util::TrimSpace(url))) return std::nullopt;
      return std::string(s.key) + " " + util::Quote(url) +
             " does not start with https:// or http://";
    }
    case config::SettingKind::Duration: {
      auto d = ParseTimeout(p.*s.text);
      if (d) return std::nullopt;
      return d.error().text();
    }
    case config::SettingKind::Secret:
    case config::SettingKind::Count:
      break;  // any stored key or integer can be sent
  }
  return std::nullopt;
}

std::string OriginLabel(config::Origin o, const config::Setting& s, const std::string& profile) {
  switch (o) {
    case config::Origin::Flag:
      return "flag";
    case config::Origin::Env:
      return std::string("env ") + s.env;
    case config::Origin::File:
      return "file (profile " + profile + ")";
    case config::Origin::Default:
      break;
  }
  return "default";
}

std::string OriginPlace(config::Origin o, const config::Setting& s, const std::string& profile,
                        const std::string& path) {
  switch (o) {
    case config::Origin::Flag:
      return "--" + std::string(s.flag);
    case config::Origin::Env:
      return s.env;
    case config::Origin::File:
      return "profile " + util::Quote(profile) + " in " + path;
    case config::Origin::Default:
      break;
  }
  return "the built-in default";
}

cli::CompletionList SettingCompletions(const config::Setting& s) {
  cli::CompletionList out;
  for (std::string_view v : s.completions) {
    // Empty entries are skipped, so a setting may leave slots of its completion list unused.
    if (!v.empty()) out.push_back({std::string(v), ""});
  }
  return out;
}

std::string MaskKey(std::string_view key) {
  if (key.empty()) return {};
  size_t n = 0;
  size_t start = key.size();
  // Count code points from the end so a multi-byte character is not cut.
  while (start > 0 && n < 4) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++n;
  }
  // A short key would be told by its tail: under twice the tail's length, none shows.
  size_t before = 0;
  for (size_t i = 0; i < start && before < 4; ++i) {
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) ++before;
  }
  if (before < 4) return "****";
  return "****" + std::string(key.substr(start));
}

namespace {

// Each occurrence of key in s, masked.
void MaskEach(std::string& s, const std::string& key) {
  const std::string mask = MaskKey(key);
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + mask.size())) {
    s.replace(at, key.size(), mask);
  }
}

// Whether key can stand inside the text of a JSON number.
bool CouldBeNumberText(std::string_view key) {
  return key.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
}

}  // namespace

namespace {

// short_whole: a key shorter than kRealKeyLength is masked where the whole text
// equals it; otherwise only keys of real length are looked for.
bool MaskIn(std::string& s, const std::vector<std::string>& keys, bool short_whole,
            size_t* whole = nullptr) {
  bool masked = false;
  for (const std::string& key : keys) {
    if (key.size() >= kRealKeyLength) {
      if (s.find(key) == std::string::npos) continue;
      MaskEach(s, key);
      masked = true;
    } else if (short_whole && s == key) {
      s = MaskKey(key);
      masked = true;
      if (whole != nullptr) ++*whole;
    }
  }
  return masked;
}

void ConcealText(std::string& s, const std::vector<std::string>& keys, bool short_whole,
                 size_t* whole = nullptr) {
  MaskIn(s, keys, short_whole, whole);
  // Text given to a model loses the characters nobody sees (util::MakeInert), which
  // joins a key split by one: such a text is masked as it will read. Text without
  // one (a long log, mostly) is not copied.
  if (!util::HasUnseen(s)) return;
  std::string inert = util::MakeInert(s);
  if (inert.size() != s.size() && MaskIn(inert, keys, short_whole, whole)) s = std::move(inert);
}

}  // namespace

void ConcealKeys(std::string& s, const std::vector<std::string>& keys, size_t* whole) {
  ConcealText(s, keys, true, whole);
}

void ConcealKeys(json::Value& v, const std::vector<std::string>& keys, size_t* whole) {
  if (v.is_string()) {
    ConcealKeys(v.as_string(), keys, whole);
  } else if (v.is_number()) {
    // A key of digits echoed as a number: the number becomes its masked text.
    std::string text;
    for (const std::string& key : keys) {
      if (key.size() < kRealKeyLength || !CouldBeNumberText(key)) continue;
      if (text.empty()) text = json::Encode(v);
      MaskEach(text, key);
    }
    if (!text.empty() && text != json::Encode(v)) v = json::Value(std::move(text));
  } else if (v.is_array()) {
    for (json::Value& item : v.as_array()) ConcealKeys(item, keys, whole);
  } else if (v.is_object()) {
    json::Object concealed;
    for (auto& [name, member] : v.as_object()) {
      // A member name is masked for keys of real length only: a short key
      // that names a member is a word, not an echo of the key.
      std::string shown = name;
      ConcealText(shown, keys, false);
      ConcealKeys(member, keys, whole);
      // A masked name may meet a member the platform named so: both are kept.
      if (shown != name && concealed.find(shown) != nullptr) {
        const std::string base = shown;
        for (int n = 2; concealed.find(shown) != nullptr; ++n) {
          shown = base + "#" + std::to_string(n);
        }
      }
      concealed.set(std::move(shown), std::move(member));
    }
    v = json::Value(std::move(concealed));
  }
}

}  // namespace quoll::commands::shared
