// Commands as data: a group is its words and the constructors of its
// subcommands; a leaf is a description of its words, texts and request, handed
// to one of the body shapes several commands share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace quoll::commands::shared {

using Constructor = std::unique_ptr<cli::Command> (*)();

// A group without an action. Its subcommands, made by the constructors in this
// order, are built when the group is first reached: an invocation pays only for
// the part of the tree it uses (`quoll --version` builds no task command).
// `toolset` names the group of agent tools its commands belong to (`quoll mcp
// --toolsets`); a group without one belongs to its parent's.
std::unique_ptr<cli::Command> NewGroup(std::string use, std::string shortHelp,
                                       std::vector<Constructor> children, std::string toolset = {});

// What a command needs of the settings; the root pre-run reads it from the
// command (commands the engine adds, such as help, count as Inspect).
enum class SettingsUse : unsigned {
  // Reads or edits the settings and sends nothing: runs even when a setting
  // could not reach the platform, and says on standard error what is wrong.
  Inspect = 0,
  // Talks to the platform: every setting must be usable, and a profile asked
  // for by name must be in the file.
  Platform = 1,
  // As Inspect, and creates the selected profile when the file lacks it, so
  // naming a new profile is no mistake.
  CreatesProfile = 2,
};
SettingsUse SettingsUseOf(const cli::Command& cmd);

// One leaf command. The envelopes' label is the command path
// ("quoll task hp get"), taken from the tree when the command runs.
struct Leaf {
  std::string use = {};         // the command word, with its arguments if any
  std::string short_help = {};  // one line for listings
  std::string long_help = {};   // the top of the command's help, when set
  std::string example = {};     // printed under "Examples:" as written
  std::string method = "POST";
  std::string path = {};            // the endpoint; for an id in the path, what precedes it
  std::string prompt = {};          // asked before anything else is checked; empty: no prompt
  std::string id_flag = "task-id";  // the flag that carries the record's id
  SettingsUse settings = SettingsUse::Platform;
  // What running it does, for the catalogue and the agent tools: a command with
  // a prompt is destructive; one that only reads changes nothing anywhere; an
  // idempotent one changes nothing more when repeated with the same input.
  bool reads = false;
  bool idempotent = false;
  bool config_writes = false;             // writes the config file or a stored API key
  std::optional<cli::BodyDoc> body = {};  // what --data/--file hold, when more than the flags
};

// The annotation keys NewLeaf writes.
inline constexpr const char* kReads = "reads";
inline constexpr const char* kIdempotent = "idempotent";
inline constexpr const char* kConfigWrites = "config_writes";
inline constexpr const char* kPrompt = "prompt";
// The key NewGroup writes.
inline constexpr const char* kToolset = "toolset";

// The command with its words and texts set; flags and action are the caller's.
std::unique_ptr<cli::Command> NewLeaf(const Leaf& d);

// The --data/--file body sent exactly as given; a missing body goes out as the
// JSON literal null and the platform answers for it.
std::unique_ptr<cli::Command> NewPassThroughCommand(Leaf d);

// A read of one record: the path followed by the escaped, trimmed id of the
// id flag, which is required.
std::unique_ptr<cli::Command> NewReadByIDCommand(Leaf d);

}  // namespace quoll::commands::shared
