// A small, general command-line engine: nested commands, inherited (persistent)
// and local flags, typed flag values, help, suggestions and shell completion.
// It knows nothing of the program that uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quoll::cli {

class Command;

using Args = std::vector<std::string>;
using Action = std::function<Status(Command& cmd, const Args& args)>;

// Where a run's help, usage, version and completion texts go, piece by piece:
// the program's standard output, or whatever keeps a run's texts as values. A
// failure it returns ends the command with that error.
using TextOut = std::function<Status(std::string_view text)>;
// Writes on f. A failed write stays on f's error flag, where whoever ends the
// program sees it with every other write to the stream.
TextOut WriteTo(std::FILE* f);

enum class FlagType { String, Int, Bool, Duration, StringList };

// One completion candidate: the value and an optional one-line description.
struct Completion {
  std::string value;
  std::string description;
};
using CompletionList = std::vector<Completion>;

struct Flag {
  std::string name;       // without dashes
  std::string shorthand;  // one letter or empty
  FlagType type = FlagType::String;
  std::string usage;
  std::string default_text;  // as shown in help: "3", "2s", "1", "" ...
  bool persistent = false;
  bool hidden = false;
  bool changed = false;  // set when given on the command line
  // The command cannot do its work without it (marked on the flags that name a
  // record, "task-id": the one a stray positional word is taken to have meant).
  bool required = false;
  // A list flag the command needs this many values of at least; 0: no such floor.
  size_t min_items = 0;
  // Names a file the command writes on this machine: offered to people and scripts,
  // not to a remote agent.
  bool local_output = false;
  // Exactly one of these points at the owning command's variable.
  std::string* str = nullptr;
  int64_t* i64 = nullptr;
  bool* boolean = nullptr;
  std::chrono::nanoseconds* duration = nullptr;
  std::vector<std::string>* list = nullptr;
  // Storage for the flags the engine adds itself (help, version).
  bool engine_value = false;
  // Candidate values for shell completion; empty: the shell's own (file names).
  std::function<CompletionList()> complete;
  // The value is a comma-separated list: each item after a comma is completed.
  bool complete_csv = false;
  // The name readers of the tree that name values in snake case (generated
  // schemas) give it instead of the flag's own; empty: the flag's name.
  std::string argument_name;
  // What the command makes of one item of a list flag, when that is not the item
  // itself: the values it goes on with, in order (none: it leaves the item out).
  // The command builds its list with it, and whoever hands it items as values
  // (the agent tools) refuses one that would not arrive as itself.
  std::function<std::vector<std::string>(std::string_view item)> item_values;
};

// The JSON document a command reads (from --data or --file), described once for
// the man page and for anything else that lists the commands.
struct BodyMember {
  std::string name;  // a member, or a path into nested objects: "taskBaseInfo.projectId"
  std::string type;  // "string", "object", "array of strings" ...
  bool required = false;
  std::string text;  // what it holds
};
struct BodyDoc {
  std::string summary;  // one paragraph: what the document is
  std::vector<BodyMember> members;
  std::string sample;       // one complete document
  std::string sample_file;  // the sample's file name among the shipped examples
};

