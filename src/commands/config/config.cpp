#include "commands/config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/save.hpp"
#include "commands/shared/tree.hpp"
#include "util/strings.hpp"

namespace quoll::commands::config_cmd {
namespace {

namespace sh = shared;

// Reads a decimal integer from the start of the text: an optional sign and at
// least one digit; whatever follows the digits is ignored ("5x" reads 5).
std::optional<int64_t> LeadingInt(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == i) return std::nullopt;
  return util::ParseStrictInt64(s.substr(0, digits));
}

// Completion of the setting names (first argument of get and set).
cli::CompletionList SettingKeys(const cli::Args& typed) {
  if (!typed.empty()) return {};
  return {{"base_url", "API base url"},
          {"api_key", "API key"},
          {"timeout", "request timeout, e.g. 30s"},
          {"retry", "request retry count"},
          {"concurrency", "parallel requests (--all)"}};
}

std::unique_ptr<cli::Command> newSetCommand() {
  auto cmd = sh::NewLeaf(
      {.use = "set <key> <value>",
       .short_help = "Set value in current profile",
       .example = "  quoll config set base_url \"https://velmora.example.com/prod-api\"\n"
                  "  quoll config set timeout 30s\n"
                  "  quoll config set retry 5"});
  cmd->complete_args = SettingKeys;
  cmd->exact_args = 2;
  cmd->run = [](cli::Command& self, const cli::Args& args) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll config set";
    constexpr std::string_view hint = "usage: quoll config set <key> <value>";
    std::string key = util::ToLowerUnicode(util::TrimSpace(args[0]));
    std::string value(util::TrimSpace(args[1]));
    std::function<void(config::Profile&)> apply;
    if (key == "base_url" || key == "api_key" || key == "timeout") {
      if (auto why = config::RefuseValue(key, value)) {
        return sh::EmitLocalError(rt, {.label = label,
                                       .code = output::ErrorCode::InvalidArgument,
                                       .message = *why,
                                       .hint = hint});
      }
      std::string config::Profile::*field = key == "base_url"  ? &config::Profile::BaseURL
                                            : key == "api_key" ? &config::Profile::APIKey
                                                               : &config::Profile::Timeout;
      apply = [field, value](config::Profile& p) { p.*field = value; };
    } else if (key == "retry" || key == "concurrency") {
      auto n = LeadingInt(value);
      if (!n || *n <= 0) {
        return sh::EmitLocalError(rt, {.label = label,
                                       .code = output::ErrorCode::InvalidArgument,
                                       .message = key + " must be positive integer",
                                       .hint = hint});
      }
      if (auto why = config::RefuseValue(key, value)) {
        return sh::EmitLocalError(rt, {.label = label,
                                       .code = output::ErrorCode::InvalidArgument,
                                       .message = *why,
                                       .hint = hint});
      }
      int64_t config::Profile::*field =
          key == "retry" ? &config::Profile::Retry : &config::Profile::Concurrency;
      apply = [field, n = *n](config::Profile& p) { p.*field = n; };
    } else {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = "unsupported key " + util::Quote(key),
                                     .hint = hint});
    }
    QUOLL_TRY(sh::SaveProfile(label, rt, rt.ProfileName, apply));
    json::Object data{{"profile", rt.ProfileName}, {"key", key}};
    // The API key is never echoed back.
    if (key != "api_key") data.set("value", value);
    return sh::EmitLocalSuccess(rt, label, std::move(data));
  };
  return cmd;
}

