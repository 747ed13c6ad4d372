#include "commands/task/poll.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>

#include "util/strings.hpp"

namespace quoll::commands::task_cmd {
namespace {

volatile std::sig_atomic_t gStopSignal = 0;
volatile std::sig_atomic_t gWakeFd = -1;
struct sigaction gOldInt {};
struct sigaction gOldTerm {};

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  if (gStopSignal == 0) gStopSignal = sig;
  if (gWakeFd >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(gWakeFd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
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
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  gWakeFd = -1;
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
  gStopSignal = 0;
}

int StopSignals::Caught() const { return gStopSignal; }

int StopSignals::SleepFor(util::Clock& clock, std::chrono::nanoseconds d) {
  if (fds_[0] >= 0) {
    // The pipe closes the race between the flag test and the wait.
    if (Caught() == 0) clock.Sleep(d, fds_[0]);
    return Caught();
  }
  // Without the pipe, wake regularly to look at the flag.
  const auto end = DeadlineAfter(clock, d);
  while (Caught() == 0) {
    std::chrono::nanoseconds step = std::chrono::milliseconds(100);
    if (end) {
      const auto left = *end - clock.Now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      if (left < step) step = left;
    }
    clock.Sleep(step);
  }
  return Caught();
}

Status Interrupted(int sig) { return std::unexpected(Error::Exit(128 + sig)); }

std::optional<util::Clock::Steady> DeadlineAfter(util::Clock& clock, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const util::Clock::Steady now = clock.Now();
  if (d > util::Clock::Steady::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<util::Clock::Steady::duration>(d);
}

std::optional<int> TaskStatusOf(const std::optional<json::Value>& info) {
  if (!info || !info->is_object()) return std::nullopt;
  const json::Value* v = info->find("taskStatus");
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::Int) {
    const int64_t i = v->as_int();
    if (i < -1000000 || i > 1000000) return std::nullopt;
    return static_cast<int>(i);
  }
  if (v->kind() == json::Kind::Double) {
    const double d = v->as_double();
    if (d != std::trunc(d) || std::fabs(d) > 1e6) return std::nullopt;
    return static_cast<int>(d);
  }
  if (v->is_string()) {
    const std::string_view s = util::TrimSpace(v->as_string());
    int out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string StatusName(int status) {
  static constexpr const char* kNames[] = {"created",  "pending", "running", "deploying",
                                           "finished", "failed",  "stopped"};
  if (status >= 1 && status <= 7) return kNames[status - 1];
  return std::to_string(status);
}

}  // namespace quoll::commands::task_cmd
