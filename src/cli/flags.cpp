// Flag registration, lookup through the command tree, and parsing of flag words.
#include <algorithm>
#include <utility>

#include "cli/internal.hpp"
#include "util/strings.hpp"

namespace quoll::cli {
namespace {

// Registers flags on commands, resolves flag names and letters through the command tree, and turns
// flag words into values. A registration writes the default straight into the caller's variable
// and keeps a pointer to it, so that variable must outlive the flag. ParseFlags looks each flag up
// from the command towards the root and hands its text to SetFlag, which converts it and stores it
// through that pointer. TakesValueWord answers the same question ahead of parsing, so that the
// search for a subcommand can step over value words. Output streams and finalizers are shared
// state held on the root.
std::unique_ptr<Flag> NewFlag(FlagType type, std::string name, std::string usage,
                              std::string default_text, bool persistent) {
  auto f = std::make_unique<Flag>();
  f->type = type;
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->default_text = std::move(default_text);
  f->persistent = persistent;
  return f;
}

Flag& AddString(Command& c, std::string* p, std::string name, std::string def, std::string usage,
                bool persistent) {
  *p = def;
  // def is moved from here, so the copy into *p has to come first.
  auto f = NewFlag(FlagType::String, std::move(name), std::move(usage), std::move(def), persistent);
  f->str = p;
  // The flag lives on the heap, so the returned reference stays valid when later registrations
  // make the vector grow.
  return *c.own_flags().emplace_back(std::move(f));
}

Flag& AddInt(Command& c, int64_t* p, std::string name, int64_t def, std::string usage,
             bool persistent) {
  *p = def;
  auto f =
      NewFlag(FlagType::Int, std::move(name), std::move(usage), std::to_string(def), persistent);
  f->i64 = p;
  return *c.own_flags().emplace_back(std::move(f));
}

Flag& AddBool(Command& c, bool* p, std::string name, bool def, std::string usage, bool persistent) {
  *p = def;
  // These exact words matter: DefaultIsZero compares the text with "false" to decide whether help
  // shows a default.
  auto f = NewFlag(FlagType::Bool, std::move(name), std::move(usage), def ? "true" : "false",
                   persistent);
  f->boolean = p;
  return *c.own_flags().emplace_back(std::move(f));
}

Flag* FindOwn(const Command& c, std::string_view name) {
  for (const auto& f : c.own_flags()) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// The duration parser's own reasons ("time: missing unit in duration ...") speak
// of its syntax, not of what to type: a bare number is the usual mistake.
Error InvalidDuration(const Flag& f, std::string_view value) {
  // Only plain digits count: "30" gets the hint "30s", while "1.5", "-5" and an empty value get
  // the general one.
  bool number = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  return Error("invalid duration " + util::Quote(value) + " for --" + f.name +
               (number ? " (use a unit, e.g. " + std::string(value) + "s)"
                       : std::string(" (use a number and a unit, e.g. 2s, 500ms or 1m30s)")));
}

Error InvalidArgument(const Flag& f, std::string_view value, const Error& reason) {
  return Error("invalid argument " + util::Quote(value) + " for " + util::Quote("--" + f.name) +
               " flag: " + reason.text());
}

// Converts value by the flag's type and stores it. A value that fails to convert returns early,
// leaving both the variable and changed as they were. A flag without a target is still checked and
// marked as changed.
[[nodiscard]] Status SetFlag(Flag& f, std::string_view value) {
  switch (f.type) {
    case FlagType::String:
      if (f.str) *f.str = std::string(value);
      break;
    case FlagType::Int: {
      auto v = detail::ParseInt(value);
      if (!v) return Fail(InvalidArgument(f, value, v.error()));
      if (f.i64) *f.i64 = *v;
      break;
    }
    case FlagType::Bool: {
      auto v = detail::ParseBool(value);
      if (!v) return Fail(InvalidArgument(f, value, v.error()));
      if (f.boolean) *f.boolean = *v;
      break;
    }
    case FlagType::Duration: {
      auto v = ParseDuration(value);
      if (!v) return Fail(InvalidDuration(f, value));
      if (f.duration) *f.duration = *v;
      break;
    }
    case FlagType::StringList: {
      auto v = ParseCSVRecord(value);
      if (!v) return Fail(InvalidArgument(f, value, v.error()));
      if (f.list) {
        // The first occurrence replaces the default, later ones append.
        if (!f.changed) f.list->clear();
        // Given a,b and then c in two occurrences, the first clears the list and stores a and b,
        // and the second leaves a, b, c.
        f.list->insert(f.list->end(), v->begin(), v->end());
      }
      break;
    }
  }
  // Set last, because the list case above reads the old value to tell the first occurrence from a
  // later one.
  f.changed = true;
  return {};
}

}  // namespace

// --- Command -----------------------------------------------------------------

const std::vector<std::unique_ptr<Command>>& Command::commands() const {
  if (lazy_commands) {
    // The builder is taken out and the member cleared before it runs, so a call to commands() from
    // inside the builder returns the children so far instead of building again.
    auto build = std::move(lazy_commands);
    lazy_commands = nullptr;
    // Commands are built on the heap and never const themselves; only this view is.
    build(const_cast<Command&>(*this));
  }
  return children_;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The parent link is what path building, inherited flags and Root() follow, so a command sees
  // its ancestors' flags only once it has been added.
  child->parent_ = this;
  return *children_.emplace_back(std::move(child));
}

std::string Command::Name() const {
  // Without a space find gives npos and the whole use line is the name; "help [command]" gives
  // "help".
  size_t end = use.find(' ');
  return use.substr(0, end);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

TextOut WriteTo(std::FILE* f) {
  return [f](std::string_view text) -> Status {
    std::fwrite(text.data(), 1, text.size(), f);
    return {};
  };
}

// Output goes through the root's writer whichever command calls this; stdout is installed there on
// first use if no writer was set.
Status Command::Write(std::string_view text) {
  Command& root = Root();
  if (!root.out_) root.out_ = WriteTo(stdout);
  return root.out_(text);
}
std::FILE* Command::Err() { return Root().err_; }

Flag& Command::AddFlag(std::unique_ptr<Flag> f) { return *flags_.emplace_back(std::move(f)); }

Flag& Command::StringFlag(std::string* p, std::string name, std::string def, std::string usage) {
  return AddString(*this, p, std::move(name), std::move(def), std::move(usage), false);
}
Flag& Command::IntFlag(int64_t* p, std::string name, int64_t def, std::string usage) {
  return AddInt(*this, p, std::move(name), def, std::move(usage), false);
}
Flag& Command::BoolFlag(bool* p, std::string name, bool def, std::string usage) {
  return AddBool(*this, p, std::move(name), def, std::move(usage), false);
}
Flag& Command::DurationFlag(std::chrono::nanoseconds* p, std::string name,
                            std::chrono::nanoseconds def, std::string usage) {
  *p = def;
  auto f =
      NewFlag(FlagType::Duration, std::move(name), std::move(usage), FormatDuration(def), false);
  f->duration = p;
  return AddFlag(std::move(f));
}
Flag& Command::StringListFlag(std::vector<std::string>* p, std::string name, std::string usage) {
  // The default is an empty list, and its text "[]" is what DefaultIsZero expects for a list with
  // nothing to show.
  p->clear();
  auto f = NewFlag(FlagType::StringList, std::move(name), std::move(usage), "[]", false);
  f->list = p;
  return AddFlag(std::move(f));
}

Flag& Command::PersistentStringFlag(std::string* p, std::string name, std::string def,
                                    std::string usage) {
  return AddString(*this, p, std::move(name), std::move(def), std::move(usage), true);
}
Flag& Command::PersistentIntFlag(int64_t* p, std::string name, int64_t def, std::string usage) {
  return AddInt(*this, p, std::move(name), def, std::move(usage), true);
}
Flag& Command::PersistentBoolFlag(bool* p, std::string name, bool def, std::string usage) {
  return AddBool(*this, p, std::move(name), def, std::move(usage), true);
}

const Flag* Command::LookupFlag(std::string_view name) const {
  return detail::FindFlag(*this, name);
}

bool Command::FlagChanged(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f != nullptr && f->changed;
}

void Command::OnFinalize(std::function<void()> fn) {
  // Kept on the root so that actions run in the order they were registered.
  Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  root->finalizers_.push_back(std::move(fn));
}

// Matches by address and destroys the command, so pointers and references to it are dead
// afterwards. Nothing happens when child is not among the children.
void Engine::RemoveCommand(Command& parent, const Command* child) {
  auto& v = parent.children_;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& c) { return c.get() == child; }),
          v.end());
}

