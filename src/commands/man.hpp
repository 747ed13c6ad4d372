// What quoll's manual pages and `quoll help environment` say beyond the
// command tree: environment, files, exit status and the data of each command.
#pragma once

#include <string>

#include "cli/command.hpp"

namespace quoll::commands {

// The text of `quoll help environment`.
std::string EnvironmentHelp();

// The program's sections for the pages generated from the tree; version and
// date as stamped into the build ("unknown" dates leave the page date empty).
cli::ManOptions ManPageOptions(const std::string& version, const std::string& date);

}  // namespace quoll::commands
