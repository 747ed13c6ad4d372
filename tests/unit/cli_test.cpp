/*
 * Checks a command-line engine by building a sample command tree, running it in-process and
 * comparing the status, the captured output, the flag targets and a log of the calls made. Sample
 * owns the tree and the variables its flags write to; Exec passes the tree to Execute with
 * temporary files for output and returns everything as an Outcome. Parsed values stay in those
 * variables after a run, so most cases build a new Sample. The shell tests at the end start this
 * same binary from bash and fish, where an environment variable makes it act as the sample program
 * instead of running tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.hpp"

using namespace std::chrono_literals;
using quoll::Error;
using quoll::Status;
using quoll::cli::Args;
using quoll::cli::Command;

namespace {

// A small tree shaped like a real program: global flags on the root, groups,
// leaves with local flags (one shadowing a global), hidden commands, a command
// with an exact argument count. Every pre-run and action is recorded.
struct Sample {
  // Owns the whole tree. The flags are registered with addresses of the fields below and the
  // callbacks capture this, so a Sample has to stay where it was constructed; moving it would
  // leave the tree pointing at the old object.
  std::unique_ptr<Command> root = std::make_unique<Command>();
  // Targets of the root's flags. The initial values here do not last: retry starts as 0 but reads
  // 3 after a run without --retry, because the default given at registration is stored.
  std::string profile, base_url, global_timeout;
  int64_t retry = 0;
  bool debug = false, yes = false;
  std::string task_id;
  bool follow = false, verbose = false;
  // follow_timeout is the target of the leaf's --timeout, while global_timeout above belongs to
  // the root's flag of the same name. Two targets let a test tell which of the two flags received
  // the word.
  std::chrono::nanoseconds interval{}, follow_timeout{};
  std::vector<std::string> tags, task_ids;
  int64_t page = 0, limit = 0;

  // Log of callbacks in the order they ran, with entries such as "pre:quoll task list", "run:quoll
  // task list" and "finalize:1". An empty log proves that neither the pre-run nor a leaf's action
  // was reached.
  std::vector<std::string> calls;
  Args last_args;
  // When set, the pre-run or the action fails with a copy of this error, after it has logged its
  // call.
  std::optional<Error> pre_run_error, run_error;
  // Makes the pre-run register two finalizers, one through the command being run and one through
  // the root, so that their order can be checked.
  bool register_finalizer = false;

  // Finds the leaf by position, so it depends on task being the first command added to the root
  // and logs the first added to task.
  Command& logs() { return *root->commands()[0]->commands()[0]; }

  // The order of the AddCommand calls matters beyond logs(): suggestions come out in tree order,
  // so "lgs" is answered with logs before list, while help and completion list the same names
  // alphabetically.
  Sample() {
    root->use = "quoll";
    root->short_help = "Sample tool";
    // The spaces and blank lines at the end are deliberate: the root help test expects "  0
    // Success" with nothing after it and then a single blank line, which holds only if trailing
    // white space is trimmed.
    root->long_help = "Sample tool for the engine tests.\n\nExit codes:\n  0   Success  \n\n";
    root->version = "1.0.0";
    root->version_text = "{\n  \"version\": \"1.0.0\"\n}\n";
    root->PersistentStringFlag(&profile, "profile", "", "profile name");
    root->PersistentStringFlag(&base_url, "base-url", "https://x.test", "API base url");
    // A plain string, so "30" without a unit is accepted here. The flag of the same name on logs
    // is a duration and rejects that word, which is how the shadowing test tells them apart.
    root->PersistentStringFlag(&global_timeout, "timeout", "", "request timeout, e.g. 30s");
    root->PersistentIntFlag(&retry, "retry", 3, "request retry count");
    root->PersistentBoolFlag(&debug, "debug", false, "enable debug logs");
    root->PersistentBoolFlag(&yes, "yes", false, "skip confirmation prompts");
    // Set on the root only, yet it runs for leaves at any depth; cmd is the command being
    // executed, so the logged path is that of the leaf and not of the root.
    root->persistent_pre_run = [this](Command& cmd, const Args&) -> Status {
      calls.push_back("pre:" + cmd.CommandPath());
      if (register_finalizer) {
        // Registered before the error check below, so that a failing pre-run also leaves
        // finalizers behind to be run.
        cmd.OnFinalize([this] { calls.push_back("finalize:1"); });
        cmd.Root().OnFinalize([this] { calls.push_back("finalize:2"); });
      }
      if (pre_run_error) return quoll::Fail(*pre_run_error);
      return {};
    };

    auto task = Group("task", "Task commands");
    auto logs_cmd = Leaf("logs", "Get task logs");
    logs_cmd->example = "  quoll task logs --task-id x\n  quoll task logs --task-id x --follow";
    logs_cmd->StringFlag(&task_id, "task-id", "", "task id (required)");
    // The flag functions return a reference to the new flag, which lets the shorthand be set in
    // the same statement.
    logs_cmd->BoolFlag(&follow, "follow", false, "follow log updates").shorthand = "f";
    // The default is true although the variable starts as false, which makes the default visible
    // in the help text as "(default true)". There is no shorthand, so -v on this command is an
    // unknown flag.
    logs_cmd->BoolFlag(&verbose, "verbose", true, "verbose output");
    logs_cmd->DurationFlag(&interval, "interval", 2s, "poll interval when --follow").shorthand =
        "i";
    // Same name as the root's --timeout but another type. On this command it replaces the
    // inherited flag in parsing, in help and in completion.
    logs_cmd->DurationFlag(&follow_timeout, "timeout", 0s, "max follow time, 0 means no limit");
    logs_cmd->StringListFlag(&tags, "tags", "tag list (comma-separated or repeat)");
    task->AddCommand(std::move(logs_cmd));
    auto list = Leaf("list", "List tasks");
    list->IntFlag(&page, "page", 1, "page number");
    list->IntFlag(&limit, "limit", 50, "page size");
    task->AddCommand(std::move(list));
    auto batch = Group("batch", "Batch task operations");
    auto stop = Leaf("stop", "Batch stop tasks");
    stop->StringListFlag(&task_ids, "task-ids", "comma-separated task ids (required)");
    batch->AddCommand(std::move(stop));
    task->AddCommand(std::move(batch));
    // Hidden inside a group: it must be missing from the help of task and from the completion of
    // "task sec".
    auto secret = Leaf("secret", "Not for people");
    secret->hidden = true;
    task->AddCommand(std::move(secret));
    root->AddCommand(std::move(task));

    auto config = Group("config", "Config commands");
    // Only the first word is the command's name, so its path is "quoll config get". The rest,
    // <key>, appears in the usage line alone.
    auto get = Leaf("get <key>", "Get a value");
    // The only command here with an argument count. The other leaves leave it unset and take any
    // number of words, as "task logs a - b" shows.
    get->exact_args = 1;
    config->AddCommand(std::move(get));
    root->AddCommand(std::move(config));

    // Hidden at the top level. The word "dum" is one letter away from it and must still get no
    // suggestion.
    auto dump = Leaf("dump", "Dump internal state");
    dump->hidden = true;
    root->AddCommand(std::move(dump));
  }

  // Has no action, and that is what makes a command a group: naming it alone prints its help, and
  // an unknown word after it is an error instead of an argument.
  std::unique_ptr<Command> Group(std::string use, std::string short_help) {
    auto c = std::make_unique<Command>();
    c->use = std::move(use);
    c->short_help = std::move(short_help);
    return c;
  }

  // A group plus an action that logs its path and keeps its arguments. Both happen before the
  // error check, so a failing action still shows up in calls.
  std::unique_ptr<Command> Leaf(std::string use, std::string short_help) {
    auto c = Group(std::move(use), std::move(short_help));
    c->run = [this](Command& cmd, const Args& args) -> Status {
      calls.push_back("run:" + cmd.CommandPath());
      last_args = args;
      if (run_error) return quoll::Fail(*run_error);
      return {};
    };
    return c;
  }
};

// Rebuilds the arguments from /proc, because the caller below runs before main and has no argv.
// The words there end in NUL bytes, so an empty argument survives as an empty word; completion
// needs that, since it passes "" for a word not yet begun. The final NUL adds no extra word.
std::vector<std::string> SelfCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> words;
  std::string word;
  while (std::getline(in, word, '\0')) words.push_back(word);
  return words;
}

// With CLI_TEST_AS_PROGRAM set, this test binary is the sample program itself, so
// that shell completion scripts can be driven against it for real.
[[maybe_unused]] const bool kRunsAsProgram = [] {
  // This initializer runs while the binary's globals are set up, before main, so in program mode
  // the process exits here and no test is started.
  if (std::getenv("CLI_TEST_AS_PROGRAM") == nullptr) return false;
  auto words = SelfCommandLine();
  // Drops the program name. The check for an empty list keeps the iterator from moving past the
  // end when /proc gave nothing.
  Args args(words.begin() + (words.empty() ? 0 : 1), words.end());
  Sample s;
  auto st = quoll::cli::Execute(*s.root, args);
  // _Exit does not flush stdio buffers, so without this line output sent to a pipe, as in the
  // shell tests, could be lost. It also skips the destructors of static objects, which suits a
  // process that has not finished setting them up.
  std::fflush(stdout);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}();

// Flushes, rewinds and reads from the start, since writing left the position at the end. It also
// closes the file, so the caller must not use f afterwards; a file from tmpfile is deleted by that
// close.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

struct Outcome {
  Status st;
  std::string out, err;
  // Empty on success, so a test can compare it with the expected message without checking the
  // status first.
  std::string error() const { return st ? "" : st.error().text(); }
};

Outcome Exec(Command& root, const Args& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Execute has returned by the time this line ends, so the files read below hold the complete
  // output. Standard output and error are kept apart because several tests require one of them to
  // be empty.
  Outcome o{quoll::cli::Execute(root, args, out, err), "", ""};
  o.out = ReadAll(out);
  o.err = ReadAll(err);
  return o;
}

// Ends every line with a newline, the last one included, so an argument of "" stands for a blank
// line.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto l : lines) {
    text += l;
    text += '\n';
  }
  return text;
}

// --- values ----------------------------------------------------------------------

TEST(CliDuration, ParsesTheDurationSyntax) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds want;
  };
  // A bare zero needs no unit, and a digit is required on only one side of the point. Both Unicode
  // characters in use for micro, U+00B5 and U+03BC, are accepted. The limits are exact:
  // 2562047h47m16.854775807s is 9223372036.854775807 seconds, the largest count of nanoseconds in
  // 64 bits, and the negative limit reaches one further.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+5s", 5s},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-5s", -5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"250ms", 250ms},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"7ns", 7ns},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = quoll::cli::ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(CliDuration, RejectsBadText) {
  struct Case {
    std::string_view text, error;
  };
  // The message quotes the whole input, and a unit error also quotes the unit, which is everything
  // after the number: in "5 s" that is " s" with its space. 9223372036854775808ns is one over the
  // limit and allowed only with a minus sign. In the last case the input holds three raw UTF-8
  // bytes, while the expected text, a raw string, holds them as written-out \x escapes.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"5\xe7\xa7\x92", R"(time: unknown unit "\xe7\xa7\x92" in duration "5\xe7\xa7\x92")"},
  };
  for (const auto& c : cases) {
    auto d = quoll::cli::ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().text(), c.error) << c.text;
  }
}

TEST(CliDuration, FormatsCanonically) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // From one hour up, the smaller units are written even when zero, as in 1h0m0s. Below one second
  // a single smaller unit is used, with a fraction if needed: 1500ns becomes 1.5 microseconds. The
  // most negative count has no positive counterpart in 64 bits, so a formatter that merely flips
  // the sign would fail on the last case.
  const Case cases[] = {
      {0ns, "0s"},
      {2s, "2s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {-5s, "-5s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {61min + 1ms, "1h1m0.001s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoll::cli::FormatDuration(c.d), c.want);
}

TEST(CliCSV, ReadsOneRecord) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view text;
    V want;
  };
  // Empty text is a record without fields, whereas a quoted empty string is one empty field.
  // Spaces belong to the field, a doubled quote inside quotes stands for one quote, and a comma at
  // the end opens one more empty field.
  const Case cases[] = {
      {"", V{}},
      {"a", V{"a"}},
      {" t1 ,,t2", V{" t1 ", "", "t2"}},
      {R"(a,"b,c")", V{"a", "b,c"}},
      {R"("say ""hi""",x)", V{"say \"hi\"", "x"}},
      {R"("")", V{""}},
      {"a,", V{"a", ""}},
      {"a,b\nc,d", V{"a", "b"}},       // only the first record counts
      {"\n\na", V{"a"}},               // empty lines before it are skipped
      {"\"x\ny\",z", V{"x\ny", "z"}},  // a quoted field may span lines
      {"a\r\n", V{"a"}},
  };
  for (const auto& c : cases) {
    auto r = quoll::cli::ParseCSVRecord(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(CliCSV, RejectsStrayQuotes) {
  struct Case {
    std::string_view text, error;
  };
  // Columns count from 1. An unclosed quote is reported one past the end, so four characters give
  // column 5; in "a"b the position is that of the quote at column 3 and not of the b. When the
  // error is on a later line than the record's start, both lines are named. Text of blank lines
  // alone gives EOF, although wholly empty text is accepted.
  const Case cases[] = {
      {R"(t1")", R"(parse error on line 1, column 3: bare " in non-quoted field)"},
      {R"(a,b"c)", R"(parse error on line 1, column 4: bare " in non-quoted field)"},
      {R"("abc)", R"(parse error on line 1, column 5: extraneous or missing " in quoted-field)"},
      {R"("a"b)", R"(parse error on line 1, column 3: extraneous or missing " in quoted-field)"},
      {"\"a\nb\"c",
       R"(record on line 1; parse error on line 2, column 2: extraneous or missing " in quoted-field)"},
      {"\n", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = quoll::cli::ParseCSVRecord(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// --- dispatch and flag parsing ------------------------------------------------------

TEST(CliParse, FlagsStandBeforeOrAfterCommandWords) {
  struct Case {
    Args args;
    std::string ran;
    int64_t retry;
    bool debug;
    std::string profile;
    Args positional;
  };
  // In the rows without --retry the expected 3 is the flag's default. The word -- ends flag
  // parsing and is itself dropped, so --debug after it arrives as an argument; a single dash is an
  // ordinary argument.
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
    ASSERT_FALSE(s.calls.empty());
    // No finalizer is registered in these cases, so the last entry is the action's.
    EXPECT_EQ(s.calls.back(), c.ran);
    EXPECT_EQ(s.retry, c.retry);
    // Derives "was given" from the value, so a case that passes --retry 3 explicitly would fail
    // here.
    EXPECT_EQ(s.root->FlagChanged("retry"), c.retry != 3);
    EXPECT_EQ(s.debug, c.debug);
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_EQ(s.last_args, c.positional);
  }
}

TEST(CliParse, NonBoolFlagTakesNextWordEvenWithDash) {
  Sample s;
  // The words -x and -1s look like flags but follow flags that need a value, so they are taken as
  // values. The first -i sets the interval to -1s, and the last word then replaces it.
  auto o = Exec(*s.root, {"task", "logs", "--task-id", "-x", "-i", "-1s", "-fi5s"});
  ASSERT_TRUE(o.st) << o.error();
  EXPECT_EQ(s.task_id, "-x");
  EXPECT_TRUE(s.follow);
  EXPECT_EQ(s.interval, 5s);  // the later occurrence wins; -fi5s = -f -i 5s
  EXPECT_TRUE(s.logs().FlagChanged("interval"));
  EXPECT_FALSE(s.logs().FlagChanged("tags"));
}

TEST(CliParse, LocalFlagShadowsInheritedOne) {
  {
    Sample s;
    // Both the value and the changed mark belong to one flag and not to the name: the root's
    // --timeout must stay untouched in both respects.
    auto o = Exec(*s.root, {"task", "logs", "--timeout", "1m"});
    ASSERT_TRUE(o.st) << o.error();
    EXPECT_EQ(s.follow_timeout, 1min);
    EXPECT_EQ(s.global_timeout, "");
    EXPECT_FALSE(s.root->FlagChanged("timeout"));
    EXPECT_TRUE(s.logs().FlagChanged("timeout"));
    EXPECT_EQ(s.logs().LookupFlag("timeout")->type, quoll::cli::FlagType::Duration);
    // A lookup on the leaf falls back to inherited flags when it has none of its own by that name.
    EXPECT_EQ(s.logs().LookupFlag("retry")->type, quoll::cli::FlagType::Int);
  }
  {
    // The global string flag cannot be given there: the word goes to the local one.
    Sample s;
    auto o = Exec(*s.root, {"task", "logs", "--timeout", "30"});
    EXPECT_EQ(o.error(),
              R"(invalid argument "30" for "--timeout" flag: time: missing unit in duration "30")");
  }
  {
    Sample s;
    // list has no --timeout of its own, so the same word that fails on logs reaches the root's
    // string flag and is valid there.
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
  // Besides 1, 0 and the single letters, a word must be all lower case, all upper case or
  // capitalized, so "tRUE" fails. An empty value after = is an error and does not count as the
  // bare flag.
  const Case cases[] = {
      {"1", true},           {"t", true},        {"T", true},
      {"TRUE", true},        {"true", true},     {"True", true},
      {"0", false},          {"f", false},       {"F", false},
      {"FALSE", false},      {"false", false},   {"False", false},
      {"yes", std::nullopt}, {"", std::nullopt}, {"tRUE", std::nullopt},
  };
  for (const auto& c : cases) {
    Sample s;
    // The value has to be joined with =, because a bool flag does not take the next word: in
    // "--debug task logs" the word task is still the command.
    auto o = Exec(*s.root, {"task", "logs", "--verbose=" + c.value});
    if (c.want) {
      ASSERT_TRUE(o.st) << c.value << ": " << o.error();
      EXPECT_EQ(s.verbose, *c.want) << c.value;
      // The default is already true, so for the true spellings the value alone would not prove
      // that the flag was read.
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
  // The base follows the prefix: 017 is octal, 1*8+7 = 15, and 08 fails because 8 is no octal
  // digit. An underscore may stand between digits or right after a prefix, but not first, last or
  // doubled. In the final case the range error is reported even though a bad character follows the
  // digits.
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
    // The value is a word of its own, so the empty string and "-7" reach the number parser exactly
    // as written. The flag belongs to the root and is given on a leaf, which also covers
    // inheritance.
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
  // Each occurrence is read as one CSV record and appended, and duplicates are kept. An empty
  // value is a record without fields: it adds nothing and does not clear what came before, yet the
  // flag still counts as given.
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
    EXPECT_TRUE(s.logs().FlagChanged("tags"));
  }
  Sample s;
  // The message shows the value with its inner quote escaped, while the column refers to the value
  // as typed, where the quote is the second character.
  EXPECT_EQ(
      Exec(*s.root, {"task", "logs", "--tags", "a\"b"}).error(),
      R"(invalid argument "a\"b" for "--tags" flag: parse error on line 1, column 2: bare " in non-quoted field)");
}

TEST(CliParse, ErrorMessages) {
  struct Case {
    Args args;
    std::string error;
  };
  // Suggestions ignore case and allow two edits: "lgs" is one insertion from logs, and two edits
  // from list (g to i, then add t). In a group of shorthands the message shows what is left when
  // the error is met, so -fz reports -z because f was already accepted, but -zf is shown whole.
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
       R"(invalid argument "abc" for "--interval" flag: time: invalid duration "abc")"},
      {{"task", "logs", "-i", "1x"},
       R"(invalid argument "1x" for "--interval" flag: time: unknown unit "x" in duration "1x")"},
      {{"task", "logs", "--help=maybe"},
       R"(invalid argument "maybe" for "--help" flag: parsing "maybe": invalid syntax)"},
      {{"task", "logs", "---x"}, "bad flag syntax: ---x"},
      {{"config", "get"}, "accepts 1 arg(s), received 0"},
      {{"config", "get", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto o = Exec(*s.root, c.args);
    // Compares the complete text, so a suggestion that is missing, extra or in another order also
    // fails the case.
    EXPECT_EQ(o.error(), c.error) << ::testing::PrintToString(c.args);
    // The engine prints nothing of its own for a failure, and runs nothing.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(s.calls.empty()) << ::testing::PrintToString(c.args);
  }
}

// --- running -------------------------------------------------------------------------

TEST(CliRun, PreRunThenActionWithPositionalArgs) {
  Sample s;
  auto o = Exec(*s.root, {"config", "get", "k"});
  ASSERT_TRUE(o.st) << o.error();
  EXPECT_EQ(s.calls, (std::vector<std::string>{"pre:quoll config get", "run:quoll config get"}));
  EXPECT_EQ(s.last_args, Args{"k"});
}

TEST(CliRun, ErrorsComeBackUnchangedAndFinalizersAlwaysRun) {
  {
    Sample s;
    s.register_finalizer = true;
    Error cause("boom");
    // Has a cause and a kind as well as a text, so the checks below can tell that Execute hands
    // back the error itself and not merely its message.
    s.run_error = Error::Wrap("run failed", cause).WithKind("mine");
    auto o = Exec(*s.root, {"task", "list"});
    ASSERT_FALSE(o.st);
    EXPECT_EQ(o.st.error().text(), "run failed: boom");
    EXPECT_TRUE(o.st.error().Is("mine"));
    ASSERT_NE(o.st.error().cause(), nullptr);
    // Finalizers run after the failed action, in the order they were registered.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"pre:quoll task list", "run:quoll task list",
                                                 "finalize:1", "finalize:2"}));
    EXPECT_EQ(o.out + o.err, "");
  }
  {
    Sample s;
    s.register_finalizer = true;
    // The action must be missing from the log this time, while the finalizers registered by the
    // failing pre-run still run.
    s.pre_run_error = Error("config broken");
    auto o = Exec(*s.root, {"task", "list"});
    EXPECT_EQ(o.error(), "config broken");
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
    // Clears the log, so that what follows is from the second run only; a finalizer kept from the
    // first run would show up in it.
    s.calls.clear();
    ASSERT_TRUE(Exec(*s.root, {"task", "list"}).st);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"pre:quoll task list", "run:quoll task list"}));
  }
}

TEST(CliRun, ArgumentCountIsCheckedBeforePreRun) {
  Sample s;
  // If the pre-run came first, this text would be returned in place of the count error.
  s.pre_run_error = Error("must not be reached");
  EXPECT_EQ(Exec(*s.root, {"config", "get"}).error(), "accepts 1 arg(s), received 0");
  EXPECT_TRUE(s.calls.empty());
}

// Walks down from root by name and returns null as soon as a name is not found; an empty list
// gives root itself. The result points into the tree and is valid only as long as the tree is.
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

TEST(CliRun, HelpVersionAndGroupsSkipThePreRun) {
  struct Case {
    Args args;
    std::optional<Args> help_of;  // nullopt: the version is printed
  };
  // An empty command line and a group named alone both end in help, since neither has an action.
  // After -- the word nosuch is not looked up as a command, so it causes no unknown-command error
  // and the root's help is printed.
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
    // A pre-run that was reached by mistake would turn the success expected below into a failure.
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
    // This holds for the root too, although its help opens with the long text, because that text
    // begins with the same words as the short one.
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
    // The other side of running the pre-run: when it fails, the help command fails too, whereas
    // --help would still print.
    s.pre_run_error = Error("config broken");
    EXPECT_EQ(Exec(*s.root, {"help", "task"}).error(), "config broken");
  }
  {
    // An unknown topic fails like the command line, printing nothing itself.
    Sample s;
    // Only the first word that cannot be found is reported; the second one does not appear in the
    // message.
    auto o = Exec(*s.root, {"help", "nosuch", "x y"});
    EXPECT_EQ(o.error(), R"(unknown command "nosuch" for "quoll")");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // The topic is resolved like a command path, so it gets the same suggestions and names the
    // same parent as a mistyped command would.
    EXPECT_EQ(Exec(*s.root, {"help", "tsk"}).error(),
              "unknown command \"tsk\" for \"quoll\"\n\nDid you mean this?\n\ttask\n");
    EXPECT_EQ(Exec(*s.root, {"help", "task", "lgs"}).error(),
              "unknown command \"lgs\" for \"quoll task\"\n\nDid you mean this?\n\tlogs\n\tlist\n");
  }
}

// --- help layout ------------------------------------------------------------------------

TEST(CliHelp, RootLayout) {
  Sample s;
  // Sample adds neither completion nor help, and neither -h nor -v; the engine supplies them.
  // Commands and flags are sorted by name, the hidden dump is left out, and a default is shown
  // only when it is not empty, zero or false. The root's persistent flags stand under "Flags"
  // because here they are its own.
  auto o = Exec(*s.root, {"--help"});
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
  // Seen from a group, the root's flags move to "Global Flags", and --version is gone because it
  // exists on the root only. Each flag section sets its own column width, so the descriptions in
  // the two sections start at different columns.
  auto o = Exec(*s.root, {"task"});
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
  // "Global Flags" has no --timeout, since the leaf's own flag hides it. The zero default of the
  // local --timeout is not shown, but 2s and true are. A leaf has no subcommands, so the command
  // list and the closing hint are missing.
  auto o = Exec(*s.root, {"task", "logs", "--help"});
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
  // Found by position: config is the second command that Sample adds to the root, and get is its
  // only child so far.
  Command& config = *s.root->commands()[1];
  std::string help = quoll::cli::HelpText(*config.commands()[0]);
  EXPECT_TRUE(
      help.starts_with("Get a value\n\nUsage:\n  quoll config get <key> [flags]\n\nFlags:\n"))
      << help;
  // A long name widens the command column; hidden flags and commands are not shown.
  auto wide = std::make_unique<Command>();
  wide->use = "a-rather-long-name";
  wide->short_help = "Wide";
  wide->run = [](Command&, const Args&) -> Status { return {}; };
  std::string secret;
  // Hidden flags have to be missing from the help of the command that owns them, which is checked
  // separately from the group's listing below.
  wide->StringFlag(&secret, "secret", "", "do not show").hidden = true;
  // Ownership passes to the tree and wide is null from here on, so the command is reached through
  // commands().back() later.
  config.AddCommand(std::move(wide));
  std::string group = quoll::cli::HelpText(config);
  // The name column is normally 11 wide, followed by a space. This name has 18 characters, so the
  // column grows to 18 and get is padded to match. The new command is listed first although it was
  // added last, because the list is sorted.
  EXPECT_NE(group.find("\n  a-rather-long-name Wide\n  get                Get a value\n"),
            std::string::npos)
      << group;
  EXPECT_EQ(group.find("secret"), std::string::npos);
  EXPECT_EQ(quoll::cli::HelpText(*config.commands().back()).find("secret"), std::string::npos);
  std::string root_help = quoll::cli::HelpText(*s.root);
  EXPECT_EQ(root_help.find("dump"), std::string::npos);
  EXPECT_EQ(root_help.find("__complete"), std::string::npos);
}

TEST(CliHelp, CompletionGroup) {
  Sample s;
  auto o = Exec(*s.root, {"completion"});
  // Only the beginning is compared; the flag sections that follow are left to the layout tests
  // above.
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
  EXPECT_TRUE(s.calls.empty());
  // With -o default, bash falls back to its own file name completion when the function offers
  // nothing. The function name is built from the program's name.
  EXPECT_NE(bash.out.find("complete -o default -F __quoll_complete quoll\n"), std::string::npos);
}

// --- completion -----------------------------------------------------------------------------

TEST(CliComplete, Candidates) {
  struct Case {
    // The last word is the one being completed, and "" means that the cursor stands after a space
    // with nothing typed yet.
    Args words;
    std::string want;
  };
  // Each candidate is a name, a tab and a description, and the last line is a colon with a number:
  // 4 where names of commands or flags are completed, 0 where a value or argument is expected, 1
  // after an unknown command. A leaf's own flags come before inherited ones, and under logs the
  // shadowed --timeout appears once, with the local description.
  const Case cases[] = {
      {{""},
       Lines({"completion\tGenerate the autocompletion script for the specified shell",
              "config\tConfig commands", "help\tHelp about any command", "task\tTask commands",
              ":4"})},
      {{"ta"}, Lines({"task\tTask commands", ":4"})},
      {{"task", "l"}, Lines({"list\tList tasks", "logs\tGet task logs", ":4"})},
      {{"--retry", "5", "task", "l"}, Lines({"list\tList tasks", "logs\tGet task logs", ":4"})},
      {{"--retry=5", "task", "b"}, Lines({"batch\tBatch task operations", ":4"})},
      {{"task", "logs", "--ti"}, Lines({"--timeout\tmax follow time, 0 means no limit", ":4"})},
      {{"task", "batch", "stop", "--t"},
       Lines({"--task-ids\tcomma-separated task ids (required)",
              "--timeout\trequest timeout, e.g. 30s", ":4"})},
      {{"task", "batch", "stop", "-"},
       Lines({"--help\thelp for stop", "-h\thelp for stop",
              "--task-ids\tcomma-separated task ids (required)", "--base-url\tAPI base url",
              "--debug\tenable debug logs", "--profile\tprofile name",
              "--retry\trequest retry count", "--timeout\trequest timeout, e.g. 30s",
              "--yes\tskip confirmation prompts", ":4"})},
      {{"help", "ta"}, Lines({"task\tTask commands", ":4"})},
      {{"help", "task", "b"}, Lines({"batch\tBatch task operations", ":4"})},
      {{"task", "logs", "--task-id", ""}, ":0\n"},  // a value: left to the shell
      {{"task", "logs", "--interval="}, ":0\n"},
      {{"task", "logs", "x", ""}, ":0\n"},
      {{"task", "logs", "--", "-"}, ":0\n"},
      {{"nosuch", ""}, ":1\n"},
      {{"task", "sec"}, ":4\n"},  // hidden
  };
  for (const auto& c : cases) {
    Sample s;
    // Completion has to work even when the pre-run would fail, as it runs on a key press in the
    // user's shell.
    s.pre_run_error = Error("must not be reached");
    Args args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto o = Exec(*s.root, args);
    ASSERT_TRUE(o.st) << ::testing::PrintToString(c.words) << ": " << o.error();
    EXPECT_EQ(o.out, c.want) << ::testing::PrintToString(c.words);
    EXPECT_TRUE(s.calls.empty());
    // The back-end exists only while it runs.
    for (const auto& ch : s.root->commands()) EXPECT_NE(ch->Name(), "__complete");
  }
}

// The path of the running binary, or an empty string if the link cannot be read. readlink adds no
// terminating NUL, so the string is built from the returned length.
std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Writes the script to a temporary file, runs it with the given shell command and returns all that
// it printed. The exit status is not looked at, so a broken script shows up as a difference in the
// text.
std::string RunShell(const std::string& shell, const std::string& script) {
  // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/cli_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  std::string body = script;
  if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return "write";
  close(fd);
  // EXE is set for this one shell, and the scripts use it to call the test binary. Standard error
  // is merged into the output, so a message from the shell or the program ends up in the
  // comparison.
  std::string cmd = "EXE='" + SelfPath() + "' " + shell + " " + path + " 2>&1";
  std::string out;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

// Loads the generated script into a real bash, with the test binary standing in for
// the program, and drives the completion function as bash would.
TEST(CliComplete, BashScriptCompletesForReal) {
  // The function quoll stands in for an installed program by running this binary in program mode.
  // The script takes the function's name from what complete -p reports, sets the COMP_ variables
  // by hand and calls the function. Bash cuts words at = and :, so --profile=a:b is passed as five
  // words, and the completion function has to put them together again before asking for
  // candidates.
  const std::string script = R"SH(
quoll() { CLI_TEST_AS_PROGRAM=1 "$EXE" "$@"; }
source <(quoll completion bash)
spec=$(complete -p quoll)
echo "spec: ${spec% *}"
fn=${spec#*-F }; fn=${fn%% *}
# comp LINE WORD...: the line up to the cursor and the words bash would cut from it.
comp() {
    COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$fn"
    echo "[$COMP_LINE] ${COMPREPLY[*]}"
}
comp "quoll " quoll ""
comp "quoll ta" quoll ta
comp "quoll task " quoll task ""
comp "quoll task logs --t" quoll task logs --t
comp "quoll --retry 5 task l" quoll --retry 5 task l
comp "quoll --timeout=5s task b" quoll --timeout = 5s task b
comp "quoll --profile=a:b task b" quoll --profile = a : b task b
comp "quoll help task " quoll help task ""
comp "quoll task logs --task-id " quoll task logs --task-id ""
comp "quoll nosuch " quoll nosuch ""
comp "quoll  task   batch stop --task" quoll task batch stop --task
)SH";
  // The options keep the user's own start-up files from changing the result. Descriptions are
  // dropped for bash, and the list is empty where a value is expected or the command is unknown.
  // The last line keeps its repeated spaces, which shows that they do not disturb finding the
  // words.
  EXPECT_EQ(RunShell("bash --norc --noprofile", script),
            Lines({
                "spec: complete -o default -F __quoll_complete",
                "[quoll ] completion config help task",
                "[quoll ta] task",
                "[quoll task ] batch list logs",
                "[quoll task logs --t] --tags --task-id --timeout",
                "[quoll --retry 5 task l] list logs",
                "[quoll --timeout=5s task b] batch",
                "[quoll --profile=a:b task b] batch",
                "[quoll help task ] batch list logs",
                "[quoll task logs --task-id ] ",
                "[quoll nosuch ] ",
                "[quoll  task   batch stop --task] --task-ids",
            }));
}

}  // namespace

namespace {

// The same for fish, whose `complete -C` asks the registered completions directly.
TEST(CliComplete, FishScriptCompletesForReal) {
  // Fish is optional, so the test is skipped without it; the bash test has no such check and needs
  // bash to be installed.
  if (std::system("command -v fish >/dev/null 2>&1") != 0) GTEST_SKIP() << "fish is not installed";
  // Here the shell does the word splitting itself, so no variables are set by hand. The == lines
  // separate the answers to the four queries.
  const std::string script = R"SH(
function quoll; env CLI_TEST_AS_PROGRAM=1 $EXE $argv; end
quoll completion fish | source
complete -C 'quoll task l'
echo ==
complete -C 'quoll --retry 5 task logs --ti'
echo ==
complete -C 'quoll help ta'
echo ==
complete -C 'quoll task '
)SH";
  // Unlike bash, fish prints the descriptions after a tab, so they are part of the expected text.
  // The trailing number line of the back-end must not appear.
  EXPECT_EQ(
      RunShell("fish --no-config", script),
      Lines({"list\tList tasks", "logs\tGet task logs",
             "==", "--timeout\tmax follow time, 0 means no limit", "==", "task\tTask commands",
             "==", "batch\tBatch task operations", "list\tList tasks", "logs\tGet task logs"}));
}

}  // namespace

namespace quoll::cli {
namespace {

// A group's subcommands are built on first use only, once, and everything that
// lists or finds them sees them.
TEST(CliLazy, SubcommandsAreBuiltWhenReached) {
  // Counts calls of the builder. It and ran are captured by reference and declared before the
  // trees, so they outlive the callbacks that write to them.
  int builds = 0;
  bool ran = false;
  // Returns a fresh tree on each call, because a group that has been built stays built and would
  // hide a missing or repeated build in the next check.
  auto make = [&] {
    auto root = std::make_unique<Command>();
    root->use = "app";
    root->version = "1";
    root->version_text = "v1\n";
    auto group = std::make_unique<Command>();
    group->use = "grp";
    group->short_help = "A group";
    // The builder adds to its parameter g and not to group, which has been moved into the root by
    // the time this runs.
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
  // Printing the version does not need the group's contents, so nothing may be built.
  EXPECT_EQ(Exec(*root, {"--version"}).out, "v1\n");
  EXPECT_EQ(builds, 0);

  root = make();
  // Finding the leaf and running it both use the group's commands, yet the builder may run only
  // once.
  EXPECT_TRUE(Exec(*root, {"grp", "leaf"}).st.has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(builds, 1);

  root = make();
  builds = 0;
  auto help = Exec(*root, {"grp", "--help"});
  // The leaf can be listed only if help triggers the build as well.
  EXPECT_NE(help.out.find("  leaf        A leaf\n"), std::string::npos) << help.out;
  EXPECT_EQ(builds, 1);

  root = make();
  builds = 0;
  // The unknown command is reported ahead of the unknown flag --bogus. Suggesting "leaf" requires
  // the group to be built, and the failed lookup and the suggestion together must cause a single
  // build.
  auto wrong = Exec(*root, {"grp", "lef", "--bogus"});
  EXPECT_EQ(wrong.error(),
            "unknown command \"lef\" for \"app grp\"\n\nDid you mean this?\n\tleaf\n");
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace quoll::cli
