// Manual pages in roff (man macros) generated from the command tree.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/internal.hpp"
#include "util/strings.hpp"

namespace quoll::cli {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for a stray byte,
// which then stands for itself as a code point).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  // The lead byte alone fixes the length, and a continuation byte (0x80 to 0xBF) lands in the
  // length-1 case with the ASCII bytes.
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is treated like a stray byte, so the loop below
  // never reads past s.
  if (n == 1 || i + n > s.size()) {
    cp = c;
    return 1;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 80
  // 94 starts as 2, becomes 0x80, then 0x2014.
  cp = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    // When a continuation byte is missing, only the lead byte is consumed, so the caller decodes
    // the byte that broke the sequence afresh.
    if ((cc & 0xC0) != 0x80) {
      cp = c;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return n;
}

// Gives four digits up to 0xFFFF and six above it, zero-padded: 0xE9 becomes 00E9 and 0x1F600
// becomes 01F600.
std::string Hex4(uint32_t cp) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int shift = cp > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) {
    out += kDigits[(cp >> shift) & 0xF];
  }
  return out;
}

// Text lines are never requests: a leading dot or quote is neutralised.
std::string Line(std::string_view text) {
  // Escaping has to come first: RoffEscape would turn the backslash of an already inserted \& into
  // \e and print it.
  std::string out = RoffEscape(text);
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Changes ASCII letters only, so the bytes of a UTF-8 sequence pass through intact for RoffEscape
// to decode.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The page's name, with "app db get" giving "app-db-get". Title line, file name and
// cross-references all take it from here, which keeps them in agreement.
std::string Dashed(const Command& cmd) {
  std::string path = cmd.CommandPath();
  std::replace(path.begin(), path.end(), ' ', '-');
  return path;
}

// Every argument sits in double quotes; RoffEscape turns a quote inside one into \(dq, so it
// cannot end the argument early.
std::string Header(const Command& cmd, const ManOptions& opts) {
  return ".TH \"" + RoffEscape(Upper(Dashed(cmd))) + "\" \"1\" \"" + RoffEscape(opts.date) +
         "\" \"" + RoffEscape(opts.source) + "\" \"" + RoffEscape(opts.manual) + "\"\n";
}

// An empty body drops the heading as well, so callers can pass whatever they built without testing
// it. The body must already be roff, since nothing is escaped here.
std::string Section(const std::string& title, const std::string& body) {
  if (body.empty()) return "";
  std::string out = ".SH \"" + title + "\"\n" + body;
  if (out.back() != '\n') out += '\n';
  return out;
}

// Takes the vector by value because it sorts it. If every flag is hidden the result is empty, and
// Section then leaves the heading out.
std::string FlagItems(std::vector<Flag*> flags) {
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    auto [value_name, usage] = detail::DescribeFlag(*f);
    // Appended piece by piece: GCC 12 at -O3 misreads `"literal" + std::string&&`
    // as an overlapping copy (-Wrestrict).
    out += ".TP\n";
    if (!f->shorthand.empty()) {
      out += "\\fB\\-";
      out += RoffEscape(f->shorthand);
      out += "\\fR, ";
    }
    out += "\\fB\\-\\-";
    out += RoffEscape(f->name);
    out += "\\fR";
    if (!value_name.empty()) {
      out += " \\fI";
      out += RoffEscape(value_name);
      out += "\\fR";
    }
    out += '\n';
    // RoffText puts no .PP before an opening line of ordinary text, so the usage stays the
    // indented body of the .TP item.
    out += RoffText(usage);
  }
  return out;
}

// The pointers are borrowed from the command, which must keep its flags while they are in use.
std::vector<Flag*> OwnFlags(const Command& c) {
  std::vector<Flag*> out;
  for (const auto& f : c.own_flags()) out.push_back(f.get());
  return out;
}

bool Listed(const Command& c) { return !c.hidden && !detail::IsHelpCommand(c); }

// A command without an action whose subcommands can be run.
bool IsGroup(const Command& c) { return !c.run && detail::HasAvailableSubcommands(c); }

// Every visible, runnable command below c, depth first in name order; with
// groups, the groups too, each before its subcommands.
void Leaves(const Command& c, std::vector<Command*>& out, bool groups = false) {
  for (Command* ch : detail::SortedChildren(c)) {
    // Skipping here also skips the recursion, so everything below a hidden command is left out
    // with it.
    if (!Listed(*ch)) continue;
    // A runnable command that has subcommands of its own is added and still descended into.
    // Results are appended, so whatever the caller already put in out stays in front.
    if (ch->run || (groups && IsGroup(*ch))) out.push_back(ch);
    Leaves(*ch, out, groups);
  }
}

