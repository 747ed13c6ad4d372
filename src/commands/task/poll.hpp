// What the commands that poll a task share: one poll loop (rounds, pauses, one
// deadline rule, cancellation) and reading a task's status.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace quoll::commands::task_cmd {

// How often and how long to poll.
struct PollPlan {
  std::chrono::nanoseconds interval;  // the pause after each round; > 0
  std::chrono::nanoseconds timeout;   // <= 0, or beyond the clock's range: no deadline
  // The deadline ends a pause too: the loop ends with pastDeadline() once a pause
  // reaches it, without another round.
  bool deadlineEndsPause = false;
};

// A round's verdict: nullopt to poll again, or the status the loop ends with.
using RoundEnd = std::optional<Status>;
// A round is told the loop's deadline while it lies ahead (nullopt: none, or reached),
// so a request it makes can be bounded by it.
using Round = std::function<RoundEnd(std::optional<util::Clock::Steady> deadline)>;

// Runs round() at once and again after each pause of plan.interval until a round
// ends the loop. The deadline is fixed before the first round and tested only after
// a round: once the time is past it, the loop ends with pastDeadline(), so the round
// after a pause that crosses the deadline is still made (unless plan.deadlineEndsPause). Once
// `cancel` is requested (a stop signal, or the caller's own cancellation) the loop ends between
// rounds, in a pause, or, through the request's own cancellation, inside a round, with
// util::CancelExit. With pausing, a pause is slept a second at a time and pausing is told,
// before each second, how long the pause has left. A round that ends with an error of kind
// client::kDeadlinePassed (its request ran into the deadline) ends the loop with pastDeadline().
[[nodiscard]] Status PollLoop(
    util::Clock& clock, util::Cancel& cancel, const PollPlan& plan, const Round& round,
    const std::function<Status()>& pastDeadline,
    const std::function<void(std::chrono::nanoseconds left)>& pausing = nullptr);

// now + d on the clock; nullopt for d <= 0 (no limit) or a sum beyond its range.
std::optional<util::Clock::Steady> DeadlineAfter(util::Clock& clock, std::chrono::nanoseconds d);

// The task's status from its info: the member taskStatus, a number or a numeric
// string; nullopt when missing or unreadable.
std::optional<int> TaskStatusOf(const std::optional<json::Value>& info);
// "created", "pending", ... for 1 to 7; the number itself otherwise.
std::string StatusName(int status);
// Finished, failed or stopped: the task moves no more.
inline bool IsEnded(int status) { return status == 5 || status == 6 || status == 7; }

// The statuses a wait is for, and how messages name them.
struct WaitTarget {
  std::vector<int> wanted = {5};
  std::string name = "done";
};
// "done", "running" or comma-separated status numbers 1-7.
[[nodiscard]] Result<WaitTarget> ParseWaitTarget(std::string_view text);

enum class WaitOutcome { Pending, Reached, Failed, Stopped, Unreachable };
// Where a wait stands once the task shows `status`, from the wanted set and the
// status alone: Reached for a wanted status; for an unwanted end, which no later
// poll can mend, Failed (6), Stopped (7) or Unreachable (5); else Pending.
WaitOutcome JudgeStatus(const WaitTarget& target, int status);

}  // namespace quoll::commands::task_cmd
