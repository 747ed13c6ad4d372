/*
 * Turns the command tree into a flat catalogue and prints it as an aligned text list or a JSON
 * document. Runnable walks the tree once for both forms; for JSON, Document builds an Entry for
 * each command found, which gathers its flags, arguments and effects from what the command and its
 * ancestors declare. Nothing is cached: the results are computed from the tree on each call, and
 * the command and flag pointers handed out belong to that tree and must not outlive it.
 */
#include "commands/catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "commands/man.hpp"
#include "commands/shared/tree.hpp"
#include "json/codec.hpp"
#include "output/output.hpp"
#include "util/strings.hpp"

namespace quoll::commands {
namespace catalogue {
namespace {

// Splits on spaces only, a tab stays inside its word. Runs of spaces make no empty words: " auth
// login " gives "auth" and "login". The words are copies, so they may outlive the text they came
// from.
std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // i equals j only when trailing spaces ran to the end of the text.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Recognised by where the value is stored, the flag's own engine_value member, and not by name. A
// command's flag bound to a variable of its own is therefore kept, whatever it is called.
bool EngineFlag(const cli::Flag& f) { return f.boolean == &f.engine_value; }

// Only the exact text "true" counts; an absent key and another value such as "1" both read as
// false.
bool Annotated(const cli::Command& cmd, const char* key) {
  auto it = cmd.annotations.find(key);
  return it != cmd.annotations.end() && it->second == "true";
}

// Adds a command before its descendants. The root passed in is not added itself.
void Walk(cli::Command& cmd, std::vector<cli::Command*>& out) {
  std::vector<cli::Command*> children;
  for (const auto& c : cmd.commands()) children.push_back(c.get());
  // Sorts a list of pointers, so the tree keeps its declared order. Siblings of equal name stay in
  // that order too.
  std::stable_sort(
      children.begin(), children.end(),
      [](const cli::Command* a, const cli::Command* b) { return a->Name() < b->Name(); });
  for (cli::Command* c : children) {
    // Skips the whole subtree: a visible command below a hidden group is not listed either.
    if (c->hidden) continue;
    // The engine's help command is a way to read this catalogue, not an entry of it.
    if (c->parent() != nullptr && c->parent()->parent() == nullptr && c->Name() == "help") {
      continue;
    }
    // A group without a run function is no entry, but its children are still visited.
    if (c->run) out.push_back(c);
    Walk(*c, out);
  }
}

json::Value FlagEntry(const FlagView& v) {
  const cli::Flag& f = *v.flag;
  json::Object o;
  o.set("name", f.name);
  o.set("shorthand", f.shorthand);
  o.set("type", TypeName(f.type));
  o.set("default", f.default_text);
  o.set("usage", f.usage);
  o.set("required", Required(f));
  o.set("inherited", v.inherited);
  // Names a file written on this machine: no argument of an agent's tool.
  o.set("local_output", f.local_output);
  // A comma-separated value: several of the choices joined by commas.
  o.set("comma_separated", f.complete_csv);
  // The key is set even when the flag has no fixed choices; the array is then empty. The vector
  // from Choices lives until the loop ends, so its strings can be moved out.
  json::Array choices;
  for (std::string& c : Choices(f)) choices.emplace_back(std::move(c));
  o.set("choices", std::move(choices));
  return o;
}

}  // namespace

std::vector<cli::Command*> Runnable(cli::Command& root) {
  std::vector<cli::Command*> out;
  Walk(root, out);
  return out;
}

std::vector<FlagView> Flags(const cli::Command& cmd) {
  std::vector<FlagView> out;
  std::set<std::string> seen;
  // Climbs from the command to the root, so for a name declared twice the nearest declaration is
  // seen first and kept.
  for (const cli::Command* c = &cmd; c != nullptr; c = c->parent()) {
    const bool own = c == &cmd;
    for (const auto& f : c->own_flags()) {
      if (!own && !f->persistent) continue;
      // The order of the tests matters: the name is recorded last, so a hidden flag does not claim
      // it. A command's hidden "debug" would still let an ancestor's visible persistent "debug"
      // through.
      if (f->hidden || EngineFlag(*f) || !seen.insert(f->name).second) continue;
      out.push_back({f.get(), !own});
    }
  }
  return out;
}

// Starts at the second word, as the first is the command's name: "get <key> [name]" gives key,
// required, and name, not required. A word must open and close its own brackets, so "<key>..." and
// both halves of "[a b]" are passed over, as is an empty "<>".
std::vector<Argument> Arguments(const cli::Command& cmd) {
  std::vector<Argument> out;
  auto words = SplitWords(cmd.use);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() < 3) continue;
    const bool required = w.front() == '<' && w.back() == '>';
    const bool optional = w.front() == '[' && w.back() == ']';
    if (!required && !optional) continue;
    out.push_back({std::string(w.substr(1, w.size() - 2)), required});
  }
  return out;
}

