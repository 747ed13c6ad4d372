// Telling work in progress to stop early: a request in flight, a back-off wait, a
// pause between polls. The process has one Cancel that SIGINT and SIGTERM request
// while a StopSignals guard lives; a long-lived process that runs calls side by side
// gives each call its own Cancel and requests it to end that call alone.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace quoll::util {

class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // Marks the work as cancelled for `reason` (> 0; the signal number for a stop
  // signal). The first reason stays. Safe from any thread and from a signal handler.
  void Request(int reason) noexcept;
  // 0 while not requested, else the reason.
  int Reason() const noexcept { return reason_.load(std::memory_order_acquire); }
  // Readable once requested; -1 when no pipe could be made (waits then look at
  // Reason() every 100 ms).
  int WakeFd() const noexcept { return fds_[0]; }
  // Waits d on the clock, cut short once requested; returns Reason().
  int SleepFor(Clock& clock, std::chrono::nanoseconds d) const;
  // Asks a poll to end at its next pause, for `reason`: a round in flight, or not
  // begun yet, is still made; a pause under way ends at once.
  void RequestAtPause(int reason) noexcept;
  // A poll's pause: as SleepFor, and also ended (and the work then cancelled) by
  // RequestAtPause.
  int PauseFor(Clock& clock, std::chrono::nanoseconds d);
  // Forgets a request. Only while nothing else can request it.
  void Reset() noexcept;

 private:
  std::atomic<int> reason_{0};
  std::atomic<int> atPause_{0};
  std::atomic<bool> pausing_{false};
  int fds_[2] = {-1, -1};
};
static_assert(std::atomic<int>::is_always_lock_free, "Cancel::Request runs in signal handlers");

// The process's own: requested by SIGINT and SIGTERM while a StopSignals lives.
Cancel& ProcessStop();

// While one lives, SIGINT and SIGTERM request ProcessStop() instead of killing the
// process, so a polling command ends its request or pause within moments, prints
// what it owes and runs the end-of-run actions (closing the log file). Guards nest
// and may overlap across threads: the handlers go in with the first and the old
// ones come back with the last. The request stays after that: the process was asked
// to stop, and whoever looks next (main, batch between its lines) ends it; the first
// guard of a later run forgets an old one.
// SA_RESTART keeps the output's write(2) calls from failing half-way with EINTR
// (poll(2), where a request waits, is interrupted all the same); SA_RESETHAND lets a
// second signal kill at once.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Whether a guard lives: its owner then ends the work a signal cuts short itself.
  static bool Active();
};

// Not a signal: the reason a server ending at the end of its input gives its polls.
inline constexpr int kInputEnded = 1000;

// "SIGINT", "SIGTERM", "SIGHUP", "the end of the server's input" for kInputEnded,
// else "signal N".
[[nodiscard]] std::string SignalName(int sig);

// The kind (Error::Is) of work given up because its Cancel was requested.
inline constexpr std::string_view kCancelled = "cancelled";

// Work that stopped because its Cancel was requested: the text "cancelled".
[[nodiscard]] Error CancelError();
// The error a command ends with when cancelled: exit status 128 + reason, the
// shell's status for a process ended by that signal (kInputEnded: as SIGTERM, the
// host's next step); nothing is printed for it.
[[nodiscard]] Error CancelExit(int reason);

}  // namespace quoll::util
