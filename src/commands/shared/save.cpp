/*
 * Runs a command's edit of config.yaml through the config manager and separates an edit that was
 * refused from a save that failed. SaveProfile wraps its profile edit as a change for SaveConfig.
 */
#include "commands/shared/save.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "commands/shared/pipeline.hpp"
#include "commands/shared/terminal.hpp"
#include "util/expected.hpp"

namespace quoll::commands::shared {

Status SaveConfig(std::string_view label, Runtime& rt,
                  const std::function<Status(config::Manager&)>& change) {
  // Update returns a single Status for both failures, so the change's own error is kept aside here
  // and checked first.
  std::optional<Error> refused;
  auto st = rt.ConfigManager->Update([&](config::Manager& m) -> Status {
    auto changed = change(m);
    if (!changed) refused = changed.error();
    return changed;
  });
  if (refused) return std::unexpected(std::move(*refused));
  if (!st) {
    return EmitLocalError(rt, {.label = label,
                               .code = output::ErrorCode::ConfigSaveFailed,
                               .message = st.error().text(),
                               .hint = "check file permissions for config.yaml"});
  }
  return {};
}

Status SaveProfile(std::string_view label, Runtime& rt, const std::string& name,
                   const std::function<void(config::Profile&)>& change) {
  return SaveConfig(label, rt, [&](config::Manager& m) -> Status {
    // The edit works on a copy; the manager sees it only through UpsertProfile.
    config::Profile p = m.GetProfile(name).first;
    change(p);
    m.UpsertProfile(name, p);
    // The change never refuses, so any error SaveProfile returns comes from the save.
    return {};
  });
}

void NoticeKeyInFile(Runtime& rt, std::string_view why) {
  Notice(rt, std::string(why) + "; the API key is stored in " + rt.ConfigManager->Path());
}

}  // namespace quoll::commands::shared
