// Dispatch and flag parsing of the command-line engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_sample.hpp"

namespace {

// Feeds word lists to the engine and checks which command they reach and what they store. Exec
// runs a Sample tree; the engine writes flag values into the Sample fields bound to them, and the
// leaf's action records its path and its remaining words. Accepted input is checked through those
// fields and FlagChanged, rejected input through the exact error text. Most tests are tables that
// build a new Sample per case, because values, changed marks and recorded calls stay on the tree
// after a run.
TEST(CliParse, FlagsStandBeforeOrAfterCommandWords) {
  struct Case {
    Args args;
    std::string ran;
    int64_t retry;
    bool debug;
    std::string profile;
    Args positional;
  };
  // A case that does not set a flag expects its declared default: 3 for retry, false for debug,
  // empty for profile. In the --profile task task logs case the first task becomes the profile and
  // the second selects the group. The -- word ends flag parsing and is dropped, while a lone - is
  // kept as an argument.
  const Case cases[] = {
      {{"--retry", "5", "task", "logs"}, "run:quoll task logs", 5, false, "", {}},
      {{"task", "--retry=5", "logs"}, "run:quoll task logs", 5, false, "", {}},
      {{"task", "logs", "--retry", "5"}, "run:quoll task logs", 5, false, "", {}},
      {{"--debug", "task", "logs", "x"}, "run:quoll task logs", 3, true, "", {"x"}},
      {{"task", "logs", "--debug=false"}, "run:quoll task logs", 3, false, "", {}},
      // A value word is never taken for a command word, even when it names one.
      {{"--profile", "task", "task", "logs"}, "run:quoll task logs", 3, false, "task", {}},
      {{"task", "--profile", "list", "logs"}, "run:quoll task logs", 3, false, "list", {}},
      {{"task", "logs", "--", "--debug", "list"},
       "run:quoll task logs",
       3,
       false,
       "",
       {"--debug", "list"}},
      {{"task", "logs", "a", "-", "b"}, "run:quoll task logs", 3, false, "", {"a", "-", "b"}},
      // A word after the leaf is an argument, not a command.
      {{"task", "logs", "list"}, "run:quoll task logs", 3, false, "", {"list"}},
  };
  for (const auto& c : cases) {
    Sample s;
    auto o = Exec(*s.root, c.args);
    ASSERT_TRUE(o.st) << ::testing::PrintToString(c.args) << ": " << o.error();
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(s.calls.empty());
    // The pre-run records its entry before the action, so the last entry is the leaf that ran.
    EXPECT_EQ(s.calls.back(), c.ran);
    EXPECT_EQ(s.retry, c.retry);
    // The expectation is derived from the value, so a case that passes --retry 3 explicitly would
    // not fit this table.
    EXPECT_EQ(s.root->FlagChanged("retry"), c.retry != 3);
    EXPECT_EQ(s.debug, c.debug);
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_EQ(s.last_args, c.positional);
  }
}

TEST(CliParse, NonBoolFlagTakesNextWordEvenWithDash) {
  Sample s;
  // Alone, -x and -1s would read as shorthand flags; the string or duration flag in front of each
  // takes it as its value.
  auto o = Exec(*s.root, {"task", "logs", "--task-id", "-x", "-i", "-1s", "-fi5s"});
  ASSERT_TRUE(o.st) << o.error();
  EXPECT_EQ(s.task_id, "-x");
  EXPECT_TRUE(s.follow);
  EXPECT_EQ(s.interval, 5s);  // the later occurrence wins; -fi5s = -f -i 5s
  EXPECT_TRUE(s.logs().FlagChanged("interval"));
  // A flag that was not given stays unchanged, which is how a default is told from a given value.
  EXPECT_FALSE(s.logs().FlagChanged("tags"));
}

TEST(CliParse, LocalFlagShadowsInheritedOne) {
  {
    Sample s;
    auto o = Exec(*s.root, {"task", "logs", "--timeout", "1m"});
    ASSERT_TRUE(o.st) << o.error();
    EXPECT_EQ(s.follow_timeout, 1min);
    EXPECT_EQ(s.global_timeout, "");
    EXPECT_FALSE(s.root->FlagChanged("timeout"));
    EXPECT_TRUE(s.logs().FlagChanged("timeout"));
    // Lookup starts at the command and falls back to inherited flags: timeout is found on logs as
    // a duration, retry only on the root as an int.
    EXPECT_EQ(s.logs().LookupFlag("timeout")->type, quoll::cli::FlagType::Duration);
    EXPECT_EQ(s.logs().LookupFlag("retry")->type, quoll::cli::FlagType::Int);
  }
  {
    // The global string flag cannot be given there: the word goes to the local one.
    Sample s;
    // As a string 30 would be fine, so the duration error shows which of the two flags received
    // it.
    auto o = Exec(*s.root, {"task", "logs", "--timeout", "30"});
    EXPECT_EQ(o.error(), R"(invalid duration "30" for --timeout (use a unit, e.g. 30s))");
  }
  {
    Sample s;
    // list declares no timeout of its own, so the same words now reach the root's string flag and
    // need no unit.
    auto o = Exec(*s.root, {"task", "list", "--timeout", "30"});
    ASSERT_TRUE(o.st) << o.error();
    EXPECT_EQ(s.global_timeout, "30");
    EXPECT_TRUE(s.root->FlagChanged("timeout"));
  }
}

TEST(CliParse, BoolValues) {
  struct Case {
    std::string value;
    std::optional<bool> want;  // nullopt: rejected
  };
  const Case cases[] = {
      {"1", true},           {"t", true},        {"T", true},
      {"TRUE", true},        {"true", true},     {"True", true},
      {"0", false},          {"f", false},       {"F", false},
      {"FALSE", false},      {"false", false},   {"False", false},
      {"yes", std::nullopt}, {"", std::nullopt}, {"tRUE", std::nullopt},
  };
  for (const auto& c : cases) {
    Sample s;
    // The value has to be joined with = because a bool flag does not take the next word: in
    // --debug task logs, task is still the command.
    auto o = Exec(*s.root, {"task", "logs", "--verbose=" + c.value});
    if (c.want) {
      ASSERT_TRUE(o.st) << c.value << ": " << o.error();
      EXPECT_EQ(s.verbose, *c.want) << c.value;
      // verbose defaults to true, so for the true spellings only the changed mark shows that the
      // value was applied.
      EXPECT_TRUE(s.logs().FlagChanged("verbose"));
    } else {
      EXPECT_EQ(o.error(), "invalid argument \"" + c.value +
                               "\" for \"--verbose\" flag: parsing \"" + c.value +
                               "\": invalid syntax");
    }
  }
}

TEST(CliParse, IntValues) {
  struct Case {
    std::string value;
    int64_t want;
    std::string_view reason;  // empty: accepted
  };
  // The prefix selects the base: 0x1F is 16 + 15 = 31, and both 0o17 and 017 are octal, 8 + 7 =
  // 15, which is why 08 is a syntax error. An underscore may stand between digits or after a
  // prefix, but not doubled, first or last. Twenty nines followed by x report the range error, not
  // the syntax error.
  const Case cases[] = {
      {"7", 7, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"0", 0, ""},
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"-0b101", -5, ""},
      {"1_000_000", 1000000, ""},
      {"0x_ff", 255, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"abc", 0, R"(parsing "abc": invalid syntax)"},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"-", 0, R"(parsing "-": invalid syntax)"},
      {"1.5", 0, R"(parsing "1.5": invalid syntax)"},
      {"08", 0, R"(parsing "08": invalid syntax)"},
      {"0x", 0, R"(parsing "0x": invalid syntax)"},
      {"1__0", 0, R"(parsing "1__0": invalid syntax)"},
      {"_1", 0, R"(parsing "_1": invalid syntax)"},
      {"1_", 0, R"(parsing "1_": invalid syntax)"},
      {" 1", 0, R"(parsing " 1": invalid syntax)"},
      {"9223372036854775808", 0, R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, R"(parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", 0, R"(parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : cases) {
    Sample s;
    // The value is a separate word, so -7, a lone - and the empty string also show that an int
    // flag takes whatever follows it.
    auto o = Exec(*s.root, {"task", "list", "--retry", c.value});
    if (c.reason.empty()) {
      ASSERT_TRUE(o.st) << c.value << ": " << o.error();
      EXPECT_EQ(s.retry, c.want) << c.value;
    } else {
      EXPECT_EQ(o.error(), "invalid argument " + std::string(R"(")") + c.value +
                               R"(" for "--retry" flag: )" + std::string(c.reason));
    }
  }
}

