// The root command, its global flags and the root pre-run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "commands/shared/runtime.hpp"
#include "util/error.hpp"

namespace quoll::commands {

// How one run of the tree meets the world. The command line takes the
// defaults; a long-lived process (mcp, batch) runs each call on a tree of its
// own with the call's streams, and once the pre-run has made the call's
// runtime, prepare adjusts it (consent, cancellation, shared connections)
// before the action starts. Runs on several threads at once stay apart.
struct CallSetup {
  shared::Streams io;
  std::function<void(shared::Runtime&)> prepare;
};

// Builds the tree and runs the command named by args (program name excluded).
[[nodiscard]] Status Execute(const std::string& version, const std::string& commit,
                             const std::string& date, const cli::Args& args);
std::unique_ptr<cli::Command> newRootCommand(CallSetup setup = {});

// Runs one command on a tree of its own, with parse, pre-run and action as on
// the command line; help and parser texts go to setup.io too. The build
// identification is the one Execute last set.
[[nodiscard]] Status ExecuteCall(const cli::Args& args, const CallSetup& setup);

}  // namespace quoll::commands
