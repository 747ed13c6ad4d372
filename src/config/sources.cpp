// Where each effective setting comes from, by the same precedence as
// EffectiveProfile: flag, then environment, then the selected profile, then
// the built-in default.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "config/config.hpp"
#include "config/fs.hpp"
#include "util/strings.hpp"

namespace quoll::config {
namespace {

std::string_view EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : util::TrimSpace(v);
}

}  // namespace

Sources Manager::EffectiveSources(const Overrides& o, const std::string& name) const {
  auto [stored, found] = GetProfile(name);
  // GetProfile gives the normal form; the raw record tells what the file holds.
  const Profile* raw = nullptr;
  if (auto it = cfg_.Profiles.find(name); found && it != cfg_.Profiles.end()) raw = &it->second;
  const std::string file = "file (profile " + name + ")";
  // The lambdas return a copy of the captured `file`; moving it is not an option.
  // NOLINTBEGIN(performance-no-automatic-move)
  auto text = [&](std::string_view flag, const char* env, const std::string* fromFile) {
    if (!util::TrimSpace(flag).empty()) return std::string("flag");
    if (!EnvValue(env).empty()) return std::string("env ") + env;
    if (fromFile != nullptr && !util::IsBlank(*fromFile)) return file;
    return std::string("default");
  };
  // A number that normalises away (0 or below) leaves the default in force.
  auto number = [&](bool flagSet, int64_t flag, const char* env, const int64_t* fromFile) {
    if (flagSet) return std::string(flag > 0 ? "flag" : "default");
    if (auto v = util::ParseStrictInt64(EnvValue(env))) {
      return *v > 0 ? std::string("env ") + env : std::string("default");
    }
    if (fromFile != nullptr && *fromFile > 0) return file;
    return std::string("default");
  };
  // NOLINTEND(performance-no-automatic-move)
  Sources s;
  s.BaseURL = text(o.BaseURL, "QUOLL_BASE_URL", raw ? &raw->BaseURL : nullptr);
  s.APIKey = text(o.APIKey, "QUOLL_API_KEY", raw ? &raw->APIKey : nullptr);
  s.Timeout = text(o.Timeout, "QUOLL_TIMEOUT", raw ? &raw->Timeout : nullptr);
  s.Retry = number(o.RetrySet, o.Retry, "QUOLL_RETRY", raw ? &raw->Retry : nullptr);
  s.Concurrency = number(o.ConcurrencySet, o.Concurrency, "QUOLL_CONCURRENCY",
                         raw ? &raw->Concurrency : nullptr);
  return s;
}

std::vector<std::string> StoredProfileNames() {
  auto path = DefaultPath();
  if (!path) return {};
  // Read only: a missing file is not created here, and an unreadable or
  // malformed one simply offers nothing.
  auto text = fs::ReadFile(*path, size_t{2} << 20);
  if (!text) return {};
  auto cfg = ParseYAML(*text);
  if (!cfg) return {};
  std::vector<std::string> names;
  for (const auto& [name, p] : cfg->Profiles) names.push_back(name);
  return names;
}

}  // namespace quoll::config