Effects EffectsOf(const cli::Command& cmd) {
  Effects e;
  e.reads = Annotated(cmd, shared::kReads);
  e.idempotent = Annotated(cmd, shared::kIdempotent);
  e.config_writes = Annotated(cmd, shared::kConfigWrites);
  // The presence of the prompt annotation is what marks a command destructive, whatever its text.
  if (auto it = cmd.annotations.find(shared::kPrompt); it != cmd.annotations.end()) {
    e.destructive = true;
    e.prompt = it->second;
  }
  return e;
}

// Starts at the command itself, so its own annotation wins over its group's, and the search stops
// at the first one found, even an empty one.
std::string Toolset(const cli::Command& cmd) {
  for (const cli::Command* c = &cmd; c != nullptr; c = c->parent()) {
    if (auto it = c->annotations.find(shared::kToolset); it != c->annotations.end()) {
      return it->second;
    }
  }
  return {};
}

bool Required(const cli::Flag& f) { return f.required; }

std::vector<std::string> Choices(const cli::Flag& f) {
  std::vector<std::string> out;
  // Inherited flags complete from the configuration (profile names): no fixed set.
  if (!f.complete || f.persistent) return out;
  // Runs the flag's completion callback on each call and keeps the values alone. The persistent
  // test above looks at the flag itself, so the command that declares such a flag gets no choices
  // for it either.
  for (cli::Completion& c : f.complete()) out.push_back(std::move(c.value));
  return out;
}

std::string TypeName(cli::FlagType t) {
  switch (t) {
    case cli::FlagType::String:
      return "string";
    case cli::FlagType::Int:
      return "integer";
    case cli::FlagType::Bool:
      return "boolean";
    case cli::FlagType::Duration:
      return "duration";
    case cli::FlagType::StringList:
      return "string_list";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // that check switches can warn when a new type is not handled.
  return "string";
}

// "quoll auth login" gives "auth login"; a path of one word, the root's, gives an empty string.
std::string Words(const cli::Command& cmd) {
  std::string path = cmd.CommandPath();
  auto space = path.find(' ');
  return space == std::string::npos ? std::string() : path.substr(space + 1);
}

json::Value Entry(const cli::Command& cmd) {
  json::Object o;
  o.set("path", cmd.CommandPath());
  json::Array words;
  for (std::string& w : SplitWords(Words(cmd))) words.emplace_back(std::move(w));
  o.set("words", std::move(words));
  o.set("short", cmd.short_help);
  o.set("long", cmd.long_help);
  o.set("example", cmd.example);
  json::Array args;
  for (const Argument& a : Arguments(cmd)) {
    args.emplace_back(json::Object{{"name", a.name}, {"required", a.required}});
  }
  o.set("arguments", std::move(args));
  json::Array flags;
  bool body = false;
  for (const FlagView& v : Flags(cmd)) {
    // Only a visible "data" flag the command declares itself counts as a body; an inherited one
    // does not.
    body = body || (!v.inherited && v.flag->name == "data");
    flags.push_back(FlagEntry(v));
  }
  o.set("flags", std::move(flags));
  o.set("body", body);
  Effects e = EffectsOf(cmd);
  o.set("reads", e.reads);
  o.set("destructive", e.destructive);
  // A command that asks nothing gets a default value here instead of an empty question, so the key
  // is present in each entry.
  o.set("confirmation", e.destructive ? json::Value(e.prompt) : json::Value());
  o.set("idempotent", e.idempotent);
  o.set("config_writes", e.config_writes);
  o.set("needs_configuration", cmd.needs_pre_run);
  return o;
}

json::Value Document(cli::Command& root) {
  json::Array commands;
  for (cli::Command* c : Runnable(root)) commands.push_back(Entry(*c));
  json::Array statuses;
  for (auto [status, meaning] : ExitStatusTable()) {
    // std::stoi throws on text that does not begin with a number, so the first column of the table
    // must stay numeric.
    statuses.emplace_back(
        json::Object{{"status", std::stoi(std::string(status))}, {"meaning", meaning}});
  }
  json::Array mistakes;
  for (const Mistake& m : CommandLineMistakes()) {
    mistakes.emplace_back(json::Object{
        {"mistake", std::string(m.kind)}, {"status", m.status}, {"output", std::string(m.output)}});
  }
  json::Object doc;
  doc.set("program", root.Name());
  doc.set("commands", std::move(commands));
  doc.set("exit_statuses", std::move(statuses));
  doc.set("command_line_mistakes", std::move(mistakes));
  return doc;
}

}  // namespace catalogue