class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // --- description -------------------------------------------------------
  std::string use;         // "set <key> <value>": the first word is the name
  std::string short_help;  // one line for listings
  std::string long_help;   // shown at the top of the command's help when set
  std::string example;     // printed under "Examples:" as written
  bool hidden = false;     // not listed, not suggested, not completed
  // Facts about the command that readers of the tree (a catalogue, generated
  // schemas) need and the engine ignores: "reads" = "true" and the like.
  std::map<std::string, std::string> annotations;
  // What the command's input document holds; none for commands without one or
  // whose document only mirrors their flags.
  std::optional<BodyDoc> body;

  // Number of positional arguments the command accepts exactly; -1 = not fixed:
  // then a command with an action takes none unless any_args is set, and a
  // stray word is an error naming it (with the id flag it probably meant).
  int exact_args = -1;
  bool any_args = false;

  // The command's action; empty for a group (which prints its help).
  Action run;
  // Runs before the action of this command or any descendant; the nearest
  // ancestor's hook wins (only the root has one here).
  Action persistent_pre_run;
  // When false, the persistent pre-run is skipped for this command (used for
  // commands that must work without the program's state, such as completion
  // back-ends).
  bool needs_pre_run = true;
  // What the program records about this command for its own pre-run (values
  // of its choosing); the engine never reads it.
  unsigned traits = 0;
  // Candidates for the next positional argument, given those already typed;
  // empty: the shell's own completion.
  std::function<CompletionList(const Args& positional)> complete_args;
  // When true, every word after the command words reaches the action unparsed
  // (used by the completion back-end, which reads partial command lines).
  bool disable_flag_parsing = false;

  // Version (root only): when non-empty, -v/--version is added and prints
  // version_text on standard output.
  std::string version;
  std::string version_text;

  // Extra topics for `help <topic>` (root only), for text that belongs to no
  // command; not listed among the commands.
  struct HelpTopic {
    std::string name;
    std::function<std::string()> text;
  };
  std::vector<HelpTopic> help_topics;

  // --- tree --------------------------------------------------------------
  Command& AddCommand(std::unique_ptr<Command> child);
  Command* parent() const { return parent_; }
  // The subcommands; a pending lazy_commands builder runs first.
  const std::vector<std::unique_ptr<Command>>& commands() const;
  // Adds the subcommands when they are first asked for, so an invocation pays
  // only for the part of the tree it reaches.
  mutable std::function<void(Command&)> lazy_commands;
  std::string Name() const;         // first word of use
  std::string CommandPath() const;  // "quoll task logs"
  Command& Root();

  // --- flags -------------------------------------------------------------
  // Local flags belong to this command only; persistent ones are inherited by
  // every descendant. A local flag shadows an inherited flag of the same name.
  Flag& StringFlag(std::string* p, std::string name, std::string def, std::string usage);
  Flag& IntFlag(int64_t* p, std::string name, int64_t def, std::string usage);
  Flag& BoolFlag(bool* p, std::string name, bool def, std::string usage);
  Flag& DurationFlag(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                     std::string usage);
  // Each occurrence is one CSV record (double-quote quoting); occurrences append.
  Flag& StringListFlag(std::vector<std::string>* p, std::string name, std::string usage);

  Flag& PersistentStringFlag(std::string* p, std::string name, std::string def, std::string usage);
  Flag& PersistentIntFlag(int64_t* p, std::string name, int64_t def, std::string usage);
  Flag& PersistentBoolFlag(bool* p, std::string name, bool def, std::string usage);

  // The flag of that name as seen from this command (own flags first, then
  // inherited ones), or nullptr.
  const Flag* LookupFlag(std::string_view name) const;
  // True when the flag of that name, as seen from this command, was given.
  bool FlagChanged(std::string_view name) const;

  // End-of-run actions: registered during a run (on any command), executed by
  // Execute after the action returned, whether it succeeded or failed.
  void OnFinalize(std::function<void()> fn);

  // State of the program's own for the run of this tree, kept on the root (the
  // pre-run sets it, actions read it back); the engine never looks at it. One
  // tree per run keeps runs on several threads apart.
  std::shared_ptr<void> context;
  // This run's help, usage, version and completion text, through the TextOut
  // given to Execute (kept on the root).
  [[nodiscard]] Status Write(std::string_view text);
  // The error stream given to Execute.
  std::FILE* Err();

  // internals used by the engine
  std::vector<std::unique_ptr<Flag>>& own_flags() { return flags_; }
  const std::vector<std::unique_ptr<Flag>>& own_flags() const { return flags_; }

 private:
  friend class Engine;
  Flag& AddFlag(std::unique_ptr<Flag> f);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::function<void()>> finalizers_;
  TextOut out_;
  std::FILE* err_ = stderr;
};

