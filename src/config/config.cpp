#include "config/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "config/fs.hpp"
#include "config/yaml/writer.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quoll::config {
namespace {

// Real files hold a few profiles; the YAML reader needs about a second per few
// MiB, so a stray huge file fails at once instead of stalling the program.
constexpr size_t kMaxFileBytes = size_t{2} << 20;

// Covers ASCII digits only and takes any char value, whereas std::isdigit is undefined for a
// negative char, such as a UTF-8 byte where char is signed.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Base URL and key start empty. The URL gets its default in Resolve, so a new file does not pin
// today's address.
Profile defaultProfile() {
  return Profile{"", "", std::string(kDefaultTimeout), kDefaultRetry, kDefaultConcurrency};
}

FileConfig defaultConfig() {
  FileConfig cfg;
  cfg.Current = std::string(kFallbackProfileName);
  cfg.Profiles.emplace(std::string(kFallbackProfileName), defaultProfile());
  return cfg;
}

// Replaces values that cannot be used and leaves the base URL and key alone. Zero counts as unset:
// a stored retry of 0 becomes 3, so it cannot be used to turn retries off.
Profile normalizeProfile(Profile p) {
  if (util::IsBlank(p.Timeout)) p.Timeout = std::string(kDefaultTimeout);
  if (p.Retry <= 0) p.Retry = kDefaultRetry;
  if (p.Concurrency <= 0) p.Concurrency = kDefaultConcurrency;
  return p;
}

// Orders names so that digit runs compare by value: "p2" comes before "p10", because one
// significant digit is fewer than two. It returns false for equal names, as std::sort requires.
bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // Numerically equal digit runs written with different leading zeros ("p01",
  // "p1") are told apart by the first such run: fewer digits first.
  int tie = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t si = i, sj = j;
      while (i < a.size() && IsDigit(a[i])) ++i;
      while (j < b.size() && IsDigit(b[j])) ++j;
      std::string_view ra = a.substr(si, i - si), rb = b.substr(sj, j - sj);
      // For a run of zeros find_first_not_of gives npos; the min turns that into the run's length,
      // so the result is empty instead of substr throwing. "0" and "000" then have equal value.
      std::string_view na = ra.substr(std::min(ra.find_first_not_of('0'), ra.size()));
      std::string_view nb = rb.substr(std::min(rb.find_first_not_of('0'), rb.size()));
      // Without leading zeros, the longer run is the larger number, and equal lengths compare as
      // text. No integer is parsed, so a run of any length cannot overflow.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (int c = na.compare(nb); c != 0) return c < 0;
      // Only remembered, since later text counts first: "a01b2" sorts before "a1b3" because 2 is
      // less than 3. For "p01" and "p1" nothing else differs, and "p1" comes first.
      if (tie == 0 && ra.size() != rb.size()) tie = ra.size() < rb.size() ? -1 : 1;
      continue;
    }
    // Compared as unsigned, so bytes of non-ASCII characters sort after ASCII on platforms where
    // char is signed too.
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // One name has run out here. If the other has text left, the shorter one comes first; the tie is
  // used only when both are used up.
  if (i < a.size() || j < b.size()) return j < b.size();
  return tie < 0;
}