std::unique_ptr<cli::Command> NewCommandsCommand(shared::Outcomes* outcomes) {
  auto cmd = std::make_unique<cli::Command>();
  // Shared with the run closure, which keeps the flag's target alive as long as the command.
  // outcomes is captured as a bare pointer, so when it is not null its owner must outlive the
  // command.
  auto asJSON = std::make_shared<bool>(false);
  cmd->use = "commands";
  cmd->short_help = "List every command; --json describes each for scripts";
  cmd->long_help =
      "Lists every command with its one-line help. With --json, prints one document that "
      "describes every command: its help texts and example, its flags (type, default, "
      "whether required, the values it takes, whether inherited, whether it names a file written "
      "here), its arguments, whether it "
      "only reads, whether it asks for confirmation, and the exit statuses.";
  cmd->example = "  quoll commands\n  quoll commands --json | jq '.data.commands[].path'";
  cmd->exact_args = 0;
  // Works without a configuration, like help.
  cmd->needs_pre_run = false;
  cmd->BoolFlag(asJSON.get(), "json", false, "describe every command as JSON");
  cmd->run = [asJSON, outcomes](cli::Command& self, const cli::Args&) -> Status {
    cli::Command& root = self.Root();
    std::string text;
    if (*asJSON) {
      // The envelope every command prints; nothing is resolved, so meta names the
      // command alone.
      output::Envelope env;
      env.Success = true;
      env.Data = catalogue::Document(root);
      env.Meta.Command = self.CommandPath();
      // Only the JSON form goes to outcomes; the plain list below is written to the command's
      // output in either case.
      if (outcomes != nullptr) return outcomes->OnEnvelope(env, output::Rendering::JSON);
      text = output::RenderJSON(env);
    } else {
      std::vector<cli::Command*> all = catalogue::Runnable(root);
      // Two passes, as the column width must be known before the first row is written. At a width
      // of 11, "auth login" (10) is followed by 3 spaces and the widest by 2. The width is the
      // maximum over the same list, so the unsigned subtraction cannot wrap.
      size_t width = 0;
      for (cli::Command* c : all) width = std::max(width, catalogue::Words(*c).size());
      for (cli::Command* c : all) {
        std::string words = catalogue::Words(*c);
        text += words + std::string(width - words.size() + 2, ' ') + c->short_help + "\n";
      }
    }
    return self.Write(text);
  };
  return cmd;
}

}  // namespace quoll::commands
