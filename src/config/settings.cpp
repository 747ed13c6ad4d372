/*
 * Describes each profile setting once, as a row that ties its key, flag and environment variable
 * to the fields holding it in Profile and Overrides. Manager::Resolve walks the rows by index and
 * reads or writes those fields through the member pointers, so it names no setting itself. It
 * records where each value came from under the same index, which makes row order part of the
 * contract with Resolved::origins. Key lookup and the key list read the same table, and ProcessEnv
 * supplies Resolve's default environment.
 */
#include "config/settings.hpp"

#include <cstdlib>

#include "config/config.hpp"

namespace quoll::config {

// A row fills either text and flag_text, or number, flag_number and flag_given. Resolve takes the
// number branch whenever text is null, so a row with neither would dereference a null member
// pointer.
const std::array<Setting, kSettingCount>& Settings() {
  // Retries beyond a hundred only prolong a failure; the --all fetch runs at
  // most 64 requests at a time, so a higher concurrency would be a promise
  // nothing keeps.
  static const std::array<Setting, kSettingCount> table = {{
      {.key = "base_url",
       .flag = "base-url",
       .env = "QUOLL_BASE_URL",
       .kind = SettingKind::URL,
       .usage = "API base url",
       .about = "API base url",
       .env_help = "API base URL. Overrides the profile's base_url; --base-url overrides it.",
       .example = "https://velmora.example.com/prod-api",
       .default_text = kDefaultBaseURL,
       .text = &Profile::BaseURL,
       .flag_text = &Overrides::BaseURL},
      {.key = "api_key",
       .flag = "api-key",
       .env = "QUOLL_API_KEY",
       .kind = SettingKind::Secret,
       .usage = "API key",
       .about = "API key",
       .env_help =
           "API key. Overrides the profile's api_key and the keyring; --api-key overrides it.",
       .example = "your-api-key",
       .text = &Profile::APIKey,
       .flag_text = &Overrides::APIKey},
      {.key = "timeout",
       .flag = "timeout",
       .env = "QUOLL_TIMEOUT",
       .kind = SettingKind::Duration,
       .usage = "request timeout, e.g. 30s",
       .about = "request timeout, e.g. 30s",
       .env_help =
           "Request timeout, e.g. 30s. Overrides the profile's timeout; --timeout overrides it.",
       .example = "30s",
       .completions = {"30s", "1m", "5m"},
       .default_text = kDefaultTimeout,
       .text = &Profile::Timeout,
       .flag_text = &Overrides::Timeout},
      {.key = "retry",
       .flag = "retry",
       .env = "QUOLL_RETRY",
       .kind = SettingKind::Count,
       .usage = "request retry count",
       .about = "request retry count",
       .env_help = "Request retry count, a decimal integer (any other value is ignored). "
                   "Overrides the profile's retry; --retry overrides it.",
       .example = "5",
       .completions = {"3", "5", "10"},
       .max = 100,
       .default_number = kDefaultRetry,
       .number = &Profile::Retry,
       .flag_number = &Overrides::Retry,
       .flag_given = &Overrides::RetrySet},
      {.key = "concurrency",
       .flag = "concurrency",
       .env = "QUOLL_CONCURRENCY",
       .kind = SettingKind::Count,
       .usage = "concurrency setting",
       .about = "parallel requests (--all)",
       .env_help = "Concurrency setting, a decimal integer (any other value is ignored). "
                   "Overrides the profile's concurrency; --concurrency overrides it.",
       .example = "8",
       .completions = {"4", "8", "16"},
       .max = 64,
       .default_number = kDefaultConcurrency,
       .number = &Profile::Concurrency,
       .flag_number = &Overrides::Concurrency,
       .flag_given = &Overrides::ConcurrencySet},
  }};
  return table;
}

// Exact, case-sensitive match on the key: "base_url" is found, the flag spelling "base-url" gives
// nullptr.
const Setting* FindSetting(std::string_view key) {
  for (const Setting& s : Settings()) {
    // The pointer stays valid after return because the table is a function-local static.
    if (s.key == key) return &s;
  }
  return nullptr;
}

// Keys come in table order: "base_url, api_key, timeout, retry, concurrency".
std::string SettingKeyList() {
  std::string out;
  for (const Setting& s : Settings()) {
    if (!out.empty()) out += ", ";
    out += s.key;
  }
  return out;
}

Getenv ProcessEnv() {
  // Looks the variable up at each call, with no snapshot; an unset one gives null, which Resolve
  // treats as empty.
  return [](const char* name) -> const char* { return std::getenv(name); };
}

}  // namespace quoll::config
