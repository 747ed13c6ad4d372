// Waiting for a task to reach a state: its info is polled until the wanted
// status shows, the task ends another way, a limit passes or a poll fails.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "commands/task/poll.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;
using std::chrono::nanoseconds;

constexpr std::string_view kLabel = "quoll task wait";

// The error a wait ends with.
struct WaitError {
  output::ErrorCode code;
  std::string message;
  std::string hint = {};
  bool retryable = false;
};

// A failure envelope built from the last poll: its data and meta, our error.
[[nodiscard]] Status EndWith(sh::Runtime& rt, output::Envelope env, WaitError e) {
  env.Success = false;
  output::ErrorInfo info;
  info.Code = std::string(output::WireName(e.code));
  info.Message = std::move(e.message);
  info.Hint = std::move(e.hint);
  info.Retryable = e.retryable;
  env.Error = std::move(info);
  return sh::Present(rt, env);
}

}  // namespace

Result<WaitTarget> ParseWaitTarget(std::string_view text) {
  const std::string t = util::ToLowerUnicode(util::TrimSpace(text));
  WaitTarget target;
  if (t == "done") {
    target.wanted = {5, 6, 7};
    target.name = "done";
    return target;
  }
  if (t == "running") {
    // A task seen finished has run; a fast one may never be caught running.
    target.wanted = {3, 5};
    target.name = "running";
    return target;
  }
  target.wanted.clear();
  for (const std::string& item : util::Split(t, ',')) {
    const std::string_view s = util::TrimSpace(item);
    if (s.size() != 1 || s[0] < '1' || s[0] > '7') {
      return Fail("invalid --for value " + util::Quote(text) +
                  ": want done, running or status numbers 1-7 separated by commas");
    }
    const int n = s[0] - '0';
    if (std::find(target.wanted.begin(), target.wanted.end(), n) == target.wanted.end()) {
      target.wanted.push_back(n);
    }
  }
  target.name = "status " + std::string(util::TrimSpace(text));
  return target;
}

WaitOutcome JudgeStatus(const WaitTarget& target, int status) {
  if (std::find(target.wanted.begin(), target.wanted.end(), status) != target.wanted.end()) {
    // For "done" a failed or stopped task has ended, but not well.
    if (target.name == "done" && status != 5) {
      return status == 6 ? WaitOutcome::Failed : WaitOutcome::Stopped;
    }
    return WaitOutcome::Reached;
  }
  if (status == 6) return WaitOutcome::Failed;
  if (status == 7) return WaitOutcome::Stopped;
  return WaitOutcome::Pending;
}

Status EndTaskOutcome(sh::Runtime& rt, output::Envelope env, std::string_view taskID,
                      WaitOutcome outcome) {
  const std::string id(taskID);
  const std::string hint = "see why with: quoll task logs --task-id " + id;
  if (outcome == WaitOutcome::Failed) {
    return EndWith(
        rt, std::move(env),
        {.code = output::ErrorCode::TaskFailed, .message = "task " + id + " failed", .hint = hint});
  }
  return EndWith(rt, std::move(env),
                 {.code = output::ErrorCode::TaskStopped,
                  .message = "task " + id + " was stopped",
                  .hint = hint});
}

Status EndWaitTimeout(sh::Runtime& rt, output::Envelope env, std::string_view taskID,
                      std::string_view what, nanoseconds limit) {
  const std::string id(taskID);
  return EndWith(
      rt, std::move(env),
      {.code = output::ErrorCode::WaitTimeout,
       .message = "task " + id + " did not reach " + std::string(what) + " within " +
                  cli::FormatDuration(limit),
       .hint =
           "wait longer with a larger --timeout, or check it with: quoll task info --task-id " + id,
       .retryable = true});
}

Status EndUnexpected(sh::Runtime& rt, output::Envelope env) {
  return EndWith(rt, std::move(env),
                 {.code = output::ErrorCode::UnexpectedResponse,
                  .message = "task info holds no readable taskStatus"});
}

