/*
 * Builds the "quoll config" commands, which read and change the local profiles without sending a
 * request. The table config::Settings() drives most of it: each setting points to a member of
 * config::Profile through either text or number, so the code tests text for null and otherwise
 * uses number. Each run function fetches the runtime, tidies its arguments and reports through
 * EmitLocalSuccess or EmitLocalError. The commands that write check their values first, then make
 * the change in a callback handed to SaveProfile or SaveConfig; the reading ones use the profile
 * and manager already held by the runtime.
 */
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
#include "commands/shared/settings.hpp"
#include "commands/shared/tree.hpp"
#include "util/strings.hpp"

namespace quoll::commands::config_cmd {
namespace {

namespace sh = shared;

// Completion of the setting names (first argument of get and set) and, for
// set, of a value for the setting named.
cli::CompletionList SettingArgs(const cli::Args& typed) {
  // No argument typed yet means the first one is being completed, so every setting name is offered
  // with its description.
  if (typed.empty()) {
    cli::CompletionList out;
    for (const config::Setting& s : config::Settings()) {
      out.push_back({std::string(s.key), std::string(s.about)});
    }
    return out;
  }
  // Normalised as the run functions do it, so a name typed as "TIMEOUT" still finds its setting
  // and completes its value.
  const config::Setting* s = config::FindSetting(util::ToLowerUnicode(util::TrimSpace(typed[0])));
  if (typed.size() == 1 && s != nullptr) return sh::SettingCompletions(*s);
  return {};
}

// A refused value's hint: a valid example, except for the key, which is never
// suggested on a command line.
std::string SetHint(const config::Setting& s) {
  if (s.kind == config::SettingKind::Secret) return "usage: quoll config set <key> <value>";
  return "e.g. quoll config set " + std::string(s.key) + " " + std::string(s.example);
}

// The steps run from cheap to lasting: look up the key, check the value, save, then report. A
// refusal at either check returns before SaveProfile is reached, so the file stays as it was.
std::unique_ptr<cli::Command> newSetCommand() {
  auto cmd = sh::NewLeaf(
      {.use = "set <key> <value>",
       .short_help = "Set value in current profile",
       .example = "  quoll config set base_url \"https://velmora.example.com/prod-api\"\n"
                  "  quoll config set timeout 30s\n"
                  "  quoll config set retry 5",
       .settings = sh::SettingsUse::CreatesProfile,
       .idempotent = true,
       .config_writes = true});
  // The first position completes names, the second completes values of the setting named in
  // typed[0]; after two arguments there is nothing left to offer.
  cmd->complete_args = [](const cli::Args& typed) {
    return typed.size() <= 1 ? SettingArgs(typed) : cli::CompletionList{};
  };
  // The run function indexes args[0] and args[1] without a test of its own and relies on this
  // count.
  cmd->exact_args = 2;
  cmd->run = [](cli::Command& self, const cli::Args& args) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll config set";
    // The key is lowercased as well as trimmed, so " Base_URL " becomes "base_url", and this form
    // is what the result reports. The value below is only trimmed, because its case can matter.
    std::string key = util::ToLowerUnicode(util::TrimSpace(args[0]));
    std::string value(util::TrimSpace(args[1]));
    const config::Setting* s = config::FindSetting(key);
    if (s == nullptr) {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = "unsupported key " + util::Quote(key),
                                     .hint = "usage: quoll config set <key> <value>"});
    }
    // Checked before anything is written: a value the next run could not use
    // would stop every command that talks to the platform.
    if (auto why = sh::RefuseSetting(*s, value)) {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = *why,
                                     .hint = SetHint(*s)});
    }
    // Only the one member the setting points to is assigned; the rest of the profile handed to the
    // callback stays as it is. The value written is the same trimmed text that RefuseSetting saw.
    QUOLL_TRY(sh::SaveProfile(label, rt, rt.ProfileName, [&](config::Profile& p) {
      if (s->text != nullptr) {
        p.*s->text = value;
      } else {
        // Text that yields no integer is stored as 0, which stands for the default, as 0 and below
        // do in "profile set".
        p.*s->number = util::ParseStrictInt64(value).value_or(0);
      }
    }));
    // An empty value clears the key, which leaves nothing in the file to give notice of. The
    // notice follows the save because it speaks of what has been stored.
    if (s->kind == config::SettingKind::Secret && !value.empty()) {
      sh::NoticeKeyInFile(rt, "quoll config set does not use the keyring");
    }
    json::Object data{{"profile", rt.ProfileName}, {"key", key}};
    // The API key is never echoed back.
    if (s->kind != config::SettingKind::Secret) data.set("value", value);
    return sh::EmitLocalSuccess(rt, label, std::move(data));
  };
  return cmd;
}

