// The five connection settings in one table: their names in the file, on the
// command line and in the environment, their kind and default, the texts that
// help and completion show, and where each lives in a Profile and in the
// override set. Resolution, `config get/set/list`, completion and help read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quoll::config {

struct Profile;
struct Overrides;

// What a setting is when nothing sets it, in every place that needs it: a
// profile's normal form, the global flags' defaults, the table below.
inline constexpr std::string_view kDefaultTimeout = "30s";
inline constexpr int64_t kDefaultRetry = 3;
inline constexpr int64_t kDefaultConcurrency = 4;

enum class SettingKind {
  URL,       // an absolute http(s) URL
  Secret,    // the API key: never shown, no control characters
  Duration,  // a duration with its unit ("30s"); "0" is no limit
  Count,     // a positive integer
};

struct Setting {
  std::string_view key = {};   // in config.yaml and for `config get/set`: "base_url"
  std::string_view flag = {};  // the global flag, without dashes: "base-url"
  const char* env = nullptr;   // "QUOLL_BASE_URL"
  SettingKind kind = SettingKind::URL;
  std::string_view usage = {};                       // the global flag's help line
  std::string_view about = {};                       // a description for completion of the key
  std::string_view env_help = {};                    // the line `help environment` shows
  std::string_view example = {};                     // a valid value, for hints
  std::array<std::string_view, 3> completions = {};  // values completion offers
  int64_t max = 0;                                   // Count: the largest value `config set` stores
  // The value when neither flag, environment nor file sets it (the text or the
  // number, as below); the API key has none.
  std::string_view default_text = {};
  int64_t default_number = 0;
  // Exactly one pair is set: the text or the number, in the profile and in the
  // flag values of the override set.
  std::string Profile::*text = nullptr;
  int64_t Profile::*number = nullptr;
  std::string Overrides::*flag_text = nullptr;
  int64_t Overrides::*flag_number = nullptr;
  bool Overrides::*flag_given = nullptr;  // numbers: the flag was on the command line
};

inline constexpr size_t kSettingCount = 5;
const std::array<Setting, kSettingCount>& Settings();
// The setting of that key (already trimmed and lowered), or nullptr.
const Setting* FindSetting(std::string_view key);
// "base_url, api_key, timeout, retry, concurrency".
std::string SettingKeyList();

// Where an effective value came from.
enum class Origin { Default, File, Env, Flag };

// The environment as resolution reads it: the raw value or nullptr.
using Getenv = std::function<const char*(const char*)>;
Getenv ProcessEnv();

}  // namespace quoll::config
