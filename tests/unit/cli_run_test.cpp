// Running a command: pre-run, action, finalizers, help and version, lazy groups.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_sample.hpp"

namespace {

// The words that pick the command appear in the recorded path but not in its arguments: of config
// get k, only k reaches the action.
TEST(CliRun, PreRunThenActionWithPositionalArgs) {
  Sample s;
  auto o = Exec(*s.root, {"config", "get", "k"});
  ASSERT_TRUE(o.st) << o.error();
  EXPECT_EQ(s.calls, (std::vector<std::string>{"pre:quoll config get", "run:quoll config get"}));
  EXPECT_EQ(s.last_args, Args{"k"});
}

// Three outcomes are covered: a failing action, a failing pre-run and a success. The first two
// have a Sample of their own, so their call records start empty.
TEST(CliRun, ErrorsComeBackUnchangedAndFinalizersAlwaysRun) {
  {
    Sample s;
    s.register_finalizer = true;
    Error cause("boom");
    // Text, kind and cause are checked separately below, so an error that was flattened to its
    // text or wrapped again on the way out would be noticed.
    s.run_error = Error::Wrap("run failed", cause).WithKind("mine");
    auto o = Exec(*s.root, {"task", "list"});
    ASSERT_FALSE(o.st);
    EXPECT_EQ(o.st.error().text(), "run failed: boom");
    EXPECT_TRUE(o.st.error().Is("mine"));
    ASSERT_NE(o.st.error().cause(), nullptr);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"pre:quoll task list", "run:quoll task list",
                                                 "finalize:1", "finalize:2"}));
    // The run prints nothing about the failure; showing the returned error is left to whoever
    // called it.
    EXPECT_EQ(o.out + o.err, "");
  }
  {
    Sample s;
    s.register_finalizer = true;
    s.pre_run_error = Error("config broken");
    auto o = Exec(*s.root, {"task", "list"});
    EXPECT_EQ(o.error(), "config broken");
    // There is no run entry: a failed pre-run skips the action, yet both finalizers still follow,
    // in the same order.
    EXPECT_EQ(s.calls,
              (std::vector<std::string>{"pre:quoll task list", "finalize:1", "finalize:2"}));
  }
  {
    Sample s;
    s.register_finalizer = true;
    auto o = Exec(*s.root, {"task", "list"});
    ASSERT_TRUE(o.st);
    EXPECT_EQ(s.calls.back(), "finalize:2");
    // Run once: a second invocation on the same tree does not repeat them.
    s.register_finalizer = false;
    // With registration switched off and the record emptied, a finalize entry after the next run
    // could only be a leftover from the first one.
    s.calls.clear();
    ASSERT_TRUE(Exec(*s.root, {"task", "list"}).st);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"pre:quoll task list", "run:quoll task list"}));
  }
}

// The pre-run is set to fail with a different text, so the count message can only win if the check
// comes first.
TEST(CliRun, ArgumentCountIsCheckedBeforePreRun) {
  Sample s;
  s.pre_run_error = Error("must not be reached");
  EXPECT_EQ(Exec(*s.root, {"config", "get"}).error(), "accepts 1 arg(s), received 0");
  EXPECT_TRUE(s.calls.empty());
}