// Looks the value up in the profile the runtime already holds. The key is normalised as in set, so
// both accept the same spellings, but only the name is completed, as there is no value to type.
std::unique_ptr<cli::Command> newGetCommand() {
  auto cmd = sh::NewLeaf({.use = "get <key>",
                          .short_help = "Get value from current profile",
                          .example = "  quoll config get base_url\n  quoll config get timeout",
                          .settings = sh::SettingsUse::Inspect,
                          .reads = true});
  cmd->complete_args = [](const cli::Args& typed) {
    return typed.empty() ? SettingArgs(typed) : cli::CompletionList{};
  };
  cmd->exact_args = 1;
  cmd->run = [](cli::Command& self, const cli::Args& args) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll config get";
    std::string key = util::ToLowerUnicode(util::TrimSpace(args[0]));
    const config::Setting* s = config::FindSetting(key);
    if (s == nullptr) {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = "unsupported key " + util::Quote(key),
                                     .hint = "supported keys: " + config::SettingKeyList(),
                                     .input = json::Value(json::Object{{"key", key}})});
    }
    const config::Profile& p = rt.Profile;
    // Both arms are wrapped in json::Value because a string and an integer have no common type for
    // the conditional. Text settings come out as JSON strings such as "30s", numeric ones as JSON
    // numbers such as 5.
    json::Value value = s->text != nullptr ? json::Value(p.*s->text) : json::Value(p.*s->number);
    return sh::EmitLocalSuccess(
        rt, label,
        json::Object{{"profile", rt.ProfileName}, {"key", key}, {"value", std::move(value)}});
  };
  return cmd;
}

// Gives one row per setting with its value and origin, and beside the rows says how the profile
// itself was chosen.
std::unique_ptr<cli::Command> newListCommand() {
  auto cmd = sh::NewLeaf({.use = "list",
                          .short_help = "Show the settings in use and where each comes from",
                          .example = "  quoll config list\n  quoll config list --table",
                          .settings = sh::SettingsUse::Inspect,
                          .reads = true});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll config list";
    // The second name in each column must match a member of the row objects built below, and
    // "settings" the member of the result that holds the rows. Renaming one side alone would break
    // the table.
    sh::UseTableColumns(
        rt, output::TableSpec{
                {{"KEY", "key", {}, {}}, {"VALUE", "value", {}, {}}, {"SOURCE", "source", {}, {}}},
                "settings"});
    const config::Manager& mgr = *rt.ConfigManager;
    const config::Resolved& r = rt.Resolved;
    json::Array settings;
    // An index is used because origins runs parallel to Settings(): origins[i] tells where the
    // value of Settings()[i] came from. The two must keep the same order.
    for (size_t i = 0; i < config::kSettingCount; ++i) {
      const config::Setting& s = config::Settings()[i];
      json::Value value;
      // This test must come first: a secret is also a text setting, so the next branch would put
      // the key into the output unmasked.
      if (s.kind == config::SettingKind::Secret) {
        value = sh::MaskKey(util::TrimSpace(rt.Profile.*s.text));
      } else if (s.text != nullptr) {
        value = rt.Profile.*s.text;
      } else {
        value = rt.Profile.*s.number;
      }
      settings.emplace_back(json::Object{{"key", std::string(s.key)},
                                         {"value", std::move(value)},
                                         {"source", sh::OriginLabel(r.origins[i], s, r.name)}});
    }
    // Only the flag and the environment are told apart; any other origin is reported as the
    // current profile of the file.
    const char* profileSource = r.name_origin == config::Origin::Flag  ? "flag"
                                : r.name_origin == config::Origin::Env ? "env QUOLL_PROFILE"
                                                                       : "file (current)";
    // The second half of what GetProfile returns says whether the name was found. A profile named
    // by flag or environment need not exist yet, and then profile_stored is false.
    json::Object data{{"config_file", mgr.Path()},
                      {"profile", rt.ProfileName},
                      {"profile_source", profileSource},
                      {"profile_stored", mgr.GetProfile(rt.ProfileName).second},
                      {"settings", std::move(settings)}};
    return sh::EmitLocalSuccess(rt, label, std::move(data));
  };
  return cmd;
}

