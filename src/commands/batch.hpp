// `quoll batch`: many commands in one process, one per input line.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quoll::commands {

std::unique_ptr<cli::Command> NewBatchCommand();

}  // namespace quoll::commands
