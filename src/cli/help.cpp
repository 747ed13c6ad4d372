// The help text of a command: description, usage, examples, subcommands and flags.
#include <algorithm>

#include "cli/internal.hpp"
#include "util/strings.hpp"

namespace quoll::cli {
namespace detail {

// Builds help text from a command's fields and flags. HelpText puts the description first and lets
// UsageText add the usage lines, examples, subcommands and flag tables. Each table comes from
// FlagUsages, which takes the value name and usage text of a flag from DescribeFlag and lines them
// up in columns. The engine's own flags are added before the flags are listed, so that they appear
// in the tables too.
FlagText DescribeFlag(const Flag& f) {
  // A name in backquotes in the usage names the value; otherwise the type does.
  FlagText t{TypeWord(f.type), f.usage};
  // The usage "read `file` first" gives the value name "file" and the text "read file first". A
  // single backquote without a partner is left in place.
  if (size_t open = t.usage.find('`'); open != std::string::npos) {
    if (size_t close = t.usage.find('`', open + 1); close != std::string::npos) {
      t.value_name = t.usage.substr(open + 1, close - open - 1);
      t.usage = t.usage.substr(0, open) + t.value_name + t.usage.substr(close + 1);
    }
  }
  // String defaults are quoted, so that spaces in them stay visible.
  if (!DefaultIsZero(f)) {
    t.usage += " (default " +
               (f.type == FlagType::String ? util::Quote(f.default_text) : f.default_text) + ")";
  }
  return t;
}

}  // namespace detail

namespace {

std::string TrimRightSpace(std::string_view s) {
  std::string_view t = util::TrimSpace(s);
  if (t.empty()) return "";
  // Keep leading white space: only the end is trimmed.
  return std::string(s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size()));
}

// One line per visible flag, sorted by name, the usage texts in one column.
std::string FlagUsages(std::vector<Flag*> flags) {
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    Line l;
    // Six spaces stand in for "  -x, ", so the long names line up with or without a shorthand.
    l.head = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    auto [value_name, usage] = detail::DescribeFlag(*f);
    if (!value_name.empty()) l.head += " " + value_name;
    width = std::max(width, l.head.size());
    l.usage = std::move(usage);
    lines.push_back(std::move(l));
  }
  std::string out;
  // Built in place: GCC 12 at -O3 misreads `"\n" + std::string&&` as an
  // overlapping copy (-Wrestrict).
  std::string continuation(width + 4, ' ');
  // Turning the first character into a line break leaves width + 3 spaces, which is the column
  // where the usage text starts: with width 20, 23 spaces.
  continuation[0] = '\n';
  for (const Line& l : lines) {
    out += l.head;
    // The longest head gets 3 spaces and shorter ones more, so width must be final before this
    // loop.
    out.append(width - l.head.size() + 3, ' ');
    // Lines of a multi-line usage stay in the usage column.
    for (char c : l.usage) {
      if (c == '\n') {
        out += continuation;
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out;
}

std::vector<Flag*> LocalFlags(const Command& c) {
  std::vector<Flag*> out;
  for (const auto& f : c.own_flags()) out.push_back(f.get());
  return out;
}

bool AnyVisible(const std::vector<Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden; });
}

// The command line that runs the command: its parent's path, then its use line.
std::string UseLine(const Command& c) {
  std::string line = c.parent() != nullptr ? c.parent()->CommandPath() + " " + c.use : c.use;
  // A use line that already places "[flags]" itself is kept as it is.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

}  // namespace

namespace detail {

const char* TypeWord(FlagType t) {
  switch (t) {
    case FlagType::String:
      return "string";
    case FlagType::Int:
      return "int";
    case FlagType::Bool:
      // Empty, so that a boolean is listed without a value word.
      return "";
    case FlagType::Duration:
      return "duration";
    case FlagType::StringList:
      return "strings";
  }
  return "";
}

// Compares the default's text and not the variable, which may have been parsed into by now. The
// texts here must match what registration writes.
bool DefaultIsZero(const Flag& f) {
  switch (f.type) {
    case FlagType::String:
      return f.default_text.empty();
    case FlagType::Int:
      return f.default_text == "0";
    case FlagType::Bool:
      return f.default_text == "false";
    case FlagType::Duration:
      return f.default_text == "0" || f.default_text == "0s";
    case FlagType::StringList:
      return f.default_text == "[]";
  }
  return true;
}

std::string UsageText(Command& cmd) {
  EnsureEngineFlags(cmd);
  std::string out = "Usage:";
  bool has_subcommands = HasAvailableSubcommands(cmd);
  if (cmd.run) out += "\n  " + UseLine(cmd);
  if (has_subcommands) out += "\n  " + cmd.CommandPath() + " [command]";
  if (!cmd.example.empty()) out += "\n\nExamples:\n" + cmd.example;
  if (has_subcommands) {
    std::vector<Command*> listed;
    // The name column is at least 11 wide and grows with the longest listed name.
    size_t width = 11;
    for (Command* c : SortedChildren(cmd)) {
      // IsAvailable rejects the help command, so it is let in by name here.
      if (!IsAvailable(*c) && !IsHelpCommand(*c)) continue;
      listed.push_back(c);
      width = std::max(width, c->Name().size());
    }
    out += "\n\nAvailable Commands:";
    for (const Command* c : listed) {
      std::string name = c->Name();
      out += "\n  " + name + std::string(width - name.size(), ' ') + " " + c->short_help;
    }
  }
  auto local = LocalFlags(cmd);
  // A heading is written only if a flag below it is visible.
  if (AnyVisible(local)) out += "\n\nFlags:\n" + TrimRightSpace(FlagUsages(local));
  auto inherited = InheritedFlags(cmd);
  if (AnyVisible(inherited)) out += "\n\nGlobal Flags:\n" + TrimRightSpace(FlagUsages(inherited));
  if (has_subcommands) {
    out += "\n\nUse \"" + cmd.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

}  // namespace detail

std::string HelpText(Command& cmd) {
  // This also resets an engine-owned help or version flag to false, so a caller that wants the
  // parsed value must read it first, as Dispatch does.
  detail::EnsureEngineFlags(cmd);
  std::string out;
  const std::string& top = cmd.long_help.empty() ? cmd.short_help : cmd.long_help;
  if (!top.empty()) out += TrimRightSpace(top) + "\n\n";
  // A command with neither an action nor subcommands shows only its description.
  if (cmd.run || !cmd.commands().empty()) out += detail::UsageText(cmd);
  return out;
}

}  // namespace quoll::cli