// Parses args (program name excluded) against the tree under root, adds the
// engine's own help/completion commands and -h/--help (and -v/--version on a root
// with a version), dispatches, and returns the error of the first failing step.
// Help, usage and version text go to out; an unknown help topic is an error. The engine
// never prints an error itself. End-of-run actions run before it returns.
[[nodiscard]] Status Execute(Command& root, const Args& args, TextOut out, std::FILE* err = stderr);
// The same with the texts written on a stream.
[[nodiscard]] inline Status Execute(Command& root, const Args& args, std::FILE* out = stdout,
                                    std::FILE* err = stderr) {
  return Execute(root, args, WriteTo(out), err);
}

// The kind of the error for a positional word given to a command that takes
// none: `unexpected argument "w"`, followed by ` (did you mean --task-id w?)`
// when the command has one id flag to suggest.
inline constexpr std::string_view kUnexpectedArgument = "unexpected_argument";

// The full help text of a command (what --help prints).
std::string HelpText(Command& cmd);

// Manual pages generated from the tree: one page for the root and one per
// runnable, visible command below it. The program supplies what the tree does not
// know (its own sections, already in roff, e.g. from RoffText).
struct ManSection {
  std::string title;  // upper case, e.g. "EXIT STATUS"
  std::string roff;   // body in roff; may be empty (then the section is left out)
};
struct ManOptions {
  std::string date;    // shown at the page foot, e.g. "2026-06-16"
  std::string source;  // e.g. "quoll 1.0.1"
  std::string manual = "User Commands";
  std::string description;                // root page DESCRIPTION (plain text); long help if empty
  std::vector<ManSection> root_sections;  // after COMMANDS on the root page
  // Where the body samples are installed, named in the BODY section; empty: not named.
  std::string examples_dir;
  // Extra sections of one command's page (after OPTIONS, EXAMPLES and BODY).
  std::function<std::vector<ManSection>(const Command&)> command_sections;
};
// The page's file name: the command path with dashes, then ".1" ("quoll-task-logs.1").
std::string ManPageName(const Command& cmd);
// The page of one command (the root gets the overview page).
std::string ManPage(Command& cmd, const ManOptions& opts);
// Writes every page into dir; returns the file names written.
[[nodiscard]] Result<std::vector<std::string>> WriteManPages(Command& root, const std::string& dir,
                                                             const ManOptions& opts);
// Plain text as roff: paragraphs (blank lines) become .PP, lines starting with
// blanks are kept as they are (no filling), special characters are escaped.
std::string RoffText(std::string_view text);
// One piece of text escaped for roff, inline (no request at line start).
std::string RoffEscape(std::string_view text);
// A hidden command, `__man DIR`, that writes the pages without the pre-run (it
// must work without a configuration or HOME). opts is built when it runs.
std::unique_ptr<Command> NewManCommand(std::function<ManOptions()> opts);
// Writes the sample document of every command with a body into dir, each under
// its sample_file name; returns the names written. Commands sharing a file must
// share its text.
[[nodiscard]] Result<std::vector<std::string>> WriteBodySamples(Command& root,
                                                                const std::string& dir);
// A hidden command, `__examples DIR`, that runs WriteBodySamples without the pre-run.
std::unique_ptr<Command> NewExamplesCommand();

// Go-style duration text: optional sign, one or more decimal numbers with
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h); "0" alone is
// accepted. Errors: "time: invalid duration \"x\"", "time: missing unit in
// duration \"30\"", "time: unknown unit \"x\" in duration \"1x\"".
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The canonical text of a duration: "2s", "1m30s", "1.5s", "0s", "-5s", "300ms".
std::string FormatDuration(std::chrono::nanoseconds d);

// One CSV record with double-quote quoting, as the list flags read each value.
// An empty text gives an empty list. Errors for a stray quote.
[[nodiscard]] Result<std::vector<std::string>> ParseCSVRecord(std::string_view s);

}  // namespace quoll::cli