TEST(CliRun, AStrayWordIsAnErrorNamingItAndTheIdFlagItProbablyMeant) {
  // Leaves that take no words; what each one's flags make of a stray word.
  std::deque<std::string> values;  // the flags' variables
  // Builds a command whose action fails with a recognisable text, so a stray word that slipped
  // through would show up in the compared error. Each pair is a flag's name and whether it is
  // required.
  auto leaf = [&values](std::string use, std::vector<std::pair<std::string, bool>> flags) {
    auto c = std::make_unique<Command>();
    c->use = std::move(use);
    c->run = [](Command&, const Args&) -> Status { return quoll::Fail("must not run"); };
    for (auto& [name, required] : flags) {
      // The flag keeps working on the string it is pointed at, and emplace_back on a deque leaves
      // references to earlier elements valid; a vector could move them when it grows.
      c->StringFlag(&values.emplace_back(), name, "", "x").required = required;
    }
    return c;
  };
  Command root;
  root.use = "quoll";
  root.persistent_pre_run = [](Command&, const Args&) -> Status {
    return quoll::Fail("must not be reached");
  };
  // Verbose is a string flag here, so in "info --verbose x t1 t2" it consumes x and t1 becomes the
  // first stray word.
  root.AddCommand(leaf("info", {{"task-id", true}, {"verbose", false}}));
  root.AddCommand(leaf("one", {{"project-id", false}}));
  // A required id flag is preferred to an optional one, so pick suggests --task-id. In two, below,
  // both are optional and neither is suggested; in plain the required flag is not an id, so it is
  // not offered either.
  root.AddCommand(leaf("pick", {{"task-id", true}, {"project-id", false}}));
  root.AddCommand(leaf("two", {{"task-id", false}, {"image-id", false}}));
  root.AddCommand(leaf("plain", {{"name", true}}));
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"info", "task_0006"},
       R"(unexpected argument "task_0006" (did you mean --task-id task_0006?))"},
      {{"info", "--verbose", "x", "t1", "t2"},  // the first stray word is named
       R"(unexpected argument "t1" (did you mean --task-id t1?))"},
      {{"info", "--", "-t"}, R"(unexpected argument "-t" (did you mean --task-id -t?))"},
      {{"one", "PRO_1"}, R"(unexpected argument "PRO_1" (did you mean --project-id PRO_1?))"},
      {{"pick", "x"}, R"(unexpected argument "x" (did you mean --task-id x?))"},
      {{"two", "x"}, R"(unexpected argument "x")"},  // two candidates: no guess
      {{"plain", "x"}, R"(unexpected argument "x")"},
      // What is echoed can be typed back into a shell, and shows no control byte.
      {{"info", "it's $(x)"},
       R"~(unexpected argument "it's $(x)" (did you mean --task-id 'it'\''s $(x)'?))~"},
      {{"info", "a\x1b[2J"}, R"(unexpected argument "a\x1b[2J")"},
  };
  for (const auto& c : cases) {
    auto o = Exec(root, c.args);
    ASSERT_FALSE(o.st) << ::testing::PrintToString(c.args);
    // The kind lets a caller recognise this error without comparing its text, which changes with
    // the word and the suggestion.
    EXPECT_TRUE(o.st.error().Is(quoll::cli::kUnexpectedArgument));
    EXPECT_EQ(o.error(), c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out + o.err, "");
  }
}

// Walks down from root one name at a time. No names gives root itself, and a name not found at its
// level gives nullptr. The result belongs to the tree and lives no longer than it does.
Command* Path(Command& root, const Args& names) {
  Command* c = &root;
  for (const auto& name : names) {
    Command* next = nullptr;
    for (const auto& ch : c->commands()) {
      if (ch->Name() == name) next = ch.get();
    }
    if (next == nullptr) return nullptr;
    c = next;
  }
  return c;
}

// The failing pre-run and the empty call record together show that neither hook nor action is
// reached, even for "config get --help", which lacks its argument.
TEST(CliRun, HelpVersionAndGroupsSkipThePreRun) {
  struct Case {
    Args args;
    // An empty list is not the same as nullopt: it stands for the root's own help.
    std::optional<Args> help_of;  // nullopt: the version is printed
  };
  const Case cases[] = {
      {{"--version"}, std::nullopt},
      {{"-v"}, std::nullopt},
      {{"--debug", "-v"}, std::nullopt},
      {{}, Args{}},
      {{"--help"}, Args{}},
      {{"-v", "-h"}, Args{}},  // help wins over version
      {{"-h", "task"}, Args{"task"}},
      {{"task"}, Args{"task"}},
      {{"task", "logs", "-h"}, Args{"task", "logs"}},
      {{"task", "logs", "-fh"}, Args{"task", "logs"}},
      {{"config", "get", "--help"}, Args{"config", "get"}},  // before the argument count
      {{"--", "nosuch"}, Args{}},
  };
  for (const auto& c : cases) {
    Sample s;
    s.pre_run_error = Error("must not be reached");
    auto o = Exec(*s.root, c.args);
    ASSERT_TRUE(o.st) << ::testing::PrintToString(c.args) << ": " << o.error();
    EXPECT_TRUE(s.calls.empty());
    EXPECT_EQ(o.err, "");
    if (!c.help_of) {
      EXPECT_EQ(o.out, "{\n  \"version\": \"1.0.0\"\n}\n");
      continue;
    }
    Command* target = Path(*s.root, *c.help_of);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(o.out, quoll::cli::HelpText(*target)) << ::testing::PrintToString(c.args);
    // The comparison above uses the same HelpText on both sides, so this checks its content
    // independently.
    EXPECT_TRUE(o.out.starts_with(target->short_help)) << o.out;
  }
}