Result<std::string> DefaultPath() {
  std::string dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A variable that is set but empty is treated like one that is not set, so the path does not
  // start at the root by accident.
  if (xdg != nullptr && *xdg != '\0') {
    dir = xdg;
  } else if (home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return WrapFail("resolve user config dir failed",
                    Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return fs::CleanPath(dir + "/velmora/config.yaml");
}

// Only settles the path; no file is read or created until Load, Save or Update. A path that is not
// blank is kept exactly as given.
Result<Manager> Manager::NewManager(std::string_view path) {
  Manager m;
  if (util::IsBlank(path)) {
    m.path_ = QUOLL_TRY(DefaultPath());
  } else {
    m.path_ = std::string(path);
  }
  return m;
}

namespace {

// Load's view of a decoded file: a current name and its profile always present.
void FillDefaults(FileConfig& cfg) {
  if (util::IsBlank(cfg.Current)) cfg.Current = std::string(kFallbackProfileName);
  // If the file says current: dev but has no such profile, a default dev is added in memory. It
  // reaches the file with the next write.
  if (!cfg.Profiles.contains(cfg.Current)) cfg.Profiles.emplace(cfg.Current, defaultProfile());
}

// The last text parsed and what it gave. quoll mcp and quoll batch read the file
// at every call, and parsing it costs far more than reading it: while the file
// holds the same bytes, the same configuration is handed out again.
struct ParsedFile {
  std::mutex mu;
  std::string text;
  FileConfig cfg;
  bool valid = false;
};

[[nodiscard]] Result<FileConfig> ParseYAMLOnce(std::string text) {
  // Never destroyed: calls may still run on other threads while the process exits.
  static auto* last = new ParsedFile;
  {
    std::lock_guard lock(last->mu);
    if (last->valid && last->text == text) return last->cfg;
  }
  FileConfig cfg = QUOLL_TRY(ParseYAML(text));
  std::lock_guard lock(last->mu);
  last->text = std::move(text);
  last->cfg = cfg;
  last->valid = true;
  return cfg;
}

[[nodiscard]] Result<FileConfig> ReadConfigFile(const fs::FileSystem& files,
                                                const std::string& path) {
  auto text = files.ReadFile(path, kMaxFileBytes);
  if (!text) return WrapFail("read config failed", std::move(text).error());
  return ParseYAMLOnce(std::move(*text));
}

}  // namespace

// Reads the file into memory, or creates it with defaults when it is missing. On a failed read or
// parse the configuration already held stays as it was.
Status Manager::Load() {
  if (fs_->Missing(path_)) {
    // First run: created under the lock, unless another process got there first.
    auto target = fs_->ResolveLinks(path_);
    if (!target) return WrapFail("write config failed", std::move(target).error());
    auto lock = QUOLL_TRY(Lock(*target));
    // Checked again now that the lock is held: another process may have created the file since the
    // first check, and writing defaults would wipe out its profiles. In that case control falls
    // through to the normal read.
    if (fs_->Missing(*target)) {
      cfg_ = defaultConfig();
      return WriteLocked(*target);
    }
  }
  FileConfig cfg = QUOLL_TRY(ReadConfigFile(*fs_, path_));
  FillDefaults(cfg);
  cfg_ = std::move(cfg);
  return {};
}

// The caller must keep the returned pointer for as long as it writes, since dropping it gives up
// the lock. The lock is a file beside the target, such as config.yaml.lock, because an atomic
// write replaces the target itself.
Result<std::unique_ptr<fs::FileLock>> Manager::Lock(const std::string& target) const {
  // Comes first because the lock file is created in this directory, which may not exist on a first
  // run.
  if (auto st = fs_->MkdirAll(fs::DirName(target), 0755); !st) {
    return WrapFail("create config dir failed", std::move(st).error());
  }
  auto lock = fs_->Lock(target + ".lock", lock_timeout_, *clock_);
  if (!lock) return WrapFail("write config failed", std::move(lock).error());
  return std::move(*lock);
}

// Call only with the lock for this target held. Otherwise the cleanup of temporary copies could
// remove one that another process is still writing.
Status Manager::WriteLocked(const std::string& target) const {
  // A save killed earlier may have left its temporary copy (keys included).
  fs_->RemoveStaleTemps(target);
  // Mode 0600 keeps the file to its owner, since it holds the API keys.
  if (auto st = fs_->WriteFileAtomic(target, RenderYAML(cfg_), 0600); !st) {
    return WrapFail("write config failed", std::move(st).error());
  }
  return {};
}

// Writes this manager's whole state without reading the file again, so it replaces what others
// wrote since Load. Update is the one that starts from the file's present content.
Status Manager::Save() const {
  auto target = fs_->ResolveLinks(path_);
  if (!target) return WrapFail("write config failed", std::move(target).error());
  auto lock = QUOLL_TRY(Lock(*target));
  return WriteLocked(*target);
}

// Reads, changes and writes under one lock, so concurrent updates do not lose each other's work.
// It starts from the file, so unsaved changes in this manager are dropped. The callback must not
// call Save or Update, which would ask for the lock already held here.
Status Manager::Update(const std::function<Status(Manager&)>& change) {
  auto target = fs_->ResolveLinks(path_);
  if (!target) return WrapFail("write config failed", std::move(target).error());
  auto lock = QUOLL_TRY(Lock(*target));
  Manager fresh = *this;
  if (fs_->Missing(*target)) {
    fresh.cfg_ = defaultConfig();
  } else {
    fresh.cfg_ = QUOLL_TRY(ReadConfigFile(*fs_, *target));
    FillDefaults(fresh.cfg_);
  }
  // Runs on the copy, so an error from the callback leaves both the file and this manager
  // untouched.
  QUOLL_TRY(change(fresh));
  QUOLL_TRY(fresh.WriteLocked(*target));
  // Taken over only after the write succeeded, so memory does not get ahead of the file.
  cfg_ = std::move(fresh.cfg_);
  return {};
}

// Returns the reason for refusing a value, or nullopt to accept it. The encoding is checked first,
// so the control character test below works on valid text.
std::optional<std::string> RefuseValue(std::string_view field, std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    size_t len = 0;
    if (util::DecodeRune(value, i, len) < 0) return std::string(field) + " is not valid UTF-8 text";
    i += len;
  }
  if (field == "api_key" && KeyHasControl(value)) {
    return std::string(field) + " must not contain control characters";
  }
  return std::nullopt;
}

// Tests decoded characters, not bytes. "É" is stored as C3 89, and the byte 89 alone would look
// like a C1 control, while the character U+00E9's capital form U+00C9 lies above that range.
bool KeyHasControl(std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    size_t len = 0;
    int32_t r = util::DecodeRune(key, i, len);
    // C0 (CR and LF among them), DEL and C1 controls.
    if ((r >= 0 && r < 0x20) || r == 0x7f || (r >= 0x80 && r < 0xa0)) return true;
    i += len;
  }
  return false;
}

