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
#include "commands/shared/terminal.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "commands/task/poll.hpp"
#include "util/cancel.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;
using std::chrono::nanoseconds;

// Used for the poll, for local errors and for the envelope of a timeout that comes before the
// first answer, so these name the same command.
constexpr std::string_view kLabel = "quoll task wait";

// The error a wait ends with.
struct WaitError {
  output::ErrorCode code;
  std::string message;
  // The empty default lets a caller leave the hint out, as EndUnexpected does.
  std::string hint = {};
  // Set by the timeout alone: waiting again may succeed there, while a failed, stopped or finished
  // task will give the same answer.
  bool retryable = false;
};

// A failure envelope built from the last poll: its data and meta, our error.
[[nodiscard]] Status EndWith(sh::Runtime& rt, output::Envelope env, WaitError e) {
  // A poll that got this far normally succeeded, so its envelope still says so. Flipping the mark
  // and adding the error while leaving Data and Meta alone lets the user see the task's info
  // beside the reason.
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

// Turns a judged status into the final output. Reached prints the info unchanged; the three bad
// endings go through EndWith with their own code and hint. RunWait calls it once the outcome is no
// longer Pending.
Status EndTaskOutcome(sh::Runtime& rt, output::Envelope env, std::string_view taskID,
                      const WaitTarget& target, WaitOutcome outcome) {
  const std::string id(taskID);
  switch (outcome) {
    // Pending shares the plain ending with Reached: given either, the envelope is shown as it is.
    case WaitOutcome::Pending:
    case WaitOutcome::Reached:
      break;
    case WaitOutcome::Failed:
      return EndWith(rt, std::move(env),
                     {.code = output::ErrorCode::TaskFailed,
                      .message = "task " + id + " failed",
                      .hint = "see why with: quoll task logs --task-id " + id});
    case WaitOutcome::Stopped:
      return EndWith(rt, std::move(env),
                     {.code = output::ErrorCode::TaskStopped,
                      .message = "task " + id + " was stopped",
                      .hint = "see why with: quoll task logs --task-id " + id});
    // The task finished, but on a status that was not wanted, for example 5 when 4 alone was asked
    // for. Polling on would run until the timeout or forever, as nothing more will change.
    case WaitOutcome::Unreachable:
      return EndWith(rt, std::move(env),
                     {.code = output::ErrorCode::WaitUnreachable,
                      .message = "task " + id + " finished without reaching " + target.name,
                      .hint = "a finished task moves no more; see it with: quoll task info "
                              "--task-id " +
                              id});
  }
  return sh::Present(rt, env);
}

// The envelope holds the last info seen, or just a command and profile when no poll was answered
// in time. The limit appears in the message as the duration the user set.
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

// Ends the wait instead of polling again: without a status there is nothing to compare with the
// target.
Status EndUnexpected(sh::Runtime& rt, output::Envelope env) {
  return EndWith(rt, std::move(env),
                 {.code = output::ErrorCode::UnexpectedResponse,
                  .message = "task info holds no readable taskStatus"});
}

namespace {

// "t1: pending → running (12 s)" when the status changed since the last poll.
[[nodiscard]] Status ShowChange(sh::Outcomes& out, std::string_view id, int from, int to,
                                nanoseconds since) {
  // The time counts from the start of the wait, not from the previous change, and is cut to whole
  // seconds: 12.9 s shows as 12.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The id may have come from a server through an agent: shown inert.
  const std::string line = util::EscapeForTerminal(id, util::TerminalLayout::Cell) + ": " +
                           StatusName(from) + " \u2192 " + StatusName(to) + " (" +
                           std::to_string(secs) + " s)\n";
  return out.OnStatus(line);
}

}  // namespace

// Runs the poll loop and gives it three callbacks: one round of polling, the ending at the
// timeout, and the progress line for the pauses. A stop signal is handled after the loop. The
// caller must have checked the id and filled f.target.
Status RunWait(sh::Runtime& rt, const WaitFlags& f) {
  util::Clock& clock = *rt.clock;
  // A zero or negative interval falls back to 5 seconds, the flag's own default, so the loop does
  // not hammer the platform without a pause.
  const PollPlan plan{
      .interval = f.interval > nanoseconds::zero() ? f.interval : std::chrono::seconds(5),
      .timeout = f.timeout,
      .deadlineEndsPause = true};
  const std::string path = "/task/info/" + sh::EscapePathSegment(f.taskID);
  const std::string_view id = util::TrimSpace(f.taskID);
  const auto start = clock.Now();
  // The status of the latest readable poll, empty until there is one. It serves the change line
  // and the progress line.
  std::optional<int> last;
  // The latest info with a Pending outcome, kept so that a timeout or an interrupt can still show
  // what was known.
  std::optional<output::Envelope> lastInfo;

  // At a terminal, one line redrawn in place: the status, the time waited, the
  // next poll. It goes before any other output and on every way out.
  const bool watched = !rt.Quiet && sh::ErrIsTerminal(rt);
  // A destructor does the clearing so that a new return added to this function cannot leave a
  // stale line behind.
  struct Erase {
    const sh::Runtime& rt;
    ~Erase() { sh::ClearProgress(rt); }
  } erase{rt};
  const auto draw = [&](nanoseconds left) {
    if (!watched || !last) return;
    // Rounds up to whole seconds: 4.2 s left shows 5, exactly 5 s shows 5, and 0 shows 0. Plain
    // division would show 0 during the last second of a pause.
    const auto secs = (left + std::chrono::seconds(1) - nanoseconds(1)) / std::chrono::seconds(1);
    sh::ShowProgress(rt, std::string(id) + ": " + StatusName(*last) + " \u00b7 " +
                             sh::ElapsedText(clock.Now() - start) + " \u00b7 next poll in " +
                             std::to_string(secs) + " s");
  };

  // Must be in scope before the loop starts and until the reason has been read below.
  util::StopSignals signals;
  Status st = PollLoop(
      clock, rt.Cancellation(), plan,
      [&](std::optional<util::Clock::Steady> deadline) -> RoundEnd {
        // The deadline bounds a poll in flight too: one the server holds ends with it.
        sh::Call call{.label = std::string(kLabel), .method = "GET", .path = path};
        call.options.Deadline = deadline;
        // A poll that fails to produce an answer leaves the round with its error. A cancelled one
        // passes this way too, before last or lastInfo is touched.
        sh::Fetched got = QUOLL_TRY(sh::Fetch(rt, call));
        output::Envelope& env = got.env;
        // One failed answer ends the wait; there is no retry in this round.
        if (!env.Success) return sh::Present(rt, env);
        const std::optional<int> status = TaskStatusOf(env.Data);
        if (!status) return EndUnexpected(rt, std::move(env));
        // Status changes are for a person watching; --quiet asks for the envelope alone.
        if (!rt.Quiet && last && *last != *status) {
          // The progress line has to go first, or the change would be written onto the end of it.
          sh::ClearProgress(rt);
          QUOLL_TRY(ShowChange(rt.Outcome(), id, *last, *status, clock.Now() - start));
        }
        // Updated after the comparison above, which needs the old value, and before the next
        // pause, whose progress line shows the new one.
        last = status;
        const WaitOutcome outcome = JudgeStatus(f.target, *status);
        if (outcome != WaitOutcome::Pending) {
          return EndTaskOutcome(rt, std::move(env), id, f.target, outcome);
        }
        // Stored when the wait goes on. On the other paths the envelope has already been moved
        // into the final output.
        lastInfo = std::move(env);
        // No value means another round; a Status would end the loop.
        return std::nullopt;
      },
      [&] {
        output::Envelope env;
        if (lastInfo) {
          // Moving is fine because a timeout is an ending: no later round needs the stored info.
          env = std::move(*lastInfo);
        } else {  // the first poll was still out: no info to show
          env.Meta.Command = std::string(kLabel);
          env.Meta.Profile = rt.ProfileName;
        }
        return EndWaitTimeout(rt, std::move(env), id, f.target.name, f.timeout);
      },
      watched ? std::function<void(nanoseconds)>(draw) : nullptr);
  // A stop signal ends the wait, in a pause or with a poll in flight, with what
  // was known: the task's last info.
  if (!st && st.error().Is(util::kCancelled)) {
    sh::ClearProgress(rt);
    const int why = rt.Cancellation().Reason();
    const std::string tid(id);
    // An interrupt during a poll still has the info of the round before it. When the first poll
    // was cut short, lastInfo is empty and goes along as such.
    return sh::EndInterrupted(
        rt, std::move(lastInfo), kLabel, why,
        "the wait for task " + tid + " was interrupted by " + util::SignalName(why) +
            " before it reached " + f.target.name,
        "the task goes on; wait again with: quoll task wait --task-id " + tid);
  }
  return st;
}

std::unique_ptr<cli::Command> newWaitCommand() {
  auto f = std::make_shared<WaitFlags>();
  // The text of --for is kept apart from WaitFlags, whose target is the parsed form and exists
  // only once the command runs.
  auto forText = std::make_shared<std::string>();
  auto cmd = sh::NewLeaf(
      {.use = "wait",
       .short_help = "Wait for a task to finish or reach a status",
       .long_help =
           "Wait for a task to finish or reach a status.\n\n"
           "Polls the task's info until the wanted status shows, then prints it and exits 0.\n"
           "A task that ends without showing a wanted status ends the wait at once: with\n"
           "TASK_FAILED or TASK_STOPPED when it failed or was stopped, WAIT_UNREACHABLE when\n"
           "it finished (exit 1); --timeout ends it with WAIT_TIMEOUT (exit 1); a failed poll\n"
           "ends it with that poll's error and exit status. Each of these envelopes carries\n"
           "the task's info. When standard error is a terminal, each status change is shown\n"
           "there as it is seen, under one line redrawn in place: the status, the time\n"
           "waited and the next poll.",
       .example =
           "  quoll task run --task-id \"task_xxx\" && quoll task wait --task-id \"task_xxx\"\n"
           "  quoll task wait --task-id \"task_xxx\" --for running --timeout 10m\n"
           "  quoll task wait --task-id \"task_xxx\" --for 5,7 --interval 30s",
       .reads = true});
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)").required = true;
  cli::Flag& forFlag =
      cmd->StringFlag(forText.get(), "for", "done",
                      "state to wait for: done (finished; a failed or stopped task ends the "
                      "wait with TASK_FAILED or TASK_STOPPED), running, or comma-separated "
                      "status numbers 1-7");
  forFlag.complete = [] {
    return cli::CompletionList{{"done", "finished"}, {"running", "running (or already finished)"},
                               {"1", "created"},     {"2", "pending"},
                               {"3", "running"},     {"4", "deploying"},
                               {"5", "finished"},    {"6", "failed"},
                               {"7", "stopped"}};
  };
  // The flag takes a list such as 5,7, so completion has to work on the part after the last comma.
  forFlag.complete_csv = true;
  cmd->DurationFlag(&f->interval, "interval", std::chrono::seconds(5), "poll interval");
  // Shadows the global request timeout on this command, as on task logs.
  cmd->DurationFlag(&f->timeout, "timeout", nanoseconds::zero(), "max wait time, 0 means no limit");
  cmd->run = [f, forText](cli::Command& self, const cli::Args&) -> Status {
    sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
    // Runs before the target is parsed, so with both flags wrong the id is the one reported.
    QUOLL_TRY(sh::RequireID(rt, kLabel, "task-id", f->taskID));
    auto target = ParseWaitTarget(*forText);
    if (!target) {
      return sh::EmitLocalError(rt, {.label = kLabel,
                                     .code = output::ErrorCode::InvalidArgument,
                                     .message = target.error().text(),
                                     .hint = "use --for done, --for running or --for 3,5",
                                     .input = json::Value(json::Object{{"for", *forText}})});
    }
    // RunWait judges each poll against this field, so it is filled just before the call and after
    // parsing has succeeded.
    f->target = std::move(*target);
    return RunWait(rt, *f);
  };
  return cmd;
}

}  // namespace quoll::commands::task_cmd
