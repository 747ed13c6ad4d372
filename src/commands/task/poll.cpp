/*
 * Repeats a caller's round with pauses until it gives a verdict, the deadline passes or a cancel
 * arrives, and turns task statuses into decisions about a wait. A wait's text becomes a set of
 * wanted statuses, a task's info becomes a status number, and the two are judged together. The
 * loop knows nothing of statuses: its rounds carry the verdict. No state is kept between calls.
 */
#include "commands/task/poll.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "client/client.hpp"
#include "util/expected.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {

Status PollLoop(util::Clock& clock, util::Cancel& cancel, const PollPlan& plan, const Round& round,
                const std::function<Status()>& pastDeadline,
                const std::function<void(std::chrono::nanoseconds left)>& pausing) {
  const auto deadline = DeadlineAfter(clock, plan.timeout);
  for (;;) {
    if (int why = cancel.Reason()) return std::unexpected(util::CancelExit(why));
    // A round on the deadline, still made, is the last: its request gets its own time.
    const auto bound = deadline && clock.Now() < *deadline ? deadline : std::nullopt;
    // The verdict is looked at before the cancel check below, so a round that has finished its
    // work keeps its result even if a stop arrived meanwhile.
    if (RoundEnd end = round(bound)) {
      if (!*end && end->error().Is(client::kDeadlinePassed)) return pastDeadline();
      return std::move(*end);
    }
    if (int why = cancel.Reason()) return std::unexpected(util::CancelExit(why));
    const util::Clock::Steady now = clock.Now();
    if (deadline && now > *deadline) return pastDeadline();
    const bool pauseEnds = deadline && plan.deadlineEndsPause && *deadline - now < plan.interval;
    // With 3 s left and an interval of 10 s, deadlineEndsPause cuts the pause to 3 s and the loop
    // ends after it. Without the flag the full 10 s are slept and one more round is made, with no
    // bound.
    const std::chrono::nanoseconds pause = pauseEnds ? *deadline - now : plan.interval;
    if (!pausing) {
      if (int why = cancel.PauseFor(clock, pause)) return std::unexpected(util::CancelExit(why));
    }
    // A pause someone watches is slept a second at a time, told what is left.
    const auto resume = now + pause;
    for (auto left = pause; pausing && left > std::chrono::nanoseconds::zero();
         left = resume - clock.Now()) {
      pausing(left);
      if (int why = cancel.PauseFor(
              clock, std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)))) {
        return std::unexpected(util::CancelExit(why));
      }
    }
    if (pauseEnds) return pastDeadline();
  }
}

std::optional<util::Clock::Steady> DeadlineAfter(util::Clock& clock, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const util::Clock::Steady now = clock.Now();
  // Compared by subtraction, because adding first could overflow the clock's range.
  if (d > util::Clock::Steady::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<util::Clock::Steady::duration>(d);
}

std::optional<int> TaskStatusOf(const std::optional<json::Value>& info) {
  if (!info || !info->is_object()) return std::nullopt;
  const json::Value* v = info->find("taskStatus");
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::Int) {
    const int64_t i = v->as_int();
    // The bound is tested before the cast, so the value is sure to fit an int.
    if (i < -1000000 || i > 1000000) return std::nullopt;
    return static_cast<int>(i);
  }
  if (v->kind() == json::Kind::Double) {
    const double d = v->as_double();
    // 5.0 is read as 5 and 5.5 is refused. NaN fails the first test, since it is unequal to
    // itself, and infinity the second.
    if (d != std::trunc(d) || std::fabs(d) > 1e6) return std::nullopt;
    return static_cast<int>(d);
  }
  if (v->is_string()) {
    const std::string_view s = util::TrimSpace(v->as_string());
    int out = 0;
    // from_chars skips no blanks, hence the trim, and may stop early, hence the end check: "5" is
    // read, "5x" is not.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string StatusName(int status) {
  static constexpr const char* kNames[] = {"created",  "pending", "running", "deploying",
                                           "finished", "failed",  "stopped"};
  // Statuses count from 1 and the array from 0, so 5 gives kNames[4], "finished". The range check
  // keeps the index inside the array.
  if (status >= 1 && status <= 7) return kNames[status - 1];
  return std::to_string(status);
}

Result<WaitTarget> ParseWaitTarget(std::string_view text) {
  const std::string t = util::ToLowerUnicode(util::TrimSpace(text));
  WaitTarget target;
  if (t == "done") {
    // Finished. A failed or stopped task ends the wait too, as a failure: the
    // default wait never exits 0 for a run that went wrong.
    target.wanted = {5};
    target.name = "done";
    return target;
  }
  if (t == "running") {
    // A task seen finished has run; a fast one may never be caught running.
    target.wanted = {3, 5};
    target.name = "running";
    return target;
  }
  // A new target already wants status 5, which would otherwise be added to every list the user
  // gives.
  target.wanted.clear();
  for (const std::string& item : util::Split(t, ',')) {
    const std::string_view s = util::TrimSpace(item);
    // Exactly one digit per item: "10" is refused for its length and "3,,5" for its empty item.
    if (s.size() != 1 || s[0] < '1' || s[0] > '7') {
      return Fail("invalid --for value " + util::Quote(text) +
                  ": want done, running or status numbers 1-7 separated by commas");
    }
    const int n = s[0] - '0';
    // Repeats are dropped and the order kept: "5,3,5" gives 5 and 3.
    if (std::find(target.wanted.begin(), target.wanted.end(), n) == target.wanted.end()) {
      target.wanted.push_back(n);
    }
  }
  target.name = "status " + std::string(util::TrimSpace(text));
  return target;
}

WaitOutcome JudgeStatus(const WaitTarget& target, int status) {
  // Tested before the switch, so a wait for 6 that sees 6 is Reached and not Failed. A wait for 3
  // alone that sees 5 falls through to Unreachable.
  if (std::find(target.wanted.begin(), target.wanted.end(), status) != target.wanted.end()) {
    return WaitOutcome::Reached;
  }
  switch (status) {
    case 5:
      return WaitOutcome::Unreachable;
    case 6:
      return WaitOutcome::Failed;
    case 7:
      return WaitOutcome::Stopped;
    default:
      return WaitOutcome::Pending;
  }
}

}  // namespace quoll::commands::task_cmd
