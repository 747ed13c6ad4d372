// What the commands that poll a task share: stopping on SIGINT/SIGTERM between
// rounds, deadlines on the runtime's clock, and reading a task's status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace quoll::commands::task_cmd {

// While it lives, SIGINT and SIGTERM end a polling loop between requests instead
// of killing the process, so the end-of-run actions (closing the log file) still
// run and no envelope is cut short. The handler only records the signal and wakes
// the wait through a self-pipe; a request in progress is left to finish.
// SA_RESTART keeps the output's write(2) calls from failing half-way with EINTR;
// SA_RESETHAND lets a second signal kill at once, the way out of a hung request.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int Caught() const;
  // Waits d on the clock, or less when a stop signal arrives; returns the signal
  // (0: none).
  int SleepFor(util::Clock& clock, std::chrono::nanoseconds d);

 private:
  int fds_[2] = {-1, -1};
};

// Conventional shell status for a process ended by a signal.
[[nodiscard]] Status Interrupted(int sig);

// now + d on the clock; nullopt for d <= 0 (no limit) or a sum beyond its range.
std::optional<util::Clock::Steady> DeadlineAfter(util::Clock& clock, std::chrono::nanoseconds d);

// The task's status from its info: the member taskStatus, a number or a numeric
// string; nullopt when missing or unreadable.
std::optional<int> TaskStatusOf(const std::optional<json::Value>& info);
// "created", "pending", ... for 1 to 7; the number itself otherwise.
std::string StatusName(int status);
// Finished, failed or stopped.
inline bool IsEnded(int status) { return status == 5 || status == 6 || status == 7; }

}  // namespace quoll::commands::task_cmd