Status RunWait(sh::Runtime& rt, const WaitFlags& f, std::FILE* progress) {
  util::Clock& clock = *rt.clock;
  const nanoseconds interval =
      f.interval > nanoseconds::zero() ? f.interval : std::chrono::seconds(5);
  const std::string path = "/task/info/" + sh::EscapePathSegment(f.taskID);
  const auto start = clock.Now();
  const auto deadline = DeadlineAfter(clock, f.timeout);
  std::optional<int> last;

  StopSignals signals;
  for (;;) {
    if (int sig = signals.Caught()) return Interrupted(sig);
    sh::Fetched got =
        QUOLL_TRY(sh::Fetch(rt, {.label = std::string(kLabel), .method = "GET", .path = path}));
    output::Envelope& env = got.env;
    if (!env.Success) return sh::Present(rt, env);
    const std::optional<int> status = TaskStatusOf(env.Data);
    if (!status) return EndUnexpected(rt, std::move(env));
    if (progress != nullptr && last && *last != *status) {
      const auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count();
      const std::string line = std::string(util::TrimSpace(f.taskID)) + ": " + StatusName(*last) +
                               " \u2192 " + StatusName(*status) + " (" + std::to_string(secs) +
                               " s)\n";
      if (std::fwrite(line.data(), 1, line.size(), progress) != line.size() ||
          std::fflush(progress) != 0) {
        return std::unexpected(Error::Exit(1));  // nobody is reading any more
      }
    }
    last = status;
    switch (JudgeStatus(f.target, *status)) {
      case WaitOutcome::Reached:
        return sh::Present(rt, env);
      case WaitOutcome::Failed:
      case WaitOutcome::Stopped:
        return EndTaskOutcome(rt, std::move(env), util::TrimSpace(f.taskID),
                              JudgeStatus(f.target, *status));
      case WaitOutcome::Pending:
        break;
    }
    if (int sig = signals.Caught()) return Interrupted(sig);
    nanoseconds pause = interval;
    if (deadline) {
      const auto left = *deadline - clock.Now();
      if (left <= nanoseconds::zero()) {
        return EndWaitTimeout(rt, std::move(env), util::TrimSpace(f.taskID), f.target.name,
                              f.timeout);
      }
      // The last poll lands on the deadline rather than an interval past it.
      pause = std::min<nanoseconds>(pause, left);
    }
    if (int sig = signals.SleepFor(clock, pause)) return Interrupted(sig);
  }
}

std::unique_ptr<cli::Command> newWaitCommand() {
  auto f = std::make_shared<WaitFlags>();
  auto forText = std::make_shared<std::string>();
  auto cmd = sh::NewLeaf(
      {.use = "wait",
       .short_help = "Wait for a task to finish or reach a status",
       .long_help =
           "Wait for a task to finish or reach a status.\n\n"
           "Polls the task's info until the wanted status shows, then prints it and exits 0.\n"
           "A task that fails or is stopped first ends the wait with TASK_FAILED or TASK_STOPPED\n"
           "(exit 1); --timeout ends it with WAIT_TIMEOUT (exit 1); a failed poll ends it with\n"
           "that poll's error and exit status. When standard error is a terminal, each status\n"
           "change is shown there as it is seen.",
       .example =
           "  quoll task run --task-id \"task_xxx\" && quoll task wait --task-id \"task_xxx\"\n"
           "  quoll task wait --task-id \"task_xxx\" --for running --timeout 10m\n"
           "  quoll task wait --task-id \"task_xxx\" --for 5,7 --interval 30s"});
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)");
  cli::Flag& forFlag =
      cmd->StringFlag(forText.get(), "for", "done",
                      "state to wait for: done (finished, failed or stopped), running, or "
                      "comma-separated status numbers 1-7");
  forFlag.complete = [] {
    return cli::CompletionList{{"done", "finished, failed or stopped"},
                               {"running", "running (or already finished)"},
                               {"1", "created"},
                               {"2", "pending"},
                               {"3", "running"},
                               {"4", "deploying"},
                               {"5", "finished"},
                               {"6", "failed"},
                               {"7", "stopped"}};
  };
  forFlag.complete_csv = true;
  cmd->DurationFlag(&f->interval, "interval", std::chrono::seconds(5), "poll interval");
  // Shadows the global request timeout on this command, as on task logs.
  cmd->DurationFlag(&f->timeout, "timeout", nanoseconds::zero(), "max wait time, 0 means no limit");
  cmd->run = [f, forText](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    QUOLL_TRY(sh::RequireID(rt, kLabel, "task-id", f->taskID));
    auto target = ParseWaitTarget(*forText);
    if (!target) {
      return sh::EmitLocalError(rt, {.label = kLabel,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = target.error().text(),
                                     .hint = "use --for done, --for running or --for 3,5",
                                     .input = json::Value(json::Object{{"for", *forText}})});
    }
    f->target = std::move(*target);
    // Status changes are for a person watching; scripts get the envelope alone.
    std::FILE* progress = (!rt.Quiet && sh::IsTerminal(::fileno(rt.io.err))) ? rt.io.err : nullptr;
    return RunWait(rt, *f, progress);
  };
  return cmd;
}

}  // namespace quoll::commands::task_cmd
