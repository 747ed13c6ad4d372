// Dispatch: the engine's own flags and commands, finding the command named by the
// words, and running it.
#include <algorithm>
#include <cctype>
#include <optional>

#include "cli/internal.hpp"
#include "util/strings.hpp"

namespace quoll::cli {
namespace {

std::string Suggestions(const Command& group, std::string_view word) {
  std::string lines;
  std::string typed = util::ToLowerUnicode(word);
  for (const auto& c : group.commands()) {
    if (!detail::IsAvailable(*c)) continue;
    std::string name = c->Name();
    std::string lower = util::ToLowerUnicode(name);
    if (detail::EditDistance(typed, lower) <= 2 || util::StartsWith(lower, typed)) {
      lines += "\t" + name + "\n";
    }
  }
  return lines.empty() ? "" : "\n\nDid you mean this?\n" + lines;
}

// Index of the first word in args that can name a subcommand of c: flags known to
// c are passed over together with their value words; "--" ends the search.
std::optional<size_t> FirstWord(const Command& c, const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return std::nullopt;
    if (s.empty()) continue;
    if (s[0] == '-') {
      if (detail::TakesValueWord(c, s)) ++i;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

Command* Child(const Command& c, std::string_view name) {
  for (const auto& ch : c.commands()) {
    if (ch->Name() == name) return ch.get();
  }
  return nullptr;
}

Flag* OwnFlag(Command& c, std::string_view name) {
  for (auto& f : c.own_flags()) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

void AddEngineBool(Command& c, const std::string& name, char shorthand, std::string usage) {
  if (Flag* f = OwnFlag(c, name)) {
    if (f->boolean == &f->engine_value) {  // ours from an earlier run: start afresh
      f->engine_value = false;
      f->changed = false;
    }
    return;
  }
  if (detail::FindFlag(c, name) != nullptr) return;
  auto f = std::make_unique<Flag>();
  f->type = FlagType::Bool;
  f->name = name;
  if (detail::FindShorthand(c, shorthand) == nullptr) f->shorthand = std::string(1, shorthand);
  f->usage = std::move(usage);
  f->default_text = "false";
  f->boolean = &f->engine_value;
  c.own_flags().push_back(std::move(f));
}

std::unique_ptr<Command> NewHelpCommand(const std::string& root_name) {
  auto c = std::make_unique<Command>();
  c->use = "help [command]";
  c->any_args = true;
  c->short_help = "Help about any command";
  c->long_help = "Help provides help for any command in the application.\nSimply type " +
                 root_name + " help [path to command] for full details.";
  c->run = [](Command& self, const Args& args) -> Status {
    Command& root = self.Root();
    if (args.size() == 1 && Child(root, args[0]) == nullptr) {
      for (const auto& topic : root.help_topics) {
        if (topic.name != args[0]) continue;
        return self.Write(topic.text());
      }
    }
    // A topic that names no command fails like the command line would.
    auto found = QUOLL_TRY(detail::Find(root, args));
    return self.Write(HelpText(*found.cmd));
  };
  return c;
}

// What the engine adds to a tree before dispatch; safe to repeat.
void Prepare(Command& root) {
  if (!root.commands().empty()) {
    if (Child(root, "help") == nullptr) root.AddCommand(NewHelpCommand(root.Name()));
    if (Child(root, "completion") == nullptr) {
      root.AddCommand(detail::NewCompletionCommand(root.Name()));
    }
  }
  // Only the root here: the other commands get -h/--help when they are reached,
  // so start-up does not pay for walking the whole tree.
  detail::EnsureEngineFlags(root);
}

bool BoolFlagSet(const Command& c, std::string_view name) {
  const Flag* f = c.LookupFlag(name);
  return f != nullptr && f->type == FlagType::Bool && f->boolean != nullptr && *f->boolean;
}

bool IDLike(const Flag& f) {
  if (f.hidden || (f.type != FlagType::String && f.type != FlagType::StringList)) return false;
  const std::string& n = f.name;
  return n == "id" || n.ends_with("-id") || n.ends_with("-ids");
}

// The flag a stray word most likely meant: the command's one required id flag,
// else its one id flag; none when that is not a single flag.
const Flag* MeantFlag(const Command& cmd) {
  const Flag* required = nullptr;
  const Flag* any = nullptr;
  int nRequired = 0;
  int nAny = 0;
  for (const auto& f : cmd.own_flags()) {
    if (!IDLike(*f)) continue;
    ++nAny;
    any = f.get();
    if (f->required) {
      ++nRequired;
      required = f.get();
    }
  }
  if (nRequired == 1) return required;
  return nRequired == 0 && nAny == 1 ? any : nullptr;
}

bool HasControl(std::string_view w) {
  return std::any_of(w.begin(), w.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The word as it can be typed back into a shell: bare when it holds nothing a
// shell would act on, else in single quotes.
std::string ShellWord(std::string_view w) {
  const bool bare = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-_.,:/@%+=").find(c) != std::string_view::npos;
  });
  if (bare) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

Error UnexpectedArgument(const Command& cmd, const std::string& word) {
  std::string text = "unexpected argument " + util::Quote(word);
  // A word with control characters cannot be typed back as it is: no suggestion.
  if (const Flag* f = MeantFlag(cmd); f != nullptr && !HasControl(word)) {
    text += " (did you mean --" + f->name + " " + ShellWord(word) + "?)";
  }
  Error e(std::move(text));
  e.WithKind(std::string(kUnexpectedArgument));
  return e;
}

// `help TOPIC` prints text that belongs to no command, so it needs none of the
// program's state: it runs without the persistent pre-run.
bool NamesHelpTopic(const Command& cmd, const Args& positional) {
  if (!detail::IsHelpCommand(cmd) || positional.size() != 1) return false;
  const Command& root = *cmd.parent();
  if (Child(root, positional[0]) != nullptr) return false;
  return std::any_of(root.help_topics.begin(), root.help_topics.end(),
                     [&](const Command::HelpTopic& t) { return t.name == positional[0]; });
}

[[nodiscard]] Status Dispatch(Command& root, const Args& args) {
  auto found = QUOLL_TRY(detail::Find(root, args));
  Command& cmd = *found.cmd;
  detail::EnsureEngineFlags(cmd);
  Args positional = found.args;
  if (!cmd.disable_flag_parsing) {
    positional = QUOLL_TRY(detail::ParseFlags(cmd, found.args));
    if (BoolFlagSet(cmd, "help")) return root.Write(HelpText(cmd));
    if (!cmd.version.empty() && BoolFlagSet(cmd, "version")) return root.Write(cmd.version_text);
  }
  if (!cmd.run) return root.Write(HelpText(cmd));
  // A word to a command that takes none is a stray word, whether or not the
  // command says so by its count.
  const bool takesNone = cmd.exact_args == 0 || (cmd.exact_args < 0 && !cmd.any_args);
  if (cmd.exact_args > 0 && positional.size() != static_cast<size_t>(cmd.exact_args)) {
    return Fail("accepts " + std::to_string(cmd.exact_args) + " arg(s), received " +
                std::to_string(positional.size()));
  }
  if (takesNone && !positional.empty()) {
    return Fail(UnexpectedArgument(cmd, positional.front()));
  }
  if (cmd.needs_pre_run && !NamesHelpTopic(cmd, positional)) {
    for (Command* p = &cmd; p != nullptr; p = p->parent()) {
      if (p->persistent_pre_run) {
        QUOLL_TRY(p->persistent_pre_run(cmd, positional));
        break;
      }
    }
  }
  return cmd.run(cmd, positional);
}

}  // namespace

namespace detail {

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

void EnsureEngineFlags(Command& c) {
  std::string name = c.Name();
  AddEngineBool(c, "help", 'h', "help for " + (name.empty() ? "this command" : name));
  if (c.parent() == nullptr && !c.version.empty()) {
    AddEngineBool(c, "version", 'v', "version for " + (name.empty() ? "this command" : name));
  }
}

bool IsHelpCommand(const Command& c) {
  return c.parent() != nullptr && c.parent()->parent() == nullptr && c.Name() == "help";
}

bool IsAvailable(const Command& c) {
  if (c.hidden || IsHelpCommand(c)) return false;
  return static_cast<bool>(c.run) || HasAvailableSubcommands(c);
}

bool HasAvailableSubcommands(const Command& c) {
  return std::any_of(c.commands().begin(), c.commands().end(),
                     [](const auto& ch) { return IsAvailable(*ch); });
}

std::vector<Command*> SortedChildren(const Command& c) {
  std::vector<Command*> out;
  for (const auto& ch : c.commands()) out.push_back(ch.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Result<Found> Find(Command& root, const Args& args) {
  Found found{&root, args};
  for (;;) {
    auto pos = FirstWord(*found.cmd, found.args);
    if (!pos) break;
    Command* next = Child(*found.cmd, found.args[*pos]);
    if (next == nullptr) break;
    found.args.erase(found.args.begin() + static_cast<std::ptrdiff_t>(*pos));
    found.cmd = next;
  }
  // A word that names no subcommand of a group (the root or a command without
  // an action of its own) is a mistake, not an argument: reporting it keeps a
  // typo from passing as a successful help display.
  Command& at = *found.cmd;
  const bool group = &at == &root ? at.exact_args < 0 : !at.run;
  if (group && !at.commands().empty()) {
    if (auto pos = FirstWord(at, found.args)) {
      const std::string& word = found.args[*pos];
      return Fail("unknown command " + util::Quote(word) + " for " + util::Quote(at.CommandPath()) +
                  Suggestions(at, word));
    }
  }
  return found;
}

}  // namespace detail

Status Execute(Command& root, const Args& args, TextOut out, std::FILE* err) {
  Engine::SetStreams(root, std::move(out), err);
  Prepare(root);
  // The completion back-end exists only while it is the command being called, so
  // it never changes what other invocations see.
  Command* complete = nullptr;
  if (auto pos = FirstWord(root, args);
      pos && args[*pos] == detail::kCompleteName && Child(root, detail::kCompleteName) == nullptr) {
    complete = &root.AddCommand(detail::NewCompleteCommand());
    detail::EnsureEngineFlags(*complete);
  }
  Status st = Dispatch(root, args);
  Engine::RunFinalizers(root);
  if (complete != nullptr) Engine::RemoveCommand(root, complete);
  return st;
}

}  // namespace quoll::cli
