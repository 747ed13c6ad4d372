#include "commands/batch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "commands/mcp/wire.hpp"
#include "json/codec.hpp"
#include "output/output.hpp"
#include "util/cancel.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"

namespace quoll::commands {
namespace {

// 4 MiB, or 4194304 bytes. A longer line is answered with an error, and the lines after it are
// still read.
constexpr size_t kMaxLine = size_t{4} << 20;

// The exit status batch ends with: the highest of the failures (1-5), else 10
// when a dry run passed, else 0.
int Worse(int a, int b) {
  // Ranks rather than compares, since 10 is the mildest non-zero status: 0, 10, 1, 5 rank 0, 1, 3,
  // 7. Lines ending in 10, 3 and 1 thus give 3, where a plain maximum would give 10.
  auto rank = [](int s) { return s == 0 ? 0 : s == 10 ? 1 : 2 + s; };
  return rank(b) > rank(a) ? b : a;
}

// The words of one line, or why the line is not a command.
std::variant<cli::Args, std::string> LineWords(std::string_view line) {
  if (!mcp::ValidUTF8(line)) return std::string("the line is not valid UTF-8");
  auto v = json::Decode(line);
  if (!v) return "the line is not JSON: " + v.error().text();
  if (!v->is_array()) return std::string("the line must be a JSON array of words");
  const bool lone = mcp::HoldsLoneSurrogate(line);
  cli::Args words;
  for (const json::Value& w : v->as_array()) {
    if (!w.is_string()) return std::string("every word must be a string");
    // The decoder reads a lone surrogate as U+FFFD: the word is not what was sent.
    if (lone && w.as_string().find("\xEF\xBF\xBD") != std::string::npos) {
      return std::string(
          "a word holds a lone surrogate escape (half of a UTF-16 pair), which is "
          "not text");
    }
    words.push_back(w.as_string());
  }
  if (words.empty()) return std::string("the line names no command");
  return words;
}

// A line's answer from the values its command reported: its envelope, else the
// text it wrote (help, a raw log, --jq lines) and its plain failure.
json::Value Answer(runner::CallResult r) {
  json::Object line{{"exit", r.exit_status}};
  if (r.envelope) {
    line.set("envelope", output::EnvelopeValue(*r.envelope));
  } else {
    if (!r.text.empty()) line.set("output", std::move(r.text));
    if (r.plain) {
      line.set("error", std::move(r.plain->message));
      // The code mcp files the same failure under.
      line.set("code", std::string(output::WireName(r.plain->code)));
    }
  }
  // What the command line says on standard error beside the outcome.
  if (!r.notices.empty()) {
    json::Array notices;
    for (std::string& n : r.notices) notices.emplace_back(std::move(n));
    line.set("notices", std::move(notices));
  }
  return line;
}

// Watches the answers' descriptor on a thread of its own. Once its reader has
// gone, a line running is ended as a stop signal ends it (its request in flight
// abandoned, its poll ended in its pause), so nothing more reaches the platform.
// A line reads the process's stop (batch has no other to give it), which a guard
// the line sets up forgets when it starts: the request is made again until the
// line has ended.
class OutputWatch {
 public:
  explicit OutputWatch(int fd) : fd_(fd) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Loop(); });
  }
  ~OutputWatch() {
    done_.store(true);
    if (wake_[1] >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
    }
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  // Around each line's run.
  void Running(bool on) { running_.store(on); }
  bool Closed() const { return closed_.load(); }

 private:
  void Loop() {
    while (!done_.load()) {
      if (!closed_.load()) {
        pollfd fds[2] = {{fd_, 0, 0}, {wake_[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, wake_[0] >= 0 ? -1 : 100);
        if (r > 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0) closed_.store(true);
        continue;
      }
      util::Cancel& stop = util::ProcessStop();
      if (running_.load() && stop.Reason() == 0) stop.Request(SIGPIPE);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> done_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<cli::Command> NewBatchCommand(TreeFactory tree) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "batch";
  cmd->short_help = "Run commands read from standard input, one JSON array of words a line";
  cmd->long_help =
      "Reads one command per line from standard input, each a JSON array of words without "
      "the program name, runs them in this process one after the other (sharing its "
      "connections), and prints one compact JSON line per command, in input order:\n"
      "  {\"exit\":N,\"envelope\":{...}}      the command's envelope and exit status\n"
      "  {\"exit\":N,\"output\":\"...\",\"error\":\"...\",\"code\":\"...\"}  a command that "
      "printed no envelope\n"
      "Either gains \"notices\":[\"...\"] when the command said something beside its outcome: "
      "the command line's \"notice: ...\" lines (a list cut short, a key stored in a file).\n"
      "A line that is not such an array gets {\"exit\":2,\"error\":\"line N: ...\"}. The global "
      "flags given here (--profile, --base-url, --api-key, --timeout, --retry, --concurrency, "
      "--log-file, --debug, --dry-run) hold for every line; --yes does not: a destructive "
      "command runs only with --yes in its own line, and nothing is ever asked. Ends at the "
      "end of input with the highest failure status of the lines (1-5), else 10 when a dry "
      "run passed, else 0.";
  cmd->example =
      "  printf '%s\\n' '[\"task\",\"info\",\"--task-id\",\"t1\"]' "
      "'[\"task\",\"logs\",\"--task-id\",\"t1\"]' "
      "| quoll batch";
  cmd->exact_args = 0;
  cmd->needs_pre_run = false;
  cmd->run = [tree = std::move(tree)](cli::Command& self, const cli::Args&) -> Status {
    if (runner::InsideCall()) return Fail("batch does not run inside mcp or batch");
    // The answers get standard output to themselves: anything else written there
    // by mistake lands on standard error.
    std::fflush(stdout);
    const int answers = ::dup(STDOUT_FILENO);
    if (answers < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      return Fail("batch: cannot reserve standard output");
    }
    mcp::Writer out(answers);
    runner::Runner calls(runner::PassedGlobalFlags(self), tree);
    mcp::LineReader in(STDIN_FILENO, kMaxLine);
    // As the command line ends on a closed pipe, and as mcp does: once the
    // answers' reader has gone, nothing more is read or run.
    in.WatchOutput(answers);
    OutputWatch watch(answers);
    auto closed = [&] {
      // The line's stop was made for the closed output, not by a signal.
      if (watch.Closed() && util::ProcessStop().Reason() == SIGPIPE) util::ProcessStop().Reset();
      return std::unexpected(Error::Exit(1));
    };
    std::string line;
    int worst = 0;
    for (size_t n = 1;; ++n) {
      mcp::LineReader::Got got = in.Next(line);
      if (got == mcp::LineReader::Got::OutputClosed) return closed();
      if (got == mcp::LineReader::Got::End || got == mcp::LineReader::Got::Stopped) break;
      json::Value answer;
      if (got == mcp::LineReader::Got::TooLong) {
        answer = json::Object{{"exit", 2},
                              {"error", "line " + std::to_string(n) + ": longer than " +
                                            std::to_string(kMaxLine) + " bytes, not read"}};
      } else if (util::IsBlank(line)) {
        continue;
      } else {
        auto words = LineWords(line);
        if (auto* why = std::get_if<std::string>(&words)) {
          answer = json::Object{{"exit", 2}, {"error", "line " + std::to_string(n) + ": " + *why}};
        } else {
          watch.Running(true);
          answer = Answer(calls.Run(std::get<cli::Args>(words), {}));
          watch.Running(false);
        }
      }
      if (watch.Closed()) return closed();
      worst = Worse(worst, static_cast<int>(answer.find("exit")->as_int()));
      if (!out.Send(answer)) return std::unexpected(Error::Exit(1));
      // A stop signal that ended a line's request ends the batch after its answer.
      if (int why = util::ProcessStop().Reason()) return std::unexpected(util::CancelExit(why));
    }
    if (worst != 0) return std::unexpected(Error::Exit(worst));
    return {};
  };
  return cmd;
}

}  // namespace quoll::commands
