// `quoll skill`: the SKILL.md an agent reads to use quoll, made from the
// command tree that help, man pages, completion, the catalogue and the tools
// are made from.
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "commands/shared/outcome.hpp"

namespace quoll::commands {

// The SKILL.md text for the tree under root.
std::string SkillText(cli::Command& root);

// outcomes: where its envelope goes; null: printed on standard output.
std::unique_ptr<cli::Command> NewSkillCommand(shared::Outcomes* outcomes = nullptr);

}  // namespace quoll::commands
