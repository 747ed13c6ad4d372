// Named connection profiles in config.yaml and the effective-profile resolution.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/fs.hpp"
#include "config/settings.hpp"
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

// The global flags that override settings, as the command line left them:
// the root's flags write straight into one of these, and the runtime keeps it.
// A text counts when non-blank; a number only when its mark says the flag was
// given. ProfileSet: --profile was given (even empty).
struct Overrides {
  std::string ProfileName;
  std::string BaseURL;
  std::string APIKey;
  std::string Timeout;
  int64_t Retry = kDefaultRetry;
  int64_t Concurrency = kDefaultConcurrency;
  bool RetrySet = false;
  bool ConcurrencySet = false;
  bool ProfileSet = false;
};

// The outcome of resolution: the selected profile, the effective settings and
// where each came from (indexed like Settings()).
struct Resolved {
  std::string name;
  // Flag: --profile; Env: QUOLL_PROFILE; File: the file's current profile.
  Origin name_origin = Origin::File;
  Profile profile;
  std::array<Origin, kSettingCount> origins{};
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
[[nodiscard]] Result<std::string> DefaultPath();

class Manager {
 public:
  // A blank path means DefaultPath(). Does not touch the disk.
  [[nodiscard]] static Result<Manager> NewManager(std::string_view path);

  [[nodiscard]] Status Load();
  [[nodiscard]] Status Save() const;
  // The read-modify-write of one command: under the file's lock, reads the file
  // as it is now, applies change to it, writes it and keeps the result in
  // memory. Saves of other processes in between are kept. An error of change is
  // returned as it is and nothing is written.
  [[nodiscard]] Status Update(const std::function<Status(Manager&)>& change);
  // How long a save waits for another process's save to finish.
  void SetLockTimeout(std::chrono::milliseconds t) { lock_timeout_ = t; }
  // Where Load and Save read and write; the real disk unless a test says otherwise.
  void SetFileSystem(fs::FileSystem& f) { fs_ = &f; }
  // What the lock wait is timed by; the real clock unless a test says otherwise.
  void SetClock(util::Clock& c) { clock_ = &c; }
  const std::string& Path() const { return path_; }

  std::string CurrentProfileName() const;
  [[nodiscard]] Status SetCurrentProfileName(const std::string& name);
  std::pair<Profile, bool> GetProfile(const std::string& name) const;
  void UpsertProfile(const std::string& name, Profile p);
  std::map<std::string, Profile> ListProfiles() const;
  [[nodiscard]] Status UpdateCurrentProfile(const std::function<Status(Profile&)>& change);

  // The selected profile and the effective settings: for each setting the
  // flag, else the environment, else the selected profile, else the default.
  // QUOLL_PROFILE is read when --profile was not given. Reads only.
  Resolved Resolve(const Overrides& o, const Getenv& env = ProcessEnv()) const;
  // Resolve's name and profile.
  std::pair<std::string, Profile> EffectiveProfile(const Overrides& o) const;

  const FileConfig& cfg() const { return cfg_; }

 private:
  // Under the lock: the file's current content (defaults when absent).
  [[nodiscard]] Result<FileConfig> ReadLocked(const std::string& target) const;
  [[nodiscard]] Status WriteLocked(const std::string& target) const;
  [[nodiscard]] Result<std::unique_ptr<fs::FileLock>> Lock(const std::string& target) const;

  std::string path_;
  FileConfig cfg_;
  std::chrono::milliseconds lock_timeout_{10'000};
  fs::FileSystem* fs_ = &fs::Posix();
  util::Clock* clock_ = &util::RealClock();
};

// The profile names the configuration file holds, for shell completion: the
// file is only read (never created); a missing or broken file gives none.
std::vector<std::string> StoredProfileNames(const fs::FileSystem& files = fs::Posix());
// Why a value may not be stored, or nullopt when it may: every value must be
// valid UTF-8, and an API key must hold no control character (it goes into an
// HTTP header line).
std::optional<std::string> RefuseValue(std::string_view field, std::string_view value);
// True when the key holds a control character and must never be sent.
bool KeyHasControl(std::string_view key);

// The exact bytes Save writes for a configuration (exposed for tests).
std::string RenderYAML(const FileConfig& cfg);

// Decodes the file's text as Load does before filling in defaults: errors read
// "read config failed: ..." (not YAML, top level not a mapping) or
// "parse config failed: ..." (a value of the wrong kind).
[[nodiscard]] Result<FileConfig> ParseYAML(std::string_view text);

}  // namespace quoll::config
