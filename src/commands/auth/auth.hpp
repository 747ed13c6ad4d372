/*
 * Declares the builder of the auth command group; the caller owns the result.
 */
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace quoll::commands::auth_cmd {

std::unique_ptr<cli::Command> NewCommand();

}  // namespace quoll::commands::auth_cmd
