// The save step of the commands that edit config.yaml.
#pragma once

#include <functional>
#include <string_view>

#include "commands/shared/runtime.hpp"
#include "config/config.hpp"
#include "util/error.hpp"

namespace quoll::commands::shared {

// Applies change to config.yaml as it is under the lock (saves of other
// processes in between are kept) and writes it; memory follows only a write
// that succeeded. A failed save is printed as CONFIG_SAVE_FAILED and returned
// as its exit error. An error of change itself is returned unprinted, for the
// command to report in its own words.
[[nodiscard]] Status SaveConfig(std::string_view label, Runtime& rt,
                                const std::function<Status(config::Manager&)>& change);

// SaveConfig of a change to one profile, created with the defaults when missing.
[[nodiscard]] Status SaveProfile(std::string_view label, Runtime& rt, const std::string& name,
                                 const std::function<void(config::Profile&)>& change);

// After an API key was written to config.yaml, where it stands in plain text: says
// so on standard error, "notice: <why>; the API key is stored in <path>".
void NoticeKeyInFile(Runtime& rt, std::string_view why);

}  // namespace quoll::commands::shared