std::string Manager::CurrentProfileName() const {
  if (util::IsBlank(cfg_.Current)) return std::string(kFallbackProfileName);
  return cfg_.Current;
}

// Accepts only a name already in memory, compared exactly, so the current name cannot be pointed
// at a missing profile. The file is not written.
Status Manager::SetCurrentProfileName(const std::string& name) {
  if (!cfg_.Profiles.contains(name)) return Fail("profile " + util::Quote(name) + " not found");
  cfg_.Current = name;
  return {};
}

// Gives a normalised copy; changing it does not change the store. For an unknown name the profile
// is blank, without even the defaults, so test the flag first.
std::pair<Profile, bool> Manager::GetProfile(const std::string& name) const {
  auto it = cfg_.Profiles.find(name);
  if (it == cfg_.Profiles.end()) return {Profile{}, false};
  return {normalizeProfile(it->second), true};
}

void Manager::UpsertProfile(const std::string& name, Profile p) {
  cfg_.Profiles[name] = normalizeProfile(std::move(p));
}

std::map<std::string, Profile> Manager::ListProfiles() const {
  std::map<std::string, Profile> out;
  for (const auto& [name, p] : cfg_.Profiles) out.emplace(name, normalizeProfile(p));
  return out;
}

// The change works on a copy that is stored only if it succeeds. If the current profile does not
// exist, it starts from a blank one and the upsert creates it. Nothing is written to the file.
Status Manager::UpdateCurrentProfile(const std::function<Status(Profile&)>& change) {
  const std::string name = CurrentProfileName();
  Profile p = GetProfile(name).first;
  QUOLL_TRY(change(p));
  UpsertProfile(name, std::move(p));
  return {};
}