std::unique_ptr<cli::Command> newGetCommand() {
  auto cmd = sh::NewLeaf({.use = "get <key>",
                          .short_help = "Get value from current profile",
                          .example = "  quoll config get base_url\n  quoll config get timeout"});
  cmd->complete_args = SettingKeys;
  cmd->exact_args = 1;
  cmd->run = [](cli::Command& self, const cli::Args& args) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll config get";
    std::string key = util::ToLowerUnicode(util::TrimSpace(args[0]));
    const config::Profile& p = rt.Profile;
    json::Value value;
    if (key == "base_url") {
      value = p.BaseURL;
    } else if (key == "api_key") {
      value = p.APIKey;
    } else if (key == "timeout") {
      value = p.Timeout;
    } else if (key == "retry") {
      value = p.Retry;
    } else if (key == "concurrency") {
      value = p.Concurrency;
    } else {
      return sh::EmitLocalError(
          rt, {.label = label,
               .code = output::ErrorCode::InvalidArgument,
               .message = "unsupported key " + util::Quote(key),
               .hint = "supported keys: base_url, api_key, timeout, retry, concurrency",
               .input = json::Value(json::Object{{"key", key}})});
    }
    return sh::EmitLocalSuccess(
        rt, label,
        json::Object{{"profile", rt.ProfileName}, {"key", key}, {"value", std::move(value)}});
  };
  return cmd;
}

// The API key as its last four characters; shorter keys show nothing of themselves.
std::string MaskKey(std::string_view key) {
  if (key.empty()) return {};
  size_t n = 0;
  size_t start = key.size();
  // Count code points from the end so a multi-byte character is not cut.
  while (start > 0 && n < 4) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++n;
  }
  if (start == 0) return "****";
  return "****" + std::string(key.substr(start));
}

std::unique_ptr<cli::Command> newListCommand() {
  auto cmd = sh::NewLeaf({.use = "list",
                          .short_help = "Show the settings in use and where each comes from",
                          .example = "  quoll config list\n  quoll config list --table"});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll config list";
    sh::UseTableColumns(
        rt, output::TableSpec{
                {{"KEY", "key", {}, {}}, {"VALUE", "value", {}, {}}, {"SOURCE", "source", {}, {}}},
                "settings"});
    const config::Manager& mgr = *rt.ConfigManager;
    const config::Overrides& o = rt.Overrides;
    config::Sources src = mgr.EffectiveSources(o, rt.ProfileName);
    const config::Profile& p = rt.Profile;
    auto row = [](const char* key, json::Value value, const std::string& source) {
      return json::Value(
          json::Object{{"key", key}, {"value", std::move(value)}, {"source", source}});
    };
    json::Array settings;
    settings.push_back(row("base_url", p.BaseURL, src.BaseURL));
    settings.push_back(row("api_key", MaskKey(util::TrimSpace(p.APIKey)), src.APIKey));
    settings.push_back(row("timeout", p.Timeout, src.Timeout));
    settings.push_back(row("retry", p.Retry, src.Retry));
    settings.push_back(row("concurrency", p.Concurrency, src.Concurrency));
    json::Object data{{"config_file", mgr.Path()},
                      {"profile", rt.ProfileName},
                      {"profile_source", rt.ProfileSource},
                      {"profile_stored", mgr.GetProfile(rt.ProfileName).second},
                      {"settings", std::move(settings)}};
    return sh::EmitLocalSuccess(rt, label, std::move(data));
  };
  return cmd;
}

