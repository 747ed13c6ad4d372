// `quoll mcp`: the commands as tools of a Model Context Protocol server on
// standard input and output (JSON-RPC 2.0, one message per line).
#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/mcp/tools.hpp"
#include "commands/runner/runner.hpp"

namespace quoll::commands::mcp {

// tree: builds the tree each tool call runs on.
std::unique_ptr<cli::Command> NewCommand(TreeFactory tree);

// Serves the lines read from `in` to its end as `quoll mcp` serves standard
// input (both eras, default options), with these tools, writing to `out`; returns
// once every call taken has been answered; tree builds the tree of each call.
// For tests and the wire fuzzer.
void ServeStream(int in, int out, std::vector<Tool> tools, cli::Args globals,
                 TreeFactory tree = {});

}  // namespace quoll::commands::mcp
