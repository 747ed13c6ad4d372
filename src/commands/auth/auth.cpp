#include "commands/auth/auth.hpp"

#include "auth/store.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "util/strings.hpp"

namespace quoll::commands::auth_cmd {
namespace {

namespace sh = shared;

// Changes one field of the selected profile (created with defaults when missing)
// and saves. A failed save is reported as CONFIG_SAVE_FAILED rather than hidden
// behind a success document; memory is left as it was.
Status UpdateSelectedAndSave(std::string_view label, sh::Runtime& rt,
                             const std::function<void(config::Profile&)>& change, bool& reported) {
  reported = false;
  // Applied to the file as it is under the lock, so saves of other processes
  // in between are kept.
  auto st = rt.ConfigManager->Update([&](config::Manager& m) -> Status {
    config::Profile p = m.GetProfile(rt.ProfileName).first;
    change(p);
    m.UpsertProfile(rt.ProfileName, p);
    return {};
  });
  if (!st) {
    reported = true;
    return sh::EmitLocalError({.label = label,
                               .code = output::ErrorCode::ConfigSaveFailed,
                               .message = st.error().text(),
                               .hint = "check file permissions for config.yaml"});
  }
  return {};
}

std::unique_ptr<cli::Command> newLoginCommand() {
  auto apiKey = std::make_shared<std::string>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "login";
  cmd->short_help = "Save API key locally";
  cmd->example = "  quoll auth login --api-key \"your-api-key\"";
  cmd->StringFlag(apiKey.get(), "api-key", "", "API key (required)");
  cmd->run = [apiKey](cli::Command&, const cli::Args&) -> Status {
    constexpr std::string_view label = "quoll auth login";
    sh::Runtime* rt = QUOLL_TRY(sh::GetRuntime());
    std::string key = *apiKey;
    if (util::IsBlank(key)) key = rt->Profile.APIKey;
    if (util::IsBlank(key)) {
      return sh::EmitLocalError({.label = label,
                                 .code = output::ErrorCode::InvalidArgument,
                                 .message = "api key is required",
                                 .hint = "use --api-key to pass your key"});
    }
    // The key goes into a header line and into the file: only valid text, no
    // control characters.
    if (auto why = config::RefuseValue("api_key", key)) {
      return sh::EmitLocalError({.label = label,
                                 .code = output::ErrorCode::InvalidArgument,
                                 .message = *why,
                                 .hint = "use --api-key to pass your key"});
    }
    // The key is stored exactly as given; readers trim it.
    const bool inKeyring = rt->keyring->Set(rt->ProfileName, key).has_value();
    bool reported = false;
    auto st = UpdateSelectedAndSave(
        label, *rt, [&](config::Profile& p) { p.APIKey = inKeyring ? "" : key; }, reported);
    if (reported || !st) return st;
    return sh::EmitLocalSuccess(label,
                                json::Object{{"profile", rt->ProfileName},
                                             {"saved_to", inKeyring ? "keychain" : "config"}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newLogoutCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "logout";
  cmd->short_help = "Remove local API key";
  cmd->example = "  quoll auth logout";
  cmd->run = [](cli::Command&, const cli::Args&) -> Status {
    constexpr std::string_view label = "quoll auth logout";
    sh::Runtime* rt = QUOLL_TRY(sh::GetRuntime());
    // An unreachable keyring does not stop the logout.
    (void)rt->keyring->Delete(rt->ProfileName);
    bool reported = false;
    auto st = UpdateSelectedAndSave(
        label, *rt, [](config::Profile& p) { p.APIKey.clear(); }, reported);
    if (reported || !st) return st;
    return sh::EmitLocalSuccess(label, json::Object{{"profile", rt->ProfileName}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newStatusCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "status";
  cmd->short_help = "Show local auth status";
  cmd->example = "  quoll auth status";
  cmd->run = [](cli::Command&, const cli::Args&) -> Status {
    sh::Runtime* rt = QUOLL_TRY(sh::GetRuntime());
    bool has = false;
    std::string source = "none";
    if (!util::IsBlank(rt->Profile.APIKey)) {
      has = true;
      source = "config";
    } else if (auto got = rt->keyring->Get(rt->ProfileName); got && got->found) {
      has = true;
      source = "keychain";
    }
    return sh::EmitLocalSuccess("quoll auth status", json::Object{{"profile", rt->ProfileName},
                                                                  {"base_url", rt->Profile.BaseURL},
                                                                  {"has_api_key", has},
                                                                  {"key_source", source}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newWhoamiCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "whoami";
  cmd->short_help = "Get current user info from server";
  cmd->example = "  quoll auth whoami";
  cmd->run = [](cli::Command&, const cli::Args&) -> Status {
    return sh::CallAPI("quoll auth whoami", "GET", "/user/me", std::nullopt, nullptr);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "auth";
  cmd->short_help = "Authentication commands";
  cmd->lazy_commands = [](cli::Command& c) {
    c.AddCommand(newLoginCommand());
    c.AddCommand(newLogoutCommand());
    c.AddCommand(newStatusCommand());
    c.AddCommand(newWhoamiCommand());
  };
  return cmd;
}

}  // namespace quoll::commands::auth_cmd