std::string SeeAlso(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // .BR sets its arguments alternately in bold and roman and joins them without a space, giving
    // name(1) with a comma after all but the last.
    out += ".BR " + RoffEscape(names[i]) + " (1)" + (i + 1 < names.size() ? "," : "") + "\n";
  }
  return out;
}

std::string RootPage(Command& root, const ManOptions& opts) {
  // Must run before OwnFlags reads the list below, or the help and version flags could be absent
  // from the page.
  detail::EnsureEngineFlags(root);
  std::string name = root.Name();
  std::string out = Header(root, opts);
  out += Section("NAME", Line(name + " - " + root.short_help) + "\n");
  out += Section("SYNOPSIS", "\\fB" + RoffEscape(name) +
                                 "\\fR [\\fIglobal options\\fR] \\fIcommand\\fR [\\fIflags\\fR]\n");
  out += Section("DESCRIPTION",
                 RoffText(opts.description.empty() ? root.long_help : opts.description));
  out += Section("GLOBAL OPTIONS", FlagItems(OwnFlags(root)));
  std::vector<Command*> leaves;
  // Without groups, COMMANDS lists just what can be run; the second walk further down adds the
  // groups for SEE ALSO.
  Leaves(root, leaves);
  std::string commands;
  for (Command* c : leaves) {
    commands += ".TP\n\\fB" + RoffEscape(c->CommandPath()) + "\\fR\n" +
                RoffText(c->short_help + "; see " + Dashed(*c) + "(1).");
  }
  out += Section("COMMANDS", commands);
  // These sections go in verbatim, so whoever supplies them is responsible for the escaping.
  for (const ManSection& s : opts.root_sections) out += Section(s.title, s.roff);
  // Every page: the groups' too.
  std::vector<Command*> all;
  Leaves(root, all, /*groups=*/true);
  std::vector<std::string> pages;
  pages.reserve(all.size());
  for (Command* c : all) pages.push_back(Dashed(*c));
  out += Section("SEE ALSO", SeeAlso(pages));
  return out;
}

// .nf keeps the line breaks as written, but roff still acts on requests inside it, so each line
// goes through Line.
std::string Literal(std::string_view text) {
  std::string out = ".nf\n";
  for (std::string_view l : util::Split(text, '\n')) out += Line(l) + "\n";
  return out + ".fi\n";
}

std::string BodySection(const BodyDoc& body, const ManOptions& opts) {
  std::string out = RoffText(body.summary);
  for (const BodyMember& m : body.members) {
    out += ".TP\n\\fB" + RoffEscape(m.name) + "\\fR (" + RoffEscape(m.type) +
           (m.required ? ", required" : "") + ")\n" + RoffText(m.text);
  }
  if (!body.sample.empty()) {
    // The location is mentioned only when both the folder and the file name are known.
    std::string where = opts.examples_dir.empty() || body.sample_file.empty()
                            ? ""
                            : ", shipped as " + opts.examples_dir + "/" + body.sample_file;
    // The explicit .PP ends the indentation of the last member's .TP item, and .RS must be matched
    // by the .RE after the sample.
    out += ".PP\n" + RoffText("A complete sample" + where + ":") + ".PP\n.RS 4\n" +
           Literal(body.sample) + ".RE\n";
  }
  return out;
}

std::string GroupPage(Command& cmd, const ManOptions& opts) {
  detail::EnsureEngineFlags(cmd);
  std::string out = Header(cmd, opts);
  out += Section("NAME", Line(Dashed(cmd) + " - " + cmd.short_help) + "\n");
  out += Section("SYNOPSIS",
                 "\\fB" + RoffEscape(cmd.CommandPath()) + "\\fR \\fIcommand\\fR [\\fIflags\\fR]\n");
  out += Section("DESCRIPTION", RoffText(cmd.long_help.empty() ? cmd.short_help : cmd.long_help));
  std::string commands;
  // Starting with the root's page means SEE ALSO has an entry even if no child passes the test
  // below.
  std::vector<std::string> pages = {cmd.Root().Name()};
  for (Command* ch : detail::SortedChildren(cmd)) {
    // The same test Leaves applies with groups on, so the pages referred to here are ones
    // WriteManPages also produces.
    if (!Listed(*ch) || !(ch->run || IsGroup(*ch))) continue;
    std::string page = Dashed(*ch);
    commands += ".TP\n\\fB" + RoffEscape(ch->CommandPath()) + "\\fR\n" +
                RoffText(ch->short_help + "; see " + page + "(1).");
    pages.push_back(page);
  }
  out += Section("COMMANDS", commands);
  out += Section("OPTIONS", RoffText("The global options of " + cmd.Root().Name() +
                                     "(1) apply to every command below."));
  out += Section("SEE ALSO", SeeAlso(pages));
  return out;
}