void Engine::SetStreams(Command& root, TextOut out, std::FILE* err) {
  root.out_ = std::move(out);
  root.err_ = err;
}

void Engine::RunFinalizers(Command& root) {
  // Actions may register more actions; take them out before running them.
  auto run = std::exchange(root.finalizers_, {});
  for (auto& fn : run) {
    if (fn) fn();
  }
  // Goes through children_ and not commands(), so that subtrees not yet built stay unbuilt. A
  // command can hold actions of its own if they were registered before it was added to a parent,
  // when it was still its own root.
  for (auto& child : root.children_) RunFinalizers(*child);
}

// --- lookup and parsing --------------------------------------------------------

namespace detail {

// Persistent flags of the ancestors, nearest first. A name already held by the command or by a
// nearer ancestor hides the farther flag, which is the same precedence as in FindFlag.
std::vector<Flag*> InheritedFlags(const Command& c) {
  std::vector<Flag*> out;
  auto taken = [&](std::string_view name) {
    return FindOwn(c, name) != nullptr ||
           std::any_of(out.begin(), out.end(), [&](const Flag* f) { return f->name == name; });
  };
  for (const Command* p = c.parent(); p != nullptr; p = p->parent()) {
    for (const auto& f : p->own_flags()) {
      if (f->persistent && !taken(f->name)) out.push_back(f.get());
    }
  }
  return out;
}

std::vector<Flag*> AllFlags(const Command& c) {
  std::vector<Flag*> out;
  for (const auto& f : c.own_flags()) out.push_back(f.get());
  auto inherited = InheritedFlags(c);
  out.insert(out.end(), inherited.begin(), inherited.end());
  return out;
}

Flag* FindFlag(const Command& c, std::string_view name) {
  // The command's own flags match whether persistent or not; ancestors contribute only persistent
  // ones, and the nearest wins.
  if (Flag* f = FindOwn(c, name)) return f;
  for (const Command* p = c.parent(); p != nullptr; p = p->parent()) {
    for (const auto& f : p->own_flags()) {
      if (f->persistent && f->name == name) return f.get();
    }
  }
  return nullptr;
}

Flag* FindShorthand(const Command& c, char ch) {
  // Searching AllFlags means that a flag hidden by a nearer one of the same name cannot be reached
  // by its letter either.
  for (Flag* f : AllFlags(c)) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == ch) return f;
  }
  return nullptr;
}

