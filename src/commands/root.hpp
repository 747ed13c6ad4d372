// The root command, its global flags and the root pre-run.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "commands/shared/runtime.hpp"
#include "util/error.hpp"

namespace quoll::commands {

// Builds the tree and runs the command named by args (program name excluded).
[[nodiscard]] Status Execute(const std::string& version, const std::string& commit,
                             const std::string& date, const cli::Args& args);
// One run on a tree of its own, reading and writing io: runs on several threads
// at once stay apart. The build identification is the one Execute last set.
[[nodiscard]] Status Run(const cli::Args& args, const shared::Streams& io);
std::unique_ptr<cli::Command> newRootCommand(const shared::Streams& io = {});

}  // namespace quoll::commands
