// The root command, its global flags and the root pre-run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace quoll::commands {

namespace shared {
struct Runtime;
}

// A command run inside a long-lived process (mcp, batch): the tree is built
// afresh, and once the pre-run has made the call's runtime, prepare adjusts it
// (streams, consent, shared connections) before the action starts.
struct CallSetup {
  std::function<void(shared::Runtime&)> prepare;
};

// Builds the tree and runs the command named by args (program name excluded).
[[nodiscard]] Status Execute(const std::string& version, const std::string& commit,
                             const std::string& date, const cli::Args& args);
std::unique_ptr<cli::Command> newRootCommand(CallSetup setup = {});

// Runs one command in this process, with parse, pre-run and action as on the
// command line; help and parser texts go to out and err.
[[nodiscard]] Status ExecuteCall(const cli::Args& args, const CallSetup& setup, std::FILE* out,
                                 std::FILE* err);

}  // namespace quoll::commands
