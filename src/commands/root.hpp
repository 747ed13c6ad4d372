// The root command, its global flags and the root pre-run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "commands/runner/runner.hpp"
#include "util/error.hpp"

namespace quoll::commands {

// Builds the tree and runs the command named by args (program name excluded).
[[nodiscard]] Status Execute(const std::string& version, const std::string& commit,
                             const std::string& date, const cli::Args& args);
std::unique_ptr<cli::Command> newRootCommand(CallSetup setup = {});

}  // namespace quoll::commands
