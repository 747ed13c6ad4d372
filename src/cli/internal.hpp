// Pieces of the command-line engine shared between its source files; not part of
// the interface other modules use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace quoll::cli {

// The engine's access to a command's private parts.
class Engine {
 public:
  static void RemoveCommand(Command& parent, const Command* child);
  // Runs and forgets every end-of-run action registered anywhere in the tree.
  static void RunFinalizers(Command& root);
  // Sets where the run of root's tree writes; Out/Err read it back.
  static void SetStreams(Command& root, TextOut out, std::FILE* err);
};

namespace detail {

// --- values (values.cpp) ---------------------------------------------------
// Base-0 integer text: sign, 0x/0o/0b (or a leading 0 for octal), '_' between
// digits. Errors read `parsing "x": invalid syntax` / `... value out of range`.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s);
// 1 t T TRUE true True / 0 f F FALSE false False.
[[nodiscard]] Result<bool> ParseBool(std::string_view s);
// A byte shown as a quoted character: 'x', '\n', '\x00'.
std::string QuoteChar(unsigned char c);
// [`a` `b`]: each word between backquotes (double-quoted when it cannot be).
std::string BackquoteList(const Args& words);

// --- flags (flags.cpp) -----------------------------------------------------
// Every flag usable on the command: its own, then the persistent flags of its
// ancestors (nearest first) whose names it does not already use.
std::vector<Flag*> AllFlags(const Command& c);
// The inherited part of AllFlags.
std::vector<Flag*> InheritedFlags(const Command& c);
Flag* FindFlag(const Command& c, std::string_view name);
Flag* FindShorthand(const Command& c, char ch);
// True when the flag word (written without '=') is followed by its value word.
bool TakesValueWord(const Command& c, std::string_view word);
// Parses the flags in args and returns the remaining positional words.
[[nodiscard]] Result<Args> ParseFlags(Command& cmd, const Args& args);

// --- dispatch (engine.cpp) -------------------------------------------------
// Levenshtein distance of two byte strings.
size_t EditDistance(std::string_view a, std::string_view b);
struct Found {
  Command* cmd = nullptr;
  Args args;  // what is left once the command words are removed
};
// Walks the command words of args from root; fails for an unknown first word.
[[nodiscard]] Result<Found> Find(Command& root, const Args& args);
// Adds -h/--help to the command (and -v/--version to a root with a version)
// unless it has them; resets them when they are left from an earlier run.
void EnsureEngineFlags(Command& c);
bool IsHelpCommand(const Command& c);
// Not hidden, not the help command, and runnable or with such subcommands.
bool IsAvailable(const Command& c);
bool HasAvailableSubcommands(const Command& c);
// Subcommands sorted by name.
std::vector<Command*> SortedChildren(const Command& c);

// --- help (help.cpp) -------------------------------------------------------
std::string UsageText(Command& cmd);
// The value word shown after a flag ("string", "int", ...; empty for booleans).
const char* TypeWord(FlagType t);
// How help and man pages show a flag: the value's name and the usage text with
// the name's backquotes removed and any non-zero default appended.
struct FlagText {
  std::string value_name;
  std::string usage;
};
FlagText DescribeFlag(const Flag& f);
// True when the flag's default is its type's zero value (and so not shown).
bool DefaultIsZero(const Flag& f);

// --- completion (completion.cpp) -------------------------------------------
inline constexpr std::string_view kCompleteName = "__complete";
std::unique_ptr<Command> NewCompletionCommand(const std::string& root_name);
std::unique_ptr<Command> NewCompleteCommand();

}  // namespace detail
}  // namespace quoll::cli