std::string CommandPage(Command& cmd, const ManOptions& opts) {
  detail::EnsureEngineFlags(cmd);
  std::string out = Header(cmd, opts);
  out += Section("NAME", Line(Dashed(cmd) + " - " + cmd.short_help) + "\n");
  // Needs a parent; ManPage sends the root to RootPage before it could get here.
  std::string use = cmd.parent()->CommandPath() + " " + cmd.use;
  if (use.find("[flags]") == std::string::npos) use += " [flags]";
  // Cuts the command path off the usage line so that only the path is bold. With parent "app db"
  // and use "get <id>", the line is "app db get <id> [flags]", and dropping the 10 characters of
  // "app db get" leaves " <id> [flags]". This relies on use beginning with the command's name.
  out += Section("SYNOPSIS", "\\fB" + RoffEscape(cmd.CommandPath()) + "\\fR" +
                                 RoffEscape(use.substr(cmd.CommandPath().size())) + "\n");
  out += Section("DESCRIPTION", RoffText(cmd.long_help.empty() ? cmd.short_help : cmd.long_help));
  std::string options = FlagItems(OwnFlags(cmd));
  if (!detail::InheritedFlags(cmd).empty()) {
    // RoffText does not open its first paragraph with .PP, so it is added here; otherwise the
    // sentence would join the last flag's description.
    options += ".PP\n" + RoffText("The global options of " + cmd.Root().Name() + "(1) apply too.");
  }
  out += Section("OPTIONS", options);
  if (!cmd.example.empty()) {
    out += Section("EXAMPLES", ".PP\n" + Literal(cmd.example));
  }
  if (cmd.body) out += Section("BODY", BodySection(*cmd.body, opts));
  if (opts.command_sections) {
    for (const ManSection& s : opts.command_sections(cmd)) out += Section(s.title, s.roff);
  }
  out += Section("SEE ALSO", SeeAlso({cmd.Root().Name()}));
  return out;
}

}  // namespace

std::string RoffEscape(std::string_view text) {
  std::string out;
  // No increment in the loop header: a multi-byte sequence advances by its decoded length, any
  // other byte by one.
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      uint32_t cp = 0;
      i += DecodeUtf8(text, i, cp);
      // The em dash has its own roff name; other characters go by code point, so é (C3 A9) becomes
      // \[u00E9].
      out += cp == 0x2014 ? std::string("\\(em") : "\\[u" + Hex4(cp) + "]";
      continue;
    }
    // Advancing before the tests makes text[i] the following character, which the comma case looks
    // at.
    ++i;
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be typeset as a typographic hyphen; \- keeps option names usable when
      // copied from the page.
      out += "\\-";
    } else if (c == '"') {
      out += "\\(dq";
    } else if (c == ',' && i < text.size() && text[i] != ' ') {
      out += ",\\:";  // lets a long comma-separated list break
    } else if (c == '\t') {
      out += "        ";
    } else {
      out += c;
    }
  }
  return out;
}

// Turns plain text into roff line by line: blank lines separate paragraphs, and indented lines
// form unfilled blocks. "a", "  b", "c" gives a, .br, .nf, "  b", .fi, c, all in one paragraph.
std::string RoffText(std::string_view text) {
  std::string out;
  bool in_paragraph = false;  // filled text under way
  bool in_literal = false;    // .nf block under way
  for (std::string_view line : util::Split(text, '\n')) {
    bool blank = util::TrimSpace(line).empty();
    // The blank test comes first because line[0] must not be read on an empty line.
    bool literal = !blank && (line[0] == ' ' || line[0] == '\t');
    if (blank) {
      if (in_literal) out += ".fi\n";
      // Nothing is written for the gap itself; clearing in_paragraph makes the next line start a
      // new paragraph, so several blank lines count as one.
      in_literal = in_paragraph = false;
      continue;
    }
    if (literal && !in_literal) {
      out += in_paragraph ? ".br\n.nf\n" : ".PP\n.nf\n";
      in_literal = true;
      in_paragraph = true;
    } else if (!literal && in_literal) {
      out += ".fi\n";
      in_literal = false;
    } else if (!in_paragraph) {
      // The first paragraph gets no .PP, which lets callers place the result directly under a .TP
      // tag or a section heading.
      if (!out.empty()) out += ".PP\n";
    }
    in_paragraph = true;
    out += Line(line) + "\n";
  }
  // Text that ends inside an indented block would otherwise leave filling off for the rest of the
  // page.
  if (in_literal) out += ".fi\n";
  return out;
}

