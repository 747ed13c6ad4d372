// `quoll mcp`: the commands as tools of a Model Context Protocol server on
// standard input and output (JSON-RPC 2.0, one message per line).
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quoll::commands::mcp {

std::unique_ptr<cli::Command> NewCommand();

}  // namespace quoll::commands::mcp
