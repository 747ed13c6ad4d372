/*
 * Delivers a stop request to code that waits. A request is a positive reason in an atomic plus a
 * byte in a pipe; the first reason stands until Reset, and SleepFor returns it. StopSignals
 * installs handlers that turn SIGINT and SIGTERM into requests on the process-wide Cancel from
 * ProcessStop.
 */
#include "util/cancel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

namespace quoll::util {
namespace {

using std::chrono::nanoseconds;

// Set before the handlers go in, never unset: the handler reads it without a lock.
std::atomic<Cancel*> gSignalTarget{nullptr};

// Request may call write, which can change the errno the interrupted code is about to read.
extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  if (Cancel* c = gSignalTarget.load(std::memory_order_acquire)) c->Request(sig);
  errno = saved;
}

struct Installed {
  std::mutex mu;
  int guards = 0;
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
};

Installed& Handlers() {
  static Installed in;
  return in;
}

}  // namespace

Cancel::Cancel() {
  // A failed pipe2 is tolerated: -1 makes SleepFor poll instead. The non-blocking read end lets
  // Reset read until the pipe is empty.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Cancel::~Cancel() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

void Cancel::Request(int reason) noexcept {
  if (reason <= 0) return;
  int none = 0;
  if (!reason_.compare_exchange_strong(none, reason, std::memory_order_acq_rel)) return;
  // The reason is stored before the byte, so whoever the pipe wakes finds it.
  if (fds_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(fds_[1], &byte, 1);
  }
}

void Cancel::RequestAtPause(int reason) noexcept {
  if (reason <= 0) return;
  int none = 0;
  atPause_.compare_exchange_strong(none, reason);
  // One of the two sees the other: this, a pause begun; the pause, this request.
  if (pausing_.load()) Request(atPause_.load());
}

int Cancel::PauseFor(Clock& clock, nanoseconds d) {
  // pausing_ is set before atPause_ is read, while RequestAtPause writes atPause_ and then reads
  // pausing_, so a request cannot fall between the two.
  pausing_.store(true);
  if (const int why = atPause_.load()) Request(why);
  const int why = SleepFor(clock, d);
  pausing_.store(false);
  return why;
}

void Cancel::Reset() noexcept {
  reason_.store(0, std::memory_order_release);
  atPause_.store(0);
  if (fds_[0] < 0) return;
  char buf[64];
  while (::read(fds_[0], buf, sizeof buf) > 0) {
  }
}

int Cancel::SleepFor(Clock& clock, nanoseconds d) const {
  if (d <= nanoseconds::zero() || Reason() != 0) return Reason();
  if (fds_[0] >= 0) {
    // The pipe closes the race between the test above and the wait.
    clock.Sleep(d, fds_[0]);
    return Reason();
  }
  // Without the pipe, wake regularly to look at the reason.
  const Clock::Steady start = clock.Now();
  // A 250 ms wait sleeps 100, 100 and then about 50 ms, so a request is noticed after about 100 ms
  // at worst.
  while (Reason() == 0) {
    const nanoseconds left = d - (clock.Now() - start);
    if (left <= nanoseconds::zero()) break;
    clock.Sleep(std::min<nanoseconds>(left, std::chrono::milliseconds(100)));
  }
  return Reason();
}

Cancel& ProcessStop() {
  static Cancel* c = new Cancel();  // lives until exit: a late signal must find it
  return *c;
}

StopSignals::StopSignals() {
  Installed& in = Handlers();
  std::lock_guard lock(in.mu);
  if (in.guards++ > 0) return;
  Cancel& target = ProcessStop();
  // Clears a stop left from earlier use, before the handlers can record a new one.
  target.Reset();
  gSignalTarget.store(&target, std::memory_order_release);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND brings the default action back after the first signal, so a second one of the
  // same kind ends the process.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, &sa, &in.oldInt);
  ::sigaction(SIGTERM, &sa, &in.oldTerm);
}

StopSignals::~StopSignals() {
  Installed& in = Handlers();
  std::lock_guard lock(in.mu);
  if (--in.guards > 0) return;
  ::sigaction(SIGINT, &in.oldInt, nullptr);
  ::sigaction(SIGTERM, &in.oldTerm, nullptr);
}

bool StopSignals::Active() {
  Installed& in = Handlers();
  std::lock_guard lock(in.mu);
  return in.guards > 0;
}

std::string SignalName(int sig) {
  if (sig == SIGINT) return "SIGINT";
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == SIGHUP) return "SIGHUP";
  if (sig == kInputEnded) return "the end of the server's input";
  return "signal " + std::to_string(sig);
}

Error CancelError() {
  Error e("cancelled");
  e.WithKind(std::string(kCancelled));
  return e;
}

Error CancelExit(int reason) {
  // Shell convention of 128 plus the signal: SIGINT (2) gives 130; the end of input counts as
  // SIGTERM (15) and gives 143.
  Error e = Error::Exit(128 + (reason == kInputEnded ? SIGTERM : reason));
  e.WithKind(std::string(kCancelled));
  return e;
}

}  // namespace quoll::util
