/*
 * Declares the factory for the config command and its subcommands.
 */
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quoll::commands::config_cmd {

std::unique_ptr<cli::Command> NewCommand();

}  // namespace quoll::commands::config_cmd