std::unique_ptr<cli::Command> newProfileListCommand() {
  auto cmd = sh::NewLeaf({.use = "list",
                          .short_help = "List profiles",
                          .example = "  quoll config profile list",
                          .settings = sh::SettingsUse::Inspect,
                          .reads = true});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    const config::Manager& mgr = *rt.ConfigManager;
    // This is the manager's own current profile, not rt.ProfileName, which a flag or QUOLL_PROFILE
    // can set. Naming another profile for one run therefore does not move the mark.
    std::string current = mgr.CurrentProfileName();
    json::Array list;
    // std::map orders names by byte comparison already.
    for (const auto& [name, p] : mgr.ListProfiles()) {
      // These members are named by hand rather than taken from Settings(), so a new setting does
      // not show up here by itself. The API key is left out.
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
                          .example = "  quoll config profile use dev",
                          .settings = sh::SettingsUse::Inspect,
                          .idempotent = true,
                          .config_writes = true});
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
    // Trimmed but not lowercased: unlike setting keys, profile names keep their case.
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
    // An error that carries an exit code has already been printed, so it is passed on as it is;
    // emitting it here would print it twice.
    if (!st) return st;
    return sh::EmitLocalSuccess(rt, label, json::Object{{"current", name}});
  };
  return cmd;
}

