#include "commands/auth/auth.hpp"

#include "auth/store.hpp"
#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/save.hpp"
#include "commands/shared/tree.hpp"
#include "util/strings.hpp"

namespace quoll::commands::auth_cmd {
namespace {

namespace sh = shared;

std::unique_ptr<cli::Command> newLoginCommand() {
  auto apiKey = std::make_shared<std::string>();
  auto cmd = sh::NewLeaf({.use = "login",
                          .short_help = "Save API key locally",
                          .example = "  quoll auth login --api-key \"your-api-key\""});
  cmd->StringFlag(apiKey.get(), "api-key", "", "API key (required)");
  cmd->run = [apiKey](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll auth login";
    std::string key = *apiKey;
    if (util::IsBlank(key)) key = rt.Profile.APIKey;
    if (util::IsBlank(key)) {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = "api key is required",
                                     .hint = "use --api-key to pass your key"});
    }
    // The key goes into a header line and into the file: only valid text, no
    // control characters.
    if (auto why = config::RefuseValue("api_key", key)) {
      return sh::EmitLocalError(rt, {.label = label,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = *why,
                                     .hint = "use --api-key to pass your key"});
    }
    // The key is stored exactly as given; readers trim it.
    const bool inKeyring = rt.keyring->Set(rt.ProfileName, key).has_value();
    QUOLL_TRY(sh::SaveProfile(label, rt, rt.ProfileName,
                              [&](config::Profile& p) { p.APIKey = inKeyring ? "" : key; }));
    return sh::EmitLocalSuccess(
        rt, label,
        json::Object{{"profile", rt.ProfileName}, {"saved_to", inKeyring ? "keychain" : "config"}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newLogoutCommand() {
  auto cmd = sh::NewLeaf(
      {.use = "logout", .short_help = "Remove local API key", .example = "  quoll auth logout"});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    constexpr std::string_view label = "quoll auth logout";
    // An unreachable keyring does not stop the logout.
    (void)rt.keyring->Delete(rt.ProfileName);
    QUOLL_TRY(
        sh::SaveProfile(label, rt, rt.ProfileName, [](config::Profile& p) { p.APIKey.clear(); }));
    return sh::EmitLocalSuccess(rt, label, json::Object{{"profile", rt.ProfileName}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newStatusCommand() {
  auto cmd = sh::NewLeaf(
      {.use = "status", .short_help = "Show local auth status", .example = "  quoll auth status"});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    bool has = false;
    std::string source = "none";
    if (!util::IsBlank(rt.Profile.APIKey)) {
      has = true;
      source = "config";
    } else if (auto got = rt.keyring->Get(rt.ProfileName); got && got->found) {
      has = true;
      source = "keychain";
    }
    return sh::EmitLocalSuccess(rt, "quoll auth status",
                                json::Object{{"profile", rt.ProfileName},
                                             {"base_url", rt.Profile.BaseURL},
                                             {"has_api_key", has},
                                             {"key_source", source}});
  };
  return cmd;
}

std::unique_ptr<cli::Command> newWhoamiCommand() {
  auto cmd = sh::NewLeaf({.use = "whoami",
                          .short_help = "Get current user info from server",
                          .example = "  quoll auth whoami"});
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    return sh::Send(rt, {.label = "quoll auth whoami", .method = "GET", .path = "/user/me"});
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewCommand() {
  return sh::NewGroup("auth", "Authentication commands",
                      {newLoginCommand, newLogoutCommand, newStatusCommand, newWhoamiCommand});
}

}  // namespace quoll::commands::auth_cmd
