// `quoll batch`: many commands in one process, one per input line.
#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/runner/runner.hpp"

namespace quoll::commands {

// tree: builds the tree each line runs on.
std::unique_ptr<cli::Command> NewBatchCommand(TreeFactory tree);

}  // namespace quoll::commands
