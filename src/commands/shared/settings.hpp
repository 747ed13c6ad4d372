// The rules of the five settings that need more than the configuration module
// knows: what may be stored, what can be used to talk to the platform, and how
// the origin of a value is named to the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "config/config.hpp"
#include "json/value.hpp"

namespace quoll::commands::shared {

// Why the value (already trimmed) may not be stored under the setting, or
// nullopt when it may. An empty text clears a text setting and is allowed.
std::optional<std::string> RefuseSetting(const config::Setting& s, std::string_view value);

// Why the effective value cannot be used to talk to the platform, or nullopt.
// Looser than RefuseSetting: whatever worked before keeps working (a negative
// timeout is no limit, a large retry count is honoured); only a value that
// cannot work, or would send the key in the clear by accident, is named.
std::optional<std::string> UnusableSetting(const config::Setting& s, const config::Profile& p);

// The source column of `config list`: "flag", "env QUOLL_TIMEOUT",
// "file (profile prod)" or "default".
std::string OriginLabel(config::Origin o, const config::Setting& s, const std::string& profile);
// Where the value stands, for messages: "--timeout", "QUOLL_TIMEOUT",
// `profile "prod" in PATH` or "the built-in default".
std::string OriginPlace(config::Origin o, const config::Setting& s, const std::string& profile,
                        const std::string& path);

// The API key as `config list` shows it: "****" and its last four characters;
// shorter keys show nothing of themselves.
std::string MaskKey(std::string_view key);

// A key of this many characters or more is masked wherever it occurs; a
// shorter one is no secret worth cutting words for ("a" would turn "task"
// into "t****sk") and is masked only where a whole string value is that key.
inline constexpr size_t kRealKeyLength = 8;

// Each key masked by MaskKey in a text, or in every string and member name of
// a tree: a key of eight characters or more wherever it occurs, a shorter one
// only where a whole string value is that key (never in a member name).
// whole, when given, counts the strings a key shorter than kRealKeyLength replaced:
// values that were the platform's may have been masked with it.
void ConcealKeys(std::string& s, const std::vector<std::string>& keys, size_t* whole = nullptr);
void ConcealKeys(json::Value& v, const std::vector<std::string>& keys, size_t* whole = nullptr);

// The values completion offers for the setting, with no description.
cli::CompletionList SettingCompletions(const config::Setting& s);

}  // namespace quoll::commands::shared