// Tells whether the word after this one is its value. It has to agree with ParseFlags on known
// flags, or a value could be taken for a subcommand name.
bool TakesValueWord(const Command& c, std::string_view word) {
  // A word with '=' carries its value itself, and a lone "-" is no flag.
  if (word.size() < 2 || word[0] != '-' || word.find('=') != std::string_view::npos) return false;
  if (word[1] == '-') {
    const Flag* f = FindFlag(c, word.substr(2));
    // An unknown flag counts as taking no value, so the next word is still considered as a command
    // name.
    return f != nullptr && f->type != FlagType::Bool;
  }
  // A group of shorthands: the first one that takes a value takes the rest of the
  // word, or the next word when it is the last letter.
  for (size_t i = 1; i < word.size(); ++i) {
    const Flag* f = FindShorthand(c, word[i]);
    if (f == nullptr) return false;
    // With a boolean a and a string flag n, "-an" is true since n comes last, but "-nabc" is false
    // since "abc" is already the value.
    if (f->type != FlagType::Bool) return i + 1 == word.size();
  }
  return false;
}

// "\n\nDid you mean this?\n\t--name\n" for the command's flags within edit
// distance 2 of the typed name; empty when none is.
std::string FlagSuggestions(const Command& cmd, std::string_view typed) {
  std::vector<std::string> close;
  for (const Flag* f : AllFlags(cmd)) {
    if (f->hidden) continue;
    // Swapping two neighbouring letters costs 2, so "nmae" still suggests "name".
    if (EditDistance(typed, f->name) <= 2) close.push_back(f->name);
  }
  if (close.empty()) return "";
  std::sort(close.begin(), close.end());
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& n : close) out += "\t--" + n + "\n";
  return out;
}

// Sets flags as it meets them and returns the remaining words in order; flags and arguments may be
// mixed. An error stops the parse, but flags set by earlier words keep their new values.
Result<Args> ParseFlags(Command& cmd, const Args& args) {
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty word and a lone "-" are arguments, not flags.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          args.end());
        break;
      }
      std::string_view body = std::string_view(s).substr(2);
      if (body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + s);
      // Only the first '=' separates: "--a=b=c" gives the name a and the value "b=c". Without one,
      // eq is npos and the name is the whole body.
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = FindFlag(cmd, name);
      if (f == nullptr) {
        return Fail("unknown flag: --" + std::string(name) + FlagSuggestions(cmd, name));
      }
      std::string value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (f->type == FlagType::Bool) {
        // A boolean never consumes the next word; setting it to false takes the form
        // "--name=false".
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, even if it starts with '-' or is "--".
        value = args[++i];
      } else {
        return Fail("flag needs an argument: " + s);
      }
      QUOLL_TRY(SetFlag(*f, value));
      continue;
    }
    std::string_view shorts = std::string_view(s).substr(1);
    // shorts holds the letters still to be handled. Booleans consume one letter per turn; a flag
    // that takes a value uses up the rest.
    while (!shorts.empty()) {
      unsigned char c = static_cast<unsigned char>(shorts[0]);
      Flag* f = FindShorthand(cmd, static_cast<char>(c));
      if (f == nullptr) {
        return Fail("unknown shorthand flag: " + QuoteChar(c) + " in -" + std::string(shorts));
      }
      std::string value;
      std::string_view rest = shorts.substr(1);
      // For "-n=5" shorts is "n=5", so the value is "5". This comes before the boolean case so
      // that "-v=false" works.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest = {};
      } else if (f->type == FlagType::Bool) {
        value = "true";
      } else if (shorts.size() > 1) {
        // The rest of the word is the value: "-n5" gives "5".
        value = shorts.substr(1);
        rest = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Fail("flag needs an argument: " + QuoteChar(c) + " in -" + std::string(shorts));
      }
      QUOLL_TRY(SetFlag(*f, value));
      shorts = rest;
    }
  }
  return positional;
}

}  // namespace detail
}  // namespace quoll::cli
