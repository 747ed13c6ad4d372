// Shell completion: the candidates, and the generated scripts driven in real shells.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli_sample.hpp"

namespace {

// /proc/self/cmdline ends each argument with a NUL byte, so splitting at NUL restores argv, empty
// arguments included: the empty last word of a completion request must survive. It is read from
// there because main has not yet received its arguments.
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
  // The initialiser runs before main, so with the variable set the process acts as the program and
  // exits below, without running a test.
  if (std::getenv("CLI_TEST_AS_PROGRAM") == nullptr) return false;
  auto words = SelfCommandLine();
  // Drops the program name; when nothing could be read the offset is 0, as begin() + 1 would lie
  // past the end.
  Args args(words.begin() + (words.empty() ? 0 : 1), words.end());
  Sample s;
  auto st = quoll::cli::Execute(*s.root, args);
  // std::_Exit need not flush stdio buffers, so output still held for a pipe could be lost without
  // this.
  std::fflush(stdout);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}();

// Each case asks the __complete back-end about the typed words, the last being the one under
// completion. The answer has a line per candidate, name and description parted by a tab, then a
// colon and a number: "ta" gives the task line, then ":4".
TEST(CliComplete, Candidates) {
  struct Case {
    Args words;
    std::string want;
  };
  // The rows cover flag parsing as well as names: the 5 of "--retry 5" must not count as a
  // command, the --timeout of logs hides the general one that batch stop shows, and after "--" a
  // dash no longer starts a flag.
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
    // Meant to surface in o.st should completion get as far as a pre-run step; the empty s.calls
    // below shows that no command ran.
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

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Runs the script from a temporary file with EXE naming this binary. Standard output and error
// come back as one string, and setup failures as a short text, so the caller's comparison shows
// them.
std::string RunShell(const std::string& shell, const std::string& script) {
  char path[] = "/tmp/cli_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  std::string body = script;
  if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return "write";
  close(fd);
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
  // The quoll function routes calls of the program, those made by the completion code included,
  // back to this binary. comp sets what bash would: for "quoll ta" COMP_POINT is 8 and COMP_CWORD
  // 1. Bash also cuts words at = and :, so --timeout=5s arrives as three words while COMP_LINE
  // stays whole.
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
  // Candidates are joined by spaces, so a flag's value and an unknown command leave nothing after
  // the bracket; "-o default" then lets bash offer file names.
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
  if (std::system("command -v fish >/dev/null 2>&1") != 0) GTEST_SKIP() << "fish is not installed";
  // The == lines part the answers. Fish prints each candidate with its description, so the text
  // matches the Candidates rows minus their closing number line.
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
  EXPECT_EQ(
      RunShell("fish --no-config", script),
      Lines({"list\tList tasks", "logs\tGet task logs",
             "==", "--timeout\tmax follow time, 0 means no limit", "==", "task\tTask commands",
             "==", "batch\tBatch task operations", "list\tList tasks", "logs\tGet task logs"}));
}

}  // namespace
