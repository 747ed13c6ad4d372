// `quoll mcp`: the commands as tools of a Model Context Protocol server on
// standard input and output (JSON-RPC 2.0, one message per line).
#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/runner/runner.hpp"

namespace quoll::commands::mcp {

// tree: builds the tree each tool call runs on.
std::unique_ptr<cli::Command> NewCommand(TreeFactory tree);

}  // namespace quoll::commands::mcp