// Each setting gets a flag bound to a member of one shared Profile. The run function checks the
// flags that were given on a copy, then merges just those into the stored profile, so repeating
// the command gives the same file.
std::unique_ptr<cli::Command> newProfileSetCommand() {
  // The flag values; numbers start at the defaults their help shows.
  auto v = std::make_shared<config::Profile>(config::defaultProfile());
  // Text flags are registered below with an empty default, so the field is emptied to agree with
  // it.
  v->Timeout.clear();
  auto cmd = sh::NewLeaf(
      {.use = "set <name>",
       .short_help = "Create or update a profile",
       .example =
           "  quoll config profile set dev --base-url \"https://dev.velmora.example.com\" "
           "--timeout 30s\n"
           "  quoll config profile set prod --base-url \"https://velmora.example.com/prod-api\" "
           "--api-key \"key\" --retry 5",
       .settings = sh::SettingsUse::Inspect,
       .idempotent = true,
       .config_writes = true});
  cmd->exact_args = 1;
  for (const config::Setting& s : config::Settings()) {
    std::string usage(s.key);  // "base_url" -> "base url"
    for (char& c : usage) c = c == '_' ? ' ' : c;
    if (s.text != nullptr) {
      // The flag keeps a raw pointer into the Profile owned by v, so that object must not move or
      // go away while the command exists.
      cmd->StringFlag(&(v.get()->*s.text), std::string(s.flag), "", usage);
    } else {
      cmd->IntFlag(&(v.get()->*s.number), std::string(s.flag), v.get()->*s.number, usage);
    }
  }
  // Capturing v by value shares ownership, which keeps the flag targets alive after this builder
  // has returned.
  cmd->run = [v](cli::Command& self, const cli::Args& args) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll config profile set";
    std::string name(util::TrimSpace(args[0]));
    auto refuse = [&](const std::string& why, std::string_view hint) {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = why,
                                     .hint = hint});
    };
    constexpr std::string_view usage = "usage: quoll config profile set <name> [flags]";
    // The name is checked ahead of the flags, so a bad name is the error reported even when a flag
    // value is bad too.
    if (auto why = config::RefuseValue("profile name", name)) return refuse(*why, usage);
    // Only what the next run can use goes into the file; a refused key is not
    // echoed. A number of 0 or below stands for the default, as it always has.
    config::Profile given = *v;
    for (const config::Setting& s : config::Settings()) {
      if (!self.FlagChanged(s.flag)) continue;
      std::string text;
      if (s.text != nullptr) {
        // The trimmed text goes back into given, so what is checked is also what is saved: " 30s "
        // is checked and stored as "30s".
        given.*s.text = std::string(util::TrimSpace(given.*s.text));
        text = given.*s.text;
      } else if (given.*s.number > 0) {
        text = std::to_string(given.*s.number);
      } else {
        // Skips the check only, not the save: with "--retry 0" the loop in the callback still sees
        // a changed flag and stores 0.
        continue;
      }
      if (auto why = sh::RefuseSetting(s, text)) {
        if (s.kind == config::SettingKind::Secret) return refuse(*why, usage);
        return refuse(*why, "e.g. quoll config profile set <name> --" + std::string(s.flag) + " " +
                                std::string(s.example));
      }
    }
    QUOLL_TRY(sh::SaveConfig(label, rt, [&](config::Manager& m) -> Status {
      auto [existing, found] = m.GetProfile(name);
      // An existing profile is the base for the merge, a new one starts from the defaults. If dev
      // holds retry 3, "profile set dev --timeout 30s" changes the timeout and leaves retry at 3.
      config::Profile p = found ? existing : config::defaultProfile();
      // A flag that was not given never overwrites anything, whatever its default.
      for (const config::Setting& s : config::Settings()) {
        if (!self.FlagChanged(s.flag)) continue;
        if (s.text != nullptr) {
          p.*s.text = given.*s.text;
        } else {
          p.*s.number = given.*s.number;
        }
      }
      m.UpsertProfile(name, p);
      // A new profile next to a current one that names no platform is the one
      // meant: otherwise the next login and request would go to the built-in URL.
      if (!found && name != m.CurrentProfileName() &&
          util::IsBlank(m.GetProfile(m.CurrentProfileName()).first.BaseURL)) {
        // Works only after UpsertProfile above, since a name the manager does not know cannot be
        // made current.
        QUOLL_TRY(m.SetCurrentProfileName(name));
      }
      return {};
    }));
    // Runs after the save, and only for a key that was given and is not empty; "--api-key" with an
    // empty text clears the key.
    for (const config::Setting& s : config::Settings()) {
      if (s.kind == config::SettingKind::Secret && self.FlagChanged(s.flag) &&
          !(given.*s.text).empty()) {
        sh::NoticeKeyInFile(rt, "quoll config profile set does not use the keyring");
      }
    }
    // Asked after the save, because the callback may just have made this profile the current one.
    const bool current = rt.ConfigManager->CurrentProfileName() == name;
    return sh::EmitLocalSuccess(rt, label, json::Object{{"profile", name}, {"current", current}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newProfileCommand() {
  return sh::NewGroup("profile", "Profile management",
                      {newProfileListCommand, newProfileUseCommand, newProfileSetCommand});
}

}  // namespace

// The one function here visible outside. The builders sit in an unnamed namespace, so a new
// subcommand can be reached only once its builder is added to this list or to the one in
// newProfileCommand.
std::unique_ptr<cli::Command> NewCommand() {
  return sh::NewGroup("config", "Configuration commands",
                      {newSetCommand, newGetCommand, newProfileCommand, newListCommand}, "config");
}

}  // namespace quoll::commands::config_cmd
