// What quoll's manual pages and `quoll help environment` say beyond the
// command tree: environment, files, exit status and the data of each command.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.hpp"

namespace quoll::commands {

// The exit statuses with what each means, as the manual pages list them.
std::vector<std::pair<std::string_view, std::string_view>> ExitStatusTable();

// A kind of command-line mistake and what the program gives for it.
struct Mistake {
  std::string_view kind;
  int status;
  std::string_view output;
};
std::span<const Mistake> CommandLineMistakes();

// The text of `quoll help exit-status`.
std::string ExitStatusHelp();

// The text of `quoll help environment`.
std::string EnvironmentHelp();

// The program's sections for the pages generated from the tree; version and
// date as stamped into the build ("unknown" dates leave the page date empty).
cli::ManOptions ManPageOptions(const std::string& version, const std::string& date);

}  // namespace quoll::commands
