// Time behind one small interface: a steady clock for intervals and deadlines,
// the wall clock for timestamps, and a wait that a file descriptor can cut short.
// Loops that poll or back off take a Clock, so tests drive minutes of waiting
// through FakeClock in no real time.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace quoll::util {

class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Steady Now() = 0;
  virtual Wall WallNow() = 0;
  // Waits d (nothing when d <= 0). When wakeFd >= 0, the wait ends early once it
  // is readable. Returns true when the whole time passed, false when woken.
  virtual bool Sleep(std::chrono::nanoseconds d, int wakeFd = -1) = 0;
};

// The process's real clocks; a wait uses poll(2) on wakeFd.
Clock& RealClock();

// Time stands still until Sleep or Advance moves it; every Sleep is recorded.
class FakeClock final : public Clock {
 public:
  FakeClock();
  Steady Now() override { return now_; }
  Wall WallNow() override;
  bool Sleep(std::chrono::nanoseconds d, int wakeFd = -1) override;
  void Advance(std::chrono::nanoseconds d);

  std::vector<std::chrono::nanoseconds> sleeps;
  // Called after each Sleep has advanced the time; returning false reports the
  // wait as woken early (what a signal does to a real wait).
  std::function<bool(std::chrono::nanoseconds)> onSleep;

 private:
  Steady start_;
  Steady now_;
  Wall wallStart_;
};

}  // namespace quoll::util
