// Help layout of the command-line engine.
#include <gtest/gtest.h>

#include <string>

#include "cli_sample.hpp"

namespace {

// Compares the help text of a command-line engine with what is expected, using the command tree
// that Sample builds. The text is reached in two ways: Exec runs a list of words and captures what
// is printed, while HelpText is called directly on one command. The root, group and leaf pages are
// compared in full, so a changed space fails them; the later tests look at fragments. Each test
// builds its own Sample, so a command added to one tree does not show up in another.
TEST(CliHelp, RootLayout) {
  Sample s;
  auto o = Exec(*s.root, {"--help"});
  // Sample adds task, config and dump in that order; the page sorts the names, omits the hidden
  // dump and lists completion and help, which Sample does not add. The spaces and blank lines
  // ending long_help are dropped, so one blank line stands before Usage. An empty string or false
  // is not shown as a default.
  EXPECT_EQ(o.out, Lines({
                       "Sample tool for the engine tests.",
                       "",
                       "Exit codes:",
                       "  0   Success",
                       "",
                       "Usage:",
                       "  quoll [command]",
                       "",
                       "Available Commands:",
                       "  completion  Generate the autocompletion script for the specified shell",
                       "  config      Config commands",
                       "  help        Help about any command",
                       "  task        Task commands",
                       "",
                       "Flags:",
                       "      --base-url string   API base url (default \"https://x.test\")",
                       "      --debug             enable debug logs",
                       "  -h, --help              help for quoll",
                       "      --profile string    profile name",
                       "      --retry int         request retry count (default 3)",
                       "      --timeout string    request timeout, e.g. 30s",
                       "  -v, --version           version for quoll",
                       "      --yes               skip confirmation prompts",
                       "",
                       "Use \"quoll [command] --help\" for more information about a command.",
                   }));
}

TEST(CliHelp, GroupLayout) {
  Sample s;
  auto o = Exec(*s.root, {"task"});
  // The two flag tables are aligned separately: the local one is as wide as --help needs, the
  // global one as wide as --base-url string.
  EXPECT_EQ(o.out, Lines({
                       "Task commands",
                       "",
                       "Usage:",
                       "  quoll task [command]",
                       "",
                       "Available Commands:",
                       "  batch       Batch task operations",
                       "  list        List tasks",
                       "  logs        Get task logs",
                       "",
                       "Flags:",
                       "  -h, --help   help for task",
                       "",
                       "Global Flags:",
                       "      --base-url string   API base url (default \"https://x.test\")",
                       "      --debug             enable debug logs",
                       "      --profile string    profile name",
                       "      --retry int         request retry count (default 3)",
                       "      --timeout string    request timeout, e.g. 30s",
                       "      --yes               skip confirmation prompts",
                       "",
                       "Use \"quoll task [command] --help\" for more information about a command.",
                   }));
}

TEST(CliHelp, LeafLayoutWithExampleDefaultsAndShadowedGlobal) {
  Sample s;
  auto o = Exec(*s.root, {"task", "logs", "--help"});
  // The timeout declared on logs hides the root's flag of that name, so it stands under Flags as a
  // duration and is missing from Global Flags. Its default of 0s is not printed, while the 2s of
  // interval is.
  EXPECT_EQ(o.out, Lines({
                       "Get task logs",
                       "",
                       "Usage:",
                       "  quoll task logs [flags]",
                       "",
                       "Examples:",
                       "  quoll task logs --task-id x",
                       "  quoll task logs --task-id x --follow",
                       "",
                       "Flags:",
                       "  -f, --follow              follow log updates",
                       "  -h, --help                help for logs",
                       "  -i, --interval duration   poll interval when --follow (default 2s)",
                       "      --tags strings        tag list (comma-separated or repeat)",
                       "      --task-id string      task id (required)",
                       "      --timeout duration    max follow time, 0 means no limit",
                       "      --verbose             verbose output (default true)",
                       "",
                       "Global Flags:",
                       "      --base-url string   API base url (default \"https://x.test\")",
                       "      --debug             enable debug logs",
                       "      --profile string    profile name",
                       "      --retry int         request retry count (default 3)",
                       "      --yes               skip confirmation prompts",
                   }));
}

TEST(CliHelp, UsageLineKeepsArgumentsAndHiddenPartsStayHidden) {
  Sample s;
  Exec(*s.root, {});
  // Children are indexed in the order Sample adds them: task is 0 and config is 1, so a group
  // added before config would break this lookup.
  Command& config = *s.root->commands()[1];
  std::string help = quoll::cli::HelpText(*config.commands()[0]);
  EXPECT_TRUE(
      help.starts_with("Get a value\n\nUsage:\n  quoll config get <key> [flags]\n\nFlags:\n"))
      << help;
  // A long name widens the command column; hidden flags and commands are not shown.
  auto wide = std::make_unique<Command>();
  // Names are padded to at least 11 characters plus one space, so batch is followed by seven
  // spaces on the task page. This name has 18 characters, so it gets one space and get, with 3,
  // gets sixteen.
  wide->use = "a-rather-long-name";
  wide->short_help = "Wide";
  wide->run = [](Command&, const Args&) -> Status { return {}; };
  std::string secret;
  wide->StringFlag(&secret, "secret", "", "do not show").hidden = true;
  config.AddCommand(std::move(wide));
  std::string group = quoll::cli::HelpText(config);
  EXPECT_NE(group.find("\n  a-rather-long-name Wide\n  get                Get a value\n"),
            std::string::npos)
      << group;
  EXPECT_EQ(group.find("secret"), std::string::npos);
  // The command added above is the last child, so back() is its own page, where the flag would be
  // listed if it were not hidden.
  EXPECT_EQ(quoll::cli::HelpText(*config.commands().back()).find("secret"), std::string::npos);
  std::string root_help = quoll::cli::HelpText(*s.root);
  EXPECT_EQ(root_help.find("dump"), std::string::npos);
  EXPECT_EQ(root_help.find("__complete"), std::string::npos);
}

TEST(CliHelp, CompletionGroup) {
  Sample s;
  auto o = Exec(*s.root, {"completion"});
  // Only the start is compared, up to the blank line after the commands; the flag tables are left
  // out.
  EXPECT_TRUE(o.out.starts_with(Lines({
      "Generate the autocompletion script for the specified shell",
      "",
      "Usage:",
      "  quoll completion [command]",
      "",
      "Available Commands:",
      "  bash        Generate the autocompletion script for bash",
      "  fish        Generate the autocompletion script for fish",
      "  powershell  Generate the autocompletion script for powershell",
      "  zsh         Generate the autocompletion script for zsh",
      "",
  }))) << o.out;
  EXPECT_TRUE(s.calls.empty());
  // The scripts are written while packaging, where no configuration may be read
  // or created: no pre-run.
  auto bash = Exec(*s.root, {"completion", "bash"});
  // Nothing clears calls between the two runs, so this covers both of them.
  EXPECT_TRUE(s.calls.empty());
  EXPECT_NE(bash.out.find("complete -o default -F __quoll_complete quoll\n"), std::string::npos);
}

}  // namespace