std::string ManPageName(const Command& cmd) { return Dashed(cmd) + ".1"; }

std::string ManPage(Command& cmd, const ManOptions& opts) {
  if (cmd.parent() == nullptr) return RootPage(cmd, opts);
  // A command with an action and subcommands is not a group, so it gets a command page with its
  // own options.
  return IsGroup(cmd) ? GroupPage(cmd, opts) : CommandPage(cmd, opts);
}

Result<std::vector<std::string>> WriteManPages(Command& root, const std::string& dir,
                                               const ManOptions& opts) {
  // The root is put in by hand because Leaves collects only what lies below it.
  std::vector<Command*> pages{&root};
  Leaves(root, pages, /*groups=*/true);
  std::vector<std::string> names;
  for (Command* c : pages) {
    std::string path = dir + "/" + ManPageName(*c);
    std::string text = ManPage(*c, opts);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // Stops at the first failure; pages written before it stay on disk. The folder is not created
    // here, so it has to exist.
    if (f == nullptr) return Fail("write man page " + path + ": " + std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so the file is closed even after a short write, and its result counts
    // because buffered data may fail to reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return Fail("write man page " + path + ": " + std::strerror(errno));
    names.push_back(ManPageName(*c));
  }
  return names;
}

Result<std::vector<std::string>> WriteBodySamples(Command& root, const std::string& dir) {
  std::vector<Command*> leaves;
  Leaves(root, leaves);
  // The text pointers refer into the commands' own body documents, so the tree must not change
  // during the loop.
  std::vector<std::pair<std::string, const std::string*>> written;  // name, text
  for (Command* c : leaves) {
    if (!c->body || c->body->sample_file.empty()) continue;
    const BodyDoc& b = *c->body;
    auto same = std::find_if(written.begin(), written.end(),
                             [&](const auto& w) { return w.first == b.sample_file; });
    if (same != written.end()) {
      // Commands may share a sample: identical text is written once, differing text is an error.
      // The comparison uses the text before the final newline is added, so "x" and "x\n" count as
      // different.
      if (*same->second != b.sample) {
        return Fail("two different samples named " + b.sample_file);
      }
      continue;
    }
    std::string path = dir + "/" + b.sample_file;
    std::string text = b.sample;
    if (text.empty() || text.back() != '\n') text += '\n';
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return Fail("write sample " + path + ": " + std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return Fail("write sample " + path + ": " + std::strerror(errno));
    written.emplace_back(b.sample_file, &b.sample);
  }
  std::vector<std::string> names;
  names.reserve(written.size());
  for (const auto& w : written) names.push_back(w.first);
  return names;
}

std::unique_ptr<Command> NewExamplesCommand() {
  auto c = std::make_unique<Command>();
  c->use = "__examples <dir>";
  c->short_help = "Write the sample input documents into a folder";
  c->hidden = true;
  c->needs_pre_run = false;
  c->exact_args = 1;
  c->run = [](Command& self, const Args& args) -> Status {
    // Only success or failure is passed on; the list of written names is dropped. args[0] depends
    // on exact_args being 1.
    QUOLL_TRY(WriteBodySamples(self.Root(), args[0]));
    return {};
  };
  return c;
}

std::unique_ptr<Command> NewManCommand(std::function<ManOptions()> opts) {
  auto c = std::make_unique<Command>();
  c->use = "__man <dir>";
  c->short_help = "Write the manual pages into a folder";
  c->hidden = true;
  c->needs_pre_run = false;
  c->exact_args = 1;
  // The command owns the callable and calls it only when run, so the options are built at that
  // moment and not when the command is created.
  c->run = [opts = std::move(opts)](Command& self, const Args& args) -> Status {
    QUOLL_TRY(WriteManPages(self.Root(), args[0], opts()));
    return {};
  };
  return c;
}

}  // namespace quoll::cli
