// A task's console log, read once or followed by polling.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "commands/shared/context.hpp"
#include "commands/task/internal.hpp"
#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::string_view kLabel = "quoll task logs";
constexpr std::string_view kPath = "/task/console/log";

volatile std::sig_atomic_t gStopSignal = 0;
volatile std::sig_atomic_t gWakeFd = -1;

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  if (gStopSignal == 0) gStopSignal = sig;
  if (gWakeFd >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(gWakeFd, &byte, 1);
  }
  errno = saved;
}

// now + d without overflowing; nullopt when the sum lies beyond the clock's range.
std::optional<Clock::time_point> After(nanoseconds d) {
  const Clock::time_point now = Clock::now();
  if (d > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// While following, SIGINT and SIGTERM end the loop between fetches instead of
// killing the process, so the end-of-run actions (closing the log file) still run
// and no envelope is cut short. The handler only records the signal and wakes the
// sleep through a self-pipe; a fetch in progress is left to finish. SA_RESTART
// keeps the output's write(2) calls from failing half-way with EINTR; the sleep's
// poll(2) is never restarted and the self-pipe closes the race between the flag
// test and the wait. SA_RESETHAND lets a second signal kill at once, the way out
// of a fetch that hangs.
class StopSignals {
 public:
  StopSignals() {
    gStopSignal = 0;
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0) {
      gWakeFd = fds_[1];
    } else {
      fds_[0] = fds_[1] = -1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    gWakeFd = -1;
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
    gStopSignal = 0;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int Caught() const { return gStopSignal; }

  // Sleeps for d, or less when a stop signal arrives; returns the signal (0: none).
  int SleepFor(nanoseconds d) {
    const std::optional<Clock::time_point> end = After(d);
    while (Caught() == 0) {
      nanoseconds left = nanoseconds::max();
      if (end) {
        left = *end - Clock::now();
        if (left <= nanoseconds::zero()) break;
      }
      // Without the pipe, wake regularly to look at the flag.
      const nanoseconds cap = fds_[0] >= 0 ? std::chrono::hours(1) : std::chrono::milliseconds(100);
      if (left > cap) left = cap;
      // Round up so the sleep never ends early and spins on a zero timeout.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      struct pollfd p {
        fds_[0], POLLIN, 0
      };
      ::poll(&p, fds_[0] >= 0 ? 1 : 0, static_cast<int>(ms));
    }
    return Caught();
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// Conventional shell status for a process ended by a signal.
Status Interrupted(int sig) { return std::unexpected(Error::Exit(128 + sig)); }

struct LogsFlags {
  std::string taskID;
  bool follow = false;
  nanoseconds interval = std::chrono::seconds(2);
  nanoseconds timeout{0};
  bool raw = false;
  bool noRequestLog = false;
};

Status FetchOnce(const LogsFlags& f, const sh::Body& body) {
  if (f.raw) {
    return sh::CallAPIRawOutput(kLabel, "POST", kPath, body, nullptr, {}, stdout, f.noRequestLog);
  }
  return sh::CallAPIWithNoRequestLog(kLabel, "POST", kPath, body, nullptr, f.noRequestLog);
}

Status Follow(const LogsFlags& f, const sh::Body& body) {
  const nanoseconds interval =
      f.interval > nanoseconds::zero() ? f.interval : std::chrono::seconds(2);
  // Fixed once, before the first fetch; a limit beyond the clock's range is none.
  std::optional<Clock::time_point> deadline;
  if (f.timeout > nanoseconds::zero()) deadline = After(f.timeout);

  StopSignals signals;
  for (;;) {
    if (int sig = signals.Caught()) return Interrupted(sig);
    Status st = FetchOnce(f, body);
    if (!st) return st;
    if (int sig = signals.Caught()) return Interrupted(sig);
    // Tested only after a fetch: the fetch after a pause that crosses the deadline
    // is still made and printed.
    if (deadline && Clock::now() > *deadline) return {};
    if (int sig = signals.SleepFor(interval)) return Interrupted(sig);
  }
}

}  // namespace

std::unique_ptr<cli::Command> newLogsCommand() {
  auto f = std::make_shared<LogsFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "logs";
  cmd->short_help = "Get task logs";
  cmd->example =
      "  quoll task logs --task-id \"task_xxx\"\n"
      "  quoll task logs --task-id \"task_xxx\" --follow --interval 2s --timeout 1m\n"
      "  quoll task logs --task-id \"task_xxx\" --raw --no-request-log";
  cmd->StringFlag(&f->taskID, "task-id", "", "task id (required)");
  cmd->BoolFlag(&f->follow, "follow", false, "follow log updates");
  cmd->DurationFlag(&f->interval, "interval", std::chrono::seconds(2),
                    "poll interval when --follow");
  // Shadows the global request timeout on this command.
  cmd->DurationFlag(&f->timeout, "timeout", nanoseconds::zero(),
                    "max follow time, 0 means no limit");
  cmd->BoolFlag(&f->raw, "raw", false, "output raw log content, no JSON envelope; the log is printed exactly as "
                "the server gives it, control characters included");
  cmd->BoolFlag(&f->noRequestLog, "no-request-log", false, "suppress request metadata on stderr");
  cmd->run = [f](cli::Command&, const cli::Args&) -> Status {
    if (util::IsBlank(f->taskID)) {
      return sh::EmitLocalErrorEx(kLabel, "INVALID_ARGUMENT", "task-id is required",
                                  "use --task-id <id>", false,
                                  json::Value(json::Object{{"task-id", f->taskID}}));
    }
    // The id goes out as typed, surrounding blanks included.
    const sh::Body body = json::Value(json::Object{{"task_id", f->taskID}});
    if (!f->follow) return FetchOnce(*f, body);
    return Follow(*f, body);
  };
  return cmd;
}

}  // namespace quoll::commands::task_cmd