std::unique_ptr<cli::Command> newProfileListCommand() {
  auto cmd = sh::NewLeaf(
      {.use = "list", .short_help = "List profiles", .example = "  quoll config profile list"});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    const config::Manager& mgr = *rt.ConfigManager;
    std::string current = mgr.CurrentProfileName();
    json::Array list;
    // std::map orders names by byte comparison already.
    for (const auto& [name, p] : mgr.ListProfiles()) {
      list.emplace_back(json::Object{{"name", name},
                                     {"current", name == current},
                                     {"base_url", p.BaseURL},
                                     {"timeout", p.Timeout},
                                     {"retry", p.Retry},
                                     {"concurrency", p.Concurrency}});
    }
    return sh::EmitLocalSuccess(rt, "quoll config profile list",
                                json::Object{{"profiles", std::move(list)}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newProfileUseCommand() {
  auto cmd = sh::NewLeaf({.use = "use <name>",
                          .short_help = "Switch current profile",
                          .example = "  quoll config profile use dev"});
  cmd->complete_args = [](const cli::Args& typed) {
    cli::CompletionList out;
    if (typed.empty()) {
      for (std::string& n : config::StoredProfileNames()) out.push_back({std::move(n), ""});
    }
    return out;
  };
  cmd->exact_args = 1;
  cmd->run = [](cli::Command& self, const cli::Args& args) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll config profile use";
    std::string name(util::TrimSpace(args[0]));
    // Checked against the file as it is under the lock: another process may have
    // added or removed the profile since this one loaded it.
    auto st = sh::SaveConfig(label, rt,
                             [&](config::Manager& m) { return m.SetCurrentProfileName(name); });
    // An unprinted error is the change's own: no such profile.
    if (!st && !st.error().exit_code()) {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = st.error().text(),
                                     .hint = "usage: quoll config profile use <name>"});
    }
    if (!st) return st;
    return sh::EmitLocalSuccess(rt, label, json::Object{{"current", name}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newProfileSetCommand() {
  struct Vars {
    std::string baseURL, apiKey, timeout;
    int64_t retry = 3, concurrency = 4;
  };
  auto v = std::make_shared<Vars>();
  auto cmd = sh::NewLeaf(
      {.use = "set <name>",
       .short_help = "Create or update a profile",
       .example =
           "  quoll config profile set dev --base-url \"https://dev.velmora.example.com\" "
           "--timeout 30s\n"
           "  quoll config profile set prod --base-url \"https://velmora.example.com/prod-api\" "
           "--api-key \"key\" --retry 5"});
  cmd->exact_args = 1;
  cmd->StringFlag(&v->baseURL, "base-url", "", "base url");
  cmd->StringFlag(&v->apiKey, "api-key", "", "api key");
  cmd->StringFlag(&v->timeout, "timeout", "", "timeout");
  cmd->IntFlag(&v->retry, "retry", 3, "retry");
  cmd->IntFlag(&v->concurrency, "concurrency", 4, "concurrency");
  cmd->run = [v](cli::Command& self, const cli::Args& args) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll config profile set";
    std::string name(util::TrimSpace(args[0]));
    const std::string baseURL(util::TrimSpace(v->baseURL));
    const std::string apiKey(util::TrimSpace(v->apiKey));
    const std::string timeout(util::TrimSpace(v->timeout));
    // Only valid text goes into the file; a key also goes into a header line.
    // The refused value is not echoed: it may be a key.
    const std::pair<std::string, const std::string*> texts[] = {{"profile name", &name},
                                                                {"base_url", &baseURL},
                                                                {"api_key", &apiKey},
                                                                {"timeout", &timeout}};
    for (const auto& [field, text] : texts) {
      if (auto why = config::RefuseValue(field, *text)) {
        return sh::EmitLocalError(rt, {.label = label,
                                       .code = output::ErrorCode::InvalidArgument,
                                       .message = *why,
                                       .hint = "usage: quoll config profile set <name> [flags]"});
      }
    }
    QUOLL_TRY(sh::SaveConfig(label, rt, [&](config::Manager& m) -> Status {
      auto [existing, found] = m.GetProfile(name);
      config::Profile p = found ? existing : config::defaultProfile();
      // A flag that was not given never overwrites anything, whatever its default.
      if (self.FlagChanged("base-url")) p.BaseURL = baseURL;
      if (self.FlagChanged("api-key")) p.APIKey = apiKey;
      if (self.FlagChanged("timeout")) p.Timeout = timeout;
      if (self.FlagChanged("retry")) p.Retry = v->retry;
      if (self.FlagChanged("concurrency")) p.Concurrency = v->concurrency;
      m.UpsertProfile(name, p);
      return {};
    }));
    return sh::EmitLocalSuccess(rt, label, json::Object{{"profile", name}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newProfileCommand() {
  return sh::NewGroup("profile", "Profile management",
                      {newProfileListCommand, newProfileUseCommand, newProfileSetCommand});
}

}  // namespace

std::unique_ptr<cli::Command> NewCommand() {
  return sh::NewGroup("config", "Configuration commands",
                      {newSetCommand, newGetCommand, newProfileCommand, newListCommand});
}

}  // namespace quoll::commands::config_cmd