// Works out the profile name first and then each setting, with flags over environment over file
// over defaults. It changes nothing in the manager, and an unknown profile name is not an error:
// its settings start from the defaults.
Resolved Manager::Resolve(const Overrides& o, const Getenv& env) const {
  // An unset variable and a blank one both come back as empty, so neither overrides anything.
  auto envValue = [&](const char* name) {
    const char* v = env(name);
    return v == nullptr ? std::string_view() : util::TrimSpace(v);
  };
  Resolved r;
  std::string_view requested = util::TrimSpace(o.ProfileName);
  r.name_origin = Origin::Flag;
  // The environment is asked only when the flag was not given at all. A profile flag given as
  // blank therefore skips QUOLL_PROFILE and falls back to the file's current name.
  if (!o.ProfileSet) {
    requested = envValue("QUOLL_PROFILE");
    r.name_origin = Origin::Env;
  }
  r.name = CurrentProfileName();
  if (requested.empty()) {
    r.name_origin = Origin::File;
  } else {
    r.name = std::string(requested);
  }

  auto stored = cfg_.Profiles.find(r.name);
  // The stored record as it is (not normalised): what the file itself says.
  const Profile start = stored != cfg_.Profiles.end() ? stored->second : defaultProfile();
  const bool inFile = stored != cfg_.Profiles.end();
  Profile& p = r.profile;
  for (size_t i = 0; i < kSettingCount; ++i) {
    // Each table entry has either a text or a number member, and the pointers to members let one
    // loop serve them all. origins uses the same index as Settings(), so the two must keep one
    // order.
    const Setting& s = Settings()[i];
    Origin& origin = r.origins[i];
    if (s.text != nullptr) {
      // Stored text is used as stored; environment and flags are trimmed.
      std::string v = start.*s.text;
      origin = inFile && !util::IsBlank(v) ? Origin::File : Origin::Default;
      if (auto e = envValue(s.env); !e.empty()) {
        v = std::string(e);
        origin = Origin::Env;
      }
      if (auto f = util::TrimSpace(o.*s.flag_text); !f.empty()) {
        v = std::string(f);
        origin = Origin::Flag;
      }
      p.*s.text = std::move(v);
    } else {
      int64_t v = start.*s.number;
      origin = inFile ? Origin::File : Origin::Default;
      // Text that is not a strict integer, including an empty value, is skipped without an error,
      // and the value found so far stays.
      if (auto e = util::ParseStrictInt64(envValue(s.env))) {
        v = *e;
        origin = Origin::Env;
      }
      // Needs its own given mark, because a number has no blank form: 0 from the user must be told
      // apart from no flag.
      if (o.*s.flag_given) {
        v = o.*s.flag_number;
        origin = Origin::Flag;
      }
      // A number the normal form replaces leaves the default in force.
      if (v <= 0) origin = Origin::Default;
      // The raw number is stored even when it is not positive. A retry flag of 0 gives the origin
      // Default here, and the normalisation after the loop then puts 3 in the profile.
      p.*s.number = v;
    }
  }
  if (util::IsBlank(p.BaseURL)) p.BaseURL = std::string(kDefaultBaseURL);
  p = normalizeProfile(std::move(p));
  return r;
}

std::pair<std::string, Profile> Manager::EffectiveProfile(const Overrides& o) const {
  Resolved r = Resolve(o);
  return {std::move(r.name), std::move(r.profile)};
}

// Returns an empty list on every failure, so callers cannot tell an unreadable file from one
// without profiles. It uses the default path and ignores any other path a manager may have.
std::vector<std::string> StoredProfileNames(const fs::FileSystem& files) {
  auto path = DefaultPath();
  if (!path) return {};
  // Read only: a missing file is not created here, and an unreadable or
  // malformed one simply offers nothing.
  auto cfg = ReadConfigFile(files, *path);
  if (!cfg) return {};
  std::vector<std::string> names;
  names.reserve(cfg->Profiles.size());
  for (const auto& [name, p] : cfg->Profiles) names.push_back(name);
  return names;
}

// Writes the whole file text with profiles in natural order, so the same configuration gives the
// same text. Names and text values go through the YAML writer, which handles quoting; only numbers
// are appended directly.
std::string RenderYAML(const FileConfig& cfg) {
  std::string out = "current:";
  yaml::AppendValue(out, cfg.Current, 0);
  // The braces are needed: a bare "profiles:" with nothing under it reads as null in YAML, not as
  // an empty map.
  if (cfg.Profiles.empty()) {
    out += "profiles: {}\n";
    return out;
  }
  out += "profiles:\n";
  // Sorts pointers to avoid copying profiles. They stay valid because cfg is not changed here.
  std::vector<const std::pair<const std::string, Profile>*> order;
  order.reserve(cfg.Profiles.size());
  for (const auto& entry : cfg.Profiles) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return NaturalLess(a->first, b->first); });
  for (const auto* entry : order) {
    std::string key;
    yaml::AppendKey(key, entry->first);
    // Readers refuse implicit keys past 1024 characters; the explicit form has
    // no such limit.
    if (key.size() > 1000) {
      // The ":" on its own line ends the explicit key, and the fields below sit deeper than it, so
      // they form its value just as in the short form.
      out += "    ? " + key + "\n    :\n";
    } else {
      out += "    " + key + ":\n";
    }
    const Profile& p = entry->second;
    out += "        base_url:";
    yaml::AppendValue(out, p.BaseURL, 8);
    out += "        api_key:";
    yaml::AppendValue(out, p.APIKey, 8);
    out += "        timeout:";
    yaml::AppendValue(out, p.Timeout, 8);
    out += "        retry: " + std::to_string(p.Retry) + "\n";
    out += "        concurrency: " + std::to_string(p.Concurrency) + "\n";
  }
  return out;
}

}  // namespace quoll::config
