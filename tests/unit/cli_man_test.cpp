// Roff output of the man page generator: escaping and paragraph handling decide
// whether a page renders at all, so they are checked byte for byte.
#include <gtest/gtest.h>

#include "cli/command.hpp"

namespace quoll::cli {
namespace {

TEST(CliMan, RoffText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Dashes, backslashes and quotes are escaped; a dot or quote at a line start
      // cannot become a request.
      {"--dry-run \"x\" a\\b", "\\-\\-dry\\-run \\(dqx\\(dq a\\eb\n"},
      {".hidden\n'quoted", "\\&.hidden\n\\&'quoted\n"},
      // Blank lines separate paragraphs; indented lines are kept as written.
      {"one\ntwo\n\nthree", "one\ntwo\n.PP\nthree\n"},
      {"Examples:\n  quoll a\n  quoll b\nafter",
       "Examples:\n.br\n.nf\n  quoll a\n  quoll b\n.fi\nafter\n"},
      {"  only literal", ".PP\n.nf\n  only literal\n.fi\n"},
      // Non-ASCII becomes a named glyph; long lists may break after commas.
      {"CLI \xE2\x80\x94 caf\xC3\xA9", "CLI \\(em caf\\[u00E9]\n"},
      {"1=a,2=b, c", "1=a,\\:2=b, c\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoffText(c.in), c.want) << c.in;
}

TEST(CliMan, PagesFollowTheTree) {
  Command root;
  root.use = "prog";
  root.short_help = "Prog";
  std::string name;
  auto group = std::make_unique<Command>();
  group->use = "grp";
  group->short_help = "A group";
  auto leaf = std::make_unique<Command>();
  leaf->use = "run <id>";
  leaf->short_help = "Run one";
  leaf->example = "  prog grp run 1";
  leaf->StringFlag(&name, "name", "x", "the `NAME` to use");
  leaf->run = [](Command&, const Args&) -> Status { return {}; };
  Command& l = group->AddCommand(std::move(leaf));
  Command* grp = group.get();
  auto hidden = std::make_unique<Command>();
  hidden->use = "secret";
  hidden->hidden = true;
  hidden->run = [](Command&, const Args&) -> Status { return {}; };
  group->AddCommand(std::move(hidden));
  root.AddCommand(std::move(group));

  ManOptions opts;
  opts.date = "2026-01-02";
  opts.source = "prog 1.0";
  opts.root_sections = {{"EXIT STATUS", ".TP\n.B 0\nok\n"}, {"EMPTY", ""}};
  opts.command_sections = [](const Command& c) {
    return std::vector<ManSection>{{"OUTPUT", "out of " + c.Name() + "\n"}};
  };
  EXPECT_EQ(ManPageName(l), "prog-grp-run.1");
  std::string page = ManPage(l, opts);
  EXPECT_EQ(page,
            ".TH \"PROG\\-GRP\\-RUN\" \"1\" \"2026\\-01\\-02\" \"prog 1.0\" \"User Commands\"\n"
            ".SH \"NAME\"\nprog\\-grp\\-run \\- Run one\n"
            ".SH \"SYNOPSIS\"\n\\fBprog grp run\\fR <id> [flags]\n"
            ".SH \"DESCRIPTION\"\nRun one\n"
            ".SH \"OPTIONS\"\n"
            ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for run\n"
            ".TP\n\\fB\\-\\-name\\fR \\fINAME\\fR\nthe NAME to use (default \\(dqx\\(dq)\n"
            ".SH \"EXAMPLES\"\n.PP\n.nf\n  prog grp run 1\n.fi\n"
            ".SH \"OUTPUT\"\nout of run\n"
            ".SH \"SEE ALSO\"\n.BR prog (1)\n");
  std::string top = ManPage(root, opts);
  EXPECT_NE(
      top.find(".SH \"COMMANDS\"\n.TP\n\\fBprog grp run\\fR\nRun one; see prog\\-grp\\-run(1).\n"
               ".SH \"EXIT STATUS\"\n.TP\n.B 0\nok\n"
               ".SH \"SEE ALSO\"\n.BR prog\\-grp (1),\n.BR prog\\-grp\\-run (1)\n"),
      std::string::npos)
      << top;
  EXPECT_EQ(top.find("secret"), std::string::npos);
  // A group's page lists its runnable subcommands, never the hidden ones.
  EXPECT_EQ(ManPageName(*grp), "prog-grp.1");
  EXPECT_EQ(ManPage(*grp, opts),
            ".TH \"PROG\\-GRP\" \"1\" \"2026\\-01\\-02\" \"prog 1.0\" \"User Commands\"\n"
            ".SH \"NAME\"\nprog\\-grp \\- A group\n"
            ".SH \"SYNOPSIS\"\n\\fBprog grp\\fR \\fIcommand\\fR [\\fIflags\\fR]\n"
            ".SH \"DESCRIPTION\"\nA group\n"
            ".SH \"COMMANDS\"\n.TP\n\\fBprog grp run\\fR\nRun one; see prog\\-grp\\-run(1).\n"
            ".SH \"OPTIONS\"\nThe global options of prog(1) apply to every command below.\n"
            ".SH \"SEE ALSO\"\n.BR prog (1),\n.BR prog\\-grp\\-run (1)\n");
  EXPECT_EQ(top.find("EMPTY"), std::string::npos);
}

}  // namespace
}  // namespace quoll::cli