TEST(CliParse, ListFlags) {
  using V = std::vector<std::string>;
  struct Case {
    Args flags;
    V want;
  };
  // Values are split like a CSV line: spaces and empty items are kept, and quotes protect a comma.
  // Repeated flags append, duplicates stay, and an empty value adds nothing and does not clear
  // earlier items.
  const Case cases[] = {
      {{"--tags", "a,b", "--tags", "c"}, V{"a", "b", "c"}},
      {{"--tags", " t1 ,,t2"}, V{" t1 ", "", "t2"}},
      {{"--tags", R"(a,"b,c")"}, V{"a", "b,c"}},
      {{"--tags="}, V{}},
      {{"--tags", "a,a", "--tags="}, V{"a", "a"}},
  };
  for (const auto& c : cases) {
    Sample s;
    Args args = {"task", "logs"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto o = Exec(*s.root, args);
    ASSERT_TRUE(o.st) << o.error();
    EXPECT_EQ(s.tags, c.want);
    // This holds for --tags= too: the list is empty, yet the flag counts as given.
    EXPECT_TRUE(s.logs().FlagChanged("tags"));
  }
  Sample s;
  // A quote inside an unquoted item is rejected; in a"b it is the second character, hence column
  // 2. The echoed value has its quote escaped.
  EXPECT_EQ(
      Exec(*s.root, {"task", "logs", "--tags", "a\"b"}).error(),
      R"(invalid argument "a\"b" for "--tags" flag: parse error on line 1, column 2: bare " in non-quoted field)");
}

TEST(CliParse, ErrorMessages) {
  struct Case {
    Args args;
    std::string error;
  };
  // Distance counts single-letter edits and ignores case for commands: lgs is 1 from logs and 2
  // from list, so both are offered. Swapped letters cost 2, so --taks-id still finds --task-id. In
  // a shorthand group the message quotes only what is left: -fz has used up f and reports -z,
  // while -zf fails at once and is quoted whole.
  const Case cases[] = {
      {{"nosuch"}, R"(unknown command "nosuch" for "quoll")"},
      {{"--debug", "nosuch", "task"}, R"(unknown command "nosuch" for "quoll")"},
      {{"tsk"}, "unknown command \"tsk\" for \"quoll\"\n\nDid you mean this?\n\ttask\n"},
      {{"TASKS"}, "unknown command \"TASKS\" for \"quoll\"\n\nDid you mean this?\n\ttask\n"},
      // Close by distance or by prefix, in the order of the commands.
      {{"co"},
       "unknown command \"co\" for \"quoll\"\n\nDid you mean this?\n\tconfig\n\tcompletion\n"},
      {{"hlp"}, R"(unknown command "hlp" for "quoll")"},  // help is never suggested
      {{"dum"}, R"(unknown command "dum" for "quoll")"},  // nor hidden commands
      // Below the root too, a word that names no subcommand of a group is a mistake.
      {{"task", "nosuch"}, R"(unknown command "nosuch" for "quoll task")"},
      {{"task", "__complete", "x"}, R"(unknown command "__complete" for "quoll task")"},
      {{"task", "lgs"},
       "unknown command \"lgs\" for \"quoll task\"\n\nDid you mean this?\n\tlogs\n\tlist\n"},
      // A flag within edit distance 2 is suggested; inherited ones count.
      {{"task", "logs", "--taks-id", "x"},
       "unknown flag: --taks-id\n\nDid you mean this?\n\t--task-id\n"},
      {{"task", "logs", "--debgu"}, "unknown flag: --debgu\n\nDid you mean this?\n\t--debug\n"},
      {{"task", "logs", "--nope"}, "unknown flag: --nope"},
      {{"task", "logs", "--nope=1"}, "unknown flag: --nope"},
      {{"task", "--version"}, "unknown flag: --version"},
      {{"task", "logs", "-zf"}, "unknown shorthand flag: 'z' in -zf"},
      {{"task", "logs", "-fz"}, "unknown shorthand flag: 'z' in -z"},
      {{"task", "logs", "-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"task", "logs", "--task-id"}, "flag needs an argument: --task-id"},
      {{"task", "logs", "-fi"}, "flag needs an argument: 'i' in -i"},
      {{"task", "logs", "--retry", "abc"},
       R"(invalid argument "abc" for "--retry" flag: parsing "abc": invalid syntax)"},
      {{"task", "logs", "--interval=abc"},
       R"(invalid duration "abc" for --interval (use a number and a unit, e.g. 2s, 500ms or 1m30s))"},
      {{"task", "logs", "-i", "1x"},
       R"(invalid duration "1x" for --interval (use a number and a unit, e.g. 2s, 500ms or 1m30s))"},
      {{"task", "logs", "--interval", "2"},
       R"(invalid duration "2" for --interval (use a unit, e.g. 2s))"},
      {{"task", "logs", "--help=maybe"},
       R"(invalid argument "maybe" for "--help" flag: parsing "maybe": invalid syntax)"},
      {{"task", "logs", "---x"}, "bad flag syntax: ---x"},
      {{"config", "get"}, "accepts 1 arg(s), received 0"},
      {{"config", "get", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto o = Exec(*s.root, c.args);
    // error() is empty after a successful run, so a case that is wrongly accepted fails here as
    // well.
    EXPECT_EQ(o.error(), c.error) << ::testing::PrintToString(c.args);
    // The engine prints nothing of its own for a failure, and runs nothing.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(s.calls.empty()) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
