// The agent tools: one per runnable command of the tree that works with the
// platform or reads the local settings, each with a JSON Schema of its
// arguments made from the command's flags, and the translation of a call's
// arguments back into the words the command line would take.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "json/value.hpp"

namespace quoll::commands::mcp {

// How one argument of a tool reaches its command.
struct Param {
  enum class Kind { Flag, Positional, Body, Confirm, DryRun, ItemOffset };
  Kind kind = Kind::Flag;
  std::string flag = {};  // the flag's name, without dashes
  cli::FlagType type = cli::FlagType::String;
  bool comma_separated = false;  // an array joined with commas into one flag value
  // What the command makes of one item (cli::Flag::item_values); empty: the item itself.
  std::function<std::vector<std::string>(std::string_view)> item_values = {};
  size_t position = 0;  // of a positional argument
  // The argument's JSON Schema as tools/list shows it: a value it refuses
  // never becomes a word.
  json::Value schema = {};
};

struct Tool {
  std::string name;  // the command path joined with underscores: task_batch_stop
  cli::Args words;   // the command words: {"task", "batch", "stop"}
  bool destructive = false;
  bool reads = false;   // changes nothing
  std::string toolset;  // the group it is offered in: core, records, ...
  // A result the command can window (--max-bytes): an agent's call gets at most
  // kAgentWindow bytes of it unless it asks for another size (or follows).
  bool windowed = false;
  // A paged list (--page, --limit): its items come kAgentWindow bytes at a
  // time, from the item_offset argument.
  bool listed = false;
  std::map<std::string, Param> params;
  json::Value definition;  // what tools/list shows
};

// What fits in an agent's context in one result, in bytes.
inline constexpr int64_t kAgentWindow = int64_t{64} * 1024;

struct ToolOptions {
  bool allow_config_writes = false;  // also commands that write config or keys
  bool confirm_argument = true;      // destructive tools take "confirm": true as consent
};

std::vector<Tool> MakeTools(cli::Command& root, const ToolOptions& opts);

// Which of the tools a server offers. With neither toolsets nor tools named, the
// default toolsets; "all" names every toolset. Named tools are added to the
// named toolsets; read_only then keeps only the tools that change nothing.
struct ToolChoice {
  bool read_only = false;
  std::vector<std::string> toolsets;
  std::vector<std::string> tools;
};
// The toolsets offered when none is named, as the help says.
const std::vector<std::string>& DefaultToolsets();
// Every toolset name, in the order the help lists them.
const std::vector<std::string>& ToolsetNames();
// The tools offered, in their order; or why the choice names no tool (an
// unknown name, or one given twice).
[[nodiscard]] std::variant<std::vector<Tool>, std::string> ChooseTools(std::vector<Tool> all,
                                                                       const ToolChoice& choice);

// The words of the command line for a call's arguments, each checked against
// its schema first (type, enum, the items of an array). An argument the schema
// refuses, or that the tool does not have, gives the message for an
// INVALID_ARGUMENT envelope and the name of the argument; an unknown name that
// is a known one in another spelling (taskId, task-id) is suggested.
struct RefusedArgument {
  std::string message;
  std::string argument;
};
struct CallWords {
  cli::Args words;
  bool confirmed = false;
  uint64_t item_offset = 0;  // the first item of a list to show
};
// What the schema requires and the call left out (or null), named as the argument,
// not as the flag it becomes.
[[nodiscard]] std::optional<RefusedArgument> MissingRequired(const Tool& tool,
                                                             const json::Object& args);
[[nodiscard]] std::variant<CallWords, RefusedArgument> ArgumentsToWords(const Tool& tool,
                                                                        const json::Object& args);

}  // namespace quoll::commands::mcp
