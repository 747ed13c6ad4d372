// The command catalogue: every command of the tree with its texts, flags,
// arguments and effects, read from the same tree as help, man pages and
// completion, so none of them can say something else. `quoll commands --json`
// prints it; the agent tools of `quoll mcp` are made from the same entries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/shared/outcome.hpp"
#include "json/value.hpp"

namespace quoll::commands {

namespace catalogue {

// A flag as one command sees it.
struct FlagView {
  const cli::Flag* flag;
  bool inherited;  // declared by an ancestor, for every command below it
};

// What a command declares about itself, for readers that must not guess.
struct Effects {
  bool reads = false;          // changes nothing, here or on the platform
  bool destructive = false;    // asks for confirmation first
  bool idempotent = false;     // repeating it changes nothing more
  bool config_writes = false;  // writes the config file or a stored API key
  std::string prompt;          // the confirmation question, when destructive
};

// Every runnable, visible command below root (the engine's help command left
// out), depth first with each level in name order.
std::vector<cli::Command*> Runnable(cli::Command& root);
// Its visible flags: its own first, then the inherited ones it does not shadow;
// the engine's own help and version switches are left out.
std::vector<FlagView> Flags(const cli::Command& cmd);
// The positional arguments named in the use line ("<key>" required, "[key]" not).
struct Argument {
  std::string name;
  bool required;
};
std::vector<Argument> Arguments(const cli::Command& cmd);
Effects EffectsOf(const cli::Command& cmd);
// The group of agent tools the command belongs to: its nearest group's (core,
// records, catalogue, projects, config); empty for none.
std::string Toolset(const cli::Command& cmd);
// A flag is required when its help says so, as the help text shows it.
bool Required(const cli::Flag& f);
// The values a flag takes when its completion names all of them (a fixed list,
// not one read from the configuration).
std::vector<std::string> Choices(const cli::Flag& f);
// The flag type as a word: string, integer, boolean, duration, string_list.
std::string TypeName(cli::FlagType t);
// "task batch stop": the command path without the program name.
std::string Words(const cli::Command& cmd);
// A command's catalogue entry and the whole document.
json::Value Entry(const cli::Command& cmd);
json::Value Document(cli::Command& root);

}  // namespace catalogue

// outcomes: where a front door that runs the command in process takes its
// envelope; null: printed on the command's output stream.
std::unique_ptr<cli::Command> NewCommandsCommand(shared::Outcomes* outcomes = nullptr);

}  // namespace quoll::commands