TEST(CliRun, HelpCommand) {
  {
    Sample s;
    auto o = Exec(*s.root, {"help", "task", "logs"});
    ASSERT_TRUE(o.st) << o.error();
    EXPECT_EQ(o.out, quoll::cli::HelpText(s.logs()));
    EXPECT_EQ(o.err, "");
    // It is a command with an action: the pre-run runs for it.
    EXPECT_EQ(s.calls, std::vector<std::string>{"pre:quoll help"});
  }
  {
    Sample s;
    auto o = Exec(*s.root, {"help"});
    ASSERT_TRUE(o.st);
    EXPECT_EQ(o.out, quoll::cli::HelpText(*s.root));
  }
  {
    Sample s;
    // Unlike --help, the help command depends on the pre-run, so a broken configuration stops it.
    s.pre_run_error = Error("config broken");
    EXPECT_EQ(Exec(*s.root, {"help", "task"}).error(), "config broken");
  }
  {
    // An unknown topic fails like the command line, printing nothing itself.
    Sample s;
    // Only the first unknown word is reported; "x y" after it is not mentioned.
    auto o = Exec(*s.root, {"help", "nosuch", "x y"});
    EXPECT_EQ(o.error(), R"(unknown command "nosuch" for "quoll")");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Exec(*s.root, {"help", "tsk"}).error(),
              "unknown command \"tsk\" for \"quoll\"\n\nDid you mean this?\n\ttask\n");
    // The whole text is compared, so the order of suggestions counts: logs is one edit from lgs,
    // list is two.
    EXPECT_EQ(Exec(*s.root, {"help", "task", "lgs"}).error(),
              "unknown command \"lgs\" for \"quoll task\"\n\nDid you mean this?\n\tlogs\n\tlist\n");
  }
}

// The texts reach the TextOut given to Execute as values, the same bytes a
// stream gets; a failure the TextOut returns is the command's, and the
// end-of-run actions still run.
TEST(CliRun, TextsGoThroughTheTextOutGiven) {
  // Each command line runs twice on separate trees, once through the captured streams and once
  // through a callback, and the bytes must match.
  for (const Args& args :
       {Args{"--help"}, Args{"--version"}, Args{"task"}, Args{"help", "task", "logs"},
        Args{"completion", "bash"}, Args{"__complete", "task", ""}}) {
    Sample s;
    const std::string printed = Exec(*s.root, args).out;
    // Without this, two empty outputs would compare equal and prove nothing.
    ASSERT_FALSE(printed.empty()) << ::testing::PrintToString(args);
    Sample t;
    std::string kept;
    quoll::testing::CapturedStreams io;
    Status st = quoll::cli::Execute(
        *t.root, args,
        [&kept](std::string_view text) -> Status {
          // Appending gathers the text whether it arrives in one call or several, and copies it
          // out of the view.
          kept.append(text);
          return {};
        },
        io.err);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(kept, printed) << ::testing::PrintToString(args);
    // Nothing may bypass the callback and reach the streams directly.
    EXPECT_EQ(io.Take(), std::make_pair(std::string(), std::string()));
  }
  Sample s;
  s.register_finalizer = true;
  Status st = quoll::cli::Execute(*s.root, {"help", "task"}, [](std::string_view) -> Status {
    return quoll::Fail(Error("reader gone").WithKind("gone"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is("gone"));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"pre:quoll help", "finalize:1", "finalize:2"}));
}

}  // namespace

namespace quoll::cli {
namespace {

// A group's subcommands are built on first use only, once, and everything that
// lists or finds them sees them.
TEST(CliLazy, SubcommandsAreBuiltWhenReached) {
  int builds = 0;
  bool ran = false;
  // Returns a fresh tree on each call, since a group that was already built would hide a later
  // build. The callbacks refer to the counters above, which outlive every tree made here.
  auto make = [&] {
    auto root = std::make_unique<Command>();
    root->use = "app";
    root->version = "1";
    root->version_text = "v1\n";
    auto group = std::make_unique<Command>();
    group->use = "grp";
    group->short_help = "A group";
    group->lazy_commands = [&](Command& g) {
      ++builds;
      auto leaf = std::make_unique<Command>();
      leaf->use = "leaf";
      leaf->short_help = "A leaf";
      leaf->run = [&](Command&, const Args&) -> Status {
        ran = true;
        return {};
      };
      g.AddCommand(std::move(leaf));
    };
    root->AddCommand(std::move(group));
    return root;
  };

  auto root = make();
  EXPECT_EQ(Exec(*root, {"--version"}).out, "v1\n");
  // Printing the version needs no subcommand, so the group stays unbuilt.
  EXPECT_EQ(builds, 0);

  root = make();
  EXPECT_TRUE(Exec(*root, {"grp", "leaf"}).st.has_value());
  EXPECT_TRUE(ran);
  // The counter was still 0 before this run, so finding and running the leaf together cost a
  // single build.
  EXPECT_EQ(builds, 1);

  root = make();
  builds = 0;
  auto help = Exec(*root, {"grp", "--help"});
  EXPECT_NE(help.out.find("  leaf        A leaf\n"), std::string::npos) << help.out;
  EXPECT_EQ(builds, 1);

  root = make();
  builds = 0;
  // The unknown word is reported rather than the unknown flag after it, and both the failed lookup
  // and the suggestion share one build.
  auto wrong = Exec(*root, {"grp", "lef", "--bogus"});
  EXPECT_EQ(wrong.error(),
            "unknown command \"lef\" for \"app grp\"\n\nDid you mean this?\n\tleaf\n");
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace quoll::cli
