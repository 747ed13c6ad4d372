// Named connection profiles in config.yaml and the effective-profile resolution.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quoll::config {

struct Profile {
  std::string BaseURL;
  std::string APIKey;
  std::string Timeout;
  int64_t Retry = 0;
  int64_t Concurrency = 0;
  bool operator==(const Profile&) const = default;
};

struct FileConfig {
  std::map<std::string, Profile> Profiles;
  std::string Current;
};

// The override set the root pre-run hands to EffectiveProfile.
struct Overrides {
  std::string ProfileName;
  std::string BaseURL;
  std::string APIKey;
  std::string Timeout;
  int64_t Retry = 3;
  int64_t Concurrency = 4;
  bool RetrySet = false;
  bool ConcurrencySet = false;
  bool ProfileSet = false;
};

// Where each effective setting came from: "flag", "env QUOLL_…",
// "file (profile NAME)" or "default".
struct Sources {
  std::string BaseURL, APIKey, Timeout, Retry, Concurrency;
};

// The platform's development API, used when no base URL is configured anywhere.
inline constexpr std::string_view kDefaultBaseURL = "https://dev.velmora.cn/dev-api";
inline constexpr std::string_view kFallbackProfileName = "prod";

Profile defaultProfile();
// Current "prod" with one profile "prod" holding defaultProfile().
FileConfig defaultConfig();
Profile normalizeProfile(Profile p);
// Natural order of profile names: digit runs compare as numbers.
bool NaturalLess(std::string_view a, std::string_view b);

// XDG_CONFIG_HOME or HOME/.config, + "/velmora/config.yaml", cleaned.
Result<std::string> DefaultPath();

class Manager {
 public:
  // A blank path means DefaultPath(). Does not touch the disk.
  static Result<Manager> NewManager(std::string_view path);

  Status Load();
  Status Save() const;
  const std::string& Path() const { return path_; }

  std::string CurrentProfileName() const;
  Status SetCurrentProfileName(const std::string& name);
  std::pair<Profile, bool> GetProfile(const std::string& name) const;
  void UpsertProfile(const std::string& name, Profile p);
  std::map<std::string, Profile> ListProfiles() const;
  Status UpdateCurrentProfile(const std::function<Status(Profile&)>& change);

  // Selected profile name and the effective profile (flags > env > file > defaults).
  std::pair<std::string, Profile> EffectiveProfile(const Overrides& o) const;
  // The source of each field of EffectiveProfile's result for the selected name.
  Sources EffectiveSources(const Overrides& o, const std::string& name) const;

  const FileConfig& cfg() const { return cfg_; }

 private:
  std::string path_;
  FileConfig cfg_;
};

// The profile names the configuration file holds, for shell completion: the
// file is only read (never created); a missing or broken file gives none.
std::vector<std::string> StoredProfileNames();

// The exact bytes Save writes for a configuration (exposed for tests).
std::string RenderYAML(const FileConfig& cfg);

// Decodes the file's text as Load does before filling in defaults: errors read
// "read config failed: ..." (not YAML, top level not a mapping) or
// "parse config failed: ..." (a value of the wrong kind).
Result<FileConfig> ParseYAML(std::string_view text);

}  // namespace quoll::config
